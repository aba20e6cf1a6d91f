#include "platform/appcontrol.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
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

// What the file at `path` holds once it is there (waited for within a bound).
std::string waitForFile(const std::string& path) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !std::filesystem::exists(path) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A launch for `seat` run on a loop of its own to its outcome (bounded).
platform::LaunchOutcome launch(const std::string& command,
                               const std::optional<platform::SeatSession>& seat = std::nullopt,
                               std::chrono::milliseconds bound = platform::kUserManagerTimeout) {
    platform::EventLoop loop;
    std::optional<platform::LaunchOutcome> outcome;
    platform::launchApp(
        loop, command, seat, [&](const platform::LaunchOutcome& o) { outcome = o; }, bound);
    const auto end = platform::Clock::now() + bound + 10s;
    while (!outcome && platform::Clock::now() < end) {
        loop.runFor(20ms);
    }
    return outcome.value_or(platform::LaunchOutcome{false, "no outcome", {}});
}

TEST(Launcher, StartsTheCommandDetachedWithArgumentsTakenLiterally) {
    TestDir dir;  // nobody at the seat: the app runs as we do
    std::string out = dir.path() + "/launched";
    const platform::LaunchOutcome outcome =
        launch(std::string(LAUNCH_PROBE) + "  " + out + " $(touch\t" + dir.path() + "/pwned) ;x \"q\"");
    ASSERT_TRUE(outcome.started) << outcome.error;
    std::string own = "sid=" + std::to_string(getsid(0)) + "\n";
    std::string record = waitForFile(out);
    ASSERT_FALSE(record.empty());
    EXPECT_NE(record.substr(0, own.size()), own) << "the app must not stay in the monitor's session";
    EXPECT_EQ(record.substr(record.find('\n') + 1),
              "stdin=other\narg=$(touch\narg=" + dir.path() + "/pwned)\narg=;x\narg=\"q\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

// A program named without a folder is looked for in PATH's absolute folders only: an empty element
// or a relative one would run whatever stands under that name in the working folder, root's too.
TEST(Launcher, AProgramIsLookedForInPathsAbsoluteFoldersOnly) {
    TestDir dir;
    const std::string bin = dir.path() + "/bin";
    const std::string work = dir.path() + "/work";
    for (const std::string& folder : {bin, work}) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/vokt-probe") << "#!/bin/sh\n";
        std::filesystem::permissions(folder + "/vokt-probe", std::filesystem::perms(0755));
    }
    std::ofstream(bin + "/vokt-not-runnable") << "#!/bin/sh\n";
    const std::string ownDir = std::filesystem::current_path();
    const char* ownPath = std::getenv("PATH");
    const std::string savedPath = ownPath != nullptr ? ownPath : "";
    std::filesystem::current_path(work);
    struct Case {
        std::string path;
        std::string program;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"", "vokt-probe", std::nullopt},
        {":/nonexistent", "vokt-probe", std::nullopt},
        {".", "vokt-probe", std::nullopt},
        {"../work", "vokt-probe", std::nullopt},
        {"::" + bin, "vokt-probe", bin + "/vokt-probe"},
        {"/nonexistent:" + bin + ":.", "vokt-probe", bin + "/vokt-probe"},
        {bin, "vokt-not-runnable", std::nullopt},
        {bin, "vokt-missing", std::nullopt},
        {"", work + "/vokt-probe", work + "/vokt-probe"},
        {"", bin + "/vokt-not-runnable", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path + " " + c.program);
        setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(platform::findProgram(c.program), c.found);
    }
    setenv("PATH", savedPath.c_str(), 1);
    std::filesystem::current_path(ownDir);
}

TEST(Launcher, MissingProgramOrEmptyCommandIsAnError) {
    const platform::LaunchOutcome missing = launch("/nonexistent/ZORVVOKTKeyTool");
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("/nonexistent/ZORVVOKTKeyTool"), std::string::npos) << missing.error;
    EXPECT_FALSE(launch(" \t ").started);
}

// A root tree for a seat user's graphical session, and optionally the seat user's service manager
// and systemd-run.
class SeatRoot {
  public:
    explicit SeatRoot(uid_t user) : user_(user) {}

    const std::string& path() const { return dir_.path(); }
    // The session in front at the seat.
    platform::SeatSession seat() const { return platform::SeatSession{user_, ":1", {}}; }

    void put(const std::string& rel, const std::string& content, std::filesystem::perms mode = {}) {
        const std::filesystem::path file(dir_.path() + rel);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << content;
        if (mode != std::filesystem::perms{}) {
            std::filesystem::permissions(file, mode);
        }
    }

