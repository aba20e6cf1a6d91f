// The module (root of the state, made by C_Initialize and dropped by C_Finalize) and its one slot,
// bound to the first key the monitor lists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkcs11/cryptoki.h"
#include "pkcs11/session.h"

namespace p11 {

class VOKTKeyAccess;

class VOKTP11Slot {
  public:
    explicit VOKTP11Slot(std::string keyName);
    ~VOKTP11Slot();
    VOKTP11Slot(const VOKTP11Slot&) = delete;
    VOKTP11Slot& operator=(const VOKTP11Slot&) = delete;

    bool isOpen() const { return bOpen_; }
    Code open();
    Code close();
    Code getTokenInfo(CK_TOKEN_INFO& info);
    Code openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE& handle);
    Code closeSessionHandle(CK_SESSION_HANDLE handle);
    Code getSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO& info) const;
    Code closeAllSessions();

    const std::string& keyName() const { return keyName_; }
    CK_SLOT_ID slotID() const { return slotID_; }
    VOKTP11Session* session() const { return session_.get(); }

  private:
    bool bOpen_ = false;
    std::string keyName_;
    CK_SLOT_ID slotID_ = 0;
    std::unique_ptr<VOKTP11Session> session_;
};

class VOKTP11Module {
  public:
    VOKTP11Module();
    ~VOKTP11Module();
    VOKTP11Module(const VOKTP11Module&) = delete;
    VOKTP11Module& operator=(const VOKTP11Module&) = delete;

    void closeSlot();
    bool slotNamed(const std::string& name, CK_SLOT_ID& slotID) const;
    // Binds the slot to the first listed key. RESULT_OK with the slot's identifier, or with nothing
    // when no key is listed; while a signing flow of this process holds the key, the bound slot
    // stays as it is without a listing.
    Code refreshSlot(std::optional<CK_SLOT_ID>& slotID);
    Code checkSlotID(CK_SLOT_ID slotID) const;
    Code checkSession(CK_SESSION_HANDLE handle) const;
    Code getTokenInfo(CK_TOKEN_INFO& info);

    bool initialized() const { return initialized_; }
    VOKTP11Slot* slot() const { return slot_.get(); }

  private:
    bool initialized_ = true;
    std::unique_ptr<VOKTP11Slot> slot_;
};

// The process's module and the mutex that every entry point holds while it works on it. The
// signing flow runs with the mutex released (it waits for the user) and takes it again to finish.
class ModuleLock {
  public:
    ModuleLock();
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

    // The modes of instanceWithMode: create (null when one exists), get (null when none; any mode
    // other than create and release gets too), release (always null).
    enum Mode : int { kCreate = 0, kGet = 1, kRelease = 2 };
    VOKTP11Module* instanceWithMode(int mode);
    VOKTP11Module* module() { return instanceWithMode(kGet); }
    // Bumped each time a module is made, so a call that let go of the lock can tell it is the same.
    std::uint64_t generation() const;

    void unlock() { hold_.unlock(); }
    void relock() { hold_.lock(); }

  private:
    std::unique_lock<std::mutex> hold_;
};

}  // namespace p11
