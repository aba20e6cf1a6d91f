/*
 * Runs the dialogs that talk to the user about a key and turns key result codes into messages. The
 * PIN change and the text for any failed one share pinChangeMessage, which picks a string index,
 * its alignment and the result handed back; messageText then fills in the tries left. Each flow
 * reads from the key through keyOperations, runs its window modally and returns once it has
 * closed. A busy key is told through showKeyBusy rather than the ordinary box. Placement comes
 * from the passed rectangle or the main window frame held in a function-local QPointer.
 */
#include "keytool/app/dialoghelper.h"

#include <QPointer>

#include "keyaccess/keydevice.h"
#include "keytool/app/certviewer.h"
#include "keytool/app/defaultpin.h"
#include "keytool/app/keyoperations.h"
#include "keytool/app/messagebox.h"
#include "keytool/app/passwordchange.h"
#include "keytool/app/router.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"

namespace {

constexpr int kFailed = static_cast<int>(RESULT_FAILED);
constexpr int kTitle = 41;
constexpr int kMaxCertIndex = 8;

// A function-local static, so the pointer exists before any caller uses it; QPointer turns null
// when the widget is destroyed, so mainWindowFrame then gives an empty rectangle instead of
// reading a deleted window.
QPointer<QWidget>& mainWindow() {
    static QPointer<QWidget> window;
    return window;
}

struct PinChangeMessage {
    int message;  // 0: none
    bool centred;
    int result;
};

// Maps a result code to a message index, its centring and the result handed back; exact codes are
// tried before the two ranges. Wrong-PIN codes carry the tries left as an offset from
// RESULT_PIN_WRONG: offsets 0 to 3 get message 55 with the count filled in, offsets 4 to 15 get
// message 56. Only 0 returns result 0, with message 58 left-aligned; an unknown code shows nothing
// and still fails.
PinChangeMessage pinChangeMessage(int r) {
    if (r == static_cast<int>(RESULT_PIN_LOCKED)) {
        return {57, true, kFailed};
    }
    if (r == static_cast<int>(RESULT_TIMEOUT)) {
        return {54, true, kFailed};
    }
    if (r == static_cast<int>(RESULT_CANCELLED)) {
        return {53, true, kFailed};
    }
    int wrongBase = static_cast<int>(RESULT_PIN_WRONG);
    if (r >= wrongBase && r <= wrongBase + 3) {
        return {55, true, kFailed};
    }
    if (r >= wrongBase + 4 && r <= wrongBase + 15) {
        return {56, true, kFailed};
    }
    if (r == RESULT_KEY_BUSY) {
        return {ZORVVOKTLangeUse::kKeyBusy, true, kFailed};
    }
    if (r == 0) {
        return {58, false, 0};
    }
    return {0, true, kFailed};
}

// Only message 55 has a placeholder: for r equal to RESULT_PIN_WRONG plus 2, every "%d" in its
// text becomes "2".
QString messageText(int message, int r) {
    QString text = ZORVDialogHelper::stringAt(message);
    if (message == 55) {
        text.replace(QStringLiteral("%d"), QString::number(r - static_cast<int>(RESULT_PIN_WRONG)));
    }
    return text;
}

}  // namespace

QString ZORVDialogHelper::stringAt(int index) {
    return ZORVVOKTLangeUse::sharedLangeUse().stringAtIndex(index);
}

void ZORVDialogHelper::showMessageBox(bool centerOnScreen,
                                      const QRect& rect,
                                      const QString& title,
                                      const QString& message,
                                      bool wordCenter) {
    VOKTMessageBox box(centerOnScreen, rect, title, message, wordCenter);
    if (box.load()) {
        box.runModal();
    }
}

QString ZORVDialogHelper::pinChangeFailureText(int result) {
    const PinChangeMessage outcome = pinChangeMessage(result);
    // Success also gives an empty text, because its outcome has result 0 even though it names
    // message 58.
    return outcome.message == 0 || outcome.result == 0 ? QString() : messageText(outcome.message, result);
}

void ZORVDialogHelper::showKeyBusy(const QRect& position) {
    // Said while the other program's key window is up.
    VOKTMessageBox box(position.isNull(), position, stringAt(kTitle), stringAt(ZORVVOKTLangeUse::kKeyBusy),
                       true);
    box.keepClearOfKeyWindows();
    if (box.load()) {
        box.runModal();
    }
}

