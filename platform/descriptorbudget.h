// Internal: the descriptors a process has left under its limit, and the connection limits they
// leave room for.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/messageport.h"

namespace platform::detail {

// How many more descriptors the process may open now: its limit (RLIMIT_NOFILE) less those open
// below it. 0 when they cannot be counted for want of a descriptor.
std::size_t descriptorsLeft();

// The limits that `room` descriptors for connections (those held and those left) allow: the
// reserve is kept while two connections and a spare still fit beside it (see PeerLimits). Nothing
// when no connection can be taken.
std::optional<PeerLimits> limitsWithin(const PeerLimits& limits, std::size_t room);

}  // namespace platform::detail
