// The monitor's keeper of the key lock file, with the seat's users given by the test: whatever stands
// at the path at the start ends as the monitor's own file with its rights; a file already the
// monitor's is kept with the holds on it; the ACL follows the seat; a file that went is made anew;
// a user who leaves gets a new file put in place, bridged until the old one is free.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyaccess/keylock.h"
#include "keyaccess/lockbytes.h"
#include "monitor/key_lock_keeper.h"
#include "platform/eventloop.h"
#include "platform/files.h"
#include "tests/monitor/key_lock_file.h"
#include "tests/support/e2e_support.h"
#include "tests/support/keylock_files.h"

namespace {

using keylock_test::byteTaken;
using keylock_test::holdOn;
using keylock_test::lockFile;
using keylock_test::lockHeld;
using platform::FileDescriptor;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr uid_t kUserA = 4242;
constexpr uid_t kUserB = 4243;
// In the file's group (as root the tests give it 4343), at no seat.
constexpr uid_t kMember = 4244;

// A descriptor of the lock file as a client opens it.
FileDescriptor openLock(const std::string& path) {
    return FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// A client's open of the lock file that holds the lock (kKeyLockByte) or marks `byte`; -1 when it
// cannot be had.
FileDescriptor openHolding(const std::string& path, off_t byte) {
    FileDescriptor fd = openLock(path);
    return fd.get() >= 0 && holdOn(fd.get(), byte, true) ? std::move(fd) : FileDescriptor();
}

// Whether an open of the file other than `fd` holds the lock or marks `byte`: for a file that no
// longer stands at the path.
bool heldBesides(int fd, off_t byte) {
    return byte == kKeyLockByte ? keylock_test::lockHeldBesides(fd)
                                : keylock::heldByOthers(fd, byte, 1).value_or(false);
}

// Whether a take through the client library gets the lock within `bound` (given back at once).
bool takes(const std::string& path, milliseconds bound) {
    int id = -1;
    if (!Lock_InitializeAt(path, id) || !Lock_UseWithin(id, bound)) {
        return false;
    }
    return Lock_Unuse(id);
}

// A child of the test running `body`, which hears the test on `told` and answers on `report`, a byte
// at a time. It dies with the test, and is killed and reaped with its holder, so that a failed
// assertion leaves no process behind.
class Child {
  public:
    explicit Child(const std::function<int(int told, int report)>& body) {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) {
            return;
        }
        FileDescriptor toRead(toChild[0]);
        FileDescriptor toWrite(toChild[1]);
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            return;
        }
        FileDescriptor fromRead(fromChild[0]);
        FileDescriptor fromWrite(fromChild[1]);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            _exit(body(toRead.get(), fromWrite.get()) & 0xFF);
        }
        tell_ = toWrite.release();
        heard_ = fromRead.release();
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {tell_, heard_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Its exit status once it ends, within a bound (-1 after killing it then).
    int reap() {
        int status = -1;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status = -1;
                break;
            }
            usleep(2000);
        }
        pid_ = -1;
        return status;
    }
    void tell(char what) const { (void)!write(tell_, &what, 1); }
    // What it said since, without waiting: nothing when it said nothing yet.
    std::optional<char> saidYet() const {
        pollfd said{heard_, POLLIN, 0};
        return poll(&said, 1, 0) == 1 ? std::optional<char>(heard()) : std::nullopt;
    }
    // The next byte it said; 0 when it ended without one.
    char heard() const {
        char what = 0;
        return read(heard_, &what, 1) == 1 ? what : 0;
    }

  private:
    pid_t pid_ = -1;
    int tell_ = -1;
    int heard_ = -1;
};

char heardOn(int fd) {
    char what = 0;
    return read(fd, &what, 1) == 1 ? what : 0;
}

void say(int fd, char what) {
    (void)!write(fd, &what, 1);
}

// Runs `body` as `user`, in `groups` only, in a child.
std::unique_ptr<Child> asUser(uid_t user,
                              std::vector<gid_t> groups,
                              const std::function<int(int told, int report)>& body) {
    return std::make_unique<Child>([user, groups, body](int told, int report) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(user) != 0 || setuid(user) != 0) {
            return 2;
        }
        return body(told, report);
    });
}

class KeyLockKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        ASSERT_TRUE(std::filesystem::create_directory(runtime_));
        ASSERT_EQ(chmod(runtime_.c_str(), 0755), 0);
    }

    KeyLockKeeper::Rules rules(milliseconds handover = 30s) {
        KeyLockKeeper::Rules r;
        r.path = path_;
        r.group = group_;
        r.groupName = "keyusers";
        r.seatUsers = [this] { return seat_; };
        r.handover = handover;
        return r;
    }

    // Serves the keeper's loop until `done` holds; false when `bound` passed first.
    bool serveUntil(const std::function<bool()>& done, milliseconds bound = 10s) {
        const auto end = platform::Clock::now() + bound;
        while (!done()) {
            if (platform::Clock::now() > end) {
                return false;
            }
            loop_.runFor(5ms);
        }
        return true;
    }

    void seatBecomes(KeyLockKeeper& keeper, const std::vector<uid_t>& seat) {
        seat_ = seat;
        keeper.seatChanged();
    }

    // Two users at the seat, a started keeper_, and a descriptor of its file holding the lock byte:
    // a holder whose user is about to leave. An invalid descriptor when that could not be set up.
    FileDescriptor startWithAHolder() {
        seat_ = {kUserA, kUserB};
        keeper_.emplace(loop_, rules());
        std::string why;
        if (!keeper_->start(&why)) {
            ADD_FAILURE() << why;
            return FileDescriptor();
        }
        return openHolding(path_, kKeyLockByte);
    }

    // The file is the monitor's, its group's and the seat users', mode 0640.
    void expectTheMonitorsFile(const std::vector<uid_t>& users) {
        const auto file = lockFile(path_);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->uid, geteuid());
        EXPECT_EQ(file->gid, group_);
        EXPECT_EQ(file->mode, 0640u);
        EXPECT_EQ(file->aclUsers, users);
    }

    const bool root_ = geteuid() == 0;
    // A group the monitor's user is not in, when the test may give one.
    const gid_t group_ = root_ ? 4343 : getegid();
    vokt::e2e::TempDir dir_{"vokt-keeper"};
    const std::string runtime_ = dir_.path() + "/run";
    const std::string path_ = runtime_ + "/" + kKeyLockFileName;
    std::vector<uid_t> seat_{kUserA};
    platform::EventLoop loop_;
    // Declared after the loop, so that it is gone before the loop.
    std::optional<KeyLockKeeper> keeper_;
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
             return keylock_test::makeLockFile(path_, 0604) &&
                    (!root_ || chown(path_.c_str(), static_cast<uid_t>(-1), 77) == 0);
         },
         true, false},
        // Of an earlier version, or changed by hand: a descriptor open for writing may still grow it.
        {"its own file that others may write", [&] { return keylock_test::makeLockFile(path_, 0606); }, false,
         false},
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

        KeyLockKeeper keeper(loop_, rules());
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
        KeyLockKeeper first(loop_, rules());
        ASSERT_TRUE(first.start(&why)) << why;
    }
    Child holder([&](int told, int report) {
        int id = -1;
        say(report, Lock_InitializeAt(path_, id) && Lock_Use(id) ? 'h' : 'f');
        heardOn(told);  // until the test ends
        return 0;
    });
    ASSERT_EQ(holder.heard(), 'h');
    const ino_t before = lockFile(path_)->inode;

    KeyLockKeeper second(loop_, rules());
    ASSERT_TRUE(second.start(&why)) << why;
    EXPECT_EQ(lockFile(path_)->inode, before);
    EXPECT_TRUE(lockHeld(path_));
    int id = -1;
    ASSERT_TRUE(Lock_InitializeAt(path_, id));
    EXPECT_FALSE(Lock_UseWithin(id, milliseconds(0)));
    EXPECT_EQ(errno, EAGAIN);
}

// The ACL follows the seat's users as they change; a user who leaves gets a new file put in place
// (one who comes needs none), and a user it no longer names cannot open the file, while one who
// opened it before still holds what it has on the old file and gives it back.
TEST_F(KeyLockKeeperTest, TheSeatUsersRightsFollowTheSeat) {
    KeyLockKeeper keeper(loop_, rules());
    std::string why;
    ASSERT_TRUE(keeper.start(&why)) << why;
    struct Step {
        std::vector<uid_t> seat;
        bool replaced;
    };
    const Step steps[] = {
        {{kUserA}, false}, {{kUserA, kUserB}, false},         {{kUserB}, true},
        {{}, true},        {{kUserB, kUserA, kUserB}, false}, {{kUserA}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.seat));
        const ino_t before = lockFile(path_)->inode;
        seatBecomes(keeper, step.seat);
        std::vector<uid_t> expected = step.seat;
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        expectTheMonitorsFile(expected);
        EXPECT_EQ(lockFile(path_)->inode != before, step.replaced);
        // Nothing held the old file: its bridge goes at the first look.
        EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
    }
    if (!root_) {
        return;  // acting as the seat's users takes root
    }
    // Whether `user` may open the file for a take.
    auto mayOpen = [&](uid_t user) {
        const int status = asUser(user, {}, [&](int, int) {
                               return open(path_.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1;
                           })->reap();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_TRUE(mayOpen(kUserA));
    EXPECT_FALSE(mayOpen(kUserB));

    // A holds the lock on a descriptor opened while at the seat, and on being told gives it back.
    auto holder = asUser(kUserA, {}, [&](int told, int report) {
        const FileDescriptor fd = openLock(path_);
        say(report, fd.get() >= 0 && holdOn(fd.get(), kKeyLockByte, true) ? 'h' : 'f');
        if (heardOn(told) != 'g') {
            return 1;
        }
        say(report, holdOn(fd.get(), kKeyLockByte, false) ? 'g' : 'f');
        heardOn(told);
        return 0;
    });
    ASSERT_EQ(holder->heard(), 'h');
    const FileDescriptor old = openLock(path_);
    ASSERT_GE(old.get(), 0);

    seatBecomes(keeper, {kUserB});
    EXPECT_FALSE(mayOpen(kUserA));
    EXPECT_TRUE(mayOpen(kUserB));
    EXPECT_FALSE(mayOpen(65534));
    // A's hold on the old file stands, and the new file's lock waits for it.
    loop_.runFor(300ms);
    EXPECT_TRUE(heldBesides(old.get(), kKeyLockByte));
    EXPECT_TRUE(lockHeld(path_));
    holder->tell('g');
    EXPECT_EQ(holder->heard(), 'g');
    EXPECT_FALSE(heldBesides(old.get(), kKeyLockByte));
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
    EXPECT_TRUE(takes(path_, 0ms));
}

// A user leaves while the old file is held: a new file stands at the path at once, its lock held by
// the monitor (a take fails), until no one holds the old file, or until the grace has passed while
// the old hold goes on. The old hold stays good and gives back. What else is locked on the old file
// (a waiter's mark, which moves to the new file; any other byte) keeps no bridge up: the arriving
// user takes within 2 s.
TEST_F(KeyLockKeeperTest, AUserWhoLeavesGetsANewFileBridgedUntilTheOldOneIsFree) {
    struct Case {
        const char* what;
        std::vector<off_t> heldOnOld;
        bool waitedFor;  // by the bridge
        bool givenBack;  // before the grace ends
        milliseconds handover;
    };
    const Case cases[] = {
        {"nothing held on the old file", {}, false, true, 30s},
        {"the old file's lock held, then given back", {kKeyLockByte}, true, true, 30s},
        {"the old file's lock held, its holder waiting for its user",
         {kKeyLockByte, kKeyLockUserWaitByte},
         true,
         true,
         30s},
        {"the old file's lock held past the grace", {kKeyLockByte}, true, false, 500ms},
        {"a waiter's mark left on the old file", {kKeyLockTurnstileByte}, false, false, 30s},
        {"an unused byte of the old file locked for good", {7}, false, false, 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        seat_ = {kUserA, kUserB};
        KeyLockKeeper keeper(loop_, rules(c.handover));
        std::string why;
        ASSERT_TRUE(keeper.start(&why)) << why;
        const FileDescriptor old = openLock(path_);
        const FileDescriptor look = openLock(path_);
        ASSERT_GE(old.get(), 0);
        ASSERT_GE(look.get(), 0);
        const ino_t before = lockFile(path_)->inode;
        for (off_t byte : c.heldOnOld) {
            ASSERT_TRUE(holdOn(old.get(), byte, true));
        }

        seatBecomes(keeper, {kUserB});
        expectTheMonitorsFile({kUserB});
        EXPECT_NE(lockFile(path_)->inode, before);
        EXPECT_TRUE(lockHeld(path_));
        EXPECT_FALSE(takes(path_, 0ms));
        if (c.waitedFor && c.givenBack) {
            loop_.runFor(300ms);
            EXPECT_TRUE(lockHeld(path_));
            for (off_t byte : c.heldOnOld) {
                EXPECT_TRUE(heldBesides(look.get(), byte)) << byte;
                EXPECT_TRUE(holdOn(old.get(), byte, false)) << byte;
            }
        }
        EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }, c.waitedFor ? 10s : 2s));
        for (off_t byte : c.heldOnOld) {
            EXPECT_EQ(heldBesides(look.get(), byte), !c.givenBack) << byte;
        }
        EXPECT_FALSE(byteTaken(path_, kKeyLockUserWaitByte));
        EXPECT_TRUE(takes(path_, 0ms));
    }
}

