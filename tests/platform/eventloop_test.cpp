/*
 * Tests the event loop's timers, cross-thread tasks, fd sources, nested runs and signal stop.
 * Timers fire by due time and can be cancelled. dispatchAsync queues tasks from other threads onto
 * the loop's thread. runFor nests a run inside a callback, serving every source but the one that
 * is running, and stop() ends nested and outer runs together. Signal stopping is checked in a
 * forked child that a ChildWatch waits on. Most tests bound their run with a guard timer or a
 * stop, so a failure ends the test instead of hanging it.
 */
#include "platform/eventloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/childwait.h"

using namespace std::chrono_literals;
using platform::Clock;
using platform::EventLoop;

namespace {

// The read end is non-blocking, so take() on an empty pipe returns at once instead of stalling the
// loop thread; put() makes the read end readable by writing one byte.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void put() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    void take() {
        char c;
        [[maybe_unused]] ssize_t n = read(fds[0], &c, 1);
    }
};

// Timers are added out of due order on purpose: the 10 ms one must run before the 30 ms one, the
// cancelled 20 ms one never runs, and the 60 ms one stops the loop after both.
TEST(EventLoop, TimersFireInDueOrderAndOneShotsOnce) {
    EventLoop loop;
    std::vector<int> fired;
    loop.addTimer(30ms, [&] { fired.push_back(2); });
    loop.addTimer(10ms, [&] { fired.push_back(1); });
    auto cancelled = loop.addTimer(20ms, [&] { fired.push_back(99); });
    loop.cancelTimer(cancelled);
    loop.addTimer(60ms, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(EventLoop, RepeatingTimerRepeatsUntilCancelled) {
    EventLoop loop;
    int ticks = 0;
    EventLoop::Id id = 0;
    // The callback captures id by reference, so it sees the value stored once addRepeatingTimer
    // returns and can cancel its own timer on the third tick. The 30 ms one-shot leaves time for a
    // fourth tick to show up as ticks == 4 if the cancel failed.
    id = loop.addRepeatingTimer(5ms, [&] {
        if (++ticks == 3) {
            loop.cancelTimer(id);
            loop.addTimer(30ms, [&] { loop.stop(); });
        }
    });
    loop.run();
    EXPECT_EQ(ticks, 3);
}

// Each of two threads posts 200 tasks. Only the loop thread runs them, so seen[t] needs no lock,
// while done is atomic. Tasks from one thread must run in the order they were posted; how the two
// threads' tasks interleave is not checked.
TEST(EventLoop, DispatchAsyncFromOtherThreadsRunsEveryTaskInOrderPerThread) {
    EventLoop loop;
    constexpr int kPerThread = 200;
    std::vector<int> seen[2];
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                loop.dispatchAsync([&, t, i] {
                    seen[t].push_back(i);
                    if (++done == 2 * kPerThread) {
                        loop.stop();
                    }
                });
            }
        });
    }
    loop.addTimer(60s, [&] { loop.stop(); });  // bound the wait
    loop.run();
    for (auto& thread : threads) {
        thread.join();
    }
    // A count below 400 means the 60 s guard stopped the loop before every task had run.
    ASSERT_EQ(done.load(), 2 * kPerThread);
    for (auto& list : seen) {
        ASSERT_EQ(list.size(), std::size_t{kPerThread});
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(list[i], i);
        }
    }
}

