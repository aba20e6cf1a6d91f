/*
 * Checks the foundation crypto wrappers against fixed answers and against OpenSSL as an
 * independent implementation: fixed-buffer digests, MD5 with a byte count, triple-DES and SM4
 * block ciphers, and two random generators. Each test copies between the library's ByteArray or
 * FixedBuffer and plain byte vectors with the bytes overloads, runs a wrapper, and compares hex
 * strings so that a failure prints readably. Random inputs come from a seeded RandomBytes, so
 * every run repeats exactly. Several tests also pin down what a wrapper leaves in its output on
 * refusal: digests and SM4 keep earlier content, while Random_Generate empties the buffer.
 */
#include "foundation/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>

#include "tests/foundation/crypto_reference.h"

using namespace cryptotest;

namespace {

// Copies a vector into a ByteArray; the size is narrowed to 32 bits, which the sizes used here (at
// most 4097 bytes) fit.
ByteArray bytes(const Bytes& b) {
    return ByteArray(b.data(), std::uint32_t(b.size()));
}

// Copies length() bytes starting at data(), so results can be compared with OpenSSL output or
// turned into hex.
Bytes bytes(const ByteArray& b) {
    return Bytes(b.data(), b.data() + b.length());
}

// Same copy for a FixedBuffer, which the fixed-size digests and SM4 write into.
Bytes bytes(const FixedBuffer& b) {
    return Bytes(b.data(), b.data() + b.length());
}

using FixedDigest = int (*)(FixedBuffer&, const ByteArray&);

// One row per fixed-size digest: display name, wrapper, OpenSSL fetch name and output size in
// bytes; OutputRoomAndEmptyInput uses size to build a buffer of exactly that room and one a byte
// short.
struct DigestCase {
    const char* name;
    FixedDigest fn;
    const char* openssl;
    u32 size;
};

const DigestCase kDigests[] = {
    {"SHA-1", Hash_Sha1, "SHA1", 20},       {"SHA-256", Hash_Sha256, "SHA256", 32},
    {"SHA-384", Hash_Sha384, "SHA384", 48}, {"SHA-512", Hash_Sha512, "SHA512", 64},
    {"SM3", Hash_Sm3, "SM3", 32},
};

// The 64-byte buffer fits the largest digest in kDigests (SHA-512); a non-zero return is recorded
// as a failure, but the buffer's bytes are still returned so the comparison also reports.
Bytes digest(FixedDigest fn, const Bytes& data) {
    FixedBuffer out(64);
    EXPECT_EQ(fn(out, bytes(data)), 0);
    return bytes(out);
}

// The 56-byte and 112-byte messages leave no room for the length field in their last 64-byte or
// 128-byte block, so they force an extra padding block in the SHA-1/256 and SHA-384/512 families
// respectively.
TEST(DigestWrappers, PublishedVectors) {
    const Bytes abc = ascii("abc");
    const Bytes two = ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    const Bytes four = ascii(
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnop"
        "qrst"
        "nopqrstu");
    struct Case {
        FixedDigest fn;
        const Bytes& data;
        const char* digest;
    };
    // Each row refers to the local messages above, which outlive the loop that reads them.
    const Case cases[] = {
        {Hash_Sha1, abc, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {Hash_Sha1, two, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {Hash_Sha256, abc, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {Hash_Sha256, two, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {Hash_Sha384, abc,
         "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"},
        {Hash_Sha384, four,
         "09330C33F71147E83D192FC782CD1B4753111B173B3B05D22FA08086E3B0F712FCC7C71A557E2DB966C3E9FA91746039"},
        {Hash_Sha512, abc,
         "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454"
         "D4423643C"
         "E80E2A9AC94FA54CA49F"},
        {Hash_Sha512, four,
         "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018501D289E4900F7E4331B99DEC4B5433AC7D"
         "329EEB6DD"
         "26545E96E55B874BE909"},
        {Hash_Sm3, abc, "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(digest(c.fn, c.data)), c.digest);
    }
}

TEST(DigestWrappers, RandomInputsMatchOpenssl) {
    RandomBytes rnd(31);
    for (const auto& d : kDigests) {
        // Sizes straddle the padding thresholds: 55 and 56 around the 64-byte block limit, 111 and
        // 112 around the 128-byte one, 64 and 128 whole blocks, and 1000 and 4097 several blocks
        // with a partial tail.
        for (std::size_t n : {1, 55, 56, 64, 111, 112, 128, 1000, 4097}) {
            const Bytes data = rnd(n);
            ASSERT_EQ(toHex(digest(d.fn, data)), toHex(opensslDigest(d.openssl, data))) << d.name << " " << n;
        }
    }
}

TEST(DigestWrappers, OutputRoomAndEmptyInput) {
    for (const auto& d : kDigests) {
        // Exactly the digest size is enough, and earlier content is replaced.
        FixedBuffer exact(d.size);
        // The three bytes appended as "old" show whether the wrapper replaces or keeps earlier
        // content.
        exact.append(reinterpret_cast<const u8*>("old"), 3);
        EXPECT_EQ(d.fn(exact, ByteArray("abc")), 0) << d.name;
        EXPECT_EQ(exact.length(), d.size);

        // One byte short: -2 and the buffer untouched.
        FixedBuffer small(d.size - 1);
        small.append(reinterpret_cast<const u8*>("old"), 3);
        EXPECT_EQ(d.fn(small, ByteArray("abc")), -2) << d.name;
        // Expected hex is that of the "old" bytes appended above, so the refused call wrote
        // nothing.
        EXPECT_EQ(toHex(bytes(small)), "6F6C64");

        // Empty input is refused with -1 even with enough room, again keeping earlier content.
        FixedBuffer out(64);
        out.append(reinterpret_cast<const u8*>("old"), 3);
        EXPECT_EQ(d.fn(out, ByteArray()), -1) << d.name;
        EXPECT_EQ(toHex(bytes(out)), "6F6C64");
    }
}

TEST(DigestWrappers, Md5PublishedSuiteAndCount) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    // Passing data.length() as the count hashes the whole text; for the empty text the count is 0.
    for (const auto& c : cases) {
        ByteArray out;
        const ByteArray data(c.text);
        // Unlike the fixed-size digests, Hash_Md5 writes into a growable ByteArray, so no room
        // check applies.
        ASSERT_EQ(Hash_Md5(out, data, data.length()), 0);
        EXPECT_EQ(toHex(bytes(out)), c.digest) << c.text;
    }
    ByteArray out("old");
    // count 0 is the digest of nothing; a shorter count hashes a prefix.
    ASSERT_EQ(Hash_Md5(out, ByteArray("abcdef"), 0), 0);
    EXPECT_EQ(toHex(bytes(out)), "D41D8CD98F00B204E9800998ECF8427E");
    ASSERT_EQ(Hash_Md5(out, ByteArray("abcdef"), 3), 0);
    EXPECT_EQ(toHex(bytes(out)), "900150983CD24FB0D6963F7D28E17F72");
    // A count of 4 exceeds the 3 bytes of data, so the call returns -1 and the previous digest
    // stays in out.
    EXPECT_EQ(Hash_Md5(out, ByteArray("abc"), 4), -1);
    EXPECT_EQ(toHex(bytes(out)), "900150983CD24FB0D6963F7D28E17F72");
}

// Each mode pair is tried with 1, 2, 7 and 32 blocks: encryption must match OpenSSL, and
// decrypting the result must give the data back. 16-byte keys map to OpenSSL's two-key names,
// 24-byte keys to the three-key names.
TEST(Des3Wrapper, MatchesOpensslInEveryMode) {
    RandomBytes rnd(32);
    struct Case {
        std::size_t keyLength;
        CipherMode encrypt, decrypt;
        const char* openssl;
    };
    const Case cases[] = {
        {16, CIPHER_ECB_ENCRYPT, CIPHER_ECB_DECRYPT, "DES-EDE-ECB"},
        {24, CIPHER_ECB_ENCRYPT, CIPHER_ECB_DECRYPT, "DES-EDE3-ECB"},
        {16, CIPHER_CBC_ENCRYPT, CIPHER_CBC_DECRYPT, "DES-EDE-CBC"},
        {24, CIPHER_CBC_ENCRYPT, CIPHER_CBC_DECRYPT, "DES-EDE3-CBC"},
    };
    for (const auto& c : cases) {
        for (std::size_t blocks : {1, 2, 7, 32}) {
            const Bytes key = rnd(c.keyLength), data = rnd(8 * blocks);
            const bool cbc = c.encrypt == CIPHER_CBC_ENCRYPT;
            // ECB rows pass an empty IV, which Crypt_Des3 accepts and opensslCipher turns into a
            // null IV.
            const Bytes iv = cbc ? rnd(8) : Bytes{};
            ByteArray cipher, plain;
            ASSERT_EQ(Crypt_Des3(cipher, c.encrypt, bytes(data), u32(data.size()), bytes(key), bytes(iv)), 0);
            EXPECT_EQ(toHex(bytes(cipher)), toHex(opensslCipher(c.openssl, key, iv, true, data)))
                << c.openssl;
            ASSERT_EQ(Crypt_Des3(plain, c.decrypt, cipher, cipher.length(), bytes(key), bytes(iv)), 0);
            EXPECT_EQ(toHex(bytes(plain)), toHex(data));
        }
    }
}

// k121 repeats the first 8 key bytes as a third key, so equal outputs show a 16-byte key is used
// as K1, K2, K1.
TEST(Des3Wrapper, TwoKeyIsThreeKeyWithK1Repeated) {
    const Bytes k12 = fromHex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes k121 = fromHex("0123456789ABCDEF FEDCBA9876543210 0123456789ABCDEF");
    const ByteArray data("sixteen bytes...");
    ByteArray a, b;
    ASSERT_EQ(Crypt_Des3(a, CIPHER_ECB_ENCRYPT, data, 16, bytes(k12), ByteArray()), 0);
    ASSERT_EQ(Crypt_Des3(b, CIPHER_ECB_ENCRYPT, data, 16, bytes(k121), ByteArray()), 0);
    EXPECT_EQ(toHex(bytes(a)), toHex(bytes(b)));
}

// Only the first size bytes are used: 8 of the 20 random bytes give one block equal to OpenSSL's
// encryption of those 8, and a size of 0 succeeds with an empty result that replaces "old".
TEST(Des3Wrapper, ProcessesOnlyTheFirstSizeBytes) {
    const Bytes key = fromHex("0123456789ABCDEF FEDCBA9876543210");
    RandomBytes rnd(33);
    const Bytes data = rnd(20);
    ByteArray out("old");
    ASSERT_EQ(Crypt_Des3(out, CIPHER_ECB_ENCRYPT, bytes(data), 8, bytes(key), ByteArray()), 0);
    EXPECT_EQ(toHex(bytes(out)),
              toHex(opensslCipher("DES-EDE-ECB", key, {}, true, Bytes(data.begin(), data.begin() + 8))));
    ASSERT_EQ(Crypt_Des3(out, CIPHER_ECB_ENCRYPT, bytes(data), 0, bytes(key), ByteArray()), 0);
    EXPECT_TRUE(out.isEmpty());
}

// Every refused row returns -1 and leaves "old" in out; the two accepted ECB rows produce 16 bytes
// although their IV is short or absent. A size of 24 is refused because data holds only 16 bytes.
TEST(Des3Wrapper, RefusalsLeaveOutUnchanged) {
    const ByteArray key16(u8(1), 16), key24(u8(1), 24), key8(u8(1), 8);
    const ByteArray data(u8(7), 16), iv8(u8(0), 8), iv7(u8(0), 7);
    struct Case {
        CipherMode mode;
        u32 size;
        const ByteArray& key;
        const ByteArray& iv;
        int rc;
    };
    const Case cases[] = {
        {CIPHER_ECB_ENCRYPT, 12, key16, iv8, -1},          // not whole blocks
        {CIPHER_ECB_ENCRYPT, 24, key16, iv8, -1},          // more than the data
        {CIPHER_ECB_ENCRYPT, 16, key8, iv8, -1},           // single-DES key
        {CIPHER_CBC_ENCRYPT, 16, key24, iv7, -1},          // short IV
        {CIPHER_CBC_DECRYPT, 16, key16, ByteArray(), -1},  // no IV
        {CipherMode(0), 16, key16, iv8, -1},               // unknown modes
        {CipherMode(5), 16, key16, iv8, -1},
        {CIPHER_ECB_ENCRYPT, 16, key16, iv7, 0},  // ECB ignores the IV
        {CIPHER_ECB_DECRYPT, 16, key24, ByteArray(), 0},
    };
    for (const auto& c : cases) {
        ByteArray out("old");
        EXPECT_EQ(Crypt_Des3(out, c.mode, data, c.size, c.key, c.iv), c.rc) << int(c.mode) << " " << c.size;
        if (c.rc != 0) {
            EXPECT_EQ(out, ByteArray("old"));
        } else {
            EXPECT_EQ(out.length(), 16u);
        }
    }
}

// Encrypting the key under itself gives the fixed answer; then 48 random bytes go through CBC
// against OpenSSL and back, and OpenSSL's ECB ciphertext is decrypted. The same out is reused, and
// each call replaces its content, as the round-trip checks require.
TEST(Sm4Wrapper, PublishedExampleAndRoundTrips) {
    const ByteArray key = bytes(fromHex("0123456789ABCDEFFEDCBA9876543210"));
    FixedBuffer out(64);
    ASSERT_EQ(Crypt_Sm4(out, CIPHER_ECB_ENCRYPT, key, key, ByteArray()), 0);
    EXPECT_EQ(toHex(bytes(out)), "681EDF34D206965E86B3E94F536E4246");

    RandomBytes rnd(34);
    const Bytes data = rnd(48), iv = rnd(16);
    ASSERT_EQ(Crypt_Sm4(out, CIPHER_CBC_ENCRYPT, bytes(data), key, bytes(iv)), 0);
    EXPECT_EQ(toHex(bytes(out)), toHex(opensslCipher("SM4-CBC", bytes(key), iv, true, data)));
    // The ciphertext is copied out because the next call writes into out while reading this input.
    const ByteArray cipher = out.toByteArray();
    ASSERT_EQ(Crypt_Sm4(out, CIPHER_CBC_DECRYPT, cipher, key, bytes(iv)), 0);
    EXPECT_EQ(toHex(bytes(out)), toHex(data));
    ASSERT_EQ(Crypt_Sm4(out, CIPHER_ECB_DECRYPT, bytes(opensslCipher("SM4-ECB", bytes(key), {}, true, data)),
                        key, ByteArray()),
              0);
    EXPECT_EQ(toHex(bytes(out)), toHex(data));
}

// Every row returns -1 and the buffer still holds only "old"; a room of 31 is one byte short of
// the 32-byte result.
TEST(Sm4Wrapper, RefusalsLeaveOutUnchanged) {
    const ByteArray key(u8(1), 16), data(u8(2), 32), iv(u8(3), 16);
    struct Case {
        CipherMode mode;
        ByteArray data, key, iv;
        u32 room;
    };
    const Case cases[] = {
        {CIPHER_ECB_ENCRYPT, ByteArray(u8(2), 20), key, iv, 64},   // not whole blocks
        {CIPHER_ECB_ENCRYPT, data, ByteArray(u8(1), 24), iv, 64},  // wrong key size
        {CIPHER_CBC_ENCRYPT, data, key, ByteArray(u8(3), 8), 64},  // short IV
        {CipherMode(9), data, key, iv, 64},                        // unknown mode
        {CIPHER_ECB_ENCRYPT, data, key, iv, 31},                   // no room for the result
    };
    for (const auto& c : cases) {
        FixedBuffer out(c.room);
        out.append(reinterpret_cast<const u8*>("old"), 3);
        EXPECT_EQ(Crypt_Sm4(out, c.mode, c.data, c.key, c.iv), -1);
        EXPECT_EQ(toHex(bytes(out)), "6F6C64");
    }
}

// With 200000 bytes each of the 255 allowed values is expected about 784 times, so a value never
// seen is not chance.
TEST(RandomFill, NeverGives255ButEveryOtherValue) {
    std::vector<u8> buf(200000);
    Random_Fill(buf.data(), int(buf.size()));
    std::array<int, 256> seen{};
    for (u8 b : buf) {
        seen[b]++;
    }
    EXPECT_EQ(seen[255], 0);
    for (int v = 0; v < 255; ++v) {
        EXPECT_GT(seen[v], 0) << v;
    }
    // Nothing happens for counts of zero or less.
    u8 guard = 0x5A;
    Random_Fill(&guard, 0);
    Random_Fill(&guard, -4);
    EXPECT_EQ(guard, 0x5A);
}

// Counts of 0 and -1 are refused and keep "old"; 16 bytes fill a 16-byte buffer exactly, replacing
// "old".
TEST(RandomGenerate, CountsAndRoom) {
    FixedBuffer out(16);
    out.append(reinterpret_cast<const u8*>("old"), 3);
    EXPECT_EQ(Random_Generate(0, out), -1);
    EXPECT_EQ(Random_Generate(-1, out), -1);
    EXPECT_EQ(out.length(), 3u);

    ASSERT_EQ(Random_Generate(16, out), 0);
    EXPECT_EQ(out.length(), 16u);

    // Too small a buffer: -1, and nothing left that could pass for random bytes.
    FixedBuffer small(8);
    small.append(reinterpret_cast<const u8*>("old"), 3);
    EXPECT_EQ(Random_Generate(16, small), -1);
    EXPECT_EQ(small.length(), 0u);

    // The generator gives at most 1024 bytes per call.
    FixedBuffer large(2048);
    ASSERT_EQ(Random_Generate(1024, large), 0);
    EXPECT_EQ(large.length(), 1024u);
    EXPECT_EQ(Random_Generate(1025, large), -1);
    EXPECT_EQ(large.length(), 0u);
}

// Eight 1024-byte draws must all differ and together cover all 256 byte values.
TEST(RandomGenerate, FullByteRangeAndFreshEachCall) {
    std::array<int, 256> seen{};
    std::set<Bytes> outputs;
    FixedBuffer out(1024);
    for (int call = 0; call < 8; ++call) {
        ASSERT_EQ(Random_Generate(1024, out), 0);
        const Bytes b = bytes(out);
        outputs.insert(b);
        for (u8 x : b) {
            seen[x]++;
        }
    }
    EXPECT_EQ(outputs.size(), 8u);
    for (int v = 0; v < 256; ++v) {
        EXPECT_GT(seen[v], 0) << v;  // 255 included, unlike Random_Fill
    }
}

// Eight threads make 25 calls each; a thread writes only its own results[t], so no lock is needed,
// and a failed call shows as fewer than kCalls entries. All 200 outputs must differ.
TEST(RandomGenerate, IndependentAcrossThreads) {
    constexpr int kThreads = 8, kCalls = 25;
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kCalls; ++i) {
                FixedBuffer out(16);
                if (Random_Generate(16, out) == 0) {
                    results[t].push_back(bytes(out));
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<Bytes> all;
    for (const auto& r : results) {
        EXPECT_EQ(r.size(), std::size_t(kCalls));
        all.insert(r.begin(), r.end());
    }
    EXPECT_EQ(all.size(), std::size_t(kThreads * kCalls));
}

// A forked child must not repeat what its parent draws next.
TEST(RandomGenerate, ForkedChildDrawsItsOwnBytes) {
    // The parent draws once before forking, so the child inherits a generator that has already
    // been used; each side then draws 32 bytes, and the two must differ.
    FixedBuffer warm(16);
    ASSERT_EQ(Random_Generate(16, warm), 0);
    const Bytes theirs = fromChild([] {
        FixedBuffer out(32);
        return Random_Generate(32, out) == 0 ? bytes(out) : Bytes{};
    });
    FixedBuffer mine(32);
    ASSERT_EQ(Random_Generate(32, mine), 0);
    // fromChild returns empty when the child failed, so a size other than 32 reports that rather
    // than a bad comparison.
    ASSERT_EQ(theirs.size(), 32u);
    EXPECT_NE(toHex(theirs), toHex(bytes(mine)));
}

}  // namespace