    // The user manager's socket, where systemd-run --user finds it.
    void startUserManager() {
        const std::string socketPath =
            dir_.path() + "/run/user/" + std::to_string(user_) + "/systemd/private";
        std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
        managerSocket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(::bind(managerSocket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socketPath;
    }

    // A stand-in for systemd-run; `script` is the body of a shell script.
    void installSystemdRun(const std::string& script) {
        put("/usr/bin/systemd-run", "#!/bin/sh\n" + script, std::filesystem::perms(0755));
    }

    ~SeatRoot() {
        if (managerSocket_ >= 0) {
            ::close(managerSocket_);
        }
    }

  private:
    TestDir dir_;
    uid_t user_;
    int managerSocket_ = -1;
};

TEST(Launcher, RouteFollowsWhoRunsTheMonitorAndWhoSitsAtTheSeat) {
    using platform::LaunchRoute;
    struct Case {
        const char* what;
        uid_t self;
        std::optional<uid_t> seatUser;
        bool userManager;
        bool systemdRun;
        LaunchRoute route;
    };
    const Case cases[] = {
        {"root, the seat user's manager runs", 0, 1000, true, true, LaunchRoute::InUserManager},
        {"root, no user manager", 0, 1000, false, true, LaunchRoute::AsSeatUser},
        {"root, no systemd-run", 0, 1000, true, false, LaunchRoute::AsSeatUser},
        {"root, no graphical session", 0, std::nullopt, true, true, LaunchRoute::AsSelf},
        {"root's own session", 0, 0, true, true, LaunchRoute::AsSelf},
        {"the desktop user runs the monitor", 1000, 1000, true, true, LaunchRoute::AsSelf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeatRoot root(c.seatUser.value_or(1000));
        if (c.userManager) {
            ASSERT_NO_FATAL_FAILURE(root.startUserManager());
        }
        if (c.systemdRun) {
            root.installSystemdRun("exit 0\n");
        }
        std::optional<platform::SeatSession> seat;
        if (c.seatUser) {
            seat = root.seat();
        }
        EXPECT_EQ(platform::launchRoute(c.self, seat), c.route);
        EXPECT_EQ(platform::appUser(c.self, seat), c.route == LaunchRoute::AsSelf ? c.self : *c.seatUser);
    }
    SeatRoot root(1000);
    root.put("/run/user/1000/systemd/private", "");
    root.installSystemdRun("exit 0\n");
    EXPECT_EQ(platform::launchRoute(0, root.seat()), LaunchRoute::AsSeatUser)
        << "a plain file is no user manager";
}

// As root, the app goes to the seat user's own service manager: systemd-run runs as that user,
// finds the manager through XDG_RUNTIME_DIR and takes the command word for word. The monitor's
// environment (its display included) stays behind: the app gets the session's from the manager.
TEST(Launcher, RootHandsTheAppToTheSeatUsersServiceManager) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to the seat user needs root";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t user = nobody->pw_uid;
    SeatRoot root(user);
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const std::string records = root.path() + "/records";
    std::filesystem::create_directories(records);
    std::filesystem::permissions(records, std::filesystem::perms::all);
    ASSERT_NO_FATAL_FAILURE(root.startUserManager());
    const std::string record = records + "/systemd-run";
    root.installSystemdRun(
        "{ id -u; echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\"; echo \"DISPLAY=${DISPLAY-unset}\";"
        " printf '%s\\n' \"$@\"; } > " +
        record + "\nexit 0\n");
    const char* display = getenv("DISPLAY");
    const std::optional<std::string> ownDisplay =
        display ? std::optional<std::string>(display) : std::nullopt;
    setenv("DISPLAY", ":99", 1);

    const std::string command = std::string(LAUNCH_PROBE) + " " + records + "/app $(touch x) ;y";
    const platform::LaunchOutcome launched = launch(command, root.seat());
    if (ownDisplay) {
        setenv("DISPLAY", ownDisplay->c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    ASSERT_TRUE(launched.started) << launched.error;
    const std::string expected = std::to_string(user) + "\nXDG_RUNTIME_DIR=" + root.path() + "/run/user/" +
                                 std::to_string(user) + "\nDISPLAY=unset\n--user\n--quiet\n--collect\n" +
                                 "--property=Type=exec\n--setenv=VOKT_ROOT=" + root.path() +
                                 "\n--setenv=VOKT_RUNTIME_DIR=" + root.path() + "/run\n--\n" + LAUNCH_PROBE +
                                 "\n" + records + "/app\n$(touch\nx)\n;y\n";
    EXPECT_EQ(waitForFile(record), expected);
    EXPECT_NE(launched.how.find("nobody"), std::string::npos) << launched.how;

    // The manager could not start the app: systemd-run says so, and so does the launch.
    root.installSystemdRun("exit 3\n");
    const platform::LaunchOutcome refused = launch(command, root.seat());
    EXPECT_FALSE(refused.started);
    EXPECT_NE(refused.error.find("exited with status 3"), std::string::npos) << refused.error;
}

// A service manager that never answers: the loop goes on serving while systemd-run waits, and once
// the bound has passed it is killed and the launch reported failed.
TEST(Launcher, AServiceManagerThatNeverAnswersHoldsNeitherTheLoopNorAProcess) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to the seat user needs root";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    SeatRoot root(nobody->pw_uid);
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const std::string records = root.path() + "/records";
    std::filesystem::create_directories(records);
    std::filesystem::permissions(records, std::filesystem::perms::all);
    ASSERT_NO_FATAL_FAILURE(root.startUserManager());
    root.installSystemdRun("echo $$ > " + records + "/pid\nexec sleep 600\n");

    platform::EventLoop loop;
    std::optional<platform::LaunchOutcome> outcome;
    platform::launchApp(
        loop, std::string(LAUNCH_PROBE) + " " + records + "/app", root.seat(),
        [&](const platform::LaunchOutcome& o) { outcome = o; }, 2000ms);
    EXPECT_FALSE(outcome) << "launchApp returned before systemd-run ended";
    // The loop's other work goes on meanwhile: a task posted now runs before the launch ends.
    std::optional<bool> servedBeforeTheEnd;
    loop.dispatchAsync([&] { servedBeforeTheEnd = !outcome; });
    const auto end = platform::Clock::now() + 30s;
    while (!outcome && platform::Clock::now() < end) {
        loop.runFor(20ms);
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->started);
    EXPECT_NE(outcome->error.find("did not finish within 2 s"), std::string::npos) << outcome->error;
    EXPECT_EQ(servedBeforeTheEnd, std::optional<bool>(true));
    const std::string pid = waitForFile(records + "/pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "systemd-run is still there";
}

}  // namespace
