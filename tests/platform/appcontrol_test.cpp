#include "platform/appcontrol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/launcher.h"
#include "platform/settings.h"
#include "testdir.h"

using namespace std::chrono_literals;

namespace {

std::string uniqueBundleId() {
    static int counter = 0;
    return "com.example.keytool.test." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// A private tree with this user's runtime folder in it, as a login makes it (its own, 0700).
class AppTree {
  public:
    AppTree() { makeRuntimeDir(geteuid()); }
    const std::string& path() const { return dir_.path(); }
    std::string makeRuntimeDir(uid_t uid) {
        const std::string folder = platform::userRuntimeDir(uid);
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
        return folder;
    }
    // Where this user's app listens.
    std::string socket(const std::string& bundleId) const {
        return platform::appSocketPath(bundleId, geteuid());
    }

  private:
    TestDir dir_;
};

TEST(AppControl, RunningMeansTheSocketInTheUsersFolderAccepts) {
    AppTree tree;
    const std::string path = tree.socket(uniqueBundleId());
    EXPECT_EQ(path.rfind(tree.path() + "/run/user/" + std::to_string(geteuid()) + "/", 0), 0u) << path;
    EXPECT_FALSE(platform::isAppRunning(path, geteuid()));
    {
        auto listener = platform::AppCommandListener::create(path, [](std::string, platform::AppReply) {});
        ASSERT_TRUE(listener);
        EXPECT_TRUE(platform::isAppRunning(path, geteuid()));
        std::string error;
        bool alreadyRuns = false;
        EXPECT_EQ(platform::AppCommandListener::create(path, nullptr, &error, &alreadyRuns), nullptr);
        EXPECT_TRUE(alreadyRuns) << error;
    }
    EXPECT_FALSE(platform::isAppRunning(path, geteuid()));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with the app";
}

// An app that ended without cleaning up leaves its socket: the next one takes the name.
TEST(AppControl, ASocketLeftByAnAppThatIsGoneDoesNotKeepTheNextOneOut) {
    AppTree tree;
    const std::string path = tree.socket(uniqueBundleId());
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto listener = platform::AppCommandListener::create(path, [](std::string, platform::AppReply) {});
        ::_exit(listener ? 0 : 1);  // no destructors: the socket stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(platform::isAppRunning(path, geteuid()));
    std::string error;
    auto listener = platform::AppCommandListener::create(
        path, [](std::string, platform::AppReply) {}, &error);
    ASSERT_TRUE(listener) << error;
    EXPECT_TRUE(platform::isAppRunning(path, geteuid()));
}

// Only a folder of the app's own user, closed to everyone else, holds its socket: elsewhere another
// user could have made the socket first. The app refuses to listen there, and nothing there is
// taken for the app.
TEST(AppControl, TheSocketsFolderMustBeTheUsersOwnAndClosedToOthers) {
    AppTree tree;
    const uid_t self = geteuid();
    const std::string good = platform::userRuntimeDir(self);
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the folder
        uid_t owner;
        const char* why;  // nothing: safe
    };
    const Case cases[] = {
        {"the user's own, 0700", [&] { return good; }, self, nullptr},
        {"missing", [&] { return tree.path() + "/missing"; }, self, "cannot check"},
        {"a file",
         [&] {
             const std::string file = tree.path() + "/file";
             std::ofstream(file) << "x";
             return file;
         },
         self, "is not a folder"},
        {"a link to the user's folder",
         [&] {
             const std::string link = tree.path() + "/link";
             std::filesystem::create_directory_symlink(good, link);
             return link;
         },
         self, "is not a folder"},
        {"another user's", [&] { return good; }, self + 1, "belongs to uid"},
        {"open to its group",
         [&] {
             const std::string dir = tree.path() + "/group";
             std::filesystem::create_directory(dir);
             ::chmod(dir.c_str(), 0750);
             return dir;
         },
         self, "is open to others (mode 0750)"},
        {"passable by others",
         [&] {
             const std::string dir = tree.path() + "/passable";
             std::filesystem::create_directory(dir);
             ::chmod(dir.c_str(), 0701);
             return dir;
         },
         self, "is open to others (mode 0701)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = c.make();
        const std::optional<std::string> why = platform::unsafeAppFolder(folder, c.owner);
        if (c.why == nullptr) {
            EXPECT_FALSE(why) << *why;
            continue;
        }
        ASSERT_TRUE(why);
        EXPECT_NE(why->find(c.why), std::string::npos) << *why;
        if (c.owner == self) {
            std::string error;
            const std::string path = folder + "/" + uniqueBundleId();
            EXPECT_EQ(platform::AppCommandListener::create(path, nullptr, &error), nullptr);
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
        }
    }
    // A listener in the right place, looked for in the name of another user: not that user's app.
    const std::string path = tree.socket(uniqueBundleId());
    auto listener = platform::AppCommandListener::create(path, [](std::string, platform::AppReply) {});
    ASSERT_TRUE(listener);
    EXPECT_FALSE(platform::isAppRunning(path, self + 1));
}

TEST(AppControl, CommandIsAnsweredWhenTheAppHasHandledIt) {
    AppTree tree;
    const std::string path = tree.socket(uniqueBundleId());
    std::atomic<bool> handled{false};
    std::string received;
    std::thread worker;
    auto listener =
        platform::AppCommandListener::create(path, [&](std::string command, platform::AppReply reply) {
            received = command;
            // Handled later on another thread, as the app's main thread would.
            worker = std::thread([&handled, reply = std::move(reply)]() mutable {
                std::this_thread::sleep_for(50ms);
                handled = true;
                reply.answer();
            });
        });
    ASSERT_TRUE(listener);
    EXPECT_TRUE(platform::sendAppCommand(path, "waitKeyState", 5s));
    EXPECT_TRUE(handled);
    EXPECT_EQ(received, "waitKeyState");
    worker.join();
}

TEST(AppControl, CommandFailsWhenNotRunningUnansweredOrLate) {
    AppTree tree;
    const std::string path = tree.socket(uniqueBundleId());
    EXPECT_FALSE(platform::sendAppCommand(path, "waitKeyState", 1s));

    std::vector<platform::AppReply> parked;
    std::atomic<int> mode{0};
    auto listener = platform::AppCommandListener::create(path, [&](std::string, platform::AppReply reply) {
        if (mode == 0) {
            return;  // dropped unanswered
        }
        parked.push_back(std::move(reply));  // never answered in time
    });
    ASSERT_TRUE(listener);
    EXPECT_FALSE(platform::sendAppCommand(path, "waitKeyState", 5s));
    mode = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::sendAppCommand(path, "waitKeyState", 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    listener.reset();
}

// A command sent beside a loop: the loop serves its other work while the app takes its time, and an
// app that never answers ends the command at its bound.
TEST(AppControl, ACommandBesideTheLoopLeavesTheLoopFreeUntilTheAnswerOrTheBound) {
    AppTree tree;
    const std::string path = tree.socket(uniqueBundleId());
    const uid_t self = geteuid();
    platform::EventLoop loop;
    auto send = [&](std::chrono::milliseconds bound) {
        std::optional<platform::AppCommandOutcome> outcome;
        platform::sendAppCommand(loop, path, self, "waitKeyState", bound,
                                 [&](const platform::AppCommandOutcome& o) { outcome = o; });
        return outcome;
    };
    // Nobody listens: known at once.
    std::optional<platform::AppCommandOutcome> none = send(5s);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->answered);

    std::mutex lock;
    std::vector<platform::AppReply> parked;
    std::atomic<bool> answer{true};
    auto listener = platform::AppCommandListener::create(path, [&](std::string, platform::AppReply reply) {
        if (answer) {
            std::this_thread::sleep_for(100ms);
            reply.answer("0");
        } else {
            std::lock_guard guard(lock);
            parked.push_back(std::move(reply));
        }
    });
    ASSERT_TRUE(listener);
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "an app that answers" : "an app that never answers");
        answer = answers;
        std::optional<platform::AppCommandOutcome> outcome;
        platform::sendAppCommand(loop, path, self, "waitKeyState", 1000ms,
                                 [&](const platform::AppCommandOutcome& o) { outcome = o; });
        EXPECT_FALSE(outcome) << "the answer is waited for on the loop";
        std::optional<bool> servedMeanwhile;
        loop.dispatchAsync([&] { servedMeanwhile = !outcome; });
        const auto end = platform::Clock::now() + 30s;
        while (!outcome && platform::Clock::now() < end) {
            loop.runFor(20ms);
        }
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->answered, answers) << outcome->error;
        EXPECT_EQ(servedMeanwhile, std::optional<bool>(true));
        if (!answers) {
            EXPECT_NE(outcome->error.find("no answer within 1000 ms"), std::string::npos) << outcome->error;
        }
    }
}

