#include "foundation/random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace randomsource {
namespace {

static_assert(kDrbgMaxRequest == MBEDTLS_CTR_DRBG_MAX_REQUEST);

constexpr std::size_t kPoolSize = 256;

// The generators' state. All zero is its fresh state: an unlocked mutex (PTHREAD_MUTEX_INITIALIZER
// is all zero), an empty pool and an unseeded DRBG. It lives in pages of its own that the kernel
// hands to a forked child zero-filled (MADV_WIPEONFORK), so that a child however it was made (fork,
// _Fork, a raw clone) starts afresh and never replays the bytes its parent hands out next.
struct State {
    pthread_mutex_t mutex;
    std::uint8_t pool[kPoolSize];
    std::size_t poolLeft;
    bool seeded;
    // Set where the kernel does not wipe the pages: the fork handlers then wipe in the child.
    bool wipeInChild;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};
static_assert(std::is_trivial_v<State>);

// The state where no pages of its own can be had; it relies on the fork handlers alone.
constinit State gFallbackState{};
constinit std::atomic<State*> gState{nullptr};
// How often the DRBG has drawn on the entropy collector, under the state's lock; kept across forks.
constinit std::uint64_t gEntropyDraws = 0;

State* mapState() {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t size = (sizeof(State) + std::size_t(page) - 1) / std::size_t(page) * std::size_t(page);
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return nullptr;
    }
    auto* state = static_cast<State*>(pages);  // zero-filled: the fresh state
    state->wipeInChild = madvise(pages, size, MADV_WIPEONFORK) != 0;
    return state;
}

void unmapState(State* state) {
    const long page = sysconf(_SC_PAGESIZE);
    munmap(state, (sizeof(State) + std::size_t(page) - 1) / std::size_t(page) * std::size_t(page));
}

// Made on first use without a lock (a child forked while another thread held one half way through
// first use would wait on it for ever): the first to publish its pages wins. Never unmapped, since
// threads that outlive static destruction (detached workers at exit) may still draw.
State& state() {
    if (State* state = gState.load(std::memory_order_acquire)) {
        return *state;
    }
    State* made = mapState();
    if (made == nullptr) {
        made = &gFallbackState;
        made->wipeInChild = true;
    }
    State* expected = nullptr;
    if (gState.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        return *made;
    }
    if (made != &gFallbackState) {
        unmapState(made);
    }
    return *expected;
}

class Lock {
  public:
    explicit Lock(State& state) : state_(state) { pthread_mutex_lock(&state_.mutex); }
    ~Lock() { pthread_mutex_unlock(&state_.mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    State& state_;
};

void wipeDrbgLocked(State& s) {
    mbedtls_ctr_drbg_free(&s.drbg);  // both zero their state
    mbedtls_entropy_free(&s.entropy);
    s.seeded = false;
}

// The collector, counted; called by the DRBG with the state's lock held.
int entropy(void* state, unsigned char* out, std::size_t n) {
    ++gEntropyDraws;
    return mbedtls_entropy_func(&static_cast<State*>(state)->entropy, out, n);
}

bool seedLocked(State& s) {
    static constexpr unsigned char kPersonalisation[] = {'R', 'A', 'N', 'D', 'O', 'M', '_', 'G', 'E', 'N'};
    mbedtls_entropy_init(&s.entropy);
    mbedtls_ctr_drbg_init(&s.drbg);
    mbedtls_ctr_drbg_set_reseed_interval(&s.drbg, int(kDrbgReseedInterval));
    s.seeded = true;
    if (mbedtls_ctr_drbg_seed(&s.drbg, &entropy, &s, kPersonalisation, sizeof kPersonalisation) != 0) {
        wipeDrbgLocked(s);
        return false;
    }
    mbedtls_ctr_drbg_set_prediction_resistance(&s.drbg, MBEDTLS_CTR_DRBG_PR_OFF);
    return true;
}

// Fork handlers: the lock is held across fork, so the child never inherits it taken by a thread
// that does not exist there, nor a pool or DRBG state half way through a draw. Where the kernel
// wiped the child's state, the child has nothing left to do.
void beforeFork() {
    if (State* s = gState.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&s->mutex);
    }
}

void afterForkInParent() {
    if (State* s = gState.load(std::memory_order_acquire)) {
        pthread_mutex_unlock(&s->mutex);
    }
}

void afterForkInChild() {
    State* s = gState.load(std::memory_order_acquire);
    if (s == nullptr || !s->wipeInChild) {
        return;
    }
    if (s->seeded) {
        wipeDrbgLocked(*s);
    }
    explicit_bzero(s->pool, sizeof s->pool);
    s->poolLeft = 0;
    pthread_mutex_unlock(&s->mutex);
}

const bool gForkHandlersRegistered = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;

State& generator() {
    (void)gForkHandlersRegistered;
    return state();
}

}  // namespace

void systemBytes(std::uint8_t* out, std::size_t n) {
    if (out == nullptr || n == 0) {
        return;
    }
    State& s = generator();
    Lock lock(s);
    while (n > 0) {
        if (s.poolLeft == 0) {
            if (n >= kPoolSize) {
                arc4random_buf(out, n);
                return;
            }
            arc4random_buf(s.pool, kPoolSize);
            s.poolLeft = kPoolSize;
        }
        const std::size_t take = std::min(n, s.poolLeft);
        std::uint8_t* from = s.pool + (kPoolSize - s.poolLeft);
        std::memcpy(out, from, take);
        explicit_bzero(from, take);  // handed out once only
        s.poolLeft -= take;
        out += take;
        n -= take;
    }
}

bool drbgBytes(std::uint8_t* out, std::size_t n) {
    if (out == nullptr || n > kDrbgMaxRequest) {
        return false;
    }
    State& s = generator();
    Lock lock(s);
    if (!s.seeded && !seedLocked(s)) {
        return false;
    }
    // The plain call would take the context's own lock as well; ours already serialises.
    return mbedtls_ctr_drbg_random_with_add(&s.drbg, out, n, nullptr, 0) == 0;
}

std::uint64_t drbgEntropyDraws() {
    State& s = generator();
    Lock lock(s);
    return gEntropyDraws;
}

}  // namespace randomsource
