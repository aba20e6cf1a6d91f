/*
 * Tests check the RSA foundation against OpenSSL, reached through the ref wrapper: the raw public
 * operation on strings whose least significant byte comes first, the RSA class on big-endian
 * strings, prime generation and PKCS#1 v1.5 padding. The ref keys give big-endian parts.
 * KeyStrings holds them in buffers that the RSA class's key records point into, and Reversed moves
 * values between the two byte orders. The RsaTest fixture makes a 1024-bit and a 2048-bit key once
 * for the suite. Each Rng has a fixed seed, so every run draws the same inputs.
 */
#include "foundation/rsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/foundation/rsa_reference.h"

namespace {

using Bytes = std::vector<u8>;
using ref::Digest;

// Takes its argument by value and returns the reversed copy. It turns reference big-endian strings
// into the least-significant-first strings used by Rsa_PublicRaw, RSAPublicOperation and Pkcs1Pad,
// and turns them back.
Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// Copies exactly length() bytes, so a ByteArray written by the code under test can be compared
// with reference vectors.
Bytes ToBytes(const ByteArray& b) {
    return Bytes(b.data(), b.data() + b.length());
}

// The size is cast to u32 to fit the ByteArray constructor.
ByteArray ToByteArray(const Bytes& b) {
    return ByteArray(b.data(), static_cast<u32>(b.size()));
}

// Key strings in the sizes that the RSA class expects, viewed as its key records.
struct KeyStrings : ref::KeyParts {
    // One byte that backs the record field between d and p. CompleteKeyFromSmallPrimes expects
    // CompleteKey to leave it at 0.
    Bytes reserved = Bytes(1);

    // Zeroed buffers in the sizes given for KeyParts. For b = 1024 that is n and d of 128 bytes, e
    // of 4, and p, q, dP, dQ and qInv of 64. CompleteKey and GenerateKeyPair write into them
    // through the records.
    explicit KeyStrings(unsigned b) {
        bits = b;
        n = d = Bytes(b / 8);
        e = Bytes(4);
        p = q = dP = dQ = qInv = Bytes(b / 16);
    }
    // Takes the parts of an OpenSSL key as they are, already in the RSA class's sizes.
    explicit KeyStrings(const ref::KeyParts& parts) : ref::KeyParts(parts) {}
    // The records hold raw pointers into these vectors. Take them only after any swap or
    // assignment that replaces a buffer, and do not keep them past this object. Anything the code
    // writes through them shows up in the fields.
    RsaPublicKey pub() { return RsaPublicKey{e.data(), n.data()}; }
    RsaPrivateKey priv() {
        return RsaPrivateKey{d.data(),  reserved.data(), p.data(),   q.data(),
                             dP.data(), dQ.data(),       qInv.data()};
    }
};

class Rng {
  public:
    explicit Rng(unsigned seed) : rng_(seed) {}
    // Each byte is the low 8 bits of one 32-bit draw.
    Bytes bytes(std::size_t n) {
        Bytes b(n);
        for (u8& x : b) {
            x = static_cast<u8>(rng_());
        }
        return b;
    }
    // A big-endian number below the big-endian modulus.
    Bytes below(const Bytes& modulus) {
        // Draws a random string of the modulus length.
        Bytes b = bytes(modulus.size());
        // The top byte is drawn strictly below the modulus's top byte, so the number stays below
        // the modulus whatever the lower bytes are. For example, a top byte of 0xB7 gives
        // 0x00..0xB6.
        b[0] = static_cast<u8>(rng_() % modulus[0]);
        return b;
    }

  private:
    // Each call advances the one generator, so the order of calls inside a test fixes which values
    // it sees.
    std::mt19937 rng_;
};

// Keys made once for the whole suite.
class RsaTest : public ::testing::Test {
  protected:
    // Runs once for all RsaTest cases. The push order fixes index 0 as the 1024-bit key and index
    // 1 as the 2048-bit key, which key1024 and key2048 depend on.
    static void SetUpTestSuite() {
        // Lives on the heap so the OpenSSL keys are created in SetUpTestSuite and freed in
        // TearDownTestSuite, not at static initialisation or exit.
        keys_ = new std::vector<ref::Key>;
        keys_->push_back(ref::Key::Generate(1024));
        keys_->push_back(ref::Key::Generate(2048));
    }
    static void TearDownTestSuite() {
        delete keys_;
        // Stays null outside the suite's lifetime.
        keys_ = nullptr;
    }
    static const ref::Key& key1024() { return (*keys_)[0]; }
    static const ref::Key& key2048() { return (*keys_)[1]; }
    static const std::vector<ref::Key>& keys() { return *keys_; }

