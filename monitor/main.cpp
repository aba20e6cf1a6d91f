// zaderur_ZORV_VOKT: the monitor daemon. It alone talks to the key over USB, serves every client on
// the message port, watches for the key coming and going, and starts or tells the key-management app.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "foundation/crypto.h"
#include "keyaccess/keylock.h"
#include "monitor/key_hotplug.h"
#include "monitor/key_tool_launcher.h"
#include "monitor/monitor_port.h"
#include "monitor/monitor_service.h"
#include "monitor/usb_key_driver.h"
#include "platform/eventloop.h"
#include "platform/settings.h"
#include "platform/usbevents.h"

namespace {

struct MonitorSettings {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    KeyToolSettings keyTool;
};

std::optional<MonitorSettings> loadSettings() {
    platform::Settings settings;
    std::string error;
    if (!settings.load(platform::monitorConfPath(), &error)) {
        std::fprintf(stderr, "zaderur_ZORV_VOKT: %s\n", error.c_str());
        return std::nullopt;
    }
    auto vendor = settings.number("KEY_VENDOR_ID", 0xFFFF, &error);
    if (!vendor) {
        std::fprintf(stderr, "zaderur_ZORV_VOKT: %s\n", error.c_str());
        return std::nullopt;
    }
    auto product = settings.number("KEY_PRODUCT_ID", 0xFFFF, &error);
    if (!product) {
        std::fprintf(stderr, "zaderur_ZORV_VOKT: %s\n", error.c_str());
        return std::nullopt;
    }
    MonitorSettings out;
    out.vendorId = static_cast<std::uint16_t>(*vendor);
    out.productId = static_cast<std::uint16_t>(*product);
    out.keyTool.bundleId = settings.get("KEY_TOOL_BUNDLE_ID", kDefaultKeyToolBundleId);
    out.keyTool.launchCommand =
        settings.get("KEY_TOOL_LAUNCH_COMMAND", platform::rootPath(kDefaultKeyToolCommand));
    return out;
}

}  // namespace

int main() {
    std::optional<MonitorSettings> settings = loadSettings();
    if (!settings) {
        return 1;
    }
    setKeyToolSettings(settings->keyTool);
    UsbKeyDriver::setKeyIds(settings->vendorId, settings->productId);

    // The key lock of the clients is made here, by root at boot, so that it belongs to root and the
    // desktop user's app and module share it with root's tools. The monitor never takes it.
    int keyLock = -1;
    if (!Lock_Initialize(keyLock)) {
        std::fprintf(stderr, "zaderur_ZORV_VOKT: the key lock cannot be used: %s\n", std::strerror(errno));
    }

    platform::EventLoop& loop = platform::EventLoop::main();
    loop.stopOnSignals();

    UsbKeyDriver* comm = UsbKeyDriver::sharedDevice(&loop);
    if (comm == nullptr) {
        return 0;
    }

    std::memset(monitor::_cannelKey, 0, sizeof monitor::_cannelKey);
    Random_Fill(monitor::_cannelKey, sizeof monitor::_cannelKey);

    std::string error;
    if (!startMonitorPort(loop, &error)) {
        // The daemon goes on without a port, as it goes on without a key.
        std::fprintf(stderr, "zaderur_ZORV_VOKT: no message port: %s\n", error.c_str());
    }

    UsbKeyDriver::initUsbOnce();
    std::unique_ptr<platform::UsbEventSource> usbEvents;
    if (UsbKeyDriver::usbReady()) {
        usbEvents = std::make_unique<platform::UsbEventSource>(loop, UsbKeyDriver::context());
    }

    // Armed before the start-up scan, so that a key pulled out between the scan and the arming is not
    // missed (its registration would stay and hide the key when it comes back). A key arriving in
    // that gap is found by the scan; its event then finds it registered and does nothing.
    auto hotplug = std::make_unique<KeyHotplug>(loop);
    if (UsbKeyDriver::usbReady()) {
        hotplug->registerDevice(settings->productId, settings->vendorId);
    }

    if (UsbKeyDriver::scanDevices(true)) {
        std::int64_t handle = -1;
        if (openFirstKey(&handle)) {
            noticeToolAsync(loop, 1);
        }
    }

    loop.run();

    stopMonitorPort();
    hotplug.reset();
    MonitorService::sharedSession()->reset();
    UsbKeyDriver::releaseShared();
    usbEvents.reset();
    if (UsbKeyDriver::usbReady()) {
        libusb_exit(UsbKeyDriver::context());
    }
    std::memset(monitor::_cannelKey, 0, sizeof monitor::_cannelKey);
    return 0;
}
