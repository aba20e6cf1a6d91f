#include "platform/childwait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// A child that this process may not signal (another user's, to a process without CAP_KILL): the
// watch's end neither ends it nor waits for it, which would last as long as the child runs.
TEST(ChildWatch, LeavingScopeDoesNotWaitForAChildThatMayNotBeEnded) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "running processes as two other users needs root";
    }
    int hold[2];    // the child runs until the test closes hold[1]
    int report[2];  // the watcher says when the watch has gone, and whether the child ran then
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        ::close(hold[1]);
        ::close(report[0]);
        const pid_t child = ::fork();
        if (child == 0) {
            char byte;
            if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
                [[maybe_unused]] ssize_t n = ::read(hold[0], &byte, 1);
            }
            ::_exit(0);
        }
        // Root no more: no right to signal the child.
        if (child < 0 || ::setresgid(65533, 65533, 65533) != 0 || ::setresuid(65533, 65533, 65533) != 0) {
            ::_exit(1);
        }
        { platform::ChildWatch watch(child); }
        siginfo_t info{};
        const char ran =
            ::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 ? 'r' : 'e';
        [[maybe_unused]] ssize_t n = ::write(report[1], &ran, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(report[1]);
    pollfd done{report[0], POLLIN, 0};
    const bool returned = ::poll(&done, 1, 10'000) == 1;
    ::close(hold[1]);  // the child ends now, and with it a watch that waited for it
    char ran = 0;
    EXPECT_EQ(::read(report[0], &ran, 1), 1);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(returned) << "the watch's end waited for a child it may not end";
    EXPECT_EQ(ran, 'r') << "the child was to run on";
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
