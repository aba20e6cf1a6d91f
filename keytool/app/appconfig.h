// The app's settings: its identity on the app-control socket, the key's factory default PIN, the
// online-banking address and where its layouts and images are installed. Each has a default here;
// the file <root>/etc/ZORV_VOKT_UKEY/keytool.conf (NAME=value lines) and then an environment
// variable of the same name override it.
#pragma once

#include <string>

struct KeyToolConfig {
    std::string bundleId;        // KEY_TOOL_BUNDLE_ID
    std::string defaultPin;      // KEY_TOOL_DEFAULT_PIN: the factory PIN, passed as the old PIN on first use
    std::string bankingAddress;  // KEY_TOOL_BANKING_URL: the online-banking site, an https address
    std::string resourceDir;     // KEY_TOOL_RESOURCE_DIR: the installed layouts and images

    static std::string configPath();
    // Defaults, then the file, then the environment. False with *error when the file is unreadable
    // or malformed; the defaults and the environment still apply then.
    static bool load(KeyToolConfig& config, std::string* error);
};

// The process's settings: loaded by main() before any window; tests set their own.
KeyToolConfig& keyToolConfig();
