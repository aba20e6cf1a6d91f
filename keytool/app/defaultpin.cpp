#include "keytool/app/defaultpin.h"

#include <QMetaObject>

#include "keyaccess/keydevice.h"
#include "keytool/app/appconfig.h"
#include "keytool/app/dialoghelper.h"
#include "keytool/app/keyoperations.h"
#include "keytool/app/pinrules.h"
#include "keytool/app/resources.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/keywait.h"
#include "keytool/common/stringtable.h"
#include "keytool/common/windowfit.h"

using keytool::outlet;

namespace {

std::atomic<long long> probeIntervalMs{500};
// "Changing the PIN failed, try again": for a failure without a message of its own.
constexpr int kChangeFailed = 59;
constexpr int kPinLocked = 57;
// The key session whose key refused the factory PIN (-1: none). Its check opens no window again:
// each OK would send the same refused PIN and use up one more try.
std::atomic<std::int64_t> refusedSession{-1};

void showText(const QString& text) {
    ZORVDialogHelper::showMessageBox(true, QRect(), ZORVDefaultPinDialog::textAt(41), text, true);
}

void showResult(int message) {
    showText(ZORVDefaultPinDialog::textAt(message));
}

// Whether the first-use window may open: not for a key that refused the factory PIN already, nor
// for a locked key (the window's OK could only say so), nor while the tries left cannot be read.
bool mayAskForFirstPin(KeyOperations& key, std::int64_t handle) {
    if (refusedSession.load() == handle) {
        return false;
    }
    int retries = 0;
    return key.readPinRetries(handle, retries) == 0 && retries > 0;
}

// What a probe of the key (a few random bytes) says: still there when it answers, or when another
// program holds it.
bool probeFindsKey(int probed, const ByteArray& value) {
    return probed == RESULT_KEY_BUSY || (probed == 0 && value.length() != 0);
}

// Probed as the window's watcher does.
bool keyStillThere(KeyOperations& key, std::int64_t handle) {
    ByteArray value;
    const int probed = key.readRandom(handle, value);
    return probeFindsKey(probed, value);
}

// Tells how the change from the factory PIN ended. Each failure is said, so that no PIN try is
// used up without the user knowing.
void reportChange(KeyOperations& key, std::int64_t handle, int changed) {
    const int wrongBase = static_cast<int>(RESULT_PIN_WRONG);
    if (changed == 0) {
        showResult(65);
    } else if (changed == static_cast<int>(RESULT_CANCELLED)) {
        showResult(64);
    } else if (changed == RESULT_KEY_BUSY) {
        ZORVDialogHelper::showKeyBusy(QRect());
    } else if (changed > wrongBase && changed <= wrongBase + 15) {
        // The key's PIN is not the factory PIN: only the user knows it, in the PIN change.
        refusedSession.store(handle);
        showText(ZORVDefaultPinDialog::textAt(ZORVVOKTLangeUse::kNotFactoryPin)
                     .replace(QStringLiteral("%d"), QString::number(changed - wrongBase)));
    } else if (changed == wrongBase) {
        showResult(kPinLocked);
    } else if (const QString text = ZORVDialogHelper::pinChangeFailureText(changed); !text.isEmpty()) {
        showText(text);
    } else {
        showResult(keyStillThere(key, handle) ? kChangeFailed : ZORVVOKTLangeUse::kKeyRemoved);
    }
}

}  // namespace

QString ZORVDefaultPinDialog::textAt(int index) {
    return ZORVVOKTLangeUse::sharedLangeUse().stringAtIndex(index);
}

