/*
 * Implements VOKTKeyAccess, a single shared facade over one VOKTKeyDevice. Most key commands go
 * through underLock or withOpenKey, which take the key lock inside keywait::run and check that the
 * handle is open before calling the device, so a refused lock or a closed key becomes the result
 * without touching the device. The PIN tip windows go through withOpenKeyAcrossWindow, which keeps
 * the lock taken for the whole window, while runTip marks the wait as a user's. readCertList
 * builds the certificate id list that readCert later indexes, both under certLock_. The
 * certificate helpers turn DER data into display text.
 */
#include "keytool/common/keyaccess.h"

#include <errno.h>
#include <string.h>

#include <QApplication>
#include <QStringDecoder>
#include <QThread>
#include <cstdio>

#include "foundation/x509.h"
#include "keyaccess/keylock.h"
#include "keytool/common/keywait.h"
#include "keytool/common/stringtable.h"

namespace {

QString text(int index) {
    return ZORVVOKTLangeUse::sharedLangeUse().stringAtIndex(index);
}

// A clear PIN handed to the key-device facade; wiped when done.
struct PinText {
    std::string value;
    explicit PinText(const ByteArray& pin) : value(reinterpret_cast<const char*>(pin.data()), pin.length()) {}
    // explicit_bzero is used so that the zeroing is not dropped as a dead store before the
    // string's memory is freed.
    ~PinText() { explicit_bzero(value.data(), value.size()); }
};

// The bytes as UTF-8 text; nothing when empty or not valid UTF-8.
std::optional<std::string> utf8Text(const ByteArray& bytes) {
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    const QByteArrayView view(reinterpret_cast<const char*>(bytes.data()), bytes.length());
    // Stateless decoding checked with hasError rejects any invalid sequence. The original bytes,
    // not the decoded QString, are returned.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(view);
    if (decoder.hasError() || decoded.isEmpty()) {
        return std::nullopt;
    }
    return std::string(view.data(), static_cast<std::size_t>(view.size()));
}

std::optional<std::string> dateText(const DateTime& when) {
    char buffer[32];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", when.year(), when.month(), when.day());
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

constexpr std::int32_t code(KeyErrorCode c) {
    return static_cast<std::int32_t>(c);
}

// How many PatientWaits scopes this thread is in, and the flag of its CancelWaits scope.
thread_local int patientDepth = 0;
thread_local const std::atomic<bool>* waitCancelled = nullptr;

// How the calling thread waits for the key lock; taken along when the wait runs on a worker.
struct LockWay {
    // The defaults capture the constructing thread's scopes. A LockWay built on the caller's
    // thread therefore carries them onto a worker, whose thread-locals have their own values.
    bool patient = patientDepth > 0;
    const std::atomic<bool>* cancelled = waitCancelled;
};

// One take of the key lock for an operation, given back with it. status() is RESULT_OK when held.
// The hold is the process's: the thread that takes it need not be the one that gives it back.
class KeyLockHold {
  public:
    KeyLockHold(int id, const LockWay& way) {
        // The patient way waits up to kKeyLockWait; the other passes kKeyWorkWait and kBusyWait to
        // Lock_UseUnlessUserWaits. Both get the caller's cancel flag, or null outside any
        // CancelWaits scope.
        const bool taken = way.patient ? Lock_UseWithin(id, kKeyLockWait, way.cancelled)
                                       : Lock_UseUnlessUserWaits(id, kKeyWorkWait, kBusyWait, way.cancelled);
        if (taken) {
            id_ = id;
            status_ = code(RESULT_OK);
            return;
        }
        // errno from the failed take decides the status: a busy refusal gives RESULT_KEY_BUSY and
        // any other gives RESULT_FAILED.
        status_ = Lock_Refusal(errno) == LockRefusal::Busy ? RESULT_KEY_BUSY : code(RESULT_FAILED);
    }
    ~KeyLockHold() {
        // id_ stays -1 when the take failed, so only a held lock is given back.
        if (id_ != -1) {
            Lock_Unuse(id_);
        }
    }
    // Not copyable, since two copies would both give the same hold back.
    KeyLockHold(const KeyLockHold&) = delete;
    KeyLockHold& operator=(const KeyLockHold&) = delete;

    std::int32_t status() const { return status_; }

  private:
    int id_ = -1;
    std::int32_t status_ = code(RESULT_FAILED);
};

}  // namespace

VOKTKeyAccess::PatientWaits::PatientWaits() {
    // The scopes nest by count: the thread waits patiently until the outermost PatientWaits ends.
    ++patientDepth;
}

VOKTKeyAccess::PatientWaits::~PatientWaits() {
    --patientDepth;
}

// Saves the enclosing scope's flag, so nested CancelWaits scopes restore their flags in reverse
// order.
VOKTKeyAccess::CancelWaits::CancelWaits(const std::atomic<bool>& cancelled) : outer_(waitCancelled) {
    waitCancelled = &cancelled;
}

VOKTKeyAccess::CancelWaits::~CancelWaits() {
    waitCancelled = outer_;
}

VOKTKeyAccess& VOKTKeyAccess::sharedKeyAccess() {
    static VOKTKeyAccess instance;  // made once, under the runtime's guard
    return instance;
}

VOKTKeyAccess::VOKTKeyAccess() : device_(std::make_unique<VOKTKeyDevice>()) {
    // The destructor makes the matching call with true, after the device has been reset.
    LockGuard::copeLockGuard(false, hLock_);
}

VOKTKeyAccess::~VOKTKeyAccess() {
    {
        // The certificate ids are emptied under certLock_ before the device is dropped.
        std::lock_guard<std::mutex> guard(certLock_);
        certIds_.clear();
    }
    device_.reset();
    LockGuard::copeLockGuard(true, hLock_);
}

bool VOKTKeyAccess::isKeyOpen(std::int64_t handle) const {
    return device_ && device_->checkOpen(handle) == RESULT_OK;
}

// A key operation under the key lock, where no window waits for it (the lock and the monitor can
// keep it for up to their bounds). An operation that cannot have the lock does not run: the lock's
// refusal is the result.
template <class Operation>
std::int32_t VOKTKeyAccess::underLock(Operation&& operation) {
    // The way is read on this thread before keywait::run, whose lambda may run where the
    // thread-locals differ.
    const LockWay way;
    std::int32_t result = code(RESULT_FAILED);
    keywait::run([&] {
        const KeyLockHold lock(hLock_, way);
        // Example: a busy lock gives RESULT_KEY_BUSY and operation never runs. The hold is given
        // back when the lambda returns.
        result = lock.status() != code(RESULT_OK) ? lock.status() : operation();
    });
    return result;
}

// The same on an open key.
template <class Operation>
std::int32_t VOKTKeyAccess::withOpenKey(std::int64_t handle, Operation&& operation) {
    return underLock(
        [&]() -> std::int32_t { return isKeyOpen(handle) ? operation() : code(RESULT_NOT_OPEN); });
}

// The window operations: the lock is taken where no window waits for it and held on across the
// caller's window, whose worker runs the key command without taking it again.
template <class Window>
std::int32_t VOKTKeyAccess::withOpenKeyAcrossWindow(std::int64_t handle, Window&& runWindow) {
    const LockWay way;
    // The hold lives in this frame, not in the lambda, so the lock stays taken while runWindow()
    // shows its window and is given back only when this function returns.
    std::unique_ptr<KeyLockHold> lock;
    bool open = false;
    keywait::run([&] {
        lock = std::make_unique<KeyLockHold>(hLock_, way);
        open = lock->status() == code(RESULT_OK) && isKeyOpen(handle);
    });
    if (lock->status() != code(RESULT_OK)) {
        return lock->status();
    }
    if (!open) {
        return code(RESULT_NOT_OPEN);
    }
    return runWindow();
}

std::int32_t VOKTKeyAccess::openFirstKey(std::int64_t& handle) {
    return underLock([&]() -> std::int32_t {
        ByteArray names;
        int count = 0;
        if (!VOKTKeyDevice::enumerateKeys(names, count)) {
            return code(RESULT_FAILED);
        }
        // An empty list still ends in its terminating zero.
        if (names.isEmpty() || names.data()[0] != '3') {
            // Only a list whose first name starts with '3' is opened; any other list gives
            // RESULT_NOT_OPEN.
            return code(RESULT_NOT_OPEN);
        }
        return code(device_->openKeyPath(ByteArray(names), handle));
    });
}

std::int32_t VOKTKeyAccess::closeKeyHandle(std::int64_t handle) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        device_->closeKey();
        return code(RESULT_OK);
    });
}

