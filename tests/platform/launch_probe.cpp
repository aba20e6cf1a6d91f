// Stands in for the app: writes how it was started to the file named by its first argument: its
// session, its stdin, its arguments, and the descriptors it holds ("fd=<n> <what it is>").
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::string descriptors;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(dir)) {
                continue;
            }
            char target[512] = {};
            const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
            descriptors +=
                "fd=" + name + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
        }
        closedir(dir);
    }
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
