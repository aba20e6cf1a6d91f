// The machine-wide key lock: one System V semaphore that serialises the key operations of every
// process on the machine (the key-management app and each host of the PKCS#11 module).
//
// Every take and give-back carries SEM_UNDO, so a holder that dies gives the lock back. The lock is
// not re-entrant: a thread that holds it must not take it again.
#pragma once

#include <sys/types.h>

// The IPC key of the semaphore set, the same in every process.
inline constexpr key_t kKeyLockSemKey = 0x34DC037C;

// Opens the set, or creates it with its one semaphore set to 1 when none exists yet. Stores the
// identifier in semid; -1 (and false) on failure. The set is never removed.
bool Lock_Initialize(int& semid);
// As Lock_Initialize, on the set of another IPC key (tests use private keys).
bool Lock_InitializeKey(key_t ipcKey, int& semid);
// True when semid is not -1; removes nothing.
bool Lock_Finalize(int semid);
// Takes the semaphore, waiting as long as needed (a signal's EINTR is retried after 10 ms).
// False for -1 or on another error.
bool Lock_Use(int semid);
// Gives the semaphore back. True for -1; false when the operation fails.
bool Lock_Unuse(int semid);

// Holds the lock for its scope. A guard whose take failed holds nothing and the guarded operation
// runs unlocked.
class LockGuard {
  public:
    // Finalize flag false: Lock_Initialize on semid; true: nothing. Always true.
    static bool copeLockGuard(bool finalize, int& semid);

    explicit LockGuard(int semid);
    virtual ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    // The set held, -1 when the guard holds nothing.
    int semid = -1;
};
