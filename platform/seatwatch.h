// Tells when the sessions at the machine's seats change: the login manager's records of its seats,
// sessions and users, watched through sd-login's monitor on an event loop.
#pragma once

#include <functional>
#include <memory>

#include "platform/eventloop.h"

struct sd_login_monitor;

namespace platform {

class SeatWatch {
  public:
    // onChange runs on the loop after each change (several changes may come as one call). sd-login
    // watches the folders of all its records (/run/systemd/seats, sessions, users and machines),
    // which systemd makes at boot; until they are all there (no login manager has run), they are
    // looked for again every few seconds, and each look is told as a change, since changes in the
    // meantime go unseen.
    SeatWatch(EventLoop& loop, std::function<void()> onChange);
    ~SeatWatch();
    SeatWatch(const SeatWatch&) = delete;
    SeatWatch& operator=(const SeatWatch&) = delete;

    // False when the records could not be watched for another reason than their folders not being
    // there yet (no inotify, its limits reached): changes are then told only at each look.
    bool watching() const { return watching_; }

  private:
    struct Unref {
        void operator()(sd_login_monitor* monitor) const;
    };

    void watch();
    void onEvents();

    EventLoop& loop_;
    std::function<void()> onChange_;
    std::unique_ptr<sd_login_monitor, Unref> monitor_;
    bool watching_ = true;
    EventLoop::Id source_ = 0;
    EventLoop::Id retry_ = 0;
};

}  // namespace platform
