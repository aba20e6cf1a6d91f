/*
 * Reads the tool's settings file under the platform root into a KeyToolConfig and takes a built-in
 * default for each key the file does not set. One process-wide copy is filled on its first use.
 */
#include "keytool/app/appconfig.h"

#include "platform/installed.h"
#include "platform/settings.h"

namespace {

constexpr const char* kDefaultBundleId = "cn.zorv.vokt.ZORVVOKTKeyTool";
constexpr const char* kDefaultPin = "12345678";
constexpr const char* kDefaultBankingAddress = "https://ebank.zorv.example/";
constexpr const char* kResourceDir = installed::kKeyToolResources;

}  // namespace

std::string KeyToolConfig::configPath() {
    return platform::rootPath("/etc/ZORV_VOKT_UKEY/keytool.conf");
}

bool KeyToolConfig::load(KeyToolConfig& config, std::string* error) {
    platform::Settings settings;
    bool ok = settings.load(configPath(), error);
    // A failed load may have kept part of the file. Starting again from an empty Settings makes
    // every key take its default, rather than mixing defaults with partial content.
    if (!ok) {
        settings = platform::Settings();
    }
    config.bundleId = settings.get("KEY_TOOL_BUNDLE_ID", kDefaultBundleId);
    config.defaultPin = settings.get("KEY_TOOL_DEFAULT_PIN", kDefaultPin);
    config.bankingAddress = settings.get("KEY_TOOL_BANKING_URL", kDefaultBankingAddress);
    // The default resource directory is rooted the same way as the config path.
    config.resourceDir = settings.get("KEY_TOOL_RESOURCE_DIR", platform::rootPath(kResourceDir));
    return ok;
}

KeyToolConfig& keyToolConfig() {
    // Built once, on the first call, with the file's error discarded. Changes made through the
    // returned reference last for the rest of the process.
    static KeyToolConfig config = [] {
        KeyToolConfig c;
        KeyToolConfig::load(c, nullptr);
        return c;
    }();
    return config;
}
