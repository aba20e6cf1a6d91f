/*
 * Computes SM3 digests through an Init, Update, Final context and builds the two SM2 signing
 * digests on top of it. SM3_Update keeps partial input in the context's 64-byte buffer and passes
 * whole blocks to SM3_Compress. SM3_Compress runs 64 rounds that templates unroll completely, over
 * a 16-word message window. SM3_Final pads and compresses the tail and writes the chaining value
 * big-endian. The calls go Init, then any number of Updates, then Final. SM3_ExportState can read
 * the context between these calls, and each SM2 function hashes through a fresh local context.
 */
#include "foundation/sm3.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 kSm3Iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                           0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// T_j rotated left by j, as every round uses it.
constexpr std::array<u32, 64> kRoundConstants = [] {
    std::array<u32, 64> t{};
    for (int j = 0; j < 64; ++j) {
        t[j] = std::rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
    }
    return t;
}();

// Recommended curve of GB/T 32918.5: coefficients a, b and the base point.
constexpr u8 kSm2CurveA[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                               0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr u8 kSm2CurveB[32] = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E,
                               0x4B, 0xCF, 0x65, 0x09, 0xA7, 0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB,
                               0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr u8 xG[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                       0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                       0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr u8 yG[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                       0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                       0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// Reads four bytes as a big-endian word: memcpy gives host order, which is swapped on
// little-endian hosts and is already right on big-endian ones.
inline u32 load32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline void store32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

inline u32 P0(u32 x) {
    return x ^ std::rotl(x, 9) ^ std::rotl(x, 17);
}

inline u32 P1(u32 x) {
    return x ^ std::rotl(x, 15) ^ std::rotl(x, 23);
}

inline u32 FF0(u32 x, u32 y, u32 z) {
    return x ^ y ^ z;
}
// Equals the majority (x&y)|(x&z)|(y&z): where x and y agree that bit wins, otherwise z decides.
inline u32 FF1(u32 x, u32 y, u32 z) {
    return (x & y) | (z & (x | y));
}
inline u32 GG0(u32 x, u32 y, u32 z) {
    return x ^ y ^ z;
}
// Takes y's bit where x is 1 and z's bit where x is 0; the xor form needs no complement.
inline u32 GG1(u32 x, u32 y, u32 z) {
    return z ^ (x & (y ^ z));
}

// Round J with the registers renamed instead of moved: the next round takes
// (D, A, B, C, H, E, F, G). The message words live in a 16-word window; round J expands
// W[J + 4] into the slot of W[J - 12], which nothing needs any more.
template <int J>
[[gnu::always_inline]] inline void
round(u32& A, u32& B, u32& C, u32& D, u32& E, u32& F, u32& G, u32& H, u32 (&w)[16]) {
    // Expansion runs from J = 12 to J = 63. At J = 12 it writes W[16] into slot 0, whose W[0] was
    // last read by round 0, and at J = 63 it writes W[67]. So every round J finds both W[J] and
    // W[J + 4] in the window, and rounds 0 to 11 use the loaded words unchanged.
    if constexpr (J + 4 >= 16 && J + 4 < 68) {
        constexpr int k = J + 4;
        // w[k % 16] still holds W[k - 16] when it is read here, so the oldest term of the formula
        // comes from the slot it overwrites.
        w[k % 16] = P1(w[k % 16] ^ w[(k - 9) % 16] ^ std::rotl(w[(k - 3) % 16], 15)) ^
                    std::rotl(w[(k - 13) % 16], 7) ^ w[(k - 6) % 16];
    }
    const u32 wj = w[J % 16];
    const u32 wj4 = w[(J + 4) % 16];
    const u32 a12 = std::rotl(A, 12);
    // a12 is shared between the two values: SS1 adds it to E and the rotated constant, and SS2 is
    // SS1 xor a12.
    const u32 ss1 = std::rotl(a12 + E + kRoundConstants[J], 7);
    const u32 ss2 = ss1 ^ a12;
    u32 tt1, tt2;
    if constexpr (J < 16) {
        tt1 = FF0(A, B, C) + D + ss2 + (wj ^ wj4);
        tt2 = GG0(E, F, G) + H + ss1 + wj;
    } else {
        tt1 = FF1(A, B, C) + D + ss2 + (wj ^ wj4);
        tt2 = GG1(E, F, G) + H + ss1 + wj;
    }
    // These four writes are the whole state shift. New C is B <<< 9 and new G is F <<< 19. The D
    // slot takes the new A (TT1) and the H slot the new E (P0(TT2)). Old A, C, E and G stay put
    // and become B, D, F and H through the caller's renaming.
    B = std::rotl(B, 9);
    F = std::rotl(F, 19);
    D = tt1;
    H = P0(tt2);
}

// Each renamed call shifts the eight names by one place, so after four rounds every variable again
// holds the register it started as. Groups of four can therefore follow one another with no moves.
template <int J>
[[gnu::always_inline]] inline void
rounds4(u32& A, u32& B, u32& C, u32& D, u32& E, u32& F, u32& G, u32& H, u32 (&w)[16]) {
    round<J>(A, B, C, D, E, F, G, H, w);
    round<J + 1>(D, A, B, C, H, E, F, G, w);
    round<J + 2>(C, D, A, B, G, H, E, F, w);
    round<J + 3>(B, C, D, A, F, G, H, E, w);
}

// The fold expands to rounds4<0>, rounds4<4>, up to rounds4<60>, in order: 64 rounds with a
// compile-time round number, so the phase branches and the expansion test are resolved at compile
// time.
template <int... Q>
[[gnu::always_inline]] inline void allRounds(u32& A,
                                             u32& B,
                                             u32& C,
                                             u32& D,
                                             u32& E,
                                             u32& F,
                                             u32& G,
                                             u32& H,
                                             u32 (&w)[16],
                                             std::integer_sequence<int, Q...>) {
    (rounds4<4 * Q>(A, B, C, D, E, F, G, H, w), ...);
}

// Compresses `count` consecutive 64-byte blocks into V, keeping the chaining value in
// registers between blocks.
void SM3_Compress(const u8* data, std::size_t count, u32 V[8]) {
    u32 w[16];
    for (; count > 0; --count, data += 64) {
        for (int j = 0; j < 16; ++j) {
            w[j] = load32(data + 4 * j);
        }
        u32 A = V[0], B = V[1], C = V[2], D = V[3], E = V[4], F = V[5], G = V[6], H = V[7];
        allRounds(A, B, C, D, E, F, G, H, w, std::make_integer_sequence<int, 16>());
        // The new chaining value is V xor the state after 64 rounds, not V plus it.
        V[0] ^= A;
        V[1] ^= B;
        V[2] ^= C;
        V[3] ^= D;
        V[4] ^= E;
        V[5] ^= F;
        V[6] ^= G;
        V[7] ^= H;
    }
}

}  // namespace

void SM3_Init(SM3_CTX* ctx) {
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->fill = 0;
    ctx->blocks = 0;
    std::memcpy(ctx->V, kSm3Iv, sizeof kSm3Iv);
}

void SM3_Update(SM3_CTX* ctx, const u8* data, u32 length) {
    if (length == 0) {
        return;
    }
    // Tops up a partly filled buffer first and compresses nothing if the input runs out before 64
    // bytes. Example: with fill 60 and length 10, four bytes complete the block, which is
    // compressed, and the other six are buffered below.
    if (ctx->fill > 0) {
        const u32 take = std::min(64 - ctx->fill, length);
        std::memcpy(ctx->block + ctx->fill, data, take);
        ctx->fill += take;
        data += take;
        length -= take;
        if (ctx->fill < 64) {
            return;
        }
        SM3_Compress(ctx->block, 1, ctx->V);
        ctx->blocks++;
        ctx->fill = 0;
    }
    // Whole blocks are compressed straight from the caller's data without copying; on return fill
    // is below 64.
    const u32 whole = length / 64;
    if (whole > 0) {
        SM3_Compress(data, whole, ctx->V);
        ctx->blocks += whole;
        data += std::size_t(whole) * 64;
        length -= whole * 64;
    }
    if (length > 0) {
        std::memcpy(ctx->block, data, length);
        ctx->fill = length;
    }
}

void SM3_Final(u8 out[32], SM3_CTX* ctx) {
    // The length field carries the full 64-bit bit count, so long messages digest correctly.
    const u64 bits = (u64(ctx->blocks) * 64 + ctx->fill) * 8;
    u8 last[128] = {};
    std::memcpy(last, ctx->block, ctx->fill);
    // The 0x80 marker always fits in the first block because fill is at most 63.
    last[ctx->fill] = 0x80;
    // A second block is needed once the marker and the 8-byte length no longer fit after the data.
    // Example: fill 55 puts 0x80 at 55 and the length at 56 to 63; fill 56 puts 0x80 at 56 and the
    // length at 120 to 127.
    const std::size_t lastBlocks = ctx->fill < 56 ? 1 : 2;
    u8* lengthField = last + lastBlocks * 64 - 8;
    store32(lengthField, u32(bits >> 32));
    store32(lengthField + 4, u32(bits));
    SM3_Compress(last, lastBlocks, ctx->V);
    // Clears this stack copy of the buffered message bytes; ctx->block still holds them.
    std::memset(last, 0, sizeof last);
    for (int i = 0; i < 8; ++i) {
        store32(out + 4 * i, ctx->V[i]);
    }
}

u64 SM3_ExportState(const SM3_CTX* ctx, u8 chainOut[32], u8* bufferedOut, int* fillOut, u64* bitCountOut) {
    // Counts compressed blocks only; the fill buffered bytes are left out, so a caller wanting the
    // total adds fill * 8.
    const u64 bits = u64(ctx->blocks) * 512;
    if (chainOut != nullptr) {
        for (int i = 0; i < 8; ++i) {
            store32(chainOut + 4 * i, ctx->V[i]);
        }
    }
    if (bufferedOut != nullptr) {
        // bufferedOut needs room for fill bytes, at most 63.
        std::memcpy(bufferedOut, ctx->block, ctx->fill);
    }
    if (fillOut != nullptr) {
        *fillOut = int(ctx->fill);
    }
    if (bitCountOut != nullptr) {
        *bitCountOut = bits;
    }
    return bits;
}

int SM2_ComputeZ(const u8* id, std::uint16_t idLength, const u8 xA[32], const u8 yA[32], u8 zOut[32]) {
    // A null id is rejected even when idLength is 0.
    if (id == nullptr || xA == nullptr || yA == nullptr || zOut == nullptr) {
        return -1;
    }
    // A longer identity would wrap the 16-bit ENTL field and give a wrong Z.
    if (idLength > kSm2MaxIdLength) {
        return -1;
    }
    // Example: 8191 bytes give 65528 bits, which fit; ENTL is written high byte first.
    const std::uint16_t entl = std::uint16_t(idLength * 8);
    const u8 entlBytes[2] = {u8(entl >> 8), u8(entl)};
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, entlBytes, 2);
    SM3_Update(&ctx, id, idLength);
    SM3_Update(&ctx, kSm2CurveA, 32);
    SM3_Update(&ctx, kSm2CurveB, 32);
    SM3_Update(&ctx, xG, 32);
    SM3_Update(&ctx, yG, 32);
    SM3_Update(&ctx, xA, 32);
    SM3_Update(&ctx, yA, 32);
    SM3_Final(zOut, &ctx);
    return 0;
}

int SM2_HashMessage(const u8 z[32], const u8* message, u32 length, u8 eOut[32]) {
    // A null message is rejected even when length is 0.
    if (z == nullptr || message == nullptr || eOut == nullptr) {
        return -1;
    }
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, z, 32);
    SM3_Update(&ctx, message, length);
    SM3_Final(eOut, &ctx);
    return 0;
}
