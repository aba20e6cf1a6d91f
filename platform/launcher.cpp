#include "platform/launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "platform/files.h"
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
    // The monitor's stdout and stderr go along: only where an ordinary user's monitor starts that
    // user's own app (the demo, in its terminal). Otherwise the child writes to /dev/null.
    bool keepOutput = false;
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
    // Settings that point the app at a private tree travel with it.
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

// In the child: closes every descriptor from `first` to `last`, whatever its close-on-exec flag.
void closeRange(unsigned first, unsigned last) {
    if (first > last || ::close_range(first, last, 0) == 0) {
        return;
    }
    // No close_range (an old kernel, or a filter that refuses it): one at a time, up to the limit.
    rlimit limit{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
    for (rlim_t fd = first; fd <= last && fd < top; ++fd) {
        close(static_cast<int>(fd));
    }
}

// In the child: 0 (and 1 and 2 unless the output is kept) on /dev/null, and none of the monitor's
// other descriptors but the exec report's, which closes at the exec. An errno when it cannot.
int ownDescriptors(bool keepOutput, int reportFd) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        return errno;
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if ((fd == STDIN_FILENO || !keepOutput) && fd != null && dup2(null, fd) < 0) {
            return errno;
        }
    }
    const auto report = static_cast<unsigned>(reportFd);  // above 2: see Child::fork
    closeRange(STDERR_FILENO + 1, report - 1);
    closeRange(report + 1, ~0U);
    return 0;
}

[[noreturn]] void runChild(const LaunchPlan& plan, char* const* argv, char* const* envp, int reportFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        signal(sig, SIG_DFL);
    }
    // The descriptors go first: from the switch on, the child is the user's to signal.
    int err = ownDescriptors(plan.keepOutput, reportFd);
    if (err == 0 && plan.switchUser) {
        if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.gid) != 0 ||
            setuid(plan.uid) != 0) {
            err = errno;
        }
    }
    if (err == 0) {
        if (chdir("/") != 0) {
            // The app does not depend on its working directory.
        }
        execve(plan.program.c_str(), argv, envp);
        err = errno;
    }
    [[maybe_unused]] ssize_t n = write(reportFd, &err, sizeof err);
    _exit(127);
}