  private:
    static std::vector<ref::Key>* keys_;
};
std::vector<ref::Key>* RsaTest::keys_ = nullptr;

// ---------------------------------------------------------------------------------------------
// Public operation on least-significant-byte-first strings

TEST_F(RsaTest, PublicRawMatchesOpenSsl) {
    Rng rng(1);
    for (const ref::Key& key : keys()) {
        // The reference parts are big-endian. Only n is used here, reversed for the raw operation.
        const KeyStrings k(key.parts());
        const ByteArray modulus = ToByteArray(Reversed(k.n));
        for (int i = 0; i < 40; ++i) {
            const Bytes x = rng.below(k.n);
            // out starts with other content, so a match proves the call replaced it entirely.
            ByteArray out("stale");
            ASSERT_EQ(Rsa_PublicRaw(modulus, ToByteArray(Reversed(x)), out), 0);
            // The raw result comes least significant byte first, so the reference result is
            // reversed before comparing. The bit size labels any failure.
            EXPECT_EQ(ToBytes(out), Reversed(key.publicRaw(x))) << k.bits;
        }
    }
}

TEST_F(RsaTest, PublicRawRefusesLengthsAndLeavesOutput) {
    const KeyStrings k(key1024().parts());
    const ByteArray modulus = ToByteArray(Reversed(k.n));
    struct Case {
        u32 modulusLen, inputLen;
        int result;
    };
    // The lengths that differ (128/127, 128/129) and the equal lengths 64, 255 and 0 are all
    // expected to return -1. The byte contents do not matter in these cases.
    for (Case c : {Case{128, 127, -1}, {128, 129, -1}, {64, 64, -1}, {255, 255, -1}, {0, 0, -1}}) {
        ByteArray m(0x11, c.modulusLen), in(0x01, c.inputLen), out("keep");
        EXPECT_EQ(Rsa_PublicRaw(m, in, out), c.result) << c.modulusLen << "/" << c.inputLen;
        EXPECT_EQ(out, "keep");
    }
    // Input equal to the modulus is refused by the operation itself.
    ByteArray out("keep");
    // 1029 is the same status RSAPublicOperation gives for an input not below the modulus, so this
    // wrapper passes the operation's status through.
    EXPECT_EQ(Rsa_PublicRaw(modulus, modulus, out), 1029);
    EXPECT_EQ(out, "keep");
}

// 0^e = 0 and 1^e = 1 for any exponent, so the output must equal the input. The 0xEE fill shows
// any byte that was not written.
TEST_F(RsaTest, PublicOperationOfZeroAndOne) {
    const KeyStrings k(key1024().parts());
    const Bytes modulus = Reversed(k.n);
    // The fields are the bit size, the modulus least significant byte first, and the exponent.
    const RsaPublicKeyRef key{1024, modulus.data(), kRsaExponent65537};
    for (u8 value : {0, 1}) {
        Bytes in(128, 0);
        in[0] = value;  // least significant byte first
        Bytes out(128, 0xEE);
        u32 outLen = 128;
        EXPECT_EQ(RSAPublicOperation(&key, in.data(), 128, out.data(), &outLen), RSA_OK);
        EXPECT_EQ(outLen, 128u);
        EXPECT_EQ(out, in);
    }
}

// The table fixes the order of the checks. Null key, input or outLen gives 1038, even with bad
// bits. Bits of 0, 2049 or 4096 give 1031, even with a null modulus. A null modulus or exponent
// gives 1028, and an input length other than bits / 8 gives 1030. A null output is a size query
// that returns 0 before the input value is looked at. An input not below the modulus gives 1029,
// before capacity is checked. Too little capacity gives 1030 and sets outLen to the 128 needed.
TEST_F(RsaTest, PublicOperationStatusCodes) {
    const KeyStrings k(key1024().parts());
    const Bytes modulus = Reversed(k.n);
    const Bytes good(128, 0x01);
    // Both strings are least significant byte first, so the input equals the modulus.
    Bytes tooBig = modulus;  // the modulus itself is not below the modulus

    struct Case {
        const char* what;
        bool nullKey;
        u32 bits;
        bool nullModulus, nullExponent, nullIn;
        u32 inLen;
        bool nullOut, nullOutLen;
        const Bytes* input;
        u32 capacity;
        u32 status;
        u32 outLenAfter;
    };
    const Case cases[] = {
        {"null key", true, 1024, false, false, false, 128, false, false, &good, 128, 1038, 128},
        {"null input", false, 1024, false, false, true, 128, false, false, &good, 128, 1038, 128},
        {"null outLen", false, 1024, false, false, false, 128, false, true, &good, 128, 1038, 0},
        {"null input before bad bits", false, 0, false, false, true, 128, false, false, &good, 128, 1038,
         128},
        {"bits 0", false, 0, false, false, false, 128, false, false, &good, 128, 1031, 128},
        {"bits 2049", false, 2049, false, false, false, 128, false, false, &good, 128, 1031, 128},
        {"bad bits before null modulus", false, 4096, true, false, false, 128, false, false, &good, 128, 1031,
         128},
        {"null modulus", false, 1024, true, false, false, 128, false, false, &good, 128, 1028, 128},
        {"null exponent", false, 1024, false, true, false, 128, false, false, &good, 128, 1028, 128},
        {"short input", false, 1024, false, false, false, 127, false, false, &good, 128, 1030, 128},
        {"size query", false, 1024, false, false, false, 128, true, false, &good, 0, 0, 128},
        {"size query wins over a bad input", false, 1024, false, false, false, 128, true, false, &tooBig, 0,
         0, 128},
        {"input not below modulus", false, 1024, false, false, false, 128, false, false, &tooBig, 5, 1029, 5},
        {"small capacity", false, 1024, false, false, false, 128, false, false, &good, 127, 1030, 128},
        {"success", false, 1024, false, false, false, 128, false, false, &good, 300, 0, 128},
    };
    for (const Case& c : cases) {
        const RsaPublicKeyRef key{c.bits, c.nullModulus ? nullptr : modulus.data(),
                                  c.nullExponent ? nullptr : kRsaExponent65537};
        // 300 bytes of 0xEE cover the largest capacity tested. On any failure all of them must
        // survive.
        Bytes out(300, 0xEE);
        // outLen goes in as the capacity. Afterwards it is checked only when its pointer was
        // passed.
        u32 outLen = c.capacity;
        const u32 status =
            RSAPublicOperation(c.nullKey ? nullptr : &key, c.nullIn ? nullptr : c.input->data(), c.inLen,
                               c.nullOut ? nullptr : out.data(), c.nullOutLen ? nullptr : &outLen);
        EXPECT_EQ(status, c.status) << c.what;
        if (!c.nullOutLen) {
            EXPECT_EQ(outLen, c.outLenAfter) << c.what;
        }
        if (status != 0) {
            EXPECT_EQ(out, Bytes(300, 0xEE)) << c.what << ": nothing written on failure";
        }
    }
}

TEST_F(RsaTest, PublicOperationTakesTheExponentFromTheKey) {
    Rng rng(2);
    const KeyStrings k(key1024().parts());
    const Bytes modulus = Reversed(k.n);
    // Four bytes, least significant first, with the value 3. The reference raises x to 3, not
    // 65537, so a match shows the key's exponent was used.
    const u8 three[4] = {3, 0, 0, 0};
    const RsaPublicKeyRef key{1024, modulus.data(), three};
    const Bytes x = rng.below(k.n);
    Bytes in = Reversed(x), out(128);
    u32 outLen = 128;
    ASSERT_EQ(RSAPublicOperation(&key, in.data(), 128, out.data(), &outLen), RSA_OK);

    EXPECT_EQ(Reversed(out), ref::ModExp(x, Bytes{3}, k.n, 128));
}

TEST_F(RsaTest, ModulusNotAWholeNumberOfWords) {
    // bits / 8 = 125 bytes: the modulus and the input are read whole, not cut to 31 words.
    Rng rng(3);
    // 1000, 520 and 104 bits give 125, 65 and 13 bytes, none a multiple of 4.
    for (u32 bits : {1000u, 520u, 8u * 13}) {
        const std::size_t len = bits / 8;
        Bytes n = rng.bytes(len);
        // Setting the top bit gives the modulus exactly `bits` bits and a nonzero top byte for
        // below(). Setting the low bit makes it odd.
        n[0] |= 0x80;
        n[len - 1] |= 1;
        const Bytes x = rng.below(n);
        Bytes in = Reversed(x), modulus = Reversed(n), out(len);
        const RsaPublicKeyRef key{bits, modulus.data(), kRsaExponent65537};
        u32 outLen = static_cast<u32>(len);
        // outLen serves both as the input length and as the capacity, both len.
        ASSERT_EQ(RSAPublicOperation(&key, in.data(), outLen, out.data(), &outLen), RSA_OK) << bits;
        // {1, 0, 1} is 65537 big-endian, the value behind kRsaExponent65537 as this test expects.
        EXPECT_EQ(Reversed(out), ref::ModExp(x, Bytes{1, 0, 1}, n, len)) << bits;
    }
}

// ---------------------------------------------------------------------------------------------
// RSA class on big-endian strings

TEST_F(RsaTest, EncryptAndCrtDecryptMatchOpenSsl) {
    Rng rng(4);
    RSA rsa;
    for (const ref::Key& key : keys()) {
        KeyStrings k(key.parts());
        // Flag 1 is the case GeneratedKeysWorkWithOpenSsl ties to e = 65537, and flag 0 to e = 3.
        const RsaKeyParams params{k.bits, 1};
        const u16 len = static_cast<u16>(k.bits / 8);
        for (int i = 0; i < 20; ++i) {
            const Bytes x = rng.below(k.n);
            Bytes y(len), z(len);
            ASSERT_EQ(rsa.Encrypt(params, k.pub(), x.data(), len, y.data(), len), 0);
            EXPECT_EQ(y, key.publicRaw(x));
            // The decryption through the private record must equal the reference x^d mod n for
            // every drawn x.
            ASSERT_EQ(rsa.Decrypt(params, k.priv(), x.data(), len, z.data(), len), 0);
            EXPECT_EQ(z, key.privateRaw(x));
        }
        // Inputs not below the modulus are refused and nothing is written.
        Bytes out(len, 0xEE);
        // The modulus itself, and all FF (above any modulus of this length), are refused. out is
        // compared only after all three calls, so none of them may write.
        EXPECT_EQ(rsa.Encrypt(params, k.pub(), k.n.data(), len, out.data(), len), -1);
        EXPECT_EQ(rsa.Decrypt(params, k.priv(), k.n.data(), len, out.data(), len), -1);
        const Bytes ones(len, 0xFF);
        EXPECT_EQ(rsa.Decrypt(params, k.priv(), ones.data(), len, out.data(), len), -1);
        EXPECT_EQ(out, Bytes(len, 0xEE));
    }
}

TEST_F(RsaTest, DecryptWithTheLargerPrimeSecond) {
    // A key whose q exceeds p (and whose qInv is q^-1 mod p accordingly) still decrypts, also
    // when the half result mod q exceeds p.
    KeyStrings k(key1024().parts());
    // Swapping p with q and dP with dQ together keeps each exponent with its prime. qInv is then
    // rebuilt for the new order.
    std::swap(k.p, k.q);
    std::swap(k.dP, k.dQ);
    // This is bits / 16, 64 bytes for a 1024-bit key.
    const std::size_t half = k.qInv.size();
    k.qInv = ref::ModInverse(k.q, k.p, half);

    // m = 0 mod p and m = q - 1 mod q.
    Bytes qMinus1 = k.q;
    // The last byte of an odd q is at least 1, so subtracting there cannot borrow.
    qMinus1.back() -= 1;  // q is odd
    // By CRT, j = (q - 1) · p^-1 mod q and m = p · j mod n give m mod p = 0 and m mod q = q - 1.
    // Since q > p, q - 1 is at least p.
    const Bytes j = ref::ModMul(qMinus1, ref::ModInverse(k.p, k.q, half), k.q, half);
    const Bytes m = ref::ModMul(k.p, j, k.n, 128);

    Rng rng(5);
    // The first input encrypts m, so its decryption must give back m exactly, as checked after the
    // loop.
    std::vector<Bytes> inputs = {key1024().publicRaw(m)};
    for (int i = 0; i < 10; ++i) {
        inputs.push_back(rng.below(k.n));
    }
    RSA rsa;
    for (const Bytes& x : inputs) {
        Bytes z(128);
        ASSERT_EQ(rsa.Decrypt(RsaKeyParams{1024, 1}, k.priv(), x.data(), 128, z.data(), 128), 0);
        // The reference uses the unswapped key. n and d are the same, so the result must agree.
        EXPECT_EQ(z, key1024().privateRaw(x));
    }
    Bytes z(128);
    // Success for this input was already asserted in the loop, so the status is not checked again.
    rsa.Decrypt(RsaKeyParams{1024, 1}, k.priv(), inputs[0].data(), 128, z.data(), 128);
    EXPECT_EQ(z, m);
}

TEST_F(RsaTest, CompleteKeyFromSmallPrimes) {
    struct Case {
        u32 p, q;
    };
    // Both prime orders must give the same record: p = 61 and q = 53. With n = 3233 and phi = 60 ·
    // 52 = 3120, dP = 2753 - 45 · 60 = 53 and dQ = 2753 - 52 · 52 = 49.
    for (Case c : {Case{61, 53}, {53, 61}}) {
        KeyStrings k(64);
        k.p = {0, 0, 0, static_cast<u8>(c.p)};
        k.q = {0, 0, 0, static_cast<u8>(c.q)};
        RsaPrivateKey priv = k.priv();
        RsaPublicKey pub = k.pub();
        // A 64-bit key, so p and q are 4-byte strings and n and d 8-byte strings. The results are
        // read back from k's fields.
        RSA().CompleteKey(RsaKeyParams{64, 1}, &priv, &pub);
        // 65537 = 17 mod 3120, whose inverse is 2753.
        EXPECT_EQ(k.e, (Bytes{0, 1, 0, 1}));
        EXPECT_EQ(k.n, (Bytes{0, 0, 0, 0, 0, 0, 0x0C, 0xA1}));  // 3233
        EXPECT_EQ(k.d, (Bytes{0, 0, 0, 0, 0, 0, 0x0A, 0xC1}));  // 2753
        EXPECT_EQ(k.p, (Bytes{0, 0, 0, 61}));
        EXPECT_EQ(k.q, (Bytes{0, 0, 0, 53}));
        EXPECT_EQ(k.dP, (Bytes{0, 0, 0, 53}));    // 2753 mod 60
        EXPECT_EQ(k.dQ, (Bytes{0, 0, 0, 49}));    // 2753 mod 52
        EXPECT_EQ(k.qInv, (Bytes{0, 0, 0, 38}));  // 53 * 38 = 1 mod 61
        EXPECT_EQ(k.reserved, Bytes{0});
    }
    // e = 3 with primes for which it is invertible: 11 and 5, phi 40, d 27.
    KeyStrings k(64);
    k.p = {0, 0, 0, 11};
    k.q = {0, 0, 0, 5};
    RsaPrivateKey priv = k.priv();
    RsaPublicKey pub = k.pub();
    // Flag 0 selects e = 3. The check 3 · 27 = 81 = 2 · 40 + 1 confirms d. n is not compared here.
    RSA().CompleteKey(RsaKeyParams{64, 0}, &priv, &pub);
    EXPECT_EQ(k.e, (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(k.d, (Bytes{0, 0, 0, 0, 0, 0, 0, 27}));
}

TEST_F(RsaTest, CompleteKeyAgreesWithOpenSsl) {
    const ref::KeyParts want = key2048().parts();
    KeyStrings k(2048);
    k.p = want.p;
    k.q = want.q;
    RsaPrivateKey priv = k.priv();
    RsaPublicKey pub = k.pub();
    // Given only OpenSSL's primes, CompleteKey must reproduce n, e and the CRT values byte for
    // byte.
    RSA().CompleteKey(RsaKeyParams{2048, 1}, &priv, &pub);
    EXPECT_EQ(k.n, want.n);
    EXPECT_EQ(k.e, want.e);
    EXPECT_EQ(k.dP, want.dP);
    EXPECT_EQ(k.dQ, want.dQ);
    EXPECT_EQ(k.qInv, want.qInv);
    // FromParts reads KeyStrings as its KeyParts base. check() then validates d, the primes and
    // the CRT values inside OpenSSL.
    const ref::Key ours = ref::Key::FromParts(k);
    ASSERT_TRUE(ours.valid());
    EXPECT_TRUE(ours.check());
}

TEST_F(RsaTest, GeneratedKeysWorkWithOpenSsl) {
    struct Case {
        u32 bits, exponentFlag;
        Bytes e;
    };
    RSA rsa;
    Rng rng(6);
    for (const Case& c : {Case{512, 1, {0, 1, 0, 1}}, {1024, 1, {0, 1, 0, 1}}, {512, 0, {0, 0, 0, 3}}}) {
        KeyStrings k(c.bits);
        // The records point into k, so the generated key is read from k's fields.
        rsa.GenerateKeyPair(RsaKeyParams{c.bits, c.exponentFlag}, k.priv(), k.pub());
        const ref::Key key = ref::Key::FromParts(k);
        ASSERT_TRUE(key.valid());
        EXPECT_EQ(key.bits(), static_cast<int>(c.bits));
        EXPECT_EQ(k.e, c.e);
        // For big-endian strings of equal length, memcmp orders them as numbers.
        EXPECT_GT(memcmp(k.p.data(), k.q.data(), k.p.size()), 0) << "p > q";
        // With both top bits set, each prime is at least 0.75 · 2^h. Their product is then at
        // least 0.5625 · 2^(2h), so the modulus has the full bit length.
        EXPECT_EQ(k.p[0] & 0xC0, 0xC0);
        EXPECT_EQ(k.q[0] & 0xC0, 0xC0);
        EXPECT_TRUE(key.check()) << c.bits;

        // OpenSSL's encryption under the new key comes back through our CRT operation.
        const Bytes message = rng.bytes(20);
        const Bytes cipher = key.encrypt(message);
        Bytes block(c.bits / 8);
        // Decrypt returns the big-endian block. Reversing it gives the least-significant-first
        // order that Pkcs1Unpad reads.
        ASSERT_EQ(rsa.Decrypt(RsaKeyParams{c.bits, c.exponentFlag}, k.priv(), cipher.data(),
                              static_cast<u16>(cipher.size()), block.data(), static_cast<u16>(block.size())),
                  0);
        std::reverse(block.begin(), block.end());
        u16 outLen = 0;
        // On success, the data is placed at the start of the buffer in natural order, outLen bytes
        // long.
        ASSERT_EQ(Pkcs1Unpad(block.data(), static_cast<int>(block.size()), &outLen, PKCS1_TYPE2), 0);
        EXPECT_EQ(Bytes(block.begin(), block.begin() + outLen), message);
    }
}

// ---------------------------------------------------------------------------------------------
// Prime generation

TEST(PrimeGeneratorTest, RandomLettersSpanTheirRange) {
    PrimeGenerator gen;
    Bytes b(20000);
    gen.RandomLetters(b.data(), static_cast<u16>(b.size()));
    // 20000 draws are expected to hit both ends of 0x41..0xEF and nothing outside that range.
    EXPECT_EQ(*std::min_element(b.begin(), b.end()), 0x41);
    EXPECT_EQ(*std::max_element(b.begin(), b.end()), 0xEF);
}

TEST(PrimeGeneratorTest, SieveAndFermat) {
    PrimeGenerator gen;
    struct Case {
        std::vector<u32> x;
        bool sieve;
        bool fermat;  // passes the Fermat test
    };
    // Words come least significant first. 257 · 263 passes the sieve while 251 · 257 fails, so the
    // sieve catches the factor 251 but not 257. FermatTest returns 0 for a pass.
    const Case cases[] = {
        {{257 * 263}, true, false},
        {{251 * 257}, false, false},
        {{0xFFFFFFFFu, 0}, false, false},  // 3 * 5 * 17 * 257 * 65537
        {{65537}, true, true},
        {{0xFFFFFFFBu}, true, true},                  // 2^32 - 5
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, false, false},   // 2^64 - 1, divisible by 3
        {{0xFFFFFFC5u, 0xFFFFFFFFu}, true, true},     // 2^64 - 59
        {{0xFFFFFFC5u, 0xFFFFFFFFu, 0}, true, true},  // the same with a zero top word
    };
    for (const Case& c : cases) {
        const u16 n = static_cast<u16>(c.x.size());
        EXPECT_EQ(gen.SieveSmallPrimes(c.x.data(), n), c.sieve) << c.x[0];
        EXPECT_EQ(gen.FermatTest(c.x.data(), n) == 0, c.fermat) << c.x[0];
    }
}

TEST(PrimeGeneratorTest, RandomOddAndPrimePairsArePrime) {
    PrimeGenerator gen;
    // Turns words (least significant first) into a big-endian byte string for the reference prime
    // test.
    auto be = [](const std::vector<u32>& w) {
        Bytes b;
        for (auto it = w.rbegin(); it != w.rend(); ++it) {
            for (int i = 3; i >= 0; --i) {
                b.push_back(static_cast<u8>(*it >> (8 * i)));
            }
        }
        return b;
    };
    std::vector<u32> x(8);
    // Expects an odd 256-bit value with its top bit set that is already prime.
    gen.RandomOdd(x.data(), 8);
    EXPECT_EQ(x[0] & 1, 1u);
    EXPECT_EQ(x[7] & 0x80000000u, 0x80000000u);
    EXPECT_TRUE(ref::IsPrime(be(x)));

    std::vector<u32> p(8), q(8);
    const u32 e = 3;
    // The exponent is passed as one word of value 3.
    gen.GeneratePrimePair(p.data(), q.data(), 8, &e, 1);
    for (const auto& prime : {p, q}) {
        EXPECT_TRUE(ref::IsPrime(be(prime)));
        // The top two bits of each prime are both 1.
        EXPECT_EQ(prime[7] >> 30, 3u);
        // gcd(prime - 1, 3) = 1: the prime is not 1 mod 3.
        std::uint64_t rem = 0;
        for (auto it = prime.rbegin(); it != prime.rend(); ++it) {
            // Reduces the number mod 3 word by word from the top. rem stays below 3, so rem << 32
            // | word fits in 64 bits.
            rem = ((rem << 32) | *it) % 3;
        }
        EXPECT_NE(rem, 1u);
    }
    EXPECT_NE(p, q);
}

// ---------------------------------------------------------------------------------------------
// PKCS#1 v1.5 blocks

struct DigestCase {
    Pkcs1BlockType type;
    // MD2 cases are only padded and unpadded, never signed by OpenSSL.
    bool openssl;  // OpenSSL signs with it (not MD2)
    Digest md;
    std::size_t digestLen;
};
// Each entry pairs a block type with OpenSSL's digest and the data length padded. The RAW type
// takes 36 bytes of data.
const DigestCase kDigests[] = {
    {PKCS1_TYPE1_SHA1, true, Digest::kSha1, 20},     {PKCS1_TYPE1_MD5, true, Digest::kMd5, 16},
    {PKCS1_TYPE1_MD2, false, Digest::kNone, 16},     {PKCS1_TYPE1_SHA256, true, Digest::kSha256, 32},
    {PKCS1_TYPE1_SHA384, true, Digest::kSha384, 48}, {PKCS1_TYPE1_SHA512, true, Digest::kSha512, 64},
    {PKCS1_TYPE1_RAW, true, Digest::kNone, 36},
};

TEST(Pkcs1Test, Type1Sha1BlockLayout) {
    Bytes buf(128, 0);
    for (u8 i = 0; i < 20; ++i) {
        buf[i] = static_cast<u8>(0xA0 + i);
    }
    const Bytes digest(buf.begin(), buf.begin() + 20);
    // The data goes in at the buffer start in natural order. The padded block comes out least
    // significant byte first, so reversing it must give 128 = 2 + 90 FF + 1 + 15 prefix bytes + 20
    // digest bytes.
    Pkcs1Pad(buf.data(), 20, 128, PKCS1_TYPE1_SHA1);
    const Bytes block = Reversed(buf);
    Bytes want = {0x00, 0x01};
    want.insert(want.end(), 90, 0xFF);
    want.push_back(0x00);
    const Bytes prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    want.insert(want.end(), prefix.begin(), prefix.end());
    want.insert(want.end(), digest.begin(), digest.end());
    EXPECT_EQ(block, want);
}

TEST_F(RsaTest, Type1BlocksVerifyWithOpenSslAndBack) {
    Rng rng(7);
    for (const ref::Key& key : keys()) {
        const KeyStrings k(key.parts());
        const std::size_t len = k.bits / 8;
        for (const DigestCase& c : kDigests) {
            const Bytes digest = rng.bytes(c.digestLen);

            // Our block, signed with the raw private operation, verifies in OpenSSL.
            Bytes buf(len, 0);
            std::copy(digest.begin(), digest.end(), buf.begin());
            Pkcs1Pad(buf.data(), static_cast<int>(digest.size()), static_cast<u16>(len), c.type);
            if (c.openssl) {
                // Reversing gives the big-endian block. The raw private operation turns it into a
                // signature that OpenSSL must accept for this digest.
                const Bytes sig = key.privateRaw(Reversed(buf));
                EXPECT_TRUE(key.verify(sig, digest, c.md)) << std::hex << c.type;
            }
            // And unpads to the digest.
            u16 outLen = 0;
            // Unpadding the least-significant-first block must return the digest at the start of
            // the buffer.
            ASSERT_EQ(Pkcs1Unpad(buf.data(), static_cast<int>(len), &outLen, c.type), 0)
                << std::hex << c.type;
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + outLen), digest);

            // OpenSSL's signature, opened with our public operation, unpads to the digest.
            if (c.openssl) {
                const Bytes sig = key.sign(digest, c.md);
                ASSERT_FALSE(sig.empty());
                ByteArray opened;
                // OpenSSL's signature is reversed for the raw public operation. The block that
                // comes back is already least significant byte first, which is what Pkcs1Unpad
                // reads.
                ASSERT_EQ(Rsa_PublicRaw(ToByteArray(Reversed(k.n)), ToByteArray(Reversed(sig)), opened), 0);
                Bytes block = ToBytes(opened);
                ASSERT_EQ(Pkcs1Unpad(block.data(), static_cast<int>(len), &outLen, c.type), 0);
                EXPECT_EQ(Bytes(block.begin(), block.begin() + outLen), digest);
            }
        }
    }
}

