#include "platform/launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/childwait.h"
#include "platform/settings.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// Everything the child needs, made before fork.
struct LaunchPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string userName;
};

// The seat user's identity and the environment of a login as that user.
bool planUser(LaunchPlan& plan, uid_t uid, std::string* error) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        if (error) {
            *error = "no user with uid " + std::to_string(uid);
        }
        return false;
    }
    plan.switchUser = true;
    plan.uid = found->pw_uid;
    plan.gid = found->pw_gid;
    plan.userName = found->pw_name;
    int count = 64;
    plan.groups.resize(count);
    if (getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count) < 0) {
        plan.groups.resize(count);
        getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count);
    }
    plan.groups.resize(count);
    plan.env = {"HOME=" + std::string(found->pw_dir), "USER=" + std::string(found->pw_name),
                "LOGNAME=" + std::string(found->pw_name),
                "SHELL=" + std::string(found->pw_shell ? found->pw_shell : "/bin/sh"),
                "PATH=/usr/local/bin:/usr/bin:/bin"};
    return true;
}

// Settings that point the app at a private tree travel with it.
std::vector<std::string> privateTreeSettings() {
    std::vector<std::string> settings;
    for (const char* name : {"VOKT_ROOT", "VOKT_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name)) {
            settings.push_back(std::string(name) + "=" + value);
        }
    }
    return settings;
}

// The app itself, as the seat user, with the session's display.
void planSeatSession(LaunchPlan& plan, const SeatSession& session) {
    const std::string runtime = userRuntimeDir(plan.uid);
    plan.env.push_back("XDG_RUNTIME_DIR=" + runtime);
    plan.env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    if (!session.display.empty()) {
        plan.env.push_back("DISPLAY=" + session.display);
    }
    if (!session.waylandDisplay.empty()) {
        plan.env.push_back("WAYLAND_DISPLAY=" + session.waylandDisplay);
    }
    for (auto& setting : privateTreeSettings()) {
        plan.env.push_back(std::move(setting));
    }
}

// systemd-run as the seat user, handing the app to the user's manager. The app's environment is the
// manager's, which the desktop session filled (display, X authority); nothing of ours but the
// private-tree settings goes along.
void planUserManager(LaunchPlan& plan, const std::string& app, const std::vector<std::string>& words) {
    plan.env.push_back("XDG_RUNTIME_DIR=" + userRuntimeDir(plan.uid));
    plan.program = rootPath(kSystemdRun);
    // Type=exec: the start fails, and systemd-run with it, when the app cannot be run.
    plan.args = {plan.program, "--user", "--quiet", "--collect", "--property=Type=exec"};
    for (const auto& setting : privateTreeSettings()) {
        plan.args.push_back("--setenv=" + setting);
    }
    plan.args.push_back("--");
    plan.args.push_back(app);
    plan.args.insert(plan.args.end(), words.begin() + 1, words.end());
}