// While the old file's holder waits for its user, the new file's user-wait byte is held too, so that
// a waiter there tells a person's wait from work; the mark follows the old holder's.
TEST_F(KeyLockKeeperTest, TheNewFileShowsWhenTheOldHolderWaitsForItsUser) {
    const FileDescriptor old = startWithAHolder();
    ASSERT_GE(old.get(), 0);
    KeyLockKeeper& keeper = *keeper_;
    seatBecomes(keeper, {kUserB});
    for (bool waiting : {true, false, true}) {
        SCOPED_TRACE(waiting ? "waiting for the user" : "at work");
        ASSERT_TRUE(holdOn(old.get(), kKeyLockUserWaitByte, waiting));
        EXPECT_TRUE(serveUntil([&] { return byteTaken(path_, kKeyLockUserWaitByte) == waiting; }));
        EXPECT_TRUE(lockHeld(path_));
    }
    ASSERT_TRUE(holdOn(old.get(), kKeyLockByte, false));
    ASSERT_TRUE(holdOn(old.get(), kKeyLockUserWaitByte, false));
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_) && !byteTaken(path_, kKeyLockUserWaitByte); }));
}

// A second user leaves while the first one's old file is still held: another new file, bridged
// until the first old file is free too (the file of the first hand-over is an old one now, its
// waiters gone to the newest).
TEST_F(KeyLockKeeperTest, ASecondLeaveDuringAHandOverKeepsTheBridgeUntilEveryOldFileIsFree) {
    const FileDescriptor first = startWithAHolder();
    ASSERT_GE(first.get(), 0);
    KeyLockKeeper& keeper = *keeper_;
    seatBecomes(keeper, {kUserB});
    const ino_t second = lockFile(path_)->inode;
    // A waiter at the second file's turnstile.
    const FileDescriptor waiter = openHolding(path_, kKeyLockTurnstileByte);
    ASSERT_GE(waiter.get(), 0);

    seatBecomes(keeper, {});
    EXPECT_NE(lockFile(path_)->inode, second);
    loop_.runFor(300ms);
    EXPECT_TRUE(lockHeld(path_));
    ASSERT_TRUE(holdOn(waiter.get(), kKeyLockTurnstileByte, false));  // gone to the newest
    loop_.runFor(300ms);
    EXPECT_TRUE(lockHeld(path_));
    ASSERT_TRUE(holdOn(first.get(), kKeyLockByte, false));
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
    EXPECT_TRUE(takes(path_, 0ms));
}

// Through the client library: a take that waits on the old file when a user leaves follows the new
// file and gets the lock once the old hold is given back, not before; one that gives up behind a
// holder waiting for its user gives up behind the old file's holder too.
TEST_F(KeyLockKeeperTest, TakesWaitingThroughAHandOverSeeTheOldHold) {
    const FileDescriptor old = startWithAHolder();
    ASSERT_GE(old.get(), 0);
    KeyLockKeeper& keeper = *keeper_;
    Child waiter([&](int told, int report) {
        int id = -1;
        if (!Lock_InitializeAt(path_, id) || !Lock_UseWithin(id, 20s)) {
            say(report, 'f');
            return 1;
        }
        say(report, 'h');
        heardOn(told);
        say(report, Lock_Unuse(id) ? 'g' : 'f');
        return 0;
    });
    ASSERT_TRUE(serveUntil([&] { return keylock_test::someoneWaits(path_); }));

    seatBecomes(keeper, {kUserB});
    // At the new file's turnstile, behind the bridge.
    EXPECT_TRUE(serveUntil([&] { return keylock_test::someoneWaits(path_); }));
    loop_.runFor(300ms);
    EXPECT_EQ(waiter.saidYet(), std::nullopt);
    ASSERT_TRUE(holdOn(old.get(), kKeyLockUserWaitByte, true));
    std::optional<char> said;
    EXPECT_TRUE(serveUntil([&] { return byteTaken(path_, kKeyLockUserWaitByte); }));
    Child behindUser([&](int, int report) {
        int id = -1;
        const bool taken = Lock_InitializeAt(path_, id) && Lock_UseUnlessUserWaits(id, 20s, 200ms);
        say(report, taken ? 'h' : errno == EBUSY ? 'b' : 'f');
        return 0;
    });
    EXPECT_TRUE(serveUntil([&] { return (said = behindUser.saidYet()).has_value(); }));
    EXPECT_EQ(said, 'b');

    ASSERT_TRUE(holdOn(old.get(), kKeyLockUserWaitByte, false));
    ASSERT_TRUE(holdOn(old.get(), kKeyLockByte, false));
    EXPECT_TRUE(serveUntil([&] { return (said = waiter.saidYet()).has_value(); }));
    EXPECT_EQ(said, 'h');
    EXPECT_FALSE(takes(path_, 0ms));  // the waiter's hold, on the file at the path
    waiter.tell('g');
    EXPECT_EQ(waiter.heard(), 'g');
    EXPECT_TRUE(takes(path_, 0ms));
}