TEST_F(RsaTest, Type2BlocksDecryptWithOpenSslAndBack) {
    Rng rng(8);
    RSA rsa;
    for (const ref::Key& key : keys()) {
        KeyStrings k(key.parts());
        const std::size_t len = k.bits / 8;
        const ByteArray modulus = ToByteArray(Reversed(k.n));
        // len - 11 is the largest that fits: 00 02, at least eight padding bytes, and a 00
        // separator take 11 bytes. That gives 117 bytes for 1024 bits and 245 for 2048.
        for (std::size_t dataLen : {std::size_t{0}, std::size_t{16}, std::size_t{117}, len - 11}) {
            const Bytes data = rng.bytes(dataLen);
            Bytes buf(len, 0);
            std::copy(data.begin(), data.end(), buf.begin());
            Pkcs1Pad(buf.data(), static_cast<int>(dataLen), static_cast<u16>(len), PKCS1_TYPE2);
            ByteArray cipher;
            // The padded buffer and the raw operation both use least-significant-first order, so
            // no reversal is needed here. The cipher is reversed only for OpenSSL.
            ASSERT_EQ(Rsa_PublicRaw(modulus, ToByteArray(buf), cipher), 0);
            EXPECT_EQ(key.decrypt(Reversed(ToBytes(cipher))), data) << dataLen;
        }
        // OpenSSL's type 02 block, opened by our CRT operation, unpads to the data.
        const Bytes data = rng.bytes(24);
        const Bytes cipher = key.encrypt(data);
        Bytes block(len);
        ASSERT_EQ(rsa.Decrypt(RsaKeyParams{k.bits, 1}, k.priv(), cipher.data(), static_cast<u16>(len),
                              block.data(), static_cast<u16>(len)),
                  0);
        std::reverse(block.begin(), block.end());
        u16 outLen = 0;
        ASSERT_EQ(Pkcs1Unpad(block.data(), static_cast<int>(len), &outLen, PKCS1_TYPE2), 0);
        EXPECT_EQ(Bytes(block.begin(), block.begin() + outLen), data);
    }
}

