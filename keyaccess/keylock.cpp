#include "keyaccess/keylock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kLockPermissions = 0600;

// semctl's fourth argument; the caller must define it.
union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

bool semStep(int semid, short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return semop(semid, &op, 1) == 0;
}

}  // namespace

bool Lock_InitializeKey(key_t ipcKey, int& semid) {
    semid = -1;
    // Without IPC_CREAT this only opens a set that exists.
    int id = semget(ipcKey, 0, IPC_EXCL | kLockPermissions);
    if (id != -1) {
        semid = id;
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    id = semget(ipcKey, 1, IPC_CREAT | IPC_EXCL | kLockPermissions);
    if (id == -1) {
        if (errno != EEXIST) {
            return false;
        }
        // Another process created it in the meantime; it sets the value.
        id = semget(ipcKey, 0, IPC_EXCL | kLockPermissions);
        if (id == -1) {
            return false;
        }
        semid = id;
        return true;
    }
    unsigned short values[1] = {1};
    SemArg arg{};
    arg.array = values;
    if (semctl(id, 0, SETALL, arg) == -1) {
        return false;
    }
    semid = id;
    return true;
}

bool Lock_Initialize(int& semid) {
    return Lock_InitializeKey(kKeyLockSemKey, semid);
}

bool Lock_Finalize(int semid) {
    return semid != -1;
}

bool Lock_Use(int semid) {
    if (semid == -1) {
        return false;
    }
    while (!semStep(semid, -1)) {
        if (errno != EINTR) {
            return false;
        }
        usleep(10000);
    }
    return true;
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
