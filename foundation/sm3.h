// SM3 digest (GB/T 32905) in streaming form, and the two digests an SM2 signature is
// computed over: the identity digest Z and e = SM3(Z || M).
#pragma once

#include <cstdint>

// Streaming context. `blocks` counts the 64-byte blocks already compressed.
typedef struct _SM3_CTX {
    std::uint8_t block[64];
    std::uint32_t fill;
    std::uint32_t blocks;
    std::uint32_t V[8];
} SM3_CTX;

inline constexpr unsigned kSm3DigestSize = 32;

// Largest identity whose bit length fits the 16-bit ENTL field.
inline constexpr std::uint16_t kSm2MaxIdLength = 8191;

void SM3_Init(SM3_CTX* ctx);
void SM3_Update(SM3_CTX* ctx, const std::uint8_t* data, std::uint32_t length);
// Writes the digest; the context must be started again with SM3_Init before reuse.
void SM3_Final(std::uint8_t out[32], SM3_CTX* ctx);
// Copies out the chaining value (big-endian), the buffered bytes and their count, and the
// bit count of the compressed blocks, which it also returns.
std::uint64_t SM3_ExportState(const SM3_CTX* ctx,
                              std::uint8_t chainOut[32],
                              std::uint8_t* bufferedOut,
                              int* fillOut,
                              std::uint64_t* bitCountOut);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA). -1 for a null pointer or an
// identity longer than kSm2MaxIdLength bytes; 0 otherwise.
int SM2_ComputeZ(const std::uint8_t* id,
                 std::uint16_t idLength,
                 const std::uint8_t xA[32],
                 const std::uint8_t yA[32],
                 std::uint8_t zOut[32]);
// e = SM3(Z || message). -1 for a null pointer; 0 otherwise.
int SM2_HashMessage(const std::uint8_t z[32],
                    const std::uint8_t* message,
                    std::uint32_t length,
                    std::uint8_t eOut[32]);
