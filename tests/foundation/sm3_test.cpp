/*
 * Tests the SM3 hash and the two SM2 digest helpers built on it (the identity digest Z and the
 * message digest e) against published examples and against OpenSSL. The local helpers wrap the
 * SM3_Init, SM3_Update and SM3_Final sequence, in one update or split into chunks, so every check
 * compares hex strings of 32-byte digests. Each test builds its own RandomBytes with a different
 * number for its inputs. The SM2 tests rebuild Z from OpenSSL's curve parameters and check that
 * signatures made by OpenSSL verify over the e computed here.
 */
#include "foundation/sm3.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "tests/foundation/crypto_reference.h"

using namespace cryptotest;

namespace {

// One-shot digest of the whole buffer in a single update; the length is cast to 32 bits, so
// callers keep their inputs well below 4 GiB.
Bytes sm3(const Bytes& data) {
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, data.data(), std::uint32_t(data.size()));
    Bytes out(32);
    SM3_Final(out.data(), &ctx);
    return out;
}

// Feeds the data in the given chunk sizes, the last chunk taking whatever is left.
Bytes sm3Chunked(const Bytes& data, const std::vector<std::size_t>& chunks) {
    SM3_CTX ctx;
    SM3_Init(&ctx);
    std::size_t pos = 0;
    for (std::size_t c : chunks) {
        // Clamping to what is left turns chunks past the end into zero-byte updates, so a list
        // whose sizes add up to more than the data is still valid: 1000 bytes split {999} feeds
        // 999, and the final update then feeds the last 1.
        c = std::min(c, data.size() - pos);
        SM3_Update(&ctx, data.data() + pos, std::uint32_t(c));
        pos += c;
    }
    // The final update takes the remainder, which may be zero bytes; with an empty chunk list the
    // whole input goes in here.
    SM3_Update(&ctx, data.data() + pos, std::uint32_t(data.size() - pos));
    Bytes out(32);
    SM3_Final(out.data(), &ctx);
    return out;
}

// "abc" pads into a single block, while the 64-byte abcd16 fills a block exactly and so needs a
// second block for its padding.
TEST(Sm3, PublishedExamples) {
    struct Case {
        Bytes message;
        const char* digest;
    };
    Bytes abcd16;
    for (int i = 0; i < 16; ++i) {
        abcd16.insert(abcd16.end(), {'a', 'b', 'c', 'd'});
    }
    const Case cases[] = {
        {ascii("abc"), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
        {abcd16, "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(sm3(c.message)), c.digest);
        // Eight one-byte updates: for "abc" every chunk after the third is clamped to zero, and
        // for abcd16 the remaining 56 bytes go in the final update.
        EXPECT_EQ(toHex(sm3Chunked(c.message, {1, 1, 1, 1, 1, 1, 1, 1})), c.digest);
    }
}

// Every length around the one- and two-block padding boundaries (55/56, 63/64, 119/120).
TEST(Sm3, EveryShortLengthMatchesOpenssl) {
    RandomBytes rnd(1);
    const Bytes data = rnd(200);
    // n runs from 0 to 200 inclusive, so the empty message is covered; ASSERT stops at the first
    // length that differs and reports it.
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const Bytes m(data.begin(), data.begin() + long(n));
        ASSERT_EQ(toHex(sm3(m)), toHex(opensslDigest("SM3", m))) << "length " << n;
    }
}

TEST(Sm3, ChunkingDoesNotChangeTheDigest) {
    RandomBytes rnd(2);
    const Bytes data = rnd(1000);
    const std::string expected = toHex(opensslDigest("SM3", data));
    // Splits around the 64-byte block size: just under, at and just over one block, a chunk
    // straddling two blocks, zero-length updates, and many small updates.
    const std::vector<std::vector<std::size_t>> splits = {
        {},          {1},          {63},        {64},  {65},
        {1, 63, 64}, {63, 2, 127}, {0, 0, 500}, {999}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
    };
    for (const auto& split : splits) {
        EXPECT_EQ(toHex(sm3Chunked(data, split)), expected);
    }
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<std::size_t> split;
        for (int i = 0; i < 10; ++i) {
            // Ten random chunk sizes whose sum may exceed the 1000 bytes; sm3Chunked clamps the
            // excess, and any shortfall goes in its final update.
            split.push_back(rnd.below(150));
        }
        ASSERT_EQ(toHex(sm3Chunked(data, split)), expected) << "trial " << trial;
    }
}

