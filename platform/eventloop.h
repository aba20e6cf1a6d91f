// The single-threaded event loop that drives the monitor: file-descriptor sources, timers, tasks
// posted from other threads, nested runs until a deadline, and a clean stop on SIGTERM/SIGINT.
//
// Everything but dispatchAsync() and stop() must be called on the loop's own thread. A source,
// timer or posted task is never re-entered: while its callback runs (and runs a nested loop) it
// is not dispatched again; other sources are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

using Clock = std::chrono::steady_clock;

class EventLoop {
  public:
    using Id = std::uint64_t;
    using Task = std::function<void()>;
    // Called with the poll(2) revents of the descriptor (POLLIN, POLLOUT, POLLHUP, POLLERR...).
    using FdCallback = std::function<void(short revents)>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop of the process's main thread, made on first use.
    static EventLoop& main();

    // Watches fd for the poll(2) events given. The loop does not own the descriptor.
    Id addFd(int fd, short events, FdCallback callback);
    void setFdEvents(Id id, short events);
    void removeFd(Id id);
    // The descriptors that sources watch now, one entry per source (for checks).
    std::vector<int> descriptors() const;

    // A timer fires once after delay, a repeating one every interval until cancelled.
    Id addTimer(std::chrono::milliseconds delay, Task task);
    Id addRepeatingTimer(std::chrono::milliseconds interval, Task task);
    void cancelTimer(Id id);

    // Runs task on the loop, after the tasks posted before it. Safe from any thread (and from
    // the loop's own callbacks).
    void dispatchAsync(Task task);

    // Runs until stop(). Returns at once when a stop is already pending; clears it on return.
    void run();
    // A nested run: serves every source until deadline. Returns true when the deadline was
    // reached, false when the loop was stopped meanwhile (the stop stays pending for run()).
    bool runUntil(Clock::time_point deadline);
    bool runFor(std::chrono::milliseconds duration) { return runUntil(Clock::now() + duration); }

    // Ends run() and every nested runUntil(). Safe from any thread.
    void stop();
    bool stopPending() const;

    // SIGTERM and SIGINT stop this loop instead of killing the process. One loop per process
    // owns them; call once, early in main.
    bool stopOnSignals();
    // The signal that last stopped the loop, and the process that sent it (0 for the kernel).
    struct StopSignal {
        int number;
        pid_t sender;
    };
    std::optional<StopSignal> stopSignal() const;

    // True on the thread that made the loop.
    bool onLoopThread() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
