// The monitor's hot-plug handling and app launcher, observed through stand-ins for the app: one that
// records its launches, one that listens as the running app and records what it is told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/appcontrol.h"
#include "platform/files.h"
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

using monitor_e2e::kEntry;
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
    std::optional<bool> appAnswers_;
    std::unique_ptr<Process> app_;
    std::unique_ptr<MonitorUnderKey> monitor_;
    std::unique_ptr<PortClient> client_;

    // A monitor that starts the stand-in app `app` as `seatUser`, the user at the seat; the app
    // writes each notice it takes to `notices`.
    MonitorOptions standinAppOptions(const std::string& app,
                                     const std::string& notices,
                                     uid_t seatUser) const {
        MonitorOptions options;
        options.settings["KEY_TOOL_BUNDLE_ID"] = bundleId_;
        options.settings["KEY_TOOL_LAUNCH_COMMAND"] = app + " --listen " + bundleId_ + " " + notices;
        options.sessions = {vokt::e2e::loginSession(seatUser)};
        return options;
    }

    // From the monitor's start on the app "runs": it answers (or not) on its bundle id's socket in
    // the runtime folder of this test's user, whom the monitor starts it for (at the seat).
    void startRunningApp(bool answers = true) { appAnswers_ = answers; }

    void startMonitor(bool plugged, bool installed = true) {
        MonitorOptions options;
        if (appAnswers_) {
            options.beforeStart = [this](MonitorUnderKey& monitor) {
                app_ = std::make_unique<Process>(
                    std::vector<std::string>{vokt::e2e::standinAppProgram(),
                                             *appAnswers_ ? "--listen" : "--listen-silent", bundleId_,
                                             notices_},
                    monitor.clientEnv());
                const std::string socket = monitor.appSocketPath(bundleId_, geteuid());
                EXPECT_TRUE(
                    waitFor([&] { return platform::isAppRunning(socket, geteuid()); }, milliseconds(5000)));
            };
        }
        if (!plugged) {
            options.keyOptions = {"--unplugged"};
        }
        // This test's user in front at the seat: a monitor run as root starts the app for that user.
        options.sessions = {vokt::e2e::loginSession(geteuid())};
        options.settings["KEY_TOOL_BUNDLE_ID"] = bundleId_;
        options.settings["KEY_TOOL_LAUNCH_COMMAND"] =
            installed ? vokt::e2e::standinAppProgram() + " --launched " + launches_
                      : records_.path() + "/not-installed/ZORVVOKTKeyTool";
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        client_ = std::make_unique<PortClient>(monitor_->portPath());
    }

    // The seat user's service manager, as far as the monitor looks for it (its socket in the user's
    // runtime folder under `root`), and a stand-in for systemd-run there whose body is `script`.
    static void fakeUserManager(const std::string& root, uid_t user, const std::string& script) {
        const std::string manager = root + "/run/user/" + std::to_string(user) + "/systemd/private";
        std::filesystem::create_directories(std::filesystem::path(manager).parent_path());
        const platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", manager.c_str());
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << manager;
        vokt::e2e::writeFile(root + "/usr/bin/systemd-run", "#!/bin/sh\n" + script);
        ASSERT_EQ(::chmod((root + "/usr/bin/systemd-run").c_str(), 0755), 0);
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

    // With the key in and the app started by the monitor (writing to `notices`): three rounds of
    // unplug and plug, each seen by an honest client within 2 s and told to the app.
    void seeEveryUnplugAndPlug(const std::string& notices, const char* what) {
        constexpr milliseconds kSeen{2000};
        ASSERT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound)) << monitor_->output();
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
            EXPECT_TRUE(waitFor([&] { return client_->list() == kNoKey; }, kSeen)) << monitor_->output();
            ASSERT_TRUE(linesWithin(notices, 2 * round - 1)) << monitor_->output();

            const auto plugged = std::chrono::steady_clock::now();
            ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
            std::optional<std::string> handle;
            EXPECT_TRUE(waitFor([&] { return (handle = client_->connect(kEntry)).has_value(); }, kSeen))
                << monitor_->output();
            const auto usable = std::chrono::steady_clock::now() - plugged;
            std::printf("%s: plugged to usable in %lld ms\n", what,
                        static_cast<long long>(std::chrono::duration_cast<milliseconds>(usable).count()));
            if (handle) {
                client_->disconnect(*handle);
            }
            ASSERT_TRUE(linesWithin(notices, 2 * round)) << monitor_->output();
        }
        EXPECT_EQ(lines(notices), std::vector<std::string>(6, "waitKeyState"));
        EXPECT_EQ(monitor_->output().find("did not take"), std::string::npos) << monitor_->output();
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
    const std::string started = records_.path() + "/systemd-run";
    ASSERT_NO_FATAL_FAILURE(fakeUserManager(root, 65534, "echo started > " + started + "\nexec sleep 600\n"));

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
}

