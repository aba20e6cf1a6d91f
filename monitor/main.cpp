// zaderur_ZORV_VOKT: the monitor daemon. It alone talks to the key over USB, serves every client on
// the message port, watches for the key coming and going, and starts or tells the key-management app.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/crypto.h"
#include "keyaccess/keylock.h"
#include "keyaccess/portprotocol.h"
#include "monitor/key_lock_keeper.h"
#include "monitor/key_tool_launcher.h"
#include "monitor/monitor_port.h"
#include "monitor/monitor_service.h"
#include "monitor/port_access.h"
#include "monitor/usb_key_driver.h"
#include "monitor/usb_watch.h"
#include "platform/eventloop.h"
#include "platform/log.h"
#include "platform/logind.h"
#include "platform/seatwatch.h"
#include "platform/settings.h"

namespace {

constexpr const char* kProgram = "zaderur_ZORV_VOKT";

struct MonitorSettings {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    KeyToolSettings keyTool;
    // Users of this group may use the key too.
    std::optional<gid_t> usersGroup;
    std::string usersGroupName;
    platform::log::Level logLevel = platform::log::Level::Info;
};

std::optional<MonitorSettings> loadSettings() {
    platform::Settings settings;
    std::string error;
    auto fail = [&error]() -> std::optional<MonitorSettings> {
        platform::log::info("not started: %s", error.c_str());
        return std::nullopt;
    };
    if (!settings.load(platform::monitorConfPath(), &error)) {
        return fail();
    }
    auto vendor = settings.number("KEY_VENDOR_ID", 0xFFFF, &error);
    if (!vendor) {
        return fail();
    }
    auto product = settings.number("KEY_PRODUCT_ID", 0xFFFF, &error);
    if (!product) {
        return fail();
    }
    MonitorSettings out;
    out.vendorId = static_cast<std::uint16_t>(*vendor);
    out.productId = static_cast<std::uint16_t>(*product);
    out.keyTool.bundleId = settings.get("KEY_TOOL_BUNDLE_ID", kDefaultKeyToolBundleId);
    out.keyTool.launchCommand =
        settings.get("KEY_TOOL_LAUNCH_COMMAND", platform::rootPath(kDefaultKeyToolCommand));
    out.usersGroupName = settings.get("KEY_USERS_GROUP", "");
    if (!out.usersGroupName.empty()) {
        out.usersGroup = groupNamed(out.usersGroupName, &error);
        if (!out.usersGroup) {
            error = "KEY_USERS_GROUP: " + error;
            return fail();
        }
    }
    std::string level = settings.get("LOG_LEVEL", "info");
    if (level == "detail") {
        out.logLevel = platform::log::Level::Detail;
    } else if (level != "info") {
        error = "LOG_LEVEL is \"" + platform::log::printable(level) + "\", not info or detail";
        return fail();
    }
    return out;
}

// The soft limit up to the hard one: more room for the port's connections, which take what the
// descriptors left allow.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// How long a key lock file replaced because a user left may keep the new one's lock at most:
// kKeyLockWait, or less for tests (VOKT_KEY_LOCK_HANDOVER_MS).
std::chrono::milliseconds keyLockHandover() {
    const char* value = std::getenv("VOKT_KEY_LOCK_HANDOVER_MS");
    char* end = nullptr;
    const unsigned long long ms = value != nullptr ? std::strtoull(value, &end, 10) : 0;
    if (value == nullptr || *value == '\0' || *end != '\0' || ms == 0 ||
        ms > static_cast<unsigned long long>(std::chrono::milliseconds(kKeyLockWait).count())) {
        return kKeyLockWait;
    }
    return std::chrono::milliseconds(ms);
}

// Why the run loop ended: a stop signal (from the service manager, a supervisor or a terminal).
void reportStop(std::optional<platform::EventLoop::StopSignal> stop) {
    if (!stop) {
        platform::log::info("stopped");
        return;
    }
    const char* name = stop->number == SIGINT ? "SIGINT" : stop->number == SIGTERM ? "SIGTERM" : "a signal";
    if (stop->sender > 0) {
        platform::log::info("stopped on %s from pid %d", name, static_cast<int>(stop->sender));
    } else {
        platform::log::info("stopped on %s", name);
    }
}

}  // namespace

