/*
 * Follows one child process through to its reaping: ChildWatch holds the child's pid and, where
 * the kernel gives one, a pidfd. poll, wait and waitFor reap the child and then release the watch
 * (pid -1, pidfd closed), so the status is taken once and later calls report known as false. The
 * pidfd lets waitFor sleep until the child ends; without it, waitFor sleeps in growing steps. When
 * running() holds, the destructor kills and reaps the child.
 */
#include "platform/childwait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {

namespace {

// waitpid is called without WUNTRACED, so a status here means the child either exited (code set,
// signal 0) or was ended by a signal (code 0).
ChildExit fromStatus(int status) {
    ChildExit end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

}  // namespace

std::string ChildExit::describe() const {
    if (!known) {
        return "ended (reaped elsewhere)";
    }
    return exited ? "exited with status " + std::to_string(code)
                  : "ended by signal " + std::to_string(signal);
}

// A pid of zero or below leaves the watch released from the start. A failed pidfd_open leaves
// pidfd_ negative, and the waits fall back to polling.
ChildWatch::ChildWatch(pid_t pid) : pid_(pid > 0 ? pid : -1) {
    if (pid_ > 0) {
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ >= 0) {
            ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
        }
    }
}

ChildWatch::~ChildWatch() {
    if (running()) {
        if (sendKill()) {
            wait();  // SIGKILL cannot be held off: the wait is short
        } else {
            poll();  // refused: a child that has ended already is still reaped
        }
    }
    release();
}

void ChildWatch::closeFd() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
}

void ChildWatch::release() {
    closeFd();
    pid_ = -1;
}

bool ChildWatch::ended() const {
    if (pid_ <= 0) {
        return true;
    }
    siginfo_t info{};
    int got;
    do {
        got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got < 0 && errno == EINTR);
    // WNOWAIT leaves the child unreaped for a later poll or wait. With WNOHANG and no exit yet,
    // si_pid stays 0 from the zeroed info.
    return got < 0 || info.si_pid != 0;  // ECHILD: reaped already
}

std::optional<ChildExit> ChildWatch::poll() {
    if (pid_ <= 0) {
        return ChildExit{.known = false};
    }
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return std::nullopt;
    }
    const bool ours = got == pid_;  // otherwise ECHILD: reaped already
    release();
    return ours ? fromStatus(status) : ChildExit{.known = false};
}

std::optional<ChildExit> ChildWatch::waitFor(std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    // Without a pidfd the wait polls, starting fine and backing off.
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        if (auto end = poll()) {
            return end;
        }
        // Rounded up, so 0.4 ms left still waits 1 ms instead of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            return std::nullopt;
        }
        if (pidfd_ >= 0) {
            pollfd watch{pidfd_, POLLIN, 0};
            // Capped at 60 s; a longer bound just loops again, and a readable pidfd or EINTR leads
            // back to poll().
            const int timeout =
                static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
            if (::poll(&watch, 1, timeout) < 0 && errno != EINTR) {
                closeFd();  // fall back to polling
            }
        } else {
            std::this_thread::sleep_for(std::min(nap, left));
            // Without a pidfd the naps run 1, 2, 4 … 32 ms, then 50 ms each.
            nap = std::min(nap * 2, std::chrono::milliseconds(50));
        }
    }
}

bool ChildWatch::sendKill() {
    if (pid_ <= 0) {
        return false;
    }
    if (pidfd_ >= 0) {
        return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
    }
    return ::kill(pid_, SIGKILL) == 0;
}

// The result of sendKill is not checked, so if the signal fails, wait blocks until the child ends
// on its own.
ChildExit ChildWatch::kill() {
    sendKill();
    return wait();
}

ChildExit ChildWatch::wait() {
    if (pid_ <= 0) {
        return ChildExit{.known = false};
    }
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    const bool ours = got == pid_;
    release();
    return ours ? fromStatus(status) : ChildExit{.known = false};
}

}  // namespace platform