// The state letter of a process ('T' when stopped, 'Z' when it ended and waits to be reaped); 0
// when there is no such process.
char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// How long one list request takes to be answered (nothing when it is not, within 30 s).
std::optional<milliseconds> timedList(PortClient& client) {
    const auto asked = std::chrono::steady_clock::now();
    if (client.list() != kOneKey) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
}

// The seat user stops the systemd-run that the monitor started as that user (a socket at the user
// manager's place is all it takes to have that route chosen). The monitor has no CAP_KILL and cannot
// end it: it serves its port meanwhile, gives the child up at its bound (10 s), says so once, goes
// on serving, and reaps the child once it ends (here on SIGCONT).
TEST_F(HotplugE2E, ASeatUsersStoppedChildHoldsUpNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a child as the seat user needs root";
    }
    ASSERT_NO_FATAL_FAILURE(startMonitor(false));
    const std::string root = monitor_->root();
    ASSERT_EQ(chmod(monitor_->tempDir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);
    monitor_->setSessions({vokt::e2e::loginSession(65534)});
    const std::string pidFile = vokt::e2e::sharedFile(records_.path() + "/systemd-run.pid");
    ASSERT_NO_FATAL_FAILURE(
        fakeUserManager(root, 65534, "echo $$ > " + pidFile + "\nkill -STOP $$\nexit 0\n"));

    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    ASSERT_TRUE(waitFor([&] { return !readFile(pidFile).empty(); }, kHotplugBound)) << monitor_->output();
    const pid_t child = std::stoi(readFile(pidFile));
    ASSERT_TRUE(waitFor([&] { return processState(child) == 'T'; }, milliseconds(5000)));

    const std::optional<milliseconds> before = timedList(*client_);
    EXPECT_TRUE(before) << "no answer while the child is stopped";
    ASSERT_TRUE(waitFor(
        [&] { return monitor_->output().find("did not finish within 10 s: given up") != std::string::npos; },
        milliseconds(30000)))
        << monitor_->output();
    const std::optional<milliseconds> after = timedList(*client_);
    EXPECT_TRUE(after) << "no answer once the child was given up";
    EXPECT_EQ(processState(child), 'T') << "the child was to stay stopped: the monitor may not end it";
    EXPECT_EQ(vokt::e2e::occurrences(monitor_->output(), "cannot launch the key-management app"), 1u)
        << monitor_->output();
    std::printf(
        "list answered while the seat user's child is stopped: %lld ms before its bound, %lld ms after\n",
        static_cast<long long>(before.value_or(milliseconds(-1)).count()),
        static_cast<long long>(after.value_or(milliseconds(-1)).count()));

    ASSERT_EQ(::kill(child, SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return processState(child) == '\0'; }, milliseconds(10000)))
        << "the child ended and was not reaped (state " << processState(child) << ")";
    EXPECT_TRUE(monitor_->running());
}

