/*
 * Implements the SM4 block cipher in ECB and CBC over whole 16-byte blocks. SM4_ExpandKey derives
 * 32 round keys into the context, and SM4_SetKeyDec stores them in reverse. SM4_Block runs the
 * same rounds in both directions, so the key setter decides which way a context works. Round
 * lookups use four compile-time tables that fold the S-box and linear map together. ECB passes
 * four blocks at a time to SM4_Block4, and CBC writes its chaining value back into the caller's
 * iv.
 */
#include "foundation/sm4.h"

#include <string.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u8 SboxTable[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

// The key-schedule constants: byte j of CK[i] is (4i + j) * 7 mod 256.
constexpr std::array<u64, 32> CK = [] {
    // Example: CK[0] has bytes 0, 7, 14, 21, giving 0x00070E15, and CK[1] is 0x1C232A31. Only the
    // low 32 bits of each u64 are set or used.
    std::array<u64, 32> ck{};
    for (u32 i = 0; i < 32; ++i) {
        u32 w = 0;
        for (u32 j = 0; j < 4; ++j) {
            w = (w << 8) | (((4 * i + j) * 7) & 0xFF);
        }
        ck[i] = w;
    }
    return ck;
}();

constexpr u32 FK[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr u32 L(u32 b) {
    return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}

// The round's S-box layer and linear map folded into four tables, one per input byte
// (most significant first).
constexpr std::array<std::array<u32, 256>, 4> kT = [] {
    std::array<std::array<u32, 256>, 4> t{};
    for (u32 x = 0; x < 256; ++x) {
        const u32 s = SboxTable[x];
        // L is linear over xor and the S-box acts byte by byte, so L of the substituted word is
        // the xor of L applied to each substituted byte in its own position, which is how T below
        // combines the tables.
        t[0][x] = L(s << 24);
        t[1][x] = L(s << 16);
        t[2][x] = L(s << 8);
        t[3][x] = L(s);
    }
    return t;
}();

// Fails the build if any S-box value repeats.
static_assert(
    [] {
        bool seen[256] = {};
        for (u8 s : SboxTable) {
            if (seen[s]) {
                return false;
            }
            seen[s] = true;
        }
        return true;
    }(),
    "the S-box is a permutation");

inline u32 load32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

inline void store32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

inline u32 T(u32 x) {
    return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xFF] ^ kT[2][(x >> 8) & 0xFF] ^ kT[3][x & 0xFF];
}

// The key schedule uses the other linear map, b ^ (b <<< 13) ^ (b <<< 23), so it cannot use kT and
// substitutes byte by byte.
inline u32 Tkey(u32 x) {
    const u32 b = (u32(SboxTable[x >> 24]) << 24) | (u32(SboxTable[(x >> 16) & 0xFF]) << 16) |
                  (u32(SboxTable[(x >> 8) & 0xFF]) << 8) | u32(SboxTable[x & 0xFF]);
    return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
}

// Four rounds with the state words renamed instead of shifted.
#define SM4_ROUNDS4(x0, x1, x2, x3, i)        \
    x0 ^= T(x1 ^ x2 ^ x3 ^ u32(rk[(i) + 0])); \
    x1 ^= T(x2 ^ x3 ^ x0 ^ u32(rk[(i) + 1])); \
    x2 ^= T(x3 ^ x0 ^ x1 ^ u32(rk[(i) + 2])); \
    x3 ^= T(x0 ^ x1 ^ x2 ^ u32(rk[(i) + 3]))

void SM4_Block(const u64 rk[32], const u8 in[16], u8 out[16]) {
    // Round keys are cut to 32 bits by the u32 casts in the rounds.
    u32 x0 = load32(in), x1 = load32(in + 4), x2 = load32(in + 8), x3 = load32(in + 12);
    for (int i = 0; i < 32; i += 4) {
        SM4_ROUNDS4(x0, x1, x2, x3, i);
    }
    // After 32 rounds x0 to x3 hold X32 to X35, and the output writes them in reverse, X35 first.
    store32(out, x3);
    store32(out + 4, x2);
    store32(out + 8, x1);
    store32(out + 12, x0);
}

