#include "platform/childwait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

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

TEST(ChildWatch, TheWaitWakesWhenTheChildEndsNotAtItsBound) {
    platform::ChildWatch child(spawn(0, true));
    const pid_t pid = child.pid();
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    auto end = child.waitFor(std::chrono::hours(1));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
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