// The folder where a hand-over's old files are kept, and the names in it.
std::vector<std::string> keptNames(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path + ".handed-over", ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The monitor ends during a hand-over (its keeper and every descriptor it had gone, as at a kill) and
// starts again: no take gets the lock meanwhile, the old file stays the monitor's alone (no one may
// open it again), and the monitor started again bridges the new file until the old one is free,
// whether it was freed while no monitor ran or after. Then nothing of the old file is left.
TEST_F(KeyLockKeeperTest, AHandOverOutlivesTheMonitor) {
    for (const bool freedMeanwhile : {false, true}) {
        SCOPED_TRACE(freedMeanwhile ? "freed while no monitor ran" : "freed after the start");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        seat_ = {kUserA, kUserB};
        std::string why;
        std::optional<FileDescriptor> old;
        {
            KeyLockKeeper first(loop_, rules());
            ASSERT_TRUE(first.start(&why)) << why;
            old.emplace(openHolding(path_, kKeyLockByte));
            ASSERT_GE(old->get(), 0);
            seatBecomes(first, {kUserB});
        }
        EXPECT_FALSE(lockHeld(path_)) << "the bridge's byte outlived its keeper";
        EXPECT_FALSE(takes(path_, 300ms)) << "taken while no monitor ran";
        const std::vector<std::string> kept = keptNames(path_);
        ASSERT_EQ(kept.size(), 1u);
        const std::string oldPath = path_ + ".handed-over/" + kept[0];
        const auto oldFile = lockFile(oldPath);
        ASSERT_TRUE(oldFile);
        EXPECT_EQ(oldFile->mode, 0600u);
        EXPECT_EQ(oldFile->aclUsers, std::vector<uid_t>{});
        struct stat folder {};
        ASSERT_EQ(stat((path_ + ".handed-over").c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        if (freedMeanwhile) {
            ASSERT_TRUE(holdOn(old->get(), kKeyLockByte, false));
        }

        KeyLockKeeper second(loop_, rules());
        ASSERT_TRUE(second.start(&why)) << why;
        expectTheMonitorsFile({kUserB});
        if (!freedMeanwhile) {
            loop_.runFor(300ms);
            EXPECT_TRUE(lockHeld(path_));
            EXPECT_FALSE(takes(path_, 0ms));
            ASSERT_TRUE(holdOn(old->get(), kKeyLockByte, false));
        }
        EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
        EXPECT_TRUE(takes(path_, 0ms));
        EXPECT_FALSE(std::filesystem::exists(path_ + ".handed-over"));
        EXPECT_FALSE(std::filesystem::exists(oldPath));
        EXPECT_EQ(std::filesystem::file_size(path_), 0u) << "the bridge's mark left";
    }
}

// The bound counts from the departure, across the monitor's end: with no monitor, a take gets the
// lock once it has passed, and a monitor started after it keeps no bridge for an old file still held.
TEST_F(KeyLockKeeperTest, AHandOversDeadlineOutlivesTheMonitor) {
    seat_ = {kUserA, kUserB};
    std::string why;
    std::optional<FileDescriptor> old;
    {
        KeyLockKeeper first(loop_, rules(1s));
        ASSERT_TRUE(first.start(&why)) << why;
        old.emplace(openHolding(path_, kKeyLockByte));
        ASSERT_GE(old->get(), 0);
        seatBecomes(first, {kUserB});
    }
    EXPECT_TRUE(vokt::e2e::waitFor([&] { return takes(path_, 0ms); }, 20s));
    ASSERT_EQ(keptNames(path_).size(), 1u);
    KeyLockKeeper second(loop_, rules(60s));
    ASSERT_TRUE(second.start(&why)) << why;
    EXPECT_TRUE(serveUntil([&] { return !std::filesystem::exists(path_ + ".handed-over"); }));
    EXPECT_TRUE(takes(path_, 0ms));
}

// A user who stays at the seat opens the name a new file is made under and locks its lock byte as
// fast as it can, while another user leaves again and again: every departure still puts a new file
// in place with its bridge, since no one but the monitor can open the new file before the bridge
// stands.
TEST_F(KeyLockKeeperTest, ASeatUserWhoGrabsTheNewFileCannotSpoilAHandOver) {
    if (!root_) {
        GTEST_SKIP() << "acting as a seat user takes root";
    }
    constexpr int kDepartures = 300;
    seat_ = {kUserA, kUserB};
    KeyLockKeeper keeper(loop_, rules());
    std::string why;
    ASSERT_TRUE(keeper.start(&why)) << why;
    const std::string fresh = path_ + ".new";
    // It counts the locks it won on a file still at the new name, holds each while the file stands
    // there, and says the count when told.
    Child grabber([&](int told, int report) {
        if (setgroups(0, nullptr) != 0 || setgid(kUserB) != 0 || setuid(kUserB) != 0) {
            return 2;
        }
        fcntl(told, F_SETFL, O_NONBLOCK);
        say(report, 'g');
        unsigned char won = 0;
        for (char what = 0; read(told, &what, 1) != 1;) {
            const FileDescriptor fd(open(fresh.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            struct stat opened {};
            struct stat named {};
            if (fd.get() >= 0 && holdOn(fd.get(), kKeyLockByte, true) && fstat(fd.get(), &opened) == 0 &&
                lstat(fresh.c_str(), &named) == 0 && opened.st_ino == named.st_ino) {
                won = won == 255 ? won : static_cast<unsigned char>(won + 1);
                // Held while the file stands at that name (20 ms at most).
                for (int i = 0; i < 100 && lstat(fresh.c_str(), &named) == 0 && opened.st_ino == named.st_ino;
                     ++i) {
                    usleep(200);
                }
            }
        }
        say(report, static_cast<char>(won));
        return 0;
    });
    ASSERT_EQ(grabber.heard(), 'g');
    int spoiled = 0;
    for (int i = 0; i < kDepartures; ++i) {
        const ino_t before = lockFile(path_)->inode;
        seatBecomes(keeper, {kUserB});
        spoiled += lockFile(path_)->inode == before || !lockHeld(path_) ? 1 : 0;
        seatBecomes(keeper, {kUserA, kUserB});
        loop_.runFor(1ms);
    }
    grabber.tell('s');
    const int won = static_cast<unsigned char>(grabber.heard());
    std::printf("a seat user grabbing the new file: %d of %d departures spoiled, %d new files won\n", spoiled,
                kDepartures, won);
    RecordProperty("spoiled", spoiled);
    EXPECT_EQ(spoiled, 0);
    EXPECT_EQ(won, 0);
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
    EXPECT_TRUE(keptNames(path_).empty());
}

// A new file that cannot be put in place when a user leaves (here: no descriptor is left to make it
// with) is tried again on its own, without waiting for the next change of the seat, and bridged.
TEST_F(KeyLockKeeperTest, AReplacementThatFailedIsTriedAgainOnItsOwn) {
    const FileDescriptor old = startWithAHolder();
    ASSERT_GE(old.get(), 0);
    KeyLockKeeper& keeper = *keeper_;
    const ino_t before = lockFile(path_)->inode;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    // The undefined-behaviour sanitizer checks an object's type the first time it meets one through
    // a pipe of its own: the retry's timer is of a type met here first, while descriptors are left.
    loop_.cancelTimer(loop_.addRepeatingTimer(1s, [] {}));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<FileDescriptor> filler;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        filler.emplace_back(fd);
    }
    seatBecomes(keeper, {kUserB});
    filler.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(lockFile(path_)->inode, before) << "put in place without a descriptor to spare";
    // The ACL at least: the user who left keeps an entry, without rights, that says a file is owed.
    EXPECT_EQ(lockFile(path_)->aclUsers, (std::vector<uid_t>{kUserA, kUserB}));
    if (root_) {
        const int status = asUser(kUserA, {group_}, [&](int, int) {
                               return open(path_.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 1 : 0;
                           })->reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the departed user opens the file";
    }

    testing::internal::CaptureStderr();
    EXPECT_TRUE(serveUntil([&] { return lockFile(path_)->inode != before; }));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("uid 4242 left the seat: a new file in place"), std::string::npos) << said;
    expectTheMonitorsFile({kUserB});
    EXPECT_TRUE(lockHeld(path_));
    EXPECT_FALSE(takes(path_, 0ms));
    ASSERT_TRUE(holdOn(old.get(), kKeyLockByte, false));
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
    EXPECT_TRUE(takes(path_, 0ms));
}

// A monitor that ends while a new file it could not put in place (no descriptor left) is still owed,
// and starts again at once, puts it in place: the departed user's hold keeps the arriving user from
// the key no longer than the hand-over's bound (a margin for the start), and the departed user
// opens the file no more meanwhile.
TEST_F(KeyLockKeeperTest, ANewFileOwedWhenTheMonitorEndsIsPutInPlaceByTheNext) {
    constexpr milliseconds handover = 1000ms;
    seat_ = {kUserA, kUserB};
    std::string why;
    const FileDescriptor old = [&] {
        KeyLockKeeper first(loop_, rules(handover));
        if (!first.start(&why)) {
            ADD_FAILURE() << why;
            return FileDescriptor();
        }
        FileDescriptor holding = openHolding(path_, kKeyLockByte);
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        loop_.cancelTimer(loop_.addRepeatingTimer(1s, [] {}));  // as in the retry's test
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<FileDescriptor> filler;
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            filler.emplace_back(fd);
        }
        seatBecomes(first, {kUserB});
        filler.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
        return holding;
    }();
    ASSERT_GE(old.get(), 0);
    const ino_t before = lockFile(path_)->inode;
    if (root_) {
        const int status = asUser(kUserA, {group_}, [&](int, int) {
                               return open(path_.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 1 : 0;
                           })->reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the departed user opens the file";
    }

    const auto started = platform::Clock::now();
    KeyLockKeeper second(loop_, rules(handover));
    ASSERT_TRUE(second.start(&why)) << why;
    EXPECT_NE(lockFile(path_)->inode, before) << "no new file put in place";
    expectTheMonitorsFile({kUserB});
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }, handover + 2s));
    EXPECT_LT(platform::Clock::now() - started, handover + 2s);
    EXPECT_TRUE(takes(path_, 0ms));
    EXPECT_TRUE(keylock_test::lockHeldBesides(old.get())) << "the departed user's hold ended";
}

// An old file found at the start whose name holds a deadline however far ahead is bridged until the
// hand-over's bound of the monitor that found it, not past it and not less, while it is held.
TEST_F(KeyLockKeeperTest, AnOldFilesDeadlineFarAheadIsCappedAtTheBound) {
    constexpr milliseconds handover = 1000ms;
    for (const char* deadline :
         {"9999999999999", "99999999999999", "9999999999999999", "999999999999999999"}) {
        SCOPED_TRACE(deadline);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::remove_all(path_ + ".handed-over", ignored);
        std::string why;
        {
            KeyLockKeeper first(loop_, rules());
            ASSERT_TRUE(first.start(&why)) << why;
        }
        ASSERT_EQ(mkdir((path_ + ".handed-over").c_str(), 0700), 0);
        const std::string oldPath = path_ + ".handed-over/" + deadline + ".1";
        ASSERT_TRUE(keylock_test::makeLockFile(oldPath));
        const FileDescriptor old = openHolding(oldPath, kKeyLockByte);
        ASSERT_GE(old.get(), 0);

        const auto started = platform::Clock::now();
        KeyLockKeeper second(loop_, rules(handover));
        ASSERT_TRUE(second.start(&why)) << why;
        EXPECT_FALSE(takes(path_, 0ms)) << "the bridge ended at once";
        EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }, 10s));
        EXPECT_GE(platform::Clock::now() - started, handover) << "the bridge ended before the bound";
        EXPECT_TRUE(takes(path_, 0ms));
        EXPECT_TRUE(keylock_test::lockHeldBesides(old.get()));
    }
}

