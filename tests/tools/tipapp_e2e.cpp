// The tip app program run as its own process, offscreen.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

extern char** environ;

namespace {

// Starts the program under the given root; returns its pid, or -1.
pid_t startTipApp(const std::string& root) {
    setenv("VOKT_ROOT", root.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string program = VOKT_TIPAPP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    return pid;
}

// The exit status within `ms`, or nullopt while it still runs.
std::optional<int> waitExit(pid_t pid, int ms) {
    int status = 0;
    for (int waited = 0; waited <= ms; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(20 * 1000);
    }
    return std::nullopt;
}

TEST(TipAppProgram, ShowsItsWindowAndWaitsForTheUser) {
    pid_t pid = startTipApp(VOKT_TIPAPP_ROOT);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid, 1000), std::nullopt) << "the app should keep its window open";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(TipAppProgram, MissingLayoutEndsWithStatusOne) {
    pid_t pid = startTipApp(VOKT_TIPAPP_ROOT "/nowhere");
    ASSERT_GT(pid, 0);
    auto status = waitExit(pid, 10000);
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, 1);
}

}  // namespace
