/*
 * Runs the PIN-change window: three PIN fields plus OK and Cancel, loaded from the
 * "passWordChange" layout. During set-up the window makes itself the class-wide VOKTSafeInput
 * delegate, so field changes arrive in pinInputTag(), which enables OK only when all three fields
 * hold text. OK checks the entries against the PIN rules, keeps the accepted PINs and ends with 1.
 * Cancel, Escape, the close box and the close notice end with 0. Each way out unhooks the delegate
 * and the close observer.
 */
#include "keytool/app/passwordchange.h"

#include "keytool/app/dialoghelper.h"
#include "keytool/app/pinrules.h"
#include "keytool/app/resources.h"
#include "keytool/common/windowfit.h"

using keytool::outlet;

passWordChange::passWordChange(const QRect& position) : position_(position) {}

passWordChange::~passWordChange() {
    releaseDelegate();
}

bool passWordChange::load() {
    if (!loadWindow(QStringLiteral("passWordChange"))) {
        return false;
    }
    QDialog* w = window();
    btn_OK_ = outlet<QPushButton>(w, "btn_OK");
    btn_Cancel_ = outlet<QPushButton>(w, "btn_Cancel");
    oldPin_ = outlet<VOKTSafeInput>(w, "oldPin");
    presentPin_ = outlet<VOKTSafeInput>(w, "presentPin");
    confirmPin_ = outlet<VOKTSafeInput>(w, "confirmPin");
    lable_title_ = outlet<QLabel>(w, "lable_title");
    lable_oldPin_Tip_ = outlet<QLabel>(w, "lable_oldPin_Tip");
    lable_newPin_Tip_ = outlet<QLabel>(w, "lable_newPin_Tip");
    lable_conformPin_Tip_ = outlet<QLabel>(w, "lable_conformPin_Tip");
    if (!btn_OK_ || !btn_Cancel_ || !oldPin_ || !presentPin_ || !confirmPin_ || !lable_title_ ||
        !lable_oldPin_Tip_ || !lable_newPin_Tip_ || !lable_conformPin_Tip_) {
        return false;
    }
    windowfit::arrangeButtons(btn_OK_, btn_Cancel_);
    QObject::connect(btn_OK_, &QPushButton::clicked, w, [this] { btnOK(); });
    QObject::connect(btn_Cancel_, &QPushButton::clicked, w, [this] { btnCancel(); });
    // Escape and the close box cancel as Cancel does.
    QObject::connect(window(), &QDialog::rejected, w, [this] { btnCancel(); });
    awakeFromNib();
    return true;
}

void passWordChange::awakeFromNib() {
    keytool::centreOver(window(), position_);
    oldPin_->setInputTag(PIN_FIELD_OLD);
    presentPin_->setInputTag(PIN_FIELD_NEW);
    confirmPin_->setInputTag(PIN_FIELD_CONFIRM);
    // The delegate is set on the class rather than per field; releaseDelegate() undoes it.
    VOKTSafeInput::setPinDelegate(this);
    btn_OK_->setEnabled(false);
    window()->setWindowTitle(ZORVDialogHelper::stringAt(36));
    lable_title_->setText(ZORVDialogHelper::stringAt(37));
    lable_oldPin_Tip_->setText(ZORVDialogHelper::stringAt(38));
    lable_newPin_Tip_->setText(ZORVDialogHelper::stringAt(39));
    lable_conformPin_Tip_->setText(ZORVDialogHelper::stringAt(40));
    btn_OK_->setText(ZORVDialogHelper::stringAt(13));
    btn_Cancel_->setText(ZORVDialogHelper::stringAt(35));
    oldPinEntered_ = newPinEntered_ = confirmEntered_ = false;
    close_ = NoticeObserver(kDialogCloseNotice, [this] { btnCancel(); });
}

void passWordChange::pinInputTag(std::int32_t tag, bool hasText) {
    switch (tag) {
        case PIN_FIELD_OLD:
            oldPinEntered_ = hasText;
            break;
        case PIN_FIELD_NEW:
            newPinEntered_ = hasText;
            break;
        case PIN_FIELD_CONFIRM:
            confirmEntered_ = hasText;
            break;
        default:
            break;
    }
    // For example, if the old and new PIN are typed but the confirmation is empty, OK stays
    // disabled. An unknown tag changes no flag but still re-evaluates the button.
    btn_OK_->setEnabled(oldPinEntered_ && newPinEntered_ && confirmEntered_);
}

void passWordChange::resetInputs() {
    btn_OK_->setEnabled(false);
    oldPin_->setFocus();
    oldPin_->clearPin();
    presentPin_->clearPin();
    confirmPin_->clearPin();
    oldPinEntered_ = newPinEntered_ = confirmEntered_ = false;
}

bool passWordChange::checkPin(const ByteArray& oldPin, const ByteArray& newPin, const ByteArray& confirmPin) {
    // The rules run in order, and the first broken one picks the message. The old PIN is not
    // tested for strength (0), the new one is, and the two new entries are compared only after
    // both PINs pass. A 5-character new PIN, for example, gives string 48.
    int message = pinRuleBroken(oldPin, {44, 45, 46, 0});
    if (message == 0) {
        message = pinRuleBroken(newPin, {47, 48, 49, 51});
    }
    if (message == 0 && !samePin(newPin, confirmPin)) {
        message = 52;
    }
    if (message == 0) {
        return true;
    }
    // The fields are emptied before the message box runs, so the user starts again from the
    // old-PIN field.
    resetInputs();
    ZORVDialogHelper::showMessageBox(false, window()->frameGeometry(), ZORVDialogHelper::stringAt(41),
                                     ZORVDialogHelper::stringAt(message), true);
    return false;
}

void passWordChange::btnOK() {
    ByteArray oldPin;
    ByteArray newPin;
    ByteArray confirm;
    // The buffers wipe themselves on every way out.
    if (!oldPin_->getPin(oldPin) || !presentPin_->getPin(newPin) || !confirmPin_->getPin(confirm)) {
        // If a field cannot give its PIN, the window stays open and nothing changes.
        return;
    }
    if (!checkPin(oldPin, newPin, confirm)) {
        return;
    }
    // These are stored only after the rules pass; the caller reads them after a result of 1.
    oldPinText_ = oldPin;
    newPinText_ = newPin;
    confirmPinText_ = confirm;
    releaseDelegate();
    endModal(1);
    close_.cancel();
}

void passWordChange::btnCancel() {
    // Reached by Cancel, by rejected (Escape, the close box, and the done(0) of this very
    // endModal) and by the close notice. The repeat call finds the session ended and the token
    // zeroed, so it does nothing.
    releaseDelegate();
    endModal(0);
    close_.cancel();
}

void passWordChange::releaseDelegate() {
    // The class-wide delegate is cleared only while it still points here, so another window that
    // has taken it over keeps it.
    if (VOKTSafeInput::pinDelegate() == this) {
        VOKTSafeInput::setPinDelegate(nullptr);
    }
}
