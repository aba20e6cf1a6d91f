// Files: a descriptor's holder, what stands at a path, and small files read whole (settings files,
// strings tables).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// A file descriptor, closed with its holder.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    // Hands the descriptor over: it is no longer closed here.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Which file a name or a descriptor stands for: its device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool operator==(const FileId&) const = default;
};

// Whether `name` in the folder `dirFd` (AT_FDCWD: a path) is, itself, the file `id`: a link there
// is not followed. A file replaced, renamed or removed since `id` was taken no longer is.
bool namesFile(int dirFd, const std::string& name, const FileId& id);
inline bool namesFile(const std::string& path, const FileId& id) {
    return namesFile(AT_FDCWD, path, id);
}
// Whether `path` is, itself, the file open at `fd`.
bool namesOpenFile(const std::string& path, int fd);

// What stands at a name, for a report: "a symbolic link", "a folder", "a file of uid 1000", "a socket
// of uid 1000", "a FIFO", "a device".
std::string whatStands(const struct stat& st);

// Whether a directory stands at `path` (links followed).
bool isDirectory(const std::string& path);

// Why `dir` may not hold what a server shares with its clients (the port's socket, the key lock),
// or the empty text. The folder must be root's or this process's user's, and no one else may write
// in it: where others may make files, even in a sticky folder, another user can take a shared name
// first.
std::string unsafeDirectory(const std::string& dir);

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
