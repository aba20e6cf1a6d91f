// Stands in for the key-management app in end-to-end tests.
//
//   vokt_standin_app --launched <file> [words...]   appends "launched [words...]" to <file> and exits
//   vokt_standin_app --descriptors <file>           writes the descriptors it was started with to
//                                                   <file>, "<fd> <what it is>" a line, then "end",
//                                                   and exits
//   vokt_standin_app --listen <bundle-id> <file>    takes app commands on the bundle id's socket in
//                                                   its user's runtime folder, appends each to
//                                                   <file>, answers it, runs until SIGTERM or SIGINT
//   vokt_standin_app --listen-silent <bundle-id> <file>   the same, but never answers (a hung app)
//   vokt_standin_app --squat <bundle-id> <uid> <file>     a local user's impostor: listens on the
//                                                   bundle id's abstract name and tries to make the
//                                                   socket (and its lock) of uid's app and of its
//                                                   own user's; appends each try's outcome to <file>,
//                                                   then "squatting"; accepts and never answers
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appcontrol.h"
#include "tests/support/open_descriptors.h"

namespace {

std::mutex fileLock;

void appendLine(const std::string& path, const std::string& line) {
    std::lock_guard guard(fileLock);
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

// A listening socket at `address` (abstract when it starts with a NUL); -1 with errno.
int listenAt(const std::string& address) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, address.data(), address.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (address[0] == '\0' ? 0 : 1));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 16) != 0) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = err;
        return -1;
    }
    return fd;
}

// The descriptors open now, but the one that lists them: "<fd> <link target>" a line.
std::string descriptors() {
    std::string list;
    const bool listed = descriptors_test::forEachOpenDescriptor(
        [&](const std::string& fd, const std::string& what) { list += fd + " " + what + "\n"; });
    return listed ? list : "cannot list /proc/self/fd\n";
}

int squat(const std::string& bundleId, uid_t victim, const std::string& file) {
    std::vector<pollfd> listening;
    auto attempt = [&](const std::string& what, const std::string& address) {
        const int fd = listenAt(address);
        appendLine(file, what + (fd >= 0 ? " ok" : std::string(" fail ") + std::strerror(errno)));
        if (fd >= 0) {
            listening.push_back(pollfd{fd, POLLIN, 0});
        }
    };
    attempt("abstract", std::string(1, '\0') + bundleId);
    for (const uid_t uid : {victim, geteuid()}) {
        const std::string path = platform::appSocketPath(bundleId, uid);
        attempt("socket " + path, path);
        const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        appendLine(file, "lock " + path + ".lock" +
                             (lock >= 0 ? " ok" : std::string(" fail ") + std::strerror(errno)));
    }
    appendLine(file, "squatting");
    std::vector<int> held;  // accepted and never answered
    for (;;) {
        if (poll(listening.data(), listening.size(), -1) < 0 && errno != EINTR) {
            return 1;
        }
        for (const pollfd& p : listening) {
            if ((p.revents & POLLIN) != 0) {
                const int connection = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    held.push_back(connection);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--squat") == 0) {
        return squat(argv[2], static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10)), argv[4]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--descriptors") == 0) {
        const std::string list = descriptors();  // before the file is opened
        std::ofstream out(argv[2]);
        out << list << "end\n";
        return out.good() ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--launched") == 0) {
        std::string line = "launched";
        for (int i = 3; i < argc; ++i) {
            line += std::string(" ") + argv[i];
        }
        appendLine(argv[2], line);
        return 0;
    }
    const bool silent = argc == 4 && std::strcmp(argv[1], "--listen-silent") == 0;
    if (argc == 4 && (silent || std::strcmp(argv[1], "--listen") == 0)) {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

        std::string file = argv[3];
        std::string error;
        std::vector<platform::AppReply> unanswered;
        auto listener = platform::AppCommandListener::create(
            platform::appSocketPath(argv[2], geteuid()),
            [file, silent, &unanswered](std::string command, platform::AppReply reply) {
                appendLine(file, command);
                if (silent) {
                    std::lock_guard guard(fileLock);
                    unanswered.push_back(std::move(reply));
                } else {
                    reply.answer("0");
                }
            },
            &error);
        if (!listener) {
            std::fprintf(stderr, "vokt_standin_app: %s\n", error.c_str());
            return 1;
        }
        int sig = 0;
        sigwait(&stopSignals, &sig);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: vokt_standin_app --launched <file> [words...] | --descriptors <file> | "
                 "--listen[-silent] <bundle-id> <file> | "
                 "--squat <bundle-id> <uid> <file>\n");
    return 2;
}
