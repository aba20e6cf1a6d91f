// Runs the monitor in tests as its service unit runs it: with the unit's capability bounding set
// (and no inheritable or ambient capabilities), no_new_privs when the unit sets NoNewPrivileges, and
// the unit's file mask; the monitor stays root. It reads the test's login records, shown at
// /run/systemd in a mount namespace of its own, never the machine's.
//
//   vokt_monitor_jail --unit <service file> --login-records <dir> -- <monitor> [args]
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/login_records.h"

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct UnitSandbox {
    // setpriv's --bounding-set list, applied in order to the full set; empty: left as it is.
    std::string boundingSet;
    bool noNewPrivileges = false;
    std::optional<mode_t> umask;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "vokt_monitor_jail: %s\n", why.c_str());
    std::exit(127);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// "CAP_SETUID" as setpriv names it: "setuid".
std::string capabilityName(const std::string& word) {
    std::string name = word.rfind("CAP_", 0) == 0 ? word.substr(4) : word;
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// As systemd reads the lines: plain lists add to what earlier lines allow (the first one starting
// from nothing), lists after "~" take their capabilities away, an empty value allows none.
void addBoundingLine(UnitSandbox& sandbox, bool& limited, const std::string& value) {
    std::string list = trimmed(value);
    auto add = [&sandbox](const std::string& item) {
        sandbox.boundingSet += (sandbox.boundingSet.empty() ? "" : ",") + item;
    };
    if (list.empty()) {
        add("-all");
        limited = true;
        return;
    }
    const bool inverted = list.front() == '~';
    if (inverted) {
        list.erase(0, 1);
    } else if (!limited) {
        add("-all");
    }
    limited = true;
    std::istringstream words(list);
    for (std::string word; words >> word;) {
        add((inverted ? "-" : "+") + capabilityName(word));
    }
}

bool yes(const std::string& value) {
    const std::string v = trimmed(value);
    return v == "yes" || v == "true" || v == "on" || v == "1";
}

UnitSandbox readUnit(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        fail("cannot read the unit " + path);
    }
    UnitSandbox sandbox;
    bool limited = false;
    bool inService = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            inService = line == "[Service]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inService || equals == std::string::npos) {
            continue;
        }
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = line.substr(equals + 1);
        if (key == "CapabilityBoundingSet") {
            addBoundingLine(sandbox, limited, value);
        } else if (key == "NoNewPrivileges") {
            sandbox.noNewPrivileges = yes(value);
        } else if (key == "UMask") {
            char* end = nullptr;
            const std::string digits = trimmed(value);
            const unsigned long mask = std::strtoul(digits.c_str(), &end, 8);
            if (digits.empty() || *end != '\0' || mask > 0777) {
                fail("UMask=" + digits + " in " + path + " is no file mask");
            }
            sandbox.umask = static_cast<mode_t>(mask);
        }
    }
    return sandbox;
}

[[noreturn]] void run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    fail("cannot run " + argv[0] + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    std::string unit;
    std::string records;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--unit" && i + 1 < argc) {
            unit = argv[++i];
        } else if (option == "--login-records" && i + 1 < argc) {
            records = argv[++i];
        } else {
            fail("unknown option " + option);
        }
    }
    if (unit.empty() || records.empty() || i + 1 >= argc) {
        fail(
            "usage: vokt_monitor_jail --unit <file> --login-records <dir> -- <program> "
            "[args]");
    }
    std::vector<std::string> program(argv + i + 1, argv + argc);
    const UnitSandbox sandbox = readUnit(unit);

    std::string error;
    if (!vokt::e2e::privateMountNamespace(&error) || !vokt::e2e::showLoginRecords(records, &error)) {
        fail(error);
    }
    if (sandbox.umask) {
        ::umask(*sandbox.umask);
    }
    // setpriv drops the bounding set; the exec that follows leaves root no capability outside it.
    std::vector<std::string> setpriv = {kSetpriv, "--inh-caps=-all", "--ambient-caps=-all"};
    if (!sandbox.boundingSet.empty()) {
        setpriv.push_back("--bounding-set=" + sandbox.boundingSet);
    }
    if (sandbox.noNewPrivileges) {
        setpriv.push_back("--no-new-privs");
    }
    setpriv.push_back("--");
    setpriv.insert(setpriv.end(), program.begin(), program.end());
    run(setpriv);
}
