// SM4 block cipher (GB/T 32907): key schedule, ECB and CBC.
#pragma once

#include <cstdint>

struct SM4_CTX {
    int mode;              // 1 after either key schedule; the block functions ignore it
    std::uint64_t rk[32];  // round keys in the order the rounds use them
};

inline constexpr unsigned kSm4BlockSize = 16;

void SM4_SetKeyEnc(SM4_CTX* ctx, const std::uint8_t key[16]);
// Round keys reversed, so that the same block function deciphers.
void SM4_SetKeyDec(SM4_CTX* ctx, const std::uint8_t key[16]);
void SM4_ExpandKey(std::uint64_t rk[32], const std::uint8_t key[16]);

// Both run over the whole 16-byte blocks of `length` bytes (a trailing partial block is left
// alone); in and out may be the same buffer. `mode` is not read by ECB, which enciphers or
// deciphers as the key schedule was made.
void SM4_CryptEcb(const SM4_CTX* ctx, int mode, int length, const std::uint8_t* in, std::uint8_t* out);
// mode 1 enciphers, anything else deciphers; iv holds the chaining value for a following call.
void SM4_CryptCbc(const SM4_CTX* ctx,
                  int mode,
                  int length,
                  std::uint8_t iv[16],
                  const std::uint8_t* in,
                  std::uint8_t* out);
