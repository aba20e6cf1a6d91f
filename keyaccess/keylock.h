// The machine-wide key lock: it serialises the key operations of every process on the machine (the
// key-management app and each host of the PKCS#11 module), and of the threads of one process.
//
// The lock is a file that only the monitor makes, in its own runtime folder, where no one else may
// create, rename or remove anything (VOKT_ZORV_ZADERUR_KEY.lock beside the port's socket). Its
// rights are the monitor's to give: root's file, the key users' group's, mode 0640, plus an ACL
// entry (read) for each user at the seat; no one but the monitor may write it. A take opens the file
// afresh, read-only, and holds a flock() on that open for the span of one operation, so the kernel
// gives it back when the holder ends however it ends. A child forked at any moment keeps nothing:
// the descriptors of this process's takes are closed in the child as fork returns there, and a take
// gives back everything it holds before its descriptor is forgotten (exec closes them anyway).
//
// A waiter marks the file's second byte (a read lock) while it waits. A process that gave the lock
// back a moment ago and finds that mark lets the waiters have it first, for a few tens of
// milliseconds at most, so that a holder taking again at once does not starve them. Waits are
// bounded and poll with a short backoff; no signal is used. A holder that waits for its user (a PIN
// sheet, an alert, the key's own confirmation) marks the third byte meanwhile, so that a waiter
// tells a program at work from one waiting for a person without taking anything.
//
// When a user leaves the seat, the monitor moves a new file into place, with the rights of the
// users of the moment, and holds its lock itself until the old file's lock is free, at most
// kKeyLockWait from the departure: a descriptor that the user opened before can then keep no one
// from the key for longer. A waiter whose file was replaced waits on the new one, and a take that
// won the old file after the replacement gives it back and takes the new one. The user who left can
// still give back what it holds; its next take is refused. The new file's content, which only the
// monitor writes, marks it bridged until the deadline (keylock::bridgedUntil), and a lock won on a
// marked file counts as not won, so the bridge stands across the monitor's stops, crashes and
// upgrades too.
//
// With no file there is no monitor: a take fails then. A file that is not a regular file owned by
// root or by the caller's own user, or that anyone else may write, is refused. The lock is not
// re-entrant: a thread that holds it must not take it again (the take would wait until its bound).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// The lock file's name in the monitor's runtime folder.
inline constexpr const char* kKeyLockFileName = "VOKT_ZORV_ZADERUR_KEY.lock";
// How long a take waits for the holder: a signing flow can hold the lock while the user types the
// PIN and then presses the key's button (the key itself gives up after a minute or so).
inline constexpr std::chrono::seconds kKeyLockWait{300};
// How long an operation that is not itself waiting for a user (any of the module's but the signing
// flow, a click in the app) waits for the lock behind a holder that waits for its user: a PIN sheet
// can stay up for minutes, and no program is to wait for another program's user.
inline constexpr std::chrono::milliseconds kBusyWait{2000};
// How long it waits behind holders at work: programs that start together queue behind each other's
// signing flows and session loads, each well under a second of work, several together longer than
// kBusyWait. The bound only keeps a program from waiting for ever on a holder that never ends.
inline constexpr std::chrono::milliseconds kKeyWorkWait{30000};
// The byte that takes of earlier versions locked (a write lock), which the monitor still counts as a
// hold on an old file.
inline constexpr off_t kKeyLockByte = 0;
// Marked by each waiter while it waits.
inline constexpr off_t kKeyLockTurnstileByte = 1;
// Marked beside the lock while the holder waits for its user.
inline constexpr off_t kKeyLockUserWaitByte = 2;

// The machine's lock file: <VOKT_RUNTIME_DIR>/VOKT_ZORV_ZADERUR_KEY.lock.
std::string keyLockPath();

// Names the machine's key lock in `id`; its path is looked up at each take, so a process that
// starts before the monitor, or outlives one, uses the monitor's file of the moment. Always true.
bool Lock_Initialize(int& id);
// Names the lock file at `path` (tests use private ones). False (id -1, errno ENOSPC) when this
// process already names as many files as it may (63).
bool Lock_InitializeAt(const std::string& path, int& id);
// True when id is not -1; removes nothing.
bool Lock_Finalize(int id);
// Takes the lock, waiting up to kKeyLockWait. False for -1, when the lock cannot be opened (errno
// ENOENT: no monitor has made it; EACCES: the caller may not use it; EPERM: not a regular file of
// root's or the caller's, or one that others may write; ENOLCK: this process's takes under way fill
// every slot it has, 64), or when the wait ran out (errno EAGAIN).
bool Lock_Use(int id);
// As Lock_Use with another bound. A wait that `cancelled` (when given) ends, false with errno
// ECANCELED, within a few milliseconds of being set.
bool Lock_UseWithin(int id, std::chrono::milliseconds bound, const std::atomic<bool>* cancelled = nullptr);
// As Lock_UseWithin, and gives up (false, errno EBUSY) once the holder has been waiting for its user
// for `behindUser` without a break while this take waited. A holder at work is waited for up to
// `bound`.
bool Lock_UseUnlessUserWaits(int id,
                             std::chrono::milliseconds bound,
                             std::chrono::milliseconds behindUser,
                             const std::atomic<bool>* cancelled = nullptr);
// Gives the lock back. True for -1; false (errno EINVAL) when this process does not hold it.
bool Lock_Unuse(int id);
// Marks this process's hold as waiting for its user (true) or at work again (false); marks nest.
// False (errno EINVAL) when this process does not hold the lock.
bool Lock_WaitingForUser(int id, bool waiting);

// What a take that failed with `err` says.
enum class LockRefusal {
    Busy,       // EBUSY: the holder waits for its user; EAGAIN: it kept the lock past the bound;
                // ENOLCK: this process's other takes fill every slot it has (they end as they end)
    Cancelled,  // ECANCELED
    Failed,     // no lock to take: no monitor, or not ours to use
};
LockRefusal Lock_Refusal(int err);

// Holds the lock for its scope. A guard whose take failed holds nothing; its operation must not run.
class LockGuard {
  public:
    // Finalize flag false: Lock_Initialize on id; true: nothing. Always true.
    static bool copeLockGuard(bool finalize, int& id);

    explicit LockGuard(int id);
    virtual ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    bool held() const { return semid != -1; }

    // The lock held, -1 when the guard holds nothing.
    int semid = -1;
};

// Marks the hold on id as waiting for its user for its scope; marks nothing when this process does
// not hold the lock. The mark belongs to the hold it was made on: kept past that hold's give-back,
// its end changes nothing on a later hold.
class UserWaitMark {
  public:
    explicit UserWaitMark(int id);
    ~UserWaitMark();
    UserWaitMark(const UserWaitMark&) = delete;
    UserWaitMark& operator=(const UserWaitMark&) = delete;

  private:
    int id_ = -1;
    std::uint64_t hold_ = 0;
};
