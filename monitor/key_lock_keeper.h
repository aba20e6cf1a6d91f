// The key lock of the clients, kept by the monitor for the users its port serves: made when the
// monitor starts (a set found there that the monitor did not make is removed and made anew), mode
// 0660, owned by the user at the seat and in the group of the users allowed to use the key. When the
// seat's session changes hands the set goes to the new user (to the monitor's own user while nobody
// is at the seat). The monitor never takes the lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "keyaccess/keylock.h"

class KeyLockKeeper {
  public:
    struct Rules {
        key_t ipcKey = kKeyLockSemKey;
        // Its owner while nobody is at the seat, and its group when no group of users is set.
        uid_t monitorUid = 0;
        gid_t group = 0;
        std::string groupName;
        // The user at the seat, if any.
        std::function<std::optional<uid_t>()> seatUser;
    };

    explicit KeyLockKeeper(Rules rules);
    KeyLockKeeper(const KeyLockKeeper&) = delete;
    KeyLockKeeper& operator=(const KeyLockKeeper&) = delete;

    // Makes the set. False (with *error) when it cannot be made; it is tried again at the next
    // change of the seat's session.
    bool start(std::string* error);
    // The seat's session changed: the set goes to its user (made anew when it has gone).
    void seatChanged();

  private:
    bool follow(std::string* error);

    Rules rules_;
    int semid_ = -1;
    std::optional<uid_t> owner_;
};
