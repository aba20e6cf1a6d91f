// The machine-wide key lock: one System V semaphore that serialises the key operations of every
// process on the machine (the key-management app and each host of the PKCS#11 module).
//
// Every take and give-back carries SEM_UNDO, so a holder that dies gives the lock back. The lock is
// not re-entrant: a thread that holds it must not take it again.
//
// The set is created with mode 0666, so that the desktop user's app and module and root's tools
// share one lock (the monitor, root at boot, creates it first; the message port is open to every
// local user as well). A set the caller may not use, or one whose owner or creator is neither root
// nor the caller (they could remove it or take its permissions away), is refused: the operations
// then fail instead of running unlocked.
#pragma once

#include <sys/types.h>

#include <chrono>

// The IPC key of the semaphore set, the same in every process.
inline constexpr key_t kKeyLockSemKey = 0x34DC037C;
inline constexpr int kKeyLockMode = 0666;
// How long a take waits for the holder: a signing flow can hold the lock while the user types the
// PIN and then presses the key's button (the key itself gives up after a minute or so).
inline constexpr std::chrono::seconds kKeyLockWait{300};

// Opens the set, or creates it with its one semaphore set to 1 when none exists yet. A set whose
// creator died before setting it up is finished here. Stores the identifier in semid; -1 (and
// false, with errno set) on failure: EACCES the caller may not use the set, EPERM it belongs to
// another user. The set is never removed.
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
