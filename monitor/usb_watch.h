// libusb on the monitor's loop: its descriptors, the key's hot-plug callback, and the arrival scan
// that opens a key already plugged in.
//
// libusb learns of an arriving key in its own hot-plug thread, which opens files to read the
// device: when the process has run out of descriptors at that moment, libusb drops the device and
// never lists it. So after a shortage, once none has been met for a while and no key is
// registered, the watch ends libusb and starts it again, which lists the devices anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/eventloop.h"

class KeyHotplug;
namespace platform {
class UsbEventSource;
}

class UsbWatch {
  public:
    UsbWatch(platform::EventLoop& loop,
             std::uint16_t vendorId,
             std::uint16_t productId,
             std::chrono::milliseconds quiet = std::chrono::seconds(2));
    ~UsbWatch();
    UsbWatch(const UsbWatch&) = delete;
    UsbWatch& operator=(const UsbWatch&) = delete;

    // libusb, its events and the hot-plug callback, then the arrival scan (a key found is opened
    // and the app launched or told).
    void start();
    // Ends what start began.
    void stop();

    // The process ran out of descriptors just now.
    void shortage();

  private:
    void afterShortage();

    platform::EventLoop& loop_;
    std::uint16_t vendorId_;
    std::uint16_t productId_;
    std::chrono::milliseconds quiet_;
    std::unique_ptr<platform::UsbEventSource> events_;
    std::unique_ptr<KeyHotplug> hotplug_;
    platform::EventLoop::Id timer_ = 0;
};