// A take-up that finds nothing worth keeping in the old files' folder (names of no deadline, a
// folder) leaves no folder behind.
TEST_F(KeyLockKeeperTest, ATakeUpThatKeepsNothingLeavesNoFolder) {
    std::string why;
    {
        KeyLockKeeper first(loop_, rules());
        ASSERT_TRUE(first.start(&why)) << why;
    }
    const std::string kept = path_ + ".handed-over";
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    ASSERT_TRUE(keylock_test::makeLockFile(kept + "/not-a-deadline"));
    ASSERT_EQ(mkdir((kept + "/12.34").c_str(), 0700), 0);
    ASSERT_TRUE(keylock_test::makeLockFile(kept + "/12.34/inside"));
    KeyLockKeeper second(loop_, rules());
    ASSERT_TRUE(second.start(&why)) << why;
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_TRUE(takes(path_, 0ms));
}

// The new file's mark and the old file's name, made at one departure, say the same deadline.
TEST_F(KeyLockKeeperTest, ADeparturesMarkAndOldNameSayTheSameMoment) {
    seat_ = {kUserA, kUserB};
    KeyLockKeeper keeper(loop_, rules());
    std::string why;
    ASSERT_TRUE(keeper.start(&why)) << why;
    for (int departure = 0; departure < 20; ++departure) {
        SCOPED_TRACE(departure);
        seatBecomes(keeper, {kUserB});
        std::string mark;
        {
            const FileDescriptor fd = openLock(path_);
            char text[32] = {};
            ASSERT_GT(pread(fd.get(), text, sizeof text - 1, 0), 0);
            mark = text;
        }
        const std::vector<std::string> names = keptNames(path_);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(mark, names[0].substr(0, names[0].find('.')) + "\n");
        ASSERT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
        seatBecomes(keeper, {kUserA, kUserB});
    }
}

