#include "pkcs11/dialog_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "pkcs11/dialog_protocol.h"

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

    std::vector<std::string> env = helperEnvironment(environ, ::getauxval(AT_SECURE) != 0);
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    std::string fdArg = std::to_string(dialogproto::kChildFd);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--fd"), fdArg.data(), nullptr};
    const int spawned =
        prepared ? ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv, envp.data()) : -1;
    closeFd(theirs);
    if (spawned != 0) {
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