void ZORVDialogHelper::setMainWindow(QWidget* window) {
    mainWindow() = window;
}

QRect ZORVDialogHelper::mainWindowFrame() {
    QWidget* window = mainWindow();
    return window != nullptr ? window->frameGeometry() : QRect();
}

// Reads the retry count first; a failed read skips the window and its code goes straight to the
// mapping below. With no tries left the locked message 57 is shown and the user is never asked for
// PINs.
int ZORVDialogHelper::changePin(std::int64_t handle, const QRect& position) {
    KeyOperations* key = keyOperations();
    int retries = 0;
    int r = key->readPinRetries(handle, retries);
    if (r == 0) {
        if (retries <= 0) {
            showMessageBox(false, position, stringAt(kTitle), stringAt(57), true);
            return kFailed;
        }
        ByteArray oldPin;
        ByteArray newPin;
        {
            passWordChange window(position);
            if (!window.load() || window.runModal() != 1) {
                return kFailed;
            }
            oldPin = window.oldPinText();
            newPin = window.newPinText();
        }
        // An empty PIN fails quietly, with no message.
        if (oldPin.length() == 0 || newPin.length() == 0) {
            return kFailed;
        }
        // The option's result is not looked at; a busy key is not asked again at once.
        r = key->applyKeyOption(handle, 0x81) == RESULT_KEY_BUSY
                ? RESULT_KEY_BUSY
                : key->changePinWithTip(handle, oldPin, newPin, position, false, 3, 2);
    }
    PinChangeMessage outcome = pinChangeMessage(r);
    // A busy key is told through showKeyBusy, never through the mapped box, even though the
    // mapping also knows its message.
    if (r == RESULT_KEY_BUSY) {
        showKeyBusy(position);
    } else if (outcome.message != 0) {
        showMessageBox(false, position, stringAt(kTitle), messageText(outcome.message, r), outcome.centred);
    }
    return outcome.result;
}

int ZORVDialogHelper::showCert(std::int64_t handle, int index, const QRect& position) {
    // Indices 0 to 8 are accepted; anything else returns kResultNoKey without touching the key.
    if (index < 0 || index > kMaxCertIndex) {
        return kResultNoKey;
    }
    KeyOperations* key = keyOperations();
    ByteArray der;
    bool isSM2 = false;
    const int read = key->readCert(handle, index, der, isSM2);
    if (read == RESULT_KEY_BUSY) {
        showKeyBusy(position);
        return read;
    }
    // A read that succeeds but yields no bytes counts as a read failure.
    if (read != 0 || der.length() == 0) {
        return static_cast<int>(RESULT_CERT_READ_FAILED);
    }
    if (!isSM2) {
        // As the system panel: a certificate it cannot make is not shown, and that is no error.
        std::vector<CertificateField> fields = certificateFields(der);
        if (fields.empty()) {
            return 0;
        }
        // Placed over the main window when there is one, else over the passed position.
        RsaCertificatePanel panel(mainWindowFrame().isNull() ? position : mainWindowFrame(),
                                  std::move(fields));
        if (panel.load()) {
            panel.runModal();
        }
        return 0;
    }
    // SM2 certificates are decoded by the key layer into four display strings instead of the field
    // list.
    std::string holder;
    std::string issuer;
    std::string start;
    std::string end;
    if (key->certDisplayInfo(der, holder, issuer, start, end) != 0) {
        return static_cast<int>(RESULT_CERT_PARSE_FAILED);
    }
    ZORVGMCertViewer viewer(position, QString::fromStdString(holder), QString::fromStdString(issuer),
                            QString::fromStdString(start), QString::fromStdString(end));
    if (viewer.load()) {
        viewer.runModal();
    }
    return 0;
}

int ZORVDialogHelper::checkDefaultPin(std::int64_t handle) {
    KeyOperations* key = keyOperations();
    // Its result is not looked at, but a busy key is not asked again at once: the check waits for
    // the next refresh.
    if (key->applyKeyOption(handle, 0x81) == RESULT_KEY_BUSY) {
        return RESULT_KEY_BUSY;
    }
    bool flag = false;
    // A set flag with success means the key still has its factory PIN; the code returned is the
    // check's own, since changeDefaultPin gives 0 whatever happened.
    int r = key->checkDefaultPin(handle, flag);
    if (r == 0 && flag) {
        ZORVDefaultPinDialog::changeDefaultPin(handle);
    }
    return r;
}
