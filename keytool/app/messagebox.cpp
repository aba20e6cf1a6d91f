/*
 * Builds a modal message window from the "VOKT_MessageBox" layout. load() finds the OK button and
 * the text label and wires both OK and rejection to setOK(). awakeFromNib() then fills and places
 * the window and starts observing both close notices. setOK() ends the session with 0 and drops
 * both observers, so a later notice no longer reaches this box.
 */
#include "keytool/app/messagebox.h"

#include "keytool/app/dialoghelper.h"
#include "keytool/app/resources.h"

VOKTMessageBox::VOKTMessageBox(bool centerOnScreen,
                               const QRect& position,
                               QString title,
                               QString tip,
                               bool wordCenter)
    : position_(position),
      tipStr_(std::move(tip)),
      bCenter_(centerOnScreen),
      bWordCenter_(wordCenter),
      titleStr_(std::move(title)) {}

bool VOKTMessageBox::load() {
    if (!loadWindow(QStringLiteral("VOKT_MessageBox"))) {
        return false;
    }
    btn_ok_ = keytool::outlet<QPushButton>(window(), "btn_ok");
    m_tipInfo_ = keytool::outlet<QLabel>(window(), "m_tipInfo");
    if (btn_ok_ == nullptr || m_tipInfo_ == nullptr) {
        return false;
    }
    QObject::connect(btn_ok_, &QPushButton::clicked, window(), [this] { setOK(); });
    // The done(0) inside endModal() also emits rejected, which calls setOK() again; the ended flag
    // and the zeroed observer tokens make that second pass do nothing.
    QObject::connect(window(), &QDialog::rejected, window(), [this] { setOK(); });
    awakeFromNib();
    return true;
}

void VOKTMessageBox::awakeFromNib() {
    m_tipInfo_->setAlignment((bWordCenter_ ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
    window()->setWindowTitle(titleStr_);
    // The table's CR LF line breaks show as one break.
    m_tipInfo_->setTextFormat(Qt::PlainText);
    m_tipInfo_->setText(QString(tipStr_).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    btn_ok_->setText(ZORVDialogHelper::stringAt(13));
    // The window is sized to its text first, so the centring below works from its final size.
    window()->adjustSize();
    if (bCenter_) {
        keytool::centreOnScreen(window());
    } else {
        keytool::centreOver(window(), position_);
    }
    if (clearOfKeyWindows_) {
        keytool::moveClearOfKeyWindows(window(), bCenter_ ? QRect() : position_);
        window()->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    close_ = NoticeObserver(kDialogCloseNotice, [this] { setOK(); });
    close2_ = NoticeObserver(kDialogClose2Notice, [this] { setOK(); });
}

void VOKTMessageBox::setOK() {
    endModal(0);
    close_.cancel();
    close2_.cancel();
}
