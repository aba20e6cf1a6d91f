#include "keyaccess/keylock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "keyaccess/lockbytes.h"
#include "platform/files.h"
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
// A process that gave the lock back this recently and finds others waiting lets them have it first,
// for at most kYield: several of a waiter's longest pauses, and short enough that a waiter's mark
// left by anyone costs a taker no more than that.
constexpr std::chrono::milliseconds kYieldAfter{50};
constexpr std::chrono::milliseconds kYield{20};

struct Named {
    std::string path;
    // The descriptor of this process's hold on the file, -1 when none. A process holds a file at
    // most once: the lock excludes its own threads too.
    std::atomic<int> held{-1};
    // How many marks of a wait for the user the hold has; under the registry's mutex.
    int userWaits = 0;
    // Counts the holds, so that a mark ends only on the hold it was made on; under the mutex.
    std::uint64_t hold = 0;
    // When this process last gave the file back; under the mutex.
    std::optional<Clock::time_point> gaveBack;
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
        n.userWaits = 0;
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

// Gives back the lock and every byte that fd holds, then forgets and closes it, under the registry's
// mutex: a fork meanwhile either closes it in the child or finds it holding nothing.
void giveBackAndClose(int fd) {
    keylock::giveBack(fd);
    keylock::setRange(fd, 0, 0, F_UNLCK);
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    forget(r, fd);
    close(fd);
}

// Whether a lock file's content can be trusted: a regular file of root's or the caller's that no one
// else may write (with an ACL the group's bits are its mask, so no named user or group may either).
bool trustworthy(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

// The descriptor of one take: the lock file opened afresh, read-only (nothing a client holds can
// write or grow it), checked and recorded; given back, closed and forgotten with its holder unless
// released.
class TakeDescriptor {
  public:
    explicit TakeDescriptor(const std::string& path) : path_(path) {
        Registry& r = registry();
        std::lock_guard<std::mutex> hold(r.mutex);
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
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
        if (fstat(fd_, &st) != 0 || !trustworthy(st)) {
            forget(r, fd_);
            close(fd_);
            fd_ = -1;
            errno = EPERM;
            return;
        }
        file_ = platform::FileId::of(st);
    }
    ~TakeDescriptor() {
        if (fd_ >= 0) {
            const int err = errno;
            giveBackAndClose(fd_);
            errno = err;
        }
    }
    TakeDescriptor(const TakeDescriptor&) = delete;
    TakeDescriptor& operator=(const TakeDescriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

    // The monitor has moved another file to the path (or taken it away) since this one was opened.
    bool replaced() const { return !platform::namesFile(path_, file_); }

  private:
    const std::string& path_;
    int fd_ = -1;
    platform::FileId file_;
};

enum class Wait { Had, Replaced, Failed };

// How long one take waits, and how long behind a holder that waits for its user.
struct Bounds {
    Clock::time_point deadline;
    std::chrono::milliseconds behindUser;
    const std::atomic<bool>* cancelled;
    // Since when the holder has been seen waiting for its user without a break; max() when not.
    Clock::time_point userWaitSeen = Clock::time_point::max();
};

// Tries the lock until it is had, the file is replaced, the deadline passes (EAGAIN), the holder has
// waited for its user too long (EBUSY) or the wait is cancelled (ECANCELED). While it waits, it marks
// the file's waiter byte, so that a holder that gave back lets it have its turn.
Wait waitForLock(const TakeDescriptor& take, Bounds& bounds) {
    std::chrono::microseconds pause = kFirstPause;
    bool marked = false;
    for (;;) {
        if (bounds.cancelled != nullptr && bounds.cancelled->load()) {
            errno = ECANCELED;
            return Wait::Failed;
        }
        if (keylock::take(take.get())) {
            if (!keylock::bridged(take.get())) {
                if (marked) {
                    keylock::setByte(take.get(), kKeyLockTurnstileByte, F_UNLCK);
                }
                return Wait::Had;
            }
            // The monitor's bridge stands without it (stopped or started again): wait as behind it.
            keylock::giveBack(take.get());
        } else if (errno != EWOULDBLOCK) {
            return Wait::Failed;
        }
        if (take.replaced()) {
            return Wait::Replaced;
        }
        if (!marked) {
            marked = keylock::setByte(take.get(), kKeyLockTurnstileByte, F_RDLCK);
        }
        const Clock::time_point now = Clock::now();
        if (keylock::heldByOthers(take.get(), kKeyLockUserWaitByte, 1).value_or(false)) {
            if (bounds.userWaitSeen == Clock::time_point::max()) {
                bounds.userWaitSeen = now;
            } else if (std::chrono::duration_cast<std::chrono::milliseconds>(now - bounds.userWaitSeen) >=
                       bounds.behindUser) {
                errno = EBUSY;
                return Wait::Failed;
            }
        } else {
            bounds.userWaitSeen = Clock::time_point::max();
        }
        if (now >= bounds.deadline) {
            errno = EAGAIN;
            return Wait::Failed;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, bounds.deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// A process that takes again right after giving back, while others wait, gives them their turn
// first: until none waits any more (one of them has it), kYield at most, or the take's own end.
void letWaitersFirst(const TakeDescriptor& take,
                     std::optional<Clock::time_point> gaveBack,
                     const Bounds& bounds) {
    const Clock::time_point start = Clock::now();
    if (!gaveBack || start - *gaveBack > kYieldAfter) {
        return;
    }
    const Clock::time_point end = std::min(start + kYield, bounds.deadline);
    while (keylock::heldByOthers(take.get(), kKeyLockTurnstileByte, 1).value_or(false) &&
           Clock::now() < end && (bounds.cancelled == nullptr || !bounds.cancelled->load())) {
        std::this_thread::sleep_for(kFirstPause);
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

bool Lock_UseUnlessUserWaits(int id,
                             std::chrono::milliseconds bound,
                             std::chrono::milliseconds behindUser,
                             const std::atomic<bool>* cancelled) {
    std::string path;
    Named* named = lookUp(id, &path);
    if (named == nullptr) {
        return false;
    }
    Bounds bounds{Clock::now() + bound, behindUser, cancelled};
    std::optional<Clock::time_point> gaveBack;
    {
        std::lock_guard<std::mutex> hold(registry().mutex);
        gaveBack = named->gaveBack;
    }
    for (;;) {
        TakeDescriptor take(path);
        if (take.get() < 0) {
            return false;
        }
        letWaitersFirst(take, std::exchange(gaveBack, std::nullopt), bounds);
        const Wait had = waitForLock(take, bounds);
        if (had == Wait::Failed) {
            return false;
        }
        // A file had after the monitor replaced it is not the lock any more: the new one is.
        if (had == Wait::Replaced || take.replaced()) {
            continue;
        }
        std::lock_guard<std::mutex> hold(registry().mutex);
        named->held.store(take.release());
        ++named->hold;
        return true;
    }
}

bool Lock_UseWithin(int id, std::chrono::milliseconds bound, const std::atomic<bool>* cancelled) {
    return Lock_UseUnlessUserWaits(id, bound, std::chrono::milliseconds::max(), cancelled);
}

namespace {

// Lock_WaitingForUser on the hold numbered `onHold` only (any hold for 0); that hold's number in
// *marked when given.
bool waitingForUser(int id, bool waiting, std::uint64_t onHold, std::uint64_t* marked) {
    Named* named = lookUp(id, nullptr);
    if (named == nullptr) {
        return false;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    const int fd = named->held.load();
    if (fd < 0 || (!waiting && named->userWaits == 0) || (onHold != 0 && onHold != named->hold)) {
        errno = EINVAL;
        return false;
    }
    if (marked != nullptr) {
        *marked = named->hold;
    }
    const int before = named->userWaits;
    named->userWaits += waiting ? 1 : -1;
    if ((before == 0) != (named->userWaits == 0) &&
        !keylock::setByte(fd, kKeyLockUserWaitByte, named->userWaits > 0 ? F_RDLCK : F_UNLCK)) {
        named->userWaits = before;
        return false;
    }
    return true;
}

}  // namespace

bool Lock_WaitingForUser(int id, bool waiting) {
    return waitingForUser(id, waiting, 0, nullptr);
}

LockRefusal Lock_Refusal(int err) {
    switch (err) {
        case EBUSY:
        case EAGAIN:
        case ENOLCK:
            return LockRefusal::Busy;
        case ECANCELED:
            return LockRefusal::Cancelled;
        default:
            return LockRefusal::Failed;
    }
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
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(registry().mutex);
        fd = named->held.exchange(-1);
        named->userWaits = 0;
        if (fd >= 0) {
            named->gaveBack = Clock::now();
        }
    }
    if (fd < 0) {
        errno = EINVAL;
        return false;
    }
    giveBackAndClose(fd);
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

UserWaitMark::UserWaitMark(int id) {
    if (waitingForUser(id, true, 0, &hold_)) {
        id_ = id;
    }
}

UserWaitMark::~UserWaitMark() {
    if (id_ != -1) {
        waitingForUser(id_, false, hold_, nullptr);
    }
}
