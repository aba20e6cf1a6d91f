// The machine-wide key lock: one System V semaphore that serialises the key operations of every
// process on the machine (the key-management app and each host of the PKCS#11 module).
//
// Every take and give-back carries SEM_UNDO, so a holder that dies gives the lock back. The lock is
// not re-entrant: a thread that holds it must not take it again.
//
// The lock is for the users whom the monitor's port serves, and no one else. The monitor makes the
// set when it starts, mode 0660: its owner is the user at the seat (followed as sessions change, the
// monitor's own user while nobody is at the seat), its group the group of users allowed to use the
// key; root passes as root. Anyone else can neither take it nor change its value. A client that
// finds no set (no monitor runs) makes one for its own user alone, which the monitor replaces when it
// starts. A set the caller may not use, or one made by a user who is neither root nor the caller, is
// refused: the operations then fail instead of running unlocked.
#pragma once

#include <sys/types.h>

#include <chrono>

// The IPC key of the semaphore set, the same in every process.
inline constexpr key_t kKeyLockSemKey = 0x34DC037C;
// The monitor's set: its owner and its group may use it.
inline constexpr int kKeyLockMode = 0660;
// A set that a client makes for itself when it finds none.
inline constexpr int kKeyLockOwnMode = 0600;
// How long a take waits for the holder: a signing flow can hold the lock while the user types the
// PIN and then presses the key's button (the key itself gives up after a minute or so).
inline constexpr std::chrono::seconds kKeyLockWait{300};

// Opens the set, or creates it (mode kKeyLockOwnMode) with its one semaphore set to 1 when none
// exists yet. A set whose creator died before setting it up is finished here. Stores the identifier
// in semid; -1 (and false, with errno set) on failure: EACCES the caller may not use the set, EPERM
// another user made it. The set is never removed here.
bool Lock_Initialize(int& semid);
// As Lock_Initialize, on the set of another IPC key (tests use private keys).
bool Lock_InitializeKey(key_t ipcKey, int& semid);
// True when semid is not -1; removes nothing.
bool Lock_Finalize(int semid);
// Takes the semaphore, waiting up to kKeyLockWait (a signal's EINTR is retried after 10 ms).
// False for -1, on another error, or when the wait ran out (errno EAGAIN).
bool Lock_Use(int semid);
// As Lock_Use with another bound (tests).
bool Lock_UseWithin(int semid, std::chrono::milliseconds bound);
// Gives the semaphore back. True for -1; false when the operation fails.
bool Lock_Unuse(int semid);

// Who the monitor's set belongs to: its owner's user and its group.
struct KeyLockOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A set that Lock_Provide removed, and who had made it.
struct KeyLockReplaced {
    bool replaced = false;
    uid_t creator = 0;
};

// The monitor's start: keeps the set under ipcKey when this process's user made it and it is sound
// (one semaphore, set up, free or held); any other set found there (made by another user, left
// half-made, or with a value above 1) is removed and made anew. Then the set is given to `owner`
// with mode kKeyLockMode. Stores the identifier in semid and what was removed in *replaced. False
// (semid -1, errno set) when the set cannot be made.
bool Lock_Provide(key_t ipcKey, const KeyLockOwner& owner, int& semid, KeyLockReplaced* replaced = nullptr);
// Gives the set to `owner`, mode kKeyLockMode (its creator or owner, or root, may). False, errno
// set, when it cannot (EIDRM or EINVAL: the set is gone).
bool Lock_GiveTo(int semid, const KeyLockOwner& owner);

// Holds the lock for its scope. A guard whose take failed holds nothing; its operation must not run.
class LockGuard {
  public:
    // Finalize flag false: Lock_Initialize on semid; true: nothing. Always true.
    static bool copeLockGuard(bool finalize, int& semid);

    explicit LockGuard(int semid);
    virtual ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    bool held() const { return semid != -1; }

    // The set held, -1 when the guard holds nothing.
    int semid = -1;
};
