// Stands in for the app: writes how it was started to the file named by its first argument.
#include <unistd.h>

#include <fstream>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::string path = argv[1];
    {
        std::ofstream out(path + ".tmp");
        out << "sid=" << getsid(0) << "\n";
        out << "stdin=" << (isatty(0) ? "tty" : "other") << "\n";
        for (int i = 2; i < argc; ++i) {
            out << "arg=" << argv[i] << "\n";
        }
    }
    return rename((path + ".tmp").c_str(), path.c_str()) == 0 ? 0 : 1;
}
