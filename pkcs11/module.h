// The module (root of the state, made by C_Initialize and dropped by C_Finalize) and its one slot,
// bound to the first key the monitor lists.
//
// The module's mutex is never held while a call waits for the key, the key lock or the monitor:
// the calls that reach the key look at the slot under the mutex, let go of it for the key's I/O and
// take it again to keep what they learnt, so the host's other threads are served meanwhile.
#pragma once

#include <cstdint>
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

    // The key's open that the slot holds (VOKTKeyAccess::openKeyNamed), 0 while it holds none: the
    // key is listed but was busy, or its session was lost and is to be opened again.
    bool isOpen() const { return opened_ != 0; }
    std::uint64_t opened() const { return opened_; }
    void setOpened(std::uint64_t opened) { opened_ = opened; }

    // Fills the token information from the PIN tries left and the serial the key gave, and keeps
    // them, so that a later call can answer while the key is busy.
    void fillTokenInfo(CK_TOKEN_INFO& info, int tries, const std::string& serial);
    // The token information from the last reading, with the session counts and the time of now;
    // false when the key was never read.
    bool knownTokenInfo(CK_TOKEN_INFO& info) const;

    Code closeSessionHandle(CK_SESSION_HANDLE handle);
    Code getSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO& info) const;
    Code closeAllSessions();
    void setSession(std::unique_ptr<VOKTP11Session> session) { session_ = std::move(session); }

    const std::string& keyName() const { return keyName_; }
    CK_SLOT_ID slotID() const { return slotID_; }
    VOKTP11Session* session() const { return session_.get(); }
    // Unique among the slots of the process, so a call that let go of the module lock can tell
    // whether the slot it started on is still bound.
    std::uint64_t serial() const { return serial_; }
    // Set while a C_OpenSession loads the key's objects outside the module lock: the one session
    // is taken.
    bool sessionOpening = false;

  private:
    struct Reading {
        int tries = 0;
        std::string serial;
    };
    void fill(CK_TOKEN_INFO& info, const Reading& reading) const;

    std::string keyName_;
    CK_SLOT_ID slotID_ = kBoundSlotId;
    std::uint64_t opened_ = 0;
    std::uint64_t serial_;
    std::optional<Reading> known_;
    std::unique_ptr<VOKTP11Session> session_;
};

class VOKTP11Module {
  public:
    VOKTP11Module() = default;
    ~VOKTP11Module();
    VOKTP11Module(const VOKTP11Module&) = delete;
    VOKTP11Module& operator=(const VOKTP11Module&) = delete;

    bool slotNamed(const std::string& name, CK_SLOT_ID& slotID) const;
    Code checkSlotID(CK_SLOT_ID slotID) const;
    Code checkSession(CK_SESSION_HANDLE handle) const;

    // The bound slot handed over (to close its key outside the module lock); none is bound after.
    std::unique_ptr<VOKTP11Slot> takeSlot() { return std::move(slot_); }
    void bindSlot(std::unique_ptr<VOKTP11Slot> slot) { slot_ = std::move(slot); }

    bool initialized() const { return initialized_; }
    VOKTP11Slot* slot() const { return slot_.get(); }

  private:
    bool initialized_ = true;
    std::unique_ptr<VOKTP11Slot> slot_;
};

// The process's module and the mutex that every entry point holds while it works on it. A call
// that waits (for the user, the key or the monitor) lets go of it meanwhile and takes it again to
// finish.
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
    // The module handed over, so that it is dropped (and its key closed) outside the lock; its
    // waits are cancelled first.
    std::unique_ptr<VOKTP11Module> releaseModule();
    // Bumped each time a module is made, so a call that let go of the lock can tell it is the same.
    std::uint64_t generation() const;

    void unlock() { hold_.unlock(); }
    void relock() { hold_.lock(); }

  private:
    std::unique_lock<std::mutex> hold_;
};

// The entry points' work that reaches the key; each is called with the lock held and a module
// present, and returns with the lock held.

// C_GetSlotList: binds the slot to the first listed key (opening it unless it is busy); no key
// listed, no monitor, or a monitor that refuses this user or does not answer: no slot. Always
// CKR_OK, unless the module was finalized meanwhile.
CK_RV listSlot(ModuleLock& lock, std::optional<CK_SLOT_ID>& slotID);
// C_GetTokenInfo for the bound slot: read from the key, or from the last reading while the key is
// busy (CKR_FUNCTION_FAILED when there is none yet). A key session that was lost is opened again,
// and the slot's session, which belonged to it, ends.
CK_RV readTokenInfo(ModuleLock& lock, CK_TOKEN_INFO& info);
// C_OpenSession on the bound slot: opens the key if need be and loads its objects.
CK_RV openSessionOnSlot(ModuleLock& lock, CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE& handle);
// After a signing flow found the key gone: the slot's session ends and the key is opened again by
// the next call that needs it.
void forgetLostKey(VOKTP11Module& module);
// Closes the key of a dropped module's slot through the key-access object it used; called without
// the lock.
void closeModuleKey(VOKTP11Module& module, VOKTKeyAccess& access);

}  // namespace p11
