// Digests, block ciphers and random bytes on the system's own buffer types.
#pragma once

#include "foundation/bytearray.h"

// Mode argument of the cipher wrappers.
enum CipherMode : int {
    CIPHER_ECB_ENCRYPT = 1,
    CIPHER_ECB_DECRYPT = 2,
    CIPHER_CBC_ENCRYPT = 3,
    CIPHER_CBC_DECRYPT = 4,
};

inline constexpr u32 kMd5Size = 16;
inline constexpr u32 kSha1Size = 20;
inline constexpr u32 kSha256Size = 32;
inline constexpr u32 kSha384Size = 48;
inline constexpr u32 kSha512Size = 64;
inline constexpr u32 kSm3Size = 32;

// Triple DES over the first `size` bytes of data: a 16-byte key is two-key (K1 K2 K1), a
// 24-byte key three-key. -1 (out unchanged) when size is not a multiple of 8 or exceeds the
// data, the key is neither 16 nor 24 bytes, the mode is not 1 to 4, or a CBC mode has an IV
// other than 8 bytes. Otherwise out is replaced by the size bytes of result; 0.
int Crypt_Des3(ByteArray& out,
               CipherMode mode,
               const ByteArray& data,
               u32 size,
               const ByteArray& key,
               const ByteArray& iv);

// SM4 over the whole data. -1 (out unchanged) when the data length is not a multiple of 16,
// the key is not 16 bytes, the mode is not 1 to 4, a CBC mode has an IV other than 16 bytes,
// or out cannot hold the result. Otherwise out is replaced by the result; 0.
int Crypt_Sm4(FixedBuffer& out,
              CipherMode mode,
              const ByteArray& data,
              const ByteArray& key,
              const ByteArray& iv);

// MD5 of the first `count` bytes of data into out; -1 when the data hold fewer bytes.
int Hash_Md5(ByteArray& out, const ByteArray& data, u32 count);

// Digest of all the data into out. -1 for empty data; -2 (out untouched) when out's capacity
// is below the digest size; 0.
int Hash_Sha1(FixedBuffer& out, const ByteArray& data);
int Hash_Sha256(FixedBuffer& out, const ByteArray& data);
int Hash_Sha384(FixedBuffer& out, const ByteArray& data);
int Hash_Sha512(FixedBuffer& out, const ByteArray& data);
int Hash_Sm3(FixedBuffer& out, const ByteArray& data);

// Sets each of count bytes to a uniformly random value from 0 to 254 (never 255), from the
// system's generator.
void Random_Fill(u8* buffer, int count);

// count random bytes (full range) into out, which is cleared first: Random_Fill's bytes XORed
// with the process's DRBG (foundation/random.h). -1 for a count below 1 (out unchanged); -1 with
// out cleared when the generator fails, count exceeds what it gives in one call (1024), or out
// cannot hold count bytes. Safe from any thread and in a forked child.
int Random_Generate(int count, FixedBuffer& out);