TEST(Sm3, RandomMessagesMatchOpenssl) {
    RandomBytes rnd(3);
    for (int trial = 0; trial < 200; ++trial) {
        // Each trial draws its own length as well as its content, so messages of very different
        // block counts are compared.
        const Bytes m = rnd(rnd.below(5000));
        ASSERT_EQ(toHex(sm3(m)), toHex(opensslDigest("SM3", m))) << "trial " << trial;
    }
}

// The length field is 64 bits wide: a message of 2^29 bytes or more (2^32 bits) must not
// lose the upper half of its bit count. The expected digest of 2^29 + 3 zero bytes was
// computed with OpenSSL.
TEST(Sm3, MessagesBeyondFourGigabits) {
    // 2^29 + 3 bytes is 512 full updates of 1 MiB and then one of 3 bytes; its bit count is 2^32 +
    // 24, which does not fit in 32 bits.
    const Bytes zeros(1 << 20, 0);
    const std::size_t total = (std::size_t(1) << 29) + 3;
    SM3_CTX ctx;
    SM3_Init(&ctx);
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(zeros.size(), total - done);
        // Each n is at most 2^20, so the cast to the 32-bit length parameter keeps every value.
        SM3_Update(&ctx, zeros.data(), std::uint32_t(n));
        done += n;
    }
    Bytes out(32);
    SM3_Final(out.data(), &ctx);
    EXPECT_EQ(toHex(out), "A999F49394CB6484D5D83EDCCB8231A6AF9529594C1B7D18BBB0E3DCDD1E7AA4");
}

TEST(Sm3, ExportStateReportsChainBufferAndBitCount) {
    RandomBytes rnd(5);
    const Bytes data = rnd(150);
    SM3_CTX ctx;
    SM3_Init(&ctx);
    std::uint8_t chain[32];
    std::uint8_t buffered[64];
    // fill and bits start at values other than the expected ones so the test sees ExportState
    // overwrite them.
    int fill = -1;
    std::uint64_t bits = 1;
    EXPECT_EQ(SM3_ExportState(&ctx, chain, buffered, &fill, &bits), 0u);
    // Right after Init the chain holds the initial value, nothing is buffered and no bits are
    // counted.
    EXPECT_EQ(toHex(chain, 32), "7380166F4914B2B9172442D7DA8A0600A96F30BC163138AAE38DEE4DB0FB0E4E");
    EXPECT_EQ(fill, 0);
    EXPECT_EQ(bits, 0u);

    SM3_Update(&ctx, data.data(), 150);
    // 150 bytes are two 64-byte blocks already compressed (1024 bits) plus 22 buffered bytes; the
    // reported bit count and the return value cover only the compressed blocks.
    EXPECT_EQ(SM3_ExportState(&ctx, chain, buffered, &fill, &bits), 1024u);
    EXPECT_EQ(bits, 1024u);
    ASSERT_EQ(fill, 22);
    // The buffered bytes are the message tail from offset 128 onward.
    EXPECT_EQ(toHex(buffered, 22), toHex(data.data() + 128, 22));
}

