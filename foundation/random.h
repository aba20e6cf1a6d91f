// The process's two random generators behind Random_Fill and Random_Generate (foundation/crypto.h),
// each set up once and shared by every thread:
// - the system's generator (arc4random), fetched in blocks into a small pool so that short
//   requests cost no system call;
// - one CTR_DRBG seeded from mbed TLS's entropy collector with the personalisation "RANDOM_GEN",
//   prediction resistance off, reseeded every kDrbgReseedInterval draws.
// A forked child never hands out its parent's bytes, however it was forked (fork, _Fork, a raw
// clone): it starts with an empty pool and an unseeded DRBG, which it seeds afresh on its first draw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace randomsource {

// Draws (calls of drbgBytes) between two reseeds of the DRBG.
inline constexpr std::uint64_t kDrbgReseedInterval = 1000;
// The most one DRBG draw gives.
inline constexpr std::size_t kDrbgMaxRequest = 1024;

// n bytes of the system's generator, each uniform over 0 to 255.
void systemBytes(std::uint8_t* out, std::size_t n);

// n bytes of the DRBG; false when seeding or drawing fails or n exceeds kDrbgMaxRequest.
bool drbgBytes(std::uint8_t* out, std::size_t n);

// How many times this process's DRBG has drawn on the entropy collector (seeds and reseeds).
std::uint64_t drbgEntropyDraws();

}  // namespace randomsource
