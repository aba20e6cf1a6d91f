/*
 * Loads a tip window's layout, finds its three widgets and fills them with the title, the message,
 * a rule under the text and a running key animation, then centres the window over the rectangle
 * given at construction. load() must succeed before the window is run. closeTheWindow() stops the
 * animation and ends the modal session with code 0.
 */
#include "keytool/app/keyimagetip.h"

#include "keytool/app/resources.h"

using keytool::outlet;

VOKTKeyImageTipWindow::VOKTKeyImageTipWindow(QString nibName,
                                             QString title,
                                             QString message,
                                             const QRect& position)
    : nibName_(std::move(nibName)),
      title_(std::move(title)),
      message_(std::move(message)),
      position_(position) {}

bool VOKTKeyImageTipWindow::load() {
    if (!loadWindow(nibName_)) {
        return false;
    }
    tipMsg_ = outlet<QLabel>(window(), "tipMsg");
    underLine_ = outlet<QFrame>(window(), "underLine");
    image_ = outlet<QLabel>(window(), "image");
    // A missing widget fails load() before awakeFromNib() can touch it.
    if (!tipMsg_ || !underLine_ || !image_) {
        return false;
    }
    awakeFromNib();
    return true;
}

void VOKTKeyImageTipWindow::awakeFromNib() {
    window()->setWindowTitle(title_);
    // Alpha 0: the colour is set, but the rule does not show.
    QPalette palette = underLine_->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(0.23f, 0.5f, 0.82f, 0.0f));
    underLine_->setPalette(palette);
    tipMsg_->setText(message_);
    keyImage_ = std::make_unique<QMovie>(keytool::resourcePath(QStringLiteral("displaykey.gif")));
    image_->setFrameShape(QFrame::NoFrame);
    image_->setMovie(keyImage_.get());
    keyImage_->start();
    keytool::centreOver(window(), position_);
}

void VOKTKeyImageTipWindow::closeTheWindow() {
    // Before awakeFromNib() there is no movie, so only the session is ended.
    if (keyImage_) {
        keyImage_->stop();
    }
    endModal(0);
}
