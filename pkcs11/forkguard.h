// Fork safety. A child process inherits the module's state as it was in the parent at the moment of
// the fork, possibly with a mutex held by a thread that does not exist in the child. So the state
// lives in ForkLocal holders: the first use in a child abandons the inherited copy (it is neither
// destroyed nor touched: destroying it could talk to the monitor for the parent's key or wait on a
// dead thread's lock) and starts from a fresh one. The fork itself only bumps a counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace p11 {

// Bumped in every child by a pthread_atfork handler registered when the module is loaded.
std::uint64_t forkGeneration();

template <class T>
class ForkLocal {
  public:
    T& get() {
        const std::uint64_t generation = forkGeneration();
        Slot* current = slot_.load(std::memory_order_acquire);
        if (current != nullptr && current->generation == generation) {
            return current->value;
        }
        auto fresh = std::make_unique<Slot>();
        fresh->generation = generation;
        if (slot_.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
            // The inherited copy (if any) is abandoned on purpose: see above.
            return fresh.release()->value;
        }
        return current->value;  // another thread installed one first
    }

  private:
    struct Slot {
        std::uint64_t generation = 0;
        T value;
    };
    std::atomic<Slot*> slot_{nullptr};
};

}  // namespace p11
