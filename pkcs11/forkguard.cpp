#include "pkcs11/forkguard.h"

#include <pthread.h>

namespace p11 {
namespace {

std::atomic<std::uint64_t> gForkGeneration{0};

// Runs in the child right after fork: only an atomic increment, nothing that could block or talk
// to the monitor.
void afterForkInChild() {
    gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

const bool gRegistered = [] { return pthread_atfork(nullptr, nullptr, afterForkInChild) == 0; }();

}  // namespace

std::uint64_t forkGeneration() {
    (void)gRegistered;
    return gForkGeneration.load(std::memory_order_relaxed);
}

}  // namespace p11