// A socket in the right folder whose listener is another user (it began to listen as that user) is
// not the app: it is told apart and sent nothing.
TEST(AppControl, AListenerOfAnotherUserIsNotTheAppAndIsSentNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "listening as another user needs root";
    }
    AppTree tree;
    const std::string path = tree.socket(uniqueBundleId());
    int ready[2];
    int heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe2(heard, O_NONBLOCK), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Made by root in root's folder, listened on by uid 65534.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0 || ::write(ready[1], "r", 1) != 1) {
            ::_exit(1);
        }
        for (;;) {
            const int connection = ::accept(fd, nullptr, nullptr);
            char byte = 0;
            if (connection >= 0 && ::recv(connection, &byte, 1, 0) > 0) {
                [[maybe_unused]] ssize_t n = ::write(heard[1], "h", 1);
            }
        }
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const platform::AppProbe probe = platform::probeApp(path, 0);
    EXPECT_EQ(probe.kind, platform::AppProbe::Kind::Other);
    EXPECT_EQ(probe.listener, 65534u);
    platform::EventLoop loop;
    std::optional<platform::AppCommandOutcome> outcome;
    platform::sendAppCommand(loop, path, 0, "waitKeyState", 5s,
                             [&](const platform::AppCommandOutcome& o) { outcome = o; });
    ASSERT_TRUE(outcome) << "refused at once";
    EXPECT_FALSE(outcome->answered);
    EXPECT_NE(outcome->error.find("uid 65534 listens"), std::string::npos) << outcome->error;
    loop.runFor(200ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(::read(heard[0], &byte, 1), -1) << "a packet reached the impostor";
    for (int fd : {ready[0], ready[1], heard[0], heard[1]}) {
        ::close(fd);
    }
}

