#include "platform/childwait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

pid_t spawn(int exitCode, bool hang = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (hang) {
            ::pause();
        }
        _exit(exitCode);
    }
    return pid;
}

TEST(ChildWatch, ReportsHowTheChildEnded) {
    struct Case {
        int code;
        bool succeeded;
        const char* said;
    } cases[] = {{0, true, "exited with status 0"}, {3, false, "exited with status 3"}};
    for (const Case& c : cases) {
        platform::ChildWatch child(spawn(c.code));
        ASSERT_GE(child.fd(), 0) << "this kernel has pidfds";
        auto end = child.waitFor(60s);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->succeeded(), c.succeeded);
        EXPECT_EQ(end->describe(), c.said);
        EXPECT_FALSE(child.running());
    }
}

TEST(ChildWatch, AWaitThatRunsOutLeavesTheChildToBeKilledAndReaped) {
    platform::ChildWatch child(spawn(0, true));
    const pid_t pid = child.pid();
    EXPECT_FALSE(child.waitFor(20ms));
    EXPECT_TRUE(child.running());
    platform::ChildExit end = child.kill();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_EQ(end.describe(), "ended by signal 9");
    EXPECT_NE(::kill(pid, 0), 0) << "reaped, not left as a zombie";
}

// Whether thread `tid` of this process sleeps (in the kernel, waiting on something).
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');  // the state follows the command name
    return end != std::string::npos && line.compare(end, 3, ") S") == 0;
}

// The child ends while the wait sleeps, and the wait returns then, well before its bound: the
// bound lies far below the minute after which a wait that misses the child's end looks again.
TEST(ChildWatch, TheWaitWakesWhenTheChildEndsNotAtItsBound) {
    constexpr auto kBound = 10s;
    platform::ChildWatch child(spawn(0, true));
    const pid_t pid = child.pid();
    std::atomic<pid_t> waiter{0};
    std::optional<platform::ChildExit> end;
    std::chrono::steady_clock::duration took{};
    std::thread waiting([&] {
        waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        const auto start = std::chrono::steady_clock::now();
        end = child.waitFor(kBound);
        took = std::chrono::steady_clock::now() - start;
    });
    // Ends the child only once the wait has gone to sleep, so that it has to be woken.
    const auto giveUp = std::chrono::steady_clock::now() + kBound;
    while (!(waiter != 0 && asleep(waiter)) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGTERM);
    waiting.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, SIGTERM);
    EXPECT_LT(took, kBound);
}

TEST(ChildWatch, AChildReapedElsewhereCountsAsEnded) {
    // A host that ignores SIGCHLD has its children reaped by the kernel.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    platform::ChildWatch child(spawn(0));
    auto end = child.waitFor(60s);
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->known);
    EXPECT_FALSE(end->succeeded());
}

TEST(ChildWatch, LeavingScopeKillsAndReapsARunningChild) {
    pid_t pid;
    {
        platform::ChildWatch child(spawn(0, true));
        pid = child.pid();
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildWatch, AReleasedChildIsLeftAlone) {
    platform::ChildWatch child(spawn(0, true));
    const pid_t pid = child.pid();
    child.release();
    EXPECT_EQ(::kill(pid, 0), 0);
    platform::ChildWatch again(pid);
    again.kill();
}

}  // namespace
