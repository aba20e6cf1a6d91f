#include "pkcs11/module.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "keyaccess/keydevice.h"
#include "pkcs11/forkguard.h"
#include "pkcs11/keyaccess.h"

namespace p11 {

void padField(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

namespace {

struct ModuleState {
    std::mutex mutex;
    std::unique_ptr<VOKTP11Module> module;
    std::uint64_t generation = 0;
};
ForkLocal<ModuleState> gState;

std::shared_ptr<VOKTKeyAccess> keyAccess() {
    return VOKTKeyAccess::sharedKeyAccess(false);
}

}  // namespace

// ---- slot ------------------------------------------------------------------------------------------

VOKTP11Slot::VOKTP11Slot(std::string keyName) : keyName_(std::move(keyName)) {
    static std::atomic<std::uint64_t> serials{0};
    serial_ = ++serials;
}

VOKTP11Slot::~VOKTP11Slot() {
    opened_ = 0;
    session_.reset();
}

void VOKTP11Slot::fillTokenInfo(CK_TOKEN_INFO& info, int tries, const std::string& serial) {
    known_ = Reading{tries, serial};
    fill(info, *known_);
}

bool VOKTP11Slot::knownTokenInfo(CK_TOKEN_INFO& info) const {
    if (!known_) {
        return false;
    }
    fill(info, *known_);
    return true;
}

void VOKTP11Slot::fill(CK_TOKEN_INFO& info, const Reading& reading) const {
    padField(info.label, keyName_);
    padField(info.manufacturerID, "VOKT");
    padField(info.model, "USB Key");
    padField(info.serialNumber, reading.serial);
    // No CKF_RNG (C_GenerateRandom is not offered); the PIN is asked for in the module's own sheet
    // at every signature, so hosts log in without one.
    info.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                 CKF_PROTECTED_AUTHENTICATION_PATH;
    if (reading.tries < 6) {
        info.flags |= CKF_USER_PIN_COUNT_LOW;
    }
    if (reading.tries == 1) {
        info.flags |= CKF_USER_PIN_FINAL_TRY;
    }
    if (reading.tries == 0) {
        info.flags |= CKF_USER_PIN_LOCKED;
    }
    const CK_ULONG sessions = session_ ? 1 : 0;
    info.ulSessionCount = sessions;
    info.ulRwSessionCount = sessions;
    info.ulMaxSessionCount = 1;  // the one session C_OpenSession allows, read-write or not
    info.ulMaxRwSessionCount = 1;
    info.ulMaxPinLen = 8;
    info.ulMinPinLen = 6;
    info.ulTotalPublicMemory = 10240;
    info.ulFreePublicMemory = 0;
    info.ulTotalPrivateMemory = 10240;
    info.ulFreePrivateMemory = 0;
    info.hardwareVersion = {3, 0};
    info.firmwareVersion = {2, 0};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    padField(info.utcTime, std::string(stamp) + "00");
}

Code VOKTP11Slot::closeSessionHandle(CK_SESSION_HANDLE handle) {
    if (!session_ || session_->sessionHandle() != handle) {
        return RESULT_NO_SUCH_SESSION;
    }
    session_->reset();
    session_.reset();
    return RESULT_OK;
}

Code VOKTP11Slot::getSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO& info) const {
    if (!session_ || session_->sessionHandle() != handle) {
        return RESULT_NO_SUCH_SESSION;
    }
    info.slotID = session_->slotID();
    info.state = session_->sessionState();
    info.flags = session_->sessionFlag();
    info.ulDeviceError = 0;
    return RESULT_OK;
}

Code VOKTP11Slot::closeAllSessions() {
    if (session_) {
        session_->reset();
    }
    session_.reset();
    return RESULT_OK;
}

// ---- module ----------------------------------------------------------------------------------------

VOKTP11Module::~VOKTP11Module() {
    initialized_ = false;
}

bool VOKTP11Module::slotNamed(const std::string& name, CK_SLOT_ID& slotID) const {
    if (slot_ && slot_->keyName() == name) {
        slotID = slot_->slotID();
        return true;
    }
    return false;
}

Code VOKTP11Module::checkSlotID(CK_SLOT_ID slotID) const {
    return slot_ && slot_->slotID() == slotID ? RESULT_OK : RESULT_FAILED;
}

Code VOKTP11Module::checkSession(CK_SESSION_HANDLE handle) const {
    return slot_ && slot_->session() && slot_->session()->sessionHandle() == handle ? RESULT_OK
                                                                                    : RESULT_FAILED;
}

// ---- the work that reaches the key -----------------------------------------------------------------

namespace {

// What a call knows of the bound slot when it lets go of the module lock, and the way back to it.
struct SlotView {
    std::uint64_t generation = 0;
    std::uint64_t serial = 0;
    std::string keyName;
    std::uint64_t opened = 0;
};

SlotView viewOf(ModuleLock& lock, const VOKTP11Slot& slot) {
    return {lock.generation(), slot.serial(), slot.keyName(), slot.opened()};
}

// The slot of the view, when it is still the bound one of the same module.
VOKTP11Slot* sameSlot(ModuleLock& lock, const SlotView& view) {
    VOKTP11Module* module = lock.module();
    if (module == nullptr || lock.generation() != view.generation) {
        return nullptr;
    }
    VOKTP11Slot* slot = module->slot();
    return slot != nullptr && slot->serial() == view.serial ? slot : nullptr;
}

ByteArray entryOf(const std::string& name) {
    return ByteArray(reinterpret_cast<const u8*>(name.data()), static_cast<u32>(name.size()));
}

// The key gone: it cannot be opened, or its session is lost and cannot be opened again.
constexpr Code kKeyGone = static_cast<Code>(RESULT_NOT_OPEN);

// The outcome of key work done outside the module lock.
struct KeyWork {
    Code code = static_cast<Code>(RESULT_FAILED);
    std::uint64_t opened = 0;  // the open the work ended with
    bool reopened = false;     // the slot's key session was lost: what belonged to it has ended
};

// Runs `read` on the slot's key, opening the key first when the slot holds no open. A read that
// fails without the key's own answer makes the key session prove that it lives; a lost session is
// opened again and the read runs once more.
KeyWork onKey(VOKTKeyAccess& access, const SlotView& view, const std::function<Code()>& read) {
    KeyWork work;
    work.opened = view.opened;
    const ByteArray entry = entryOf(view.keyName);
    if (!access.holds(work.opened)) {
        const Code opened = access.openKeyNamed(entry, &work.opened);
        if (opened != RESULT_OK) {
            work.opened = 0;
            work.code = opened == RESULT_KEY_IN_USE ? opened : kKeyGone;
            return work;
        }
        work.reopened = view.opened != 0;
    }
    work.code = read();
    if (!withoutTheKeysAnswer(work.code)) {
        return work;
    }
    switch (access.recoverKey(entry, work.opened)) {
        case KeyCheck::Alive:
            return work;
        case KeyCheck::Busy:
            work.code = RESULT_KEY_IN_USE;
            return work;
        case KeyCheck::Gone:
            work.code = kKeyGone;
            work.reopened = true;
            return work;
        case KeyCheck::Reopened:
            work.reopened = true;
            work.code = read();
            return work;
    }
    return work;
}

// Keeps what key work learnt of the slot's key.
void keepOpen(VOKTP11Slot& slot, const KeyWork& work) {
    if (work.reopened) {
        slot.closeAllSessions();  // it belonged to the lost key session
    }
    slot.setOpened(work.opened);
}

}  // namespace

CK_RV listSlot(ModuleLock& lock, std::optional<CK_SLOT_ID>& slotID) {
    slotID.reset();
    const std::uint64_t generation = lock.generation();
    auto access = keyAccess();
    lock.unlock();
    ByteArray names;
    int count = 0;
    // No monitor, or one that refuses this user or does not answer, lists nothing.
    const Code listed = access->enumKeys(names, count);
    std::optional<std::string> first;
    if (listed == RESULT_OK && count >= 1) {
        first.emplace();
        for (u32 i = 0; i < names.length() && names.at(i) != 0; ++i) {
            first->push_back(static_cast<char>(names.at(i)));
        }
    }
    lock.relock();
    VOKTP11Module* module = lock.module();
    if (module == nullptr || lock.generation() != generation) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (listed == RESULT_KEY_IN_USE) {
        // This process's signature (or another of its calls) holds the key: the slot stays as it is.
        if (VOKTP11Slot* slot = module->slot()) {
            slotID = slot->slotID();
        }
        return CKR_OK;
    }
    std::unique_ptr<VOKTP11Slot> dropped;
    CK_SLOT_ID bound = 0;
    if (!first) {
        dropped = module->takeSlot();
    } else if (!module->slotNamed(*first, bound)) {
        dropped = module->takeSlot();
        module->bindSlot(std::make_unique<VOKTP11Slot>(*first));
    }
    std::optional<SlotView> toOpen;
    if (VOKTP11Slot* slot = module->slot()) {
        slotID = slot->slotID();
        if (!slot->isOpen() && !slot->session() && !slot->sessionOpening) {
            toOpen = viewOf(lock, *slot);
        }
    }
    if (!dropped && !toOpen) {
        return CKR_OK;
    }
    lock.unlock();
    if (dropped) {
        if (dropped->isOpen()) {
            access->closeCurrentKey(dropped->opened());
        }
        dropped.reset();
    }
    Code opened = RESULT_OK;
    std::uint64_t openedAs = 0;
    if (toOpen) {
        opened = access->openKeyNamed(entryOf(toOpen->keyName), &openedAs);
    }
    lock.relock();
    if (lock.module() == nullptr || lock.generation() != generation) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (!toOpen) {
        return CKR_OK;
    }
    if (VOKTP11Slot* slot = sameSlot(lock, *toOpen)) {
        if (opened == RESULT_OK) {
            slot->setOpened(openedAs);
        } else if (opened != RESULT_KEY_IN_USE) {
            // Listed, yet it cannot be opened: no slot. A busy key stays listed, to be opened later.
            lock.module()->takeSlot();
            slotID.reset();
        }
    }
    return CKR_OK;
}

CK_RV readTokenInfo(ModuleLock& lock, CK_TOKEN_INFO& info) {
    VOKTP11Slot* slot = lock.module()->slot();
    const SlotView view = viewOf(lock, *slot);
    auto access = keyAccess();
    lock.unlock();
    int tries = 0;
    std::string serial;
    const KeyWork work = onKey(*access, view, [&]() -> Code {
        tries = 0;
        const Code retries = access->readPinRetries(tries);
        if (retries == RESULT_PIN_LOCKED) {
            tries = 0;
        } else if (retries != RESULT_OK) {
            return retries;
        }
        return access->readKeySN(&serial);
    });
    lock.relock();
    slot = sameSlot(lock, view);
    if (slot == nullptr) {
        return lock.module() == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_DEVICE_REMOVED;
    }
    keepOpen(*slot, work);
    switch (work.code) {
        case RESULT_OK:
            slot->fillTokenInfo(info, tries, serial);
            return CKR_OK;
        case RESULT_KEY_IN_USE:
            // Busy with another process or this one's signature: what the slot knows, or try later.
            return slot->knownTokenInfo(info) ? CKR_OK : CKR_FUNCTION_FAILED;
        case kKeyGone:
            return CKR_DEVICE_REMOVED;
        default:
            return CKR_GENERAL_ERROR;
    }
}

CK_RV openSessionOnSlot(ModuleLock& lock, CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE& handle) {
    VOKTP11Slot* slot = lock.module()->slot();
    if (slot->session() != nullptr || slot->sessionOpening) {
        return CKR_SESSION_COUNT;  // the one session is open
    }
    slot->sessionOpening = true;
    const SlotView view = viewOf(lock, *slot);
    auto access = keyAccess();
    lock.unlock();
    std::unique_ptr<VOKTP11Session> session;
    const KeyWork work = onKey(*access, view, [&] {
        session = std::make_unique<VOKTP11Session>(nullptr);
        return session->loadObjects(*access);
    });
    lock.relock();
    slot = sameSlot(lock, view);
    if (slot == nullptr) {
        return lock.module() == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_DEVICE_REMOVED;
    }
    slot->sessionOpening = false;
    keepOpen(*slot, work);
    // A key busy with a signature or another process is not read at all, so the session is refused
    // rather than opened without objects; a key whose containers cannot be read gives a session
    // without objects.
    if (work.code == RESULT_KEY_IN_USE) {
        return CKR_FUNCTION_FAILED;
    }
    if (work.code == kKeyGone || !session) {
        return CKR_DEVICE_REMOVED;
    }
    session->setSessionFlagAndUpdate(flags);
    session->setSlotID(slotID);
    handle = session->sessionHandle();
    slot->setSession(std::move(session));
    return CKR_OK;
}

void forgetLostKey(VOKTP11Module& module) {
    if (VOKTP11Slot* slot = module.slot()) {
        slot->closeAllSessions();
        slot->setOpened(0);
    }
}

void closeModuleKey(VOKTP11Module& module, VOKTKeyAccess& access) {
    std::unique_ptr<VOKTP11Slot> slot = module.takeSlot();
    if (slot && slot->isOpen()) {
        access.closeCurrentKey(slot->opened());
    }
}

// ---- the process's module --------------------------------------------------------------------------

ModuleLock::ModuleLock() : hold_(gState.get().mutex) {}

VOKTP11Module* ModuleLock::instanceWithMode(int mode) {
    ModuleState& state = gState.get();
    switch (mode) {
        case kCreate:
            if (state.module) {
                return nullptr;
            }
            state.module = std::make_unique<VOKTP11Module>();
            ++state.generation;
            return state.module.get();
        case kRelease:
            releaseModule();
            return nullptr;
        default:
            return state.module && state.module->initialized() ? state.module.get() : nullptr;
    }
}

std::unique_ptr<VOKTP11Module> ModuleLock::releaseModule() {
    std::unique_ptr<VOKTP11Module> dropped = std::move(gState.get().module);
    if (dropped) {
        // Wake a signing flow that waits for the key or the user, then let the next module start
        // with a fresh key-access object (those still in use keep theirs until they return).
        VOKTKeyAccess::cancelShared();
        VOKTKeyAccess::sharedKeyAccess(true);
    }
    return dropped;
}

std::uint64_t ModuleLock::generation() const {
    return gState.get().generation;
}

}  // namespace p11
