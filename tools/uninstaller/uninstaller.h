// Removal of the installed product, item by item in the order of the installed layout
// (platform/installed.h, made from packaging/manifest.txt).
//
// Folders are the built-in absolute paths of the installed layout; each is looked up below the
// install root (platform::rootPath). Nothing outside the root is ever touched: a folder that
// resolves outside it counts as absent, and a symbolic link is removed as a link, never followed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace uninstaller {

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
bool removeFile(const std::string& folder, const std::string& name, std::string* error = nullptr);
// True when the folder does not exist or was removed with its contents.
bool removeDir(const std::string& folder, std::string* error = nullptr);
// True when the folder does not exist, was empty and is removed, or still holds something.
bool removeDirIfEmpty(const std::string& folder, std::string* error = nullptr);

// True when the install root is the real "/" (the service managers are only asked then).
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
bool removeAll(const std::vector<Step>& plan, const ServiceManagers& managers);
// removeAll of this root's plan with this machine's service managers.
bool removeAllFile();

}  // namespace uninstaller
