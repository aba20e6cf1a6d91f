// The key lock on private lock files (the machine's is never taken here): who may take it, who waits
// and for how long, what a death, a fork or a lost right does to a hold, and the turnstile's order.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/keylock.h"
#include "keyaccess/lockbytes.h"
#include "tests/support/keylock_files.h"

namespace {

using namespace std::chrono_literals;
using keylock_test::lockHeld;
using keylock_test::makeLockFile;
using keylock_test::someoneWaits;
using Clock = std::chrono::steady_clock;

// Polls until the condition holds or the bound passes.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = 10000ms) {
    const auto end = Clock::now() + bound;
    while (!f()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits (bounded) for a child; its exit status, or -1 after killing it on time-out.
int reap(pid_t pid) {
    if (pid <= 0) {
        return -1;  // 0 and -1 name no child: they would signal a group or every process
    }
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

void say(int report, long value) {
    (void)!write(report, &value, sizeof value);
}

// A child of the test running `body`, which may say numbers on `report`; it ends with body's result.
// It dies with the test, and is killed and reaped with its holder unless reaped before, so that a
// failed assertion leaves no process behind.
class Child {
  public:
    explicit Child(const std::function<int(int report)>& body) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            return;
        }
        const pid_t parent = getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            close(pipeFds[0]);
            _exit(body(pipeFds[1]) & 0xFF);
        }
        close(pipeFds[1]);
        report_ = pipeFds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) {
            close(report_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The next number it said; -1 when it ended without one.
    long heard() const {
        long value = -1;
        return read(report_, &value, sizeof value) == sizeof value ? value : -1;
    }
    // Its exit status, once it ends (within a bound; -1 after killing it then, or when it was
    // reaped before).
    int reap() {
        if (pid_ <= 0) {
            return -1;
        }
        const int status = ::reap(pid_);
        pid_ = -1;
        return status;
    }
    // Killed and reaped; nothing when it was reaped before (its pid may be another process's now).
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

  private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// A grandchild that outlives the child that forks it, and ends by itself after a while. It says its
// pid once fork has returned in it.
void forkLingering(int report) {
    if (::fork() == 0) {
        say(report, getpid());
        sleep(60);
        _exit(0);
    }
}

// A lock file in a folder of this process; ids name paths, so every test of the process uses the one
// path, made afresh for each test.
class PrivateLock : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vokt-lock-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);  // other users reach the file
        path_ = dir_ + "/key.lock";
        ASSERT_TRUE(Lock_InitializeAt(path_, id_));
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void SetUp() override { ASSERT_TRUE(makeLockFile(path_)); }

    // A child that takes the lock and holds it until it is killed; it holds it once this returns
    // (the test fails when it could not take it).
    static std::unique_ptr<Child> forkHolder() {
        auto holder = std::make_unique<Child>([](int report) {
            if (!Lock_Use(id_)) {
                return 1;
            }
            say(report, 1);
            pause();
            return 0;
        });
        EXPECT_EQ(holder->heard(), 1) << "the holder did not take the lock";
        return holder;
    }

    static std::string dir_;
    static std::string path_;
    static int id_;
};

std::string PrivateLock::dir_;
std::string PrivateLock::path_;
int PrivateLock::id_ = -1;

// Only the monitor's file is taken: nothing there means no monitor; anything else is refused
// without a take, whatever it would allow.
TEST_F(PrivateLock, OnlyARegularFileOfRootOrTheCallerIsTaken) {
    std::vector<keylock_test::NotTheLock> cases = {
        {"the monitor's file", [](const std::string&) { return true; }, 0, false},
        {"the monitor's file, readable by all",
         [](const std::string& path) { return chmod(path.c_str(), 0644) == 0; }, 0, false},
        // Others could have written its content (a forged mark) or could grow it.
        {"the monitor's file, writable by its group",
         [](const std::string& path) { return chmod(path.c_str(), 0660) == 0; }, EPERM, false},
        {"the monitor's file, writable by all",
         [](const std::string& path) { return chmod(path.c_str(), 0666) == 0; }, EPERM, false},
        {"a socket",
         [](const std::string& path) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             const bool bound = unlink(path.c_str()) == 0 &&
                                bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             close(fd);
             return bound;
         },
         EPERM, false},
    };
    for (keylock_test::NotTheLock& other : keylock_test::notTheLock()) {
        cases.push_back(std::move(other));
    }
    for (const keylock_test::NotTheLock& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        ASSERT_TRUE(makeLockFile(path_));
        ASSERT_TRUE(c.plant(path_));
        errno = 0;
        const bool taken = Lock_UseWithin(id_, 0ms);
        EXPECT_EQ(taken, c.error == 0);
        if (taken) {
            EXPECT_TRUE(lockHeld(path_));
            EXPECT_TRUE(Lock_Unuse(id_));
        } else {
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
        EXPECT_FALSE(lockHeld(path_));
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TEST_F(PrivateLock, AGuardHoldsForItsScopeAndAGuardOnNothingChangesNothing) {
    {
        LockGuard guard(id_);
        EXPECT_EQ(guard.semid, id_);
        EXPECT_TRUE(lockHeld(path_));
    }
    EXPECT_FALSE(lockHeld(path_));
    {
        LockGuard nothing(-1);
        EXPECT_FALSE(nothing.held());
    }
    EXPECT_FALSE(Lock_Use(-1));
    EXPECT_TRUE(Lock_Unuse(-1));
    EXPECT_FALSE(Lock_Finalize(-1));
    EXPECT_TRUE(Lock_Finalize(id_));
    EXPECT_TRUE(std::filesystem::exists(path_)) << "finalizing removes nothing";

    // Giving back what this process does not hold, or an id it never had, fails and changes nothing.
    auto holder = forkHolder();
    errno = 0;
    EXPECT_FALSE(Lock_Unuse(id_));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(lockHeld(path_));
    EXPECT_FALSE(Lock_Unuse(4000));
    EXPECT_FALSE(Lock_UseWithin(4000, 0ms));
    EXPECT_EQ(errno, EINVAL);
    holder->kill();

    // A guard whose take fails holds nothing.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    LockGuard failed(id_);
    EXPECT_FALSE(failed.held());
}

// A named path keeps its id; the table of paths is bounded, and a full one names nothing more.
TEST_F(PrivateLock, APathKeepsItsIdAndNoMoreThanTheTableHoldsAreNamed) {
    int again = -1;
    ASSERT_TRUE(Lock_InitializeAt(path_, again));
    EXPECT_EQ(again, id_);
    int machine = -1;
    ASSERT_TRUE(Lock_Initialize(machine));
    EXPECT_NE(machine, id_);
    std::vector<int> ids;
    for (int n = 0; n < 100; ++n) {
        int id = -1;
        if (!Lock_InitializeAt(dir_ + "/other" + std::to_string(n), id)) {
            EXPECT_EQ(errno, ENOSPC);
            EXPECT_EQ(id, -1);
            break;
        }
        ids.push_back(id);
    }
    EXPECT_LT(ids.size(), 100u);
    EXPECT_GE(ids.size(), 60u);
    // The ones named still work.
    ASSERT_TRUE(makeLockFile(dir_ + "/other0"));
    EXPECT_TRUE(Lock_UseWithin(ids.front(), 0ms));
    EXPECT_TRUE(Lock_Unuse(ids.front()));
    ASSERT_TRUE(Lock_InitializeAt(path_, again));
    EXPECT_EQ(again, id_);
}

// The threads of one process exclude each other as processes do.
TEST_F(PrivateLock, ContendingThreadsAndProcessesNeverHoldItTogether) {
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> entries;
    };
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    constexpr int kWorkers = 4;
    constexpr int kRounds = 100;
    // One worker's rounds; false when a take failed.
    auto rounds = [](Shared* shared) {
        for (int r = 0; r < kRounds; ++r) {
            LockGuard guard(id_);
            if (!guard.held()) {
                return false;
            }
            if (shared->inside.fetch_add(1) != 0) {
                shared->overlaps.fetch_add(1);
            }
            shared->entries.fetch_add(1);
            usleep(50);
            shared->inside.fetch_sub(1);
        }
        return true;
    };
    for (const bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        auto* shared = new (mem) Shared{};
        if (processes) {
            std::vector<pid_t> children;
            for (int p = 0; p < kWorkers; ++p) {
                const pid_t pid = ::fork();
                ASSERT_NE(pid, -1);
                if (pid == 0) {
                    _exit(rounds(shared) ? 0 : 1);
                }
                children.push_back(pid);
            }
            for (pid_t pid : children) {
                const int status = reap(pid);
                EXPECT_TRUE(exitedWith(status, 0)) << "status " << status;
            }
        } else {
            std::vector<std::future<bool>> threads;
            for (int t = 0; t < kWorkers; ++t) {
                threads.push_back(std::async(std::launch::async, rounds, shared));
            }
            for (auto& t : threads) {
                EXPECT_TRUE(t.get());
            }
        }
        EXPECT_EQ(shared->overlaps.load(), 0);
        EXPECT_EQ(shared->entries.load(), kWorkers * kRounds);
        EXPECT_FALSE(lockHeld(path_));
    }
    munmap(mem, sizeof(Shared));
}

// Written by the handler on the waiting thread, read by the test's thread.
std::atomic<int> g_interruptions{0};
static_assert(std::atomic<int>::is_always_lock_free);  // safe in a signal handler
void onSignal(int) {
    g_interruptions.fetch_add(1);
}

TEST_F(PrivateLock, ATakeInterruptedBySignalsGoesOnWaitingAndSucceeds) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = onSignal;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    g_interruptions = 0;

    auto holder = forkHolder();
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        taken = Lock_UseWithin(id_, 60s);
        Lock_Unuse(id_);
    });
    // However this ends, the holder goes and the waiter is joined.
    struct Ending {
        Child& holder;
        std::thread& waiter;
        ~Ending() {
            holder.kill();
            waiter.join();
        }
    } ending{*holder, waiter};
    ASSERT_TRUE(eventually([&] { return someoneWaits(path_); }));
    for (int round = 0; round < 3; ++round) {
        const int before = g_interruptions;
        pthread_kill(waiter.native_handle(), SIGUSR1);
        ASSERT_TRUE(eventually([&] { return g_interruptions > before; }));
    }
    EXPECT_TRUE(someoneWaits(path_)) << "the wait ended at a signal";
    EXPECT_FALSE(taken);
    holder->kill();
    ASSERT_TRUE(eventually([&] { return taken.load(); }));
    EXPECT_EQ(g_interruptions, 3);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(PrivateLock, AHolderKilledWithSigkillGivesTheLockBack) {
    auto holder = forkHolder();
    EXPECT_TRUE(lockHeld(path_));
    holder->kill();
    EXPECT_FALSE(lockHeld(path_));
    ASSERT_TRUE(Lock_UseWithin(id_, 0ms));
    EXPECT_TRUE(Lock_Unuse(id_));
}

