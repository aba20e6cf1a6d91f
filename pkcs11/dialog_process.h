// One run of the dialog helper program: a child process started with posix_spawn and its end
// of a private socket pair. Nothing else of the host is handed to it: every other descriptor
// stays behind, signals start at their defaults, stdin and stdout are /dev/null. A host with
// raised rights starts it with its user's own ids (user_ids.h). The helper serves windows until
// its socket closes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/childwait.h"

namespace p11 {

// The helper's environment, as NAME=value entries of `env`. A host started with raised rights passes
// on only what a window needs to reach the desktop: the rest of the environment (the toolkit's plugin
// paths, the helper's test settings) is the user's, and the host takes nothing from it.
std::vector<std::string> helperEnvironment(const char* const* env, bool raisedRights);

class HelperProcess {
  public:
    // Starts the program at `path`; nullptr when it cannot be started (missing, not executable,
    // no sockets left).
    static std::unique_ptr<HelperProcess> start(const std::string& path);

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    // Ends the run as finish(0) does.
    ~HelperProcess();

    int fd() const { return fd_; }

    // Closes our end of the socket, waits up to `grace` for the helper to exit, then kills it;
    // the child is always reaped (unless the host reaps children itself). True when it ended by
    // itself. Idempotent.
    bool finish(std::chrono::milliseconds grace);

    // Shuts the socket down from any thread, while the owner may wait on it: the owner's wait ends
    // as if the helper had gone, and the helper sees the end and closes its window.
    void interrupt();

    // How the helper ended, once finish has seen it end ("exited with status 1", "ended by signal
    // 9"); empty before.
    const std::string& ending() const { return ending_; }

    // In a forked child, which inherited this run: closes the child's copy of the socket and leaves
    // the process, the parent's child, alone.
    void abandon();

  private:
    HelperProcess(pid_t pid, int fd) : child_(pid), fd_(fd) {}
    platform::ChildWatch child_;
    int fd_;
    std::string ending_;
};

}  // namespace p11
