#include "keyaccess/keylock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Asks for read and alter rights when opening a set.
constexpr int kUseRights = 0600;
// A creator sets the set up right after making it; one that has not within this time is gone.
constexpr std::chrono::milliseconds kCreationGrace{1000};
constexpr std::chrono::milliseconds kCreationPoll{10};
// Rounds of open-or-create: each one that finds the set removed under it starts again.
constexpr int kOpenRounds = 8;

bool semStep(int semid, short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return semop(semid, &op, 1) == 0;
}

// A set made by root (the monitor) or by the caller. Its creator keeps control of it whoever owns
// it; the monitor gives it to the seat user, who may use it and change its rights.
bool trustedCreator(const ipc_perm& perm) {
    const uid_t self = geteuid();
    return perm.cuid == 0 || perm.cuid == self;
}

// The first operation on a set stamps sem_otime: a set with none was never set up.
bool setUp(int semid, bool& ready) {
    semid_ds info{};
    if (semctl(semid, 0, IPC_STAT, &info) == -1) {
        return false;
    }
    ready = info.sem_otime != 0;
    return true;
}

// 0 becomes 1 in one step (a value of 0 fails it), without SEM_UNDO so that it outlives the caller.
bool raiseFromZero(int semid) {
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, +1, 0}};
    return semop(semid, ops, 2) == 0;
}

// A set with no operation yet: its creator is still setting it up (wait for it), or died before
// it did, or its set-up failed. Then the set is finished here: 0 becomes 1 and the set is stamped.
bool finishCreation(int semid) {
    bool ready = false;
    const auto end = Clock::now() + kCreationGrace;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(kCreationPoll);
        if (!setUp(semid, ready)) {
            return false;
        }
        if (ready) {
            return true;
        }
    }
    if (raiseFromZero(semid)) {
        return true;
    }
    if (errno != EAGAIN) {
        return false;
    }
    // Not at 0: set to 1 without a stamp (created with SETALL). Take and give back in one step.
    sembuf touch[2] = {{0, -1, IPC_NOWAIT}, {0, +1, 0}};
    if (semop(semid, touch, 2) == 0) {
        return true;
    }
    // Taken meanwhile, which stamped it.
    return errno == EAGAIN && setUp(semid, ready) && ready;
}

bool gone(int error) {
    return error == EIDRM || error == EINVAL;
}

// A set this process's user made and set up, with its one semaphore free or held.
bool soundOwnSet(int semid, const semid_ds& info) {
    if (info.sem_perm.cuid != geteuid() || info.sem_nsems != 1 || info.sem_otime == 0) {
        return false;
    }
    const int value = semctl(semid, 0, GETVAL);
    return value == 0 || value == 1;
}

// A new set of the caller's alone, its value 1 set by an operation, which also stamps it as set up;
// -1 (errno EEXIST) when another process made one meanwhile.
int createSet(key_t ipcKey) {
    const int id = semget(ipcKey, 1, IPC_CREAT | IPC_EXCL | kKeyLockOwnMode);
    if (id != -1 && !raiseFromZero(id)) {
        const int err = errno;
        semctl(id, 0, IPC_RMID);
        errno = err;
        return -1;
    }
    return id;
}

// Opens the set under ipcKey (asking for `rights`), or makes one when there is none (`created`).
// -1 on failure; errno EEXIST when another process made one meanwhile, to be looked at afresh.
int openOrCreate(key_t ipcKey, int rights, bool& created) {
    created = false;
    const int id = semget(ipcKey, 0, rights);
    if (id != -1 || errno != ENOENT) {
        return id;
    }
    created = true;
    return createSet(ipcKey);
}

}  // namespace

bool Lock_InitializeKey(key_t ipcKey, int& semid) {
    semid = -1;
    for (int round = 0; round < kOpenRounds; ++round) {
        bool created = false;
        const int id = openOrCreate(ipcKey, kUseRights, created);
        if (id == -1) {
            if (errno == EEXIST) {
                continue;  // another process made it meanwhile: open that one
            }
            return false;
        }
        if (created) {
            semid = id;
            return true;
        }
        semid_ds info{};
        if (semctl(id, 0, IPC_STAT, &info) == -1) {
            if (gone(errno)) {
                continue;
            }
            return false;
        }
        if (!trustedCreator(info.sem_perm)) {
            errno = EPERM;
            return false;
        }
        if (info.sem_otime == 0 && !finishCreation(id)) {
            if (gone(errno)) {
                continue;
            }
            return false;
        }
        semid = id;
        return true;
    }
    errno = EAGAIN;
    return false;
}

bool Lock_GiveTo(int semid, const KeyLockOwner& owner) {
    semid_ds info{};
    if (semctl(semid, 0, IPC_STAT, &info) == -1) {
        return false;
    }
    info.sem_perm.uid = owner.uid;
    info.sem_perm.gid = owner.gid;
    info.sem_perm.mode = kKeyLockMode;
    return semctl(semid, 0, IPC_SET, &info) == 0;
}

bool Lock_Provide(key_t ipcKey, const KeyLockOwner& owner, int& semid, KeyLockReplaced* replaced) {
    semid = -1;
    for (int round = 0; round < kOpenRounds; ++round) {
        bool created = false;
        const int id = openOrCreate(ipcKey, 0, created);
        if (id == -1) {
            if (errno == EEXIST) {
                continue;  // a client made one meanwhile: look at that one
            }
            return false;
        }
        if (!created) {
            semid_ds info{};
            if (semctl(id, 0, IPC_STAT, &info) == -1) {
                if (gone(errno)) {
                    continue;
                }
                return false;
            }
            if (!soundOwnSet(id, info)) {
                if (semctl(id, 0, IPC_RMID) == -1 && !gone(errno)) {
                    return false;
                }
                if (replaced) {
                    *replaced = KeyLockReplaced{true, info.sem_perm.cuid};
                }
                continue;
            }
        }
        if (!Lock_GiveTo(id, owner)) {
            if (gone(errno)) {
                continue;
            }
            return false;
        }
        semid = id;
        return true;
    }
    errno = EAGAIN;
    return false;
}

bool Lock_Initialize(int& semid) {
    return Lock_InitializeKey(kKeyLockSemKey, semid);
}

bool Lock_Finalize(int semid) {
    return semid != -1;
}

bool Lock_UseWithin(int semid, std::chrono::milliseconds bound) {
    if (semid == -1) {
        errno = EINVAL;
        return false;
    }
    const auto end = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
        if (left.count() <= 0) {
            errno = EAGAIN;
            return false;
        }
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        sembuf op{};
        op.sem_num = 0;
        op.sem_op = -1;
        op.sem_flg = SEM_UNDO;
        if (semtimedop(semid, &op, 1, &wait) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;  // EAGAIN: the wait ran out
        }
        usleep(10000);
    }
}

bool Lock_Use(int semid) {
    return Lock_UseWithin(semid, kKeyLockWait);
}

bool Lock_Unuse(int semid) {
    if (semid == -1) {
        return true;
    }
    return semStep(semid, +1);
}

bool LockGuard::copeLockGuard(bool finalize, int& semid) {
    if (!finalize) {
        Lock_Initialize(semid);
    }
    return true;
}

LockGuard::LockGuard(int id) : semid(Lock_Use(id) ? id : -1) {}

LockGuard::~LockGuard() {
    if (semid != -1) {
        Lock_Unuse(semid);
    }
}
