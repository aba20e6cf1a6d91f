#include "tools/uninstaller/uninstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/settings.h"

extern char** environ;

namespace uninstaller {

namespace {

constexpr const char* kDefaultLabel = "zaderur_ZORV_VOKT";
constexpr const char* kSupportFolder = "/usr/lib/ZORV_VOKT_UKEY";
constexpr const char* kShareFolder = "/usr/share/ZORV_VOKT_UKEY";
constexpr const char* kUnitFolder = "/lib/systemd/system";

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

// Where an open descriptor really is, after every link on the way was followed.
std::optional<std::string> fdPath(int fd) {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool within(const std::string& path, const std::string& root) {
    if (root == "/") {
        return true;
    }
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

enum class Place { Missing, Inside, Outside, Unknown };

struct Folder {
    Fd fd;
    Place place;
};

// Opens a built-in folder below the root. The descriptor pins the folder, so what is removed
// through it is what was checked, whatever is renamed or relinked meanwhile.
Folder openFolder(const std::string& folder) {
    std::string path = platform::rootPath(folder);
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        bool missing = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
        return {Fd(), missing ? Place::Missing : Place::Unknown};
    }
    auto root = realPath(platform::rootDir());
    auto real = fdPath(fd.get());
    if (!root || !real) {
        return {Fd(), Place::Unknown};
    }
    Place place = within(*real, *root) ? Place::Inside : Place::Outside;
    return {std::move(fd), place};
}

bool removeEntry(int dirFd, const std::string& name);

// Empties an open folder; every entry is tried even after one fails.
bool removeContents(int dirFd) {
    Fd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listFd.get() < 0) {
        return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(::dup(listFd.get())));
    if (!dir) {
        return false;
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
        ok = removeEntry(dirFd, name) && ok;
    }
    return ok;
}

// Removes one entry of an open folder: a file or a link by unlinking it (a link is never
// followed), a folder with everything in it. An entry that is not there counts as removed.
bool removeEntry(int dirFd, const std::string& name) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR) {
        return false;
    }
    Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
        return errno == ENOENT;
    }
    bool ok = removeContents(sub.get());
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return false;
    }
    return ok;
}

bool plainComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Removes folder/name below the root; see removeFile.
bool removeBelowRoot(const std::string& folder, const std::string& name) {
    if (!plainComponent(name)) {
        return false;
    }
    Folder parent = openFolder(folder);
    switch (parent.place) {
        case Place::Missing:
        case Place::Outside:  // not the installed folder: a link elsewhere is left to its own step
            return true;
        case Place::Unknown:
            return false;
        case Place::Inside:
            break;
    }
    return removeEntry(parent.fd.get(), name);
}

const char* systemctlPath() {
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return nullptr;
}

// Runs systemctl with a fixed argv (no shell), waiting at most two minutes.
void systemctl(const char* verb, const std::string& unit) {
    const char* program = systemctlPath();
    if (program == nullptr) {
        std::fprintf(stderr, "ZORV_VOKT_Proc: no systemctl; %s of %s skipped\n", verb, unit.c_str());
        return;
    }
    std::string arg0 = program;
    std::string arg1 = verb;
    std::string arg2 = "--no-ask-password";
    std::string arg3 = unit;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "ZORV_VOKT_Proc: cannot run %s\n", program);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::fprintf(stderr, "ZORV_VOKT_Proc: systemctl %s %s did not finish\n", verb, unit.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The daemon is stopped and its unit disabled before the unit file goes, so no enablement link
// is left pointing at nothing. Only on the real system, and only when the unit is installed.
void stopMonitorService(const std::string& label) {
    std::string unit = label + ".service";
    if (!rootIsSystem()) {
        std::fprintf(stderr, "ZORV_VOKT_Proc: install root %s is not /, the service manager is left alone\n",
                     platform::rootDir().c_str());
        return;
    }
    struct stat info {};
    if (::lstat(platform::rootPath(std::string(kUnitFolder) + "/" + unit).c_str(), &info) != 0) {
        return;
    }
    systemctl("stop", unit);
    systemctl("disable", unit);
}

}  // namespace

std::vector<Step> installedItems(const std::string& label) {
    std::string support = kSupportFolder;
    return {
        {"/lib/udev/rules.d", "/70-zaderur-zorv-vokt.rules"},
        {"/usr/bin", "/ZORVVOKTKeyTool"},
        {"/usr/share/applications", "/ZORVVOKTKeyTool.desktop"},
        {kShareFolder, "/keytool"},
        {kUnitFolder, "/" + label + ".service"},
        {"/usr/sbin", "/zaderur_ZORV_VOKT"},
        {support, "/zaderur_ZORV_VOKT"},
        {support, "/libVOKTP11_ZORV.so"},
        {support, "/ZORVVOKTBundle"},
        {support, "/ZORV_VOKT_TipForUser"},
        {kShareFolder, "/tipapp"},
        {support, "/ZORV_VOKT_Proc"},
        {support, ""},
        {kShareFolder, ""},
    };
}

bool removeFile(const std::string& folder, const std::string& name) {
    if (name.empty() || name.front() != '/') {
        return false;
    }
    return removeBelowRoot(folder, name.substr(1));
}

bool removeDir(const std::string& folder) {
    auto slash = folder.find_last_of('/');
    if (slash == std::string::npos) {
        return false;
    }
    std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
    return removeBelowRoot(parent, folder.substr(slash + 1));
}

bool validLabel(const std::string& label) {
    if (label.empty() || label.size() > 200 || label.front() == '-' || label.front() == '.') {
        return false;
    }
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-' || c == '@' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> monitorLabel(std::string* error) {
    platform::Settings settings;
    if (!settings.load(platform::monitorConfPath(), error)) {
        return std::nullopt;
    }
    std::string label = settings.get("MONITOR_LAUNCHD_LABEL", kDefaultLabel);
    if (!validLabel(label)) {
        if (error) {
            *error = "MONITOR_LAUNCHD_LABEL is not a plain unit name: \"" + label + "\"";
        }
        return std::nullopt;
    }
    return label;
}

bool rootIsSystem() {
    auto root = realPath(platform::rootDir());
    return root && *root == "/";
}

bool removeAllFile() {
    std::string error;
    std::optional<std::string> label = monitorLabel(&error);
    if (!label) {
        std::fprintf(stderr, "ZORV_VOKT_Proc: %s; the monitor's unit is left in place\n", error.c_str());
    }
    bool ok = true;
    for (const Step& step : installedItems(label.value_or(""))) {
        if (step.folder == kUnitFolder) {
            if (!label) {
                ok = false;
                continue;
            }
            stopMonitorService(*label);
        }
        bool done = step.name.empty() ? removeDir(step.folder) : removeFile(step.folder, step.name);
        ok = done && ok;
    }
    return ok;
}

}  // namespace uninstaller
