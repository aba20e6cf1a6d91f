#include "tools/uninstaller/uninstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/childwait.h"
#include "platform/files.h"
#include "platform/installed.h"
#include "platform/log.h"
#include "platform/settings.h"

extern char** environ;

namespace uninstaller {

namespace {

using Fd = platform::FileDescriptor;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The first failure of a removal: errno of the call that failed.
struct Failure {
    int error = 0;
    bool fail(int err) {
        if (error == 0) {
            error = err;
        }
        return false;
    }
};

enum class Place { Missing, Found, Unknown };

struct Folder {
    Fd fd;
    Place place;
};

// Opens a built-in folder below the root, as if the root were "/": links on the way are followed,
// but none leads out of it. The descriptor pins the folder, so what is removed through it is what
// was looked up, whatever is renamed or relinked meanwhile.
Folder openFolder(const InstallRoot& root, const std::string& folder, Failure& failure) {
    if (root.missing()) {
        return {Fd(), Place::Missing};
    }
    if (root.fd() < 0) {
        failure.fail(root.error());
        return {Fd(), Place::Unknown};
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a rename elsewhere in the tree raced the lookup; it is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::syscall(SYS_openat2, root.fd(), folder.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) {
            break;
        }
    }
    if (fd < 0) {
        const bool missing = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
        if (!missing) {
            failure.fail(errno);
        }
        return {Fd(), missing ? Place::Missing : Place::Unknown};
    }
    return {Fd(static_cast<int>(fd)), Place::Found};
}

bool removeEntry(int dirFd, const std::string& name, Failure& failure);

// Empties an open folder; every entry is tried even after one fails.
bool removeContents(int dirFd, Failure& failure) {
    Fd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listFd.get() < 0) {
        return failure.fail(errno);
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(::dup(listFd.get())));
    if (!dir) {
        return failure.fail(errno);
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    bool ok = true;
    for (const std::string& name : names) {
        ok = removeEntry(dirFd, name, failure) && ok;
    }
    return ok;
}

// Removes one entry of an open folder: a file or a link by unlinking it (a link is never
// followed), a folder with everything in it. An entry that is not there counts as removed.
bool removeEntry(int dirFd, const std::string& name, Failure& failure) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR) {
        return failure.fail(errno);
    }
    Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
        return errno == ENOENT || failure.fail(errno);
    }
    bool ok = removeContents(sub.get(), failure);
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return failure.fail(errno);
    }
    return ok;
}

bool plainComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The folder below the root, and what a step does with its entry `name` there.
template <typename Remove>
bool withFolder(const InstallRoot& root, const std::string& folder, Failure& failure, Remove remove) {
    Folder parent = openFolder(root, folder, failure);
    switch (parent.place) {
        case Place::Missing:
            return true;
        case Place::Unknown:
            return false;
        case Place::Found:
            break;
    }
    return remove(parent.fd.get());
}

std::pair<std::string, std::string> splitFolder(const std::string& folder) {
    auto slash = folder.find_last_of('/');
    if (slash == std::string::npos) {
        return {};
    }
    return {slash == 0 ? "/" : folder.substr(0, slash), folder.substr(slash + 1)};
}

bool reportFailure(const Failure& failure, const std::string& path, std::string* error) {
    if (error) {
        *error = platform::rootPath(path) + ": " +
                 (failure.error != 0 ? std::strerror(failure.error) : "not a plain name");
    }
    return false;
}

