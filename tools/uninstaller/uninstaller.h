// Removal of the installed product, item by item in a fixed order.
//
// Folders are the built-in absolute paths of the installed layout; each is looked up below the
// install root (platform::rootPath). Nothing outside the root is ever touched: a folder that
// resolves outside it counts as absent, and a symbolic link is removed as a link, never followed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace uninstaller {

// One removal: `folder` + `name` (removeFile), or the whole folder when `name` is empty (removeDir).
struct Step {
    std::string folder;
    std::string name;  // keeps its leading '/'; one path component
};

// The installed items in removal order, the monitor's unit named after `label`.
std::vector<Step> installedItems(const std::string& label);

// True when the folder does not exist, when folder + name does not exist, or when it was
// removed (a folder with its contents). False when it could not be removed.
bool removeFile(const std::string& folder, const std::string& name);
// True when the folder does not exist or was removed with its contents.
bool removeDir(const std::string& folder);

// MONITOR_LAUNCHD_LABEL from the monitor's settings (the environment overrides the file),
// default "zaderur_ZORV_VOKT". Empty when the settings cannot be read or the label is not a
// plain unit name; `error` then says why.
std::optional<std::string> monitorLabel(std::string* error);
// Letters, digits and "_.-@:", not starting with '-' or '.', at most 200 characters.
bool validLabel(const std::string& label);

// True when the install root is the real "/" (the service manager is only asked then).
bool rootIsSystem();

// Every step, whatever the earlier ones returned; true only when all of them did. Before the
// unit file goes, the monitor service is stopped and disabled (real root only).
bool removeAllFile();

}  // namespace uninstaller
