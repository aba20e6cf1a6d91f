// Small files read whole (settings files, strings tables), and what stands at a path.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Whether a directory stands at `path` (links followed).
bool isDirectory(const std::string& path);

enum class FileRead {
    Read,     // `content` holds the whole file
    Missing,  // nothing stands at the path
    Refused,  // `error` says why
};

// Reads the regular file at `path` whole into `content`. A file that is not a regular one (a FIFO
// or a device, found without waiting on it) or that holds more than `maxBytes` is refused without
// being read, and so is one that cannot be opened or read. `error` (when given) then says why:
// "<path> is not a regular file", "<path> is larger than <n> KiB", "cannot read <path>: <reason>".
FileRead readSmallFile(const std::string& path,
                       std::size_t maxBytes,
                       std::string& content,
                       std::string* error);

}  // namespace platform
