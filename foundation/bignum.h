// Multi-precision unsigned integers: arrays of 32-bit words, least significant word first,
// with the word count passed alongside. The routines never allocate their operands; scratch
// space lives for one call and is wiped before it is released (it may hold key material).
#pragma once

#include <cstdint>

#include "foundation/bytearray.h"

using u16 = std::uint16_t;

// Arguments named a are outputs, b, c, d inputs, n a word count. Every routine except
// ShiftLeft and ShiftRight accepts an output that is the same array as one of its inputs.
// Routines read and write exactly the words their counts give.
class BigNum {
  public:
    void SetZero(u32* a, u16 n);
    // 1 when all n words are zero (also for n = 0), else 0.
    int IsZero(const u32* a, u16 n);
    // Significant bits of w: 0 for 0, else index of the highest set bit plus one.
    u16 WordBits(u32 w);
    // Significant words of a: index of the highest non-zero word plus one, 0 for zero.
    u16 Digits(const u32* a, u16 n);
    void Copy(u32* a, const u32* b, u16 n);

    // a = b + c mod 2^(32n); returns the carry (0 or 1).
    u32 Add(u32* a, const u32* b, const u32* c, u16 n);
    // a = b - c mod 2^(32n); returns the borrow (0 or 1).
    u32 Sub(u32* a, const u32* b, const u32* c, u16 n);
    void INC(u32* a, u16 n);
    void DEC(u32* a, u16 n);
    // 1, 0 or -1 as a is above, equal to or below b.
    int Compare(const u32* a, const u32* b, u16 n);

    // For s below 32: a = b << s within n words, returning the bits pushed out of the top
    // word in the low bits. For larger s: returns 0 and writes nothing. a and b must differ.
    u32 ShiftLeft(u32* a, const u32* b, u16 s, u16 n);
    // For s below 32: a = b >> s, returning the bits pushed out of the bottom word in the
    // high bits. For larger s: returns 0 and writes nothing. a and b must differ.
    u32 ShiftRight(u32* a, const u32* b, u16 s, u16 n);
    // a ^= b word by word.
    void Xor(u32* a, const u32* b, u16 n);

    // a[0..1] = the 64-bit product b * c, low word first.
    void Mul(u32* a, u32 b, u32 c);
    // a = b + w * c over n words; returns the word carried out. Writes nothing for w or n 0.
    u32 AddMulWord(u32* a, const u32* b, u32 w, const u32* c, u16 n);
    // a = b - w * c over n words; returns the word borrowed out. Writes nothing for w or n 0.
    u32 SubMulWord(u32* a, const u32* b, u32 w, const u32* c, u16 n);
    // a (2n words) = b * c.
    void Mult(u32* a, const u32* b, const u32* c, u16 n);
    // *q = floor(b / w) for the two-word b (low, high), also returned. Requires the top bit
    // of w set and b's high word below w.
    u32 Div(u32* q, const u32* b, u32 w);

    // a (cn words) = c div d, r (dn words) = c mod d. Writes nothing when d is zero.
    void DivMod(u32* a, u32* r, const u32* c, u16 cn, const u32* d, u16 dn);
    // r (dn words) = b mod d.
    void Mod(u32* r, const u32* b, u16 bn, const u32* d, u16 dn);
    // a = b * c mod d, all n words.
    void ModMult(u32* a, const u32* b, const u32* c, const u32* d, u16 n);
    // a (dn words) = b^c mod d, b of dn words, c of cn words. An exponent of zero gives 1.
    void ModExp(u32* a, const u32* b, const u32* c, u16 cn, const u32* d, u16 dn);
    // a = b^-1 mod c; requires gcd(b, c) = 1.
    void ModInv(u32* a, const u32* b, const u32* c, u16 n);
    // a = gcd(b, c).
    void gcd(u32* a, const u32* b, const u32* c, u16 n);

    // a (n words) = the big-endian string of len bytes; requires len <= 4n.
    void Decode(u16 len, const u8* bytes, u16 n, u32* a);
    // a (n words) into len big-endian bytes: the top bytes that do not fit are dropped, the
    // leading bytes no word reaches are zero.
    void Encode(u16 n, const u32* a, u16 len, u8* bytes);
    // Adds c to the big-endian string, carrying towards its first byte (mod 256^len).
    void AddByte(u8* bytes, u16 len, u8 c);
};
