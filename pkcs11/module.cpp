#include "pkcs11/module.h"

#include <time.h>

#include <cstring>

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

VOKTP11Slot::VOKTP11Slot(std::string keyName) : keyName_(std::move(keyName)) {}

VOKTP11Slot::~VOKTP11Slot() {
    bOpen_ = false;
    session_.reset();
}

Code VOKTP11Slot::open() {
    const ByteArray entry(reinterpret_cast<const u8*>(keyName_.data()), static_cast<u32>(keyName_.size()));
    const Code code = keyAccess()->openKeyNamed(entry);
    if (code == RESULT_OK) {
        bOpen_ = true;
        slotID_ = kBoundSlotId;
    }
    return code;
}

Code VOKTP11Slot::close() {
    const Code code = keyAccess()->closeCurrentKey();
    if (code == RESULT_OK) {
        bOpen_ = false;
    }
    return code;
}

Code VOKTP11Slot::getTokenInfo(CK_TOKEN_INFO& info) {
    if (!bOpen_) {
        return RESULT_FAILED;
    }
    padField(info.label, "");
    padField(info.serialNumber, "");
    padField(info.manufacturerID, "VOKT");
    padField(info.model, "USB Key");
    info.flags = 0;
    info.ulMaxSessionCount = info.ulSessionCount = info.ulMaxRwSessionCount = info.ulRwSessionCount = 0;
    info.ulMaxPinLen = info.ulMinPinLen = 0;
    info.ulTotalPublicMemory = info.ulFreePublicMemory = info.ulTotalPrivateMemory =
        info.ulFreePrivateMemory = 0;
    info.hardwareVersion = {0, 0};
    info.firmwareVersion = {0, 0};

    auto access = keyAccess();
    int tries = 0;
    const Code retries = access->readPinRetries(tries);
    if (retries == RESULT_PIN_LOCKED) {
        tries = 0;
    } else if (retries != RESULT_OK) {
        return retries;
    }
    std::string serial;
    const Code sn = access->readKeySN(&serial);
    if (sn != RESULT_OK) {
        return sn;
    }
    // No CKF_RNG (C_GenerateRandom is not offered); the PIN is asked for in the module's own sheet
    // at every signature, so hosts log in without one.
    info.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                 CKF_PROTECTED_AUTHENTICATION_PATH;
    if (tries < 6) {
        info.flags |= CKF_USER_PIN_COUNT_LOW;
    }
    if (tries == 1) {
        info.flags |= CKF_USER_PIN_FINAL_TRY;
    }
    if (tries == 0) {
        info.flags |= CKF_USER_PIN_LOCKED;
    }
    padField(info.serialNumber, serial);
    const CK_ULONG sessions = session_ ? 1 : 0;
    info.ulSessionCount = sessions;
    info.ulRwSessionCount = sessions;
    info.ulMaxSessionCount = 1;  // the one session C_OpenSession allows, read-write or not
    info.ulMaxRwSessionCount = 1;
    info.hardwareVersion = {3, 0};
    info.firmwareVersion = {2, 0};
    padField(info.label, keyName_);
    info.ulMaxPinLen = 8;
    info.ulMinPinLen = 6;
    info.ulTotalPublicMemory = 10240;
    info.ulTotalPrivateMemory = 10240;
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    padField(info.utcTime, std::string(stamp) + "00");
    return RESULT_OK;
}

Code VOKTP11Slot::openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE& handle) {
    if (session_) {
        return RESULT_SESSION_EXISTS;
    }
    auto access = keyAccess();
    auto session = std::make_unique<VOKTP11Session>(nullptr);
    // A key that cannot be read gives a session without objects; a key busy with this process's
    // signature is not read at all, so the session is refused rather than opened empty.
    const Code loaded = session->loadObjects(*access);
    if (loaded == RESULT_KEY_IN_USE) {
        return loaded;
    }
    session->setSessionFlagAndUpdate(flags);
    session->setSlotID(slotID);
    session_ = std::move(session);
    handle = session_->sessionHandle();
    return RESULT_OK;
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

VOKTP11Module::VOKTP11Module() = default;

VOKTP11Module::~VOKTP11Module() {
    closeSlot();
    initialized_ = false;
    VOKTKeyAccess::sharedKeyAccess(true);
}

void VOKTP11Module::closeSlot() {
    if (slot_) {
        slot_->close();
    }
    slot_.reset();
}

bool VOKTP11Module::slotNamed(const std::string& name, CK_SLOT_ID& slotID) const {
    if (slot_ && slot_->keyName() == name) {
        slotID = slot_->slotID();
        return true;
    }
    return false;
}

Code VOKTP11Module::refreshSlot(std::optional<CK_SLOT_ID>& slotID) {
    slotID.reset();
    ByteArray names;
    int count = 0;
    const Code listed = keyAccess()->enumKeys(names, count);
    if (listed == RESULT_KEY_IN_USE && slot_) {
        slotID = slot_->slotID();  // the key is present: a signature is being made with it
        return RESULT_OK;
    }
    if (listed != RESULT_OK) {
        closeSlot();
        return listed;
    }
    if (count < 1) {
        closeSlot();
        return RESULT_OK;
    }
    std::string first;
    for (u32 i = 0; i < names.length() && names.at(i) != 0; ++i) {
        first.push_back(static_cast<char>(names.at(i)));
    }
    CK_SLOT_ID bound = 0;
    if (slotNamed(first, bound)) {
        slotID = bound;
        return RESULT_OK;
    }
    closeSlot();
    auto slot = std::make_unique<VOKTP11Slot>(first);
    const Code opened = slot->open();
    if (opened != RESULT_OK) {
        slot->close();
        return opened == RESULT_KEY_IN_USE ? opened : RESULT_FAILED;
    }
    slot_ = std::move(slot);
    slotID = slot_->slotID();
    return RESULT_OK;
}

Code VOKTP11Module::checkSlotID(CK_SLOT_ID slotID) const {
    return slot_ && slot_->slotID() == slotID ? RESULT_OK : RESULT_FAILED;
}

Code VOKTP11Module::checkSession(CK_SESSION_HANDLE handle) const {
    return slot_ && slot_->session() && slot_->session()->sessionHandle() == handle ? RESULT_OK
                                                                                    : RESULT_FAILED;
}

Code VOKTP11Module::getTokenInfo(CK_TOKEN_INFO& info) {
    return slot_ ? slot_->getTokenInfo(info) : RESULT_FAILED;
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
        case kRelease: {
            std::unique_ptr<VOKTP11Module> dropped = std::move(state.module);
            if (dropped) {
                // Wake a signing flow that waits for the key or the user before closing the key.
                VOKTKeyAccess::cancelShared();
            }
            dropped.reset();
            return nullptr;
        }
        default:
            return state.module && state.module->initialized() ? state.module.get() : nullptr;
    }
}

std::uint64_t ModuleLock::generation() const {
    return gState.get().generation;
}

}  // namespace p11
