#include "platform/descriptorbudget.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace platform::detail {

std::size_t descriptorsLeft(std::size_t enough) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    // poll(2) marks each descriptor that is not open POLLNVAL, in one call for a whole run of them.
    // It marks an O_PATH descriptor so too, which is thus counted as free: the monitor holds such
    // ones only for a moment (the key lock's folder while the lock's file is made, the app's socket
    // while it is connected to), so a count is off by the few open at that instant, until the next
    // count; the reserve covers them as it covers what the process opens after a count. A run holds
    // no more than the limit, which bounds how many entries poll takes. Descriptors are given out
    // lowest first, so counting from the top finds the free ones soonest when only enough of them
    // matter.
    constexpr std::size_t kRun = 1024;
    std::array<pollfd, kRun> probe;
    const std::size_t top = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
    std::size_t free = 0;
    for (std::size_t high = top; high > 0 && free < enough;) {
        const std::size_t low = high > kRun ? high - kRun : 0;
        const std::size_t count = high - low;
        for (std::size_t i = 0; i < count; ++i) {
            probe[i] = pollfd{static_cast<int>(low + i), 0, 0};
        }
        int n;
        do {
            n = poll(probe.data(), count, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            break;  // the rest uncounted: taken as open
        }
        for (std::size_t i = 0; i < count; ++i) {
            free += (probe[i].revents & POLLNVAL) != 0 ? 1 : 0;
        }
        high = low;
    }
    return free;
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

std::optional<PeerLimits> DescriptorBudget::fit(std::size_t held) {
    if (limits_.reserve == 0) {
        return limits_;
    }
    if (!room_) {
        count(held);
    }
    return limitsWithin(limits_, room_->size);
}

std::size_t DescriptorBudget::left(std::size_t held) const {
    if (!room_) {
        return std::numeric_limits<std::size_t>::max();
    }
    return room_->size > held ? room_->size - held : 0;
}

bool DescriptorBudget::tight(std::size_t held) const {
    return limits_.reserve > 0 && left(held) <= 2 * limits_.reserve + 1;
}

void DescriptorBudget::refresh(std::size_t held, Clock::duration age) {
    if (limits_.reserve > 0 && (!room_ || Clock::now() - room_->at >= age)) {
        count(held);
    }
}

void DescriptorBudget::count(std::size_t held) {
    // Exact only where the limits are within reach: beyond the total and what makes the count
    // tight, it changes nothing.
    const std::size_t enough =
        limits_.total > 0 ? limits_.total + 2 * limits_.reserve + 2 : std::numeric_limits<std::size_t>::max();
    room_ = Room{Clock::now(), descriptorsLeft(enough) + held};
}

}  // namespace platform::detail
