// The key lock on private semaphore sets (the machine-wide one is left alone, apart from opening it).
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "keyaccess/keylock.h"
#include "tests/support/private_ipc.h"

namespace {

using namespace std::chrono_literals;

// A semaphore set under an IPC key of this test process alone, removed afterwards.
class PrivateLock : public ::testing::Test {
  protected:
    void SetUp() override {
        key_ = static_cast<key_t>(0x5A000000 | (getpid() & 0xFFFFFF));
        removeSet();
    }
    void TearDown() override { removeSet(); }

    void removeSet() {
        int id = semget(key_, 0, 0);
        if (id != -1) {
            semctl(id, 0, IPC_RMID);
        }
    }
    int value(int id) { return semctl(id, 0, GETVAL); }
    int waiting(int id) { return semctl(id, 0, GETNCNT); }

    // Polls until the condition holds or the bound passes.
    template <class F>
    bool eventually(F f, std::chrono::milliseconds bound = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!f()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Waits (bounded) for a child; its exit status, or -1 after killing it on time-out.
    int reap(pid_t pid) {
        int status = 0;
        bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000ms);
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return status;
    }

    // A child that takes the lock and holds it until it is killed; returned once it holds it, -1
    // when it could not take it.
    pid_t forkHolder() {
        int ready[2];
        if (pipe(ready) != 0) {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            int own = -1;
            if (!Lock_InitializeKey(key_, own) || !Lock_Use(own)) {
                _exit(1);
            }
            (void)!write(ready[1], "h", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        const bool holding = pid != -1 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (!holding && pid > 0) {
            reap(pid);
        }
        return holding ? pid : -1;
    }

    key_t key_ = 0;
};

TEST_F(PrivateLock, FirstCallerCreatesTheSetFreeAndSharedTheNextOpensItUnchanged) {
    ASSERT_EQ(semget(key_, 0, 0), -1);
    int first = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, first));
    ASSERT_NE(first, -1);
    EXPECT_EQ(value(first), 1);
    semid_ds info{};
    ASSERT_EQ(semctl(first, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.mode & 0777, kKeyLockOwnMode) << "without the monitor's set, the caller's alone";
    EXPECT_NE(info.sem_otime, 0) << "stamped as set up";
    EXPECT_EQ(info.sem_nsems, 1u);

    // Opening an existing set must not reset a held lock to free.
    ASSERT_TRUE(Lock_Use(first));
    int second = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, second));
    EXPECT_EQ(second, first);
    EXPECT_EQ(value(first), 0);
    EXPECT_TRUE(Lock_Unuse(first));
    EXPECT_EQ(value(first), 1);
}

TEST_F(PrivateLock, GuardHoldsForItsScope) {
    int id = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, id));
    {
        LockGuard guard(id);
        EXPECT_EQ(guard.semid, id);
        EXPECT_EQ(value(id), 0);
    }
    EXPECT_EQ(value(id), 1);
}

TEST_F(PrivateLock, NoSetMeansNoLockAndNoChange) {
    int id = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, id));
    {
        LockGuard nothing(-1);
        EXPECT_EQ(nothing.semid, -1);
    }
    EXPECT_EQ(value(id), 1);  // the guard on -1 gave nothing back

    EXPECT_FALSE(Lock_Use(-1));
    EXPECT_TRUE(Lock_Unuse(-1));
    EXPECT_FALSE(Lock_Finalize(-1));
    EXPECT_TRUE(Lock_Finalize(id));
    EXPECT_EQ(semget(key_, 0, 0), id);  // finalizing removes nothing

    // A take that fails (the set is gone) leaves the guard holding nothing.
    removeSet();
    LockGuard failed(id);
    EXPECT_EQ(failed.semid, -1);
    EXPECT_FALSE(Lock_Unuse(id));
}

