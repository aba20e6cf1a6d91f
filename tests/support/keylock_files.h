// Key lock files for tests: one made as a monitor of this process's user makes it, and a look at
// who holds or waits for one from outside (an open-file-description lock test on the file's bytes).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "keyaccess/keylock.h"
#include "keyaccess/lockbytes.h"

namespace keylock_test {

// A lock file of this process's user at `path` (replacing whatever file is there), with `mode`.
inline bool makeLockFile(const std::string& path, mode_t mode = 0600) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool made = ::fchmod(fd, mode) == 0;
    ::close(fd);
    return made;
}

// Whether another open of the file holds `byte`; false also when the file cannot be opened.
inline bool byteTaken(const std::string& path, off_t byte) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool taken = keylock::heldByOthers(fd, byte, 1).value_or(false);
    ::close(fd);
    return taken;
}

// Someone holds the lock.
inline bool lockHeld(const std::string& path) {
    return byteTaken(path, kKeyLockByte);
}

// Someone waits for the lock (a waiter holds the turnstile while it waits).
inline bool someoneWaits(const std::string& path) {
    return byteTaken(path, kKeyLockTurnstileByte);
}

// What may stand at the lock's path instead of the monitor's file; each plants itself where a lock
// file stands, and a take then fails with `error`.
struct NotTheLock {
    const char* what;
    std::function<bool(const std::string& path)> plant;
    int error;
    bool needsRoot;  // to make it
};

inline std::vector<NotTheLock> notTheLock() {
    return {
        {"nothing: no monitor", [](const std::string& path) { return ::unlink(path.c_str()) == 0; }, ENOENT,
         false},
        {"a symbolic link to a lock file",
         [](const std::string& path) {
             const std::string other = path + ".other";
             return makeLockFile(other) && ::unlink(path.c_str()) == 0 &&
                    ::symlink(other.c_str(), path.c_str()) == 0;
         },
         EPERM, false},
        {"a folder",
         [](const std::string& path) {
             return ::unlink(path.c_str()) == 0 && ::mkdir(path.c_str(), 0777) == 0;
         },
         EPERM, false},
        {"a FIFO",
         [](const std::string& path) {
             return ::unlink(path.c_str()) == 0 && ::mkfifo(path.c_str(), 0666) == 0;
         },
         EPERM, false},
        {"a file of another user, open to all",
         [](const std::string& path) {
             return ::chown(path.c_str(), 4242, 4242) == 0 && ::chmod(path.c_str(), 0666) == 0;
         },
         EPERM, true},
    };
}

}  // namespace keylock_test