// The identity digest of the recommended curve, ENTL || ID || a || b || xG || yG || xA || yA,
// rebuilt from OpenSSL's own curve parameters and SM3.
Bytes opensslZ(const Bytes& id, const Bytes& xA, const Bytes& yA) {
    // The group and the BN_CTX are freed by their unique_ptr deleters on every return path,
    // including after a failed EXPECT.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnctx(BN_CTX_new(), BN_CTX_free);
    BN_CTX_start(bnctx.get());
    BIGNUM* p = BN_CTX_get(bnctx.get());
    BIGNUM* a = BN_CTX_get(bnctx.get());
    BIGNUM* b = BN_CTX_get(bnctx.get());
    BIGNUM* x = BN_CTX_get(bnctx.get());
    BIGNUM* y = BN_CTX_get(bnctx.get());
    EXPECT_EQ(EC_GROUP_get_curve(group.get(), p, a, b, bnctx.get()), 1);
    EXPECT_EQ(
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x, y, bnctx.get()),
        1);
    // ENTL is the identity's bit length as two big-endian octets: a 16-byte identity gives 128,
    // written 00 80; only the low 16 bits are kept.
    const std::size_t bits = id.size() * 8;
    Bytes input = {std::uint8_t(bits >> 8), std::uint8_t(bits)};
    input.insert(input.end(), id.begin(), id.end());
    // a, b and the generator's coordinates are each written as 32 big-endian bytes, so leading
    // zero bytes are kept.
    for (BIGNUM* v : {a, b, x, y}) {
        Bytes be(32);
        BN_bn2binpad(v, be.data(), 32);
        input.insert(input.end(), be.begin(), be.end());
    }
    // The BIGNUMs taken from the context are not used after this point, which BN_CTX_end requires.
    BN_CTX_end(bnctx.get());
    input.insert(input.end(), xA.begin(), xA.end());
    input.insert(input.end(), yA.begin(), yA.end());
    return opensslDigest("SM3", input);
}

Bytes computeZ(const Bytes& id, const Bytes& xA, const Bytes& yA) {
    Bytes z(32);
    const std::uint8_t none = 0;  // an empty identity still needs a valid pointer
    // The identity length is cast to 16 bits; the callers stay at or below 8191 bytes.
    EXPECT_EQ(SM2_ComputeZ(id.empty() ? &none : id.data(), std::uint16_t(id.size()), xA.data(), yA.data(),
                           z.data()),
              0);
    return z;
}

// The signing example of GB/T 32918.5 on the recommended curve.
const Bytes kExampleX = fromHex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
// Public key coordinates from the standard's example, used together with its identity
// "1234567812345678".
const Bytes kExampleY = fromHex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");