// A take ends at its bound, or when cancelled, without the lock and without a hold left behind.
TEST_F(PrivateLock, ATakeEndsAtItsBoundOrWhenCancelled) {
    auto holder = forkHolder();

    const auto start = Clock::now();
    errno = 0;
    EXPECT_FALSE(Lock_UseWithin(id_, 200ms));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(Clock::now() - start, 200ms) << "it gave up before its bound";
    EXPECT_FALSE(someoneWaits(path_)) << "the turnstile was kept";

    std::atomic<bool> cancelled{false};
    auto waiting = std::async(std::launch::async, [&] {
        const bool taken = Lock_UseWithin(id_, 30s, &cancelled);
        return taken ? 0 : errno;
    });
    EXPECT_TRUE(eventually([&] { return someoneWaits(path_); }));
    cancelled = true;
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ECANCELED);
    EXPECT_FALSE(someoneWaits(path_));

    holder->kill();
    // Cancelled before it starts: not even a free lock is taken.
    EXPECT_FALSE(Lock_UseWithin(id_, 1s, &cancelled));
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_FALSE(lockHeld(path_));
}

// A child forked while its parent holds or waits for the lock keeps neither the lock nor the
// turnstile alive once the parent is gone, and does not give back what the parent still holds. (The
// child lets go as fork returns in it; it says its pid from there.)
TEST_F(PrivateLock, AChildForkedDuringAHoldOrAWaitKeepsNothing) {
    // The holder ends without giving back; its child lives on.
    {
        Child holder([](int report) {
            if (!Lock_Use(id_)) {
                return 1;
            }
            forkLingering(report);
            return 0;
        });
        const pid_t grandchild = static_cast<pid_t>(holder.heard());
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(exitedWith(holder.reap(), 0));
        EXPECT_EQ(kill(grandchild, 0), 0) << "the child lives on";
        EXPECT_FALSE(lockHeld(path_)) << "the child kept the lock of a holder that is gone";
        EXPECT_TRUE(Lock_UseWithin(id_, 0ms));
        EXPECT_TRUE(Lock_Unuse(id_));
        kill(grandchild, SIGKILL);
    }
    // The child ends; the holder holds on.
    {
        Child holder([](int report) {
            if (!Lock_Use(id_)) {
                return 1;
            }
            const pid_t child = ::fork();
            if (child == 0) {
                _exit(Lock_Unuse(id_) ? 3 : 0);  // the child holds nothing to give back
            }
            int status = 0;
            waitpid(child, &status, 0);
            say(report, exitedWith(status, 0) ? 1 : 2);
            pause();
            return 0;
        });
        EXPECT_EQ(holder.heard(), 1) << "the forked child gave something back";
        EXPECT_TRUE(lockHeld(path_)) << "the child's end gave back its parent's lock";
        EXPECT_FALSE(Lock_UseWithin(id_, 0ms));
    }
    // A waiter forks and is killed; its child lives on.
    {
        ASSERT_TRUE(Lock_Use(id_));
        Child waiter([](int report) {
            std::thread waiting([] { Lock_UseWithin(id_, 60s); });
            if (eventually([&] { return someoneWaits(path_); })) {
                forkLingering(report);
            }
            waiting.join();
            return 0;
        });
        const pid_t grandchild = static_cast<pid_t>(waiter.heard());
        waiter.kill();
        EXPECT_GT(grandchild, 0);
        EXPECT_FALSE(someoneWaits(path_)) << "the child kept the dead waiter's turnstile";
        EXPECT_TRUE(Lock_Unuse(id_));
        EXPECT_TRUE(Lock_UseWithin(id_, 0ms));
        EXPECT_TRUE(Lock_Unuse(id_));
        if (grandchild > 0) {
            kill(grandchild, SIGKILL);
        }
    }
}