// Written by the handler on the waiting thread, read by the test's thread: an atomic, not a
// volatile sig_atomic_t, which orders nothing between threads.
std::atomic<int> g_interruptions{0};
static_assert(std::atomic<int>::is_always_lock_free);  // safe in a signal handler
void onSignal(int) {
    g_interruptions.fetch_add(1);
}

TEST_F(PrivateLock, ATakeInterruptedBySignalsIsRetriedUntilItSucceeds) {
    int id = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, id));
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = onSignal;  // no SA_RESTART; semop is never restarted anyway
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    g_interruptions = 0;

    ASSERT_TRUE(Lock_Use(id));
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        taken = Lock_Use(id);
        Lock_Unuse(id);
    });
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(eventually([&] { return waiting(id) == 1; }));
        const int before = g_interruptions;
        pthread_kill(waiter.native_handle(), SIGUSR1);
        ASSERT_TRUE(eventually([&] { return g_interruptions > before; }));
    }
    ASSERT_TRUE(eventually([&] { return waiting(id) == 1; }));  // back to waiting after the retries
    EXPECT_FALSE(taken);
    Lock_Unuse(id);
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(g_interruptions, 3);
    EXPECT_EQ(value(id), 1);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(PrivateLock, AHolderKilledWithSigkillGivesTheLockBack) {
    int id = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, id));
    const pid_t holder = forkHolder();
    ASSERT_NE(holder, -1);
    EXPECT_EQ(value(id), 0);
    kill(holder, SIGKILL);
    reap(holder);
    EXPECT_EQ(value(id), 1);
    ASSERT_TRUE(Lock_Use(id));
    EXPECT_TRUE(Lock_Unuse(id));
}

TEST_F(PrivateLock, ContendingProcessesNeverHoldItTogether) {
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> entries;
    };
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared{};
    int id = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, id));

    constexpr int kProcesses = 4;
    constexpr int kRounds = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            int own = -1;
            if (!Lock_InitializeKey(key_, own)) {
                _exit(1);
            }
            for (int r = 0; r < kRounds; ++r) {
                LockGuard guard(own);
                if (guard.semid == -1) {
                    _exit(2);
                }
                if (shared->inside.fetch_add(1) != 0) {
                    shared->overlaps.fetch_add(1);
                }
                shared->entries.fetch_add(1);
                usleep(50);
                shared->inside.fetch_sub(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        const int status = reap(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->entries.load(), kProcesses * kRounds);
    EXPECT_EQ(value(id), 1);
    munmap(mem, sizeof(Shared));
}

// ---- sets that are unfinished, foreign or held too long -------------------------------------------

bool stamped(int id) {
    semid_ds info{};
    semctl(id, 0, IPC_STAT, &info);
    return info.sem_otime != 0;
}

TEST_F(PrivateLock, ASetWhoseCreatorNeverSetItUpIsFinishedOnce) {
    struct Case {
        const char* what;
        int value;         // the value the creator left
        bool creatorLate;  // the creator sets it up while the next process waits
    };
    const Case cases[] = {
        {"creator died before setting the value", 0, false},
        {"value set but never operated on", 1, false},
        {"creator still busy setting it up", 0, true},
    };
    for (const Case& c : cases) {
        removeSet();
        const int made = semget(key_, 1, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_NE(made, -1) << c.what;
        if (c.value != 0) {
            ASSERT_EQ(semctl(made, 0, SETVAL, c.value), 0);
        }
        std::thread creator;
        if (c.creatorLate) {
            creator = std::thread([&] {
                std::this_thread::sleep_for(100ms);
                sembuf up = {0, +1, 0};
                semop(made, &up, 1);
            });
        }
        int id = -1;
        EXPECT_TRUE(Lock_InitializeKey(key_, id)) << c.what;
        if (creator.joinable()) {
            creator.join();
        }
        ASSERT_EQ(id, made) << c.what;
        EXPECT_EQ(value(id), 1) << c.what << ": free, and only one may enter";
        EXPECT_TRUE(stamped(id)) << c.what;
        ASSERT_TRUE(Lock_UseWithin(id, 2000ms)) << c.what;
        EXPECT_FALSE(Lock_UseWithin(id, 50ms)) << c.what << ": a second take waits";
        EXPECT_TRUE(Lock_Unuse(id));

        int again = -1;  // the next process opens the finished set as it is
        ASSERT_TRUE(Lock_InitializeKey(key_, again));
        EXPECT_EQ(value(again), 1) << c.what;
    }
}

TEST_F(PrivateLock, ATakeWaitsForTheHolderOnlyUpToItsBound) {
    int id = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, id));
    const pid_t holder = forkHolder();
    ASSERT_NE(holder, -1);
    errno = 0;
    EXPECT_FALSE(Lock_UseWithin(id, 200ms));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(value(id), 0) << "a failed take changes nothing";
    kill(holder, SIGKILL);
    reap(holder);
    EXPECT_TRUE(Lock_UseWithin(id, 2000ms));
    EXPECT_TRUE(Lock_Unuse(id));
}

