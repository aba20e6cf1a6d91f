// Settings of the key-management app as the monitor starts and notifies it.
#pragma once

#include <chrono>
#include <string>

#include "platform/installed.h"

struct KeyToolSettings {
    // The app's identity: it listens on a socket named after it, in its user's runtime folder.
    std::string bundleId;
    // What starts the app: a program (absolute path, or a name looked up in PATH) and its
    // arguments, split at blanks; no shell sees it. Without that program the app counts as not
    // installed, and nothing is started or told.
    std::string launchCommand;
    // How long the app may take to answer a notification.
    std::chrono::milliseconds notifyTimeout{5000};
};

constexpr const char* kDefaultKeyToolBundleId = "cn.zorv.vokt.ZORVVOKTKeyTool";
constexpr const char* kDefaultKeyToolCommand = installed::kKeyToolProgram;
constexpr const char* kKeyToolNotifyCommand = "waitKeyState";

void setKeyToolSettings(KeyToolSettings settings);
const KeyToolSettings& keyToolSettings();

// Whether the launch command names a program that exists and may be run.
bool keyToolInstalled(const std::string& launchCommand);