// A fork at any moment of another thread's failed take (timed out at once, after a wait, cancelled)
// leaves the child no descriptor of the lock; afterwards the lock is had within its bound from this
// process and from another. A child that finds a descriptor of the lock file open in it says so and
// stays until the test lets it go, so that a byte it keeps shows in the takes after.
TEST_F(PrivateLock, NoForkDuringAFailedTakeLeavesAChildHoldingAByte) {
    const int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(keylock::take(other)) << "every take of the thread below is to fail";
    struct stat lockFile {};
    ASSERT_EQ(stat(path_.c_str(), &lockFile), 0);

    std::atomic<bool> stop{false};
    std::atomic<bool> cancel{false};
    std::atomic<long> takes{0};
    std::thread taker([&] {
        for (long i = 0; !stop; ++i) {
            switch (i % 3) {
                case 0:
                    Lock_UseWithin(id_, 0ms);
                    break;
                case 1:
                    Lock_UseWithin(id_, 2ms);
                    break;
                default:
                    Lock_UseWithin(id_, 50ms, &cancel);
            }
            takes.fetch_add(1);
        }
    });

    int found[2];
    int release[2];
    ASSERT_EQ(pipe2(found, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> keeping;
    int forks = 0;
    const auto end = Clock::now() + 10s;
    for (; forks < 2000 && keeping.empty() && Clock::now() < end; ++forks) {
        cancel = forks % 2 == 0;
        const pid_t child = ::fork();
        if (child == 0) {
            // Only calls that are safe after a fork of a threaded process.
            close(release[1]);
            for (int fd = 0; fd < 1024; ++fd) {
                struct stat st {};
                if (fd != other && fstat(fd, &st) == 0 && st.st_dev == lockFile.st_dev &&
                    st.st_ino == lockFile.st_ino) {
                    char one = 1;
                    (void)!write(found[1], &one, 1);
                    char go = 0;
                    (void)!read(release[0], &go, 1);  // until the test lets go, or ends
                    _exit(1);
                }
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        // It ends at once, or says that it found one and stays.
        for (;;) {
            if (waitpid(child, nullptr, WNOHANG) == child) {
                break;
            }
            pollfd heard{found[0], POLLIN, 0};
            if (poll(&heard, 1, 1) == 1) {
                char one = 0;
                (void)!read(found[0], &one, 1);
                keeping.push_back(child);
                break;
            }
        }
    }
    stop = true;
    taker.join();
    close(other);
    EXPECT_GT(takes.load(), 0);
    EXPECT_TRUE(keeping.empty()) << "a child kept a descriptor of the lock after " << forks << " forks";

    EXPECT_TRUE(Lock_UseWithin(id_, 1s)) << "errno " << errno;
    EXPECT_TRUE(Lock_Unuse(id_));
    Child second([](int) { return Lock_UseWithin(id_, 1s) ? 0 : 1; });
    EXPECT_TRUE(exitedWith(second.reap(), 0)) << "another process could not take the lock";

    close(release[1]);
    for (const pid_t child : keeping) {
        reap(child);
    }
    close(release[0]);
    close(found[0]);
    close(found[1]);
}

// When the monitor moves a new file to the path (a user left the seat), a waiter on the old file
// moves to the new one and waits there, behind the monitor's own hold while it bridges; a take that
// wins the old file after the move gives it back and takes the new one.
TEST_F(PrivateLock, AWaiterOnAReplacedFileTakesTheNewOne) {
    auto holdByte = [](const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(keylock::take(fd));
        return fd;
    };
    auto heldBy = [](int fd) { return keylock_test::lockHeldBesides(fd); };
    const std::string next = path_ + ".new";

    // The old file stays held; the new one is held until the bridge is given back.
    {
        const int left = holdByte(path_);
        auto waiter = std::async(std::launch::async, [] { return Lock_UseWithin(id_, 20s); });
        ASSERT_TRUE(eventually([&] { return someoneWaits(path_); }));
        ASSERT_TRUE(makeLockFile(next));
        const int bridge = holdByte(next);
        ASSERT_EQ(rename(next.c_str(), path_.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return someoneWaits(path_); })) << "the waiter stayed on the old file";
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "taken past the bridge";
        close(bridge);
        EXPECT_TRUE(waiter.get());
        EXPECT_TRUE(lockHeld(path_));
        EXPECT_TRUE(Lock_Unuse(id_));
        close(left);
    }
    // The old file is given back just after the move: whichever the waiter saw first, it ends up
    // holding the new file and nothing of the old one.
    for (int round = 0; round < 20; ++round) {
        const int left = holdByte(path_);
        const int oldFile = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        auto waiter = std::async(std::launch::async, [] { return Lock_UseWithin(id_, 20s); });
        ASSERT_TRUE(eventually([&] { return someoneWaits(path_); }));
        ASSERT_TRUE(makeLockFile(next));
        ASSERT_EQ(rename(next.c_str(), path_.c_str()), 0);
        close(left);
        ASSERT_TRUE(waiter.get());
        EXPECT_TRUE(lockHeld(path_)) << "round " << round;
        EXPECT_FALSE(heldBy(oldFile)) << "the old file kept, round " << round;
        EXPECT_TRUE(Lock_Unuse(id_));
        close(oldFile);
    }
}

// A waiter waits behind a holder at work however long it works (within its bound), and gives up
// (EBUSY) once the holder has waited for its user for the waiter's bound on that without a break.
TEST_F(PrivateLock, AWaiterGivesUpBehindAUserNotBehindWork) {
    struct Case {
        const char* holder;
        // The holder's steps: positive, work for that many ms; negative, wait for the user as long.
        std::vector<int> steps;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"at work for longer than the bound on a user", {2500}, true},
        {"at work, then waiting for its user", {300, -8000}, false},
        {"short waits for its user between work", {200, -300, 200, -300, 200, -300, 200, -300, 200}, true},
    };
    constexpr auto behindUser = 1000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        Child holder([&](int report) {
            if (!Lock_Use(id_)) {
                return 1;
            }
            say(report, 1);
            for (const int step : c.steps) {
                if (step < 0) {
                    const UserWaitMark waiting(id_);
                    usleep(static_cast<useconds_t>(-step) * 1000);
                } else {
                    usleep(static_cast<useconds_t>(step) * 1000);
                }
            }
            say(report, 2);
            return Lock_Unuse(id_) ? 0 : 2;
        });
        ASSERT_EQ(holder.heard(), 1);
        errno = 0;
        const bool taken = Lock_UseUnlessUserWaits(id_, 30s, behindUser);
        const int err = errno;
        if (taken) {
            EXPECT_EQ(holder.heard(), 2) << "taken while the holder held it";
            EXPECT_TRUE(Lock_Unuse(id_));
        }
        EXPECT_EQ(taken, c.taken) << "errno " << err;
        if (!taken) {
            EXPECT_EQ(err, EBUSY);
            EXPECT_TRUE(lockHeld(path_)) << "gave up only after the holder was done";
        }
        holder.kill();
    }
}

// Marks of a wait for the user nest, need a hold, and go with it.
TEST_F(PrivateLock, AWaitForTheUserIsMarkedOnlyWhileHeld) {
    auto marked = [] { return keylock_test::byteTaken(path_, kKeyLockUserWaitByte); };
    errno = 0;
    EXPECT_FALSE(Lock_WaitingForUser(id_, true));
    EXPECT_EQ(errno, EINVAL);
    {
        const UserWaitMark nothingHeld(id_);
        EXPECT_FALSE(marked());
    }
    ASSERT_TRUE(Lock_Use(id_));
    {
        const UserWaitMark outer(id_);
        EXPECT_TRUE(marked());
        {
            const UserWaitMark inner(id_);
            EXPECT_TRUE(marked());
        }
        EXPECT_TRUE(marked()) << "the inner mark's end ended the outer one";
    }
    EXPECT_FALSE(marked());
    EXPECT_FALSE(Lock_WaitingForUser(id_, false)) << "more ends than marks";
    EXPECT_TRUE(Lock_WaitingForUser(id_, true));
    EXPECT_TRUE(Lock_Unuse(id_));
    EXPECT_FALSE(marked()) << "the mark outlived the hold";
    ASSERT_TRUE(Lock_Use(id_));
    EXPECT_FALSE(marked()) << "a new hold began marked";
    EXPECT_TRUE(Lock_Unuse(id_));
}

// A mark kept past its hold's give-back belongs to that hold: its end leaves a later hold's mark
// standing, so that waiters still hear busy behind it.
TEST_F(PrivateLock, AMarkThatOutlivesItsHoldLeavesTheNextHoldsMark) {
    auto marked = [] { return keylock_test::byteTaken(path_, kKeyLockUserWaitByte); };
    ASSERT_TRUE(Lock_Use(id_));
    std::optional<UserWaitMark> stale(std::in_place, id_);
    EXPECT_TRUE(Lock_Unuse(id_));
    ASSERT_TRUE(Lock_Use(id_));
    {
        const UserWaitMark current(id_);
        EXPECT_TRUE(marked());
        stale.reset();
        EXPECT_TRUE(marked()) << "the earlier hold's mark ended this hold's";
    }
    EXPECT_FALSE(marked());
    EXPECT_TRUE(Lock_Unuse(id_));
}

// A holder that gives back and takes again at once (a program signing again and again) does not
// starve a waiter: once the waiter waits, the holder finishes at most the hold it is in (and one
// that slipped in as the waiter came) before the waiter has its turn.
TEST_F(PrivateLock, AWaiterGetsItsTurnBeforeTheHoldersImmediateRetake) {
    struct Shared {
        std::atomic<int> holds;
        std::atomic<bool> stop;
    };
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared{};
    Child holder([shared](int) {
        while (!shared->stop) {
            if (!Lock_UseWithin(id_, 60s)) {
                return 1;
            }
            shared->holds.fetch_add(1);
            usleep(5000);
            Lock_Unuse(id_);
        }
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return shared->holds >= 3; }));

    const int before = shared->holds;
    const bool taken = Lock_UseWithin(id_, 30s);
    const int after = shared->holds;
    shared->stop = true;
    if (taken) {
        Lock_Unuse(id_);
    }
    EXPECT_TRUE(exitedWith(holder.reap(), 0));
    munmap(mem, sizeof(Shared));
    ASSERT_TRUE(taken) << "the waiter never got its turn";
    EXPECT_LE(after - before, 3) << "the holder went on taking while the waiter waited";
}

