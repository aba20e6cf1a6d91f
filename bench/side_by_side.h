// Two ways of doing the same work, measured in one benchmark: they run in alternation, a batch of
// calls each per iteration, so both meet the same machine state, and each batch is timed by this
// thread's CPU time, so other processes on a shared machine do not count. Reports the CPU time per
// call of each ("<a>_us", "<b>_us") and their ratio ("<a>/<b>").
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

namespace bench {

inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// a and b return false on a failure, which ends the benchmark with an error.
template <typename A, typename B>
void sideBySide(benchmark::State& state,
                const std::string& nameA,
                const std::string& nameB,
                int batch,
                A a,
                B b) {
    double secondsA = 0, secondsB = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        for (int i = 0; i < batch; ++i) {
            if (!a()) {
                state.SkipWithError((nameA + " failed").c_str());
                return;
            }
        }
        const double t1 = threadCpuSeconds();
        for (int i = 0; i < batch; ++i) {
            if (!b()) {
                state.SkipWithError((nameB + " failed").c_str());
                return;
            }
        }
        const double t2 = threadCpuSeconds();
        secondsA += t1 - t0;
        secondsB += t2 - t1;
    }
    const double calls = double(state.iterations()) * batch;
    state.counters[nameA + "_us"] = secondsA / calls * 1e6;
    state.counters[nameB + "_us"] = secondsB / calls * 1e6;
    state.counters[nameA + "/" + nameB] = secondsB > 0 ? secondsA / secondsB : 0;
}

}  // namespace bench