// Four independent blocks interleaved, so that their table lookups overlap.
void SM4_Block4(const u64 rk[32], const u8 in[64], u8 out[64]) {
    // All sixteen words are loaded before anything is stored, so in and out may be the same
    // buffer.
    u32 a0 = load32(in), a1 = load32(in + 4), a2 = load32(in + 8), a3 = load32(in + 12);
    u32 b0 = load32(in + 16), b1 = load32(in + 20), b2 = load32(in + 24), b3 = load32(in + 28);
    u32 c0 = load32(in + 32), c1 = load32(in + 36), c2 = load32(in + 40), c3 = load32(in + 44);
    u32 d0 = load32(in + 48), d1 = load32(in + 52), d2 = load32(in + 56), d3 = load32(in + 60);
    for (int i = 0; i < 32; i += 4) {
        SM4_ROUNDS4(a0, a1, a2, a3, i);
        SM4_ROUNDS4(b0, b1, b2, b3, i);
        SM4_ROUNDS4(c0, c1, c2, c3, i);
        SM4_ROUNDS4(d0, d1, d2, d3, i);
    }
    store32(out, a3), store32(out + 4, a2), store32(out + 8, a1), store32(out + 12, a0);
    store32(out + 16, b3), store32(out + 20, b2), store32(out + 24, b1), store32(out + 28, b0);
    store32(out + 32, c3), store32(out + 36, c2), store32(out + 40, c1), store32(out + 44, c0);
    store32(out + 48, d3), store32(out + 52, d2), store32(out + 56, d1), store32(out + 60, d0);
}

#undef SM4_ROUNDS4

// Whole blocks only: a trailing partial block would be read and written past the caller's buffers.
inline std::size_t wholeBlocks(int length) {
    // Example: length 40 gives 2 blocks, and its last 8 bytes are neither read nor written; zero
    // or negative lengths process nothing.
    return length > 0 ? std::size_t(length) / 16 : 0;
}

}  // namespace

void SM4_ExpandKey(u64 rk[32], const u8 key[16]) {
    u32 k[36];
    for (int i = 0; i < 4; ++i) {
        // The key is xored with FK first; each round key k[i + 4] then depends on the four words
        // before it and CK[i].
        k[i] = load32(key + 4 * i) ^ FK[i];
    }
    for (int i = 0; i < 32; ++i) {
        k[i + 4] = k[i] ^ Tkey(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ u32(CK[i]));
        rk[i] = k[i + 4];
    }
    // explicit_bzero wipes the intermediate key words in a way the compiler may not remove as a
    // dead store.
    explicit_bzero(k, sizeof k);
}

void SM4_SetKeyEnc(SM4_CTX* ctx, const u8 key[16]) {
    ctx->mode = 1;
    SM4_ExpandKey(ctx->rk, key);
}

void SM4_SetKeyDec(SM4_CTX* ctx, const u8 key[16]) {
    ctx->mode = 1;
    SM4_ExpandKey(ctx->rk, key);
    // Swapping i with 31 - i for i below 16 reverses all 32 keys exactly once, and decryption is
    // the same round sequence in that order.
    for (int i = 0; i < 16; ++i) {
        std::swap(ctx->rk[i], ctx->rk[31 - i]);
    }
}

void SM4_CryptEcb(const SM4_CTX* ctx, int /*mode*/, int length, const u8* in, u8* out) {
    // The mode argument is ignored, since the direction comes from the keys. Groups of four go
    // first, then up to three single blocks: seven blocks are one group plus three.
    std::size_t n = wholeBlocks(length);
    for (; n >= 4; n -= 4, in += 64, out += 64) {
        SM4_Block4(ctx->rk, in, out);
    }
    for (; n > 0; --n, in += 16, out += 16) {
        SM4_Block(ctx->rk, in, out);
    }
}

void SM4_CryptCbc(const SM4_CTX* ctx, int mode, int length, u8 iv[16], const u8* in, u8* out) {
    std::size_t n = wholeBlocks(length);
    u8 chain[16];
    std::memcpy(chain, iv, 16);
    // Mode 1 encrypts and any other value decrypts. The keys must come from the matching setter,
    // because SM4_Block applies them in stored order.
    if (mode == 1) {
        for (; n > 0; --n, in += 16, out += 16) {
            for (int i = 0; i < 16; ++i) {
                // Xors the plaintext into the previous ciphertext, or into iv for the first block,
                // and encrypts in place. In is read before out is written, so the two may
                // coincide.
                chain[i] ^= in[i];
            }
            SM4_Block(ctx->rk, chain, chain);
            std::memcpy(out, chain, 16);
        }
    } else {
        u8 cipher[16];
        for (; n > 0; --n, in += 16, out += 16) {
            std::memcpy(cipher, in, 16);  // in and out may be the same block
            SM4_Block(ctx->rk, cipher, out);
            for (int i = 0; i < 16; ++i) {
                out[i] ^= chain[i];
            }
            // The saved ciphertext is the chain value for the next block.
            std::memcpy(chain, cipher, 16);
        }
    }
    // Writing the last ciphertext back into iv lets a later call continue the same chain; with no
    // whole blocks, iv is unchanged.
    std::memcpy(iv, chain, 16);
}