int main() {
    platform::log::setProgram(kProgram);
    std::optional<MonitorSettings> settings = loadSettings();
    if (!settings) {
        return 1;
    }
    platform::log::setLevel(settings->logLevel);
    setKeyToolSettings(settings->keyTool);
    UsbKeyDriver::setKeyIds(settings->vendorId, settings->productId);
    raiseDescriptorLimit();
    const std::string user = geteuid() == 0 ? "root" : "uid " + std::to_string(geteuid());
    platform::log::info("started (pid %d, as %s): key ids 0x%04X:0x%04X, settings %s",
                        static_cast<int>(getpid()), user.c_str(), settings->vendorId, settings->productId,
                        platform::log::printable(platform::monitorConfPath(), 300).c_str());

    platform::EventLoop& loop = platform::EventLoop::main();
    loop.stopOnSignals();

    // The clients' key lock, for the users whom the port serves.
    KeyLockKeeper::Rules lockRules;
    lockRules.path = keyLockPath();
    lockRules.group = settings->usersGroup.value_or(getegid());
    lockRules.groupName = settings->usersGroup ? settings->usersGroupName : std::to_string(getegid());
    lockRules.seatUsers = [] { return platform::usersAtMachine(); };
    lockRules.handover = keyLockHandover();
    KeyLockKeeper keyLock(loop, std::move(lockRules));
    // One watch on who is at the machine serves the port's answers and the lock's rights. It starts
    // before the lock's rights are first given, so that no change in between is missed.
    std::unique_ptr<platform::LoginSessions> sessions;
    platform::SeatWatch seat(loop, [&keyLock, &sessions] {
        if (sessions) {
            sessions->forget();
        }
        keyLock.seatChanged();
    });
    // Answers are kept only while the watch tells every change.
    sessions = std::make_unique<platform::LoginSessions>([&seat] { return seat.watching(); });
    if (std::string why; !keyLock.start(&why)) {
        platform::log::info("the key lock cannot be made: %s", platform::log::printable(why).c_str());
    }

    UsbKeyDriver* comm = UsbKeyDriver::sharedDevice(&loop);
    if (comm == nullptr) {
        platform::log::info("stopped: the USB driver cannot be made");
        return 0;
    }

    std::memset(monitor::_cannelKey, 0, sizeof monitor::_cannelKey);
    Random_Fill(monitor::_cannelKey, sizeof monitor::_cannelKey);

    PortAccessRules rules;
    rules.monitorUid = geteuid();
    rules.group = settings->usersGroup;
    rules.groupName = settings->usersGroupName;
    rules.activeLocalSession = [&sessions](uid_t uid) { return sessions->activeLocal(uid); };
    PortAccess access(std::move(rules));
    std::string error;
    // Without its port the monitor is of no use: the service manager is told, and restarts it.
    if (!startMonitorPort(
            loop, [&access](const platform::Peer& peer) { return access.allows(peer); }, portLimits(),
            &error)) {
        platform::log::info("stopped: cannot serve the message port: %s",
                            platform::log::printable(error, 400).c_str());
        return 1;
    }
    const platform::PeerLimits limits = monitorPortLimits();
    platform::log::info("port up: %s, for %s; at most %zu connections, %zu per user",
                        platform::log::printable(monitorPortPath(), 300).c_str(), access.describe().c_str(),
                        limits.total, limits.perUser);

    UsbWatch usb(loop, settings->vendorId, settings->productId);
    onMonitorPortShortage([&usb] { usb.shortage(); });
    usb.start();

    loop.run();

    stopMonitorPort();
    usb.stop();
    MonitorService::sharedSession()->reset();
    UsbKeyDriver::releaseShared();
    UsbKeyDriver::exitUsb();
    std::memset(monitor::_cannelKey, 0, sizeof monitor::_cannelKey);
    reportStop(loop.stopSignal());
    return 0;
}