// Who made a set decides whether a client trusts it: root (the monitor) or the caller. The owner
// may be anyone: the monitor gives its set to the user at the seat.
TEST_F(PrivateLock, ASetMadeByAnotherUserIsRefusedOneGivenAwayByRootOrTheCallerIsNot) {
    int id = -1;
    ASSERT_TRUE(Lock_InitializeKey(key_, id));
    ASSERT_TRUE(Lock_GiveTo(id, KeyLockOwner{geteuid() == 4242 ? 4243u : 4242u, getegid()}));
    int opened = -1;
    EXPECT_TRUE(Lock_InitializeKey(key_, opened));
    EXPECT_EQ(opened, id);
    removeSet();
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a set as another user needs root";
    }
    // Made by uid 4242, open to all: refused however open it is.
    ASSERT_TRUE(privateipc::plantForeignSet(key_, 4242));
    opened = 7;
    errno = 0;
    EXPECT_FALSE(Lock_InitializeKey(key_, opened));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(opened, -1);
}

// The monitor's start: the set it keeps, and the ones it removes and makes anew. Then the set is the
// owner's and the group's (mode 0660), and free unless a client held the one that was kept.
TEST_F(PrivateLock, TheMonitorKeepsItsOwnSoundSetAndReplacesAnyOther) {
    struct Case {
        const char* what;
        std::function<void(key_t)> plant;
        bool replaced;
        int value;
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"no set", [](key_t) {}, false, 1},
        {"its own, free",
         [](key_t key) {
             int id;
             Lock_InitializeKey(key, id);
         },
         false, 1},
        {"its own, held by a client",
         [](key_t key) {
             int id;
             Lock_InitializeKey(key, id);
             sembuf take = {0, -1, 0};  // no undo: held after this process goes on
             semop(id, &take, 1);
         },
         false, 0},
        {"its own, with a value that ends the exclusion",
         [](key_t key) {
             int id;
             Lock_InitializeKey(key, id);
             semctl(id, 0, SETVAL, 50);
         },
         true, 1},
        {"left half-made by a creator that died", [](key_t key) { semget(key, 1, IPC_CREAT | 0600); }, true,
         1},
        {"of two semaphores", [](key_t key) { semget(key, 2, IPC_CREAT | 0600); }, true, 1},
    };
    const KeyLockOwner owner{root ? 4242u : geteuid(), root ? 4243u : getegid()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeSet();
        c.plant(key_);
        const int planted = semget(key_, 0, 0);
        int id = -1;
        KeyLockReplaced replaced;
        ASSERT_TRUE(Lock_Provide(key_, owner, id, &replaced)) << std::strerror(errno);
        EXPECT_EQ(replaced.replaced, c.replaced);
        if (planted != -1) {
            EXPECT_EQ(id != planted, c.replaced);
        }
        semid_ds info{};
        ASSERT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
        EXPECT_EQ(info.sem_perm.mode & 0777, 0660);
        EXPECT_EQ(info.sem_perm.uid, owner.uid);
        EXPECT_EQ(info.sem_perm.gid, owner.gid);
        EXPECT_EQ(info.sem_perm.cuid, geteuid());
        EXPECT_EQ(info.sem_nsems, 1u);
        EXPECT_EQ(value(id), c.value);
        EXPECT_TRUE(stamped(id));
    }
    if (!root) {
        return;
    }
    // Made by another user beforehand, however open: removed and made anew.
    removeSet();
    ASSERT_TRUE(privateipc::plantForeignSet(key_, 65534));
    const int foreign = semget(key_, 0, 0);
    int id = -1;
    KeyLockReplaced replaced;
    ASSERT_TRUE(Lock_Provide(key_, owner, id, &replaced));
    EXPECT_TRUE(replaced.replaced);
    EXPECT_EQ(replaced.creator, 65534u);
    EXPECT_NE(id, foreign);
    semid_ds info{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.cuid, 0u);
}

