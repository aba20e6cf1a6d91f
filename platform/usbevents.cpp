/*
 * Keeps the event loop's descriptor watches in step with libusb's poll descriptors, and one loop
 * timer in step with libusb's next time-out. Each ready descriptor or fired timer runs a
 * non-blocking libusb pass through handleEvents, which then re-arms the timer. Add and remove
 * notices from other threads are posted to the loop thread and dropped once the source is gone,
 * because the posted task holds only a weak reference to alive_.
 */
#include "platform/usbevents.h"

#include <poll.h>
#include <sys/time.h>

namespace platform {

UsbEventSource::UsbEventSource(EventLoop& loop, libusb_context* context) : loop_(loop), context_(context) {
    if (const libusb_pollfd** fds = libusb_get_pollfds(context_)) {
        for (const libusb_pollfd** p = fds; *p; ++p) {
            watch((*p)->fd, (*p)->events);
        }
        libusb_free_pollfds(fds);
    }
    // The notifiers are installed after the current descriptors are registered, so descriptors
    // libusb opens later reach fdAdded.
    libusb_set_pollfd_notifiers(context_, &UsbEventSource::fdAdded, &UsbEventSource::fdRemoved, this);
    armTimeout();
}

UsbEventSource::~UsbEventSource() {
    // The notifiers are cleared first, so libusb cannot call back with a pointer to this object
    // after it is destroyed.
    libusb_set_pollfd_notifiers(context_, nullptr, nullptr, nullptr);
    for (auto& [fd, id] : watched_) {
        loop_.removeFd(id);
    }
    if (timer_) {
        loop_.cancelTimer(timer_);
    }
}

void UsbEventSource::handleEvents() {
    timeval zero{0, 0};
    libusb_handle_events_timeout_completed(context_, &zero, nullptr);
    // A pass can change libusb's next deadline, so the timer is recomputed after each one.
    armTimeout();
}

// libusb calls the notifiers from whichever thread opens or closes a device; the loop's tables
// are touched on the loop's thread only.
void UsbEventSource::fdAdded(int fd, short events, void* self) {
    auto* source = static_cast<UsbEventSource*>(self);
    if (source->loop_.onLoopThread()) {
        source->watch(fd, events);
    } else {
        // Only a weak reference goes into the task. Once the source is destroyed, alive_ is
        // released, lock() fails, and the raw pointer is never used.
        std::weak_ptr<bool> alive = source->alive_;
        source->loop_.dispatchAsync([source, alive, fd, events] {
            if (alive.lock()) {
                source->watch(fd, events);
            }
        });
    }
}

void UsbEventSource::fdRemoved(int fd, void* self) {
    auto* source = static_cast<UsbEventSource*>(self);
    if (source->loop_.onLoopThread()) {
        source->unwatch(fd);
    } else {
        std::weak_ptr<bool> alive = source->alive_;
        source->loop_.dispatchAsync([source, alive, fd] {
            if (alive.lock()) {
                source->unwatch(fd);
            }
        });
    }
}

void UsbEventSource::watch(int fd, short events) {
    // The old watch is dropped first. A descriptor reported again with other events then replaces
    // its watch instead of leaving two.
    unwatch(fd);
    watched_[fd] = loop_.addFd(fd, events, [this](short) { handleEvents(); });
}

void UsbEventSource::unwatch(int fd) {
    auto it = watched_.find(fd);
    if (it != watched_.end()) {
        loop_.removeFd(it->second);
        watched_.erase(it);
    }
}

// Where libusb keeps time-outs in its own timer descriptor this finds nothing to arm.
void UsbEventSource::armTimeout() {
    if (timer_) {
        loop_.cancelTimer(timer_);
        timer_ = 0;
    }
    timeval next{};
    // libusb returns 1 only when a time-out is pending; it returns 0 for none and a negative code
    // on error.
    if (libusb_get_next_timeout(context_, &next) == 1) {
        // Microseconds are rounded up so the timer never fires before libusb's deadline. For
        // example, 1 s and 1500 µs gives 1000 + 2 = 1002 ms.
        auto delay = std::chrono::milliseconds(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000);
        timer_ = loop_.addTimer(delay, [this] {
            // The timer has fired, so its id is cleared before handleEvents re-arms. Otherwise
            // armTimeout would cancel an id that is already spent.
            timer_ = 0;
            handleEvents();
        });
    }
}

}  // namespace platform
