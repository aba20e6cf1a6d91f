// Tells when the sessions at the machine's seats change: the login manager's records of its seats,
// sessions and users, where sd-login reads them, watched through inotify on an event loop.
#pragma once

#include <functional>
#include <optional>

#include "platform/eventloop.h"
#include "platform/files.h"

namespace platform {

class SeatWatch {
  public:
    // onChange runs on the loop after each change (several changes may come as one call). Only the
    // records that the sessions are read from are watched (/run/systemd/seats, sessions and users,
    // which the login manager makes at its start), in one descriptor; the folder of other records
    // (machines, made by a machine manager that many systems lack) costs nothing. Until all three
    // can be watched (no login manager has run yet, no inotify, its limits reached), they are
    // looked for again every few seconds, and each look is told as a change, since changes in the
    // meantime go unseen.
    SeatWatch(EventLoop& loop, std::function<void()> onChange);
    ~SeatWatch();
    SeatWatch(const SeatWatch&) = delete;
    SeatWatch& operator=(const SeatWatch&) = delete;

    // True while the records are watched, so that each change is told as it is made; answers about
    // the sessions may then be kept until the next change. False while they are only looked at
    // every few seconds (also once one of their folders went away); it turns true at the look that
    // can watch them.
    bool watching() const { return watch_.has_value(); }

  private:
    void watch();
    void lookAgain();
    void onEvents();

    EventLoop& loop_;
    std::function<void()> onChange_;
    // The inotify descriptor, while the records are watched.
    std::optional<FileDescriptor> watch_;
    EventLoop::Id source_ = 0;
    EventLoop::Id retry_ = 0;
};

}  // namespace platform