// The machine's lock is looked up at each take, in the runtime folder of the moment: a process that
// outlives a lock file takes the one that stands there now.
TEST_F(PrivateLock, TheMachinesLockIsLookedUpAtEachTake) {
    const char* previous = getenv("VOKT_RUNTIME_DIR");
    const std::string saved = previous != nullptr ? previous : "";
    const std::string runtime = dir_ + "/run";
    ASSERT_TRUE(std::filesystem::create_directory(runtime));
    ASSERT_EQ(setenv("VOKT_RUNTIME_DIR", runtime.c_str(), 1), 0);
    const std::string machine = runtime + "/" + kKeyLockFileName;
    EXPECT_EQ(keyLockPath(), machine);

    int id = -1;
    EXPECT_TRUE(LockGuard::copeLockGuard(false, id));
    ASSERT_NE(id, -1);
    errno = 0;
    EXPECT_FALSE(Lock_UseWithin(id, 0ms)) << "taken with no monitor's file";
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(makeLockFile(machine));
    ASSERT_TRUE(Lock_UseWithin(id, 0ms));
    EXPECT_TRUE(lockHeld(machine));
    EXPECT_TRUE(Lock_Unuse(id));

    // Another file stands there now, held by another program: the next take finds it held.
    ASSERT_TRUE(makeLockFile(machine));
    const int other = open(machine.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(keylock::take(other));
    EXPECT_FALSE(Lock_UseWithin(id, 0ms)) << "a file that is gone was taken";
    EXPECT_EQ(errno, EAGAIN);
    close(other);
    EXPECT_TRUE(Lock_UseWithin(id, 0ms));
    EXPECT_TRUE(Lock_Unuse(id));
    EXPECT_TRUE(LockGuard::copeLockGuard(true, id));

    if (saved.empty()) {
        unsetenv("VOKT_RUNTIME_DIR");
    } else {
        setenv("VOKT_RUNTIME_DIR", saved.c_str(), 1);
    }
}

// A user who loses the right to the file (the seat changed hands) still gives back the hold it has;
// its next take is refused.
TEST_F(PrivateLock, AHolderWhoLosesItsRightGivesBackAndIsRefusedNextTime) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    ASSERT_EQ(chown(path_.c_str(), 0, 4343), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    int toChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    Child user([&](int report) {
        close(toChild[1]);
        const gid_t groups[] = {4343};
        if (setgroups(1, groups) != 0 || setgid(4244) != 0 || setuid(4244) != 0) {
            return 10;
        }
        if (!Lock_UseWithin(id_, 5s)) {
            return 11;
        }
        say(report, 1);
        char go = 0;
        if (read(toChild[0], &go, 1) != 1) {
            return 12;
        }
        const bool gaveBack = Lock_Unuse(id_);
        errno = 0;
        const bool tookAgain = Lock_UseWithin(id_, 0ms);
        return (gaveBack ? 0 : 1) + (tookAgain ? 2 : 0) + (errno == EACCES ? 0 : 4);
    });
    close(toChild[0]);
    EXPECT_EQ(user.heard(), 1);
    EXPECT_EQ(chmod(path_.c_str(), 0600), 0);  // the group's right goes
    EXPECT_TRUE(lockHeld(path_));
    EXPECT_EQ(write(toChild[1], "g", 1), 1);
    close(toChild[1]);
    const int status = user.reap();
    EXPECT_TRUE(exitedWith(status, 0)) << "bits: 1 not given back, 2 taken again, 4 not EACCES; " << status;
    EXPECT_FALSE(lockHeld(path_));
}

}  // namespace
