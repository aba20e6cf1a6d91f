// The module's window code in a host installed setuid root, asking the given helper program for an
// alert (as a signature's refusal would). Usage: p11_setuid_dialogs HELPER; prints its ids and what
// it got, one fact per line.
#include <unistd.h>

#include <cstdio>

#include "pkcs11/dialog_helper.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: p11_setuid_dialogs HELPER\n");
        return 2;
    }
    std::printf("ruid %d euid %d rgid %d egid %d\n", static_cast<int>(::getuid()),
                static_cast<int>(::geteuid()), static_cast<int>(::getgid()), static_cast<int>(::getegid()));
    std::fflush(stdout);
    p11::HelperDialogs dialogs(argv[1]);
    std::printf("alert %s\n", dialogs.showAlert("test") ? "shown" : "failed");
    return 0;
}
