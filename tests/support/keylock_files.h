// Key lock files for tests: one made as a monitor of this process's user makes it, and a look at
// who holds or waits for one from outside (an open-file-description lock test on the file's bytes).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "keyaccess/keylock.h"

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
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    const bool taken = ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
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

}  // namespace keylock_test
