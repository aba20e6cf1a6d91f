// Removal of the installed product, item by item in the order of the installed layout
// (platform/installed.h, made from packaging/manifest.txt).
//
// Folders are the built-in absolute paths of the installed layout; each is looked up below the
// install root, which a run opens once (InstallRoot): what is renamed or relinked above the root
// meanwhile redirects nothing. Nothing outside the root is ever touched: links inside it lead
// nowhere else (an absolute link starts again at the root, ".." stops there), and an item that is
// a symbolic link is removed as a link, never followed.
#pragma once

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace uninstaller {

// The install root (platform::rootDir()), resolved once when made.
class InstallRoot {
  public:
    InstallRoot();
    // Nothing stands at the root's path: nothing is installed there.
    bool missing() const { return error_ == ENOENT; }
    // The errno of opening it; 0 when it is open, ENOENT when missing.
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    // The real "/" (the service managers are only asked then).
    bool isSystem() const;

  private:
    platform::FileDescriptor fd_;
    int error_ = 0;
};

enum class Action {
    RemoveFile,        // folder + name, a folder with its contents (removeFile)
    RemoveDir,         // the folder with whatever is in it (removeDir)
    RemoveDirIfEmpty,  // the folder when nothing is in it (removeDirIfEmpty)
    StopService,       // the service of unit `name`, whose file is `folder` (real system only)
    ReloadServices,    // systemd and udev read their units and rules again (real system only)
};

struct Step {
    Action action;
    std::string folder;
    std::string name;  // RemoveFile: keeps its leading '/', one path component
};

// Every installed item that is not kept, in removal order. On the real system the monitor's service
// is stopped and disabled before its unit goes, and the service managers reload at the end.
std::vector<Step> removalPlan(bool systemRoot);

// True when the folder does not exist, when folder + name does not exist, or when it was
// removed (a folder with its contents). False when it could not be removed; `error` says why.
bool removeFile(const InstallRoot& root,
                const std::string& folder,
                const std::string& name,
                std::string* error = nullptr);
// True when the folder does not exist or was removed with its contents.
bool removeDir(const InstallRoot& root, const std::string& folder, std::string* error = nullptr);
// True when the folder does not exist, was empty and is removed, or still holds something.
bool removeDirIfEmpty(const InstallRoot& root, const std::string& folder, std::string* error = nullptr);

// True when the install root is the real "/".
bool rootIsSystem();

// The service managers as the uninstaller asks them: whether each runs, where its tool is, and how
// a tool is run (to its end; true when it succeeded, what it said goes to stderr when it failed).
struct ServiceManagers {
    bool systemdRuns = false;
    bool udevRuns = false;
    std::optional<std::string> systemctl;
    std::optional<std::string> udevadm;
    std::function<bool(const std::vector<std::string>& argv)> run;
};
// This machine's.
ServiceManagers machineServiceManagers();

// Every step of the plan; true only when every step succeeded. Writes nothing on success; each
// failure is one line on stderr.
bool removeAll(const InstallRoot& root, const std::vector<Step>& plan, const ServiceManagers& managers);
// removeAll of this root's plan with this machine's service managers.
bool removeAllFile();

}  // namespace uninstaller
