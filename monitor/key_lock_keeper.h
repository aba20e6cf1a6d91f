// The clients' key lock file, kept by the monitor for the users its port serves. The monitor makes it
// at its start in its runtime folder (where no one else may make, rename or remove anything) and
// keeps the same file, across its restarts too, so that a client's hold stays good whatever the
// monitor does, until a user leaves the seat (below); whatever else stands at the path at the start
// (a link, a folder, another user's file) is replaced. The file is the monitor's user's, its group the users
// allowed to use the key, mode 0660, with an ACL entry (read and write) for each user at the seat, given as
// the seat's sessions change; on a file system without ACLs the group alone has it.
//
// A right is checked at open only: a descriptor opened while its user sat at the machine still takes
// the lock after the ACL has dropped that user. So when a user leaves the seat (or the kept file
// names one who is not there at the start), a new file takes the old one's place, and the monitor
// holds the new file's lock byte (the bridge) until no one holds or waits for anything on the old
// file, at most `handover`; while the old file's holder waits for its user, the monitor marks the new
// file's user-wait byte too. The monitor never takes the lock otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "keyaccess/keylock.h"
#include "platform/eventloop.h"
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
        // How long a replaced file may keep the new one's lock at most.
        std::chrono::milliseconds handover = kKeyLockWait;
    };

    KeyLockKeeper(platform::EventLoop& loop, Rules rules);
    // A bridge that stands goes with the process: a monitor started again keeps the new file as it
    // finds it, and a hold on the old file may then overlap one on the new.
    ~KeyLockKeeper();
    KeyLockKeeper(const KeyLockKeeper&) = delete;
    KeyLockKeeper& operator=(const KeyLockKeeper&) = delete;

    // Keeps or makes the file and gives it its rights; says so in one line. False (with *error) when
    // it cannot; it is tried again at the next change of the seat's sessions.
    bool start(std::string* error);
    // The seat's sessions changed: the ACL follows them (the file is made anew when it has gone, or
    // replaced when a user left).
    void seatChanged();

  private:
    // A file replaced while it may be held, watched until it is free or its grace has passed.
    struct OldFile {
        platform::FileDescriptor file;
        platform::Clock::time_point deadline;
    };

    bool keepOrMake(const std::vector<uid_t>& users, std::string* error);
    // A new file with the rights of `users` moved into place; its lock byte held from before the
    // move when `bridged`.
    std::optional<platform::FileDescriptor> makeAnew(const std::vector<uid_t>& users,
                                                     bool bridged,
                                                     std::string* error);
    // Puts a new file in the place of the current one, which `left` may still hold.
    bool replace(const std::vector<uid_t>& users, const std::vector<uid_t>& left, std::string* error);
    // The current file joins the old ones, and `made` (bridged) takes its place.
    void handOver(platform::FileDescriptor made);
    void watchOldFiles();
    void markUserWait(bool waiting);
    bool giveRights(int fd, const std::vector<uid_t>& users, std::string* error);
    bool stillThere() const;
    std::vector<uid_t> seatUsers() const;

    platform::EventLoop& loop_;
    Rules rules_;
    // The folder of rules_.path and the file's name in it.
    std::string dir_;
    std::string name_;
    std::optional<platform::FileDescriptor> file_;
    std::vector<uid_t> given_;
    bool noAcls_ = false;  // the file system keeps none (said once)
    // While old files are watched, the current file's lock byte is the monitor's.
    std::list<OldFile> old_;
    platform::EventLoop::Id watch_ = 0;
    bool userWaitMarked_ = false;
    bool overdue_ = false;  // an old file was still held at its deadline
};
