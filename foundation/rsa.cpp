/*
 * RSA built on big-number words: key generation and key completion, the public operation and the
 * CRT private operation on big-endian strings, a public operation on least-significant-byte-first
 * strings, and PKCS#1 v1.5 and byte-count padding. RSAPublicOperation and Rsa_PublicRaw reverse
 * their strings, call RSA::Encrypt and reverse the result back. GenerateKeyPair draws two primes
 * with PrimeGenerator, swaps them so q is not larger than p, and hands them to FinishKey, which
 * CompleteKey also uses for a key given only by its primes. Prime candidates come from Random_Fill
 * through RandomLetters and are stepped by 4 until the small-prime sieve and the base-2 Fermat
 * test pass. Scratch numbers live in Wiped buffers, so they are zeroed when each call returns.
 */
#include "foundation/rsa.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "foundation/crypto.h"

namespace {

// Heap scratch that is wiped before release: inputs of the public operation are session keys
// and PIN blocks, and the private operation handles the primes.
template <typename T>
class Wiped {
  public:
    // A count of zero still gets one element, so data() always points at real storage. Every
    // element starts at zero, which the callers rely on when they zero-extend numbers to a wider
    // word count.
    explicit Wiped(std::size_t n) : items_(n == 0 ? 1 : n, T{0}) {}
    ~Wiped() { explicit_bzero(items_.data(), items_.size() * sizeof(T)); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    T* data() { return items_.data(); }
    T& operator[](std::size_t i) { return items_[i]; }

  private:
    std::vector<T> items_;
};

using Words = Wiped<u32>;
using Bytes = Wiped<u8>;

// Rounds up to whole 32-bit words: 128 bytes give 32 words and 5 bytes give 2.
u16 WordsFor(std::size_t bytes) {
    return static_cast<u16>((bytes + 3) / 4);
}

// Linear search of kDigestInfoPrefixes; the first entry with a matching type wins, and nullptr
// means the type carries no DigestInfo prefix.
const DigestInfoPrefix* FindPrefix(Pkcs1BlockType type) {
    for (const DigestInfoPrefix& prefix : kDigestInfoPrefixes) {
        if (prefix.type == type) {
            return &prefix;
        }
    }
    return nullptr;
}

// Block type 1 covers both the raw form and every type that has a DigestInfo prefix.
bool IsType1(Pkcs1BlockType type) {
    return type == PKCS1_TYPE1_RAW || FindPrefix(type) != nullptr;
}

// n, d, dP, dQ and qInv from p > q (h words each) and e, encoded into the caller's strings.
void FinishKey(RsaKeyParams params, u32 e, u32* p, u32* q, u16 h, RsaPrivateKey* priv, RsaPublicKey* pub) {
    // Each prime takes h words and the modulus takes w = 2h. For 2048 bits that gives primeLen 128
    // bytes, h 32, w 64 and modLen 256. p1 and q1 are copies of the primes decremented by one.
    // Their product is the modulus for inverting e into d, and dP and dQ are d reduced by p1 and
    // q1.
    BigNum bn;
    const u16 w = static_cast<u16>(2 * h);
    const u16 primeLen = static_cast<u16>(params.bits / 16);
    const u16 modLen = static_cast<u16>(params.bits / 8);
    Words n(w), p1(h), q1(h), phi(w), ew(w), d(w), dP(h), dQ(h), qInv(h);

    bn.Mult(n.data(), p, q, h);
    bn.Copy(p1.data(), p, h);
    bn.DEC(p1.data(), h);
    bn.Copy(q1.data(), q, h);
    bn.DEC(q1.data(), h);
    bn.Mult(phi.data(), p1.data(), q1.data(), h);
    ew[0] = e;
    bn.ModInv(d.data(), ew.data(), phi.data(), w);
    bn.ModInv(qInv.data(), q, p, h);
    bn.Mod(dP.data(), d.data(), w, p1.data(), h);
    bn.Mod(dQ.data(), d.data(), w, q1.data(), h);

    // The exponent is written as a single word into 4 bytes. Each other value is encoded to the
    // byte length of its slot in the caller's strings, so priv->p and priv->q receive the primes
    // in their possibly swapped order.
    bn.Encode(1, &e, 4, pub->exponent);
    bn.Encode(w, n.data(), modLen, pub->modulus);
    bn.Encode(w, d.data(), modLen, priv->d);
    bn.Encode(h, p, primeLen, priv->p);
    bn.Encode(h, q, primeLen, priv->q);
    bn.Encode(h, dP.data(), primeLen, priv->dP);
    bn.Encode(h, dQ.data(), primeLen, priv->dQ);
    bn.Encode(h, qInv.data(), primeLen, priv->qInv);
}

// Swaps word by word, so afterwards p is at least q. FinishKey's qInv and RSA::Decrypt's
// recombination are both built on that order.
void SwapIfQLarger(u32* p, u32* q, u16 h) {
    BigNum bn;
    if (bn.Compare(q, p, h) > 0) {
        for (u16 i = 0; i < h; ++i) {
            std::swap(p[i], q[i]);
        }
    }
}

// Adds 4 with carry from the least significant word upward, so an odd candidate stays odd. For
// example, a low word of 0xFFFFFFFD becomes 1 and carries 1 into the next word. The loop stops as
// soon as the carry is spent.
void AddFour(u32* x, u16 n) {
    u32 carry = 4;
    for (u16 i = 0; i < n && carry != 0; ++i) {
        const u32 before = x[i];
        x[i] += carry;
        carry = x[i] < before ? 1 : 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operation on least-significant-byte-first strings

u32 RSAPublicOperation(const RsaPublicKeyRef* key, const u8* in, u32 inLen, u8* out, u32* outLen) {
    if (key == nullptr || in == nullptr || outLen == nullptr) {
        return RSA_ERR_ARGUMENT;
    }
    // The checks run in this order, so a call can fail on the bit count before its key pointers
    // are even looked at.
    if (key->bits == 0 || key->bits > 2048) {
        return RSA_ERR_BITS;
    }
    if (key->modulus == nullptr || key->exponent == nullptr) {
        return RSA_ERR_KEY;
    }
    const u32 len = key->bits / 8;
    if (inLen != len) {
        return RSA_ERR_LENGTH;
    }
    // A null out turns the call into a size query: *outLen is set to the modulus length and
    // nothing is computed.
    if (out == nullptr) {
        *outLen = inLen;
        return RSA_OK;
    }
    try {
        // The strings arrive least significant byte first. They are reversed into big-endian
        // scratch for RSA::Encrypt, and the 4-byte exponent is reversed the same way.
        Bytes input(len), modulus(len), exponent(4), result(len);
        std::reverse_copy(in, in + len, input.data());
        std::reverse_copy(key->modulus, key->modulus + len, modulus.data());
        std::reverse_copy(key->exponent, key->exponent + 4, exponent.data());

        RSA rsa;
        const RsaKeyParams params{key->bits, 1};
        const RsaPublicKey pub{exponent.data(), modulus.data()};
        if (rsa.Encrypt(params, pub, input.data(), static_cast<u16>(len), result.data(),
                        static_cast<u16>(len)) != 0) {
            return RSA_ERR_DATA;
        }
        // The caller's capacity is checked only after the exponentiation. When it is too small,
        // *outLen still reports the length that is needed.
        if (*outLen < inLen) {
            *outLen = inLen;
            return RSA_ERR_LENGTH;
        }
        std::reverse_copy(result.data(), result.data() + len, out);
        *outLen = inLen;
        return RSA_OK;
    } catch (const std::bad_alloc&) {
        return RSA_ERR_MEMORY;
    }
}

// Only 1024- and 2048-bit moduli are accepted, with the public exponent fixed to
// kRsaExponent65537. The 256-byte area is large enough for either size, and out is replaced only
// on success.
int Rsa_PublicRaw(const ByteArray& modulus, const ByteArray& input, ByteArray& out) {
    const u32 len = modulus.length();
    if (input.length() != len || (len != 128 && len != 256)) {
        return -1;
    }
    const RsaPublicKeyRef key{len * 8, modulus.data(), kRsaExponent65537};
    u8 area[256] = {};
    u32 areaLen = sizeof(area);
    const u32 status = RSAPublicOperation(&key, input.data(), len, area, &areaLen);
    if (status != RSA_OK) {
        return static_cast<int>(status);
    }
    out.clear();
    out.append(area, len);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// RSA on big-endian strings

int RSA::Encrypt(RsaKeyParams params, RsaPublicKey key, const u8* in, u16 inLen, u8* out, u16 outLen) {
    BigNum bn;
    const u16 modLen = static_cast<u16>(params.bits / 8);
    const u16 w = WordsFor(modLen);
    if (w == 0) {
        return -1;  // no modulus for the input to lie below
    }
    // The input may carry leading zero bytes beyond the modulus length.
    const u16 iw = std::max(w, WordsFor(inLen));
    Words e(1), n(iw), x(iw), y(w);
    bn.Decode(4, key.exponent, 1, e.data());
    bn.Decode(modLen, key.modulus, w, n.data());
    bn.Decode(inLen, in, iw, x.data());
    // An input that is not below the modulus is refused rather than reduced.
    if (bn.Compare(x.data(), n.data(), iw) >= 0) {
        return -1;
    }
    bn.ModExp(y.data(), x.data(), e.data(), 1, n.data(), w);
    bn.Encode(w, y.data(), outLen, out);
    return 0;
}

int RSA::Decrypt(RsaKeyParams params, RsaPrivateKey key, const u8* in, u16 inLen, u8* out, u16 outLen) {
    BigNum bn;
    const u16 primeLen = static_cast<u16>(params.bits / 16);
    const u16 h = WordsFor(primeLen);
    const u16 w = static_cast<u16>(2 * h);
    if (h == 0) {
        return -1;
    }
    const u16 iw = std::max(w, WordsFor(inLen));
    // The private key is given only by its CRT parts; n is rebuilt as p times q just to check that
    // the input lies below it.
    Words p(h), q(h), dP(h), dQ(h), qInv(h), c(iw), n(iw);
    Words cp(h), mP(h), mQ(h), mQp(h), t(h), tq(w), m(w), mQw(w);
    bn.Decode(primeLen, key.p, h, p.data());
    bn.Decode(primeLen, key.q, h, q.data());
    bn.Decode(primeLen, key.dP, h, dP.data());
    bn.Decode(primeLen, key.dQ, h, dQ.data());
    bn.Decode(primeLen, key.qInv, h, qInv.data());
    bn.Decode(inLen, in, iw, c.data());

    bn.Mult(n.data(), p.data(), q.data(), h);
    if (bn.Compare(c.data(), n.data(), iw) >= 0) {
        return -1;
    }
    bn.Mod(cp.data(), c.data(), iw, p.data(), h);
    bn.ModExp(mP.data(), cp.data(), dP.data(), h, p.data(), h);
    bn.Mod(cp.data(), c.data(), iw, q.data(), h);
    bn.ModExp(mQ.data(), cp.data(), dQ.data(), h, q.data(), h);

    // mP - mQ mod p. mQ is reduced mod p first: with a key whose q exceeds p, mQ may not be
    // below p and the plain difference would wrap.
    bn.Mod(mQp.data(), mQ.data(), h, p.data(), h);
    // When mP is smaller, p minus (mQp minus mP) gives the same residue without going negative.
    // For example, with p = 11, mP = 3 and mQp = 7, t becomes 11 - 4 = 7, and 3 - 7 is also 7 mod
    // 11.
    if (bn.Compare(mP.data(), mQp.data(), h) >= 0) {
        bn.Sub(t.data(), mP.data(), mQp.data(), h);
    } else {
        bn.Sub(t.data(), mQp.data(), mP.data(), h);
        bn.Sub(t.data(), p.data(), t.data(), h);
    }
    // Garner recombination: t becomes (mP - mQ) times qInv mod p, and m = mQ + t times q. mQ is
    // widened to w words so that the addition runs at full width.
    bn.ModMult(t.data(), t.data(), qInv.data(), p.data(), h);
    bn.Mult(tq.data(), t.data(), q.data(), h);
    bn.Copy(mQw.data(), mQ.data(), h);
    bn.Add(m.data(), tq.data(), mQw.data(), w);
    bn.Encode(w, m.data(), outLen, out);
    return 0;
}

void RSA::CompleteKey(RsaKeyParams params, RsaPrivateKey* priv, RsaPublicKey* pub) {
    BigNum bn;
    const u16 primeLen = static_cast<u16>(params.bits / 16);
    const u16 h = WordsFor(primeLen);
    if (h == 0) {
        return;
    }
    Words p(h), q(h);
    bn.Decode(primeLen, priv->p, h, p.data());
    bn.Decode(primeLen, priv->q, h, q.data());
    SwapIfQLarger(p.data(), q.data(), h);
    // A nonzero exponentFlag selects 65537 and zero selects 3, the same rule GenerateKeyPair uses.
    FinishKey(params, params.exponentFlag != 0 ? 65537u : 3u, p.data(), q.data(), h, priv, pub);
}

// priv and pub are taken by value, but their fields point at the caller's buffers, so FinishKey
// writes the finished key there.
void RSA::GenerateKeyPair(RsaKeyParams params, RsaPrivateKey priv, RsaPublicKey pub) {
    const u16 h = WordsFor(params.bits / 16);
    if (h == 0) {
        return;
    }
    u32 e = params.exponentFlag != 0 ? 65537u : 3u;
    Words p(h), q(h);
    PrimeGenerator primes;
    primes.GeneratePrimePair(p.data(), q.data(), h, &e, 1);
    SwapIfQLarger(p.data(), q.data(), h);
    FinishKey(params, e, p.data(), q.data(), h, &priv, &pub);
}

// ---------------------------------------------------------------------------------------------
// Prime generation

void PrimeGenerator::RandomLetters(u8* bytes, u16 count) {
    // Random_Fill gives 0 to 254 uniformly; keeping the values below 175 leaves them uniform.
    Bytes pool(count);
    u16 filled = 0;
    while (filled < count) {
        Random_Fill(pool.data(), count);
        for (u16 i = 0; i < count && filled < count; ++i) {
            if (pool[i] < 175) {
                // Accepted values map to bytes 0x41 to 0xEF. Rejected values are skipped, and the
                // whole pool is refilled until count bytes are collected.
                bytes[filled++] = static_cast<u8>(0x41 + pool[i]);
            }
        }
    }
}

void PrimeGenerator::RandomOdd(u32* number, u16 n) {
    if (n == 0) {
        return;
    }
    BigNum bn;
    const u16 len = static_cast<u16>(4 * n);
    Bytes bytes(len);
    RandomLetters(bytes.data(), len);
    bn.Decode(len, bytes.data(), n, number);
    // Setting the lowest bit makes the candidate odd, and setting the top bit of the most
    // significant word keeps it at full length.
    number[0] |= 1u;
    number[n - 1] |= 0x80000000u;
    while (!SieveSmallPrimes(number, n) || FermatTest(number, n) != 0) {
        AddFour(number, n);
    }
}

// Horner's rule from the most significant word down. The remainder stays below 251, so shifting it
// left by 32 still fits in 64 bits. Returns false when any odd prime from 3 to 251 divides the
// number.
bool PrimeGenerator::SieveSmallPrimes(const u32* number, u16 n) {
    static constexpr u32 SMALL_PRIMES[] = {
        3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
        71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
        163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};
    for (u32 prime : SMALL_PRIMES) {
        std::uint64_t rem = 0;
        for (u16 i = n; i > 0; --i) {
            rem = ((rem << 32) | number[i - 1]) % prime;
        }
        if (rem == 0) {
            return false;
        }
    }
    return true;
}

// Computes 2 to the power x mod x and returns the Compare of 2 with it, so 0 means the base-2
// Fermat test passed. A zero word count returns 1, which counts as a failure.
int PrimeGenerator::FermatTest(const u32* x, u16 n) {
    if (n == 0) {
        return 1;
    }
    BigNum bn;
    Words two(n), r(n);
    two[0] = 2;
    bn.ModExp(r.data(), two.data(), x, n, x, n);
    return bn.Compare(two.data(), r.data(), n);
}

void PrimeGenerator::GeneratePrimePair(u32* p, u32* q, u16 n, const u32* e, u16 en) {
    if (n == 0) {
        return;
    }
    BigNum bn;
    const u16 len = static_cast<u16>(4 * n);
    // gw is wide enough for both the prime and the public exponent, so the gcd runs at one width
    // with both zero-extended.
    const u16 gw = std::max(n, en);
    Bytes bytes(len);
    Words candidate(gw), exponent(gw), g(gw), one(gw);
    bn.Copy(exponent.data(), e, en);
    one[0] = 1;
    // q is drawn first, then p. Each is accepted only when it passes the sieve and the Fermat test
    // and gcd(prime - 1, e) equals 1; otherwise it is stepped by 4.
    for (u32* prime : {q, p}) {
        RandomLetters(bytes.data(), len);
        bytes[0] |= 0xC0;  // top two bits: the product of two such primes has 2 * 32n bits
        bytes[len - 1] |= 0x01;
        bn.Decode(len, bytes.data(), n, prime);
        for (;;) {
            if (SieveSmallPrimes(prime, n) && FermatTest(prime, n) == 0) {
                bn.SetZero(candidate.data(), gw);
                bn.Copy(candidate.data(), prime, n);
                bn.DEC(candidate.data(), gw);
                bn.gcd(g.data(), candidate.data(), exponent.data(), gw);
                if (bn.Compare(g.data(), one.data(), gw) == 0) {
                    break;
                }
            }
            AddFour(prime, n);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// PKCS#1 v1.5 blocks

void ReverseBlock(u8* bytes, u32 count) {
    // Reverses in place; a count of 0 or 1 leaves the bytes as they are.
    if (count > 1) {
        std::reverse(bytes, bytes + count);
    }
}

void Pkcs1Pad(u8* buf, int dataLen, u16 blockLen, Pkcs1BlockType type) {
    if (buf == nullptr || dataLen < 0) {
        return;
    }
    const std::size_t len = static_cast<std::size_t>(dataLen);
    // The byte-count paddings append pad bytes, each equal to pad, and always add at least one.
    // For example, 13 bytes with unit 8 gain three 0x03 bytes, while 16 bytes gain a full block of
    // 0x10. These paddings are not reversed.
    if (type == PKCS1_PAD_8 || type == PKCS1_PAD_16) {
        const std::size_t unit = type == PKCS1_PAD_8 ? 8 : 16;
        const std::size_t pad = unit - len % unit;
        if (len + pad > blockLen) {
            return;
        }
        memset(buf + len, static_cast<int>(pad), pad);
        return;
    }
    if (!IsType1(type) && type != PKCS1_TYPE2) {
        return;
    }
    const DigestInfoPrefix* prefix = FindPrefix(type);
    const std::size_t prefixLen = prefix != nullptr ? prefix->length : 0;
    // 00 BT, at least eight padding bytes, 00, prefix, data.
    if (len + prefixLen + 11 > blockLen) {
        return;
    }
    const std::size_t padLen = blockLen - 3 - prefixLen - len;
    Bytes block(blockLen);
    block[0] = 0x00;
    block[1] = type == PKCS1_TYPE2 ? 0x02 : 0x01;
    u8* padding = block.data() + 2;
    // Type 2 padding must contain no zero byte, so each zero drawn is redrawn one byte at a time.
    if (type == PKCS1_TYPE2) {
        Random_Fill(padding, static_cast<int>(padLen));
        for (std::size_t i = 0; i < padLen; ++i) {
            while (padding[i] == 0) {
                Random_Fill(padding + i, 1);
            }
        }
    } else {
        memset(padding, 0xFF, padLen);
    }
    block[2 + padLen] = 0x00;
    if (prefixLen > 0) {
        memcpy(block.data() + 3 + padLen, prefix->bytes, prefixLen);
    }
    if (len > 0) {
        memcpy(block.data() + blockLen - len, buf, len);
    }
    // The block is built big-endian and written to buf reversed, so buf must hold blockLen bytes
    // and ends up least significant byte first.
    std::reverse_copy(block.data(), block.data() + blockLen, buf);
}

int Pkcs1Unpad(u8* buf, int blockLen, u16* outLen, Pkcs1BlockType type) {
    if (buf == nullptr || outLen == nullptr || blockLen < 2) {
        return -1;
    }
    if (!IsType1(type) && type != PKCS1_TYPE2) {
        return -1;
    }
    const std::size_t len = static_cast<std::size_t>(blockLen);
    Bytes block(len);
    // buf holds the block least significant byte first, so it is reversed before the header bytes
    // are read.
    std::reverse_copy(buf, buf + len, block.data());
    if (block[0] != 0x00) {
        return -1;
    }

    std::size_t separator = 2;
    if (type == PKCS1_TYPE2) {
        if (block[1] != 0x02) {
            return -1;
        }
        // Type 2 skips to the first zero byte; type 1 requires a run of 0xFF bytes followed
        // directly by a zero byte.
        while (separator < len && block[separator] != 0x00) {
            ++separator;
        }
    } else {
        if (block[1] != 0x01) {
            return -1;
        }
        while (separator < len && block[separator] == 0xFF) {
            ++separator;
        }
        if (separator < len && block[separator] != 0x00) {
            return -1;
        }
    }
    if (separator >= len) {
        return -1;
    }

    const u8* data = block.data() + separator + 1;
    std::size_t dataLen = len - separator - 1;
    // A DigestInfo type must hold exactly its prefix followed by a digest of the expected length.
    // Only the digest is returned.
    if (const DigestInfoPrefix* prefix = FindPrefix(type)) {
        if (dataLen != static_cast<std::size_t>(prefix->length) + prefix->digestLength ||
            memcmp(data, prefix->bytes, prefix->length) != 0) {
            return -1;
        }
        data += prefix->length;
        dataLen = prefix->digestLength;
    } else if (type == PKCS1_TYPE1_RAW && separator < 11) {
        return -1;  // fewer than nine 0xFF bytes
    }
    if (dataLen > 0xFFFF) {
        return -1;
    }
    // The recovered data is copied to the front of buf, overwriting the block it came from.
    memcpy(buf, data, dataLen);
    *outLen = static_cast<u16>(dataLen);
    return 0;
}
