// Watching for the key coming and going: a libusb hot-plug callback filtered by the key's vendor
// and product id. The callback only posts the handling to the loop, where the waits and scans run
// one event after another.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <deque>

namespace platform {
class EventLoop;
}

struct HotplugTimes {
    std::chrono::milliseconds settle{1000};       // before the first scan after an event
    std::chrono::milliseconds scanInterval{500};  // between arrival scans
    int arrivalScans = 4;
};

class KeyHotplug {
  public:
    KeyHotplug(platform::EventLoop& loop, HotplugTimes times = {});
    ~KeyHotplug();
    KeyHotplug(const KeyHotplug&) = delete;
    KeyHotplug& operator=(const KeyHotplug&) = delete;

    // Arms the callback for devices with these ids. Devices already present are passed over: the
    // start-up scan has handled them. False when libusb cannot watch.
    bool registerDevice(std::uint16_t productId, std::uint16_t vendorId);

    void deviceAdded();
    void deviceRemoved();

  private:
    enum class Event { Arrived, Left };

    static int LIBUSB_CALL callback(libusb_context* context,
                                    libusb_device* device,
                                    libusb_hotplug_event event,
                                    void* self);
    void post(Event event);
    void handle(Event event);
    // False when the loop was told to stop meanwhile.
    bool wait(std::chrono::milliseconds duration);

    platform::EventLoop& loop_;
    HotplugTimes times_;
    libusb_hotplug_callback_handle handle_ = 0;
    bool registered_ = false;
    // Events met while one is being handled (its waits turn the loop) wait their turn here.
    std::deque<Event> pending_;
    bool handling_ = false;
};

// Posts the launcher onto the loop, or runs it at once.
void noticeToolAsync(platform::EventLoop& loop, std::uint8_t launch);
void noticeToolProc(std::uint8_t launch);
