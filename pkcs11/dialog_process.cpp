#include "pkcs11/dialog_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "pkcs11/dialog_protocol.h"
#include "pkcs11/user_ids.h"

extern char** environ;

namespace p11 {

namespace {

class SpawnActions {
  public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

void closeFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Where the desktop is, and the language of the texts.
constexpr std::string_view kDesktopVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "LANG", "LC_ALL"};

bool desktopVariable(std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const std::string_view name = entry.substr(0, equals);
    for (std::string_view kept : kDesktopVariables) {
        if (name == kept) {
            return true;
        }
    }
    return false;
}

// The helper as the host's own child; -1 when it cannot be started.
pid_t spawn(int theirs, const char* path, char* const argv[], char* const envp[]) {
    SpawnActions actions;
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const bool prepared =
        actions.ok() && attributes.ok() &&
        posix_spawn_file_actions_adddup2(actions.get(), theirs, dialogproto::kChildFd) == 0 &&
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(actions.get(), dialogproto::kChildFd + 1) == 0 &&
        posix_spawnattr_setsigmask(attributes.get(), &none) == 0 &&
        posix_spawnattr_setsigdefault(attributes.get(), &all) == 0 &&
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    return prepared && ::posix_spawn(&pid, path, actions.get(), attributes.get(), argv, envp) == 0 ? pid : -1;
}

// Async-signal-safe: for the child of a fork. A copy left at another low number is /dev/null too.
bool openOnto(const char* path, int flags, int target) noexcept {
    const int fd = ::open(path, flags);
    return fd == target || (fd >= 0 && ::dup2(fd, target) == target);
}

void say(const char* text) noexcept {
    const std::string_view line(text);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// posix_spawn cannot change ids, so a host with raised rights forks and sets the child up itself as
// spawn does (the socket at its number, stdin and stdout /dev/null, nothing else open, signals at
// their defaults), takes the user's ids, and runs the helper. _Fork runs none of the host's fork
// handlers; from it to the exec only async-signal-safe calls are made, all data prepared before.
pid_t forkAsUser(const UserIds& ids, int theirs, const char* path, char* const argv[], char* const envp[]) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // No handler of the host runs in the child before its signals are at their defaults.
    if (::pthread_sigmask(SIG_SETMASK, &all, &before) != 0) {
        return -1;
    }
    const pid_t pid = ::_Fork();
    if (pid != 0) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return pid < 0 ? -1 : pid;
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        ::sigaction(number, &byDefault, nullptr);  // some cannot be changed; they are not caught either
    }
    // In this order: the socket's number is taken before /dev/null is opened, which may land below it.
    const char* failed = nullptr;
    if (::dup2(theirs, dialogproto::kChildFd) != dialogproto::kChildFd ||
        !openOnto("/dev/null", O_RDONLY, STDIN_FILENO) || !openOnto("/dev/null", O_WRONLY, STDOUT_FILENO) ||
        ::close_range(dialogproto::kChildFd + 1, ~0U, 0) != 0) {
        failed = "its descriptors";
    } else {
        failed = takeUserIds(ids);
    }
    if (failed == nullptr) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, envp);
        failed = "execve";
    }
    say("vokt-p11-dialog: cannot start as the user who runs the program: ");
    say(failed);
    say(" failed\n");
    ::_exit(127);
}

}  // namespace

std::vector<std::string> helperEnvironment(const char* const* env, bool raisedRights) {
    std::vector<std::string> kept;
    for (; env != nullptr && *env != nullptr; ++env) {
        if (!raisedRights || desktopVariable(*env)) {
            kept.emplace_back(*env);
        }
    }
    return kept;
}

std::unique_ptr<HelperProcess> HelperProcess::start(const std::string& path) {
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
        return nullptr;
    }
    int pair[2];
    // Close-on-exec from the start: other threads of the host may spawn their own children.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return nullptr;
    }
    int ours = pair[0];
    int theirs = pair[1];
    if (theirs <= dialogproto::kChildFd) {
        // dup2 onto itself would keep close-on-exec set, and a host without stdio hands out
        // 0 to 2, which the child's own stdio would cover; move it out of the way first.
        const int moved = ::fcntl(theirs, F_DUPFD_CLOEXEC, dialogproto::kChildFd + 1);
        ::close(theirs);
        theirs = moved;
        if (theirs < 0) {
            ::close(ours);
            return nullptr;
        }
    }

    std::vector<std::string> env = helperEnvironment(environ, ::getauxval(AT_SECURE) != 0);
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string fdArg = std::to_string(dialogproto::kChildFd);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--fd"), fdArg.data(), nullptr};

    const std::optional<UserIds> ids = userIdsToTake();
    const pid_t pid = ids ? forkAsUser(*ids, theirs, path.c_str(), argv, envp.data())
                          : spawn(theirs, path.c_str(), argv, envp.data());
    closeFd(theirs);
    if (pid <= 0) {
        closeFd(ours);
        return nullptr;
    }
    return std::unique_ptr<HelperProcess>(new HelperProcess(pid, ours));
}

void HelperProcess::interrupt() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

void HelperProcess::abandon() {
    closeFd(fd_);
    fd_ = -1;
    child_.release();
}

HelperProcess::~HelperProcess() {
    finish(std::chrono::milliseconds(0));
}

bool HelperProcess::finish(std::chrono::milliseconds grace) {
    closeFd(fd_);
    fd_ = -1;
    if (!child_.running()) {
        return true;
    }
    // The helper ends when it sees its socket close; its end wakes the wait at once.
    if (const auto ended = child_.waitFor(grace)) {
        ending_ = ended->describe();
        return true;
    }
    ending_ = child_.kill().describe();
    return false;
}

}  // namespace p11