std::int32_t VOKTKeyAccess::readRandom(std::int64_t handle, ByteArray& value) {
    return withOpenKey(handle, [&]() -> std::int32_t { return code(device_->getRandom(value)); });
}

std::int32_t VOKTKeyAccess::applyKeyOption(std::int64_t handle, std::int32_t option) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        // Only the low byte of option reaches the device: 0x1FF and 0xFF both set 0xFF.
        return code(device_->setKeyOption(static_cast<u8>(option & 0xFF)));
    });
}

std::int32_t VOKTKeyAccess::checkDefaultPin(std::int64_t handle, bool& flag) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        const KeyErrorCode r = device_->checkMustChangePin();
        // RESULT_PIN_NOT_SET becomes success with flag true, so callers tell a factory PIN by flag
        // alone. Any other code leaves flag unchanged.
        if (r == RESULT_OK) {
            flag = false;
            return code(RESULT_OK);
        }
        if (r == RESULT_PIN_NOT_SET) {
            flag = true;
            return code(RESULT_OK);
        }
        return code(r);
    });
}

std::int32_t VOKTKeyAccess::readConfirmState(std::int64_t handle, std::int32_t, ByteArray& response) {
    // Unlike the other reads, this one takes no key lock, and the second argument is ignored.
    if (!isKeyOpen(handle)) {
        return code(RESULT_NOT_OPEN);
    }
    return code(device_->getConfirmState(response));
}