void ZORVDefaultPinDialog::runForKey(std::int64_t handle) {
    KeyOperations* key = keyOperations();
    if (!mayAskForFirstPin(*key, handle)) {
        return;
    }
    int result = ZORVDefaultPinWindow::kCancelled;
    ByteArray newPin;
    {
        ZORVDefaultPinWindow window(handle);
        if (!window.load()) {
            return;
        }
        result = window.runModal();
        newPin = window.newPinText();
    }
    if (result == ZORVDefaultPinWindow::kAccepted) {
        int keyType = 1;
        // Its result is not looked at, but a busy key is not asked again at once.
        const bool busy = key->queryKeyType(handle, keyType) == RESULT_KEY_BUSY;
        ByteArray oldPin(keyToolConfig().defaultPin.c_str());
        const int changed =
            busy ? RESULT_KEY_BUSY : key->changePinWithTip(handle, oldPin, newPin, QRect(), true, 2, keyType);
        reportChange(*key, handle, changed);
    } else if (result == ZORVDefaultPinWindow::kCancelled) {
        showResult(64);
    }
}

void ZORVDefaultPinDialog::forgetRefusedFactoryPin() {
    refusedSession.store(-1);
}

int ZORVDefaultPinDialog::changeDefaultPin(std::int64_t handle) {
    runForKey(handle);
    return 0;
}

void ZORVDefaultPinWindow::setProbeInterval(std::chrono::milliseconds interval) {
    probeIntervalMs.store(interval.count());
}

ZORVDefaultPinWindow::ZORVDefaultPinWindow(std::int64_t keyHandle) : keyHandle_(keyHandle) {}

ZORVDefaultPinWindow::~ZORVDefaultPinWindow() {
    stopWatching();
    if (watcher_.joinable()) {
        // A probe under way may still wait on the monitor: not on the GUI thread.
        keywait::run([this] { watcher_.join(); });
    }
    if (VOKTSafeInput::pinDelegate() == this) {
        VOKTSafeInput::setPinDelegate(nullptr);
    }
}

bool ZORVDefaultPinWindow::load() {
    if (!loadWindow(QStringLiteral("changeDefaultPin"))) {
        return false;
    }
    QDialog* w = window();
    presentPin_ = outlet<VOKTSafeInput>(w, "presentPin");
    confirmPin_ = outlet<VOKTSafeInput>(w, "confirmPin");
    btn_OK_ = outlet<QPushButton>(w, "btn_OK");
    btn_Cancel_ = outlet<QPushButton>(w, "btn_Cancel");
    lable_title1_ = outlet<QLabel>(w, "lable_title1");
    lable_title2_ = outlet<QLabel>(w, "lable_title2");
    lable_newPin_Tip_ = outlet<QLabel>(w, "lable_newPin_Tip");
    lable_conformPin_Tip_ = outlet<QLabel>(w, "lable_conformPin_Tip");
    if (!presentPin_ || !confirmPin_ || !btn_OK_ || !btn_Cancel_ || !lable_title1_ || !lable_title2_ ||
        !lable_newPin_Tip_ || !lable_conformPin_Tip_) {
        return false;
    }
    windowfit::arrangeButtons(btn_OK_, btn_Cancel_);
    QObject::connect(btn_OK_, &QPushButton::clicked, w, [this] { btnOK(); });
    QObject::connect(btn_Cancel_, &QPushButton::clicked, w, [this] { btnCancel(); });
    QObject::connect(w, &QDialog::rejected, w, [this] { btnCancel(); });
    awakeFromNib();
    windowDidLoad();
    return true;
}

void ZORVDefaultPinWindow::awakeFromNib() {
    window()->adjustSize();
    keytool::centreOnScreen(window());
    presentPin_->setInputTag(PIN_FIELD_NEW);
    confirmPin_->setInputTag(PIN_FIELD_CONFIRM);
    VOKTSafeInput::setPinDelegate(this);
    btn_OK_->setEnabled(false);
    window()->setWindowTitle(ZORVDefaultPinDialog::textAt(41));
    lable_title1_->setText(ZORVDefaultPinDialog::textAt(60));
    lable_title2_->setText(ZORVDefaultPinDialog::textAt(61));
    lable_newPin_Tip_->setText(ZORVDefaultPinDialog::textAt(62));
    lable_conformPin_Tip_->setText(ZORVDefaultPinDialog::textAt(63));
    btn_OK_->setText(ZORVDefaultPinDialog::textAt(13));
    btn_Cancel_->setText(ZORVDefaultPinDialog::textAt(35));
    newPinEntered_ = confirmEntered_ = false;
    close_ = NoticeObserver(kDialogCloseNotice, [this] { btnCancel(); });
    state_ = false;
}