TEST(EventLoop, NestedRunServesOtherSourcesButNotTheRunningOne) {
    EventLoop loop;
    Pipe pipe;
    int served = 0;
    int timerEntries = 0;
    int depth = 0;
    int maxDepth = 0;
    loop.addFd(pipe.fds[0], POLLIN, [&](short) {
        pipe.take();
        ++served;
    });
    EventLoop::Id busy = 0;
    // The timer is due every 1 ms, yet inside it a nested runFor(100 ms) must serve the pipe's fd
    // source (served == 1) without calling this timer again. So timerEntries and maxDepth both
    // stay at 1, although the timer falls due many times during those 100 ms.
    busy = loop.addRepeatingTimer(1ms, [&] {
        ++timerEntries;
        maxDepth = std::max(maxDepth, ++depth);
        pipe.put();
        // The busy wait: the fd source is served meanwhile, this timer is not re-entered.
        bool reached = loop.runFor(100ms);
        --depth;
        EXPECT_TRUE(reached);
        loop.cancelTimer(busy);
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(served, 1);
    EXPECT_EQ(timerEntries, 1);
    EXPECT_EQ(maxDepth, 1);
}

// The first posted task posts a second one and then runs a nested 30 ms run. Posted tasks are the
// source that is running, so the second task must wait until the first returns, giving the order
// begins, ends, second.
TEST(EventLoop, PostedTaskIsNotReenteredByItsNestedRun) {
    EventLoop loop;
    std::vector<std::string> order;
    loop.dispatchAsync([&] {
        order.push_back("first begins");
        loop.dispatchAsync([&] {
            order.push_back("second");
            loop.stop();
        });
        loop.runFor(30ms);
        order.push_back("first ends");
    });
    // Only a guard: the second task ends the run, so a slow start cannot stop the nested run early.
    loop.addTimer(10s, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second"}));
}

TEST(EventLoop, StopEndsNestedRunsAndTheOuterRun) {
    EventLoop loop;
    bool nestedResult = true;
    // A detached thread calls stop() 20 ms into a nested runFor(10 s). The nested run must return
    // false, and the outer run must end too. The elapsed time under 5 s shows that the nested run
    // did not wait out its bound.
    loop.addTimer(1ms, [&] {
        std::thread([&] {
            std::this_thread::sleep_for(20ms);
            loop.stop();
        }).detach();
        nestedResult = loop.runFor(10s);
    });
    auto start = Clock::now();
    loop.run();
    EXPECT_FALSE(nestedResult);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(loop.stopPending());  // cleared for the next run
}

TEST(EventLoop, RemovingASourceFromItsOwnCallbackIsSafe) {
    EventLoop loop;
    Pipe pipe;
    int calls = 0;
    EventLoop::Id id = 0;
    // The callback never reads the byte, so the fd stays readable. If removeFd did not take effect
    // from inside the callback, the 30 ms run would call it again and calls would exceed 1.
    id = loop.addFd(pipe.fds[0], POLLIN, [&](short) {
        ++calls;
        loop.removeFd(id);
    });
    pipe.put();
    loop.runFor(30ms);
    EXPECT_EQ(calls, 1);
}

// Runs once per signal number given in INSTANTIATE_TEST_SUITE_P below.
class EventLoopSignal : public testing::TestWithParam<int> {};

// In a child process: the signal stops run() and the program ends normally.
TEST_P(EventLoopSignal, StopsTheLoop) {
    // The child writes to ready only after stopOnSignals succeeds, so the parent's kill cannot
    // arrive before the loop handles the signal.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EventLoop loop;
        // The child's exit code reports the outcome: 2 means the handlers could not be set up, 3
        // means the signal never stopped the loop within 10 s, 4 means the loop reported the wrong
        // signal or a sender other than the parent, and 0 is success.
        if (!loop.stopOnSignals()) {
            _exit(2);
        }
        loop.addTimer(10s, [] { _exit(3); });
        [[maybe_unused]] ssize_t n = write(ready[1], "r", 1);
        loop.run();
        // The loop tells which signal stopped it, and who sent it.
        auto stop = loop.stopSignal();
        _exit(stop && stop->number == GetParam() && stop->sender == getppid() ? 0 : 4);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    platform::ChildWatch watch(child);
    kill(child, GetParam());
    // A nullopt result means the child was still running after 30 s; succeeded() requires exit
    // status 0.
    const std::optional<platform::ChildExit> end = watch.waitFor(30s);
    ASSERT_TRUE(end) << "the loop did not stop";
    EXPECT_TRUE(end->succeeded()) << end->describe();
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, EventLoopSignal, testing::Values(SIGTERM, SIGINT));

}  // namespace
