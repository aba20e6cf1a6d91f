#include "platform/seatwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {

constexpr std::chrono::seconds kLookAgain{5};

// The folders that the sessions are read from (logind.cpp), as sd-login's own monitor watches
// them: a record is written under another name and renamed into place, or removed. sd-login's
// monitor of all kinds would also need the machines' folder, and one of each kind a descriptor of
// its own, where the monitor's descriptors are few.
constexpr const char* kRecords[] = {"/run/systemd/seats/", "/run/systemd/sessions/", "/run/systemd/users/"};
constexpr std::uint32_t kChanges = IN_MOVED_TO | IN_DELETE;

}  // namespace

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
    FileDescriptor fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    bool watched = fd.get() >= 0;
    for (const char* folder : kRecords) {
        // All or nothing: a kind left unwatched would let answers be kept past its changes.
        watched = watched && inotify_add_watch(fd.get(), folder, kChanges) >= 0;
    }
    if (watched) {
        watch_.emplace(fd.release());
        source_ = loop_.addFd(watch_->get(), POLLIN, [this](short) { onEvents(); });
        return;
    }
    lookAgain();
}

void SeatWatch::lookAgain() {
    retry_ = loop_.addTimer(kLookAgain, [this] {
        retry_ = 0;
        watch();
        if (onChange_) {
            onChange_();  // unwatched, the records may have changed unseen
        }
    });
}

void SeatWatch::onEvents() {
    // Drained, or the descriptor stays readable. Which records changed does not matter; a folder
    // that went away (its watch ended) leaves the records unwatched until it is back.
    bool ended = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = read(watch_->get(), events, sizeof events);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            ended = ended || (event->mask & IN_IGNORED) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (ended) {
        loop_.removeFd(source_);
        source_ = 0;
        watch_.reset();
        lookAgain();
    }
    if (onChange_) {
        onChange_();
    }
}

}  // namespace platform
