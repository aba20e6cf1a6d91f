/*
 * Checks that a UsbEventSource attached to an EventLoop handles libusb's pending events while the
 * loop runs, and no longer does so once the source is destroyed. libusb_interrupt_event_handler
 * makes one of libusb's own descriptors readable. libusbPending polls those descriptors with a
 * zero timeout, which shows whether that wake-up was consumed.
 */
#include "platform/usbevents.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

struct Context {
    libusb_context* context = nullptr;
    // The context is left null when libusb cannot start, so tests can skip and the destructor does
    // not call libusb_exit.
    Context() {
        if (libusb_init(&context) != 0) {
            context = nullptr;
        }
    }
    ~Context() {
        if (context) {
            libusb_exit(context);
        }
    }
};

// Whether any of libusb's descriptors has something pending.
bool libusbPending(libusb_context* context) {
    std::vector<pollfd> fds;
    const libusb_pollfd** list = libusb_get_pollfds(context);
    for (const libusb_pollfd** p = list; p && *p; ++p) {
        fds.push_back({(*p)->fd, (*p)->events, 0});
    }
    libusb_free_pollfds(list);
    // A zero timeout makes poll report the current state without waiting.
    return poll(fds.data(), fds.size(), 0) > 0;
}

TEST(UsbEventSource, LibusbEventsAreHandledOnTheLoop) {
    Context usb;
    if (!usb.context) {
        GTEST_SKIP() << "libusb cannot start here";
    }
    platform::EventLoop loop;
    platform::UsbEventSource source(loop, usb.context);

    // Wakes libusb's event handling through its own descriptors.
    libusb_interrupt_event_handler(usb.context);
    ASSERT_TRUE(libusbPending(usb.context));
    loop.runFor(50ms);
    EXPECT_FALSE(libusbPending(usb.context)) << "the loop left libusb's event unhandled";
}

TEST(UsbEventSource, LeavesTheLoopCleanWhenDestroyed) {
    Context usb;
    if (!usb.context) {
        GTEST_SKIP() << "libusb cannot start here";
    }
    platform::EventLoop loop;
    { platform::UsbEventSource source(loop, usb.context); }
    libusb_interrupt_event_handler(usb.context);
    loop.runFor(20ms);
    // With the source gone, nothing drains the wake-up, so the descriptor stays readable after the
    // loop runs.
    EXPECT_TRUE(libusbPending(usb.context)) << "a destroyed source still handles libusb's events";
}

}  // namespace