// What the app holds when the monitor (root, with the unit's rights) starts it for the seat user,
// directly and through the user's service manager (a systemd-run that runs the app itself): its
// own 0, 1 and 2, all on /dev/null, and nothing of the monitor's (its log, its port, the key lock,
// libusb's descriptors).
TEST_F(HotplugE2E, TheAppStartedForTheSeatUserHoldsNoneOfTheMonitorsDescriptors) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting the app as the seat user needs root";
    }
    constexpr uid_t kSeatUser = 65534;
    ASSERT_EQ(::chmod(records_.path().c_str(), 0711), 0);
    const std::string app = vokt::e2e::runnableCopy(vokt::e2e::standinAppProgram(), records_.path() + "/bin");
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "through the user's service manager" : "directly");
        const std::string list =
            vokt::e2e::sharedFile(records_.path() + "/descriptors" + (manager ? "-manager" : "-direct"));
        MonitorOptions options;
        options.sessions = {vokt::e2e::loginSession(kSeatUser)};
        options.settings["KEY_TOOL_BUNDLE_ID"] = bundleId_;
        options.settings["KEY_TOOL_LAUNCH_COMMAND"] = app + " --descriptors " + list;
        options.beforeStart = [&](MonitorUnderKey& monitor) {
            ASSERT_EQ(::chmod(monitor.tempDir().c_str(), 0711), 0);
            if (manager) {
                // systemd-run's options up to "--", then the app in its place.
                ASSERT_NO_FATAL_FAILURE(
                    fakeUserManager(monitor.root(), kSeatUser,
                                    "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n"));
            }
        };
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        ASSERT_TRUE(waitFor([&] { return readFile(list).find("end\n") != std::string::npos; }, kHotplugBound))
            << monitor_->output();
        EXPECT_EQ(readFile(list), "0 /dev/null\n1 /dev/null\n2 /dev/null\nend\n") << monitor_->output();
        EXPECT_TRUE(said(manager ? "by the user's service manager" : "on the seat's display"))
            << monitor_->output();
        std::printf("the app's descriptors (%s):\n%s", manager ? "user manager" : "direct",
                    readFile(list).c_str());
        monitor_.reset();
    }
}

// A text console has no display to show the app on: with only such a session in front, a monitor
// running as root has no one to start the app for. It starts nothing, not as itself either, and
// says so once however often the key comes.
TEST_F(HotplugE2E, WithATextConsoleInFrontRootStartsNoApp) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "an ordinary user's monitor starts the app as that user";
    }
    vokt::e2e::LoginSession console = vokt::e2e::loginSession(65534);
    console.type = "tty";
    console.display.clear();
    MonitorOptions options;
    options.sessions = {console};
    options.settings["KEY_TOOL_BUNDLE_ID"] = bundleId_;
    options.settings["KEY_TOOL_LAUNCH_COMMAND"] = vokt::e2e::standinAppProgram() + " --launched " + launches_;
    monitor_ = std::make_unique<MonitorUnderKey>(options);
    ASSERT_TRUE(monitor_->ready()) << monitor_->error();
    client_ = std::make_unique<PortClient>(monitor_->portPath());
    const char* const nobody = "no one is at the seat's graphical session";
    EXPECT_TRUE(said(nobody)) << monitor_->output();
    ASSERT_NO_FATAL_FAILURE(unplug());
    ASSERT_NO_FATAL_FAILURE(plug());
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_TRUE(lines(launches_).empty()) << monitor_->output();
    EXPECT_EQ(monitor_->output().find("key-management app launched"), std::string::npos)
        << monitor_->output();
    EXPECT_EQ(vokt::e2e::occurrences(monitor_->output(), nobody), 1u) << monitor_->output();
}

// The seat switched from the graphical session of the user whose app runs to another user's text
// console: the app is told of the removal and of the arrival all the same. Only a start needs a
// graphical session in front; the running app needs none.
TEST_F(HotplugE2E, ARunningAppIsToldWhileATextConsoleIsInFront) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "an ordinary user's monitor tells that user's app whoever is in front";
    }
    ASSERT_NO_FATAL_FAILURE(startRunningApp());
    ASSERT_NO_FATAL_FAILURE(startMonitor(true));
    ASSERT_TRUE(linesWithin(notices_, 1)) << monitor_->output();
    vokt::e2e::LoginSession away = vokt::e2e::loginSession(geteuid());
    away.active = false;
    vokt::e2e::LoginSession console = vokt::e2e::loginSession(65534, "c2");
    console.type = "tty";
    console.display.clear();
    monitor_->setSessions({away, console});

    ASSERT_NO_FATAL_FAILURE(unplug());
    ASSERT_TRUE(linesWithin(notices_, 2)) << monitor_->output();
    ASSERT_NO_FATAL_FAILURE(plug());
    ASSERT_TRUE(linesWithin(notices_, 3)) << monitor_->output();
    EXPECT_EQ(lines(notices_), (std::vector<std::string>{"waitKeyState", "waitKeyState", "waitKeyState"}));
    EXPECT_TRUE(lines(launches_).empty()) << monitor_->output();
}

