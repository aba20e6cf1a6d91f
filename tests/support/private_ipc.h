// Runs a piece of a test in a child process with an IPC namespace of its own, so that it can plant
// System V objects under the system's fixed keys without touching the machine's.
//
//   const int status = privateipc::run([] { ...; return failures; });
//   if (status == privateipc::kUnavailable) GTEST_SKIP() << "no private IPC namespace here";
//   EXPECT_EQ(status, 0);
//
// The body runs in the forked child (no gtest assertions there: it reports through its result, 0 to
// 254). The wait for the child is bounded.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace privateipc {

inline constexpr int kUnavailable = 255;

inline bool writeProc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd == -1) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// An IPC namespace for this (single-threaded) process: directly when privileged, else inside a user
// namespace that maps the caller to root.
inline bool enter() {
    if (::unshare(CLONE_NEWIPC) == 0) {
        return true;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
        return false;
    }
    return writeProc("/proc/self/setgroups", "deny") &&
           writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// The child's exit status, kUnavailable when it could not have its namespace, -1 when it crashed or
// did not end within the bound.
inline int run(const std::function<int()>& body, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const pid_t pid = ::fork();
    if (pid == -1) {
        return -1;
    }
    if (pid == 0) {
        if (!enter()) {
            ::_exit(kUnavailable);
        }
        ::_exit(body() & 0xFF);
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A set under `key` made by another user, `owner`, and open to everyone: made in a child that
// becomes that user (which takes root; false without it).
inline bool plantForeignSet(key_t key, uid_t owner) {
    const pid_t pid = ::fork();
    if (pid == -1) {
        return false;
    }
    if (pid == 0) {
        const bool made = ::setresgid(owner, owner, owner) == 0 && ::setresuid(owner, owner, owner) == 0 &&
                          ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666) != -1;
        ::_exit(made ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace privateipc
