// The key lock (a lock file taken per operation) beside the System V semaphore it replaced: what a
// take and give-back costs the caller, how long a waiting process takes to notice a give-back, and
// what its waiting costs. The semaphore is a private set of this program's, removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/side_by_side.h"
#include "keyaccess/keylock.h"
#include "keyaccess/lockbytes.h"

namespace {

// A private lock file, and a private semaphore set with value 1; both gone with it.
class Locks {
  public:
    Locks() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vokt-lock-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
        path_ = dir_ + "/key.lock";
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok_ = fd >= 0 && Lock_InitializeAt(path_, id_);
        if (fd >= 0) {
            close(fd);
        }
        set_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        ok_ = ok_ && set_ != -1 && semctl(set_, 0, SETVAL, 1) == 0;
    }
    ~Locks() {
        if (set_ != -1) {
            semctl(set_, 0, IPC_RMID);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Locks(const Locks&) = delete;
    Locks& operator=(const Locks&) = delete;

    bool ok() const { return ok_; }
    bool take(bool file) { return file ? Lock_Use(id_) : step(-1); }
    bool giveBack(bool file) { return file ? Lock_Unuse(id_) : step(+1); }
    // Whether a process waits for the lock.
    bool waited(bool file) const {
        if (!file) {
            return semctl(set_, 0, GETNCNT) > 0;
        }
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool waiting = fd >= 0 && keylock::heldByOthers(fd, kKeyLockTurnstileByte, 1).value_or(false);
        close(fd);
        return waiting;
    }

  private:
    bool step(short delta) {
        sembuf op{0, delta, SEM_UNDO};
        return semop(set_, &op, 1) == 0;
    }

    std::string dir_;
    std::string path_;
    int id_ = -1;
    int set_ = -1;
    bool ok_ = false;
};

// The CPU of the children this process has reaped, in seconds.
double reapedChildrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A take and a give-back with no one else about: the caller's CPU per pair.
void TakeAndGiveBack_SemaphoreVsFile(benchmark::State& state) {
    Locks locks;
    if (!locks.ok()) {
        state.SkipWithError("no private locks");
        return;
    }
    bench::sideBySide(
        state, "semaphore", "file", 200, [&] { return locks.take(false) && locks.giveBack(false); },
        [&] { return locks.take(true) && locks.giveBack(true); });
}

// A process waits while this one holds the lock for the span of an operation (the argument, in
// ms), then gives back: the time from the give-back until the waiter holds it, and the waiter's CPU
// per second of waiting. Argument 1: the file, 0: the semaphore.
void HandOver(benchmark::State& state) {
    const bool file = state.range(0) == 1;
    const auto hold = std::chrono::milliseconds(state.range(1));
    Locks locks;
    int go[2];
    int taken[2];
    if (!locks.ok() || pipe(go) != 0 || pipe(taken) != 0) {
        state.SkipWithError("no private locks");
        return;
    }
    const double cpuBefore = reapedChildrenCpu();
    const pid_t waiter = fork();
    if (waiter < 0) {
        state.SkipWithError("no fork");
        return;
    }
    if (waiter == 0) {
        close(go[1]);
        close(taken[0]);
        for (char c; read(go[0], &c, 1) == 1;) {
            if (!locks.take(file)) {
                _exit(1);
            }
            const double at = nowSeconds();
            locks.giveBack(file);
            if (write(taken[1], &at, sizeof at) != sizeof at) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(go[0]);
    close(taken[1]);
    double waiting = 0;
    for (auto _ : state) {
        const double start = nowSeconds();
        if (!locks.take(file) || write(go[1], "g", 1) != 1) {
            state.SkipWithError("no take");
            break;
        }
        while (!locks.waited(file)) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(hold);
        const double givenBack = nowSeconds();
        locks.giveBack(file);
        double at = 0;
        if (read(taken[0], &at, sizeof at) != sizeof at) {
            state.SkipWithError("the waiter is gone");
            break;
        }
        state.SetIterationTime(at - givenBack);
        waiting += at - start;
    }
    close(go[1]);
    int status = 0;
    waitpid(waiter, &status, 0);
    const double cpu = reapedChildrenCpu() - cpuBefore;
    state.counters["waiter_cpu_pct"] = waiting > 0 ? cpu / waiting * 100 : 0;
    close(taken[0]);
}

BENCHMARK(TakeAndGiveBack_SemaphoreVsFile);
BENCHMARK(HandOver)
    ->ArgNames({"file", "hold_ms"})
    ->ArgsProduct({{0, 1}, {1, 20}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

}  // namespace
