// Joins libusb's event descriptors to the event loop: libusb's transfers, time-outs and hot-plug
// callbacks are then handled on the loop's thread whenever one of its descriptors is ready.
#pragma once

#include <libusb.h>

#include <map>
#include <memory>

#include "platform/eventloop.h"

namespace platform {

class UsbEventSource {
  public:
    // Registers libusb's current descriptors and follows its added/removed notifications.
    UsbEventSource(EventLoop& loop, libusb_context* context);
    ~UsbEventSource();
    UsbEventSource(const UsbEventSource&) = delete;
    UsbEventSource& operator=(const UsbEventSource&) = delete;

    // Handles whatever libusb has pending without blocking.
    void handleEvents();

  private:
    static void fdAdded(int fd, short events, void* self);
    static void fdRemoved(int fd, void* self);
    void watch(int fd, short events);
    void unwatch(int fd);
    void armTimeout();

    EventLoop& loop_;
    libusb_context* context_;
    std::map<int, EventLoop::Id> watched_;
    EventLoop::Id timer_ = 0;
    // Notifications posted from other threads check that the source still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
