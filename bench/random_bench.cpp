// Random bytes as the secure channel asks for them (16 at a time): Random_Generate beside what it
// cost with a generator seeded afresh for every call and a system call per byte, and Random_Fill
// beside one system call for the same 16 bytes.
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <stdlib.h>

#include "bench/side_by_side.h"
#include "foundation/crypto.h"

namespace {

constexpr int kBytes = 16;

// The former Random_Generate: one arc4random_uniform call per byte, XORed with a CTR_DRBG set up
// and seeded for this call alone.
bool freshGeneratorPerCall(u8* out) {
    static constexpr unsigned char kPersonalisation[] = {'R', 'A', 'N', 'D', 'O', 'M', '_', 'G', 'E', 'N'};
    u8 drbgBytes[kBytes];
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    const bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonalisation,
                                          sizeof kPersonalisation) == 0 &&
                    mbedtls_ctr_drbg_random(&drbg, drbgBytes, kBytes) == 0;
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    for (int i = 0; i < kBytes; ++i) {
        out[i] = u8(arc4random_uniform(255)) ^ drbgBytes[i];
    }
    return ok;
}

void RandomGenerate16_FreshPerCallVsOurs(benchmark::State& state) {
    u8 fresh[kBytes];
    FixedBuffer out(kBytes);
    bench::sideBySide(
        state, "fresh", "ours", 20,
        [&] {
            const bool ok = freshGeneratorPerCall(fresh);
            benchmark::DoNotOptimize(fresh);
            return ok;
        },
        [&] {
            const bool ok = Random_Generate(kBytes, out) == 0;
            benchmark::DoNotOptimize(out.data());
            return ok;
        });
}

void RandomFill16_SystemCallVsOurs(benchmark::State& state) {
    u8 bytes[kBytes];
    bench::sideBySide(
        state, "syscall", "ours", 200,
        [&] {
            arc4random_buf(bytes, kBytes);
            benchmark::DoNotOptimize(bytes);
            return true;
        },
        [&] {
            Random_Fill(bytes, kBytes);
            benchmark::DoNotOptimize(bytes);
            return true;
        });
}

}  // namespace

BENCHMARK(RandomGenerate16_FreshPerCallVsOurs);
BENCHMARK(RandomFill16_SystemCallVsOurs);
