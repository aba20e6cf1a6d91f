// A dialog loaded from its layout and run modally: the common part of the app's window
// controllers. Ending the session before it has started (a close notice during set-up) makes the
// later run return at once instead of showing the window.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class ModalWindow {
  public:
    virtual ~ModalWindow() = default;

    QDialog* window() const { return dialog_; }
    // The modal session's result: the code given to endModal().
    int runModal();
    // Ends the session (or the one about to start) with `code` and hides the window.
    void endModal(int code);
    bool ended() const { return ended_; }

  protected:
    // Loads the named layout; false when it is missing or not a dialog.
    bool loadWindow(const QString& layoutName);

  private:
    std::unique_ptr<QWidget> root_;
    QDialog* dialog_ = nullptr;
    bool ended_ = false;
    int endCode_ = 0;
};
