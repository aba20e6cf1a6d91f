// The clients' key lock file, kept by the monitor for the users its port serves. The monitor makes it
// at its start in its runtime folder (where no one else may make, rename or remove anything) and
// keeps the same file for its life and across its restarts, so that a client's hold stays good
// whatever the monitor does; whatever else stands at the path at the start (a link, a folder,
// another user's file) is replaced. The file is the monitor's user's, its group the users allowed to
// use the key, mode 0660, with an ACL entry (read and write) for each user at the seat, given and
// taken as the seat's sessions change; on a file system without ACLs the group alone has it. The
// monitor never takes the lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

class KeyLockKeeper {
  public:
    struct Rules {
        std::string path;
        // The file's group: the key users' group, or the monitor's own.
        gid_t group = 0;
        std::string groupName;
        // The users at the seat, who get a right of their own.
        std::function<std::vector<uid_t>()> seatUsers;
    };

    explicit KeyLockKeeper(Rules rules);
    KeyLockKeeper(const KeyLockKeeper&) = delete;
    KeyLockKeeper& operator=(const KeyLockKeeper&) = delete;

    // Keeps or makes the file and gives it its rights; says so in one line. False (with *error) when
    // it cannot; it is tried again at the next change of the seat's sessions.
    bool start(std::string* error);
    // The seat's sessions changed: the ACL follows them (the file is made anew when it has gone).
    void seatChanged();

  private:
    bool keepOrMake(const std::vector<uid_t>& users, std::string* error);
    bool giveRights(int fd, const std::vector<uid_t>& users, std::string* error);
    bool stillThere() const;
    std::vector<uid_t> seatUsers() const;

    Rules rules_;
    std::optional<platform::FileDescriptor> file_;
    std::vector<uid_t> given_;
    bool toldNoAcls_ = false;
};