// The process listening at a socket, as the kernel recorded it; -1 when nothing accepts there.
pid_t listenerPid(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool found = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return found ? peer.pid : -1;
}

// The app that the monitor started detached, listening at `socket`: stopped at the latest when the
// test ends (while its socket is still there to find it by).
struct DetachedApp {
    std::string socket;
    ~DetachedApp() { stop(); }
    void stop() {
        const pid_t pid = listenerPid(socket);
        // A link there may still lead to a listener of the test's own.
        if (pid > 0 && pid != ::getpid() && ::kill(pid, SIGTERM) == 0) {
            waitFor([pid] { return ::kill(pid, 0) != 0; }, milliseconds(10000));
        }
    }
};

// The app as the seat user runs it, started by the monitor (as root, with the unit's rights), told
// of every arrival and removal. A local user who is neither root nor at the seat got there first:
// it listens under the app's old abstract name and tries to make the app's socket and its lock
// wherever it can. It is not taken for the app: the real app is started and told, and an honest
// client sees each plug and unplug within 2 s, as with nobody in the way.
TEST_F(HotplugE2E, AnImpostorOfTheAppNeitherKeepsTheAppOutNorHoldsUpTheKey) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting the app as the seat user and the impostor as another need root";
    }
    constexpr uid_t kSeatUser = 65534;  // has a passwd entry, which a start as that user needs
    constexpr uid_t kImpostor = 4242;
    ASSERT_EQ(::chmod(records_.path().c_str(), 0711), 0);
    const std::string app = vokt::e2e::runnableCopy(vokt::e2e::standinAppProgram(), records_.path() + "/bin");
    for (bool impostor : {true, false}) {
        SCOPED_TRACE(impostor ? "with an impostor" : "with nobody in the way");
        const std::string notices =
            vokt::e2e::sharedFile(records_.path() + "/notices" + (impostor ? "1" : "0"));
        const std::string squatted = vokt::e2e::sharedFile(records_.path() + "/squatted");
        std::unique_ptr<Process> squatter;
        MonitorOptions options = standinAppOptions(app, notices, kSeatUser);
        options.beforeStart = [&](MonitorUnderKey& monitor) {
            ASSERT_EQ(::chmod(monitor.tempDir().c_str(), 0711), 0);
            if (!impostor) {
                return;
            }
            monitor.userRuntimeDir(kImpostor);  // logged in elsewhere: a folder of its own
            const std::string id = std::to_string(kImpostor);
            squatter = std::make_unique<Process>(
                std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                         "--clear-groups", "--", app, "--squat", bundleId_,
                                         std::to_string(kSeatUser), squatted},
                monitor.clientEnv());
            ASSERT_TRUE(waitFor([&] { return readFile(squatted).find("squatting") != std::string::npos; },
                                milliseconds(10000)))
                << readFile(squatted);
        };
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        client_ = std::make_unique<PortClient>(monitor_->portPath());
        const std::string socket = monitor_->appSocketPath(bundleId_, kSeatUser);
        DetachedApp started{socket};
        if (impostor) {
            const std::string said = readFile(squatted);
            EXPECT_NE(said.find("abstract ok"), std::string::npos) << said;
            EXPECT_NE(said.find("socket " + socket + " fail Permission denied"), std::string::npos) << said;
            EXPECT_NE(said.find("lock " + socket + ".lock fail Permission denied"), std::string::npos)
                << said;
        }

        // The key was in at the start: the app is started as the seat user.
        ASSERT_TRUE(waitFor([&] { return platform::isAppRunning(socket, kSeatUser); }, kHotplugBound))
            << monitor_->output();
        EXPECT_EQ(platform::probeApp(socket, kSeatUser).listener, kSeatUser);
        ASSERT_NO_FATAL_FAILURE(seeEveryUnplugAndPlug(notices, impostor ? "impostor" : "clean"));
        // The monitor first: it would start again an app that ends soon after an arrival.
        monitor_->stop();
        started.stop();
        monitor_.reset();
    }
}