// The steps of a replacement, as the monitor takes them when a user leaves: a monitor that ends after
// any of them (killed, or its machine off) leaves what they made.
enum class Step { Made, Acl, Rights, Linked, Moved, OldMode };

// Takes the steps of a replacement of the file at `path` up to `last`, for a seat of `seat` (an ACL in
// text form), with `deadline` (ms on the mark's clock) in the mark and in the old file's name.
bool replaceUpTo(const std::string& path,
                 Step last,
                 const char* seat,
                 gid_t group,
                 const std::string& deadline) {
    const std::string fresh = path + ".new";
    const std::string kept = path + ".handed-over";
    struct stat current {};
    if (stat(path.c_str(), &current) != 0 || !keylock_test::makeLockFile(fresh)) {
        return false;
    }
    const std::string mark = deadline + "\n";
    bool done = keylock_test::makeLockFile(fresh) && [&] {
        const FileDescriptor fd(open(fresh.c_str(), O_WRONLY | O_CLOEXEC));
        return pwrite(fd.get(), mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size());
    }();
    auto setAcl = [](const std::string& at, const char* text) {
        acl_t acl = acl_from_text(text);
        const bool set = acl != nullptr && acl_set_file(at.c_str(), ACL_TYPE_ACCESS, acl) == 0;
        acl_free(acl);
        return set;
    };
    if (done && last >= Step::Acl) {
        done = setAcl(fresh, seat);
    }
    if (done && last >= Step::Rights) {
        done = chown(fresh.c_str(), static_cast<uid_t>(-1), group) == 0 && chmod(fresh.c_str(), 0640) == 0;
    }
    const std::string name = kept + "/" + deadline + "." + std::to_string(current.st_ino);
    if (done && last >= Step::Linked) {
        done = (mkdir(kept.c_str(), 0700) == 0 || errno == EEXIST) && link(path.c_str(), name.c_str()) == 0;
    }
    if (done && last >= Step::Moved) {
        done = rename(fresh.c_str(), path.c_str()) == 0;
    }
    if (done && last >= Step::OldMode) {
        done = chmod(name.c_str(), 0600) == 0;
    }
    return done;
}

