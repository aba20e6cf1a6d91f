#include "monitor/key_tool_launcher.h"

#include <unistd.h>

#include <deque>
#include <optional>

#include "monitor/monitor_service.h"
#include "platform/appcontrol.h"
#include "platform/eventloop.h"
#include "platform/launcher.h"
#include "platform/log.h"

namespace {

KeyToolSettings& storedSettings() {
    static KeyToolSettings settings{kDefaultKeyToolBundleId, kDefaultKeyToolCommand,
                                    std::chrono::milliseconds(5000)};
    return settings;
}

}  // namespace

void setKeyToolSettings(KeyToolSettings settings) {
    storedSettings() = std::move(settings);
}

const KeyToolSettings& keyToolSettings() {
    return storedSettings();
}

bool keyToolInstalled(const std::string& launchCommand) {
    const std::vector<std::string> words = platform::splitCommand(launchCommand);
    return !words.empty() && platform::findProgram(words.front()).has_value();
}

namespace {

// The app's notices, taken one at a time in the order they came: a launch through the user's
// service manager runs beside the loop, and the notices after it wait for its end (by then a
// launched app runs and is told rather than launched twice).
struct Notices {
    std::deque<std::uint8_t> pending;
    bool launching = false;
    bool running = false;
};

Notices& notices() {
    static Notices queue;
    return queue;
}

void runNotices();

void noticeTool(std::uint8_t launch) {
    const KeyToolSettings& settings = keyToolSettings();
    if (!keyToolInstalled(settings.launchCommand)) {
        // Said once per start: every plug and unplug would repeat it.
        static bool reported = false;
        if (!reported) {
            reported = true;
            const std::vector<std::string> words = platform::splitCommand(settings.launchCommand);
            platform::log::info(
                "%s is not installed: no key-management app is started or told when the key comes or goes",
                platform::log::printable(words.empty() ? "" : words.front()).c_str());
        }
        return;
    }
    if (MonitorService::isAppRunning(settings.bundleId)) {
        MonitorService::notifyKeyTool();
    } else if (launch == 1) {
        const std::optional<platform::SeatSession> seat =
            geteuid() == 0 ? platform::activeSeatSession() : std::nullopt;
        notices().launching = true;
        MonitorService::launchKeyTool(seat, [](bool) {
            notices().launching = false;
            runNotices();
        });
    }
}

void runNotices() {
    Notices& queue = notices();
    if (queue.running) {
        return;  // a launch that ended at once: the loop below goes on
    }
    queue.running = true;
    while (!queue.launching && !queue.pending.empty()) {
        const std::uint8_t launch = queue.pending.front();
        queue.pending.pop_front();
        noticeTool(launch);
    }
    queue.running = false;
}

}  // namespace

void MonitorService::startZORVKeyTool(std::uint8_t launch) {
    notices().pending.push_back(launch);
    runNotices();
}

bool MonitorService::isAppRunning(const std::string& bundleId) {
    return platform::isAppRunning(bundleId);
}

void MonitorService::launchKeyTool(const std::optional<platform::SeatSession>& seat,
                                   std::function<void(bool launched)> done) {
    platform::launchApp(platform::EventLoop::main(), keyToolSettings().launchCommand, seat,
                        [done = std::move(done)](const platform::LaunchOutcome& outcome) {
                            if (!outcome.started) {
                                platform::log::info("cannot launch the key-management app: %s",
                                                    platform::log::printable(outcome.error).c_str());
                            } else {
                                platform::log::info("key-management app launched %s",
                                                    platform::log::printable(outcome.how).c_str());
                            }
                            if (done) {
                                done(outcome.started);
                            }
                        });
}

bool MonitorService::notifyKeyTool() {
    const KeyToolSettings& settings = keyToolSettings();
    if (!platform::sendAppCommand(settings.bundleId, kKeyToolNotifyCommand, settings.notifyTimeout)) {
        platform::log::info("key-management app did not take %s within %lld ms", kKeyToolNotifyCommand,
                            static_cast<long long>(settings.notifyTimeout.count()));
        return false;
    }
    platform::log::info("key-management app told: %s", kKeyToolNotifyCommand);
    return true;
}
