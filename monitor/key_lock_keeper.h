// The clients' key lock file, kept by the monitor for the users its port serves. The monitor makes it
// at its start in its runtime folder (where no one else may make, rename or remove anything) and
// keeps the same file, across its restarts too, so that a client's hold stays good whatever the
// monitor does, until a user leaves the seat (below); whatever else stands at the path at the start
// (a link, a folder, another user's file, a file that others may write) is replaced. The file is the
// monitor's user's, its group the users allowed to use the key, mode 0640, with an ACL entry (read)
// for each user at the seat, given as the seat's sessions change; on a file system without ACLs the
// group alone has it. Clients take the lock on read-only opens: only the monitor writes the file, so
// no one else can forge or erase its mark, or grow it.
//
// A right is checked at open only: a descriptor opened while its user sat at the machine still takes
// the lock after the ACL has dropped that user. So when a user leaves the seat (or the kept file
// names one who is not there at the start), a new file takes the old one's place, and the monitor
// holds the new file's lock (the bridge) until no one holds the old file's lock, at most `handover`
// from the departure; while the old file's holder waits for its user, the monitor marks the new
// file's user-wait byte too. Nothing else anyone locks on the old file counts. The monitor never
// takes the lock otherwise.
//
// No state of a hand-over lives only in this process. The new file is made under another name, the
// monitor's alone (mode 0600, no ACL) until its lock is taken and its content marks it bridged
// until the deadline; clients count a lock won on a marked file as no hold, so the bridge
// stands while no monitor runs. The old file is linked, before the new one replaces it, in a folder
// beside it that only the monitor may enter, under a name that holds its deadline, and loses its
// rights (mode 0600, no ACL): no one opens it again, and descriptors already open are what the
// bridge waits for. A monitor started again finds the old files there, bridges the current file
// until each is free or past its deadline, and then removes them, the folder and the mark. A new
// file that could not be made when a user left is owed: the user's ACL entry stays, without rights,
// until it is in place, so that a monitor started again meanwhile sees who left and puts one there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keyaccess/keylock.h"
#include "platform/eventloop.h"
#include "platform/files.h"

// One reading of the clocks that the keeper's moments are on.
struct KeyLockNow;

class KeyLockKeeper {
  public:
    struct Rules {
        std::string path;
        // The file's group: the key users' group, or the monitor's own.
        gid_t group = 0;
        std::string groupName;
        // The users at the seat, who get a right of their own.
        std::function<std::vector<uid_t>()> seatUsers;
        // How long a replaced file may keep the new one's lock at most, from the departure.
        std::chrono::milliseconds handover = kKeyLockWait;
    };

    KeyLockKeeper(platform::EventLoop& loop, Rules rules);
    // The bridge's lock goes with the process; its mark and the old files stay for the next
    // monitor.
    ~KeyLockKeeper();
    KeyLockKeeper(const KeyLockKeeper&) = delete;
    KeyLockKeeper& operator=(const KeyLockKeeper&) = delete;

    // Keeps or makes the file and gives it its rights, and takes up a hand-over that an earlier
    // monitor left; says so in one line. False (with *error) when it cannot; it is tried again at
    // the next change of the seat's sessions.
    bool start(std::string* error);
    // The seat's sessions changed: the ACL follows them (the file is made anew when it has gone, or
    // replaced when a user left; a replacement that fails is tried again until it is done).
    void seatChanged();

  private:
    // A file replaced while it may be held, watched until it is free or its deadline has passed.
    struct OldFile {
        platform::FileDescriptor file;
        platform::Clock::time_point deadline;
        // Its name in the folder of the old files; empty when it has none (it went from the path).
        std::string keptName;
        // Its deadline from when it was handed over, or from when an earlier monitor's was found.
        std::chrono::milliseconds bound;
        bool takenUp;
    };

    // The lock's folder, opened for the *at calls; -1 with *error when it cannot be.
    platform::FileDescriptor openFolder(std::string* error) const;
    bool keepOrMake(const std::vector<uid_t>& users, std::string* error);
    // The old files that an earlier monitor left, taken up.
    void takeUpOldFiles();
    // A new file under the temporary name with the rights of `users`; when bridged, its lock
    // taken and its content marked until `bridgedUntil` before anyone else may open it.
    std::optional<platform::FileDescriptor> prepare(int folder,
                                                    const std::vector<uid_t>& users,
                                                    std::optional<platform::Clock::time_point> bridgedUntil,
                                                    const KeyLockNow& now,
                                                    std::string* error);
    // The prepared file moved to the path.
    bool moveIntoPlace(int folder, std::string* error);
    // Puts a new file in the place of the current one, which `left` (gone at `departed`) may still
    // hold.
    bool replace(const std::vector<uid_t>& users,
                 const std::vector<uid_t>& left,
                 platform::Clock::time_point departed,
                 std::string* error);
    // The same in the lock's folder, opened once for all its steps.
    bool replaceIn(int folder,
                   const std::vector<uid_t>& users,
                   const std::vector<uid_t>& left,
                   platform::Clock::time_point departed,
                   std::string* error);
    // The current file at the path linked in the old files' folder under `deadline`; its name there,
    // empty when it cannot be.
    std::string keepCurrent(int folder,
                            platform::Clock::time_point deadline,
                            const KeyLockNow& now,
                            std::string* error);
    // The folder of the old files, made when asked; -1 when there is none (*error says why when it
    // could not be had).
    platform::FileDescriptor oldFolder(int folder, bool make, std::string* error) const;
    // The current file joins the old ones (until `deadline`, under `keptName`), and `made` (bridged)
    // takes its place.
    void handOver(platform::FileDescriptor made, platform::Clock::time_point deadline, std::string keptName);
    // The current file bridged until the old files are free: its mark, and its lock when had.
    void bridge();
    platform::Clock::time_point lastDeadline() const;
    // The old files watched from now on, when they were not yet.
    void watch();
    void watchOldFiles();
    void markUserWait(bool waiting);
    // A user left but no new file could be put in place: tried again until one is.
    void owe(const std::vector<uid_t>& left, platform::Clock::time_point departed);
    void retryReplace();
    // The file's rights for `users`, and none for `departed` (sorted), by an entry of their own.
    bool giveRights(int fd,
                    const std::vector<uid_t>& users,
                    const std::vector<uid_t>& departed,
                    std::string* error);
    bool stillThere() const;
    std::vector<uid_t> seatUsers() const;

    platform::EventLoop& loop_;
    Rules rules_;
    // The folder of rules_.path, the file's name in it, and the name of the old files' folder.
    std::string dir_;
    std::string name_;
    std::string oldName_;
    std::optional<platform::FileDescriptor> file_;
    std::vector<uid_t> given_;
    bool noAcls_ = false;  // the file system keeps none (said once)
    bool tookUp_ = false;  // the old files of an earlier monitor looked for
    // While old files are watched, the current file is marked bridged, and its lock is the
    // monitor's once had.
    std::list<OldFile> old_;
    bool bridged_ = false;
    platform::EventLoop::Id watch_ = 0;
    bool userWaitMarked_ = false;
    // An old file was still held at its deadline: the longest bound of those, and whether it was
    // found.
    std::optional<std::pair<std::chrono::milliseconds, bool>> overdue_;
    // Users who left while no new file could be put in place, and since when.
    std::vector<uid_t> owedLeft_;
    platform::Clock::time_point owedSince_{};
    platform::EventLoop::Id retry_ = 0;
};
