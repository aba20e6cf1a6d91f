/*
 * Reads the program's settings from a NAME=value file and from the environment, and builds its
 * paths under a root folder that the environment may move. For a name, Settings::get looks in the
 * environment first, then in the values that load kept from the file. Settings::number runs the
 * text through parseNumber and names where the bad text came from. load sets the source first, so
 * number's messages can name that file even when it is missing.
 */
#include "platform/settings.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/installed.h"
#include "platform/log.h"

namespace platform {

namespace {

// A settings file holds a few lines; anything larger is not one.
constexpr std::size_t kMaxSettingsFile = 64 * 1024;
// How much of a line or value a message shows.
constexpr std::size_t kShownLength = 80;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The environment's value of a setting. A process started with raised rights (setuid, setgid, file
// capabilities) reads none: whoever started it chose its environment and must not point it at files,
// folders or programs of their own.
const char* environmentValue(const char* name) {
    return ::secure_getenv(name);
}

// A variable that is set but empty counts as unset: VOKT_ROOT="" gives "/".
std::string envOr(const char* name, const char* fallback) {
    const char* value = environmentValue(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// Only spaces, tabs and carriage returns are stripped, so a line ending in "\r\n" reads like one
// ending in "\n".
std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Only ASCII letters, digits and '_' are allowed, and a leading digit is accepted.
bool validName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string rootDir() {
    return envOr("VOKT_ROOT", "/");
}

std::string runtimeDir() {
    return envOr("VOKT_RUNTIME_DIR", installed::kRuntimeFolder);
}

// Trailing slashes are cut from the root, and a root of "/" becomes empty. With root "/srv/tree/"
// and path "/run/x" the result is "/srv/tree/run/x". With root "/" it stays "/run/x", and a
// relative "a" becomes "/a".
std::string rootPath(std::string_view path) {
    std::string root = rootDir();
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    if (root == "/") {
        root.clear();
    }
    if (path.empty() || path.front() != '/') {
        root += '/';
    }
    return root + std::string(path);
}

std::string monitorConfPath() {
    return rootPath(installed::kMonitorSettings);
}

std::string userRuntimeDir(uid_t uid) {
    return rootPath("/run/user/" + std::to_string(uid));
}

// Gives NAME=value entries for just those of the two variables that are set and not empty.
std::vector<std::string> privateTreeSettings() {
    std::vector<std::string> settings;
    for (const char* name : {"VOKT_ROOT", "VOKT_RUNTIME_DIR"}) {
        const char* value = environmentValue(name);
        if (value && *value) {
            settings.push_back(std::string(name) + "=" + value);
        }
    }
    return settings;
}

// Values from earlier loads stay, and a later line with the same name overwrites an earlier one.
// On a bad line, the values read before it are kept.
bool Settings::load(const std::string& path, std::string* error) {
    source_ = path;
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    std::string content;
    // A missing file leaves the values to the environment.
    if (readSmallFile(path, kMaxSettingsFile, content, error) == FileRead::Refused) {
        return false;
    }
    std::string_view rest(content);
    // Editors that write a byte-order mark put it before the first name.
    if (rest.starts_with(kUtf8Bom)) {
        rest.remove_prefix(kUtf8Bom.size());
    }
    // Lines are counted from 1 for the messages. A last line with no newline is still read.
    for (int number = 1; !rest.empty(); ++number) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        auto equals = text.find('=');
        // The name is trimmed on both sides of the first '='. "A = b" gives name "A" and value
        // "b". Further '=' signs stay in the value, and an empty value is kept.
        std::string_view name = equals == std::string_view::npos ? text : trim(text.substr(0, equals));
        if (equals == std::string_view::npos || !validName(name)) {
            return fail(path + ":" + std::to_string(number) + ": expected NAME=value, got \"" +
                        log::printable(text, kShownLength) + "\"");
        }
        values_[std::string(name)] = std::string(trim(text.substr(equals + 1)));
    }
    return true;
}

std::optional<std::string> Settings::get(const std::string& name) const {
    // An empty environment value still wins over the file here, unlike envOr.
    if (const char* value = environmentValue(name.c_str())) {
        return std::string(value);
    }
    auto it = values_.find(name);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string Settings::get(const std::string& name, const std::string& fallback) const {
    auto value = get(name);
    return value ? *value : fallback;
}

std::optional<std::uint32_t> Settings::number(const std::string& name,
                                              std::uint32_t max,
                                              std::string* error) const {
    // This is the same test that get uses, so origin names the place the text really came from.
    bool fromEnv = environmentValue(name.c_str()) != nullptr;
    auto text = get(name);
    std::string origin = fromEnv ? "the environment" : (source_.empty() ? "the settings" : source_);
    if (!text) {
        if (error) {
            *error = name + " is not set (in " + (source_.empty() ? "the settings" : source_) +
                     " or the environment)";
        }
        return std::nullopt;
    }
    auto value = parseNumber(*text, max);
    if (!value && error) {
        *error = name + " in " + origin + " is not a number from 0 to " + std::to_string(max) +
                 " (decimal or 0x hexadecimal): \"" + log::printable(*text, kShownLength) + "\"";
    }
    return value;
}

// Accepts trimmed decimal, or hexadecimal after "0x". "0x" alone stays base 10 and fails at 'x'.
// Signs and inner blanks fail. "0x1F" with max 100 gives 31.
std::optional<std::uint32_t> parseNumber(std::string_view text, std::uint32_t max) {
    text = trim(text);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // value is at most max before each step and max fits in 32 bits, so value*16+15 cannot
        // overflow the 64-bit sum.
        value = value * base + digit;
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace platform
