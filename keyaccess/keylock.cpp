#include "keyaccess/keylock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Id 0 names the machine's lock; the others name files given by path.
constexpr int kMachineLock = 0;
constexpr int kNamedFiles = 64;
// Descriptors of takes under way or held at once, across the process's threads.
constexpr std::size_t kTakeSlots = 64;
// The pauses between tries grow from the first to the longest: a waiter notices a give-back within
// a few milliseconds and costs next to nothing while it waits.
constexpr std::chrono::microseconds kFirstPause{500};
constexpr std::chrono::microseconds kLongestPause{4000};

struct Named {
    std::string path;
    // The descriptor of this process's hold on the file, -1 when none. A process holds a file at
    // most once: the lock excludes its own threads too.
    std::atomic<int> held{-1};
};

struct Registry {
    Registry();

    // Guards count and the paths; a fork waits while a take opens and records its descriptor.
    std::mutex mutex;
    std::array<Named, kNamedFiles> named;
    int count = 1;
    // Every descriptor of a take, waiting or held: a forked child closes them all, so that its
    // copies cannot keep a lock alive after the parent is gone.
    std::array<std::atomic<int>, kTakeSlots> takes;
};

void beforeFork();
void afterForkInParent();
void afterForkInChild();

Registry& registry() {
    static Registry instance;
    return instance;
}

Registry::Registry() {
    for (std::atomic<int>& slot : takes) {
        slot.store(-1);
    }
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

void beforeFork() {
    registry().mutex.lock();
}

void afterForkInParent() {
    registry().mutex.unlock();
}

void afterForkInChild() {
    Registry& r = registry();
    for (std::atomic<int>& slot : r.takes) {
        if (const int fd = slot.exchange(-1); fd >= 0) {
            close(fd);
        }
    }
    for (Named& n : r.named) {
        n.held.store(-1);
    }
    r.mutex.unlock();
}

// Under the registry's mutex.
bool record(Registry& r, int fd) {
    for (std::atomic<int>& slot : r.takes) {
        int free = -1;
        if (slot.compare_exchange_strong(free, fd)) {
            return true;
        }
    }
    return false;
}

void forget(Registry& r, int fd) {
    for (std::atomic<int>& slot : r.takes) {
        int mine = fd;
        if (slot.compare_exchange_strong(mine, -1)) {
            return;
        }
    }
}

// The descriptor of one take: the lock file opened afresh, checked and recorded; closed (which
// gives back whatever it locked) and forgotten with its holder unless released.
class TakeDescriptor {
  public:
    explicit TakeDescriptor(const std::string& path) {
        Registry& r = registry();
        std::lock_guard<std::mutex> hold(r.mutex);
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
                errno = EPERM;  // a symbolic link, a folder, a socket
            }
            return;
        }
        if (!record(r, fd_)) {
            close(fd_);
            fd_ = -1;
            errno = ENOLCK;
            return;
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
            drop();
            errno = EPERM;
        }
    }
    ~TakeDescriptor() {
        const int err = errno;
        drop();
        errno = err;
    }
    TakeDescriptor(const TakeDescriptor&) = delete;
    TakeDescriptor& operator=(const TakeDescriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    void drop() {
        if (fd_ >= 0) {
            forget(registry(), fd_);
            close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

int lockByte(int fd, off_t byte, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &range);
}

// Tries the byte until it is had, the deadline passes (EAGAIN) or the wait is cancelled (ECANCELED).
bool waitForByte(int fd, off_t byte, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
    std::chrono::microseconds pause = kFirstPause;
    for (;;) {
        if (cancelled != nullptr && cancelled->load()) {
            errno = ECANCELED;
            return false;
        }
        if (lockByte(fd, byte, F_WRLCK) == 0) {
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            errno = EAGAIN;
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// The entry of id, and the path it names now when asked; nothing (errno EINVAL) for an id this
// process never named.
Named* lookUp(int id, std::string* path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (id < 0 || id >= r.count) {
        errno = EINVAL;
        return nullptr;
    }
    Named& named = r.named[static_cast<std::size_t>(id)];
    if (path != nullptr) {
        *path = id == kMachineLock ? keyLockPath() : named.path;
    }
    return &named;
}

}  // namespace

std::string keyLockPath() {
    return platform::runtimeDir() + "/" + kKeyLockFileName;
}

bool Lock_Initialize(int& id) {
    registry();
    id = kMachineLock;
    return true;
}

bool Lock_InitializeAt(const std::string& path, int& id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    for (int i = 1; i < r.count; ++i) {
        if (r.named[static_cast<std::size_t>(i)].path == path) {
            id = i;
            return true;
        }
    }
    if (r.count == kNamedFiles) {
        id = -1;
        errno = ENOSPC;
        return false;
    }
    r.named[static_cast<std::size_t>(r.count)].path = path;
    id = r.count++;
    return true;
}

bool Lock_Finalize(int id) {
    return id != -1;
}

bool Lock_UseWithin(int id, std::chrono::milliseconds bound, const std::atomic<bool>* cancelled) {
    std::string path;
    Named* named = lookUp(id, &path);
    if (named == nullptr) {
        return false;
    }
    const Clock::time_point deadline = Clock::now() + bound;
    TakeDescriptor take(path);
    if (take.get() < 0) {
        return false;
    }
    // The turnstile first, so that a holder taking again at once queues behind this waiter.
    if (!waitForByte(take.get(), kKeyLockTurnstileByte, deadline, cancelled) ||
        !waitForByte(take.get(), kKeyLockByte, deadline, cancelled)) {
        return false;
    }
    lockByte(take.get(), kKeyLockTurnstileByte, F_UNLCK);
    named->held.store(take.release());
    return true;
}

bool Lock_UseUnlessUserWaits(int id,
                             std::chrono::milliseconds bound,
                             std::chrono::milliseconds,
                             const std::atomic<bool>* cancelled) {
    return Lock_UseWithin(id, bound, cancelled);
}

bool Lock_WaitingForUser(int id, bool) {
    return lookUp(id, nullptr) != nullptr;
}

bool Lock_Use(int id) {
    return Lock_UseWithin(id, kKeyLockWait);
}

bool Lock_Unuse(int id) {
    if (id == -1) {
        return true;
    }
    Named* named = lookUp(id, nullptr);
    if (named == nullptr) {
        return false;
    }
    const int fd = named->held.exchange(-1);
    if (fd < 0) {
        errno = EINVAL;
        return false;
    }
    // Unlocked before the descriptor is forgotten: a child forked in between holds nothing.
    lockByte(fd, kKeyLockByte, F_UNLCK);
    forget(registry(), fd);
    close(fd);
    return true;
}

bool LockGuard::copeLockGuard(bool finalize, int& id) {
    if (!finalize) {
        Lock_Initialize(id);
    }
    return true;
}

LockGuard::LockGuard(int id) : semid(Lock_Use(id) ? id : -1) {}

LockGuard::~LockGuard() {
    if (semid != -1) {
        Lock_Unuse(semid);
    }
}
