// The process's descriptors for tests of what a server leaves of them: which are free, asked one by
// one, and the soft limit set for a test and put back afterwards.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstddef>

// The free descriptors below `limit`: fcntl knows every open descriptor.
inline std::size_t freeBelow(rlim_t limit) {
    std::size_t free = 0;
    for (rlim_t fd = 0; fd < limit; ++fd) {
        free += fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF ? 1 : 0;
    }
    return free;
}

class SoftDescriptorLimit {
  public:
    SoftDescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
    ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

    rlim_t hard() const { return saved_.rlim_max; }
    rlim_t current() const {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        return limit.rlim_cur;
    }
    bool set(rlim_t soft) const {
        rlimit limit = saved_;
        limit.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    // A limit below which exactly `free` descriptors are free now (0: the lowest free one).
    bool leaveFree(std::size_t free) const {
        std::size_t found = 0;
        for (rlim_t fd = 0; fd < saved_.rlim_max; ++fd) {
            if (fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF) {
                continue;
            }
            if (found++ == free) {
                return set(fd);
            }
        }
        return false;
    }

  private:
    rlimit saved_{};
};
