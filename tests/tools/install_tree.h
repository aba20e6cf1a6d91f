// A private install root filled with every installed item of the layout, next to an "outside" tree
// that the uninstaller must never touch. VOKT_ROOT points at the root while the fixture lives.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installed.h"

namespace fs = std::filesystem;

class InstallTree {
  public:
    // The items the uninstaller removes, below the root (the unit under the default label).
    static const std::vector<std::string>& items() {
        static const std::vector<std::string> list = layoutPaths(installed::Removal::Remove);
        return list;
    }
    // What it keeps: the PKCS#11 module at its install name.
    static const std::vector<std::string>& keptItems() {
        static const std::vector<std::string> list = layoutPaths(installed::Removal::Keep);
        return list;
    }
    // Folders that hold the items but belong to the system: they stay.
    static const std::vector<std::string>& systemFolders() {
        static const std::vector<std::string> list = [] {
            std::vector<std::string> productFolders = layoutPaths(installed::Removal::Folder);
            for (const std::string& folder : layoutPaths(installed::Removal::FolderIfEmpty)) {
                productFolders.push_back(folder);
            }
            auto inProductFolder = [&](const std::string& path) {
                for (const std::string& folder : productFolders) {
                    if (path == folder || path.starts_with(folder + "/")) {
                        return true;
                    }
                }
                return false;
            };
            std::vector<std::string> everything = items();
            everything.insert(everything.end(), keptItems().begin(), keptItems().end());
            everything.insert(everything.end(), productFolders.begin(), productFolders.end());
            std::vector<std::string> out;
            for (const std::string& item : everything) {
                std::string parent = fs::path(item).parent_path().string();
                if (!inProductFolder(parent) && std::find(out.begin(), out.end(), parent) == out.end()) {
                    out.push_back(parent);
                }
            }
            return out;
        }();
        return list;
    }

    InstallTree() {
        std::string pattern = (fs::temp_directory_path() / "vokt-tools-XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        root_ = base_ / "root";
        outside_ = base_ / "outside";
        fs::create_directories(root_);
        for (const std::string& folder : systemFolders()) {
            fs::create_directories(root_ / folder);
        }
        // Someone else's files, next to ours and outside the root.
        write(root_ / "usr/bin/other-program", "x");
        write(outside_ / "victim", "keep me");
        write(outside_ / "dir/victim", "keep me");
        write(outside_ / "dir/zaderur_ZORV_VOKT", "keep me");
        write(outside_ / "dir/ZORV_VOKT_Proc", "keep me");
        setenv("VOKT_ROOT", root_.c_str(), 1);
    }
    ~InstallTree() {
        for (const fs::path& path : pinned_) {
            setImmutable(path, false);
        }
        unsetenv("VOKT_ROOT");
        std::error_code ec;
        fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(base_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(base_, ec);
    }

    // A place of the layout (platform/installed.h) as an item below the root.
    static std::string item(const char* place) { return std::string(place).substr(1); }

    const fs::path& root() const { return root_; }
    const fs::path& outside() const { return outside_; }
    fs::path at(const std::string& item) const { return root_ / item; }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // Every item: folders with contents (a nested folder too), files with a line each, and a file
    // in the support folder that no step names.
    void installAll() {
        for (const std::string& item : items()) {
            install(item);
        }
        for (const std::string& item : keptItems()) {
            install(item);
        }
        write(at("usr/lib/ZORV_VOKT_UKEY/left-over.log"), "x");
    }
    void install(const std::string& item) {
        fs::path path = at(item);
        if (item.ends_with("keytool") || item.ends_with("tipapp") || item.ends_with("ZORVVOKTBundle")) {
            write(path / "layout.ui", "<ui/>");
            write(path / "images/key.ico", "x");
        } else {
            write(path, "# installed\n");  // a settings file too must read as one
        }
    }

    bool exists(const std::string& item) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(at(item), ec));
    }

    // Makes removing the item fail: as root an immutable file (inside the folder for a folder);
    // otherwise a read-only folder. False when neither can be done here.
    bool block(const std::string& item) {
        fs::path path = at(item);
        bool folder = fs::is_directory(path);
        if (geteuid() == 0) {
            fs::path target = folder ? path / "layout.ui" : path;
            if (!setImmutable(target, true)) {
                return false;
            }
            pinned_.push_back(target);
            return true;
        }
        if (!folder) {
            return false;
        }
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
        return true;
    }

    // Path -> contents of every regular file below `dir`, and every link with its target.
    static std::map<std::string, std::string> snapshot(const fs::path& dir) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::string key = fs::relative(it->path(), dir).string();
            if (it->is_symlink()) {
                out[key] = "-> " + fs::read_symlink(it->path()).string();
            } else if (it->is_regular_file()) {
                std::ifstream in(it->path());
                out[key] = std::string(std::istreambuf_iterator<char>(in), {});
            } else {
                out[key] = "dir";
            }
        }
        return out;
    }

  private:
    static std::vector<std::string> layoutPaths(installed::Removal removal) {
        std::vector<std::string> out;
        for (const installed::Item& item : installed::kItems) {
            if (item.removal != removal) {
                continue;
            }
            out.push_back(std::string(item.path).substr(1));
        }
        return out;
    }

    static bool setImmutable(const fs::path& path, bool on) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    fs::path base_;
    fs::path root_;
    fs::path outside_;
    std::vector<fs::path> pinned_;
};