// 20 bytes in a 128-byte block leave 128 - 20 - 3 = 105 padding bytes at indices 2..106, with the
// separator at 107. The zero byte in the data shows that only the padding must be nonzero.
TEST(Pkcs1Test, Type2PaddingIsFreshAndNonZero) {
    Bytes data(20);
    for (u8 i = 0; i < 20; ++i) {
        data[i] = i;  // includes a zero byte
    }
    Bytes a(128, 0), b(128, 0);
    std::copy(data.begin(), data.end(), a.begin());
    std::copy(data.begin(), data.end(), b.begin());
    Pkcs1Pad(a.data(), 20, 128, PKCS1_TYPE2);
    Pkcs1Pad(b.data(), 20, 128, PKCS1_TYPE2);
    a = Reversed(a);
    b = Reversed(b);
    for (const Bytes& block : {a, b}) {
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        EXPECT_TRUE(std::none_of(block.begin() + 2, block.begin() + 107, [](u8 x) { return x == 0; }));
        EXPECT_EQ(block[107], 0x00);
        EXPECT_EQ(Bytes(block.begin() + 108, block.end()), data);
    }
    // Two paddings of the same data must differ, so the padding is not fixed.
    EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 107), Bytes(b.begin() + 2, b.begin() + 107));
}

TEST(Pkcs1Test, BlockCipherPadding) {
    struct Case {
        Pkcs1BlockType type;
        int dataLen;
        u8 value;
        int count;
    };
    // The fill value equals the fill count, which reaches the next multiple of 8 or 16. Aligned
    // data gets a whole extra block: 5 + 3 = 8, 1 + 15 = 16, and 0 gets eight 0x08 bytes.
    for (Case c : {Case{PKCS1_PAD_8, 8, 0x08, 8},
                   {PKCS1_PAD_8, 5, 0x03, 3},
                   {PKCS1_PAD_8, 0, 0x08, 8},
                   {PKCS1_PAD_16, 16, 0x10, 16},
                   {PKCS1_PAD_16, 13, 0x03, 3},
                   {PKCS1_PAD_16, 1, 0x0F, 15}}) {
        Bytes buf(64, 0xEE);
        std::fill(buf.begin(), buf.begin() + c.dataLen, 0x55);
        // 64 is the room available. Bytes past the fill must keep 0xEE.
        Pkcs1Pad(buf.data(), c.dataLen, 64, c.type);
        Bytes want(64, 0xEE);
        std::fill(want.begin(), want.begin() + c.dataLen, 0x55);
        std::fill(want.begin() + c.dataLen, want.begin() + c.dataLen + c.count, c.value);
        EXPECT_EQ(buf, want) << std::hex << c.type << " " << c.dataLen;
    }
}

