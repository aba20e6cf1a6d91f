#include "foundation/des.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// FIPS 46 tables, bit positions counted from 1 at the most significant bit.
constexpr u8 kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                        57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr u8 kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                         35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                         46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr u8 kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr u8 kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr u8 kSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

static_assert(
    [] {
        for (const auto& box : kSboxes) {
            for (int row = 0; row < 4; ++row) {
                u32 seen = 0;
                for (int col = 0; col < 16; ++col) {
                    seen |= 1u << box[16 * row + col];
                }
                if (seen != 0xFFFF) {
                    return false;
                }
            }
        }
        return true;
    }(),
    "every S-box row is a permutation of 0 to 15");

// Reference form of a bit permutation: output bit i is input bit table[i].
template <std::size_t N>
constexpr u64 permute(u64 in, const u8 (&table)[N], unsigned inBits) {
    u64 out = 0;
    for (std::size_t i = 0; i < N; ++i) {
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    }
    return out;
}

// The initial permutation as five delta swaps on the two halves; checked against the table below.
constexpr void initialPermutation(u32& l, u32& r) {
    u32 w;
    w = ((l >> 4) ^ r) & 0x0F0F0F0F, r ^= w, l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000FFFF, r ^= w, l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333, l ^= w, r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00FF00FF, l ^= w, r ^= w << 8;
    w = ((l >> 1) ^ r) & 0x55555555, r ^= w, l ^= w << 1;
}

// Its inverse: the same swaps in reverse order.
constexpr void finalPermutation(u32& l, u32& r) {
    u32 w;
    w = ((l >> 1) ^ r) & 0x55555555, r ^= w, l ^= w << 1;
    w = ((r >> 8) ^ l) & 0x00FF00FF, l ^= w, r ^= w << 8;
    w = ((r >> 2) ^ l) & 0x33333333, l ^= w, r ^= w << 2;
    w = ((l >> 16) ^ r) & 0x0000FFFF, r ^= w, l ^= w << 16;
    w = ((l >> 4) ^ r) & 0x0F0F0F0F, r ^= w, l ^= w << 4;
}

// A bit permutation is linear, so agreeing on every single-bit input proves the swaps right.
static_assert(
    [] {
        for (unsigned bit = 0; bit < 64; ++bit) {
            const u64 in = u64(1) << bit;
            u32 l = u32(in >> 32), r = u32(in);
            initialPermutation(l, r);
            if (((u64(l) << 32) | r) != permute(in, kIp, 64)) {
                return false;
            }
            finalPermutation(l, r);
            if (((u64(l) << 32) | r) != in) {
                return false;
            }
        }
        return true;
    }(),
    "the delta swaps give the FIPS 46 initial permutation");

// The rounds keep both halves rotated right by 3 bits ("round form"): then the first key word
// applies to a half as it stands and only the second needs a rotation.
constexpr int kRoundFormShift = 3;

// S-box i followed by P and taken to the round form, for each 6-bit input (b1 as the most
// significant bit). Each table is indexed by a whole byte whose top two bits are ignored, so the
// round needs no masking.
constexpr std::array<std::array<u32, 256>, 8> SP = [] {
    std::array<std::array<u32, 256>, 8> sp{};
    for (unsigned box = 0; box < 8; ++box) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const unsigned v = byte & 63;
            const unsigned row = ((v >> 4) & 2) | (v & 1);
            const unsigned col = (v >> 1) & 0xF;
            const u32 s = u32(kSboxes[box][16 * row + col]) << (28 - 4 * box);
            sp[box][byte] = std::rotr(u32(permute(s, kP, 32)), kRoundFormShift);
        }
    }
    return sp;
}();

// PC1 as sixteen tables, one per 4-bit nibble of the key, most significant first: PC1 only picks
// bits, so C||D is the OR of every nibble's share.
constexpr std::array<std::array<u64, 16>, 16> PC1 = [] {
    std::array<std::array<u64, 16>, 16> t{};
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        for (unsigned v = 0; v < 16; ++v) {
            t[nibble][v] = permute(u64(v) << (60 - 4 * nibble), kPc1, 64);
        }
    }
    return t;
}();

// PC2 split into eight tables, one per 7-bit slice of C||D: each entry gives that slice's
// contribution to the round key in the packed form the round function reads. The even
// word holds the 6-bit groups 1, 3, 5, 7 (FIPS numbering), the odd word 2, 4, 6, 8, one per byte.
struct PackedKey {
    u32 even;
    u32 odd;
};