std::int32_t VOKTKeyAccess::readPinRetries(std::int64_t handle, std::int32_t& retries) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        // The caller's value goes in, and the device's value is copied back even when the call
        // fails.
        int count = retries;
        const KeyErrorCode r = device_->getPinRetries(count);
        retries = count;
        return code(r);
    });
}

std::int32_t VOKTKeyAccess::queryKeyType(std::int64_t handle, std::int32_t& type) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        int value = type;
        const KeyErrorCode r = device_->getKeyType(value);
        type = value;
        return code(r);
    });
}

std::int32_t VOKTKeyAccess::runOperation(std::int32_t operation, const TipParams& params) {
    // Runs from the tip window with the lock already held, so it takes none itself. Each operation
    // needs its exact parameter count; any mismatch gives RESULT_BAD_OPERATION without touching
    // the device.
    if (operation == kTipVerifyPin && params.size() == 1) {
        const PinText pin(params[0]);
        // The PinText copies are wiped when they leave scope, after the device call returns.
        return code(device_->verifyPin(pin.value));
    }
    if (operation == kTipChangePin && params.size() == 2) {
        const PinText oldPin(params[0]);
        const PinText newPin(params[1]);
        return code(device_->changePin(oldPin.value, newPin.value));
    }
    return code(RESULT_BAD_OPERATION);
}

QString VOKTKeyAccess::verifyTipMessage(std::int32_t retries) {
    QString message = text(70);
    // Each "%d" in string 70 is replaced by the number of tries, so 3 tries put "3" there.
    message.replace(QStringLiteral("%d"), QString::number(retries));
    return message;
}