// Runs `body` on a thread whose effective user and group are `uid`: the raw calls change the
// credentials of the calling thread only, and a socket takes its listener's or client's from it.
void asUser(uid_t uid, const std::function<void()>& body) {
    std::thread([&] {
        if (::syscall(SYS_setresgid, -1, uid, -1) == 0 && ::syscall(SYS_setresuid, -1, uid, -1) == 0) {
            body();
        } else {
            ADD_FAILURE() << "cannot become uid " << uid;
        }
    }).join();
}

// One command from `sender` to the socket at `path`; the answer, or nothing when the connection was
// closed unanswered.
std::optional<std::string> commandAs(uid_t sender, const std::string& path) {
    std::optional<std::string> answer;
    asUser(sender, [&] {
        const platform::FileDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        if (::send(fd.get(), "reopen", 6, MSG_NOSIGNAL) != 6) {
            return;  // closed already: a refused peer's connection may go before it could send
        }
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char text[64];
        const ssize_t n = ::recv(fd.get(), text, sizeof text, 0);
        if (n > 0) {
            answer.emplace(text, static_cast<std::size_t>(n));
        }
    });
    return answer;
}

// The app takes commands from root and from its own user; another user's are closed unanswered
// (the folder is opened here so that one can reach the socket at all).
TEST(AppControl, TheAppTakesCommandsOnlyFromRootOrItsOwnUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "commands from other users need root";
    }
    constexpr uid_t kUser = 4242;
    constexpr uid_t kOther = 4243;
    struct Case {
        uid_t app;
        uid_t sender;
        bool taken;
    };
    const Case cases[] = {
        {0, 0, true}, {0, kUser, false}, {kUser, kUser, true}, {kUser, 0, true}, {kUser, kOther, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("the app of uid " + std::to_string(c.app) + ", a command of uid " +
                     std::to_string(c.sender));
        AppTree tree;
        ASSERT_EQ(::chmod(tree.path().c_str(), 0711), 0);
        const std::string folder = tree.makeRuntimeDir(c.app);
        const std::string path = platform::appSocketPath(uniqueBundleId(), c.app);
        std::mutex lock;
        std::vector<std::string> heard;
        std::unique_ptr<platform::AppCommandListener> listener;
        std::string error;
        asUser(c.app, [&] {
            listener = platform::AppCommandListener::create(
                path,
                [&](std::string command, platform::AppReply reply) {
                    std::lock_guard guard(lock);
                    heard.push_back(command);
                    reply.answer("0");
                },
                &error);
        });
        ASSERT_TRUE(listener) << error;
        ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
        EXPECT_EQ(commandAs(c.sender, path), c.taken ? std::optional<std::string>("0") : std::nullopt);
        listener.reset();
        EXPECT_EQ(heard, c.taken ? std::vector<std::string>{"reopen"} : std::vector<std::string>{});
    }
}