// The seat user puts a link at the app's name, to a socket that only root can reach (a listener of
// root's in a folder of root's). The monitor, as root, could connect there and take root's listener
// for the app: it neither connects there nor waits for it, but starts the real app as the seat
// user, which is told of every arrival and removal while an honest client sees each within 2 s.
TEST_F(HotplugE2E, ALinkAtTheAppsNameToASocketOfRootsNeitherReachesItNorKeepsTheAppOut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting the app as the seat user needs root";
    }
    constexpr uid_t kSeatUser = 65534;
    ASSERT_EQ(::chmod(records_.path().c_str(), 0711), 0);
    const std::string app = vokt::e2e::runnableCopy(vokt::e2e::standinAppProgram(), records_.path() + "/bin");
    const std::string notices = vokt::e2e::sharedFile(records_.path() + "/notices");
    const std::string rootOnly = records_.path() + "/root";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    const std::string target = rootOnly + "/listener";
    DetachedApp started;  // declared first: gone last, once root's listener no longer answers at the link
    const platform::FileDescriptor rootListener(
        ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", target.c_str());
    ASSERT_EQ(::bind(rootListener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << target;
    ASSERT_EQ(::listen(rootListener.get(), 16), 0);
    // Whether anyone connected to root's listener (a connection closed since still waits to be taken).
    auto rootListenerReached = [&] {
        const int connection = ::accept4(rootListener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            ::close(connection);
        }
        return connection >= 0;
    };

    MonitorOptions options = standinAppOptions(app, notices, kSeatUser);
    options.beforeStart = [&](MonitorUnderKey& monitor) {
        ASSERT_EQ(::chmod(monitor.tempDir().c_str(), 0711), 0);
        const std::string link = monitor.appSocketPath(bundleId_, kSeatUser);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
        ASSERT_EQ(::lchown(link.c_str(), kSeatUser, kSeatUser), 0);
    };
    monitor_ = std::make_unique<MonitorUnderKey>(options);
    ASSERT_TRUE(monitor_->ready()) << monitor_->error();
    client_ = std::make_unique<PortClient>(monitor_->portPath());
    const std::string socket = monitor_->appSocketPath(bundleId_, kSeatUser);
    started.socket = socket;

    // The key was in at the start: the link is told apart and the app started in its place.
    EXPECT_TRUE(said("is a symbolic link, not the app's socket")) << monitor_->output();
    ASSERT_TRUE(waitFor([&] { return platform::isAppRunning(socket, kSeatUser); }, kHotplugBound))
        << monitor_->output();
    EXPECT_EQ(platform::probeApp(socket, kSeatUser).listener, kSeatUser);
    EXPECT_FALSE(rootListenerReached()) << "the monitor connected to root's listener through the link";
    ASSERT_NO_FATAL_FAILURE(seeEveryUnplugAndPlug(notices, "link to root's"));
    EXPECT_FALSE(rootListenerReached()) << "the monitor connected to root's listener through the link";
    // The monitor first: it would start again an app that ends soon after an arrival.
    monitor_->stop();
    started.stop();
    monitor_.reset();
}

// An app of the right user that takes waitKeyState and never answers: the port goes on answering
// at once while the notice waits for it, which ends at its bound; the notices after it keep their
// order.
TEST_F(HotplugE2E, AnAppThatNeverAnswersHoldsUpNoRequest) {
    ASSERT_NO_FATAL_FAILURE(startRunningApp(false));
    ASSERT_NO_FATAL_FAILURE(startMonitor(true));
    ASSERT_TRUE(linesWithin(notices_, 1)) << monitor_->output();
    const auto begin = std::chrono::steady_clock::now();
    milliseconds slowest{0};
    for (int i = 0; i < 10; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(client_->list(), kOneKey) << i;
        slowest = std::max(
            slowest, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked));
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(monitor_->output().find("did not take"), std::string::npos)
        << "the requests were answered only once the notice was over: " << monitor_->output();
    std::printf("10 list requests while the app keeps its answer: %lld ms, the slowest %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()),
                static_cast<long long>(slowest.count()));
    // The removal waits for the first notice's end, then is told in turn.
    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    EXPECT_TRUE(waitFor([&] { return client_->list() == kNoKey; }, kHotplugBound)) << monitor_->output();
    EXPECT_TRUE(said("key-management app did not take waitKeyState within 5000 ms")) << monitor_->output();
    EXPECT_TRUE(linesWithin(notices_, 2)) << monitor_->output();
}

}  // namespace