constexpr std::array<std::array<PackedKey, 128>, 8> PC2 = [] {
    std::array<std::array<PackedKey, 128>, 8> t{};
    for (unsigned slice = 0; slice < 8; ++slice) {
        for (unsigned v = 0; v < 128; ++v) {
            PackedKey k{0, 0};
            for (unsigned o = 0; o < 48; ++o) {
                const unsigned src = kPc2[o] - 1u;  // 0-based position in C||D
                if (src / 7 != slice || ((v >> (6 - src % 7)) & 1) == 0) {
                    continue;
                }
                const unsigned group = o / 6;
                const u32 bit = u32(1) << ((24 - 8 * (group / 2)) + (5 - o % 6));
                if (group % 2 == 0) {
                    k.even |= bit;
                } else {
                    k.odd |= bit;
                }
            }
            t[slice][v] = k;
        }
    }
    return t;
}();

inline u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

inline void store64(u8* p, u64 v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, 8);
}

// Keeps the compiler from turning a balanced tree of ORs back into one long chain.
template <typename T>
inline T grouped(T x) {
#if defined(__has_builtin) && __has_builtin(__builtin_assoc_barrier)
    return __builtin_assoc_barrier(x);
#else
    return x;
#endif
}

// One round on halves in round form: l XOR f(r, k). The four lookups of the unrotated half come in
// first and are folded into l while those of the rotated half are still on their way.
inline u32 desRound(u32 l, u32 r, const u32* k) {
    const u32 a = r ^ k[0];
    const u32 b = std::rotl(r, 1 + kRoundFormShift) ^ k[1];
    const u32 early =
        grouped(grouped(SP[0][a >> 24] | SP[2][u8(a >> 16)]) | grouped(SP[4][u8(a >> 8)] | SP[6][u8(a)]));
    const u32 late =
        grouped(grouped(SP[1][b >> 24] | SP[3][u8(b >> 16)]) | grouped(SP[5][u8(b >> 8)] | SP[7][u8(b)]));
    return grouped(l ^ early) ^ late;
}

// Sixteen rounds on N independent blocks at once, interleaved so that one block's table loads
// overlap another's; leaves each (l, r) = (L16, R16).
template <std::size_t N>
inline void rounds(const u32* ks, u32 (&l)[N], u32 (&r)[N]) {
    // Local copies: the halves cannot alias the schedule, so they stay in registers.
    u32 x[N], y[N];
    std::copy_n(l, N, x);
    std::copy_n(r, N, y);
#pragma GCC unroll 8
    for (int i = 0; i < 32; i += 4) {
        for (std::size_t j = 0; j < N; ++j) {
            x[j] = desRound(x[j], y[j], ks + i);
        }
        for (std::size_t j = 0; j < N; ++j) {
            y[j] = desRound(y[j], x[j], ks + i + 2);
        }
    }
    std::copy_n(x, N, l);
    std::copy_n(y, N, r);
}

// Loads N blocks into round form: the initial permutation, then the rotation.
template <std::size_t N>
inline void enter(const u8* in, u32 (&l)[N], u32 (&r)[N]) {
    for (std::size_t j = 0; j < N; ++j) {
        const u64 x = load64(in + 8 * j);
        l[j] = u32(x >> 32);
        r[j] = u32(x);
        initialPermutation(l[j], r[j]);
        l[j] = std::rotr(l[j], kRoundFormShift);
        r[j] = std::rotr(r[j], kRoundFormShift);
    }
}

// Stores N blocks from round form after the last rounds, whose halves come out swapped.
template <std::size_t N>
inline void leave(u32 (&l)[N], u32 (&r)[N], u8* out) {
    for (std::size_t j = 0; j < N; ++j) {
        u32 left = std::rotl(r[j], kRoundFormShift);
        u32 right = std::rotl(l[j], kRoundFormShift);
        finalPermutation(left, right);
        store64(out + 8 * j, (u64(left) << 32) | right);
    }
}

template <std::size_t N>
inline void desBlocks(const u32* ks, const u8* in, u8* out) {
    u32 l[N], r[N];
    enter(in, l, r);
    rounds(ks, l, r);
    leave(l, r, out);
}

