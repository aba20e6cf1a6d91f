// The tip app program run as its own process, offscreen.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/childwait.h"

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

// The exit status within `bound`, or nullopt while it still runs (the watch kills it when it ends).
std::optional<int> waitExit(platform::ChildWatch& app, std::chrono::milliseconds bound) {
    const std::optional<platform::ChildExit> end = app.waitFor(bound);
    if (!end) {
        return std::nullopt;
    }
    return end->exited ? end->code : 128 + end->signal;
}

TEST(TipAppProgram, ShowsItsWindowAndWaitsForTheUser) {
    platform::ChildWatch app(startTipApp(VOKT_TIPAPP_ROOT));
    ASSERT_GT(app.pid(), 0);
    EXPECT_EQ(waitExit(app, std::chrono::seconds(1)), std::nullopt) << "the app should keep its window open";
}

TEST(TipAppProgram, MissingLayoutEndsWithStatusOne) {
    platform::ChildWatch app(startTipApp(VOKT_TIPAPP_ROOT "/nowhere"));
    ASSERT_GT(app.pid(), 0);
    EXPECT_EQ(waitExit(app, std::chrono::seconds(60)), 1);
}

}  // namespace
