// The descriptors a test program holds, for the stand-ins that report how they were started.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace descriptors_test {

// Calls `each(fd, what)` for every descriptor open now but the one that lists them, `what` being
// its link's target ("?" when it cannot be read); false when /proc/self/fd cannot be listed.
template <typename Each>
bool forEachOpenDescriptor(Each&& each) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), &closedir);
    if (!dir) {
        return false;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(dir.get())) {
            continue;
        }
        char target[512] = {};
        const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        each(name, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
    }
    return true;
}

}  // namespace descriptors_test
