/*
 * Tests the SM4 block cipher's encryption and decryption key schedules and its ECB and CBC modes
 * against the standard's examples, against OpenSSL, and for in-place use, IV chaining and lengths
 * that are not whole blocks. The ecb and cbc helpers build a fresh context with the matching key
 * schedule for each call. cbc takes the IV by reference because SM4_CryptCbc leaves the last
 * ciphertext block in it, which lets a second call continue the same chain.
 */
#include "foundation/sm4.h"

#include <gtest/gtest.h>

#include "tests/foundation/crypto_reference.h"

using namespace cryptotest;

namespace {

const Bytes kKey = fromHex("0123456789ABCDEFFEDCBA9876543210");
const char* kCipher = "681EDF34D206965E86B3E94F536E4246";

Bytes ecb(const Bytes& key, bool encrypt, const Bytes& data) {
    SM4_CTX ctx;
    if (encrypt) {
        SM4_SetKeyEnc(&ctx, key.data());
    } else {
        SM4_SetKeyDec(&ctx, key.data());
    }
    Bytes out(data.size());
    // The mode flag is 1 in both directions: for ECB the direction comes from the key schedule
    // alone.
    SM4_CryptEcb(&ctx, 1, int(data.size()), data.data(), out.data());
    return out;
}

Bytes cbc(const Bytes& key, bool encrypt, Bytes& iv, const Bytes& data) {
    SM4_CTX ctx;
    if (encrypt) {
        SM4_SetKeyEnc(&ctx, key.data());
    } else {
        SM4_SetKeyDec(&ctx, key.data());
    }
    Bytes out(data.size());
    // CBC needs the direction flag as well, since the IV is mixed in before the block cipher when
    // encrypting and after it when decrypting.
    SM4_CryptCbc(&ctx, encrypt ? 1 : 0, int(data.size()), iv.data(), data.data(), out.data());
    return out;
}

TEST(Sm4, PublishedExampleBothWays) {
    // The example's plaintext is its key.
    EXPECT_EQ(toHex(ecb(kKey, true, kKey)), kCipher);
    EXPECT_EQ(toHex(ecb(kKey, false, fromHex(kCipher))), toHex(kKey));
}

TEST(Sm4, PublishedMillionfoldEncryption) {
    SM4_CTX ctx;
    SM4_SetKeyEnc(&ctx, kKey.data());
    Bytes block = kKey;
    // The block is encrypted in place a million times, each round taking the previous output as
    // input.
    for (int i = 0; i < 1000000; ++i) {
        SM4_CryptEcb(&ctx, 1, 16, block.data(), block.data());
    }
    EXPECT_EQ(toHex(block), "595298C7C6FD271F0402F804C33D3F66");
}

TEST(Sm4, KeySchedulesMarkTheContext) {
    SM4_CTX enc{}, dec{};
    SM4_SetKeyEnc(&enc, kKey.data());
    SM4_SetKeyDec(&dec, kKey.data());
    // Both schedules set mode to 1, so mode does not tell the direction; the decryption schedule
    // is the encryption one in reverse order.
    EXPECT_EQ(enc.mode, 1);
    EXPECT_EQ(dec.mode, 1);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(enc.rk[i], dec.rk[31 - i]);
        EXPECT_LE(enc.rk[i], 0xFFFFFFFFu);
    }
}

// ECB runs four blocks at a time and the rest one by one: lengths cover both paths.
TEST(Sm4, EcbMatchesOpenssl) {
    RandomBytes rnd(11);
    // Block counts cover whole groups of four and every remainder from one to three; 7 is one
    // group of four plus three single blocks, and 257 is 64 groups plus one.
    for (std::size_t blocks : {1, 2, 3, 4, 5, 7, 8, 9, 64, 257}) {
        const Bytes key = rnd(16), data = rnd(16 * blocks);
        const Bytes ours = ecb(key, true, data);
        ASSERT_EQ(toHex(ours), toHex(opensslCipher("SM4-ECB", key, {}, true, data))) << blocks << " blocks";
        ASSERT_EQ(toHex(ecb(key, false, ours)), toHex(data));
    }
}

