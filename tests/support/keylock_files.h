// Key lock files for tests: one made as a monitor of this process's user makes it, and a look at
// who holds or waits for one from outside (a try of the lock on another open of the file, and an
// open-file-description lock test on its marks).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "keyaccess/keylock.h"
#include "keyaccess/lockbytes.h"

namespace keylock_test {

// What a user may try to put into the lock file through `fd`: a far-future mark, 4 MiB written,
// 8 MiB allocated past its end, a length of 4 MiB. The bytes that any of it took.
inline long scribble(int fd) {
    static const std::string mark = "99999999999999\n";
    long took = std::max<long>(pwrite(fd, mark.data(), mark.size(), 0), 0);
    const std::vector<char> junk(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) {
        took += std::max<long>(write(fd, junk.data(), junk.size()), 0);
    }
    took += fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 8 << 20) == 0 ? 8 << 20 : 0;
    took += ftruncate(fd, 4 << 20) == 0 ? 4 << 20 : 0;
    return took;
}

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

// Whether another open than `fd` of its file holds the lock, tried on an open of its own (given back
// at once when had): for a file that may no longer stand at its path too.
inline bool lockHeldBesides(int fd) {
    const int other = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (other < 0) {
        return false;
    }
    const bool held = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(other);
    return held;
}

// Someone holds the lock.
inline bool lockHeld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Holds (or gives back) the lock on `fd` when `byte` is the lock's, else marks (or unmarks) the byte,
// as a client on its read-only open does.
inline bool holdOn(int fd, off_t byte, bool hold) {
    if (byte == kKeyLockByte) {
        return hold ? keylock::take(fd) : keylock::giveBack(fd);
    }
    return keylock::setByte(fd, byte, hold ? F_RDLCK : F_UNLCK);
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
