// Waiting for one child process of our own. The wait rides on a pidfd, which turns readable the
// moment the child ends: a bounded wait wakes at once instead of polling, and an event loop can
// watch the same descriptor. Only this child is ever waited for, never -1: in a host process the
// other children belong to the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// How a child ended.
struct ChildExit {
    // False when someone else reaped it first (a host that ignores SIGCHLD or reaps for itself).
    bool known = true;
    bool exited = false;  // exited on its own; otherwise ended by `signal`
    int code = 0;
    int signal = 0;

    bool succeeded() const { return known && exited && code == 0; }
    // "exited with status 3", "ended by signal 9", "ended (reaped elsewhere)".
    std::string describe() const;
};

class ChildWatch {
  public:
    // Watches `pid`, a child of this process; pid <= 0 watches nothing.
    explicit ChildWatch(pid_t pid);
    // A child still running is sent SIGKILL and reaped, so none is left behind as a zombie or an
    // orphan. One that this process may not signal (another user's, to a process without CAP_KILL) is
    // not waited for, which would last as long as the child: it is reaped only if it has ended
    // already, and otherwise left running. Whoever may meet such a child watches fd() on its loop and
    // reaps it when it ends, before the watch goes.
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the child has ended; -1 where the kernel has no pidfds (then waits poll).
    int fd() const { return pidfd_; }
    bool running() const { return pid_ > 0; }

    // Whether the child has ended (or was reaped elsewhere), without reaping it: fd() stays open.
    bool ended() const;
    // Reaps the child if it has ended; nullopt while it runs. Once it is reaped, fd() is closed.
    std::optional<ChildExit> poll();
    // Waits up to `bound` for the child's end; nullopt when it still runs then.
    std::optional<ChildExit> waitFor(std::chrono::milliseconds bound);
    // Waits for the child's end, however long it takes.
    ChildExit wait();
    // Ends the child with SIGKILL and reaps it. Only for a child that this process may signal: one
    // that runs as another user stays, and the wait with it, when the process lacks CAP_KILL.
    ChildExit kill();
    // Sends SIGKILL and returns at once; false when the kernel refused it (a child that runs as
    // another user, to a process without CAP_KILL) or there is no child.
    bool sendKill();
    // Forgets the child without waiting (a forked copy of the watcher that must not touch it).
    void release();

  private:
    void closeFd();

    pid_t pid_;
    int pidfd_ = -1;
};

}  // namespace platform
