// Stands in for the key-management app in end-to-end tests.
//
//   vokt_standin_app --launched <file> [words...]   appends "launched [words...]" to <file> and exits
//   vokt_standin_app --listen <bundle-id> <file>    takes app commands on the bundle id's socket,
//                                                   appends each to <file>, answers it, runs until
//                                                   SIGTERM or SIGINT
//   vokt_standin_app --listen-silent <bundle-id> <file>   the same, but never answers (a hung app)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appcontrol.h"

namespace {

std::mutex fileLock;

void appendLine(const std::string& path, const std::string& line) {
    std::lock_guard guard(fileLock);
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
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
            argv[2],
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
    std::fprintf(
        stderr,
        "usage: vokt_standin_app --launched <file> [words...] | --listen[-silent] <bundle-id> <file>\n");
    return 2;
}
