#include "monitor/usb_watch.h"

#include "monitor/key_hotplug.h"
#include "monitor/monitor_service.h"
#include "monitor/usb_key_driver.h"
#include "platform/log.h"
#include "platform/usbevents.h"

UsbWatch::UsbWatch(platform::EventLoop& loop,
                   std::uint16_t vendorId,
                   std::uint16_t productId,
                   std::chrono::milliseconds quiet)
    : loop_(loop), vendorId_(vendorId), productId_(productId), quiet_(quiet) {}

UsbWatch::~UsbWatch() {
    if (timer_ != 0) {
        loop_.cancelTimer(timer_);
    }
    stop();
}

void UsbWatch::start() {
    UsbKeyDriver::initUsbOnce();
    if (UsbKeyDriver::usbReady()) {
        events_ = std::make_unique<platform::UsbEventSource>(loop_, UsbKeyDriver::context());
    }
    // Armed before the start-up scan, so that a key pulled out between the scan and the arming is
    // not missed (its registration would stay and hide the key when it comes back). A key arriving
    // in that gap is found by the scan; its event then finds it registered and does nothing.
    hotplug_ = std::make_unique<KeyHotplug>(loop_);
    if (UsbKeyDriver::usbReady()) {
        hotplug_->registerDevice(productId_, vendorId_);
    }
    if (UsbKeyDriver::scanDevices(true)) {
        std::int64_t handle = -1;
        if (openFirstKey(&handle)) {
            noticeToolAsync(loop_, 1);
        }
    }
}

void UsbWatch::stop() {
    hotplug_.reset();
    events_.reset();
}

void UsbWatch::shortage() {
    // Each new shortage puts the check off: it runs once they are over.
    if (timer_ != 0) {
        loop_.cancelTimer(timer_);
    }
    timer_ = loop_.addTimer(quiet_, [this] {
        timer_ = 0;
        // Posted: it waits for a hot-plug event being handled (a posted task itself) to finish.
        loop_.dispatchAsync([this] { afterShortage(); });
    });
}

void UsbWatch::afterShortage() {
    std::uint8_t entry[kKeyEntrySize];
    int length = 0;
    int count = 0;
    UsbKeyDriver::keyEntry(entry, &length, &count);
    if (count > 0) {
        return;  // the key is known: nothing was missed
    }
    platform::log::info("descriptors ran short: looking for the key afresh");
    stop();
    MonitorService::sharedSession()->reset();
    UsbKeyDriver::exitUsb();
    start();
    if (!UsbKeyDriver::usbReady()) {
        shortage();  // still short: once more later
    }
}
