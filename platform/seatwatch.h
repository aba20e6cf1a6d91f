// Tells when the sessions at the machine's seats change: the login manager's records of its seats,
// sessions and users (/run/systemd/seats, .../sessions, .../users), which sd-login reads, are
// watched on an event loop.
#pragma once

#include <functional>

#include "platform/eventloop.h"

namespace platform {

class SeatWatch {
  public:
    // onChange runs on the loop after each change (several changes may come as one call). Folders
    // that are not there yet (no login manager has run) are looked for again every few seconds.
    SeatWatch(EventLoop& loop, std::function<void()> onChange);
    ~SeatWatch();
    SeatWatch(const SeatWatch&) = delete;
    SeatWatch& operator=(const SeatWatch&) = delete;

    // False when the sessions cannot be watched at all (no inotify): nothing will be told.
    bool watching() const { return fd_ >= 0; }

  private:
    // tell: report a folder found since the last look as a change.
    void watchFolders(bool tell);
    void onEvents();

    EventLoop& loop_;
    std::function<void()> onChange_;
    int fd_ = -1;
    int watched_ = 0;
    EventLoop::Id source_ = 0;
    EventLoop::Id retry_ = 0;
};

}  // namespace platform
