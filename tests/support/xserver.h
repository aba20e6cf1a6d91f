// A private X server (Xvfb) for tests that need a real display, on a display number it picks
// itself; stopped with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Declared here so `posix_spawn` can hand Xvfb the test process's own environment.
extern char** environ;

namespace vokt::test {

class XServer {
  public:
    // Starts Xvfb and learns its display from the `-displayfd` descriptor, where the server writes
    // its display number and a newline once it is ready. If the pipe, the duplicate or the spawn
    // fails, `display_` stays empty and `pid_` stays -1.
    explicit XServer(const char* screen = "800x600x24") {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        // The duplicate is numbered 10 or higher, so it never lands on standard input, output or
        // error.
        const int written = ::fcntl(ends[1], F_DUPFD, 10);  // without close-on-exec, for Xvfb
        std::string fd = std::to_string(written);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp",
                              "-screen",       "0",          screen,     nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Xvfb's standard error goes to /dev/null.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (written < 0 ||
            ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (written >= 0) {
            ::close(written);
        }
        std::string number;
        pollfd ready{ends[0], POLLIN, 0};
        char c = 0;
        // Each byte waits at most 10 seconds; the loop ends at the newline, on end of file or
        // timeout, or when nothing was spawned.
        while (pid_ > 0 && ::poll(&ready, 1, 10000) == 1 && ::read(ends[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ends[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    // SIGTERM, then `waitpid` reaps the server so no zombie outlives the object.
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    // ":<number>"; empty when it did not start.
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vokt::test