TEST(Pkcs1Test, PadLeavesTheBufferWhenTheBlockDoesNotFit) {
    struct Case {
        Pkcs1BlockType type;
        int dataLen;
        u16 blockLen;
    };
    // Each case asks for more than the block holds. SHA-1 needs 20 + 15 + 11 = 46 > 45. RAW and
    // type 02 allow at most 128 - 11 = 117 bytes. 8 bytes with 8-byte padding need 16 > 15, and 13
    // bytes with 16-byte padding need 16 > 15. Negative lengths and other codes are refused too.
    for (Case c : {Case{PKCS1_TYPE1_SHA1, 20, 45},
                   {PKCS1_TYPE1_RAW, 118, 128},
                   {PKCS1_TYPE2, 118, 128},
                   {PKCS1_TYPE2, 200, 128},
                   {PKCS1_TYPE2, -1, 128},
                   {PKCS1_PAD_8, 8, 15},
                   {PKCS1_PAD_16, 13, 15},
                   {static_cast<Pkcs1BlockType>(0x1108), 20, 128},
                   {static_cast<Pkcs1BlockType>(0x2106), 20, 128}}) {
        Bytes buf(256, 0x77);
        Pkcs1Pad(buf.data(), c.dataLen, c.blockLen, c.type);
        EXPECT_EQ(buf, Bytes(256, 0x77)) << std::hex << c.type << " " << std::dec << c.dataLen;
    }
    // The smallest block that fits is filled.
    Bytes buf(256, 0x77);
    // 117 = 128 - 11 fits exactly. Since the block is stored least significant first, 00 02 land
    // at indices 127 and 126.
    Pkcs1Pad(buf.data(), 117, 128, PKCS1_TYPE2);
    EXPECT_EQ(buf[127], 0x00);
    EXPECT_EQ(buf[126], 0x02);
}

