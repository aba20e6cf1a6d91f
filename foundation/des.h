// DES engine (FIPS 46) with single and triple DES in ECB and CBC, the single-DES CBC-MAC and
// the ANSI X9.19 retail MAC, the ISO/IEC 9797-1 method-2 padding and the one-call wrappers
// used by the secure channel and the secure PIN field.
#pragma once

#include <cstdint>
#include <memory>

enum DES_Direction : std::uint32_t {
    DES_ENCRYPT = 0x5555,
    DES_DECRYPT = 0xAAAA,
};

enum DES_Mode : int {
    DES_MODE_ECB = 0,
    DES_MODE_CBC = 1,
    DES_MODE_EDE3_ECB = 2,  // three-key triple DES
    DES_MODE_EDE3_CBC = 3,
    DES_MODE_EDE2_ECB = 4,  // two-key triple DES (K1, K2, K1)
    DES_MODE_EDE2_CBC = 5,
    DES_MODE_MAC = 6,  // single-DES CBC-MAC (6 and 7)
    DES_MODE_MAC_ALT = 7,
    DES_MODE_X919_MAC = 8,  // ANSI X9.19 retail MAC (8 and 9)
    DES_MODE_X919_MAC_ALT = 9,
};

struct DES_CTX;
using DES_Routine = void (*)(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);

struct DES_CTX {
    std::uint32_t ks1[32];
    std::uint32_t ks2[32];
    std::uint32_t ks3[32];
    std::uint8_t chain[8];  // the IV, then the running CBC or MAC value
    std::uint32_t direction;
    DES_Routine routine;
};

// The 16 round keys of `key` (parity bits ignored), forward for DES_ENCRYPT, reversed otherwise.
void DES_KeySchedule(std::uint32_t schedule[32], const std::uint8_t key[8], std::uint32_t direction);
// One block; in and out may be the same.
void DES_Block(const std::uint32_t schedule[32], const std::uint8_t in[8], std::uint8_t out[8]);

// -1 for a null context or key, a mode outside 0 to 9, or a null IV for a mode that keeps one.
// keyLength is not read: the mode decides how many key bytes (8, 16 or 24) are used.
int DES_Init(DES_CTX* ctx,
             const std::uint8_t* key,
             std::uint32_t keyLength,
             const std::uint8_t* iv,
             int mode,
             std::uint32_t encrypt,
             std::uint32_t reserved);
DES_CTX* DES_Create(const std::uint8_t* key, const std::uint8_t* iv, int mode, bool encrypt);
// Zeroes the context; releases it (it must come from DES_Create) when asked.
void DES_Destroy(DES_CTX* ctx, bool release);

// -1 when inLen is not a multiple of 8, the context is null, the capacity is below inLen (below
// 8 for the MAC modes), or the context was made for the other direction. *outLen receives inLen.
int DES_Encrypt(DES_CTX* ctx,
                std::uint8_t* out,
                std::uint32_t* outLen,
                std::uint32_t capacity,
                const std::uint8_t* in,
                std::uint32_t inLen);
int DES_Decrypt(DES_CTX* ctx,
                std::uint8_t* out,
                std::uint32_t* outLen,
                std::uint32_t capacity,
                const std::uint8_t* in,
                std::uint32_t inLen);

// Owning handle for DES_Create's contexts.
struct DesContextDeleter {
    void operator()(DES_CTX* ctx) const { DES_Destroy(ctx, true); }
};
using DesContextPtr = std::unique_ptr<DES_CTX, DesContextDeleter>;

// Mode routines (context, out, in, length), length a multiple of 8.
void DES_ECB(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);
void DES_EDE3ECB(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);
void DES_CBCEn(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);
void DES_CBCDe(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);
void DES_EDE3CBCEn(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);
void DES_EDE3CBCDe(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);
void DES_MAC8(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);
void DES2_MAC8(DES_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::uint32_t length);

// ISO/IEC 9797-1 padding method 2: 0x80 then zeros up to the next multiple of 8; always adds
// 1 to 8 bytes. Returns the new length; the buffer needs room for it.
int PAD80(std::uint8_t* buffer, int length);
// As PAD80, but aligned data is left as it is.
int PAD80_OPT(std::uint8_t* buffer, int length);

// The modes of the one-call wrappers.
enum SymCryptMode : int {
    SYM_ECB_ENCRYPT = 1,
    SYM_ECB_DECRYPT = 2,
    SYM_CBC_ENCRYPT = 3,
    SYM_CBC_DECRYPT = 4,
    SYM_MAC = 5,       // the MAC (8 bytes to out)
    SYM_MAC_ALSO = 6,  // the same MAC
};

// One-call wrappers, in one of the SymCryptMode modes. Unaligned input is padded in place (the
// buffer needs room for 8 more bytes), except for the decrypting modes, which return -3. A bad
// mode or an engine failure returns -2; out receives the padded length (8 bytes for a MAC); 0 on
// success.
// SYM_CRYPT: single DES with an 8-byte key; the MAC is the single-DES CBC-MAC.
int SYM_CRYPT(std::uint8_t* buffer,
              std::uint8_t* out,
              int mode,
              int length,
              const std::uint8_t key[8],
              const std::uint8_t iv[8]);
// SYM_CRYPT2: two-key triple DES with K1 || K2; the MAC is the ANSI X9.19 retail MAC.
int SYM_CRYPT2(std::uint8_t* buffer,
               std::uint8_t* out,
               int mode,
               std::uint32_t length,
               const std::uint8_t k1[8],
               const std::uint8_t k2[8],
               const std::uint8_t iv[8]);
