/*
 * Starts a private Xvfb for a test, stops it on destruction, and writes the X authority file it
 * can be told to check. The constructor hands Xvfb a pipe through -displayfd and reads the display
 * number Xvfb writes there, up to a newline. display_ stays unset when Xvfb cannot start or stays
 * silent. writeXCookie makes a one-entry authority file for the constructor's authFile.
 */
#include "tests/support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vokt::e2e {

XServer::XServer(const std::string& authFile) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    // pipe2's ends are close-on-exec, so Xvfb would lose them; F_DUPFD copies the write end to a
    // descriptor of 10 or more with that flag cleared, and -displayfd names that copy.
    const int written = ::fcntl(ends[1], F_DUPFD, 10);  // without close-on-exec, for Xvfb
    std::string fd = std::to_string(written);
    std::vector<const char*> argv = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-nolisten",
                                     "tcp",           "-screen",    "0",        "800x600x24"};
    if (!authFile.empty()) {
        argv.push_back("-auth");
        argv.push_back(authFile.c_str());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (written < 0 ||
        ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // Once the parent's copies of the write end are closed, only Xvfb holds it, so a Xvfb that
    // exits early yields end-of-file and ends the read loop.
    if (written >= 0) {
        ::close(written);
    }
    std::string number;
    pollfd ready{ends[0], POLLIN, 0};
    char c = 0;
    // Each byte waits at most ten seconds; "99\n" from Xvfb gives the display ":99".
    while (pid_ > 0 && ::poll(&ready, 1, 10000) == 1 && ::read(ends[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(ends[0]);
    if (!number.empty()) {
        display_ = ":" + number;
    }
}

XServer::~XServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void writeXCookie(const std::string& path) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    char cookie[16];
    if (!random.read(cookie, sizeof cookie)) {
        throw std::runtime_error("no random bytes for an X cookie");
    }
    const auto field = [](std::string& out, const std::string& bytes) {
        // Each field's length is two bytes, high byte first: "MIT-MAGIC-COOKIE-1" is 18 bytes, so
        // 00 12.
        out += static_cast<char>(bytes.size() >> 8);
        out += static_cast<char>(bytes.size() & 0xFF);
        out += bytes;
    };
    // One entry: family "wild" (any address), no display number (any display), the cookie.
    std::string entry = "\xFF\xFF";
    field(entry, "");
    field(entry, "");
    field(entry, "MIT-MAGIC-COOKIE-1");
    field(entry, std::string(cookie, sizeof cookie));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace vokt::e2e
