// Install root, runtime directory and the NAME=value settings files.
//
// Every built-in path hangs off VOKT_ROOT (default "/"), so tests run the programs inside a
// private tree. A settings file holds lines NAME=value; '#' starts a comment line; blank lines are
// skipped. An environment variable of the same name overrides the file.
//
// A process started with raised rights (a setuid or setgid program, file capabilities) takes none
// of these from the environment: it keeps to the installed layout and the settings files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// VOKT_ROOT, default "/".
std::string rootDir();
// VOKT_RUNTIME_DIR, default "/run/ZORV_VOKT_UKEY".
std::string runtimeDir();
// A built-in absolute path below the root: rootPath("/etc/x") is "<root>/etc/x".
std::string rootPath(std::string_view path);
// <root>/etc/ZORV_VOKT_UKEY/monitor.conf
std::string monitorConfPath();
// A user's runtime folder, as XDG_RUNTIME_DIR is for a login: <root>/run/user/UID.
std::string userRuntimeDir(uid_t uid);
// VOKT_ROOT and VOKT_RUNTIME_DIR as NAME=value, each that the environment sets (as rootDir() and
// runtimeDir() read it): what a program started for this one needs to find the same tree.
std::vector<std::string> privateTreeSettings();

class Settings {
  public:
    // Reads a settings file. A missing file gives empty settings (the environment may still
    // provide every value); an unreadable file, one that is not a regular file (a FIFO or a
    // device, found without waiting on it), one above 64 KiB or a malformed line is an error.
    // A UTF-8 byte-order mark at the start is skipped. Messages show outside text escaped and cut.
    bool load(const std::string& path, std::string* error);

    // The environment's value, else the file's.
    std::optional<std::string> get(const std::string& name) const;
    std::string get(const std::string& name, const std::string& fallback) const;

    // A number: decimal, or hexadecimal with 0x. Missing, malformed or above max is an error
    // naming the setting and where it came from.
    std::optional<std::uint32_t> number(const std::string& name, std::uint32_t max, std::string* error) const;

    void set(const std::string& name, const std::string& value) { values_[name] = value; }

  private:
    std::map<std::string, std::string> values_;
    std::string source_;
};

// Parses a setting's number: decimal or 0x-hexadecimal, nothing else around it.
std::optional<std::uint32_t> parseNumber(std::string_view text, std::uint32_t max);

}  // namespace platform
