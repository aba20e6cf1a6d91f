#include "platform/seatwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Where sd-login reads the seats, sessions and users (always the machine's, whatever the root).
constexpr const char* kFolders[] = {"/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users"};
constexpr int kFolderCount = sizeof kFolders / sizeof kFolders[0];
constexpr std::chrono::seconds kLookAgain{5};
// The login manager writes a record to a temporary file and renames it into place.
constexpr std::uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

}  // namespace

SeatWatch::SeatWatch(EventLoop& loop, std::function<void()> onChange)
    : loop_(loop), onChange_(std::move(onChange)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    source_ = loop_.addFd(fd_, POLLIN, [this](short) { onEvents(); });
    watchFolders(false);
}

SeatWatch::~SeatWatch() {
    if (retry_ != 0) {
        loop_.cancelTimer(retry_);
    }
    if (source_ != 0) {
        loop_.removeFd(source_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void SeatWatch::watchFolders(bool tell) {
    int watched = 0;
    for (const char* folder : kFolders) {
        // Adding a watch twice keeps the one watch.
        if (inotify_add_watch(fd_, folder, kEvents | IN_ONLYDIR) >= 0) {
            ++watched;
        }
    }
    const bool more = watched > watched_;
    watched_ = watched;
    if (watched_ < kFolderCount) {
        retry_ = loop_.addTimer(kLookAgain, [this] {
            retry_ = 0;
            watchFolders(true);
        });
    }
    if (tell && more && onChange_) {
        onChange_();  // a folder that appeared since: what it holds is news
    }
}

void SeatWatch::onEvents() {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (any && onChange_) {
        onChange_();
    }
}

}  // namespace platform