[[noreturn]] void runChild(const LaunchPlan& plan, char* const* argv, char* const* envp, int reportFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        signal(sig, SIG_DFL);
    }
    int err = 0;
    if (plan.switchUser) {
        if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.gid) != 0 ||
            setuid(plan.uid) != 0) {
            err = errno;
        }
    }
    if (err == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            if (null > STDERR_FILENO) {
                close(null);
            }
        }
        if (chdir("/") != 0) {
            // The app does not depend on its working directory.
        }
        execve(plan.program.c_str(), argv, envp);
        err = errno;
    }
    [[maybe_unused]] ssize_t n = write(reportFd, &err, sizeof err);
    _exit(127);
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::vector<std::string> splitCommand(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    for (char c : command) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<std::string> findProgram(const std::string& program) {
    if (program.empty()) {
        return std::nullopt;
    }
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty or relative folder would be the working folder's: never searched.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = std::string(dir) + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

namespace {

bool fail(std::string* error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
    return false;
}

// A plan about to be forked: its argument and environment arrays, made before the fork, and the
// pipe on which the child reports why its exec failed.
class Child {
  public:
    explicit Child(LaunchPlan& plan) : plan_(plan) {
        for (auto& arg : plan.args) {
            argv_.push_back(arg.data());
        }
        argv_.push_back(nullptr);
        if (plan.switchUser) {
            for (auto& entry : plan.env) {
                envp_.push_back(entry.data());
            }
            envp_.push_back(nullptr);
            environment_ = envp_.data();
        }
    }
    ~Child() {
        closeFd(reportRead_);
        closeFd(reportWrite_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // As fork(); -1 (and *error) when it cannot.
    pid_t fork(std::string* error) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fail(error, std::string("pipe: ") + std::strerror(errno));
            return -1;
        }
        reportRead_ = fds[0];
        reportWrite_ = fds[1];
        pid_t pid = ::fork();
        if (pid < 0) {
            fail(error, std::string("fork: ") + std::strerror(errno));
        } else if (pid == 0) {
            closeFd(reportRead_);
        }
        return pid;
    }

    // In the child: the plan's program, or the reason it could not run on the pipe.
    [[noreturn]] void exec() { runChild(plan_, argv_.data(), environment_, reportWrite_); }
    void reportFailure(int err) { [[maybe_unused]] ssize_t n = write(reportWrite_, &err, sizeof err); }

    // In the parent, once no other process holds the pipe: whether the program ran (*error if not).
    bool execSucceeded(std::string* error) {
        closeFd(reportWrite_);
        int err = 0;
        ssize_t n;
        do {
            n = read(reportRead_, &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            return fail(error, "cannot start " + plan_.program + ": " + std::strerror(err));
        }
        return true;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    LaunchPlan& plan_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    char* const* environment_ = environ;
    int reportRead_ = -1;
    int reportWrite_ = -1;
};

// Starts the plan detached: in a new session, re-parented so the monitor never has to reap it.
bool spawnDetached(LaunchPlan& plan, std::string* error) {
    Child child(plan);
    pid_t pid = child.fork(error);
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            child.exec();
        }
        if (grandchild < 0) {
            child.reportFailure(errno);
        }
        _exit(0);
    }
    ChildWatch(pid).wait();
    return child.execSucceeded(error);
}

// systemd-run handing the app to the user's manager, watched on the loop until it ends or its bound
// passes (then it is killed); the outcome goes to `done` on the loop. The callbacks on the loop
// hold the run; the last of them gone, so is the run, and a child still running is killed.
class ManagerRun : public std::enable_shared_from_this<ManagerRun> {
  public:
    ManagerRun(EventLoop& loop, pid_t pid, std::string program, std::string how, LaunchDone done)
        : loop_(loop),
          watch_(pid),
          program_(std::move(program)),
          how_(std::move(how)),
          done_(std::move(done)) {}

    void watch(std::chrono::milliseconds bound) {
        auto self = shared_from_this();
        if (watch_.fd() >= 0) {
            source_ = loop_.addFd(watch_.fd(), POLLIN, [self](short) { self->check(); });
        } else {
            // No pidfd from this kernel: the end is looked for now and then.
            poller_ = loop_.addRepeatingTimer(std::chrono::milliseconds(50), [self] { self->check(); });
        }
        timer_ = loop_.addTimer(bound, [self, bound] {
            self->timer_ = 0;
            self->watch_.kill();
            self->finish(false, self->program_ + " did not finish within " +
                                    std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                                    " s");
        });
    }

  private:
    void check() {
        if (const std::optional<ChildExit> end = watch_.poll()) {
            if (end->succeeded()) {
                finish(true, {});
            } else {
                finish(false, program_ + " " + end->describe());
            }
        }
    }

    void finish(bool started, std::string error) {
        auto keep = shared_from_this();  // the sources removed below hold it
        for (EventLoop::Id* id : {&timer_, &poller_}) {
            if (*id != 0) {
                loop_.cancelTimer(*id);
                *id = 0;
            }
        }
        if (source_ != 0) {
            loop_.removeFd(source_);
            source_ = 0;
        }
        if (LaunchDone done = std::exchange(done_, nullptr)) {
            done(LaunchOutcome{started, std::move(error), how_});
        }
    }

    EventLoop& loop_;
    ChildWatch watch_;
    std::string program_;
    std::string how_;
    LaunchDone done_;
    EventLoop::Id source_ = 0;
    EventLoop::Id poller_ = 0;
    EventLoop::Id timer_ = 0;
};

// Starts the plan, to be run to its end beside the loop; `done` learns whether it exited with 0.
void startToEnd(EventLoop& loop,
                LaunchPlan& plan,
                std::string how,
                std::chrono::milliseconds bound,
                LaunchDone done) {
    std::string error;
    Child child(plan);
    pid_t pid = child.fork(&error);
    if (pid < 0) {
        done(LaunchOutcome{false, error, how});
        return;
    }
    if (pid == 0) {
        child.exec();
    }
    if (!child.execSucceeded(&error)) {
        ChildWatch(pid).wait();
        done(LaunchOutcome{false, error, how});
        return;
    }
    std::make_shared<ManagerRun>(loop, pid, plan.program, std::move(how), std::move(done))->watch(bound);
}

}  // namespace

uid_t appUser(uid_t self, const std::optional<SeatSession>& seat) {
    return self == 0 && seat ? seat->uid : self;
}

LaunchRoute launchRoute(uid_t self, const std::optional<SeatSession>& seat) {
    if (appUser(self, seat) == self) {
        return LaunchRoute::AsSelf;
    }
    const std::string managerSocket = userRuntimeDir(seat->uid) + "/systemd/private";
    if (isSocket(managerSocket) && access(rootPath(kSystemdRun).c_str(), X_OK) == 0) {
        return LaunchRoute::InUserManager;
    }
    return LaunchRoute::AsSeatUser;
}

void launchApp(EventLoop& loop,
               const std::string& command,
               const std::optional<SeatSession>& seat,
               LaunchDone done,
               std::chrono::milliseconds bound) {
    std::vector<std::string> words = splitCommand(command);
    if (words.empty()) {
        done(LaunchOutcome{false, "empty launch command", {}});
        return;
    }
    // Found before forking, since the child may only make async-signal-safe calls; a program
    // that is not found fails at its exec, which says why.
    const std::string app = findProgram(words[0]).value_or(words[0]);
    const uid_t self = geteuid();
    const LaunchRoute route = launchRoute(self, seat);

    LaunchPlan plan;
    LaunchOutcome outcome;
    if (route != LaunchRoute::AsSelf && !planUser(plan, seat->uid, &outcome.error)) {
        done(outcome);
        return;
    }
    switch (route) {
        case LaunchRoute::AsSelf:
            plan.program = app;
            plan.args = words;
            outcome.how = "as uid " + std::to_string(self);
            outcome.started = spawnDetached(plan, &outcome.error);
            break;
        case LaunchRoute::AsSeatUser:
            plan.program = app;
            plan.args = words;
            planSeatSession(plan, *seat);
            outcome.how =
                "as " + plan.userName + " on the seat's display (no service manager of the user runs)";
            outcome.started = spawnDetached(plan, &outcome.error);
            break;
        case LaunchRoute::InUserManager:
            planUserManager(plan, app, words);
            startToEnd(loop, plan, "in " + plan.userName + "'s session, by the user's service manager", bound,
                       std::move(done));
            return;
    }
    done(outcome);
}

}  // namespace platform
