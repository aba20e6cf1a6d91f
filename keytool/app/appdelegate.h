// The app's main window and its key list: start-up, the refresh of the key list on the serial
// refresh queue with its result applied on the main thread, the window's actions, and quitting
// (after closing every dialog) once the key is gone.
#pragma once

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QPushButton>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <mutex>

#include "keytool/app/refreshqueue.h"
#include "keytool/app/usbkey.h"

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    // Refresh results.
    static constexpr int REFRESH_FAILED = 0;
    static constexpr int REFRESH_NO_KEY = 1;
    static constexpr int REFRESH_BY_USER = 2;
    static constexpr int REFRESH_AUTO = 3;
    // Another program holds the key: the list stays as it was, and the user is told.
    static constexpr int REFRESH_BUSY = 4;

    AppDelegate();
    ~AppDelegate() override;

    // Loads the main window layout; false when it is missing.
    bool applicationWillFinishLaunching();
    // Titles, images, the first refresh (not by the user).
    void applicationDidFinishLaunching();
    // Brings the main window to the front (the app was started again while running), and over it
    // the open dialog that has the app's input.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // Whether the user sees the window that has the app's input: shown, not minimised, and the
    // active window (one under another window is not seen).
    bool hasVisibleWindows() const;
    // The app was started again: its window, and the dialog that has its input, show normal,
    // raised and active.
    void reopen();
    // The window that has the app's input: the open modal dialog, else the main window.
    QWidget* inputWindow() const;

    // Actions of the main window.
    void zorv_refreshKey();
    void zorv_systemCheck();
    void zorv_changePwd();
    void zorv_viewCert();
    void zorv_getVersion();

    // Queues one refresh cycle and returns at once; safe from any thread.
    void refreshKeyList(bool byUser);
    void disableButtons();
    void enableButtons();
    // On the refresh queue.
    int loadKeyInfo(bool byUser);
    // On the main thread.
    void refreshDone(int result);
    void startWebForZORV();

    // The root row's text for a serial number: character 6 "6" is a personal key.
    static QString rootText(const std::string& serial);

    // What ends the process (default: leave the event loop with the status); tests observe it.
    void setQuitHandler(std::function<void(int)> handler) { quit_ = std::move(handler); }

    QMainWindow* window() const { return window_.get(); }
    ZORVUsbKey usbKey() const;
    QTreeWidget* outline() const { return controller_ZORVDisplayCert_; }
    QPushButton* button(const char* name) const;

  private:
    void reloadOutline();
    void selectionChanged();
    int selectedRow() const;

    std::unique_ptr<QMainWindow> window_;
    mutable std::mutex modelLock_;  // the model is filled on the refresh queue, read on the main thread
    ZORVUsbKey usbKey_;
    QPushButton* btn_ZORVRefresh_ = nullptr;
    QPushButton* btn_ZORVSystemCheck_ = nullptr;
    QPushButton* btn_ZORVChangePwd_ = nullptr;
    QPushButton* btn_ZORVViewCert_ = nullptr;
    QPushButton* btn_ZORVVersion_ = nullptr;
    QTreeWidget* controller_ZORVDisplayCert_ = nullptr;
    QLabel* image_ZORVLogo_ = nullptr;
    QMenu* menu_ZORVMain_ = nullptr;
    QAction* menu_ZORVAbout_ = nullptr;
    QAction* menu_ZORVQuit_ = nullptr;
    QGroupBox* controller_certBox_ = nullptr;
    std::function<void(int)> quit_;
    RefreshQueue workQueue_;
};
