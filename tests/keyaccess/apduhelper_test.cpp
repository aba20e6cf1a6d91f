// PIN blocks (deciphered with OpenSSL under a test RSA key) and the 240-byte split rules.
#include "keyaccess/apduhelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyaccess/devicesession.h"
#include "tests/keyaccess/apduhelper_testkey.h"
#include "tests/keyaccess/keycommand_fake.h"

namespace {

using keycommand_test::bytes;
using keycommand_test::hexOf;
using keycommand_test::pattern;

// ---- PIN blocks ----------------------------------------------------------------------------------

class PinBlockTest : public ::testing::Test {
  protected:
    // The RSA key test helper returns an empty modulus if generation failed, so this assert stops
    // the test before any block is built. The session gets the modulus least significant byte
    // first.
    void SetUp() override {
        ASSERT_EQ(key_.modulusLsb().length(), 128u);
        session_.setPublicKeyModulus(key_.modulusLsb());
    }

    keycommand_test::PinBlockKey key_;
    VOKTDeviceSession session_;
};

// The helper reverses the enciphered message back into natural order before comparison. The plain
// block always starts with the 16-byte challenge. Modes 1 and 3 add the PIN length and the PIN,
// and ignore newPin. Mode 2 adds old length, old PIN, new length, new PIN. Mode 0 ignores pin and
// writes policy fields before the new PIN. With flag 1 the policy bytes passed in do not appear.
// With flag 0 the first policy byte leads, the second lands fifth, and a missing one counts as
// zero.
TEST_F(PinBlockTest, EachModeDeciphersToItsPlainBlockReversed) {
    const ByteArray challenge = pattern(16, 0xC0);
    const std::string ch = hexOf(challenge);
    struct Case {
        const char* name;
        int mode;
        ByteArray pin, newPin;
        char flag;
        ByteArray policy;
        std::string plain;
    };
    // The longest case is 16 challenge bytes + 1 length byte + 100 PIN bytes = 117. That equals
    // 128 minus the 11 bytes EME-PKCS1-v1_5 needs for 00 02, eight padding bytes and 00.
    const Case cases[] = {
        {"verify, 8 characters", 1, "12345678", "ignored", 0, ByteArray(),
         ch + " 08 31 32 33 34 35 36 37 38"},
        {"pin-block command", 3, "12345678", "ignored", 0, ByteArray(), ch + " 08 31 32 33 34 35 36 37 38"},
        {"change", 2, "1234", "abcdefghij", 0, ByteArray(),
         ch + " 04 31 32 33 34 0A 61 62 63 64 65 66 67 68 69 6A"},
        {"reset, fixed policy, 10 characters", 0, "ignored", "0123456789", 1, bytes("55 66"),
         ch + " 01 01 00 01 00 02 00 00 00 06 06 0A 30 31 32 33 34 35 36 37 38 39"},
        {"reset, policy from type 1 and option 3", 0, ByteArray(), "abcdef", 0, bytes("01 03"),
         ch + " 01 02 00 00 03 01 00 00 00 0A 0A 06 61 62 63 64 65 66"},
        {"reset, one policy byte", 0, ByteArray(), "ab", 0, bytes("07"),
         ch + " 07 02 00 00 00 01 00 00 00 0A 0A 02 61 62"},
        {"reset, no policy", 0, ByteArray(), "ab", 0, ByteArray(),
         ch + " 00 02 00 00 00 01 00 00 00 0A 0A 02 61 62"},
        {"empty PIN", 1, ByteArray(), ByteArray(), 0, ByteArray(), ch + " 00"},
        {"longest plain block, 117 bytes", 1, ByteArray('7', 100), ByteArray(), 0, ByteArray(),
         ch + " 64 " + hexOf(ByteArray('7', 100))},
    };
    for (const auto& c : cases) {
        ByteArray out;
        ASSERT_EQ(VOKTApduHelper::encryptPinBlock(&session_, c.pin, c.newPin, challenge, out, c.mode, c.flag,
                                                  c.policy),
                  0)
            << c.name;
        // The enciphered block is always the modulus length, 128 bytes.
        ASSERT_EQ(out.length(), 128u) << c.name;
        EXPECT_EQ(hexOf(key_.plainBlockOf(out)), c.plain) << c.name;
    }
}

// Identical inputs must encipher differently, which shows the non-zero padding bytes are drawn
// anew for each block.
TEST_F(PinBlockTest, PaddingIsFreshForEveryBlock) {
    ByteArray a, b;
    ASSERT_EQ(VOKTApduHelper::encryptPinBlock(&session_, "12345678", ByteArray(), pattern(16), a, 1, 0,
                                              ByteArray()),
              0);
    ASSERT_EQ(VOKTApduHelper::encryptPinBlock(&session_, "12345678", ByteArray(), pattern(16), b, 1, 0,
                                              ByteArray()),
              0);
    EXPECT_NE(a, b);
}

// Each failing case must return -1 and leave the prefilled DE AD untouched: a mode outside 0 to 3,
// a plain block one byte too long (16 + 1 + 101 = 118), a session without a modulus or with only
// 127 bytes of it, and a null session.
TEST_F(PinBlockTest, FailuresLeaveTheOutputAlone) {
    VOKTDeviceSession noModulus;
    VOKTDeviceSession shortModulus;
    shortModulus.setPublicKeyModulus(key_.modulusLsb().left(127));
    struct Case {
        const char* name;
        const VOKTDeviceSession* session;
        int mode;
        ByteArray pin;
    };
    const Case cases[] = {
        {"mode 4", &session_, 4, "12345678"},
        {"mode -1", &session_, -1, "12345678"},
        {"plain block of 118 bytes", &session_, 1, ByteArray('7', 101)},
        {"session without a modulus", &noModulus, 1, "12345678"},
        {"modulus of 127 bytes", &shortModulus, 1, "12345678"},
        {"no session", nullptr, 1, "12345678"},
    };
    for (const auto& c : cases) {
        ByteArray out = bytes("DE AD");
        EXPECT_EQ(VOKTApduHelper::encryptPinBlock(c.session, c.pin, c.pin, pattern(16), out, c.mode, 0,
                                                  ByteArray()),
                  -1)
            << c.name;
        EXPECT_EQ(hexOf(out), "DE AD") << c.name;
    }
}

// ---- split rules and chunks ----------------------------------------------------------------------

struct SplitCase {
    // Length given to the split call.
    int length;
    // Expected count of whole 240-byte blocks.
    int blocks;
    // Expected bytes past the last whole block.
    int remainder;
};

// splitLength gives plain C++ truncating division and remainder by 240 for every length, short and
// negative ones included. So 500 gives 2 and 20, and -300 gives -1 and -60.
TEST(ApduHelperSplit, LengthKeepsShortLengthsAsTheRemainder) {
    const SplitCase cases[] = {{0, 0, 0},    {239, 0, 239}, {240, 1, 0},     {241, 1, 1},    {480, 2, 0},
                               {500, 2, 20}, {-5, 0, -5},   {-239, 0, -239}, {-300, -1, -60}};
    for (const auto& c : cases) {
        // The sentinel 77 shows whether the call wrote its outputs at all.
        int blocks = 77, remainder = 77;
        VOKTApduHelper::splitLength(&c.length, &blocks, &remainder);
        EXPECT_EQ(blocks, c.blocks) << c.length;
        EXPECT_EQ(remainder, c.remainder) << c.length;
    }
}

// splitWriteLength zeroes both outputs for any length under 240, negative ones included. From 240
// on it divides like splitLength.
TEST(ApduHelperSplit, WriteLengthDropsShortLengths) {
    const SplitCase cases[] = {{100, 0, 0}, {239, 0, 0}, {240, 1, 0}, {500, 2, 20}, {-100, 0, 0}};
    for (const auto& c : cases) {
        int blocks = 77, remainder = 77;
        VOKTApduHelper::splitWriteLength(&c.length, &blocks, &remainder);
        EXPECT_EQ(blocks, c.blocks) << c.length;
        EXPECT_EQ(remainder, c.remainder) << c.length;
    }
}

// splitBuffer reports 0 and 0 for buffers shorter than 240 and divides the size by 240 from then
// on. An empty buffer writes neither output, so the sentinels 77 and 78 survive.
TEST(ApduHelperSplit, BufferCountsRemainderOnlyPastTheFirstBlock) {
    const SplitCase cases[] = {{1, 0, 0},    {100, 0, 0}, {239, 0, 0}, {240, 1, 0},
                               {250, 1, 10}, {480, 2, 0}, {500, 2, 20}};
    for (const auto& c : cases) {
        int blocks = 77, remainder = 77;
        VOKTApduHelper::splitBuffer(pattern(static_cast<u32>(c.length)), &blocks, &remainder);
        EXPECT_EQ(blocks, c.blocks) << c.length;
        EXPECT_EQ(remainder, c.remainder) << c.length;
    }
    int blocks = 77, remainder = 78;
    VOKTApduHelper::splitBuffer(ByteArray(), &blocks, &remainder);
    EXPECT_EQ(blocks, 77);
    EXPECT_EQ(remainder, 78);
}

// chunkData clears the vector first, which is why the preloaded FF chunk must vanish. It then cuts
// the data in order into pieces of 240, with the remainder last. Joining the pieces must rebuild
// the input exactly. Empty data still returns true, with no chunks.
TEST(ApduHelperChunks, EveryByteInExactlyOneChunkOfAtMost240) {
    struct Case {
        u32 length;
        std::vector<u32> sizes;
    };
    const Case cases[] = {{0, {}}, {1, {1}}, {240, {240}}, {241, {240, 1}}, {481, {240, 240, 1}}};
    for (const auto& c : cases) {
        const ByteArray data = pattern(c.length);
        std::vector<ByteArray> chunks{bytes("FF")};  // emptied first
        EXPECT_TRUE(VOKTApduHelper::chunkData(data, chunks));
        std::vector<u32> sizes;
        ByteArray joined;
        for (const auto& chunk : chunks) {
            sizes.push_back(chunk.length());
            joined.append(chunk);
        }
        EXPECT_EQ(sizes, c.sizes) << c.length;
        EXPECT_EQ(joined, data) << c.length;
    }
}

// containsByte checks a and b at each position below a's length only. A match in b past that
// length is missed. A b shorter than a still lets a's own bytes be found.
TEST(ApduHelperContainsByte, LooksAtBothBuffersUpToTheFirstLength) {
    struct Case {
        const char* name;
        ByteArray a, b;
        bool expected;
    };
    const Case cases[] = {
        {"empty a, b has it", ByteArray(), bytes("2A"), false},
        {"in a", bytes("01 2A 03"), bytes("00 00 00"), true},
        {"in b", bytes("01 02 03"), bytes("00 00 2A"), true},
        {"in b past a's length", bytes("01"), bytes("00 2A"), false},
        {"nowhere", bytes("01 02"), bytes("03 04"), false},
        {"b shorter than a, in a's tail", bytes("01 02 2A"), bytes("00"), true},
        {"b shorter than a, not there", bytes("01 02 03"), ByteArray(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VOKTApduHelper::containsByte(c.a, c.b, 0x2A), c.expected) << c.name;
    }
}

}  // namespace