void ZORVDefaultPinWindow::windowDidLoad() {
    watching_ = true;
    watcher_ = std::thread([this] { watchKey(); });
}

void ZORVDefaultPinWindow::watchKey() {
    KeyOperations* key = keyOperations();
    if (key == nullptr) {
        return;
    }
    // Closing the window ends a probe's wait for the key lock.
    const VOKTKeyAccess::CancelWaits cancellable(probeCancelled_);
    for (;;) {
        if (!watching_.load()) {
            return;
        }
        ByteArray value;
        const int probed = key->readRandom(keyHandle_, value);
        if (!watching_.load()) {
            return;  // a probe cut short says nothing of the key
        }
        if (!probeFindsKey(probed, value)) {
            break;
        }
        std::unique_lock lock(watchLock_);
        watchWake_.wait_for(lock, std::chrono::milliseconds(probeIntervalMs.load()),
                            [this] { return !watching_.load(); });
    }
    state_ = true;
    // Reported only while the window is open: a probe that fails after the window ended would
    // otherwise close some later, unrelated message box.
    if (watching_.load()) {
        QMetaObject::invokeMethod(
            window(), [this] { keyGone(); }, Qt::QueuedConnection);
    }
}

void ZORVDefaultPinWindow::stopWatching() {
    {
        std::lock_guard lock(watchLock_);
        watching_ = false;
        probeCancelled_ = true;
    }
    watchWake_.notify_all();
}

void ZORVDefaultPinWindow::pinInputTag(std::int32_t tag, bool hasText) {
    if (tag == PIN_FIELD_NEW) {
        newPinEntered_ = hasText;
    } else if (tag == PIN_FIELD_CONFIRM) {
        confirmEntered_ = hasText;
    }
    btn_OK_->setEnabled(newPinEntered_ && confirmEntered_);
}

void ZORVDefaultPinWindow::resetInputs() {
    btn_OK_->setEnabled(false);
    presentPin_->setFocus();
    presentPin_->clearPin();
    confirmPin_->clearPin();
    newPinEntered_ = confirmEntered_ = false;
}

bool ZORVDefaultPinWindow::checkPin(const ByteArray& newPin, const ByteArray& confirmPin) {
    int message = pinRuleBroken(newPin, {47, 48, 49, 72});
    if (message == 0 && !samePin(newPin, confirmPin)) {
        message = 71;
    }
    if (message == 0) {
        return true;
    }
    resetInputs();
    ZORVDialogHelper::showMessageBox(false, window()->frameGeometry(), ZORVDefaultPinDialog::textAt(41),
                                     ZORVDefaultPinDialog::textAt(message), true);
    return false;
}

void ZORVDefaultPinWindow::keyGone() {
    // A report queued just before the window ended must not close the flow's later message box.
    if (ended()) {
        return;
    }
    postNotice(kDialogClose2Notice);
    stop();
}

void ZORVDefaultPinWindow::btnOK() {
    ByteArray newPin;
    ByteArray confirm;
    if (!presentPin_->getPin(newPin) || !confirmPin_->getPin(confirm)) {
        return;
    }
    if (!checkPin(newPin, confirm)) {
        if (state_.load()) {
            stop();
        }
        return;
    }
    stopWatching();
    newPinText_ = newPin;
    confirmPinText_ = confirm;
    end(kAccepted);
}

void ZORVDefaultPinWindow::btnCancel() {
    end(kCancelled);
}

void ZORVDefaultPinWindow::stop() {
    end(kKeyGone);
}

void ZORVDefaultPinWindow::end(int code) {
    if (ended()) {
        return;
    }
    stopWatching();
    if (VOKTSafeInput::pinDelegate() == this) {
        VOKTSafeInput::setPinDelegate(nullptr);
    }
    endModal(code);
    close_.cancel();
}