// A monitor started after an earlier one ended during a replacement, or while a hand-over was under
// way, takes it up: the file at the path is a new one with the seat's rights, no half-made file is
// left, the file the departed user holds is kept once, under one name, with no rights left, and the
// bridge stands until that hold ends or the found deadline (capped at the bound) has passed. A file
// that is the current one and not replaced is no old file, even when linked among them.
TEST_F(KeyLockKeeperTest, AHandOverLeftAtAnyStepIsTakenUp) {
    if (!root_) {
        GTEST_SKIP() << "giving the new file the group takes root";
    }
    const char* const seatB = "u::rw-,u:4243:r--,g::r--,m::r--,o::---";
    const std::string soon = std::to_string(keylock::markClockMs() + 60000);
    struct Case {
        const char* what;
        Step last;
        std::string deadline;
        std::vector<uid_t> seat;  // at the new start
        bool givenBack;           // by the departed user before it
    };
    const Case cases[] = {
        {"ended before the new file's ACL", Step::Made, soon, {kUserB}, false},
        {"ended before the new file's mode", Step::Acl, soon, {kUserB}, false},
        {"ended before the old file was linked", Step::Rights, soon, {kUserB}, false},
        {"ended before the new file was moved into place", Step::Linked, soon, {kUserB}, false},
        {"ended after the move", Step::Moved, soon, {kUserB}, false},
        {"ended after the old file's mode", Step::OldMode, soon, {kUserB}, false},
        {"ended after the move, a deadline far ahead", Step::Moved, "999999999999999", {kUserB}, false},
        {"ended before the move, the user back at the seat", Step::Linked, soon, {kUserA, kUserB}, true},
        {"ended before the new file's mode, the user back at the seat",
         Step::Acl,
         soon,
         {kUserA, kUserB},
         true},
    };
    constexpr milliseconds handover = 2000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::remove_all(path_ + ".new", ignored);
        std::filesystem::remove_all(path_ + ".handed-over", ignored);
        seat_ = {kUserA, kUserB};
        std::string why;
        {
            KeyLockKeeper first(loop_, rules(handover));
            ASSERT_TRUE(first.start(&why)) << why;
        }
        std::optional<FileDescriptor> departed(openHolding(path_, kKeyLockByte));
        ASSERT_GE(departed->get(), 0);
        const ino_t original = lockFile(path_)->inode;
        ASSERT_TRUE(replaceUpTo(path_, c.last, seatB, group_, c.deadline));
        if (c.givenBack) {
            departed.reset();
        }

        seat_ = c.seat;
        const auto started = platform::Clock::now();
        KeyLockKeeper second(loop_, rules(handover));
        ASSERT_TRUE(second.start(&why)) << why;
        expectTheMonitorsFile(c.seat);
        EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
        if (c.givenBack) {
            EXPECT_EQ(lockFile(path_)->inode, original);
            EXPECT_TRUE(takes(path_, 0ms)) << "bridged over no hand-over";
            EXPECT_TRUE(keptNames(path_).empty());
            EXPECT_FALSE(std::filesystem::exists(path_ + ".handed-over"));
            continue;
        }
        EXPECT_NE(lockFile(path_)->inode, original);
        loop_.runFor(200ms);
        EXPECT_FALSE(takes(path_, 0ms)) << "taken while the departed user held the old file";
        const std::vector<std::string> names = keptNames(path_);
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        const auto old = lockFile(path_ + ".handed-over/" + names[0]);
        ASSERT_TRUE(old);
        EXPECT_EQ(old->inode, original);
        EXPECT_EQ(old->mode, 0600u);
        EXPECT_EQ(old->aclUsers, std::vector<uid_t>{});
        if (c.deadline == soon) {
            departed.reset();
        }
        EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }, 10s));
        EXPECT_LT(platform::Clock::now() - started, handover + 2s);
        EXPECT_TRUE(takes(path_, 0ms));
        EXPECT_FALSE(std::filesystem::exists(path_ + ".handed-over"));
    }
}

// At the start, a kept file whose ACL names a user who is not at the seat now (who left while no
// monitor ran) is replaced, bridged until a hold from before is given back; one that names only
// users at the seat is kept with its hold.
TEST_F(KeyLockKeeperTest, AtTheStartAFileNamingAUserWhoLeftIsReplaced) {
    struct Case {
        std::vector<uid_t> before;
        std::vector<uid_t> now;
        bool replaced;
    };
    const Case cases[] = {
        {{kUserA, kUserB}, {kUserB}, true},
        {{kUserA}, {}, true},
        {{kUserA}, {kUserA, kUserB}, false},
        {{kUserA}, {kUserA}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.before) + " then " + ::testing::PrintToString(c.now));
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::string why;
        seat_ = c.before;
        {
            KeyLockKeeper first(loop_, rules());
            ASSERT_TRUE(first.start(&why)) << why;
        }
        const FileDescriptor old = openHolding(path_, kKeyLockByte);
        ASSERT_GE(old.get(), 0);
        const ino_t before = lockFile(path_)->inode;

        seat_ = c.now;
        KeyLockKeeper second(loop_, rules());
        ASSERT_TRUE(second.start(&why)) << why;
        expectTheMonitorsFile(c.now);
        EXPECT_EQ(lockFile(path_)->inode != before, c.replaced);
        loop_.runFor(200ms);
        EXPECT_TRUE(lockHeld(path_));
        ASSERT_TRUE(holdOn(old.get(), kKeyLockByte, false));
        EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
    }
}

