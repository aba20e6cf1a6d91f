// Internal: the descriptors a process has left under its limit, and the connection limits they
// leave room for.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/eventloop.h"
#include "platform/messageport.h"

namespace platform::detail {

// How many descriptors below the process's limit (RLIMIT_NOFILE) are free, counted from the top
// down: exact while fewer than `enough` are, at least `enough` beyond, but for O_PATH descriptors,
// which count as free. Needs neither /proc nor a descriptor of its own.
std::size_t descriptorsLeft(std::size_t enough);

// The limits that `room` descriptors for connections (those held and those left) allow: the
// reserve is kept while two connections and a spare still fit beside it (see PeerLimits). Nothing
// when no connection can be taken.
std::optional<PeerLimits> limitsWithin(const PeerLimits& limits, std::size_t room);

// The descriptors a server's connections may have, kept between counts: the connections it holds
// it tallies itself, and the rest of the process changes what it holds seldom, which the reserve
// covers until the next count.
class DescriptorBudget {
  public:
    void setLimits(const PeerLimits& limits) {
        limits_ = limits;
        room_.reset();
    }
    const PeerLimits& wanted() const { return limits_; }
    // The limits as the descriptors allow them beside `held` connections, counted when no count is
    // kept; nothing when no connection can be taken.
    std::optional<PeerLimits> fit(std::size_t held);
    // The descriptors left beside `held` connections, as kept.
    std::size_t left(std::size_t held) const;
    // Whether what the rest of the process may have taken since the count (up to a reserve) could
    // reach the reserve or the spare: then the count is worth taking afresh.
    bool tight(std::size_t held) const;
    // Counts afresh at the next look.
    void recount() { room_.reset(); }
    // Counts now when the count kept is older than `age`.
    void refresh(std::size_t held, Clock::duration age);

  private:
    void count(std::size_t held);

    PeerLimits limits_;
    // The descriptors that connections could have in all (those held and those left) as last
    // counted, and when.
    struct Room {
        Clock::time_point at;
        std::size_t size;
    };
    std::optional<Room> room_;
};

}  // namespace platform::detail
