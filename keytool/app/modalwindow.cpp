#include "keytool/app/modalwindow.h"

#include "keytool/app/resources.h"

bool ModalWindow::loadWindow(const QString& layoutName) {
    root_ = keytool::loadLayout(layoutName);
    dialog_ = qobject_cast<QDialog*>(root_.get());
    if (dialog_ == nullptr) {
        root_.reset();
        return false;
    }
    dialog_->setModal(true);
    // Our own code ends every session; Escape and the close box take the window's own way out.
    return true;
}

int ModalWindow::runModal() {
    if (dialog_ == nullptr) {
        return 0;
    }
    if (ended_) {
        return endCode_;
    }
    dialog_->exec();
    return endCode_;
}

void ModalWindow::endModal(int code) {
    if (ended_) {
        return;
    }
    ended_ = true;
    endCode_ = code;
    if (dialog_ != nullptr) {
        dialog_->done(code);
    }
}
