#include "monitor/key_tool_launcher.h"

#include <unistd.h>

#include <algorithm>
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

// After an arrival is told to a running app, that app may be on its way out: the removal before
// told it that the key was gone, or it takes a second notice of the same key as its end. So it is
// looked at for a while after the arrival (connecting to its socket, as the running test does), and
// when it ends while the key is still in, it is started again, once.
constexpr std::chrono::milliseconds kLeavingAppLook{200};
constexpr int kLeavingAppLooks = 50;

enum class Notice : std::uint8_t {
    Removal,
    Arrival,
    Restart,  // the app that was told of an arrival ended while the key is in
};

// The app's notices, taken one at a time in the order they came: a launch and a notice waiting
// for the app's answer run beside the loop, and the notices after them wait for their end (by then
// a launched app runs and is told rather than launched twice).
struct Notices {
    std::deque<Notice> pending;
    bool busy = false;
    bool running = false;
    // The look at an app told of an arrival (0: none), and the looks left.
    platform::EventLoop::Id look = 0;
    int looksLeft = 0;
    // Said once while no one is at the seat to start the app for.
    bool nobodySaid = false;
};

Notices& notices() {
    static Notices queue;
    return queue;
}

void runNotices();

bool keyIn() {
    const MonitorSession* session = MonitorService::sharedSession();
    return session != nullptr && session->deviceHandle() != -1;
}

void stopLooking() {
    Notices& queue = notices();
    if (queue.look != 0) {
        platform::EventLoop::main().cancelTimer(queue.look);
        queue.look = 0;
    }
}

// Looks at the app of `user` that was just told of an arrival until it ends (then it is started
// again, in turn with the other notices), the key goes, or the looks run out.
void lookAfterTold(uid_t user) {
    stopLooking();
    Notices& queue = notices();
    queue.looksLeft = kLeavingAppLooks;
    queue.look = platform::EventLoop::main().addRepeatingTimer(kLeavingAppLook, [user] {
        Notices& queue = notices();
        const bool ended = !MonitorService::isAppRunning(keyToolSettings().bundleId, user);
        if (ended || --queue.looksLeft <= 0 || !keyIn()) {
            stopLooking();
            if (ended && keyIn()) {
                queue.pending.push_back(Notice::Restart);
                runNotices();
            }
        }
    });
}

void noticesDone() {
    notices().busy = false;
    runNotices();
}

// Tells the running apps of `users` in turn (the app in front, `front`, is looked after once told of
// an arrival), then starts the app for `seat`'s session when `start` says so.
void tellInTurn(std::deque<uid_t> users,
                Notice notice,
                std::optional<uid_t> front,
                bool start,
                std::optional<platform::SeatSession> seat) {
    if (users.empty()) {
        if (start) {
            MonitorService::launchKeyTool(seat, [](bool) { noticesDone(); });
        } else {
            noticesDone();
        }
        return;
    }
    const uid_t user = users.front();
    users.pop_front();
    MonitorService::notifyKeyTool(
        user, [user, notice, front, start, rest = std::move(users), seat = std::move(seat)](bool) mutable {
            if (notice == Notice::Arrival && user == front) {
                lookAfterTold(user);
            }
            tellInTurn(std::move(rest), notice, front, start, std::move(seat));
        });
}

void noticeTool(Notice notice) {
    const KeyToolSettings& settings = keyToolSettings();
    if (notice != Notice::Restart) {
        stopLooking();  // the key came or went since
    }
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
    // Whom an app is started for: root starts it for the user in front only, never as itself.
    const std::optional<uid_t> front = platform::appUser(self, seat);
    Notices& queue = notices();
    if (notice == Notice::Restart) {
        if (front && !MonitorService::isAppRunning(settings.bundleId, *front) && keyIn()) {
            platform::log::info("the key-management app ended while the key is in: starting it again");
            queue.busy = true;
            MonitorService::launchKeyTool(seat, [](bool) { noticesDone(); });
        }
        return;
    }
    // A running app hears of every arrival and removal, whoever is in front: for root, the app of
    // each user with a graphical session, the one in front or one switched away from.
    std::vector<uid_t> users = self == 0 ? platform::graphicalSessionUsers() : std::vector<uid_t>{self};
    if (front && std::find(users.begin(), users.end(), *front) == users.end()) {
        users.push_back(*front);
    }
    std::deque<uid_t> running;
    for (uid_t user : users) {
        if (MonitorService::isAppRunning(settings.bundleId, user)) {
            running.push_back(user);
        }
    }
    const bool frontRuns = front && std::find(running.begin(), running.end(), *front) != running.end();
    const bool start = notice == Notice::Arrival && front && !frontRuns;
    if (notice == Notice::Arrival && !front) {
        if (!queue.nobodySaid) {
            queue.nobodySaid = true;
            platform::log::info(
                "no one is at the seat's graphical session: the key-management app is not started%s",
                running.empty() ? "" : " (a running one is told)");
        }
    } else if (front) {
        queue.nobodySaid = false;
    }
    if (running.empty() && !start) {
        return;
    }
    queue.busy = true;
    tellInTurn(std::move(running), notice, front, start, seat);
}

void runNotices() {
    Notices& queue = notices();
    if (queue.running) {
        return;  // a launch or a notice that ended at once: the loop below goes on
    }
    queue.running = true;
    while (!queue.busy && !queue.pending.empty()) {
        const Notice notice = queue.pending.front();
        queue.pending.pop_front();
        noticeTool(notice);
    }
    queue.running = false;
}

}  // namespace

void MonitorService::startZORVKeyTool(std::uint8_t launch) {
    notices().pending.push_back(launch == 1 ? Notice::Arrival : Notice::Removal);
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
