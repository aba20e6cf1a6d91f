// The monitor's keeper of the key lock file, with the seat's users given by the test: whatever stands
// at the path at the start ends as the monitor's own file with its rights; a file already the
// monitor's is kept with the holds on it; the ACL follows the seat; a file that went is made anew.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "keyaccess/keylock.h"
#include "monitor/key_lock_keeper.h"
#include "tests/monitor/key_lock_file.h"
#include "tests/support/e2e_support.h"
#include "tests/support/keylock_files.h"

namespace {

using keylock_test::lockFile;

constexpr uid_t kUserA = 4242;
constexpr uid_t kUserB = 4243;

class KeyLockKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        ASSERT_TRUE(std::filesystem::create_directory(runtime_));
        ASSERT_EQ(chmod(runtime_.c_str(), 0755), 0);
    }

    KeyLockKeeper::Rules rules() {
        KeyLockKeeper::Rules r;
        r.path = path_;
        r.group = group_;
        r.groupName = "keyusers";
        r.seatUsers = [this] { return seat_; };
        return r;
    }

    // The file is the monitor's, its group's and the seat users', mode 0660.
    void expectTheMonitorsFile(const std::vector<uid_t>& users) {
        const auto file = lockFile(path_);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->uid, geteuid());
        EXPECT_EQ(file->gid, group_);
        EXPECT_EQ(file->mode, 0660u);
        EXPECT_EQ(file->aclUsers, users);
    }

    const bool root_ = geteuid() == 0;
    // A group the monitor's user is not in, when the test may give one.
    const gid_t group_ = root_ ? 4343 : getegid();
    vokt::e2e::TempDir dir_{"vokt-keeper"};
    const std::string runtime_ = dir_.path() + "/run";
    const std::string path_ = runtime_ + "/" + kKeyLockFileName;
    std::vector<uid_t> seat_{kUserA};
};

TEST_F(KeyLockKeeperTest, WhateverStandsAtThePathTheMonitorEndsWithItsOwnFile) {
    const std::string elsewhere = dir_.path() + "/elsewhere";
    struct Case {
        const char* what;
        std::function<bool()> plant;
        bool kept;  // the same file as before
        bool needsRoot;
    };
    const Case cases[] = {
        {"nothing", [] { return true; }, false, false},
        {"its own file with other rights",
         [&] {
             return keylock_test::makeLockFile(path_, 0606) &&
                    (!root_ || chown(path_.c_str(), static_cast<uid_t>(-1), 77) == 0);
         },
         true, false},
        {"a symbolic link to a file elsewhere",
         [&] {
             return keylock_test::makeLockFile(elsewhere, 0644) &&
                    symlink(elsewhere.c_str(), path_.c_str()) == 0;
         },
         false, false},
        {"a folder with a file in it",
         [&] {
             return std::filesystem::create_directory(path_) && keylock_test::makeLockFile(path_ + "/inside");
         },
         false, false},
        {"a FIFO", [&] { return mkfifo(path_.c_str(), 0666) == 0; }, false, false},
        {"a file of another user",
         [&] { return keylock_test::makeLockFile(path_, 0666) && chown(path_.c_str(), kUserA, kUserA) == 0; },
         false, true},
        {"a folder where a new file is made first",
         [&] { return std::filesystem::create_directory(path_ + ".new"); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root_) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::remove_all(path_ + ".new", ignored);
        ASSERT_TRUE(c.plant());
        struct stat planted {};
        lstat(path_.c_str(), &planted);

        KeyLockKeeper keeper(rules());
        std::string why;
        ASSERT_TRUE(keeper.start(&why)) << why;
        expectTheMonitorsFile({kUserA});
        EXPECT_EQ(lockFile(path_)->inode == planted.st_ino, c.kept);
        EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
        struct stat target {};
        if (lstat(elsewhere.c_str(), &target) == 0) {
            EXPECT_EQ(target.st_mode & 07777, 0644u) << "the link was followed";
        }
    }
}

// The monitor started again while a client holds the lock keeps the file: the hold stays good, and
// no one else takes the lock meanwhile.
TEST_F(KeyLockKeeperTest, AClientsHoldOutlivesTheMonitorsRestart) {
    std::string why;
    {
        KeyLockKeeper first(rules());
        ASSERT_TRUE(first.start(&why)) << why;
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int id = -1;
        char held = Lock_InitializeAt(path_, id) && Lock_Use(id) ? 'h' : 'f';
        (void)!write(ready[1], &held, 1);
        pause();
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'h');
    const ino_t before = lockFile(path_)->inode;

    KeyLockKeeper second(rules());
    ASSERT_TRUE(second.start(&why)) << why;
    EXPECT_EQ(lockFile(path_)->inode, before);
    EXPECT_TRUE(keylock_test::lockHeld(path_));
    int id = -1;
    ASSERT_TRUE(Lock_InitializeAt(path_, id));
    EXPECT_FALSE(Lock_UseWithin(id, std::chrono::milliseconds(0)));
    EXPECT_EQ(errno, EAGAIN);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// The ACL follows the seat's users as they change, and a user it no longer names cannot open the
// file, while one who opened it before still holds what it has.
TEST_F(KeyLockKeeperTest, TheSeatUsersRightsFollowTheSeat) {
    KeyLockKeeper keeper(rules());
    std::string why;
    ASSERT_TRUE(keeper.start(&why)) << why;
    const std::vector<std::vector<uid_t>> seats = {
        {kUserA}, {kUserA, kUserB}, {kUserB}, {}, {kUserB, kUserA, kUserB}, {kUserA},
    };
    for (const auto& seat : seats) {
        seat_ = seat;
        keeper.seatChanged();
        std::vector<uid_t> expected = seat;
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        expectTheMonitorsFile(expected);
    }
    if (!root_) {
        return;  // acting as the seat's users takes root
    }
    // Whether `user` (in no group) may open the file for a take; run as that user in a child.
    auto mayOpen = [&](uid_t user) {
        const pid_t child = fork();
        if (child < 0) {
            return false;
        }
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
                _exit(2);
            }
            _exit(open(path_.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_TRUE(mayOpen(kUserA));
    EXPECT_FALSE(mayOpen(kUserB));
    seat_ = {kUserB};
    keeper.seatChanged();
    EXPECT_FALSE(mayOpen(kUserA));
    EXPECT_TRUE(mayOpen(kUserB));
    EXPECT_FALSE(mayOpen(65534));
}

// A lock file removed while the monitor runs (by root) is made anew at the next change of the seat.
TEST_F(KeyLockKeeperTest, AFileThatWentIsMadeAnewAtTheNextChange) {
    KeyLockKeeper keeper(rules());
    std::string why;
    ASSERT_TRUE(keeper.start(&why)) << why;
    ASSERT_EQ(unlink(path_.c_str()), 0);
    keeper.seatChanged();
    expectTheMonitorsFile({kUserA});
}

// A runtime folder where others may make files is no place for the lock: nothing is made there.
TEST_F(KeyLockKeeperTest, AFolderOthersMayWriteInIsRefused) {
    ASSERT_EQ(chmod(runtime_.c_str(), 01777), 0);
    KeyLockKeeper keeper(rules());
    std::string why;
    EXPECT_FALSE(keeper.start(&why));
    EXPECT_NE(why.find("writable by others"), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
