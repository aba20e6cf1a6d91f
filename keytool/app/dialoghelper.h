// The dialog runner: the three flows that talk to the user (PIN change, certificate display, the
// factory-PIN check), the message box runner and the string lookup of every window.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>

class ZORVDialogHelper {
  public:
    static int changePin(std::int64_t handle, const QRect& position);
    // 2 for an index outside 0 to 8; RESULT_CERT_READ_FAILED when it cannot be read;
    // RESULT_CERT_PARSE_FAILED when it cannot be decoded; else 0 after the window has closed.
    static int showCert(std::int64_t handle, int index, const QRect& position);
    static int checkDefaultPin(std::int64_t handle);

    // The message for a failed PIN change's result code, as the PIN change shows it (the tries
    // left filled in); empty for success and for codes it has no message for.
    static QString pinChangeFailureText(int result);
    // Tells the user that another program holds the key (try again): over `position` (the screen
    // when null), clear of the other program's key windows.
    static void showKeyBusy(const QRect& position);

    // The user-interface string of that index.
    static QString stringAt(int index);
    // Runs a message box modally and returns once it has closed.
    static void showMessageBox(bool centerOnScreen,
                               const QRect& rect,
                               const QString& title,
                               const QString& message,
                               bool wordCenter);

    // The main window, whose frame places the dialogs (all zero when there is none).
    static void setMainWindow(QWidget* window);
    static QRect mainWindowFrame();
};
