#include "foundation/random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace randomsource {
namespace {

static_assert(kDrbgMaxRequest == MBEDTLS_CTR_DRBG_MAX_REQUEST);

// A plain pthread mutex: trivially destructible, so the generator below never is destroyed.
class Mutex {
  public:
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class ProcessRandom {
  public:
    void systemBytes(std::uint8_t* out, std::size_t n) {
        std::lock_guard<Mutex> lock(mutex_);
        while (n > 0) {
            if (poolLeft_ == 0) {
                if (n >= kPoolSize) {
                    arc4random_buf(out, n);
                    return;
                }
                arc4random_buf(pool_, kPoolSize);
                poolLeft_ = kPoolSize;
            }
            const std::size_t take = std::min(n, poolLeft_);
            std::uint8_t* from = pool_ + (kPoolSize - poolLeft_);
            std::memcpy(out, from, take);
            explicit_bzero(from, take);  // handed out once only
            poolLeft_ -= take;
            out += take;
            n -= take;
        }
    }

    bool drbgBytes(std::uint8_t* out, std::size_t n) {
        if (n > kDrbgMaxRequest) {
            return false;
        }
        std::lock_guard<Mutex> lock(mutex_);
        if (!seeded_ && !seedLocked()) {
            return false;
        }
        // The plain call would take the context's own lock as well; ours already serialises.
        return mbedtls_ctr_drbg_random_with_add(&drbg_, out, n, nullptr, 0) == 0;
    }

    std::uint64_t entropyDraws() {
        std::lock_guard<Mutex> lock(mutex_);
        return entropyDraws_;
    }

    // Fork handlers: the lock is held across fork, so the child never inherits it taken by a
    // thread that does not exist there, nor a pool or DRBG state half way through a draw.
    void beforeFork() { mutex_.lock(); }
    void afterForkInParent() { mutex_.unlock(); }
    void afterForkInChild() {
        if (seeded_) {
            wipeDrbgLocked();
        }
        explicit_bzero(pool_, sizeof pool_);
        poolLeft_ = 0;
        mutex_.unlock();
    }

  private:
    static constexpr std::size_t kPoolSize = 256;

    bool seedLocked() {
        static constexpr unsigned char kPersonalisation[] = {'R', 'A', 'N', 'D', 'O',
                                                             'M', '_', 'G', 'E', 'N'};
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_ctr_drbg_set_reseed_interval(&drbg_, int(kDrbgReseedInterval));
        seeded_ = true;
        if (mbedtls_ctr_drbg_seed(&drbg_, &ProcessRandom::entropy, this, kPersonalisation,
                                  sizeof kPersonalisation) != 0) {
            wipeDrbgLocked();
            return false;
        }
        mbedtls_ctr_drbg_set_prediction_resistance(&drbg_, MBEDTLS_CTR_DRBG_PR_OFF);
        return true;
    }

    void wipeDrbgLocked() {
        mbedtls_ctr_drbg_free(&drbg_);  // both zero their state
        mbedtls_entropy_free(&entropy_);
        seeded_ = false;
    }

    // The collector, counted; called by the DRBG with our lock held.
    static int entropy(void* self, unsigned char* out, std::size_t n) {
        auto* generator = static_cast<ProcessRandom*>(self);
        ++generator->entropyDraws_;
        return mbedtls_entropy_func(&generator->entropy_, out, n);
    }

    Mutex mutex_;
    std::uint8_t pool_[kPoolSize] = {};
    std::size_t poolLeft_ = 0;
    bool seeded_ = false;
    std::uint64_t entropyDraws_ = 0;
    mbedtls_entropy_context entropy_{};
    mbedtls_ctr_drbg_context drbg_{};
};

// Never destroyed, since threads that outlive static destruction (detached workers at exit) may
// still draw; and set up without a guard of its own: a child forked while another thread held a
// guard half way through first use would wait on it for ever.
static_assert(std::is_trivially_destructible_v<ProcessRandom>);
constinit ProcessRandom gGenerator;

const bool gForkHandlersRegistered = pthread_atfork([] { gGenerator.beforeFork(); },
                                                    [] { gGenerator.afterForkInParent(); },
                                                    [] { gGenerator.afterForkInChild(); }) == 0;

ProcessRandom& generator() {
    (void)gForkHandlersRegistered;
    return gGenerator;
}

}  // namespace

void systemBytes(std::uint8_t* out, std::size_t n) {
    if (out != nullptr && n > 0) {
        generator().systemBytes(out, n);
    }
}

bool drbgBytes(std::uint8_t* out, std::size_t n) {
    return out != nullptr && generator().drbgBytes(out, n);
}

std::uint64_t drbgEntropyDraws() {
    return generator().entropyDraws();
}

}  // namespace randomsource