// What the mode gives: the owner and the group's members take and set it, anyone else neither.
TEST_F(PrivateLock, OnlyTheOwnerAndTheGroupMayUseTheMonitorsSet) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "acting as other users needs root";
    }
    int id = -1;
    ASSERT_TRUE(Lock_Provide(key_, KeyLockOwner{4242, 4343}, id));
    struct Case {
        const char* who;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool may;
    };
    const Case cases[] = {
        {"the owner", 4242, 4242, {}, true},
        {"a member of the group", 4244, 4244, {4343}, true},
        {"anyone else", 65534, 65534, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 ||
                setuid(c.uid) != 0) {
                _exit(10);
            }
            int own = -1;
            const bool opened = Lock_InitializeKey(key_, own);
            const bool took = opened && Lock_UseWithin(own, 1000ms) && Lock_Unuse(own);
            const bool set = semctl(id, 0, SETVAL, 1) == 0;
            sembuf hold = {0, -1, IPC_NOWAIT};
            const bool held = semop(id, &hold, 1) == 0;
            if (held) {
                sembuf giveBack = {0, +1, 0};
                semop(id, &giveBack, 1);
            }
            const int used = (opened ? 1 : 0) + (took ? 2 : 0) + (set ? 4 : 0) + (held ? 8 : 0);
            _exit(used);
        }
        const int status = reap(child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.may ? 15 : 0);
    }
    EXPECT_EQ(value(id), 1);
}

TEST_F(PrivateLock, ASetTheCallerMayNotUseIsRefused) {
    // Root passes every permission check: the caller is an ordinary user then, in a child.
    const bool root = geteuid() == 0;
    const int id = semget(key_, 1, IPC_CREAT | IPC_EXCL | (root ? 0600 : 0000));
    ASSERT_NE(id, -1);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (root && setuid(65534) != 0) {
            _exit(3);
        }
        int opened = 7;
        errno = 0;
        const bool ok = Lock_InitializeKey(key_, opened);
        _exit(ok ? 1 : (errno == EACCES && opened == -1 ? 0 : 2));
    }
    const int status = reap(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(MachineLock, OpensOrCreatesTheSetUnderTheFixedKey) {
    int id = -1;
    EXPECT_TRUE(LockGuard::copeLockGuard(false, id));
    ASSERT_NE(id, -1);
    EXPECT_EQ(semget(kKeyLockSemKey, 0, 0), id);
    int again = id;
    EXPECT_TRUE(LockGuard::copeLockGuard(true, again));  // finalizing does nothing
    EXPECT_EQ(again, id);
    EXPECT_TRUE(Lock_Finalize(id));
    EXPECT_EQ(semget(kKeyLockSemKey, 0, 0), id);
}

}  // namespace