// Three passes with one initial and one final permutation: those between passes cancel.
template <std::size_t N>
inline void ede3Blocks(const DES_CTX* ctx, const u8* in, u8* out) {
    u32 l[N], r[N];
    enter(in, l, r);
    rounds(ctx->ks1, l, r);
    rounds(ctx->ks2, r, l);
    rounds(ctx->ks3, l, r);
    leave(l, r, out);
}

inline void desBlock(const u32* ks, const u8* in, u8* out) {
    desBlocks<1>(ks, in, out);
}

inline void ede3Block(const DES_CTX* ctx, const u8* in, u8* out) {
    ede3Blocks<1>(ctx, in, out);
}

// Runs blocks.operator()<N>(in, out) over length bytes of whole blocks: four at a time while they
// last, then two, then one.
template <typename Blocks>
inline void inBatches(const u8* in, u8* out, u32 length, Blocks blocks) {
    u32 i = 0;
    for (; length - i >= 32; i += 32) {
        blocks.template operator()<4>(in + i, out + i);
    }
    if (length - i >= 16) {
        blocks.template operator()<2>(in + i, out + i);
        i += 16;
    }
    if (length - i >= 8) {
        blocks.template operator()<1>(in + i, out + i);
    }
}

inline void xor8(u8* dst, const u8* src) {
    u64 a, b;
    std::memcpy(&a, dst, 8);
    std::memcpy(&b, src, 8);
    a ^= b;
    std::memcpy(dst, &a, 8);
}

// CBC decryption of N blocks at once: each deciphered block XOR the cipher block before it.
template <std::size_t N, typename Decipher>
inline void cbcDecrypt(DES_CTX* ctx, const u8* in, u8* out, Decipher decipher) {
    u8 cipher[8 * N];
    std::memcpy(cipher, in, sizeof cipher);  // in and out may be the same buffer
    decipher(cipher, out);
    xor8(out, ctx->chain);
    for (std::size_t j = 1; j < N; ++j) {
        xor8(out + 8 * j, cipher + 8 * (j - 1));
    }
    std::memcpy(ctx->chain, cipher + 8 * (N - 1), 8);
}

bool keepsIv(int mode) {
    return mode != DES_MODE_ECB && mode != DES_MODE_EDE3_ECB && mode != DES_MODE_EDE2_ECB;
}

bool isMacRoutine(DES_Routine routine) {
    return routine == &DES_MAC8 || routine == &DES2_MAC8;
}

int run(DES_CTX* ctx, u32 wanted, u8* out, u32* outLen, u32 capacity, const u8* in, u32 inLen) {
    if (ctx == nullptr || inLen % 8 != 0 || capacity < inLen || ctx->direction != wanted ||
        ctx->routine == nullptr) {
        return -1;
    }
    // A MAC writes 8 bytes even for empty input.
    if (isMacRoutine(ctx->routine) && capacity < 8) {
        return -1;
    }
    if ((inLen > 0 && in == nullptr) || out == nullptr) {
        return -1;
    }
    ctx->routine(ctx, out, in, inLen);
    if (outLen != nullptr) {
        *outLen = inLen;
    }
    return 0;
}

}  // namespace

void DES_KeySchedule(u32 schedule[32], const u8 key[8], u32 direction) {
    const u64 k = load64(key);
    u64 cd = 0;
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        cd |= PC1[nibble][(k >> (60 - 4 * nibble)) & 15];
    }
    u32 c = u32(cd >> 28) & 0x0FFFFFFF;
    u32 d = u32(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kRotations[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        const u64 joined = (u64(c) << 28) | d;
        u32 even = 0, odd = 0;
        for (unsigned slice = 0; slice < 8; ++slice) {
            const PackedKey& k = PC2[slice][(joined >> (49 - 7 * slice)) & 0x7F];
            even |= k.even;
            odd |= k.odd;
        }
        const int slot = direction == DES_ENCRYPT ? round : 15 - round;
        schedule[2 * slot] = even;
        schedule[2 * slot + 1] = odd;
    }
}

void DES_Block(const u32 schedule[32], const u8 in[8], u8 out[8]) {
    desBlock(schedule, in, out);
}

void DES_ECB(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    inBatches(in, out, length, [ctx]<std::size_t N>(const u8* i, u8* o) { desBlocks<N>(ctx->ks1, i, o); });
}

void DES_EDE3ECB(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    inBatches(in, out, length, [ctx]<std::size_t N>(const u8* i, u8* o) { ede3Blocks<N>(ctx, i, o); });
}