// A listening socket at `path`: the file owned by `owner`, listened on by `listener`.
platform::FileDescriptor listeningSocket(const std::string& path, uid_t owner, uid_t listener) {
    platform::FileDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    asUser(listener, [&] { EXPECT_EQ(::listen(fd.get(), 8), 0); });
    return fd;
}

// What reached a listener: whether anyone connected, and what was sent on the connections that
// are closed by now (taken off the queue here).
struct Heard {
    bool connected = false;
    std::string sent;
};
Heard heardBy(int listener) {
    Heard heard;
    for (;;) {
        const platform::FileDescriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            return heard;
        }
        heard.connected = true;
        char text[64];
        const ssize_t n = ::recv(connection.get(), text, sizeof text, MSG_DONTWAIT);
        if (n > 0) {
            heard.sent.append(text, static_cast<std::size_t>(n));
        }
    }
}

// Only a socket of the app's user at the app's name itself, listened on by that user (root only for
// root's app), is the app. Whatever else the user puts there is not, is sent nothing, and a link
// there leads nowhere: its target hears no connection. Without /proc (withProc false) the socket
// cannot be connected to through the file checked: nothing is, and there is no app.
void onlyTheAppUsersOwnSocketIsTheApp(bool withProc) {
    constexpr uid_t kUser = 4242;
    constexpr uid_t kOther = 4243;
    enum class Stands { Socket, LinkToSocket, File, Fifo };
    struct Case {
        const char* what;
        uid_t appUser;
        Stands stands;
        uid_t owner;  // of the socket, at the name or at the link's target
        uid_t listener;
        bool found;
    };
    const Case cases[] = {
        {"the app user's own socket", kUser, Stands::Socket, kUser, kUser, true},
        {"root's own socket, for root's app", 0, Stands::Socket, 0, 0, true},
        {"a link to a listener of the app's user", kUser, Stands::LinkToSocket, kUser, kUser, false},
        {"a link to root's listener", kUser, Stands::LinkToSocket, 0, 0, false},
        {"a link to root's listener, for root's app", 0, Stands::LinkToSocket, 0, 0, false},
        {"a socket of another user", kUser, Stands::Socket, kOther, kOther, false},
        {"root's socket", kUser, Stands::Socket, 0, 0, false},
        {"the app user's socket, listened on by root", kUser, Stands::Socket, kUser, 0, false},
        {"the app user's socket, listened on by another user", kUser, Stands::Socket, kUser, kOther, false},
        {"a file", kUser, Stands::File, kUser, kUser, false},
        {"a FIFO", kUser, Stands::Fifo, kUser, kUser, false},
    };
    AppTree tree;
    const std::string rootOnly = tree.path() + "/root";
    std::filesystem::create_directories(rootOnly);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = tree.makeRuntimeDir(c.appUser);
        const std::string path = platform::appSocketPath(uniqueBundleId(), c.appUser);
        std::optional<platform::FileDescriptor> listener;
        switch (c.stands) {
            case Stands::Socket:
                listener.emplace(listeningSocket(path, c.owner, c.listener));
                break;
            case Stands::LinkToSocket: {
                const std::string target = (c.owner == 0 ? rootOnly : folder) + "/target." + uniqueBundleId();
                listener.emplace(listeningSocket(target, c.owner, c.listener));
                ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
                ASSERT_EQ(::lchown(path.c_str(), c.appUser, c.appUser), 0);
                break;
            }
            case Stands::File:
                std::ofstream(path) << "x";
                ASSERT_EQ(::chown(path.c_str(), c.appUser, c.appUser), 0);
                break;
            case Stands::Fifo:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                ASSERT_EQ(::chown(path.c_str(), c.appUser, c.appUser), 0);
                break;
        }
        // Only a socket of the app's user at the name itself is connected to, and only through the
        // file checked.
        const bool appUsersSocket = c.stands == Stands::Socket && c.owner == c.appUser;
        const bool reachable = appUsersSocket && withProc;
        const bool found = c.found && withProc;

        const platform::AppProbe probe = platform::probeApp(path, c.appUser);
        using Kind = platform::AppProbe::Kind;
        EXPECT_EQ(probe.kind, found                         ? Kind::App
                              : appUsersSocket && !withProc ? Kind::None
                                                            : Kind::Other)
            << probe.why;
        if (appUsersSocket && !withProc) {
            EXPECT_NE(probe.why.find("/proc"), std::string::npos) << probe.why;
        }
        EXPECT_EQ(probe.listener, reachable ? c.listener : static_cast<uid_t>(-1));
        bool connected = false;
        if (listener) {
            const Heard heard = heardBy(listener->get());
            connected = heard.connected;
            EXPECT_EQ(heard.sent, "") << "the probe sent something";
        }

        platform::EventLoop loop;
        std::optional<platform::AppCommandOutcome> outcome;
        platform::sendAppCommand(loop, path, c.appUser, "waitKeyState", 10s,
                                 [&](const platform::AppCommandOutcome& o) { outcome = o; });
        if (found) {
            // The command reached this very listener: answered here, and taken on the loop.
            EXPECT_FALSE(outcome);
            pollfd p{listener->get(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            const platform::FileDescriptor connection(
                ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
            char text[64];
            const ssize_t n = ::recv(connection.get(), text, sizeof text, MSG_DONTWAIT);
            EXPECT_EQ(std::string(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "waitKeyState");
            ASSERT_EQ(::send(connection.get(), "0", 1, MSG_NOSIGNAL), 1);
            for (const auto end = platform::Clock::now() + 30s; !outcome && platform::Clock::now() < end;) {
                loop.runFor(20ms);
            }
            ASSERT_TRUE(outcome);
            EXPECT_TRUE(outcome->answered) << outcome->error;
            continue;
        }
        ASSERT_TRUE(outcome) << "refused at once";
        EXPECT_FALSE(outcome->answered);
        EXPECT_FALSE(outcome->error.empty());
        if (listener) {
            const Heard heard = heardBy(listener->get());
            connected = connected || heard.connected;
            EXPECT_EQ(heard.sent, "") << "the command reached " << c.what;
        }
        EXPECT_EQ(connected, reachable);
    }
}

TEST(AppControl, OnlyTheAppUsersOwnSocketAtTheAppsNameIsTheApp) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "sockets and listeners of other users need root";
    }
    onlyTheAppUsersOwnSocketIsTheApp(true);
}

// The same without /proc (an empty one over it, as a monitor may run): the socket cannot be
// connected to through the file checked, and its name is not connected to either (the user may
// have made it a link to root's socket by then), so no case has an app, nor hears a connection.
TEST(AppControl, OnlyTheAppUsersOwnSocketAtTheAppsNameIsTheAppWithoutProc) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a mount of its own, sockets and listeners of other users need root";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            ::_exit(2);
        }
        EXPECT_FALSE(std::filesystem::exists("/proc/self"));
        onlyTheAppUsersOwnSocketIsTheApp(false);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "cannot put an empty /proc in place";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed without /proc: see above";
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

