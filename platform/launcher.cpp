#include "platform/launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/settings.h"

extern char** environ;

namespace platform {

namespace {

std::map<std::string, std::string> readKeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

// The program to run: a path as given, or the first match on PATH. Found before forking, since
// the child may only make async-signal-safe calls.
std::string resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return program;
}

// Everything the child needs, made before fork.
struct LaunchPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool planUser(LaunchPlan& plan, const SeatSession& session, std::string* error) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(session.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        if (error) {
            *error = "no user with uid " + std::to_string(session.uid);
        }
        return false;
    }
    plan.switchUser = true;
    plan.uid = found->pw_uid;
    plan.gid = found->pw_gid;
    int count = 64;
    plan.groups.resize(count);
    if (getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count) < 0) {
        plan.groups.resize(count);
        getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count);
    }
    plan.groups.resize(count);
    std::string runtime = "/run/user/" + std::to_string(plan.uid);
    plan.env = {"HOME=" + std::string(found->pw_dir),
                "USER=" + std::string(found->pw_name),
                "LOGNAME=" + std::string(found->pw_name),
                "SHELL=" + std::string(found->pw_shell ? found->pw_shell : "/bin/sh"),
                "PATH=/usr/local/bin:/usr/bin:/bin",
                "XDG_RUNTIME_DIR=" + runtime,
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
    if (!session.display.empty()) {
        plan.env.push_back("DISPLAY=" + session.display);
    }
    if (!session.waylandDisplay.empty()) {
        plan.env.push_back("WAYLAND_DISPLAY=" + session.waylandDisplay);
    }
    // Settings that point the app at a private tree travel with it.
    for (const char* name : {"VOKT_ROOT", "VOKT_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name)) {
            plan.env.push_back(std::string(name) + "=" + value);
        }
    }
    return true;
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

}  // namespace

std::optional<SeatSession> activeSeatSession() {
    auto seat = readKeyValues(rootPath("/run/systemd/seats/seat0"));
    auto active = seat.find("ACTIVE");
    if (active == seat.end() || active->second.empty() || active->second.find('/') != std::string::npos) {
        return std::nullopt;
    }
    auto session = readKeyValues(rootPath("/run/systemd/sessions/" + active->second));
    auto uid = session.find("UID");
    auto type = session.find("TYPE");
    if (uid == session.end() || type == session.end() ||
        (type->second != "x11" && type->second != "wayland")) {
        return std::nullopt;
    }
    auto parsed = parseNumber(uid->second, 0xFFFFFFFEu);
    if (!parsed) {
        return std::nullopt;
    }
    SeatSession result;
    result.uid = *parsed;
    if (auto display = session.find("DISPLAY"); display != session.end()) {
        result.display = display->second;
    }
    if (type->second == "wayland") {
        result.waylandDisplay = "wayland-0";
    }
    return result;
}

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

bool launchApp(const std::string& command, std::string* error) {
    auto fail = [error](std::string text) {
        if (error) {
            *error = std::move(text);
        }
        return false;
    };
    LaunchPlan plan;
    plan.args = splitCommand(command);
    if (plan.args.empty()) {
        return fail("empty launch command");
    }
    plan.program = resolveProgram(plan.args[0]);
    if (geteuid() == 0) {
        if (auto session = activeSeatSession(); session && session->uid != 0) {
            if (!planUser(plan, *session, error)) {
                return false;
            }
        }
    }
    std::vector<char*> argv;
    for (auto& arg : plan.args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (plan.switchUser) {
        for (auto& entry : plan.env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }
    char* const* environment = plan.switchUser ? envp.data() : environ;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return fail(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        // Detached: a new session, and the grandchild is re-parented so the monitor never has
        // to reap it.
        close(report[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            runChild(plan, argv.data(), environment, report[1]);
        }
        if (grandchild < 0) {
            int err = errno;
            [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
        }
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        return fail("cannot start " + plan.program + ": " + std::strerror(err));
    }
    return true;
}

}  // namespace platform