// Nothing that a seat user or a member of the file's group writes, allocates or truncates through
// any open of the lock file they can have, before leaving the seat or after, through a descriptor of
// the old file, takes a byte of the file system or changes a take: root and the user who stays take
// within 2 s.
TEST_F(KeyLockKeeperTest, NoUserWritesOrGrowsTheLockFile) {
    if (!root_) {
        GTEST_SKIP() << "acting as the seat's users takes root";
    }
    seat_ = {kUserA, kUserB};
    KeyLockKeeper keeper(loop_, rules());
    std::string why;
    ASSERT_TRUE(keeper.start(&why)) << why;
    // Each opens the file in every way it may, scribbles through each open, says whether anything
    // took ('y') or not ('n'), and does so again through the same opens when told.
    auto scribbler = [&](uid_t user, std::vector<gid_t> groups) {
        return asUser(user, std::move(groups), [&](int told, int report) {
            std::vector<FileDescriptor> opens;
            for (int flags : {O_RDWR, O_WRONLY | O_APPEND, O_WRONLY | O_TRUNC, O_RDONLY}) {
                FileDescriptor fd(open(path_.c_str(), flags | O_CLOEXEC));
                if (fd.get() >= 0) {
                    opens.push_back(std::move(fd));
                }
            }
            if (opens.empty()) {
                return 3;
            }
            for (;;) {
                long took = 0;
                for (const FileDescriptor& fd : opens) {
                    took += keylock_test::scribble(fd.get());
                }
                say(report, took > 0 ? 'y' : 'n');
                if (heardOn(told) != 'l') {
                    return 0;
                }
            }
        });
    };
    const std::unique_ptr<Child> scribblers[] = {scribbler(kUserA, {}), scribbler(kMember, {group_})};
    auto takesAs = [&](uid_t user) {
        const int status = asUser(user, {}, [&](int, int) { return takes(path_, 2000ms) ? 0 : 1; })->reap();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // The bytes of the runtime folder's files (the old ones' too), and their blocks.
    auto bytesThere = [&] {
        std::uintmax_t bytes = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_, ec)) {
            struct stat st {};
            if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                bytes +=
                    static_cast<std::uintmax_t>(st.st_size) + static_cast<std::uintmax_t>(st.st_blocks) * 512;
            }
        }
        return bytes;
    };
    for (const std::unique_ptr<Child>& user : scribblers) {
        EXPECT_EQ(user->heard(), 'n') << "written before leaving";
    }
    EXPECT_EQ(bytesThere(), 0u);
    EXPECT_TRUE(takes(path_, 2000ms));
    EXPECT_TRUE(takesAs(kUserB));

    seatBecomes(keeper, {kUserB});
    for (const std::unique_ptr<Child>& user : scribblers) {
        user->tell('l');
        EXPECT_EQ(user->heard(), 'n') << "written after the hand-over";
    }
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }, 2000ms));
    EXPECT_EQ(bytesThere(), 0u);
    EXPECT_TRUE(takes(path_, 2000ms));
    EXPECT_TRUE(takesAs(kUserB));
}

// While the monitor is stopped during a hand-over, the user who stays at the seat (or a member of the
// group) cannot end the bridge by emptying the new file or writing an expired mark into it: its take
// waits for the departed user's hold, and gets the lock once that is given back.
TEST_F(KeyLockKeeperTest, NoUserUndoesABridgeWhileNoMonitorRuns) {
    if (!root_) {
        GTEST_SKIP() << "acting as the seat's users takes root";
    }
    seat_ = {kUserA, kUserB};
    std::string why;
    // The departed user's program: it holds the lock through the library until told.
    std::unique_ptr<Child> departed;
    {
        KeyLockKeeper first(loop_, rules());
        ASSERT_TRUE(first.start(&why)) << why;
        departed = std::make_unique<Child>([&](int told, int report) {
            int id = -1;
            say(report, Lock_InitializeAt(path_, id) && Lock_Use(id) ? 'h' : 'f');
            heardOn(told);
            say(report, Lock_Unuse(id) ? 'g' : 'f');
            heardOn(told);
            return 0;
        });
        ASSERT_EQ(departed->heard(), 'h');
        seatBecomes(first, {kUserB});
    }
    struct Actor {
        const char* who;
        uid_t user;
        std::vector<gid_t> groups;
    };
    const Actor actors[] = {{"the seat user who stays", kUserB, {}},
                            {"a member of the group", kMember, {group_}}};
    for (const Actor& actor : actors) {
        SCOPED_TRACE(actor.who);
        // It empties the file and writes an expired mark as far as it can, then takes: 't' taken,
        // 'w' still waiting at its bound.
        auto user = asUser(actor.user, actor.groups, [&](int, int report) {
            close(open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            for (int flags : {O_RDWR, O_RDONLY}) {
                const FileDescriptor fd(open(path_.c_str(), flags | O_CLOEXEC));
                (void)!ftruncate(fd.get(), 0);
                (void)!pwrite(fd.get(), "1\n", 2, 0);
            }
            say(report, takes(path_, 1000ms) ? 't' : 'w');
            return 0;
        });
        EXPECT_EQ(user->heard(), 'w') << "taken while the departed user held the old file";
    }
    KeyLockKeeper second(loop_, rules());
    ASSERT_TRUE(second.start(&why)) << why;
    loop_.runFor(200ms);
    EXPECT_TRUE(lockHeld(path_));
    departed->tell('g');
    ASSERT_EQ(departed->heard(), 'g');
    EXPECT_TRUE(serveUntil([&] { return !lockHeld(path_); }));
    const int status = asUser(kUserB, {}, [&](int, int) { return takes(path_, 2000ms) ? 0 : 1; })->reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A lock file removed while the monitor runs (by root) is made anew at the next change of the seat.
TEST_F(KeyLockKeeperTest, AFileThatWentIsMadeAnewAtTheNextChange) {
    KeyLockKeeper keeper(loop_, rules());
    std::string why;
    ASSERT_TRUE(keeper.start(&why)) << why;
    ASSERT_EQ(unlink(path_.c_str()), 0);
    keeper.seatChanged();
    expectTheMonitorsFile({kUserA});
}

// A runtime folder where others may make files is no place for the lock: nothing is made there.
TEST_F(KeyLockKeeperTest, AFolderOthersMayWriteInIsRefused) {
    ASSERT_EQ(chmod(runtime_.c_str(), 01777), 0);
    KeyLockKeeper keeper(loop_, rules());
    std::string why;
    EXPECT_FALSE(keeper.start(&why));
    EXPECT_NE(why.find("writable by others"), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
