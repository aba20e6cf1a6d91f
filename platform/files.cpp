/*
 * Wraps stat, fstatat, open and read. The identity checks compare device and inode to tell whether
 * a name still stands for a given file. whatStands and unsafeDirectory turn stat results into
 * report text. readSmallFile reads a regular file of bounded size whole. FileDescriptor closes its
 * descriptor on destruction, so each path out of readSmallFile closes the file.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool namesFile(int dirFd, const std::string& name, const FileId& id) {
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW, a link at `name` is compared by its own inode, so a link to the
    // file does not match.
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && FileId::of(st) == id;
}

bool namesOpenFile(const std::string& path, int fd) {
    struct stat opened {};
    return ::fstat(fd, &opened) == 0 && namesFile(path, FileId::of(opened));
}

// Links are checked first. Any type not matched, such as a character or block device, falls
// through to "a device".
std::string whatStands(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a folder";
    }
    if (S_ISREG(st.st_mode)) {
        return "a file of uid " + std::to_string(st.st_uid);
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket of uid " + std::to_string(st.st_uid);
    }
    if (S_ISFIFO(st.st_mode)) {
        return "a FIFO";
    }
    return "a device";
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat() follows links, so a link is judged by the folder it leads to. Root or the effective uid
// may own the folder; group and other write bits are refused.
std::string unsafeDirectory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return "cannot check " + dir + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return dir + " is not a directory";
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return "the runtime directory " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
               ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the runtime directory " + dir + " is writable by others";
    }
    return {};
}

FileRead readSmallFile(const std::string& path,
                       std::size_t maxBytes,
                       std::string& content,
                       std::string* error) {
    content.clear();
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // errno is taken right after open(), before a later call can change it.
    const int openError = errno;
    // Only ENOENT counts as Missing; any other open error is Refused.
    if (file.get() < 0 && openError == ENOENT) {
        return FileRead::Missing;
    }
    auto cannotRead = [&path](int err) { return "cannot read " + path + ": " + std::strerror(err); };
    auto tooLarge = [&path, maxBytes] {
        return path + " is larger than " + std::to_string(maxBytes / 1024) + " KiB";
    };
    std::string why;
    struct stat st {};
    if (file.get() < 0) {
        why = cannotRead(openError);
    } else if (::fstat(file.get(), &st) != 0) {
        why = cannotRead(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        why = tooLarge();
    }
    // Read up to one byte past the limit: a file that grew meanwhile is caught too.
    char buffer[4096];
    while (why.empty()) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = cannotRead(errno);
        } else if (n == 0) {
            break;
        } else if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            why = tooLarge();
        } else {
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (why.empty()) {
        return FileRead::Read;
    }
    // Cleared so a refused read never leaves part of the file in `content`.
    content.clear();
    if (error != nullptr) {
        *error = why;
    }
    return FileRead::Refused;
}

}  // namespace platform