// This process's user in front at the seat: the app runs as we do (root starts it for root).
platform::SeatSession ownSeat() {
    return platform::SeatSession{geteuid(), {}, {}};
}

// A launch for `seat` run on a loop of its own to its outcome (bounded).
platform::LaunchOutcome launch(const std::string& command,
                               const std::optional<platform::SeatSession>& seat = ownSeat(),
                               std::chrono::milliseconds bound = platform::kLaunchTimeout) {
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

// The descriptors that the probe recorded, "<n> <what it is>" each.
std::vector<std::string> probeDescriptors(const std::string& record) {
    std::vector<std::string> found;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fd=", 0) == 0) {
            found.push_back(line.substr(3));
        }
    }
    return found;
}

// What this process's descriptor `fd` is.
std::string descriptorTarget(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST(Launcher, StartsTheCommandDetachedWithArgumentsTakenLiterally) {
    TestDir dir;  // we are at the seat: the app runs as we do
    std::string out = dir.path() + "/launched";
    const platform::LaunchOutcome outcome =
        launch(std::string(LAUNCH_PROBE) + "  " + out + " $(touch\t" + dir.path() + "/pwned) ;x \"q\"");
    ASSERT_TRUE(outcome.started) << outcome.error;
    std::string own = "sid=" + std::to_string(getsid(0)) + "\n";
    std::string record = waitForFile(out);
    ASSERT_FALSE(record.empty());
    EXPECT_NE(record.substr(0, own.size()), own) << "the app must not stay in the monitor's session";
    const std::string rest = record.substr(record.find('\n') + 1);
    EXPECT_EQ(rest.substr(0, rest.find("fd=")),
              "stdin=other\narg=$(touch\narg=" + dir.path() + "/pwned)\narg=;x\narg=\"q\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

// The app gets none of the launcher's descriptors, close-on-exec or not: its own 0, 1 and 2 only.
// stdin is /dev/null; stdout and stderr too when root starts it (a monitor's would be its log's
// stream), and an ordinary user's own when that user's monitor starts that user's app (the demo).
TEST(Launcher, TheAppGetsNoneOfTheLaunchersDescriptors) {
    TestDir dir;
    const std::string out = dir.path() + "/launched";
    const int inherited = ::open("/dev/zero", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(inherited, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const platform::LaunchOutcome outcome = launch(std::string(LAUNCH_PROBE) + " " + out);
    ::close(inherited);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(outcome.started) << outcome.error;
    const std::string output = geteuid() == 0 ? "/dev/null" : descriptorTarget(STDOUT_FILENO);
    const std::string errors = geteuid() == 0 ? "/dev/null" : descriptorTarget(STDERR_FILENO);
    EXPECT_EQ(probeDescriptors(waitForFile(out)),
              (std::vector<std::string>{"0 /dev/null", "1 " + output, "2 " + errors}));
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

// Root starts the app for the one in front at the seat's graphical session only: with no one
// there, nothing is started, not as root either.
TEST(Launcher, RootWithNoOneAtTheSeatStartsNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "an ordinary user starts the app as that user";
    }
    TestDir dir;
    const std::string out = dir.path() + "/launched";
    const platform::LaunchOutcome outcome = launch(std::string(LAUNCH_PROBE) + " " + out, std::nullopt);
    EXPECT_FALSE(outcome.started);
    EXPECT_NE(outcome.error.find("no one is at the seat"), std::string::npos) << outcome.error;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(out));
}

// This thread's children now, as the kernel lists them (ended ones not yet reaped included).
std::vector<pid_t> ownChildren() {
    std::ifstream list("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/children");
    std::vector<pid_t> children;
    for (pid_t pid; list >> pid;) {
        children.push_back(pid);
    }
    return children;
}

// Whether `pid` is still a child of this process, running or waiting to be reaped.
bool stillOurs(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A detached start's first child ends while the app's exec still waits (here on a lease that the
// test holds on the app's program, which the exec's open has to break). The loop stops watching the
// child's pidfd before it closes: a loop that watched a closed number would poll whatever descriptor
// takes that number next as the child's.
TEST(Launcher, AChildsEndIsOffTheLoopBeforeItsDescriptorCloses) {
    TestDir dir;
    const std::string app = dir.path() + "/app";
    std::filesystem::copy_file(LAUNCH_PROBE, app);
    std::filesystem::permissions(app, std::filesystem::perms(0755));
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &old);  // the lease's break is told with it
    std::optional<platform::FileDescriptor> held(std::in_place, ::open(app.c_str(), O_RDONLY | O_CLOEXEC));
    if (::fcntl(held->get(), F_SETLEASE, F_WRLCK) != 0) {
        ::sigaction(SIGIO, &old, nullptr);
        GTEST_SKIP() << "no lease on " << app << ": " << std::strerror(errno);
    }

    platform::EventLoop loop;
    std::vector<int> closedButWatched;
    bool checking = true;
    // Looks at the start of every pass of the loop.
    std::function<void()> check = [&] {
        for (int fd : loop.descriptors()) {
            if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
                closedButWatched.push_back(fd);
            }
        }
        if (checking) {
            loop.dispatchAsync(check);
        }
    };
    loop.dispatchAsync(check);
    const std::vector<pid_t> before = ownChildren();
    std::optional<platform::LaunchOutcome> outcome;
    platform::launchApp(loop, app + " " + dir.path() + "/launched", ownSeat(),
                        [&](const platform::LaunchOutcome& o) { outcome = o; });
    std::vector<pid_t> started = ownChildren();
    std::erase_if(started, [&](pid_t pid) { return std::ranges::find(before, pid) != before.end(); });
    ASSERT_EQ(started.size(), 1u);
    for (const auto end = platform::Clock::now() + 30s;
         stillOurs(started[0]) && platform::Clock::now() < end;) {
        loop.runFor(20ms);
    }
    EXPECT_FALSE(stillOurs(started[0])) << "the first child was not reaped";
    loop.runFor(50ms);
    EXPECT_FALSE(outcome) << "the app's exec was to wait on the lease";

    ::fcntl(held->get(), F_SETLEASE, F_UNLCK);
    held.reset();
    for (const auto end = platform::Clock::now() + 30s; !outcome && platform::Clock::now() < end;) {
        loop.runFor(20ms);
    }
    checking = false;
    loop.runFor(20ms);
    ::sigaction(SIGIO, &old, nullptr);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->started) << outcome->error;
    EXPECT_FALSE(waitForFile(dir.path() + "/launched").empty());
    EXPECT_EQ(closedButWatched, std::vector<int>{}) << "the loop watched a closed descriptor";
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
        {"root, no graphical session", 0, std::nullopt, true, true, LaunchRoute::Nobody},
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
        EXPECT_EQ(platform::appUser(c.self, seat), c.route == LaunchRoute::AsSelf   ? std::optional(c.self)
                                                   : c.route == LaunchRoute::Nobody ? std::nullopt
                                                                                    : c.seatUser);
    }
    SeatRoot root(1000);
    root.put("/run/user/1000/systemd/private", "");
    root.installSystemdRun("exit 0\n");
    EXPECT_EQ(platform::launchRoute(0, root.seat()), LaunchRoute::AsSeatUser)
        << "a plain file is no user manager";
}

// The user's runtime folder is the user's: a link there (to the socket itself, or to a folder that
// holds one at that name) is not followed, so the route taken tells the user nothing of what
// stands at a path that only root may look at.
TEST(Launcher, ALinkAtTheUserManagersPlaceIsNoUserManager) {
    SeatRoot elsewhere(1000);
    ASSERT_NO_FATAL_FAILURE(elsewhere.startUserManager());
    const std::string socket = elsewhere.path() + "/run/user/1000/systemd/private";
    const std::string folder = elsewhere.path() + "/run/user/1000/systemd";
    struct Case {
        const char* what;
        std::string link;
        std::string target;
    };
    const Case cases[] = {
        {"systemd/private is a link to a socket", "/run/user/1000/systemd/private", socket},
        {"systemd is a link to a folder with the socket", "/run/user/1000/systemd", folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeatRoot root(1000);
        root.installSystemdRun("exit 0\n");
        const std::filesystem::path link(root.path() + c.link);
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(c.target, link);
        EXPECT_EQ(platform::launchRoute(0, root.seat()), platform::LaunchRoute::AsSeatUser);
    }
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
    // Killed at the bound, and reaped on the loop once its end shows there.
    const auto reaped = platform::Clock::now() + 10s;
    while (::kill(std::stoi(pid), 0) == 0 && platform::Clock::now() < reaped) {
        loop.runFor(20ms);
    }
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "systemd-run is still there";
}

}  // namespace