// Runs a tool with a fixed argv (no shell), waiting at most two minutes. What it says is passed
// on only when it fails.
bool runTool(const std::vector<std::string>& args) {
    Fd output(::memfd_create("ZORV_VOKT_Proc", MFD_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.get() >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output.get(), STDERR_FILENO);
    }
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string command;
    for (const std::string& word : args) {
        command += (command.empty() ? "" : " ") + word;
    }
    if (spawned != 0) {
        platform::log::info("cannot run %s: %s", command.c_str(), std::strerror(spawned));
        return false;
    }
    platform::ChildWatch child(pid);
    const std::optional<platform::ChildExit> end = child.waitFor(std::chrono::minutes(2));
    if (!end) {
        child.kill();
        platform::log::info("%s did not finish", command.c_str());
        return false;
    }
    if (end->succeeded()) {
        return true;
    }
    std::string said;
    if (output.get() >= 0 && ::lseek(output.get(), 0, SEEK_SET) == 0) {
        char buffer[512];
        ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        said.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    platform::log::info("%s failed: %s", command.c_str(), platform::log::printable(said, 400).c_str());
    return false;
}

std::optional<std::string> toolPath(const char* name) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
        std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

bool exists(const char* path) {
    struct stat info {};
    return ::lstat(path, &info) == 0;
}

// Whether anything (a link too) stands at a built-in path below the root.
bool existsBelow(const InstallRoot& root, const std::string& path) {
    auto [folder, name] = splitFolder(path);
    Failure ignored;
    Folder parent = openFolder(root, folder, ignored);
    struct stat info {};
    return parent.place == Place::Found &&
           ::fstatat(parent.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The service stops and its unit is disabled before the unit file goes, so no enablement link is
// left pointing at nothing. Only when the unit is installed. False when the service may still run
// or start again: the stop or the disable failed.
bool stopService(const InstallRoot& root,
                 const std::string& unitFile,
                 const std::string& unit,
                 const ServiceManagers& managers) {
    if (!existsBelow(root, unitFile)) {
        return true;
    }
    if (!managers.systemctl) {
        // Whether it runs cannot be told, so it is taken to run.
        platform::log::info(managers.systemdRuns
                                ? "systemd runs but systemctl is not installed: %s is neither "
                                  "stopped nor disabled"
                                : "no service manager: systemctl is not installed, so %s is "
                                  "neither stopped nor disabled",
                            unit.c_str());
        return false;
    }
    bool stopped = true;
    if (managers.systemdRuns) {
        stopped = managers.run({*managers.systemctl, "stop", "--no-ask-password", unit});
    }
    const bool disabled =
        managers.run({*managers.systemctl, "disable", "--quiet", "--no-ask-password", unit});
    return stopped && disabled;
}

// A manager that runs told to reload with `tool` and `args`; false, and said, when its tool is
// missing or fails. One that does not run needs nothing.
bool reload(const ServiceManagers& managers,
            bool runs,
            const std::optional<std::string>& tool,
            std::vector<std::string> args,
            const char* missing,
            const char* failed) {
    if (!runs) {
        return true;
    }
    if (!tool) {
        platform::log::info("%s", missing);
        return false;
    }
    args.insert(args.begin(), *tool);
    if (!managers.run(args)) {
        platform::log::info("%s", failed);
        return false;
    }
    return true;
}

// Whichever of systemd and udev runs forgets the removed unit and rules. False when one that runs
// could not be told; each such one is said.
bool reloadServices(const ServiceManagers& managers) {
    const bool systemd =
        reload(managers, managers.systemdRuns, managers.systemctl, {"daemon-reload", "--no-ask-password"},
               "systemd runs but systemctl is not installed: systemd was not told to forget the removed unit",
               "systemctl daemon-reload failed: systemd may still know the removed unit");
    const bool udev =
        reload(managers, managers.udevRuns, managers.udevadm, {"control", "--reload"},
               "udev runs but udevadm is not installed: udev was not told to forget the removed rules",
               "udevadm control --reload failed: udev may still apply the removed rules");
    return systemd && udev;
}

}  // namespace

std::vector<Step> removalPlan(bool systemRoot) {
    std::vector<Step> plan;
    for (const installed::Item& item : installed::kItems) {
        const std::string path = item.path;
        switch (item.removal) {
            case installed::Removal::Keep:
                break;
            case installed::Removal::Folder:
                plan.push_back({Action::RemoveDir, path, ""});
                break;
            case installed::Removal::FolderIfEmpty:
                plan.push_back({Action::RemoveDirIfEmpty, path, ""});
                break;
            case installed::Removal::Remove: {
                auto [folder, name] = splitFolder(path);
                if (systemRoot && path == installed::kMonitorUnit) {
                    plan.push_back({Action::StopService, path, name});
                }
                plan.push_back({Action::RemoveFile, folder, "/" + name});
                break;
            }
        }
    }
    if (systemRoot) {
        plan.push_back({Action::ReloadServices, "", ""});
    }
    return plan;
}

bool removeFile(const InstallRoot& root,
                const std::string& folder,
                const std::string& name,
                std::string* error) {
    Failure failure;
    if (name.empty() || name.front() != '/' || !plainComponent(name.substr(1))) {
        return reportFailure(failure, folder + "/" + name, error);
    }
    bool ok =
        withFolder(root, folder, failure, [&](int fd) { return removeEntry(fd, name.substr(1), failure); });
    return ok || reportFailure(failure, folder + name, error);
}

bool removeDir(const InstallRoot& root, const std::string& folder, std::string* error) {
    Failure failure;
    auto [parent, name] = splitFolder(folder);
    if (!plainComponent(name)) {
        return reportFailure(failure, folder, error);
    }
    bool ok = withFolder(root, parent, failure, [&](int fd) { return removeEntry(fd, name, failure); });
    return ok || reportFailure(failure, folder, error);
}

bool removeDirIfEmpty(const InstallRoot& root, const std::string& folder, std::string* error) {
    Failure failure;
    auto [parent, name] = splitFolder(folder);
    if (!plainComponent(name)) {
        return reportFailure(failure, folder, error);
    }
    bool ok = withFolder(root, parent, failure, [&](int fd) {
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) {
            return true;
        }
        // Still holding something, or no folder at all: left as it is.
        return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR ||
               failure.fail(errno);
    });
    return ok || reportFailure(failure, folder, error);
}

InstallRoot::InstallRoot() : fd_(::open(platform::rootDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    error_ = fd_.get() < 0 ? (errno == ENOTDIR ? ENOENT : errno) : 0;
}

bool InstallRoot::isSystem() const {
    struct stat root {};
    struct stat system {};
    return fd_.get() >= 0 && ::fstat(fd_.get(), &root) == 0 && ::stat("/", &system) == 0 &&
           root.st_dev == system.st_dev && root.st_ino == system.st_ino;
}

bool rootIsSystem() {
    return InstallRoot().isSystem();
}

ServiceManagers machineServiceManagers() {
    ServiceManagers managers;
    managers.systemdRuns = exists("/run/systemd/system");
    managers.udevRuns = exists("/run/udev/control");
    managers.systemctl = toolPath("systemctl");
    managers.udevadm = toolPath("udevadm");
    managers.run = runTool;
    return managers;
}

bool removeAll(const InstallRoot& root, const std::vector<Step>& plan, const ServiceManagers& managers) {
    std::string error;
    bool ok = true;
    // While the monitor may still run, its unit stays for the service manager, and its runtime
    // folder (its port and the key lock) for the monitor and its clients.
    bool serviceMayRun = false;
    const auto keptForService = [&](const Step& step) {
        return serviceMayRun &&
               ((step.action == Action::RemoveFile && step.folder + step.name == installed::kMonitorUnit) ||
                (step.action == Action::RemoveDir && step.folder == installed::kRuntimeFolder));
    };
    for (const Step& step : plan) {
        bool done = true;
        if (keptForService(step)) {
            continue;
        }
        switch (step.action) {
            case Action::RemoveFile:
                done = removeFile(root, step.folder, step.name, &error);
                break;
            case Action::RemoveDir:
                done = removeDir(root, step.folder, &error);
                break;
            case Action::RemoveDirIfEmpty:
                done = removeDirIfEmpty(root, step.folder, &error);
                break;
            case Action::StopService:
                if (!stopService(root, step.folder, step.name, managers)) {
                    serviceMayRun = true;
                    ok = false;
                    platform::log::info(
                        "%s may still run: its unit %s and the folder %s stay", step.name.c_str(),
                        platform::log::printable(platform::rootPath(step.folder), 300).c_str(),
                        platform::log::printable(platform::rootPath(installed::kRuntimeFolder), 300).c_str());
                }
                continue;
            case Action::ReloadServices:
                ok = reloadServices(managers) && ok;
                continue;
        }
        if (!done) {
            platform::log::info("cannot remove %s", platform::log::printable(error, 400).c_str());
        }
        ok = done && ok;
    }
    return ok;
}

bool removeAllFile() {
    const InstallRoot root;
    return removeAll(root, removalPlan(root.isSystem()), machineServiceManagers());
}

}  // namespace uninstaller