void DES_CBCEn(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    for (u32 i = 0; i < length; i += 8) {
        xor8(ctx->chain, in + i);
        desBlock(ctx->ks1, ctx->chain, ctx->chain);
        std::memcpy(out + i, ctx->chain, 8);
    }
}

void DES_CBCDe(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    inBatches(in, out, length, [ctx]<std::size_t N>(const u8* i, u8* o) {
        cbcDecrypt<N>(ctx, i, o, [ctx](const u8* c, u8* p) { desBlocks<N>(ctx->ks1, c, p); });
    });
}

void DES_EDE3CBCEn(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    for (u32 i = 0; i < length; i += 8) {
        xor8(ctx->chain, in + i);
        ede3Block(ctx, ctx->chain, ctx->chain);
        std::memcpy(out + i, ctx->chain, 8);
    }
}

void DES_EDE3CBCDe(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    inBatches(in, out, length, [ctx]<std::size_t N>(const u8* i, u8* o) {
        cbcDecrypt<N>(ctx, i, o, [ctx](const u8* c, u8* p) { ede3Blocks<N>(ctx, c, p); });
    });
}

void DES_MAC8(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    for (u32 i = 0; i < length; i += 8) {
        xor8(ctx->chain, in + i);
        desBlock(ctx->ks1, ctx->chain, ctx->chain);
    }
    std::memcpy(out, ctx->chain, 8);
}

void DES2_MAC8(DES_CTX* ctx, u8* out, const u8* in, u32 length) {
    for (u32 i = 0; i < length; i += 8) {
        xor8(ctx->chain, in + i);
        desBlock(ctx->ks1, ctx->chain, ctx->chain);
    }
    desBlock(ctx->ks2, ctx->chain, ctx->chain);
    desBlock(ctx->ks3, ctx->chain, ctx->chain);
    std::memcpy(out, ctx->chain, 8);
}

int DES_Init(DES_CTX* ctx,
             const u8* key,
             u32 /*keyLength*/,
             const u8* iv,
             int mode,
             u32 encrypt,
             u32 /*reserved*/) {
    if (ctx == nullptr || key == nullptr || mode < 0 || mode > 9) {
        return -1;
    }
    if (keepsIv(mode) && iv == nullptr) {
        return -1;
    }
    ctx->direction = encrypt != 0 ? DES_ENCRYPT : DES_DECRYPT;
    if (keepsIv(mode)) {
        std::memcpy(ctx->chain, iv, 8);
    }
    const u8* k1 = key;
    const u8* k2 = key + 8;
    const u8* k3 = key + 16;
    const bool enc = ctx->direction == DES_ENCRYPT;
    const u32 e = DES_ENCRYPT, d = DES_DECRYPT;
    switch (mode) {
        case DES_MODE_ECB:
        case DES_MODE_CBC:
            DES_KeySchedule(ctx->ks1, k1, enc ? e : d);
            if (mode == DES_MODE_ECB) {
                ctx->routine = &DES_ECB;
            } else {
                ctx->routine = enc ? &DES_CBCEn : &DES_CBCDe;
            }
            break;
        case DES_MODE_EDE3_ECB:
        case DES_MODE_EDE3_CBC:
        case DES_MODE_EDE2_ECB:
        case DES_MODE_EDE2_CBC: {
            const bool twoKey = mode >= DES_MODE_EDE2_ECB;
            DES_KeySchedule(ctx->ks1, enc || twoKey ? k1 : k3, enc ? e : d);
            DES_KeySchedule(ctx->ks2, k2, enc ? d : e);
            if (twoKey) {
                std::memcpy(ctx->ks3, ctx->ks1, sizeof ctx->ks3);  // K1 again, same direction
            } else {
                DES_KeySchedule(ctx->ks3, enc ? k3 : k1, enc ? e : d);
            }
            if (mode == DES_MODE_EDE3_ECB || mode == DES_MODE_EDE2_ECB) {
                ctx->routine = &DES_EDE3ECB;
            } else {
                ctx->routine = enc ? &DES_EDE3CBCEn : &DES_EDE3CBCDe;
            }
            break;
        }
        case DES_MODE_MAC:
        case DES_MODE_MAC_ALT:
            DES_KeySchedule(ctx->ks1, k1, e);
            ctx->routine = &DES_MAC8;
            break;
        default:  // the X9.19 retail MAC
            DES_KeySchedule(ctx->ks1, k1, e);
            DES_KeySchedule(ctx->ks2, k2, d);
            std::memcpy(ctx->ks3, ctx->ks1, sizeof ctx->ks3);
            ctx->routine = &DES2_MAC8;
            break;
    }
    return 0;
}