TEST(Sm4, CbcMatchesOpensslAndCarriesTheIv) {
    RandomBytes rnd(12);
    for (std::size_t blocks : {1, 2, 5, 33}) {
        const Bytes key = rnd(16), iv = rnd(16), data = rnd(16 * blocks);
        Bytes chain = iv;
        const Bytes ours = cbc(key, true, chain, data);
        ASSERT_EQ(toHex(ours), toHex(opensslCipher("SM4-CBC", key, iv, true, data)));
        EXPECT_EQ(toHex(chain), toHex(ours.data() + ours.size() - 16, 16));  // the last ciphertext block
        // The chain is reset because encryption advanced it to the last ciphertext block.
        chain = iv;
        ASSERT_EQ(toHex(cbc(key, false, chain, ours)), toHex(data));
        // After decryption the IV also ends as the last ciphertext block, which is what lets a
        // decryption continue across calls.
        EXPECT_EQ(toHex(chain), toHex(ours.data() + ours.size() - 16, 16));
    }
}

TEST(Sm4, CbcInTwoCallsEqualsOneCall) {
    RandomBytes rnd(13);
    const Bytes key = rnd(16), iv = rnd(16), data = rnd(32);
    for (bool encrypt : {true, false}) {
        Bytes whole = iv;
        const Bytes once = cbc(key, encrypt, whole, data);
        Bytes chain = iv;
        // Two 16-byte calls sharing chain must give the same bytes as one 32-byte call, in both
        // directions.
        Bytes first = cbc(key, encrypt, chain, Bytes(data.begin(), data.begin() + 16));
        const Bytes second = cbc(key, encrypt, chain, Bytes(data.begin() + 16, data.end()));
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(toHex(first), toHex(once));
    }
}

TEST(Sm4, WorksInPlace) {
    RandomBytes rnd(14);
    const Bytes key = rnd(16), iv = rnd(16), data = rnd(80);
    SM4_CTX enc, dec;
    SM4_SetKeyEnc(&enc, key.data());
    SM4_SetKeyDec(&dec, key.data());
    Bytes buf = data;
    // Input and output are the same pointer for ECB and both CBC directions.
    SM4_CryptEcb(&enc, 1, int(buf.size()), buf.data(), buf.data());
    EXPECT_EQ(toHex(buf), toHex(ecb(key, true, data)));
    Bytes chain = iv;
    buf = data;
    SM4_CryptCbc(&enc, 1, int(buf.size()), chain.data(), buf.data(), buf.data());
    chain = iv;
    SM4_CryptCbc(&dec, 0, int(buf.size()), chain.data(), buf.data(), buf.data());
    EXPECT_EQ(toHex(buf), toHex(data));
}

// A trailing partial block is neither read nor written (the sanitizer build catches an overrun).
TEST(Sm4, PartialAndNegativeLengthsStayInsideTheBuffers) {
    SM4_CTX ctx;
    SM4_SetKeyEnc(&ctx, kKey.data());
    Bytes in = kKey;
    // The input is the 16-byte example block followed by 4 bytes of 0xAA, and out is prefilled
    // with 0x55 so any write past the first block shows.
    in.resize(20, 0xAA);
    Bytes out(20, 0x55);
    // Length 20 processes only the first whole block and leaves the trailing 4 bytes of out as
    // they were.
    SM4_CryptEcb(&ctx, 1, 20, in.data(), out.data());
    EXPECT_EQ(toHex(out.data(), 16), kCipher);
    EXPECT_EQ(toHex(out.data() + 16, 4), "55555555");

    Bytes iv(16, 0);
    out.assign(20, 0x55);
    SM4_CryptCbc(&ctx, 1, 20, iv.data(), in.data(), out.data());
    EXPECT_EQ(toHex(out.data(), 16), kCipher);  // zero IV: the first block is plain ECB
    EXPECT_EQ(toHex(out.data() + 16, 4), "55555555");

    out.assign(20, 0x55);
    // A negative length writes nothing at all.
    SM4_CryptEcb(&ctx, 1, -16, in.data(), out.data());
    EXPECT_EQ(out, Bytes(20, 0x55));
}

}  // namespace