// A well-formed block (natural order) for the code, changed by `edit`, then handed over reversed.
Bytes Block(Pkcs1BlockType type, std::size_t dataLen) {
    // The data bytes are 1..dataLen, so none is zero.
    Bytes buf(128, 0);
    for (std::size_t i = 0; i < dataLen; ++i) {
        buf[i] = static_cast<u8>(i + 1);
    }
    Pkcs1Pad(buf.data(), static_cast<int>(dataLen), 128, type);
    // Gives the block in natural order, most significant byte first, for callers to edit and then
    // reverse back.
    return Reversed(buf);
}

TEST(Pkcs1Test, UnpadRefusesMalformedBlocks) {
    struct Case {
        const char* what;
        Bytes natural;
        Pkcs1BlockType type;
    };
    // Changes one byte of a natural-order block without altering the original.
    auto with = [](Bytes b, std::size_t at, u8 value) {
        b[at] = value;
        return b;
    };
    Bytes noSeparator(128, 0xFF);
    noSeparator[0] = 0x00;
    noSeparator[1] = 0x01;
    Bytes type2NoZero(128, 0x33);
    type2NoZero[0] = 0x00;
    type2NoZero[1] = 0x02;
    // Eight FF bytes are refused here, while UnpadAcceptsEdgeForms accepts nine.
    Bytes shortRun(128, 0x44);  // 00 01, eight FF, 00 at index 10, data
    shortRun[0] = 0x00;
    shortRun[1] = 0x01;
    std::fill(shortRun.begin() + 2, shortRun.begin() + 10, 0xFF);
    shortRun[10] = 0x00;
    Bytes longer = Block(PKCS1_TYPE1_SHA1, 20);
    // Removing index 2 shifts everything left by one, and the appended 00 keeps 128 bytes. That
    // leaves 21 bytes after the SHA-1 prefix.
    longer.erase(longer.begin() + 2);  // one FF fewer...
    longer.push_back(0x00);            // ...and one byte too many after the prefix

    // Index 40 lies inside the FF run, which spans indices 2..91 for a SHA-1 block.
    const Case cases[] = {
        {"first byte not 00", with(Block(PKCS1_TYPE1_SHA1, 20), 0, 0x01), PKCS1_TYPE1_SHA1},
        {"type 02 block as type 01", Block(PKCS1_TYPE2, 20), PKCS1_TYPE1_RAW},
        {"type 01 block as type 02", Block(PKCS1_TYPE1_RAW, 20), PKCS1_TYPE2},
        {"byte other than FF before the separator", with(Block(PKCS1_TYPE1_SHA1, 20), 40, 0xFE),
         PKCS1_TYPE1_SHA1},
        {"no separator", noSeparator, PKCS1_TYPE1_RAW},
        {"no separator, digest code", noSeparator, PKCS1_TYPE1_SHA256},
        {"type 02 without a zero", type2NoZero, PKCS1_TYPE2},
        {"eight FF bytes only", shortRun, PKCS1_TYPE1_RAW},
        {"MD5 prefix for MD2", Block(PKCS1_TYPE1_MD5, 16), PKCS1_TYPE1_MD2},
        {"MD2 prefix for MD5", Block(PKCS1_TYPE1_MD2, 16), PKCS1_TYPE1_MD5},
        {"SHA-256 prefix for SHA-1", Block(PKCS1_TYPE1_SHA256, 32), PKCS1_TYPE1_SHA1},
        {"digest one byte too long", longer, PKCS1_TYPE1_SHA1},
        {"block cipher padding code", Block(PKCS1_TYPE1_RAW, 20), PKCS1_PAD_8},
        {"unknown code", Block(PKCS1_TYPE1_RAW, 20), static_cast<Pkcs1BlockType>(0x1234)},
    };
    for (const Case& c : cases) {
        // Each block goes in least significant byte first. Every case must return -1 and leave
        // both the buffer and the 0xABCD sentinel in outLen untouched.
        Bytes buf = Reversed(c.natural);
        u16 outLen = 0xABCD;
        EXPECT_EQ(Pkcs1Unpad(buf.data(), static_cast<int>(buf.size()), &outLen, c.type), -1) << c.what;
        EXPECT_EQ(buf, Reversed(c.natural)) << c.what << ": buffer changed";
        EXPECT_EQ(outLen, 0xABCD) << c.what;
    }
    u8 tiny[1] = {0};
    u16 outLen = 0;
    // Lengths of 1, 0 and -5 are refused.
    EXPECT_EQ(Pkcs1Unpad(tiny, 1, &outLen, PKCS1_TYPE2), -1);
    EXPECT_EQ(Pkcs1Unpad(tiny, 0, &outLen, PKCS1_TYPE2), -1);
    EXPECT_EQ(Pkcs1Unpad(tiny, -5, &outLen, PKCS1_TYPE2), -1);
}

