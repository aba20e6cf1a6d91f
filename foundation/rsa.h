// RSA on byte strings: the public operation that the key access library uses, key
// generation and the CRT private operation (tests and the virtual key), and PKCS#1 v1.5
// block formatting.
//
// Byte order: the RSA class takes and gives big-endian strings. RSAPublicOperation,
// Rsa_PublicRaw and the finished blocks of Pkcs1Pad travel least significant byte first,
// the order in which the key commands carry them.
#pragma once

#include "foundation/bignum.h"
#include "foundation/bytearray.h"

// Status codes of RSAPublicOperation.
inline constexpr u32 RSA_OK = 0;
inline constexpr u32 RSA_ERR_KEY = 1028;       // modulus or exponent pointer is null
inline constexpr u32 RSA_ERR_DATA = 1029;      // input not below the modulus
inline constexpr u32 RSA_ERR_LENGTH = 1030;    // input length or output capacity wrong
inline constexpr u32 RSA_ERR_BITS = 1031;      // bits is 0 or above 2048
inline constexpr u32 RSA_ERR_ARGUMENT = 1038;  // key, in or outLen is null
inline constexpr u32 RSA_ERR_MEMORY = 1039;    // scratch space could not be allocated

// 65537 in four bytes, least significant byte first.
inline constexpr u8 kRsaExponent65537[4] = {0x01, 0x00, 0x01, 0x00};

// Key record of RSAPublicOperation; strings least significant byte first.
struct RsaPublicKeyRef {
    u32 bits;            // 1 to 2048; modulus, input and output are bits / 8 bytes
    const u8* modulus;   // bits / 8 bytes
    const u8* exponent;  // exactly 4 bytes
};

// in^e mod n into out (inLen bytes, least significant byte first). *outLen carries the
// capacity in and the length out; a null out asks for the length only. Returns RSA_OK or
// one of the status codes above.
u32 RSAPublicOperation(const RsaPublicKeyRef* key, const u8* in, u32 inLen, u8* out, u32* outLen);

// input^65537 mod modulus for 128- or 256-byte strings of equal length, least significant
// byte first. -1 for other lengths; a status of RSAPublicOperation as it is; 0 with out
// replaced by the result. out is unchanged on every failure.
int Rsa_PublicRaw(const ByteArray& modulus, const ByteArray& input, ByteArray& out);

struct RsaKeyParams {
    u32 bits;          // modulus size; a multiple of 64 for key generation and completion
    u32 exponentFlag;  // non-zero: e = 65537, zero: e = 3 (key generation and completion only)
};

// Big-endian strings owned and sized by the caller.
struct RsaPublicKey {
    u8* exponent;  // 4 bytes
    u8* modulus;   // bits / 8 bytes
};

struct RsaPrivateKey {
    u8* d;         // bits / 8 bytes
    u8* reserved;  // neither read nor written here
    u8* p;         // this and the rest: bits / 16 bytes each
    u8* q;
    u8* dP;    // d mod (p - 1)
    u8* dQ;    // d mod (q - 1)
    u8* qInv;  // q^-1 mod p
};

class RSA {
  public:
    // input^e mod n written big-endian into outLen bytes; -1 (nothing written) when the
    // input is not below the modulus.
    int Encrypt(RsaKeyParams params, RsaPublicKey key, const u8* in, u16 inLen, u8* out, u16 outLen);
    // The CRT private operation; -1 (nothing written) when the input is not below p * q.
    int Decrypt(RsaKeyParams params, RsaPrivateKey key, const u8* in, u16 inLen, u8* out, u16 outLen);
    // From the primes p and q of the private key, fills in e and n of the public key and d,
    // dP, dQ and qInv; swaps p and q when q is the larger, so that p > q afterwards.
    void CompleteKey(RsaKeyParams params, RsaPrivateKey* priv, RsaPublicKey* pub);
    // A fresh key of params.bits bits into the caller's strings.
    void GenerateKeyPair(RsaKeyParams params, RsaPrivateKey priv, RsaPublicKey pub);
};

class PrimeGenerator {
  public:
    // Bytes from 0x41 to 0xEF, uniformly, from the system's strong random source.
    void RandomLetters(u8* bytes, u16 count);
    // A random odd number of n words with its top bit set that passes the sieve and the
    // Fermat test.
    void RandomOdd(u32* number, u16 n);
    // false when one of the odd primes 3 to 251 divides the number.
    bool SieveSmallPrimes(const u32* number, u16 n);
    // 0 when 2^x mod x equals 2 (x passes), non-zero otherwise.
    int FermatTest(const u32* x, u16 n);
    // Primes q, then p, of n words each with their top two bits set and gcd(prime - 1, e) = 1.
    void GeneratePrimePair(u32* p, u32* q, u16 n, const u32* e, u16 en);
};

// Block codes of Pkcs1Pad and Pkcs1Unpad.
enum Pkcs1BlockType : u16 {
    PKCS1_TYPE1_SHA1 = 0x1101,
    PKCS1_TYPE1_MD5 = 0x1102,
    PKCS1_TYPE1_MD2 = 0x1103,
    PKCS1_TYPE1_RAW = 0x1104,
    PKCS1_TYPE1_SHA256 = 0x1105,
    PKCS1_TYPE1_SHA384 = 0x1106,
    PKCS1_TYPE1_SHA512 = 0x1107,
    PKCS1_TYPE2 = 0x2105,
    PKCS1_PAD_8 = 0x2107,
    PKCS1_PAD_16 = 0x2108,
};

// A DigestInfo prefix: the DER header that precedes a digest in a type 01 block.
struct DigestInfoPrefix {
    Pkcs1BlockType type;
    u8 length;
    u8 bytes[19];
    u8 digestLength;
};

inline constexpr DigestInfoPrefix kDigestInfoPrefixes[] = {
    {PKCS1_TYPE1_SHA1,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
     20},
    {PKCS1_TYPE1_MD5,
     18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10},
     16},
    {PKCS1_TYPE1_MD2,
     18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x10},
     16},
    {PKCS1_TYPE1_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20},
     32},
    {PKCS1_TYPE1_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30},
     48},
    {PKCS1_TYPE1_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40},
     64},
};

// Formats the first dataLen bytes of buf into a block of blockLen bytes (type 01 and 02:
// then reversed, least significant byte first) or appends block-cipher padding (0x2107,
// 0x2108: to a multiple of 8 or 16, not reversed). buf is left unchanged for an unknown code
// and when the block does not fit blockLen (type 01 and 02 need room for 00 BT, eight
// padding bytes, 00, the prefix and the data).
void Pkcs1Pad(u8* buf, int dataLen, u16 blockLen, Pkcs1BlockType type);

// Checks the block of blockLen bytes (least significant byte first) against the code and
// moves its data, in natural order, to the start of buf with their length in *outLen; 0.
// -1 for a malformed block, buf unchanged.
int Pkcs1Unpad(u8* buf, int blockLen, u16* outLen, Pkcs1BlockType type);

// Reverses count bytes in place.
void ReverseBlock(u8* bytes, u32 count);
