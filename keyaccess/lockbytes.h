// The key lock file's lock and its marks, as the takes, the monitor's keeper of the file and the
// tests set and look at them. The lock is a flock() on an open of the file, which a read-only open
// can take; the marks are open-file-description locks on single bytes (read locks on a client's
// read-only open). A length of 0 runs to the end of the file.
//
// The file's content is the bridge's mark, written by the monitor alone: empty while the file is the
// lock, "<ms>\n" while the monitor bridges it after a hand-over, until that moment on
// CLOCK_MONOTONIC at most. A lock won on a marked file is no hold: the mark stands while the monitor
// that holds the bridge is stopped, killed or upgraded, until a monitor started again finds the old
// files free.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace keylock {

// Takes the lock on this open of the file, without waiting (this open's own hold counts as had).
// False with errno (EWOULDBLOCK: another open holds it).
inline bool take(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

inline bool giveBack(int fd) {
    return flock(fd, LOCK_UN) == 0;
}

// Sets (F_RDLCK, F_WRLCK) or gives back (F_UNLCK) a mark on the range on this open of the file,
// without waiting. False with errno (EAGAIN or EACCES: another open holds some of it; EBADF: a
// write lock on a read-only open).
inline bool setRange(int fd, off_t start, off_t length, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

inline bool setByte(int fd, off_t byte, short type) {
    return setRange(fd, byte, 1, type);
}

// Whether an open of the file other than this one marks any of the range (this open's own marks
// never count); nothing when it cannot be looked at.
inline std::optional<bool> heldByOthers(int fd, off_t start, off_t length) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &range) != 0) {
        return std::nullopt;
    }
    return range.l_type != F_UNLCK;
}

// Now on the clock of the bridge's mark, in ms.
inline std::int64_t markClockMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Until when the file says it is bridged; nothing when it is not. A mark not yet whole counts as
// one without an end.
inline std::optional<std::int64_t> bridgedUntil(int fd) {
    char text[24];
    const ssize_t got = pread(fd, text, sizeof text, 0);
    if (got <= 0) {
        return std::nullopt;
    }
    std::int64_t until = 0;
    for (ssize_t i = 0; i < got; ++i) {
        if (text[i] == '\n' && i > 0) {
            return until;
        }
        if (text[i] < '0' || text[i] > '9' || until > std::numeric_limits<std::int64_t>::max() / 10 - 9) {
            break;
        }
        until = until * 10 + (text[i] - '0');
    }
    return std::numeric_limits<std::int64_t>::max();
}

// Whether the file is bridged now.
inline bool bridged(int fd) {
    const std::optional<std::int64_t> until = bridgedUntil(fd);
    return until && markClockMs() < *until;
}

}  // namespace keylock