TEST(Pkcs1Test, UnpadAcceptsEdgeForms) {
    // Type 02 with empty data; type 01 without prefix at exactly nine FF bytes.
    Bytes empty(128, 0x5A);
    empty[0] = 0x00;
    empty[1] = 0x02;
    empty[127] = 0x00;
    Bytes nine(128, 0x44);
    nine[0] = 0x00;
    nine[1] = 0x01;
    // Nine FF bytes at 2..10 and the separator at 11 leave 128 - 12 = 116 data bytes.
    std::fill(nine.begin() + 2, nine.begin() + 11, 0xFF);
    nine[11] = 0x00;
    struct Case {
        Bytes natural;
        Pkcs1BlockType type;
        u16 length;
    };
    for (const Case& c : {Case{empty, PKCS1_TYPE2, 0}, {nine, PKCS1_TYPE1_RAW, 116}}) {
        Bytes buf = Reversed(c.natural);
        u16 outLen = 0xFFFF;
        EXPECT_EQ(Pkcs1Unpad(buf.data(), 128, &outLen, c.type), 0);
        EXPECT_EQ(outLen, c.length);
        // The data comes out at the buffer start in natural order, equal to the tail of the
        // natural block.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + outLen), Bytes(c.natural.end() - outLen, c.natural.end()));
    }
}

TEST(Pkcs1Test, ReverseBlock) {
    Bytes b = {1, 2, 3, 4, 5};
    // Reverses in place. A length of 0 must leave the buffer unchanged.
    ReverseBlock(b.data(), 5);
    EXPECT_EQ(b, (Bytes{5, 4, 3, 2, 1}));
    ReverseBlock(b.data(), 0);
    EXPECT_EQ(b, (Bytes{5, 4, 3, 2, 1}));
}

}  // namespace