DES_CTX* DES_Create(const u8* key, const u8* iv, int mode, bool encrypt) {
    DesContextPtr ctx;
    try {
        ctx.reset(std::make_unique<DES_CTX>().release());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (DES_Init(ctx.get(), key, 0, iv, mode, encrypt ? 1 : 0, 0) != 0) {
        return nullptr;
    }
    return ctx.release();
}

void DES_Destroy(DES_CTX* ctx, bool release) {
    if (ctx == nullptr) {
        return;
    }
    explicit_bzero(ctx, sizeof *ctx);
    if (release) {
        std::unique_ptr<DES_CTX> owned(ctx);
    }
}

int DES_Encrypt(DES_CTX* ctx, u8* out, u32* outLen, u32 capacity, const u8* in, u32 inLen) {
    return run(ctx, DES_ENCRYPT, out, outLen, capacity, in, inLen);
}

int DES_Decrypt(DES_CTX* ctx, u8* out, u32* outLen, u32 capacity, const u8* in, u32 inLen) {
    return run(ctx, DES_DECRYPT, out, outLen, capacity, in, inLen);
}

int PAD80(u8* buffer, int length) {
    buffer[length++] = 0x80;
    while (length % 8 != 0) {
        buffer[length++] = 0;
    }
    return length;
}

int PAD80_OPT(u8* buffer, int length) {
    return length % 8 == 0 ? length : PAD80(buffer, length);
}

namespace {

// The shared body of both wrappers: pad, map the mode, run once, release.
int symCrypt(u8* buffer,
             u8* out,
             int mode,
             u32 length,
             const u8* key,
             const u8* iv,
             int ecbMode,
             int cbcMode,
             int macMode) {
    if (length % 8 != 0) {
        if (mode == SYM_ECB_DECRYPT || mode == SYM_CBC_DECRYPT) {
            return -3;
        }
        if (buffer == nullptr || length > 0x7FFFFFF0u) {
            return -2;
        }
        length = u32(PAD80(buffer, int(length)));
    }
    int engineMode;
    bool encrypt = true;
    switch (mode) {
        case SYM_ECB_ENCRYPT:
        case SYM_ECB_DECRYPT:
            engineMode = ecbMode;
            encrypt = mode == SYM_ECB_ENCRYPT;
            break;
        case SYM_CBC_ENCRYPT:
        case SYM_CBC_DECRYPT:
            engineMode = cbcMode;
            encrypt = mode == SYM_CBC_ENCRYPT;
            break;
        case SYM_MAC:
        case SYM_MAC_ALSO:
            engineMode = macMode;
            break;
        default:
            return -2;
    }
    DesContextPtr ctx(DES_Create(key, iv, engineMode, encrypt));
    if (!ctx) {
        return -2;
    }
    const u32 capacity = length + 8;
    const int rc = encrypt ? DES_Encrypt(ctx.get(), out, nullptr, capacity, buffer, length)
                           : DES_Decrypt(ctx.get(), out, nullptr, capacity, buffer, length);
    return rc == 0 ? 0 : -2;
}

}  // namespace

int SYM_CRYPT(u8* buffer, u8* out, int mode, int length, const u8 key[8], const u8 iv[8]) {
    if (length < 0) {
        return -2;
    }
    return symCrypt(buffer, out, mode, u32(length), key, iv, DES_MODE_ECB, DES_MODE_CBC, DES_MODE_MAC);
}

int SYM_CRYPT2(u8* buffer, u8* out, int mode, u32 length, const u8 k1[8], const u8 k2[8], const u8 iv[8]) {
    u8 key[16] = {};
    if (k1 != nullptr && k2 != nullptr) {
        std::memcpy(key, k1, 8);
        std::memcpy(key + 8, k2, 8);
    }
    const int rc = symCrypt(buffer, out, mode, length, k1 != nullptr && k2 != nullptr ? key : nullptr, iv,
                            DES_MODE_EDE2_ECB, DES_MODE_EDE2_CBC, DES_MODE_X919_MAC);
    explicit_bzero(key, sizeof key);
    return rc;
}