std::int32_t VOKTKeyAccess::runTip(TipParams params,
                                   const QString& title,
                                   const QString& message,
                                   const QRectF& position,
                                   bool center,
                                   std::int32_t type,
                                   std::int32_t keyType) {
    // Windows exist only on the GUI thread of a widget application.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        return code(RESULT_FAILED);
    }
    VOKTTipDisplay tip(QStringLiteral("tipDisplay"), this, title, message, position, std::move(params),
                       center, type, keyType, layoutDir_);
    // A layout that failed to load gives RESULT_FAILED, and no window is shown.
    if (tip.window() == nullptr) {
        return code(RESULT_FAILED);
    }
    // The window waits for the user's button on the key: a program waiting for the key meanwhile is
    // told that it is busy rather than kept waiting for a person.
    const UserWaitMark waiting(hLock_);
    // The mark lasts until runModal returns, and the window's own result is the result.
    return static_cast<std::int32_t>(tip.runModal());
}

std::int32_t VOKTKeyAccess::verifyPinWithTip(std::int64_t handle,
                                             const ByteArray& pin,
                                             const QRectF& position,
                                             std::int32_t retries,
                                             std::int32_t keyType) {
    return withOpenKeyAcrossWindow(handle, [&]() -> std::int32_t {
        return runTip(TipParams{pin}, text(41), verifyTipMessage(retries), position, false, kTipVerifyPin,
                      keyType);
    });
}

std::int32_t VOKTKeyAccess::changePinWithTip(std::int64_t handle,
                                             const ByteArray& oldPin,
                                             const ByteArray& newPin,
                                             const QRectF& position,
                                             bool center,
                                             std::int32_t wordingType,
                                             std::int32_t keyType) {
    return withOpenKeyAcrossWindow(handle, [&]() -> std::int32_t {
        // Wording types 1 and 3 use strings 66 and 67; any other type uses 73 and 74.
        const bool changing = wordingType == 1 || wordingType == 3;
        return runTip(TipParams{oldPin, newPin}, text(changing ? 66 : 73), text(changing ? 67 : 74), position,
                      center, kTipChangePin, keyType);
    });
}

const char* VOKTKeyAccess::containerTypeWord(std::int32_t state) {
    // Both RSA states give the same word. Any other unknown state gives "error", which readCert
    // treats as not SM2.
    if (state == kContainerStateRsa1 || state == kContainerStateRsa2) {
        return "RSA";
    }
    return state == kContainerStateSm2 ? "SM2" : "error";
}

std::int32_t VOKTKeyAccess::readCertList(std::int64_t handle, std::int32_t& count) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        std::vector<std::string> ids;
        auto entry = [](int keyNumber, std::int32_t state) {
            return std::to_string(keyNumber) + "|" + containerTypeWord(state);
        };
        // Records are read slot by slot. An unreadable, empty, unparsable or unused slot adds
        // nothing, so the ids are dense and in reading order.
        for (int i = 0; i < kKeyRecordCount; ++i) {
            ByteArray raw;
            if (device_->readKeyRecord(i, raw) != RESULT_OK || raw.isEmpty()) {
                continue;
            }
            const auto record = KeyContainerRecord::parse(raw);
            if (!record || !record->inUse) {
                continue;
            }
            // A key number of 0 adds no entry.
            if (record->signKey != 0) {
                std::int32_t state = 0;
                if (device_->getContainerState(record->signKey, state) != RESULT_OK) {
                    continue;  // the record's exchange key is passed over too
                }
                // Example: sign key 2 in an SM2 container gives the id "2|SM2".
                ids.push_back(entry(record->signKey, state));
            }
            if (record->exchangeKey != 0) {
                std::int32_t state = 0;
                if (device_->getContainerState(record->exchangeKey, state) == RESULT_OK) {
                    ids.push_back(entry(record->exchangeKey, state));
                }
            }
        }
        // The new list replaces the old one only after every record has been read, so readers see
        // one whole list or the other.
        std::lock_guard<std::mutex> guard(certLock_);
        certIds_ = std::move(ids);
        count = static_cast<std::int32_t>(certIds_.size());
        return code(RESULT_OK);
    });
}

