// The monitor's hot-plug handling and app launcher, observed through stand-ins for the app: one that
// records its launches, one that listens as the running app and records what it is told.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/appcontrol.h"
#include "tests/monitor/monitor_e2e_client.h"
#include "tests/support/e2e_support.h"

namespace {

using monitor_e2e::PortClient;
using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::Process;
using vokt::e2e::readFile;
using vokt::e2e::TempDir;
using vokt::e2e::waitFor;

using monitor_e2e::kHotplugBound;
using monitor_e2e::kNoKey;
using monitor_e2e::kOneKey;
// How long to keep watching before concluding that nothing was launched or sent.
constexpr milliseconds kQuietPeriod{1500};

std::vector<std::string> lines(const std::string& path) {
    return vokt::e2e::linesOf(readFile(path));
}

class HotplugE2E : public ::testing::Test {
  protected:
    TempDir records_{"vokt-hotplug"};
    std::string launches_ = records_.path() + "/launches";
    std::string notices_ = records_.path() + "/notices";
    std::string bundleId_ = vokt::e2e::uniqueName("test.vokt.monitor");
    std::unique_ptr<Process> app_;
    std::unique_ptr<MonitorUnderKey> monitor_;
    std::unique_ptr<PortClient> client_;

    // The app "runs" from here on: it answers on its bundle id's socket.
    void startRunningApp(bool answers = true) {
        app_ = std::make_unique<Process>(std::vector<std::string>{
            vokt::e2e::standinAppProgram(), answers ? "--listen" : "--listen-silent", bundleId_, notices_});
        ASSERT_TRUE(waitFor([&] { return platform::isAppRunning(bundleId_); }, milliseconds(5000)));
    }

    void startMonitor(bool plugged, bool installed = true) {
        MonitorOptions options;
        if (!plugged) {
            options.keyOptions = {"--unplugged"};
        }
        options.settings["KEY_TOOL_BUNDLE_ID"] = bundleId_;
        options.settings["KEY_TOOL_LAUNCH_COMMAND"] =
            installed ? vokt::e2e::standinAppProgram() + " --launched " + launches_
                      : records_.path() + "/not-installed/ZORVVOKTKeyTool";
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        client_ = std::make_unique<PortClient>(monitor_->portPath());
    }

    // The monitor reported `part` (the app's start, a notice, a failure).
    bool said(const std::string& part) {
        return waitFor([&] { return monitor_->output().find(part) != std::string::npos; }, kHotplugBound);
    }

    bool linesWithin(const std::string& path, std::size_t count, milliseconds bound = kHotplugBound) {
        return waitFor([&] { return lines(path).size() >= count; }, bound);
    }

    void unplug() {
        ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
        ASSERT_TRUE(waitFor([&] { return client_->list() == kNoKey; }, kHotplugBound));
    }

    void plug() {
        ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
        ASSERT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound));
    }
};

TEST_F(HotplugE2E, KeyAtStartLaunchesTheAppAndRemovalLaunchesNothing) {
    ASSERT_NO_FATAL_FAILURE(startMonitor(true));
    ASSERT_TRUE(linesWithin(launches_, 1)) << monitor_->output();
    EXPECT_EQ(lines(launches_), std::vector<std::string>{"launched"});
    EXPECT_TRUE(said("key-management app launched")) << monitor_->output();
    // The key is open already: a client gets its handle.
    EXPECT_TRUE(client_->connect("3VOKT ZORV UKEY 02"));

    ASSERT_NO_FATAL_FAILURE(unplug());
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(lines(launches_).size(), 1u);
}

TEST_F(HotplugE2E, RunningAppIsToldOfEveryArrivalAndRemoval) {
    ASSERT_NO_FATAL_FAILURE(startRunningApp());
    ASSERT_NO_FATAL_FAILURE(startMonitor(true));
    ASSERT_TRUE(linesWithin(notices_, 1));
    ASSERT_NO_FATAL_FAILURE(unplug());
    ASSERT_TRUE(linesWithin(notices_, 2));
    ASSERT_NO_FATAL_FAILURE(plug());
    ASSERT_TRUE(linesWithin(notices_, 3));
    EXPECT_EQ(lines(notices_), (std::vector<std::string>{"waitKeyState", "waitKeyState", "waitKeyState"}));
    EXPECT_TRUE(lines(launches_).empty());
    EXPECT_TRUE(said("key-management app told: waitKeyState")) << monitor_->output();
}

