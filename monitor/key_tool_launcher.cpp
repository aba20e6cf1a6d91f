#include "monitor/key_tool_launcher.h"

#include <unistd.h>

#include <deque>
#include <optional>
#include <set>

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

// Said once each (a bounded number): what the app's socket shows that is not the app.
void reportOnce(const std::string& line) {
    static std::set<std::string> said;
    if (said.size() < 64 && said.insert(line).second) {
        platform::log::info("%s", platform::log::printable(line, 400).c_str());
    }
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
// service manager and a notice waiting for the app's answer run beside the loop, and the notices
// after them wait for their end (by then a launched app runs and is told rather than launched
// twice).
struct Notices {
    std::deque<std::uint8_t> pending;
    bool busy = false;
    bool running = false;
    // Said once while no one is at the seat to start the app for.
    bool nobodySaid = false;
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
    const uid_t self = geteuid();
    const std::optional<platform::SeatSession> seat =
        self == 0 ? platform::activeSeatSession() : std::nullopt;
    const std::optional<uid_t> user = platform::appUser(self, seat);
    if (!user) {
        // Root starts the app for the user in front only, never as itself.
        if (!notices().nobodySaid) {
            notices().nobodySaid = true;
            platform::log::info(
                "no one is at the seat's graphical session: the key-management app is neither started nor "
                "told");
        }
        return;
    }
    notices().nobodySaid = false;
    auto next = [](bool) {
        notices().busy = false;
        runNotices();
    };
    if (MonitorService::isAppRunning(settings.bundleId, *user)) {
        notices().busy = true;
        MonitorService::notifyKeyTool(*user, next);
    } else if (launch == 1) {
        notices().busy = true;
        MonitorService::launchKeyTool(seat, next);
    }
}

void runNotices() {
    Notices& queue = notices();
    if (queue.running) {
        return;  // a launch or a notice that ended at once: the loop below goes on
    }
    queue.running = true;
    while (!queue.busy && !queue.pending.empty()) {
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

bool MonitorService::isAppRunning(const std::string& bundleId, uid_t appUser) {
    const std::string path = platform::appSocketPath(bundleId, appUser);
    if (path.empty()) {
        reportOnce("KEY_TOOL_BUNDLE_ID \"" + bundleId + "\" cannot name the app's socket");
        return false;
    }
    const platform::AppProbe probe = platform::probeApp(path, appUser);
    if (probe.kind == platform::AppProbe::Kind::Other) {
        reportOnce("not the key-management app: " + probe.why + "; ignored");
    } else if (!probe.why.empty()) {
        reportOnce("the key-management app is not looked for: " + probe.why);
    }
    return probe.kind == platform::AppProbe::Kind::App;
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

void MonitorService::notifyKeyTool(uid_t appUser, std::function<void(bool told)> done) {
    const KeyToolSettings& settings = keyToolSettings();
    platform::sendAppCommand(
        platform::EventLoop::main(), platform::appSocketPath(settings.bundleId, appUser), appUser,
        kKeyToolNotifyCommand, settings.notifyTimeout,
        [done = std::move(done),
         timeout = settings.notifyTimeout](const platform::AppCommandOutcome& outcome) {
            if (outcome.answered) {
                platform::log::info("key-management app told: %s", kKeyToolNotifyCommand);
            } else {
                platform::log::info("key-management app did not take %s within %lld ms: %s",
                                    kKeyToolNotifyCommand, static_cast<long long>(timeout.count()),
                                    platform::log::printable(outcome.error).c_str());
            }
            if (done) {
                done(outcome.answered);
            }
        });
}
