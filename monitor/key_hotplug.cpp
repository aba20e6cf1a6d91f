/*
 * Turns libusb hot-plug events for the key's ids into work on the event loop. The callback only
 * posts to the loop, and post() queues events and handles them one at a time, so an event that
 * arrives during another's waits, which turn the loop, is handled after that one. An arrival waits
 * to settle, scans up to arrivalScans times, opens the first key and tells the tool. A departure
 * waits, rescans, resets the monitor session and tells the tool. Each wait gives up when the loop
 * is told to stop.
 */
#include "monitor/key_hotplug.h"

#include "monitor/monitor_service.h"
#include "monitor/usb_key_driver.h"
#include "platform/eventloop.h"
#include "platform/log.h"

KeyHotplug::KeyHotplug(platform::EventLoop& loop, HotplugTimes times) : loop_(loop), times_(times) {}

KeyHotplug::~KeyHotplug() {
    if (registered_) {
        // handle_ names a callback only when registration succeeded.
        libusb_hotplug_deregister_callback(UsbKeyDriver::context(), handle_);
    }
}

bool KeyHotplug::registerDevice(std::uint16_t productId, std::uint16_t vendorId) {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        platform::log::info(
            "cannot watch for the key being plugged in or out: libusb has no hot-plug support");
        return false;
    }
    int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // No LIBUSB_HOTPLUG_ENUMERATE: keys present now are the start-up scan's.
    int rc = libusb_hotplug_register_callback(UsbKeyDriver::context(), events, LIBUSB_HOTPLUG_NO_FLAGS,
                                              vendorId, productId, LIBUSB_HOTPLUG_MATCH_ANY,
                                              &KeyHotplug::callback, this, &handle_);
    registered_ = rc == LIBUSB_SUCCESS;
    if (!registered_) {
        platform::log::info("cannot watch for the key being plugged in or out: %s", libusb_error_name(rc));
    }
    return registered_;
}

int LIBUSB_CALL KeyHotplug::callback(libusb_context*,
                                     libusb_device*,
                                     libusb_hotplug_event event,
                                     void* self) {
    // libusb calls this from inside its event handling (even inside a transfer): only post.
    auto* watcher = static_cast<KeyHotplug*>(self);
    Event what = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? Event::Arrived : Event::Left;
    // The raw pointer in the posted work requires the KeyHotplug to outlive everything it has
    // posted.
    watcher->loop_.dispatchAsync([watcher, what] { watcher->post(what); });
    return 0;  // stay armed
}

void KeyHotplug::post(Event event) {
    pending_.push_back(event);
    // A call made from inside a handler's wait only queues; the outer loop below drains it.
    if (handling_) {
        return;
    }
    handling_ = true;
    // When a stop is pending, the remaining events stay queued and unhandled.
    while (!pending_.empty() && !loop_.stopPending()) {
        Event next = pending_.front();
        pending_.pop_front();
        handle(next);
    }
    handling_ = false;
}

void KeyHotplug::handle(Event event) {
    if (event == Event::Arrived) {
        deviceAdded();
    } else {
        deviceRemoved();
    }
}

bool KeyHotplug::wait(std::chrono::milliseconds duration) {
    return loop_.runFor(duration);
}

void KeyHotplug::deviceAdded() {
    if (!wait(times_.settle)) {
        return;
    }
    bool found = false;
    // With the defaults, a wait follows every failed scan, including the last: 1000 + 4 × 500 =
    // 3000 ms before giving up.
    for (int scan = 0; scan < times_.arrivalScans && !found; ++scan) {
        found = UsbKeyDriver::scanDevices(true);
        if (!found && !wait(times_.scanInterval)) {
            return;
        }
    }
    if (!found) {
        // A second key while one is registered is ignored by design; anything else is worth a line.
        std::uint8_t entry[kKeyEntrySize];
        int length = 0, count = 0;
        UsbKeyDriver::keyEntry(entry, &length, &count);
        if (count == 0) {
            platform::log::info("a device with the key's ids arrived, but no key was found in %d scans",
                                times_.arrivalScans);
        }
        return;
    }
    std::int64_t handle = -1;
    if (!openFirstKey(&handle)) {
        return;
    }
    // The tool is told 1 after an arrival and 0 after a departure.
    noticeToolAsync(loop_, 1);
}

void KeyHotplug::deviceRemoved() {
    if (!wait(times_.settle)) {
        return;
    }
    // When the rescan returns false, the session is kept and the tool is not told.
    if (!UsbKeyDriver::scanDevices(false)) {
        return;
    }
    MonitorSession* session = MonitorService::sharedSession();
    if (session == nullptr) {
        return;
    }
    session->reset();
    noticeToolAsync(loop_, 0);
}

void noticeToolAsync(platform::EventLoop& loop, std::uint8_t launch) {
    // The launcher runs on a later turn of the loop, outside the current handling.
    loop.dispatchAsync([launch] { MonitorService::startZORVKeyTool(launch); });
}

void noticeToolProc(std::uint8_t launch) {
    MonitorService::startZORVKeyTool(launch);
}
