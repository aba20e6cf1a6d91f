// The counters the usbfs meter (usbfs_meter.cpp, preloaded into the monitor) shares with the benchmark
// through a mapped file.
#pragma once

#include <atomic>
#include <cstdint>

namespace vokt::bench {

// The file the meter maps; the benchmark creates it (one page of zeros) and reads it.
inline constexpr const char* kUsbfsMeterVariable = "VOKT_USBFS_METER";

struct UsbfsMeterCounters {
    std::atomic<std::uint64_t> calls;
    std::atomic<std::uint64_t> cpuNs;  // CPU time of the calling threads inside the requests
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");

}  // namespace vokt::bench