// Whether the user's service manager listens: its socket standing in the user's runtime folder
// at systemd/private itself. No link there is followed: the folder is the user's, and the monitor
// may look where the user may not.
bool userManagerListens(uid_t uid) {
    constexpr int kFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const FileDescriptor runtime(open(userRuntimeDir(uid).c_str(), kFolder));
    const FileDescriptor systemd(runtime.get() >= 0 ? openat(runtime.get(), "systemd", kFolder) : -1);
    struct stat st {};
    return systemd.get() >= 0 && fstatat(systemd.get(), "private", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(st.st_mode);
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
// pipe on which the child reports why its exec failed (it closes unwritten at the exec).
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
        // The child puts /dev/null on 0, 1 and 2: the report's end must lie above them.
        if (reportWrite_ <= STDERR_FILENO) {
            const int moved = fcntl(reportWrite_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            closeFd(reportWrite_);
            if (moved < 0) {
                fail(error, std::string("pipe: ") + std::strerror(errno));
                return -1;
            }
            reportWrite_ = moved;
        }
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

    // In the parent after the fork: the report's end to read (non-blocking), the writing end closed
    // here, so that the report ends once the child has run its program or given up.
    FileDescriptor takeReport() {
        closeFd(reportWrite_);
        fcntl(reportRead_, F_SETFL, fcntl(reportRead_, F_GETFL) | O_NONBLOCK);
        return FileDescriptor(std::exchange(reportRead_, -1));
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

// One start, watched on the loop until its outcome is known and its child reaped; never waited
// for. The outcome comes from the exec report (the program ran, or why not) and, for a start that
// runs to its end (systemd-run), from the child's exit status. Past the bound the child is sent
// SIGKILL, which the kernel refuses for another user's process when the monitor lacks CAP_KILL, and
// given up: the outcome says so, and the child is reaped whenever it ends. The callbacks on the loop
// hold the run; once it is over they go, and the run with them.
class LaunchRun : public std::enable_shared_from_this<LaunchRun> {
  public:
    // runsToEnd: the outcome is the child's exit; otherwise the child only detaches the program
    // (and is reaped at once), whose exec report is the outcome.
    LaunchRun(EventLoop& loop,
              pid_t pid,
              FileDescriptor report,
              bool runsToEnd,
              std::string program,
              std::string how,
              LaunchDone done)
        : loop_(loop),
          watch_(pid),
          report_(std::move(report)),
          runsToEnd_(runsToEnd),
          program_(std::move(program)),
          how_(std::move(how)),
          done_(std::move(done)) {}

    // Only when the loop goes with the child still there: the watch's own end kills and reaps it,
    // or leaves it running when it may not be ended (no loop is left to reap it on).
    ~LaunchRun() = default;
    LaunchRun(const LaunchRun&) = delete;
    LaunchRun& operator=(const LaunchRun&) = delete;

    void watch(std::chrono::milliseconds bound) {
        auto self = shared_from_this();
        reportSource_ = loop_.addFd(report_->get(), POLLIN, [self](short) { self->readReport(); });
        if (watch_.fd() >= 0) {
            endSource_ = loop_.addFd(watch_.fd(), POLLIN, [self](short) { self->checkEnd(); });
        } else {
            // No pidfd from this kernel: the end is looked for now and then.
            poller_ = loop_.addRepeatingTimer(std::chrono::milliseconds(50), [self] { self->checkEnd(); });
        }
        timer_ = loop_.addTimer(bound, [self, bound] {
            self->timer_ = 0;
            self->pastBound(bound);
        });
    }

  private:
    void readReport() {
        if (!report_) {
            return;
        }
        int err = 0;
        ssize_t n;
        do {
            n = read(report_->get(), &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // Closed unwritten: the program ran (or its process ended before it got that far).
        execError_ = n == static_cast<ssize_t>(sizeof err) ? err : 0;
        closeReport();
        settle();
    }

    void checkEnd() {
        if (!watch_.ended()) {
            return;
        }
        // Off the loop before the reap closes the pidfd: the loop would go on polling its number,
        // which the next descriptor opened takes.
        stopWatchingEnd();
        exit_ = watch_.poll().value_or(ChildExit{.known = false});
        if (runsToEnd_) {
            readReport();  // complete by now: no one else holds its writing end
        }
        settle();
    }

    void stopWatchingEnd() {
        if (poller_ != 0) {
            loop_.cancelTimer(poller_);
            poller_ = 0;
        }
        if (endSource_ != 0) {
            loop_.removeFd(endSource_);
            endSource_ = 0;
        }
    }

    void pastBound(std::chrono::milliseconds bound) {
        if (!decided_) {
            std::string what = program_ + (runsToEnd_ ? " did not finish" : " did not start") + " within " +
                               std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                               " s: given up";
            if (watch_.running() && !watch_.sendKill()) {
                what += " (it may not be ended: reaped whenever it ends)";
            }
            decide(false, std::move(what));
            closeReport();
        }
        settle();
    }

    // The outcome once known; the run is over once the outcome is told and the child reaped.
    void settle() {
        if (!decided_ && execError_) {
            if (*execError_ != 0) {
                decide(false, "cannot start " + program_ + ": " + std::strerror(*execError_));
            } else if (!runsToEnd_) {
                decide(true, {});
            } else if (exit_) {
                decide(exit_->succeeded(),
                       exit_->succeeded() ? std::string() : program_ + " " + exit_->describe());
            }
        }
        if (decided_ && !watch_.running()) {
            auto keep = shared_from_this();  // the sources removed below hold it
            closeReport();
            if (timer_ != 0) {
                loop_.cancelTimer(timer_);
                timer_ = 0;
            }
            stopWatchingEnd();
        }
    }

    void decide(bool started, std::string error) {
        decided_ = true;
        if (timer_ != 0) {
            loop_.cancelTimer(timer_);
            timer_ = 0;
        }
        if (LaunchDone done = std::exchange(done_, nullptr)) {
            auto keep = shared_from_this();
            done(LaunchOutcome{started, std::move(error), how_});
        }
    }

    void closeReport() {
        if (reportSource_ != 0) {
            loop_.removeFd(reportSource_);
            reportSource_ = 0;
        }
        report_.reset();
    }

    EventLoop& loop_;
    ChildWatch watch_;
    std::optional<FileDescriptor> report_;
    bool runsToEnd_;
    std::string program_;
    std::string how_;
    LaunchDone done_;
    std::optional<int> execError_;  // 0: the program ran
    std::optional<ChildExit> exit_;
    bool decided_ = false;
    EventLoop::Id reportSource_ = 0;
    EventLoop::Id endSource_ = 0;
    EventLoop::Id poller_ = 0;
    EventLoop::Id timer_ = 0;
};

// Starts the plan, watched on the loop: detached (in a new session, re-parented so that the monitor
// never reaps the program itself), or run to its end.
void startChild(EventLoop& loop,
                LaunchPlan& plan,
                bool detached,
                std::string how,
                std::chrono::milliseconds bound,
                LaunchDone done) {
    std::string error;
    Child child(plan);
    const pid_t pid = child.fork(&error);
    if (pid < 0) {
        done(LaunchOutcome{false, error, how});
        return;
    }
    if (pid == 0) {
        if (!detached) {
            child.exec();
        }
        setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            child.exec();
        }
        if (grandchild < 0) {
            child.reportFailure(errno);
        }
        _exit(0);
    }
    std::make_shared<LaunchRun>(loop, pid, child.takeReport(), !detached, plan.program, std::move(how),
                                std::move(done))
        ->watch(bound);
}

}  // namespace

std::optional<uid_t> appUser(uid_t self, const std::optional<SeatSession>& seat) {
    if (self != 0) {
        return self;
    }
    return seat ? std::optional<uid_t>(seat->uid) : std::nullopt;
}

LaunchRoute launchRoute(uid_t self, const std::optional<SeatSession>& seat) {
    const std::optional<uid_t> user = appUser(self, seat);
    if (!user) {
        return LaunchRoute::Nobody;
    }
    if (*user == self) {
        return LaunchRoute::AsSelf;
    }
    if (userManagerListens(*user) && access(rootPath(kSystemdRun).c_str(), X_OK) == 0) {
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
    if (route == LaunchRoute::Nobody) {
        done(LaunchOutcome{false, "no one is at the seat's graphical session to start it for", {}});
        return;
    }

    LaunchPlan plan;
    std::string error;
    if (route != LaunchRoute::AsSelf && !planUser(plan, seat->uid, &error)) {
        done(LaunchOutcome{false, error, {}});
        return;
    }
    switch (route) {
        case LaunchRoute::Nobody:
            break;
        case LaunchRoute::AsSelf:
            plan.program = app;
            plan.args = words;
            plan.keepOutput = self != 0;
            startChild(loop, plan, true, "as uid " + std::to_string(self), bound, std::move(done));
            break;
        case LaunchRoute::AsSeatUser:
            plan.program = app;
            plan.args = words;
            planSeatSession(plan, *seat);
            startChild(loop, plan, true,
                       "as " + plan.userName + " on the seat's display (no service manager of the user runs)",
                       bound, std::move(done));
            break;
        case LaunchRoute::InUserManager:
            planUserManager(plan, app, words);
            startChild(loop, plan, false, "in " + plan.userName + "'s session, by the user's service manager",
                       bound, std::move(done));
            break;
    }
}

}  // namespace platform
