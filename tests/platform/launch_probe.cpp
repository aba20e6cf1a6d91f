// Stands in for the app: writes how it was started to the file named by its first argument: its
// session, its stdin, its arguments, and the descriptors it holds ("fd=<n> <what it is>").
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/open_descriptors.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::string descriptors;
    descriptors_test::forEachOpenDescriptor([&](const std::string& fd, const std::string& what) {
        descriptors += "fd=" + fd + " " + what + "\n";
    });
    std::string path = argv[1];
    {
        std::ofstream out(path + ".tmp");
        out << "sid=" << getsid(0) << "\n";
        out << "stdin=" << (isatty(0) ? "tty" : "other") << "\n";
        for (int i = 2; i < argc; ++i) {
            out << "arg=" << argv[i] << "\n";
        }
        out << descriptors;
    }
    return rename((path + ".tmp").c_str(), path.c_str()) == 0 ? 0 : 1;
}
