// The process's generators behind Random_Fill and Random_Generate: the values they give through the
// small-request pool, sharing between threads, the reseed schedule and forked children.
#include "foundation/random.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "tests/foundation/crypto_reference.h"

using namespace cryptotest;

namespace {

Bytes systemBytes(std::size_t n) {
    Bytes b(n);
    randomsource::systemBytes(b.data(), n);
    return b;
}

Bytes drbgBytes(std::size_t n) {
    Bytes b(n);
    return randomsource::drbgBytes(b.data(), n) ? b : Bytes{};
}

Bytes fillBytes(std::size_t n) {
    Bytes b(n);
    Random_Fill(b.data(), int(n));
    return b;
}

// Pearson's statistic of the byte counts against a uniform spread over values 0 to 254.
double chiSquareBelow255(const std::array<std::size_t, 256>& seen, std::size_t total) {
    const double expected = double(total) / 255.0;
    double chi = 0;
    for (int v = 0; v < 255; ++v) {
        const double d = double(seen[v]) - expected;
        chi += d * d / expected;
    }
    return chi;
}

// Requests of every size class: single bytes and short ones served from the pool (and crossing its
// refills), one larger than the pool, and a large one fetched directly.
TEST(RandomFillSizes, UniformBelow255WhateverTheRequestSize) {
    constexpr std::size_t kTotal = 255 * 400;
    for (std::size_t request : {1, 7, 16, 300, 5000}) {
        std::array<std::size_t, 256> seen{};
        std::size_t total = 0;
        while (total < kTotal) {
            for (std::uint8_t b : fillBytes(request)) {
                seen[b]++;
            }
            total += request;
        }
        EXPECT_EQ(seen[255], 0u) << request;
        // 254 degrees of freedom: a fair source exceeds 400 with a probability near 1e-8.
        EXPECT_LT(chiSquareBelow255(seen, total), 400.0) << request;
    }
}

TEST(SystemBytes, PoolHandsOutEachByteOnce) {
    std::set<Bytes> draws;
    std::array<std::size_t, 256> seen{};
    for (int i = 0; i < 2000; ++i) {
        const Bytes b = systemBytes(16);
        draws.insert(b);
        for (std::uint8_t x : b) {
            seen[x]++;
        }
    }
    EXPECT_EQ(draws.size(), 2000u);
    EXPECT_GT(seen[255], 0u);  // the full range, unlike Random_Fill
}

TEST(SharedGenerators, ThreadsNeverReceiveTheSameBytes) {
    constexpr int kThreads = 8, kCalls = 400;
    struct Source {
        const char* name;
        Bytes (*draw)(std::size_t);
    };
    const Source sources[] = {{"system", systemBytes}, {"Random_Fill", fillBytes}, {"DRBG", drbgBytes}};
    for (const auto& source : sources) {
        std::vector<std::vector<Bytes>> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&results, &source, t] {
                for (int i = 0; i < kCalls; ++i) {
                    results[t].push_back(source.draw(16));
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        std::set<Bytes> all;
        for (const auto& r : results) {
            for (const Bytes& b : r) {
                EXPECT_EQ(b.size(), 16u) << source.name;
                all.insert(b);
            }
        }
        EXPECT_EQ(all.size(), std::size_t(kThreads * kCalls)) << source.name;
    }
}

TEST(Drbg, SeededOnceAndReseededOnSchedule) {
    ASSERT_FALSE(drbgBytes(16).empty());  // seeded from here on
    const std::uint64_t before = randomsource::drbgEntropyDraws();
    ASSERT_GT(before, 0u);

    // A hundred draws fall between two reseeds at most once, never a seed per draw.
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(drbgBytes(16).empty());
    }
    const std::uint64_t afterHundred = randomsource::drbgEntropyDraws();
    EXPECT_LE(afterHundred - before, 1u);

    // Any run of one more draw than the interval holds a reseed.
    for (std::uint64_t i = 0; i <= randomsource::kDrbgReseedInterval; ++i) {
        ASSERT_FALSE(drbgBytes(16).empty());
    }
    EXPECT_GT(randomsource::drbgEntropyDraws(), afterHundred);
}

TEST(Drbg, RequestLimit) {
    EXPECT_EQ(drbgBytes(randomsource::kDrbgMaxRequest).size(), randomsource::kDrbgMaxRequest);
    EXPECT_TRUE(drbgBytes(randomsource::kDrbgMaxRequest + 1).empty());
}

// After a fork, parent and child both draw next from the state they shared at the fork: without
// a fresh seed and an emptied pool in the child, they would give the same bytes.
TEST(ForkedChild, DrawsOtherBytesThanItsParent) {
    ASSERT_FALSE(drbgBytes(16).empty());
    systemBytes(1);  // leaves the pool nearly full
    const std::uint64_t seedsAtFork = randomsource::drbgEntropyDraws();
    struct Source {
        const char* name;
        Bytes (*draw)(std::size_t);
    };
    const Source sources[] = {{"system", systemBytes}, {"DRBG", drbgBytes}};
    for (const auto& source : sources) {
        const Bytes theirs = fromChild([&source] { return source.draw(32); });
        const Bytes mine = source.draw(32);
        ASSERT_EQ(theirs.size(), 32u) << source.name;
        EXPECT_NE(toHex(theirs), toHex(mine)) << source.name;
    }
    const Bytes childSeeds = fromChild([] {
        (void)drbgBytes(16);
        const std::uint64_t n = randomsource::drbgEntropyDraws();
        return Bytes(reinterpret_cast<const std::uint8_t*>(&n),
                     reinterpret_cast<const std::uint8_t*>(&n + 1));
    });
    ASSERT_EQ(childSeeds.size(), sizeof(std::uint64_t));
    std::uint64_t inChild = 0;
    std::memcpy(&inChild, childSeeds.data(), sizeof inChild);
    EXPECT_GT(inChild, seedsAtFork);  // the child seeded its own DRBG
}

pid_t rawClone() {
    return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// A child made without the C library's fork runs no fork handlers: its generators start afresh all
// the same, and neither the pool nor the DRBG gives it the bytes its parent draws next.
TEST(ForkedChild, MadeWithoutForkHandlersDrawsOtherBytesThanItsParent) {
    struct Way {
        const char* name;
        pid_t (*forkChild)();
    };
    const Way ways[] = {{"raw clone", rawClone}, {"_Fork", ::_Fork}};
    struct Source {
        const char* name;
        Bytes (*draw)(std::size_t);
    };
    const Source sources[] = {{"system", systemBytes}, {"DRBG", drbgBytes}};
    for (const Way& way : ways) {
        for (const Source& source : sources) {
            SCOPED_TRACE(std::string(way.name) + ", " + source.name);
            ASSERT_FALSE(drbgBytes(16).empty());
            systemBytes(1);  // leaves the pool nearly full
            const Bytes theirs = fromChild([&source] { return source.draw(32); }, way.forkChild);
            const Bytes mine = source.draw(32);
            ASSERT_EQ(theirs.size(), 32u);
            EXPECT_NE(toHex(theirs), toHex(mine));
        }
    }
}

// A fork while another thread is inside a draw must leave the child a usable generator, not a lock
// held by a thread that does not exist there.
TEST(ForkedChild, ForkDuringDrawsInOtherThreads) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> drawers;
    for (int t = 0; t < 2; ++t) {
        drawers.emplace_back([&stop] {
            FixedBuffer out(64);
            while (!stop.load()) {
                Random_Generate(64, out);
                (void)systemBytes(300);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        const Bytes b = fromChild([] {
            FixedBuffer out(16);
            return Random_Generate(16, out) == 0 ? Bytes(out.data(), out.data() + 16) : Bytes{};
        });
        EXPECT_EQ(b.size(), 16u) << "fork " << i;
    }
    stop = true;
    for (auto& th : drawers) {
        th.join();
    }
}

}  // namespace
