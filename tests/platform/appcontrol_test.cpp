#include "platform/appcontrol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/launcher.h"
#include "testdir.h"

using namespace std::chrono_literals;

namespace {

std::string uniqueBundleId() {
    static int counter = 0;
    return "com.example.keytool.test." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

TEST(AppControl, RunningMeansTheSocketAccepts) {
    std::string id = uniqueBundleId();
    EXPECT_FALSE(platform::isAppRunning(id));
    {
        auto listener = platform::AppCommandListener::create(id, [](std::string, platform::AppReply) {});
        ASSERT_TRUE(listener);
        EXPECT_TRUE(platform::isAppRunning(id));
        std::string error;
        EXPECT_EQ(platform::AppCommandListener::create(id, nullptr, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(platform::isAppRunning(id));
}

TEST(AppControl, CommandIsAnsweredWhenTheAppHasHandledIt) {
    std::string id = uniqueBundleId();
    std::atomic<bool> handled{false};
    std::string received;
    std::thread worker;
    auto listener =
        platform::AppCommandListener::create(id, [&](std::string command, platform::AppReply reply) {
            received = command;
            // Handled later on another thread, as the app's main thread would.
            worker = std::thread([&handled, reply = std::move(reply)]() mutable {
                std::this_thread::sleep_for(50ms);
                handled = true;
                reply.answer();
            });
        });
    ASSERT_TRUE(listener);
    EXPECT_TRUE(platform::sendAppCommand(id, "waitKeyState", 5s));
    EXPECT_TRUE(handled);
    EXPECT_EQ(received, "waitKeyState");
    worker.join();
}

TEST(AppControl, CommandFailsWhenNotRunningUnansweredOrLate) {
    std::string id = uniqueBundleId();
    EXPECT_FALSE(platform::sendAppCommand(id, "waitKeyState", 1s));

    std::vector<platform::AppReply> parked;
    std::atomic<int> mode{0};
    auto listener = platform::AppCommandListener::create(id, [&](std::string, platform::AppReply reply) {
        if (mode == 0) {
            return;  // dropped unanswered
        }
        parked.push_back(std::move(reply));  // never answered in time
    });
    ASSERT_TRUE(listener);
    EXPECT_FALSE(platform::sendAppCommand(id, "waitKeyState", 5s));
    mode = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::sendAppCommand(id, "waitKeyState", 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    listener.reset();
}

TEST(AppControl, OnlyRootOrTheAppsOwnUserMayCommand) {
    struct Case {
        uid_t peer;
        uid_t own;
        bool allowed;
    } cases[] = {
        {0, 1000, true}, {1000, 1000, true}, {1001, 1000, false}, {0, 0, true}, {1000, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::peerAllowed(c.peer, c.own), c.allowed) << c.peer << " -> " << c.own;
    }
}

std::string waitForFile(const std::string& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(Launcher, StartsTheCommandDetachedWithArgumentsTakenLiterally) {
    TestDir dir;  // no login manager files under this root: the app runs as we do
    std::string out = dir.path() + "/launched";
    std::string error;
    ASSERT_TRUE(platform::launchApp(
        std::string(LAUNCH_PROBE) + "  " + out + " $(touch\t" + dir.path() + "/pwned) ;x \"q\"", &error))
        << error;
    std::string own = "sid=" + std::to_string(getsid(0)) + "\n";
    std::string record = waitForFile(out);
    ASSERT_FALSE(record.empty());
    EXPECT_NE(record.substr(0, own.size()), own) << "the app must not stay in the monitor's session";
    EXPECT_EQ(record.substr(record.find('\n') + 1),
              "stdin=other\narg=$(touch\narg=" + dir.path() + "/pwned)\narg=;x\narg=\"q\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

TEST(Launcher, MissingProgramOrEmptyCommandIsAnError) {
    std::string error;
    EXPECT_FALSE(platform::launchApp("/nonexistent/ZORVVOKTKeyTool", &error));
    EXPECT_NE(error.find("/nonexistent/ZORVVOKTKeyTool"), std::string::npos) << error;
    EXPECT_FALSE(platform::launchApp(" \t ", &error));
}

TEST(Launcher, ActiveGraphicalSessionIsReadFromTheSeat) {
    TestDir dir;
    auto put = [&](const std::string& rel, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(dir.path() + rel).parent_path());
        std::ofstream(dir.path() + rel) << content;
    };
    EXPECT_FALSE(platform::activeSeatSession());
    put("/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n");
    put("/run/systemd/sessions/c2", "UID=1000\nUSER=alice\nACTIVE=1\nTYPE=x11\nDISPLAY=:1\n");
    auto session = platform::activeSeatSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->uid, 1000u);
    EXPECT_EQ(session->display, ":1");
    put("/run/systemd/sessions/c2", "UID=1000\nTYPE=tty\n");
    EXPECT_FALSE(platform::activeSeatSession()) << "a text console has no display to start the app on";
    put("/run/systemd/seats/seat0", "ACTIVE=../../etc/passwd\n");
    EXPECT_FALSE(platform::activeSeatSession());
}

}  // namespace