TEST_F(HotplugE2E, KeyPluggedLaterIsFoundAndOpened) {
    ASSERT_NO_FATAL_FAILURE(startMonitor(false));
    EXPECT_EQ(client_->list(), kNoKey);
    ASSERT_NO_FATAL_FAILURE(plug());
    ASSERT_TRUE(linesWithin(launches_, 1));
    auto handle = client_->connect("3VOKT ZORV UKEY 02");
    ASSERT_TRUE(handle);
    auto reply = client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->begin() + 8), "00036864");
}

TEST_F(HotplugE2E, AppNotInstalledIsNeitherStartedNorTold) {
    ASSERT_NO_FATAL_FAILURE(startRunningApp());
    ASSERT_NO_FATAL_FAILURE(startMonitor(true, false));
    ASSERT_NO_FATAL_FAILURE(unplug());
    ASSERT_NO_FATAL_FAILURE(plug());
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_TRUE(lines(notices_).empty());
    EXPECT_TRUE(lines(launches_).empty());
    EXPECT_TRUE(said("/not-installed/ZORVVOKTKeyTool is not installed")) << monitor_->output();
    // Said once for the start, the removal and the arrival.
    EXPECT_EQ(vokt::e2e::occurrences(monitor_->output(), "is not installed"), 1u) << monitor_->output();
}

TEST_F(HotplugE2E, QuickUnplugAndReplugEndsWithTheKeyOpen) {
    ASSERT_NO_FATAL_FAILURE(startRunningApp());
    ASSERT_NO_FATAL_FAILURE(startMonitor(true));
    ASSERT_TRUE(linesWithin(notices_, 1));
    // The plug comes while the removal is still being handled: it waits its turn.
    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    ASSERT_TRUE(linesWithin(notices_, 3, kHotplugBound * 2)) << monitor_->output();
    auto handle = client_->connect("3VOKT ZORV UKEY 02");
    ASSERT_TRUE(handle);
    auto reply = client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->begin() + 8), "00036864");
    EXPECT_TRUE(lines(launches_).empty());
}

TEST_F(HotplugE2E, HungAppHoldsTheMonitorOnlyForAWhile) {
    ASSERT_NO_FATAL_FAILURE(startRunningApp(false));
    ASSERT_NO_FATAL_FAILURE(startMonitor(true));
    ASSERT_TRUE(linesWithin(notices_, 1));
    // The monitor gives up waiting for the answer and serves its port and the key again.
    EXPECT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound));
    EXPECT_TRUE(monitor_->running());
    EXPECT_TRUE(said("key-management app did not take waitKeyState")) << monitor_->output();
}

// The app handed to the seat user's service manager, which never answers (a systemd-run that only
// sleeps): the monitor goes on answering its port at once while the launch waits beside it.
TEST_F(HotplugE2E, AServiceManagerThatNeverAnswersHoldsUpNoRequest) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "handing the app to another user's service manager needs root";
    }
    ASSERT_NO_FATAL_FAILURE(startMonitor(false));
    // The seat user (nobody), its service manager's socket and a systemd-run that never ends.
    const std::string root = monitor_->root();
    ASSERT_EQ(chmod(monitor_->tempDir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(records_.path().c_str(), 0777), 0);
    monitor_->setSessions({vokt::e2e::loginSession(65534)});
    const std::string manager = root + "/run/user/65534/systemd/private";
    std::filesystem::create_directories(std::filesystem::path(manager).parent_path());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", manager.c_str());
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << manager;
    const std::string started = records_.path() + "/systemd-run";
    vokt::e2e::writeFile(root + "/usr/bin/systemd-run",
                         "#!/bin/sh\necho started > " + started + "\nexec sleep 600\n");
    ASSERT_EQ(chmod((root + "/usr/bin/systemd-run").c_str(), 0755), 0);

    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    ASSERT_TRUE(waitFor([&] { return !readFile(started).empty(); }, kHotplugBound)) << monitor_->output();
    // Every one answered while systemd-run still sleeps: before the launch gives up on it (after
    // 10 s), which a loop held by the launch would have to wait for.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client_->list(), kOneKey) << i;
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(monitor_->output().find("cannot launch the key-management app"), std::string::npos)
        << "the requests were answered only once the launch was over: " << monitor_->output();
    std::printf("5 list requests during the stalled launch: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
    ::close(socket);
}

}  // namespace
