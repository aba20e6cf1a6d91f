/*
 * Runs one thread's poll(2) loop. Each pass lists the wake-up eventfd and every source whose
 * callback is not running, waits until the next timer, deadline or posted task is due, then runs,
 * in order, the posted tasks, the callbacks of descriptors that became ready and the timers that
 * are due. The loop stops first when a stop signal was caught. Sources and timers share one id
 * counter and carry a running flag, so a nested runUntil() from a callback dispatches everything
 * else but never re-enters that callback. Other threads reach the loop only through the locked
 * task queue, the atomic stop flag and writes to the eventfd.
 */
#include "platform/eventloop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {

namespace {

// SIGTERM/SIGINT mark the stop and wake the loop that owns the signals (one per process) through
// its wake-up eventfd: a descriptor of its own would be one more taken from the process's limit.
std::atomic<int> gSignalFd{-1};
// Set by the handler and taken back with exchange(false) in iterate(), so each signal stops the
// loop once.
std::atomic<bool> gStopSignalled{false};
// The last stop signal and its sender, for the loop to report.
std::atomic<int> gStopSignal{0};
std::atomic<pid_t> gStopSender{0};
// The handler touches these atomics, and only lock-free atomics may be used from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

// Sender and number are stored before the flag, so the loop finds both once it sees the flag.
// errno is saved because write() may change it under the interrupted code.
void onStopSignal(int number, siginfo_t* info, void*) {
    int saved = errno;
    gStopSender.store(info != nullptr ? info->si_pid : 0);
    gStopSignal.store(number);
    gStopSignalled = true;
    int fd = gSignalFd.load();
    if (fd >= 0) {
        std::uint64_t one = 1;
        // A nonblocking eventfd write fails only when the counter is full, and then the descriptor
        // is already readable.
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
    errno = saved;
}

// A vector kept between passes of the loop and lent to one pass at a time, so that a pass allocates
// nothing once it has grown; a nested pass (a callback's runUntil) finds it lent out and makes its own.
template <typename T>
class Lent {
  public:
    // Takes the kept buffer and leaves `kept` empty, so a nested Lent on the same vector starts
    // with no capacity and allocates its own. clear() keeps the capacity that was taken.
    explicit Lent(std::vector<T>& kept) : kept_(kept), items_(std::move(kept)) { items_.clear(); }
    // The innermost Lent returns its buffer first, and the outer one overwrites it later, so the
    // outermost pass's buffer is the one kept.
    ~Lent() { kept_ = std::move(items_); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    std::vector<T>& operator*() { return items_; }

  private:
    std::vector<T>& kept_;
    std::vector<T> items_;
};

// Reads until the nonblocking read fails, which resets the eventfd's counter to zero, so the next
// poll blocks again.
void drain(int fd) {
    std::uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {
    }
}

}  // namespace

struct EventLoop::Impl {
    struct FdSource {
        int fd;
        short events;
        // Shared so that runFd's copy keeps the function alive while it runs, even if the callback
        // removes its own source.
        std::shared_ptr<FdCallback> callback;
        bool running = false;
    };
    struct Timer {
        Clock::time_point due;
        std::chrono::milliseconds interval;  // zero: one-shot
        std::shared_ptr<Task> task;
        bool running = false;
    };

    std::thread::id owner = std::this_thread::get_id();
    int wakeFd = -1;
    bool ownsSignals = false;
    std::optional<StopSignal> stopSignal;
    // Starts at 1 because iterate() uses id 0 for the wake-up entry. Timers and sources draw from
    // the same counter and ids are never reused.
    Id nextId = 1;
    std::map<Id, FdSource> fds;
    std::map<Id, Timer> timers;
    // What a pass polls and runs, kept for the next pass.
    std::vector<pollfd> keptPfds;
    std::vector<Id> keptIds;
    std::vector<std::pair<Clock::time_point, Id>> keptDue;

    std::mutex postedMutex;
    std::deque<Task> posted;
    // Keeps a posted task's nested run from starting the next posted task. It also keeps
    // pollTimeout from returning 0 for waiting tasks that cannot run meanwhile.
    bool postedRunning = false;  // loop thread only
    std::atomic<bool> stopFlag{false};

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }

    bool postedWaiting() {
        std::lock_guard lock(postedMutex);
        return !posted.empty();
    }

    // Takes the earliest of the deadline and the due times of timers that are not running; -1
    // waits forever when there is neither. For example, a timer due in 120.3 ms gives 121. The
    // one-day cap keeps the value within int, and the next pass recomputes it.
    int pollTimeout(std::optional<Clock::time_point> deadline) {
        if (!postedRunning && postedWaiting()) {
            return 0;
        }
        std::optional<Clock::time_point> until = deadline;
        for (auto& [id, timer] : timers) {
            if (!timer.running && (!until || timer.due < *until)) {
                until = timer.due;
            }
        }
        if (!until) {
            return -1;
        }
        auto now = Clock::now();
        if (*until <= now) {
            return 0;
        }
        // Round up so a timer is never woken for just before it is due.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
        return static_cast<int>(std::min<long long>(ms, 24 * 3600 * 1000));
    }

    // The lock is released while a task runs, so a task may call dispatchAsync() without deadlock.
    // A stop leaves the remaining tasks queued.
    void runPosted() {
        if (postedRunning) {
            return;
        }
        // Only the tasks already waiting: one posted meanwhile waits for the next pass.
        std::size_t count;
        {
            std::lock_guard lock(postedMutex);
            count = posted.size();
        }
        for (; count > 0 && !stopFlag; --count) {
            Task task;
            {
                std::lock_guard lock(postedMutex);
                if (posted.empty()) {
                    break;
                }
                task = std::move(posted.front());
                posted.pop_front();
            }
            postedRunning = true;
            task();
            postedRunning = false;
        }
    }

    // Skips a source that an earlier callback in this pass removed, or whose own callback is still
    // running. The lookup is repeated after the call because the callback may have erased its
    // entry.
    void runFd(Id id, int fd, short revents) {
        auto it = fds.find(id);
        if (it == fds.end() || it->second.running || it->second.fd != fd) {
            return;
        }
        auto callback = it->second.callback;
        it->second.running = true;
        (*callback)(revents);
        it = fds.find(id);
        if (it != fds.end()) {
            it->second.running = false;
            if (revents & POLLNVAL) {
                fds.erase(it);  // the owner closed the descriptor without removing it
            }
        }
    }

    // Takes a snapshot of the timers due now, sorted by due time and then by id. A timer added or
    // made due during these callbacks waits for the next pass.
    void runTimers() {
        auto now = Clock::now();
        Lent<std::pair<Clock::time_point, Id>> lentDue(keptDue);
        auto& due = *lentDue;
        for (auto& [id, timer] : timers) {
            if (!timer.running && timer.due <= now) {
                due.emplace_back(timer.due, id);
            }
        }
        std::sort(due.begin(), due.end());
        for (auto& [when, id] : due) {
            if (stopFlag) {
                return;
            }
            auto it = timers.find(id);
            if (it == timers.end() || it->second.running) {
                continue;
            }
            auto task = it->second.task;
            if (it->second.interval.count() == 0) {
                // A one-shot timer is erased before it runs, so cancelTimer() inside it is
                // harmless and a nested loop cannot fire it again.
                timers.erase(it);
                (*task)();
                continue;
            }
            it->second.running = true;
            (*task)();
            it = timers.find(id);
            if (it != timers.end()) {
                Timer& timer = it->second;
                timer.running = false;
                // For example, with a 100 ms interval and a due time of 1000: a run that ends at
                // 1030 sets the next due time to 1100, and one that ends at 1250 sets it to 1350.
                timer.due += timer.interval;
                auto after = Clock::now();
                if (timer.due < after) {
                    timer.due = after + timer.interval;  // missed beats are not caught up
                }
            }
        }
    }

    // On a stop signal the pass returns before it runs any task, callback or timer. Posted tasks
    // run before descriptor callbacks.
    void iterate(std::optional<Clock::time_point> deadline) {
        Lent<pollfd> lentPfds(keptPfds);
        Lent<Id> lentIds(keptIds);
        auto& pfds = *lentPfds;
        auto& ids = *lentIds;
        pfds.push_back({wakeFd, POLLIN, 0});
        ids.push_back(0);
        for (auto& [id, source] : fds) {
            if (!source.running) {
                pfds.push_back({source.fd, source.events, 0});
                ids.push_back(id);
            }
        }
        int n = poll(pfds.data(), pfds.size(), pollTimeout(deadline));
        if (n < 0) {
            return;  // EINTR: the caller goes round again
        }
        if (pfds[0].revents) {
            drain(wakeFd);
        }
        if (ownsSignals && gStopSignalled.exchange(false)) {
            stopSignal = StopSignal{gStopSignal.load(), gStopSender.load()};
            stopFlag = true;
            return;
        }
        runPosted();
        for (std::size_t i = 0; i < pfds.size() && !stopFlag; ++i) {
            if (ids[i] != 0 && pfds[i].revents) {
                runFd(ids[i], pfds[i].fd, pfds[i].revents);
            }
        }
        if (!stopFlag) {
            runTimers();
        }
    }
};

// When eventfd() fails, wakeFd stays -1. poll() ignores a negative descriptor, wake() has no
// effect and stopOnSignals() refuses.
EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// gSignalFd is cleared before the eventfd is closed, and only if it still holds this loop's
// descriptor, so the handler's later writes go nowhere.
EventLoop::~EventLoop() {
    if (impl_->ownsSignals) {
        int expected = impl_->wakeFd;
        // The handler stays and does nothing from now on: a second stop signal arriving while the
        // process winds down (a supervisor and the service manager both sending one) must not kill
        // it on its way out and turn a clean exit into a death by signal.
        gSignalFd.compare_exchange_strong(expected, -1);
    }
    if (impl_->wakeFd >= 0) {
        close(impl_->wakeFd);
    }
}

// A function-local static: it is made by the first caller, and that thread becomes its owner
// thread.
EventLoop& EventLoop::main() {
    static EventLoop loop;
    return loop;
}

// A source added during a pass is first polled on the next pass.
EventLoop::Id EventLoop::addFd(int fd, short events, FdCallback callback) {
    Id id = impl_->nextId++;
    impl_->fds.emplace(id, Impl::FdSource{fd, events, std::make_shared<FdCallback>(std::move(callback))});
    return id;
}

void EventLoop::setFdEvents(Id id, short events) {
    auto it = impl_->fds.find(id);
    if (it != impl_->fds.end()) {
        it->second.events = events;
    }
}

void EventLoop::removeFd(Id id) {
    impl_->fds.erase(id);
}

std::vector<int> EventLoop::descriptors() const {
    std::vector<int> watched;
    watched.reserve(impl_->fds.size());
    for (const auto& [id, source] : impl_->fds) {
        watched.push_back(source.fd);
    }
    return watched;
}

EventLoop::Id EventLoop::addTimer(std::chrono::milliseconds delay, Task task) {
    Id id = impl_->nextId++;
    impl_->timers.emplace(id, Impl::Timer{Clock::now() + delay, std::chrono::milliseconds{0},
                                          std::make_shared<Task>(std::move(task))});
    return id;
}

// The interval is at least 1 ms, because an interval of zero marks a one-shot timer.
EventLoop::Id EventLoop::addRepeatingTimer(std::chrono::milliseconds interval, Task task) {
    interval = std::max(interval, std::chrono::milliseconds{1});
    Id id = impl_->nextId++;
    impl_->timers.emplace(
        id, Impl::Timer{Clock::now() + interval, interval, std::make_shared<Task>(std::move(task))});
    return id;
}

void EventLoop::cancelTimer(Id id) {
    impl_->timers.erase(id);
}

void EventLoop::dispatchAsync(Task task) {
    {
        std::lock_guard lock(impl_->postedMutex);
        impl_->posted.push_back(std::move(task));
    }
    // The wake-up comes after the lock is released, so a blocked poll() returns and sees the task.
    impl_->wake();
}

// The stop is cleared on return so the loop can run again. A stop seen by a nested runUntil()
// stays set until this loop sees it.
void EventLoop::run() {
    while (!impl_->stopFlag) {
        impl_->iterate(std::nullopt);
    }
    impl_->stopFlag = false;
}

// A do-while, so a deadline already past still gives one pass, whose poll() timeout is 0.
bool EventLoop::runUntil(Clock::time_point deadline) {
    do {
        if (impl_->stopFlag) {
            return false;
        }
        impl_->iterate(deadline);
    } while (Clock::now() < deadline);
    return !impl_->stopFlag;
}

void EventLoop::stop() {
    impl_->stopFlag = true;
    impl_->wake();
}

bool EventLoop::stopPending() const {
    return impl_->stopFlag;
}

// The compare-exchange lets only one loop in the process claim the signals. The flag is reset to
// drop an earlier signal, and gSignalFd is set before the handler is installed so the handler can
// find it. SA_RESTART resumes interrupted system calls, SA_SIGINFO supplies the sender, and the
// unblock applies to the calling thread only.
bool EventLoop::stopOnSignals() {
    if (impl_->ownsSignals) {
        return true;
    }
    int expected = -1;
    if (impl_->wakeFd < 0 || !gSignalFd.compare_exchange_strong(expected, impl_->wakeFd)) {
        return false;
    }
    gStopSignalled = false;
    impl_->ownsSignals = true;
    struct sigaction action = {};
    action.sa_sigaction = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

std::optional<EventLoop::StopSignal> EventLoop::stopSignal() const {
    return impl_->stopSignal;
}

bool EventLoop::onLoopThread() const {
    return std::this_thread::get_id() == impl_->owner;
}

}  // namespace platform
