#include "pkcs11/keyaccess.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "keyaccess/keycommand.h"
#include "keyaccess/keylock.h"
#include "keyaccess/portclient.h"
#include "keyaccess/securechannel.h"
#include "pkcs11/dialogs.h"
#include "pkcs11/forkguard.h"

namespace p11 {

const char* const kTextPinNotSet = "您的安钥盾密码尚未设置，请通过安钥盾管理工具设置密码";
const char* const kTextPinLocked = "安钥盾密码连续输错10次已被锁定，需到网点进行更换。";
const char* const kTextPinWrongFormat = "安钥盾密码错误，请重新输入。\r\n再输错%d次，安钥盾将被锁定。";
const char* const kTextConfirmTitle = "澄川银行安钥盾";
const char* const kTextConfirmMessage =
    "尊敬的客户，请核对安钥盾屏幕中显示的信息是否正确。\r\n•如果正确请点击安钥盾的“确认”按键；\r\n•"
    "如有疑问请点击安钥盾的“取消”按键。";
const char* const kTextConfirmHint =
    "温馨提示：\r\n•您可以通过安钥盾中的“上翻”、“下翻”按键翻页阅读交易信息。";

namespace {

struct Singleton {
    std::mutex mutex;
    std::shared_ptr<VOKTKeyAccess> instance;
};
ForkLocal<Singleton> gSingleton;

void wipe(std::string& s) {
    if (!s.empty()) {
        explicit_bzero(s.data(), s.size());
    }
    s.clear();
}

template <std::size_t N>
void wipe(std::array<char, N>& buffer) {
    explicit_bzero(buffer.data(), buffer.size());
}

// Wipes a PIN holder on every way out of its scope, a throw included.
template <class T>
class WipeOnExit {
  public:
    explicit WipeOnExit(T& held) : held_(held) {}
    ~WipeOnExit() { wipe(held_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    T& held_;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

}  // namespace

// The in-process gate first, then the machine-wide key lock; given back in the reverse order. A
// hold whose status is not RESULT_OK holds nothing. The gate keeps this process's exchanges one at
// a time, as the monitor keeps one handshake per program; listing and closing the key take the gate
// only: they tell the monitor, not the key. Every hold but the signing flow's bounds its waits for
// the monitor: none of them waits for the user.
class VOKTKeyAccess::KeyHold {
  public:
    KeyHold(VOKTKeyAccess& owner, Hold kind) : owner_(owner) {
        if (kind != Hold::Flow) {
            bounded_.emplace();
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              (waitsBriefly(kind) ? kKeyWorkWait : std::chrono::milliseconds(kKeyLockWait));
        status_ = owner.enterGate(kind, deadline);
        if (status_ != RESULT_OK || kind == Hold::Close || kind == Hold::Listing) {
            return;
        }
        const LockTake take = owner.takeKeyLock(kind, deadline);
        locked_ = take == LockTake::Taken;
        if (!locked_) {
            // Without the key lock nothing runs: other processes would not wait for it.
            owner.leaveGate();
            switch (take) {
                case LockTake::Cancelled:
                    status_ = static_cast<Code>(RESULT_CANCELLED);
                    break;
                case LockTake::Busy:
                    status_ = kind == Hold::Operation ? RESULT_KEY_IN_USE : static_cast<Code>(RESULT_FAILED);
                    break;
                default:
                    status_ = static_cast<Code>(RESULT_FAILED);
            }
        }
    }
    ~KeyHold() {
        if (locked_) {
            Lock_Unuse(owner_.hLock_);
        }
        if (status_ == RESULT_OK) {
            owner_.leaveGate();
        }
    }
    KeyHold(const KeyHold&) = delete;
    KeyHold& operator=(const KeyHold&) = delete;

    Code status() const { return status_; }

  private:
    VOKTKeyAccess& owner_;
    std::optional<BoundedMonitorWait> bounded_;
    Code status_ = static_cast<Code>(RESULT_FAILED);
    bool locked_ = false;
};

Code VOKTKeyAccess::enterGate(Hold kind, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(stateMutex_);
    for (;;) {
        if (kind != Hold::Close && cancelled_) {
            return static_cast<Code>(RESULT_CANCELLED);
        }
        // The signing flow owns the key until it ends, and waits for the user most of that time; only
        // a finalizing module's close waits for it (the flow is being cancelled then). Another
        // operation is machine work: it is waited for up to the deadline.
        if (flowHolds_ && (waitsBriefly(kind) || (kind == Hold::Close && !cancelled_))) {
            return RESULT_KEY_IN_USE;
        }
        if (!held_) {
            break;
        }
        if (waitsBriefly(kind)) {
            if (stateCv_.wait_until(hold, deadline) == std::cv_status::timeout && held_) {
                return RESULT_KEY_IN_USE;
            }
        } else {
            stateCv_.wait(hold);
        }
    }
    held_ = true;
    flowHolds_ = kind == Hold::Flow;
    return RESULT_OK;
}

void VOKTKeyAccess::leaveGate() {
    {
        std::lock_guard<std::mutex> hold(stateMutex_);
        held_ = false;
        flowHolds_ = false;
    }
    stateCv_.notify_all();
}

// The key lock, waited for up to the deadline; a cancel ends the wait within milliseconds. An
// operation other than the signing flow gives up once the holder has waited for its user for
// kBusyWait: a holder at work is waited for, a person is not.
VOKTKeyAccess::LockTake VOKTKeyAccess::takeKeyLock(Hold kind,
                                                   std::chrono::steady_clock::time_point deadline) {
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(0));
    const bool taken = kind == Hold::Flow ? Lock_UseWithin(hLock_, left, &cancelled_)
                                          : Lock_UseUnlessUserWaits(hLock_, left, kBusyWait, &cancelled_);
    if (taken) {
        return LockTake::Taken;
    }
    switch (Lock_Refusal(errno)) {
        case LockRefusal::Cancelled:
            return LockTake::Cancelled;
        case LockRefusal::Busy:
            return LockTake::Busy;
        case LockRefusal::Failed:
            return LockTake::Failed;
    }
    return LockTake::Failed;
}

bool withoutTheKeysAnswer(Code code) {
    return code == RESULT_NOT_OPEN || code == RESULT_TRANSPORT_FAILED || code == RESULT_FAILED;
}

std::shared_ptr<VOKTKeyAccess> VOKTKeyAccess::sharedKeyAccess(bool destroy) {
    Singleton& s = gSingleton.get();
    std::shared_ptr<VOKTKeyAccess> dropped;  // released outside the class lock
    std::lock_guard<std::mutex> hold(s.mutex);
    if (destroy) {
        dropped = std::move(s.instance);
        return nullptr;
    }
    if (!s.instance) {
        s.instance = std::make_shared<VOKTKeyAccess>();
    }
    return s.instance;
}

void VOKTKeyAccess::cancelShared() {
    Singleton& s = gSingleton.get();
    std::shared_ptr<VOKTKeyAccess> instance;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        instance = s.instance;
    }
    if (instance) {
        instance->cancelWaits();
    }
}

VOKTKeyAccess::VOKTKeyAccess() : device_(std::make_unique<VOKTKeyDevice>()) {
    LockGuard::copeLockGuard(false, hLock_);
    // The key's own PIN confirmation polls end early when the module is finalized.
    device_->setStoppableConfirmPolling(
        [this](std::chrono::milliseconds interval) { return sleepOrCancel(interval); }, kConfirmPollLimit);
}

VOKTKeyAccess::~VOKTKeyAccess() {
    for (std::string& entry : containerList_) {
        wipe(entry);
    }
    LockGuard::copeLockGuard(true, hLock_);
}

bool VOKTKeyAccess::isKeyOpen(std::int64_t handle) const {
    return device_ && device_->checkOpen(handle) == RESULT_OK;
}

Code VOKTKeyAccess::lockedOpen(const std::function<Code()>& operation) {
    KeyHold hold(*this, Hold::Operation);
    if (hold.status() != RESULT_OK) {
        return hold.status();
    }
    if (!isKeyOpen(devHandle_)) {
        return RESULT_NOT_OPEN;
    }
    return operation();
}

Code VOKTKeyAccess::enumKeys(ByteArray& names, int& count) {
    // The listing asks the monitor only, which keeps each program's handshake apart from every
    // other's: another program's hold on the key does not hold it up.
    KeyHold hold(*this, Hold::Listing);
    if (hold.status() != RESULT_OK) {
        return hold.status();
    }
    return VOKTKeyDevice::enumerateKeys(names, count) ? RESULT_OK : static_cast<Code>(RESULT_FAILED);
}

Code VOKTKeyAccess::openKeyNamed(ByteArray entry, std::uint64_t* opened) {
    KeyHold hold(*this, Hold::Operation);
    if (hold.status() != RESULT_OK) {
        return hold.status();
    }
    forgetAttributes();
    opened_ = 0;
    const Code code = static_cast<Code>(device_->openKeyPath(entry, devHandle_));
    if (code == RESULT_OK) {
        opened_ = ++opens_;
        if (opened != nullptr) {
            *opened = opened_;
        }
    }
    return code;
}

Code VOKTKeyAccess::closeCurrentKey(std::uint64_t opened) {
    KeyHold hold(*this, Hold::Close);
    if (hold.status() != RESULT_OK) {
        return hold.status();
    }
    if (!isKeyOpen(devHandle_)) {
        return RESULT_NOT_OPEN;
    }
    if (opened != 0 && opened_ != opened) {
        return RESULT_OK;  // opened again since: that open is no longer there to close
    }
    forgetAttributes();
    opened_ = 0;
    device_->closeKey();
    return RESULT_OK;
}

bool VOKTKeyAccess::keySessionAnswers() {
    return isKeyOpen(devHandle_) && VOKTDeviceChannel::probeSession(device_->cell()) == kKeyStatusOk;
}

KeyCheck VOKTKeyAccess::recoverKey(const ByteArray& entry, std::uint64_t& opened) {
    KeyHold hold(*this, Hold::Operation);
    if (hold.status() == RESULT_KEY_IN_USE) {
        return KeyCheck::Busy;
    }
    if (hold.status() != RESULT_OK) {
        opened = 0;
        return KeyCheck::Gone;
    }
    if (opened_ != 0 && keySessionAnswers()) {
        opened = opened_;
        return KeyCheck::Alive;
    }
    forgetAttributes();
    opened_ = 0;
    if (isKeyOpen(devHandle_)) {
        device_->closeKey();
    }
    if (device_->openKeyPath(entry, devHandle_) != RESULT_OK) {
        opened = 0;
        return KeyCheck::Gone;
    }
    opened_ = ++opens_;
    opened = opened_;
    return KeyCheck::Reopened;
}

Code VOKTKeyAccess::readPinRetries(int& count) {
    return lockedOpen([&] { return static_cast<Code>(device_->getPinRetries(count)); });
}

Code VOKTKeyAccess::readKeySN(std::string* serial) {
    return lockedOpen([&]() -> Code {
        std::string value;
        const auto code = device_->getSerialNumber(value);
        if (code != RESULT_OK) {
            return static_cast<Code>(code);
        }
        value.resize(std::strlen(value.c_str()));  // the serial is a text: up to its zero byte
        if (serial == nullptr || value.size() != 16) {
            return RESULT_FAILED;
        }
        *serial = value;
        return RESULT_OK;
    });
}

Code VOKTKeyAccess::enumContainers(int& count) {
    return lockedOpen([&]() -> Code {
        containerList_.clear();
        attributes_.clear();
        std::array<std::optional<ByteArray>, kKeyRecordCount> records;
        // A record that cannot be read is skipped, whatever the cause; a key session that no longer
        // answers at all is told, so that the caller can open the key again.
        const Code selected = static_cast<Code>(device_->readKeyRecords(records));
        if (withoutTheKeysAnswer(selected) && !keySessionAnswers()) {
            return selected;
        }
        for (const std::optional<ByteArray>& record : records) {
            if (!record || record->length() < 3 || record->at(0) == 0) {
                continue;
            }
            // The name text runs from byte 3 to its zero byte, never past the record's end.
            const u32 end = std::min<u32>(record->length(), kKeyRecordLength);
            std::string name;
            for (u32 at = 3; at < end && record->at(at) != 0; ++at) {
                name.push_back(static_cast<char>(record->at(at)));
            }
            const char* algorithm = name.find("_RSA") != std::string::npos ? "rsa" : "sm2";
            char text[32];
            if (record->at(2) != 0) {
                std::snprintf(text, sizeof text, "%d|excn|%s", record->at(2), algorithm);
                containerList_.emplace_back(text);
            }
            if (record->at(1) != 0) {
                std::snprintf(text, sizeof text, "%d|sign|%s", record->at(1), algorithm);
                containerList_.emplace_back(text);
            }
        }
        attributes_.resize(containerList_.size());
        count = static_cast<int>(containerList_.size());
        return static_cast<Code>(RESULT_OK);
    });
}

void VOKTKeyAccess::forgetAttributes() {
    std::fill(attributes_.begin(), attributes_.end(), std::nullopt);
}

bool VOKTKeyAccess::entry(int index, std::vector<std::string>& parts) const {
    if (index < 0 || static_cast<std::size_t>(index) >= containerList_.size()) {
        return false;
    }
    parts = split(containerList_[static_cast<std::size_t>(index)], '|');
    return parts.size() == 3;
}

Code VOKTKeyAccess::getKeyStrings(int index, std::string& id, std::string& label, int& keyNo) {
    return lockedOpen([&]() -> Code {
        std::vector<std::string> parts;
        if (!entry(index, parts)) {
            return RESULT_FAILED;
        }
        keyNo = std::atoi(parts[0].c_str());
        ATTR_FILE attribute;
        if (device_->getContainerAttribute(keyNo, attribute) != RESULT_OK) {
            return RESULT_FAILED;
        }
        const Code code = static_cast<Code>(device_->readContainerName(attribute, id, label));
        if (code == RESULT_OK) {
            attributes_[static_cast<std::size_t>(index)] = std::move(attribute);
        }
        return code;
    });
}

Code VOKTKeyAccess::readCertificate(int index, ByteArray& cert) {
    return lockedOpen([&]() -> Code {
        std::vector<std::string> parts;
        if (!entry(index, parts)) {
            return RESULT_FAILED;
        }
        // The attribute that getKeyStrings read for this entry in the same load serves once; without
        // it the certificate is read as the facade reads it, attribute first.
        std::optional<ATTR_FILE> attribute =
            std::exchange(attributes_[static_cast<std::size_t>(index)], std::nullopt);
        ByteArray data;
        const auto code = attribute ? device_->readCertificateFile(*attribute, data)
                                    : device_->getCertificate(std::atoi(parts[0].c_str()), data);
        if (code != RESULT_OK || data.isEmpty()) {
            return RESULT_FAILED;
        }
        cert = data;
        return RESULT_OK;
    });
}

Code VOKTKeyAccess::getKeyInfo(int index, ByteArray* publicKey, bool& isSign, bool& isSM2) {
    return lockedOpen([&]() -> Code {
        std::vector<std::string> parts;
        if (!entry(index, parts) || publicKey == nullptr) {
            return RESULT_FAILED;
        }
        if (device_->getPublicKey(std::atoi(parts[0].c_str()), *publicKey) != RESULT_OK) {
            return RESULT_FAILED;
        }
        isSign = parts[1] == "sign";
        isSM2 = parts[2] == "sm2";
        return RESULT_OK;
    });
}

Code VOKTKeyAccess::makeHash(std::int32_t hashAlg, const ByteArray& data, ByteArray& digest) {
    return static_cast<Code>(VOKTKeyDevice::digestData(data, hashAlg, digest));
}

// ---- the signing flow ------------------------------------------------------------------------------

// The flow's windows mark the key lock's hold as waiting for the user from the moment they are up:
// the helper's start before it is the machine's work (a second or more on a loaded machine), which
// other programs wait for.
void VOKTKeyAccess::showAlert(const std::string& text) {
    std::optional<UserWaitMark> waiting;
    moduleDialogs().showAlertOnShown(text, [&] { waiting.emplace(hLock_); });
}

PinSheetResult VOKTKeyAccess::askPin(std::string& pin) {
    std::optional<UserWaitMark> waiting;
    return moduleDialogs().askPinOnShown(pin, [&] { waiting.emplace(hLock_); });
}

Code VOKTKeyAccess::verifyPinWithDialog(std::array<char, kPinBufferSize>& pin, int& length) {
    return verifyPinLoop(pin, length, false);
}

Code VOKTKeyAccess::verifyPinLoop(std::array<char, kPinBufferSize>& pin, int& length, bool triesRead) {
    if (!isKeyOpen(devHandle_)) {
        return RESULT_NOT_OPEN;
    }
    for (bool firstRound = true;; firstRound = false) {
        if (cancelled_) {
            return RESULT_CANCELLED;
        }
        std::string typed;
        const WipeOnExit wipeTyped(typed);
        const PinSheetResult sheet = askPin(typed);
        if (cancelled_ || sheet == PinSheetResult::Cancelled) {
            return RESULT_CANCELLED;
        }
        if (sheet != PinSheetResult::Pin) {
            return RESULT_FAILED;  // no sheet: nobody was asked, so nobody cancelled
        }
        // A PIN that does not fit the buffer with its terminator is refused, never cut.
        if (typed.size() >= kPinBufferSize || typed.find('\0') != std::string::npos) {
            return RESULT_FAILED;
        }
        // The tries read before the first sheet still hold: nobody else can use the key meanwhile.
        // After a wrong PIN they are read again.
        if (!(firstRound && triesRead)) {
            int tries = 0;
            const auto retries = device_->getPinRetries(tries);
            if (retries == RESULT_PIN_LOCKED) {
                showAlert(kTextPinLocked);
                return static_cast<Code>(RESULT_PIN_LOCKED);
            }
            if (retries != RESULT_OK) {
                return flowFailure(static_cast<Code>(retries));
            }
        }
        const auto code = device_->verifyPin(typed);
        if (code == RESULT_OK) {
            wipe(pin);
            std::copy(typed.begin(), typed.end(), pin.begin());
            length = static_cast<int>(typed.size());
            return RESULT_OK;
        }
        if (code == RESULT_PIN_LOCKED) {
            showAlert(kTextPinLocked);
            return static_cast<Code>(RESULT_PIN_LOCKED);
        }
        if (code == RESULT_CANCELLED || code == RESULT_TIMEOUT) {
            return static_cast<Code>(code);
        }
        if (code > RESULT_PIN_WRONG && code <= RESULT_PIN_WRONG + 0xF) {
            char text[256];
            std::snprintf(text, sizeof text, kTextPinWrongFormat, static_cast<int>(code - RESULT_PIN_WRONG));
            showAlert(text);
            continue;
        }
        return flowFailure(static_cast<Code>(code));
    }
}

Code VOKTKeyAccess::flowFailure(Code code) {
    if (withoutTheKeysAnswer(code) && !keySessionAnswers()) {
        opened_ = 0;  // the next operation opens the key again
        return static_cast<Code>(RESULT_NOT_OPEN);
    }
    return static_cast<Code>(RESULT_FAILED);
}

bool VOKTKeyAccess::sleepOrCancel(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> hold(stateMutex_);
    return !stateCv_.wait_for(hold, interval, [this] { return cancelled_.load(); });
}

Code VOKTKeyAccess::handleTipAction(const std::vector<TipArg>& args) {
    if (!isKeyOpen(devHandle_)) {
        return RESULT_NOT_OPEN;
    }
    if (args.size() != 2 || !std::holds_alternative<std::string>(args[0])) {
        return RESULT_BAD_OPERATION;
    }
    const std::string& operation = std::get<std::string>(args[0]);
    if (operation == "1") {
        if (!std::holds_alternative<std::string>(args[1])) {
            return RESULT_BAD_OPERATION;
        }
        return static_cast<Code>(device_->verifyPin(std::get<std::string>(args[1])));
    }
    if (operation != "2") {
        return RESULT_FAILED;
    }
    ByteArray* out = std::holds_alternative<ByteArray*>(args[1]) ? std::get<ByteArray*>(args[1]) : nullptr;
    if (out == nullptr) {
        return RESULT_BAD_OPERATION;
    }
    // The key ends its own wait after its time-out; the bound keeps a key that never stops
    // answering "wait" (or a finalizing module) from holding the host's thread for ever.
    for (int poll = 1;; ++poll) {
        ByteArray reply;
        const auto code = device_->getConfirmState(reply);
        if (code != RESULT_WAIT_CONFIRM) {
            if (code != RESULT_OK) {
                return static_cast<Code>(code);
            }
            if (reply.isEmpty()) {
                return RESULT_FAILED;
            }
            out->append(reply);
            return RESULT_OK;
        }
        if (poll >= pollLimit_) {
            return static_cast<Code>(RESULT_TIMEOUT);
        }
        if (!sleepOrCancel(pollInterval_)) {
            return static_cast<Code>(RESULT_CANCELLED);
        }
    }
}

Code VOKTKeyAccess::confirmOnKey(ByteArray& signature) {
    if (!isKeyOpen(devHandle_)) {
        return RESULT_NOT_OPEN;
    }
    ByteArray buffer;
    const std::vector<TipArg> args = {std::string("2"), &buffer};
    const ConfirmTexts texts{kTextConfirmTitle, kTextConfirmMessage, kTextConfirmHint};
    // A window that cannot be shown is told apart from the key's failures: the key was not asked.
    // The work runs while the window is up: the polls wait for the user's button on the key.
    const Code result = moduleDialogs().confirmWhile(
        texts,
        [&] {
            const UserWaitMark waiting(hLock_);
            return handleTipAction(args);
        },
        static_cast<Code>(RESULT_BAD_OPERATION));
    if (result == RESULT_OK) {
        signature = buffer;
    }
    return result;
}

// Ends with RESULT_OK, or with what hosts are to be told: RESULT_CANCELLED or RESULT_TIMEOUT (the
// user cancelled, or the key gave up waiting), RESULT_PIN_LOCKED, RESULT_PIN_NOT_SET,
// RESULT_NOT_OPEN (the key is gone), RESULT_FAILED (anything else).
Code VOKTKeyAccess::ZORVSign(const ByteArray* data, int keyNo, std::int32_t hashAlg, ByteArray& signature) {
    // The signature's windows share one helper, which is gone once the key lock is given back.
    WindowGroup windows(moduleDialogs());
    KeyHold hold(*this, Hold::Flow);
    if (hold.status() != RESULT_OK || data == nullptr) {
        return RESULT_FAILED;
    }
    if (hashAlg != kHashSha256 && hashAlg != kHashSm3) {
        return RESULT_FAILED;
    }
    const auto mustChange = device_->checkMustChangePin();
    if (mustChange == RESULT_PIN_NOT_SET) {
        showAlert(kTextPinNotSet);
        return static_cast<Code>(RESULT_PIN_NOT_SET);
    }
    if (mustChange != RESULT_OK) {
        return flowFailure(static_cast<Code>(mustChange));
    }
    int tries = 0;
    const auto retries = device_->getPinRetries(tries);
    if (retries == RESULT_PIN_LOCKED) {
        showAlert(kTextPinLocked);
        return static_cast<Code>(RESULT_PIN_LOCKED);
    }
    if (retries != RESULT_OK) {
        return flowFailure(static_cast<Code>(retries));
    }
    device_->setKeyOption(0x81);

    std::array<char, kPinBufferSize> pin{};
    int pinLength = 0;
    Code verified = RESULT_FAILED;
    {
        const WipeOnExit wipePin(pin);
        verified = verifyPinLoop(pin, pinLength, true);
    }
    if (verified != RESULT_OK) {
        return verified;
    }
    if (cancelled_) {
        return static_cast<Code>(RESULT_CANCELLED);
    }
    const auto started = device_->signOnKey(*data, keyNo, hashAlg);
    if (started != RESULT_OK) {
        return flowFailure(static_cast<Code>(started));
    }
    ByteArray result;
    const Code confirmed = confirmOnKey(result);
    if (confirmed == RESULT_CANCELLED || confirmed == RESULT_TIMEOUT) {
        return confirmed;  // refused on the key, or the key gave up waiting
    }
    if (confirmed != RESULT_OK) {
        return flowFailure(confirmed);
    }
    if (hashAlg == kHashSm3) {
        if (result.length() != 64) {
            return RESULT_FAILED;
        }
    } else {
        if (result.length() != 128 && result.length() != 256) {
            return RESULT_FAILED;
        }
        result.reverse();  // the key answers least significant byte first
    }
    signature = result;
    return RESULT_OK;
}

void VOKTKeyAccess::cancelWaits() {
    {
        std::lock_guard<std::mutex> hold(stateMutex_);
        cancelled_ = true;
    }
    stateCv_.notify_all();
}

void VOKTKeyAccess::setConfirmPolling(std::chrono::milliseconds interval, int limit) {
    pollInterval_ = interval;
    pollLimit_ = limit > 0 ? limit : 1;
}

}  // namespace p11
