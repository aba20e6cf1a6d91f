// The scripted dialog helper's log, as the tests read it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The helpers that the log says were started, by their process ids.
inline std::vector<pid_t> startedHelpers(const std::vector<std::string>& log) {
    const std::string started = "helper started ";
    std::vector<pid_t> pids;
    for (const auto& line : log) {
        if (line.rfind(started, 0) == 0) {
            pids.push_back(std::stoi(line.substr(started.size())));
        }
    }
    return pids;
}