TEST(Sm2Digest, PublishedExample) {
    const Bytes z = computeZ(ascii("1234567812345678"), kExampleX, kExampleY);
    EXPECT_EQ(toHex(z), "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
    Bytes e(32);
    const Bytes message = ascii("message digest");
    ASSERT_EQ(SM2_HashMessage(z.data(), message.data(), std::uint32_t(message.size()), e.data()), 0);
    EXPECT_EQ(toHex(e), "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
}

TEST(Sm2Digest, ZMatchesOpensslCurveParameters) {
    RandomBytes rnd(6);
    // 8191 bytes is the longest identity whose bit count fits ENTL.
    for (std::size_t idLength : {0, 1, 16, 18, 200, 8191}) {
        const Bytes id = rnd(idLength);
        const Bytes x = rnd(32), y = rnd(32);
        EXPECT_EQ(toHex(computeZ(id, x, y)), toHex(opensslZ(id, x, y))) << "identity of " << idLength;
    }
}

TEST(Sm2Digest, HashMessageIsSm3OfZAndMessage) {
    RandomBytes rnd(7);
    const Bytes z = rnd(32);
    for (std::size_t n : {0, 1, 31, 32, 100, 1000}) {
        const Bytes m = rnd(n);
        Bytes e(32);
        const std::uint8_t empty = 0;
        // A non-null pointer is passed even for n = 0, since the empty vector's data() may be null
        // and the function refuses null pointers.
        ASSERT_EQ(SM2_HashMessage(z.data(), n > 0 ? m.data() : &empty, std::uint32_t(n), e.data()), 0);
        Bytes joined = z;
        joined.insert(joined.end(), m.begin(), m.end());
        // Splitting at 32 feeds Z and the message as two updates, and the OpenSSL digest of the
        // joined bytes checks the same value independently.
        EXPECT_EQ(toHex(e), toHex(sm3Chunked(joined, {32})));
        EXPECT_EQ(toHex(e), toHex(opensslDigest("SM3", joined)));
    }
}

TEST(Sm2Digest, RefusesNullPointersAndOverlongIdentities) {
    // The identity buffer is large enough for the 8192-byte case, so only the length can be the
    // reason for refusal.
    std::uint8_t id[8192] = {};
    std::uint8_t x[32] = {}, y[32] = {}, out[32] = {};
    EXPECT_EQ(SM2_ComputeZ(nullptr, 16, x, y, out), -1);
    EXPECT_EQ(SM2_ComputeZ(id, 16, nullptr, y, out), -1);
    EXPECT_EQ(SM2_ComputeZ(id, 16, x, nullptr, out), -1);
    EXPECT_EQ(SM2_ComputeZ(id, 16, x, y, nullptr), -1);
    // 8192 bytes would wrap the 16-bit ENTL to 0 and give the Z of another identity.
    EXPECT_EQ(SM2_ComputeZ(id, 8192, x, y, out), -1);
    // Each pointer of SM2_HashMessage is nulled in turn with an otherwise valid call, so -1 can
    // only come from that null.
    EXPECT_EQ(SM2_HashMessage(nullptr, id, 1, out), -1);
    EXPECT_EQ(SM2_HashMessage(out, nullptr, 1, out), -1);
    EXPECT_EQ(SM2_HashMessage(x, id, 1, nullptr), -1);
}

// OpenSSL signs the message with its own Z; the signature must verify over our e.
TEST(Sm2Digest, OpensslSignaturesVerifyOverOurDigest) {
    loadProviders();
    RandomBytes rnd(8);
    for (const Bytes& id : {ascii("1234567812345678"), ascii("ALICE123@YAHOO.COM"), rnd(300)}) {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"),
                                                                EVP_PKEY_free);
        ASSERT_TRUE(key);
        // The encoded public key is the uncompressed point 04 || X || Y, 65 bytes, so X starts at
        // point + 1 and Y at point + 33.
        std::uint8_t point[65];
        std::size_t pointLength = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                                  sizeof point, &pointLength),
                  1);
        ASSERT_EQ(pointLength, 65u);
        const Bytes message = rnd(77);

        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX* signCtx = nullptr;
        ASSERT_EQ(EVP_DigestSignInit(md.get(), &signCtx, EVP_sm3(), nullptr, key.get()), 1);
        // The ID set here is the one OpenSSL uses for its own Z when signing, so the same identity
        // is used on both sides.
        ASSERT_EQ(EVP_PKEY_CTX_set1_id(signCtx, id.data(), int(id.size())), 1);
        std::uint8_t sig[128];
        std::size_t sigLength = sizeof sig;
        ASSERT_EQ(EVP_DigestSign(md.get(), sig, &sigLength, message.data(), message.size()), 1);

        std::uint8_t z[32], e[32];
        ASSERT_EQ(SM2_ComputeZ(id.data(), std::uint16_t(id.size()), point + 1, point + 33, z), 0);
        ASSERT_EQ(SM2_HashMessage(z, message.data(), std::uint32_t(message.size()), e), 0);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
        // EVP_PKEY_verify checks the signature over the 32 bytes given, without hashing them, so
        // it passes only if our e equals the digest OpenSSL signed.
        EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig, sigLength, e, sizeof e), 1);
        // Flipping one bit of e must make verification fail, showing the check above is not
        // passing on any input.
        e[0] ^= 1;
        EXPECT_NE(EVP_PKEY_verify(verify.get(), sig, sigLength, e, sizeof e), 1);
    }
}

}  // namespace
