#include "platform/seatwatch.h"

#include <systemd/sd-login.h>

#include <cerrno>

namespace platform {

namespace {

constexpr std::chrono::seconds kLookAgain{5};

}  // namespace

void SeatWatch::Unref::operator()(sd_login_monitor* monitor) const {
    sd_login_monitor_unref(monitor);
}

SeatWatch::SeatWatch(EventLoop& loop, std::function<void()> onChange)
    : loop_(loop), onChange_(std::move(onChange)) {
    watch();
}

SeatWatch::~SeatWatch() {
    if (retry_ != 0) {
        loop_.cancelTimer(retry_);
    }
    if (source_ != 0) {
        loop_.removeFd(source_);
    }
}

void SeatWatch::watch() {
    // One monitor for every kind of record: one descriptor, where the monitor's are few.
    sd_login_monitor* made = nullptr;
    const int result = sd_login_monitor_new(nullptr, &made);
    monitor_.reset(made);
    const int fd = result < 0 ? result : sd_login_monitor_get_fd(made);
    const int events = fd < 0 ? fd : sd_login_monitor_get_events(made);
    if (events >= 0) {
        source_ = loop_.addFd(fd, static_cast<short>(events), [this](short) { onEvents(); });
        return;
    }
    monitor_.reset();
    // Folders not there yet are no failure: they are looked for again.
    if (events != -ENOENT) {
        watching_ = false;
    }
    retry_ = loop_.addTimer(kLookAgain, [this] {
        retry_ = 0;
        watch();
        if (onChange_) {
            onChange_();  // unwatched, the records may have changed unseen
        }
    });
}

void SeatWatch::onEvents() {
    // Without the flush the descriptor stays readable.
    sd_login_monitor_flush(monitor_.get());
    if (onChange_) {
        onChange_();
    }
}

}  // namespace platform
