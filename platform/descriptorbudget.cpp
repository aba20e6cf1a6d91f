#include "platform/descriptorbudget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace platform::detail {

std::size_t descriptorsLeft() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    const int own = dirfd(dir);
    std::size_t open = 0;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Only those below the limit take its places: one inherited above it takes none.
        if (end != entry->d_name && *end == '\0' && fd != own && static_cast<rlim_t>(fd) < limit.rlim_cur) {
            ++open;
        }
    }
    closedir(dir);
    return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

std::optional<PeerLimits> limitsWithin(const PeerLimits& limits, std::size_t room) {
    // The reserve is kept while two connections and the spare still fit beside it; below that it
    // gives way to them, so that a low limit still serves two users.
    std::size_t total = room > limits.reserve + 1 ? room - limits.reserve - 1 : 0;
    total = std::max(total, std::min<std::size_t>(2, room > 0 ? room - 1 : 0));
    if (total == 0) {
        return std::nullopt;
    }
    PeerLimits fit = limits;
    if (limits.total == 0 || total < limits.total) {
        fit.total = total;
        if (limits.perUser > 0) {
            const std::size_t share =
                limits.total > 0 ? total * limits.perUser / limits.total : std::min(limits.perUser, total);
            fit.perUser = std::clamp<std::size_t>(share, 1, limits.perUser);
        }
    }
    return fit;
}

}  // namespace platform::detail
