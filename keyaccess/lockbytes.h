// Open-file-description locks on ranges of the key lock file, as the takes, the monitor's keeper of
// the file and the tests set and look at them. A length of 0 runs to the end of the file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <optional>

namespace keylock {

// Takes (F_WRLCK) or gives back (F_UNLCK) the range on this open of the file, without waiting. False
// with errno (EAGAIN or EACCES: another open holds some of it).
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

// Whether an open of the file other than this one holds any of the range (this open's own locks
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

}  // namespace keylock