std::vector<std::string> VOKTKeyAccess::certIds() const {
    std::lock_guard<std::mutex> guard(certLock_);
    return certIds_;
}

std::int32_t VOKTKeyAccess::readCert(std::int64_t handle, std::int32_t index, ByteArray& data, bool& isSM2) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        std::string id;
        {
            std::lock_guard<std::mutex> guard(certLock_);
            // index must address the list from the last readCertList; before any listing, every
            // index fails.
            if (index < 0 || static_cast<std::size_t>(index) >= certIds_.size()) {
                return code(RESULT_FAILED);
            }
            id = certIds_[static_cast<std::size_t>(index)];
        }
        const std::size_t bar = id.find('|');
        // The key number is the text before '|'; atoi gives 0 for text that is not a number.
        const int keyNumber = std::atoi(id.substr(0, bar).c_str());
        ByteArray der;
        if (device_->getCertificate(keyNumber, der) != RESULT_OK || der.isEmpty()) {
            return code(RESULT_FAILED);
        }
        data = der;
        // Only an id ending in "|SM2" marks the certificate as SM2.
        isSM2 = bar != std::string::npos && id.substr(bar + 1) == "SM2";
        return code(RESULT_OK);
    });
}

std::int32_t VOKTKeyAccess::readKeySN(std::int64_t handle, std::string* serial) {
    return withOpenKey(handle, [&]() -> std::int32_t {
        std::string value;
        const KeyErrorCode r = device_->getSerialNumber(value);
        if (r != RESULT_OK) {
            return code(r);
        }
        // Only a 16-character serial is handed out. A null pointer gives RESULT_FAILED, but only
        // after the device has been asked.
        if (serial == nullptr || value.size() != 16) {
            return code(RESULT_FAILED);
        }
        *serial = value;
        return code(RESULT_OK);
    });
}

std::int32_t VOKTKeyAccess::certCommonName(const ByteArray& der, std::string& holder) {
    Certificate certificate;
    if (!certificate.load(der)) {
        return code(RESULT_CERT_PARSE_FAILED);
    }
    // A common name that is empty or not valid UTF-8 fails the whole call.
    const auto name = utf8Text(certificate.subject().commonName());
    if (!name) {
        return code(RESULT_CERT_PARSE_FAILED);
    }
    holder = *name;
    return code(RESULT_OK);
}

std::int32_t VOKTKeyAccess::certDisplayInfo(const ByteArray& der,
                                            std::string& holder,
                                            std::string& issuer,
                                            std::string& startTime,
                                            std::string& endTime) {
    Certificate certificate;
    if (!certificate.load(der)) {
        return code(RESULT_CERT_PARSE_FAILED);
    }
    const auto subjectName = utf8Text(certificate.subject().commonName());
    if (!subjectName) {
        return code(RESULT_CERT_PARSE_FAILED);
    }
    holder = *subjectName;

    const DistinguishedName issuerName = certificate.issuer();
    const ByteArray issuerCommon = issuerName.commonName();
    // Without an issuer common name, the organization is used instead; if both are empty, the call
    // fails.
    const auto issuerText = utf8Text(issuerCommon.isEmpty() ? issuerName.organization() : issuerCommon);
    if (!issuerText) {
        return code(RESULT_CERT_PARSE_FAILED);
    }
    issuer = *issuerText;

    const Validity validity = certificate.validity();
    // Dates are reduced to year-month-day. holder and issuer may already be written when a date
    // fails.
    const auto start = dateText(validity.notBefore());
    if (!start) {
        return code(RESULT_CERT_PARSE_FAILED);
    }
    startTime = *start;
    const auto end = dateText(validity.notAfter());
    if (!end) {
        return code(RESULT_CERT_PARSE_FAILED);
    }
    endTime = *end;
    return code(RESULT_OK);
}
