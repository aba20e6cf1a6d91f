// The APDU builders byte for byte.
#include "keyaccess/apdu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/keyaccess/keycommand_fake.h"

namespace {

using keycommand_test::bytes;
using keycommand_test::hexOf;
using keycommand_test::pattern;

// One length value and the hex its length field is expected to come out as.
struct LengthCase {
    int n;
    const char* expected;
};

// appendLength writes one byte, the low byte, when bits 8 to 15 of n are all zero. Otherwise it
// writes 00, then bits 8 to 15, then the low byte. For example, 300 = 0x12C becomes 00 01 2C.
// 0x10000 has bits 8 to 15 clear, so it falls back to a single 00.
TEST(ApduLengthRule, OneByteUnlessBitsEightToFifteenAreSet) {
    const LengthCase cases[] = {
        {0, "00"},
        {16, "10"},
        {240, "F0"},
        {255, "FF"},
        {256, "00 01 00"},
        {300, "00 01 2C"},
        {1012, "00 03 F4"},
        {0xFFFF, "00 FF FF"},
        // Only bits 8 to 15 decide; higher bits drop out of the three-byte form.
        {0x10000, "00"},
        {0x10100, "00 01 00"},
    };
    // Each case appends into a fresh buffer, so the hex compared is exactly what one call wrote.
    for (const auto& c : cases) {
        ByteArray out;
        VOKTApdu::appendLength(c.n, out);
        EXPECT_EQ(hexOf(out), c.expected) << "n = " << c.n;
    }
}

// HIBYTE_ keeps bits 8 to 15 only, so 0x123456 gives 0x34 rather than 0x12. LOBYTE_ keeps bits 0
// to 7, so -1 gives 0xFF.
TEST(ApduBytes, HighAndLowByte) {
    EXPECT_EQ(HIBYTE_(0x1234), 0x12);
    EXPECT_EQ(LOBYTE_(0x1234), 0x34);
    EXPECT_EQ(HIBYTE_(0x9000), 0x90);
    EXPECT_EQ(HIBYTE_(0x123456), 0x34);
    EXPECT_EQ(LOBYTE_(-1), 0xFF);
}

// A builder case: a name printed on failure, a callable that fills the given buffer, and the
// expected hex.
struct BuilderCase {
    const char* name;
    std::function<void(ByteArray&)> build;
    std::string expected;
};

// Hex of the 128-byte default pattern, the same bytes as the pin block built below, so the
// expected tails of the PIN commands match it.
std::string block128() {
    return hexOf(pattern(128));
}

TEST(ApduBuilders, EachLayout) {
    // A 128-byte block makes the length field the single byte 80, since bits 8 to 15 of 128 are
    // clear.
    const ByteArray pin = pattern(128);
    const ByteArray iv = bytes("01 02 03 04 05 06 07 08");
    const ByteArray ten = pattern(10, 0xA0);
    const ByteArray hash32 = pattern(32, 0x40);
    const ByteArray sig64 = pattern(64, 0x80);
    const ByteArray check16 = pattern(16, 0x10);
    // Points worth noting in the expected strings. buildVerifyPin takes its length byte from the
    // block, and the 7 passed in never appears. buildGenerateKeyPair with a flag adds a trailing
    // byte: 01 when the flag is clear, 00 when set, and Lc grows to 02. buildEncipherShort keeps
    // only the low byte of 0x10A, so Lc is 0A. buildDecipher(256) with empty data writes the
    // three-byte length 00 01 00 and nothing after it. buildVerify leaves its key number out.
    const BuilderCase cases[] = {
        {"select", [](ByteArray& a) { VOKTApdu::buildSelectFile(bytes("50 32"), a); },
         "00 A4 00 00 02 50 32"},
        {"read at 0x123", [](ByteArray& a) { VOKTApdu::buildReadBinary(0x0123, 240, a); }, "00 B0 01 23 F0"},
        {"read 300", [](ByteArray& a) { VOKTApdu::buildReadBinary(0, 300, a); }, "00 B0 00 00 00 01 2C"},
        {"read 0", [](ByteArray& a) { VOKTApdu::buildReadBinary(0, 0, a); }, "00 B0 00 00 00"},
        {"update", [&](ByteArray& a) { VOKTApdu::buildUpdateBinary(0x017F, 10, ten, a); },
         "00 D6 01 7F 0A " + hexOf(ten)},
        {"challenge", [](ByteArray& a) { VOKTApdu::buildGetChallenge(16, a); }, "00 84 00 00 10"},
        {"verify ignores its length", [&](ByteArray& a) { VOKTApdu::buildVerifyPin(1, 7, pin, a); },
         "80 20 00 01 80 " + block128()},
        {"change", [&](ByteArray& a) { VOKTApdu::buildChangePin(1, pin, a); },
         "80 24 00 01 80 " + block128()},
        {"pin status", [](ByteArray& a) { VOKTApdu::buildPinStatus(2, a); }, "80 20 00 02 00"},
        {"reset", [&](ByteArray& a) { VOKTApdu::buildResetPin(1, pin, a); }, "80 24 01 01 80 " + block128()},
        {"pin block 128", [&](ByteArray& a) { VOKTApdu::buildPinBlockCommand(pin, a); },
         "80 F4 00 00 80 " + block128()},
        {"generate", [](ByteArray& a) { VOKTApdu::buildGenerateKeyPair(2, 1, a); }, "00 46 00 02 01 01"},
        {"generate, flag clear", [](ByteArray& a) { VOKTApdu::buildGenerateKeyPair(1, 3, a, false); },
         "00 46 00 01 02 03 01"},
        {"generate, flag set", [](ByteArray& a) { VOKTApdu::buildGenerateKeyPair(1, 3, a, true); },
         "00 46 00 01 02 03 00"},
        {"encipher key", [](ByteArray& a) { VOKTApdu::buildSetEncipherKey(5, a); }, "80 22 81 B8 01 05"},
        {"encipher", [&](ByteArray& a) { VOKTApdu::buildEncipher(10, ten, a); },
         "80 2A 86 80 0A " + hexOf(ten)},
        {"encipher key with IV", [&](ByteArray& a) { VOKTApdu::buildSetEncipherKeyIv(5, iv, a); },
         "80 22 81 B8 09 05 01 02 03 04 05 06 07 08"},
        {"encipher short keeps the low byte",
         [&](ByteArray& a) { VOKTApdu::buildEncipherShort(0x10A, ten, a); }, "80 2A 86 80 0A " + hexOf(ten)},
        {"decipher key", [](ByteArray& a) { VOKTApdu::buildSetDecipherKey(5, a); }, "80 22 41 B8 01 05"},
        {"decipher 256", [](ByteArray& a) { VOKTApdu::buildDecipher(256, ByteArray(), a); },
         "80 2A 80 86 00 01 00"},
        {"so encipher key", [](ByteArray& a) { VOKTApdu::buildSetSoEncipherKey(6, a); }, "80 22 81 B8 01 06"},
        {"encipher buffer", [&](ByteArray& a) { VOKTApdu::buildEncipherBuffer(ten, a); },
         "80 2A 86 80 0A " + hexOf(ten)},
        {"private key", [](ByteArray& a) { VOKTApdu::buildSetPrivateKey(3, a); }, "80 22 41 B8 01 03"},
        {"decipher buffer", [&](ByteArray& a) { VOKTApdu::buildDecipherBuffer(ten, a); },
         "80 2A 80 86 0A " + hexOf(ten)},
        {"sign key", [](ByteArray& a) { VOKTApdu::buildSetSignKey(2, 0xE1, a); }, "80 22 41 B6 02 02 E1"},
        {"sign", [&](ByteArray& a) { VOKTApdu::buildSign(hash32, a); }, "80 2A 9E 9A 20 " + hexOf(hash32)},
        {"verify key", [](ByteArray& a) { VOKTApdu::buildSetVerifyKey(2, a); }, "80 22 81 B6 01 02"},
        {"verify leaves the key out", [&](ByteArray& a) { VOKTApdu::buildVerify(9, ten, a); },
         "80 2A 00 A8 0A " + hexOf(ten)},
        {"hash key", [](ByteArray& a) { VOKTApdu::buildSetHashKey(4, 0xE7, a); }, "80 22 41 AA 02 04 E7"},
        {"hash data, last", [&](ByteArray& a) { VOKTApdu::buildHashData(0x9A, ten, a); },
         "80 2A FF 9A 0A " + hexOf(ten)},
        {"hash data, more", [&](ByteArray& a) { VOKTApdu::buildHashData(0x9B, ten, a); },
         "80 2A FF 9B 0A " + hexOf(ten)},
        {"confirm state", [](ByteArray& a) { VOKTApdu::buildGetConfirmState(a); }, "80 32 00 00 00"},
        {"option one", [](ByteArray& a) { VOKTApdu::buildSetOptionOne(0x20, a); }, "80 2A 00 10 02 01 20"},
        {"option zero", [](ByteArray& a) { VOKTApdu::buildSetOptionZero(0x81, a); }, "80 2A 00 10 02 00 81"},
        {"key info", [](ByteArray& a) { VOKTApdu::buildGetKeyInfo(a); }, "80 30 00 00 00"},
        {"key info extra", [](ByteArray& a) { VOKTApdu::buildGetKeyInfoExtra(a); }, "80 30 00 01 00"},
        {"container attribute", [](ByteArray& a) { VOKTApdu::buildGetContainerAttribute(3, a); },
         "80 B1 01 03 00"},
        {"public key", [](ByteArray& a) { VOKTApdu::buildGetPublicKey(0x62, a); }, "80 B1 02 62 00"},
        {"sm2 verify key", [&](ByteArray& a) { VOKTApdu::buildSetSm2VerifyKey(4, hash32, a); },
         "80 22 81 B6 21 04 " + hexOf(hash32)},
        {"sm2 verify", [&](ByteArray& a) { VOKTApdu::buildSm2Verify(sig64, a); },
         "80 2A 00 A8 40 " + hexOf(sig64)},
        {"check key", [](ByteArray& a) { a = VOKTApdu::buildSetCheckKey(7); }, "80 22 81 BB 01 07"},
        {"compute check", [&](ByteArray& a) { a = VOKTApdu::buildComputeCheck(check16); },
         "80 2A 9E 8A 10 " + hexOf(check16)},
        {"delete file", [](ByteArray& a) { VOKTApdu::buildDeleteFile(0x11, a); }, "80 E4 00 00 01 11"},
        {"sign final", [](ByteArray& a) { VOKTApdu::buildSignFinal(a); }, "80 2A 9E E8 00"},
    };
    // Unlike the append test further down, every case here starts from an empty buffer.
    for (const auto& c : cases) {
        ByteArray out;
        c.build(out);
        EXPECT_EQ(hexOf(out), c.expected) << c.name;
    }
}

// buildSetEnvironment picks its body from the P1/P2 pair. With 81/B8 or 41/B8, a symmetric key and
// a non-empty IV, the body is the key id plus eight IV bytes (Lc 09). Without the sym flag or
// without an IV, the body is the key id alone. 81/B6 and 41/E8 add the 0x07 byte. 01/AA writes 01
// and then the extra bytes. 41/AA comes out as 41 B6. 41/B6 and 00/00 give only the header 80 22.
TEST(ApduBuilders, SecurityEnvironmentByParameterPair) {
    const ByteArray iv = bytes("01 02 03 04 05 06 07 08");
    const ByteArray none;
    struct Case {
        u8 p1, p2;
        bool isSym;
        // Binds to either iv or none; both outlive the cases array.
        const ByteArray& iv;
        const char* expected;
    };
    const Case cases[] = {
        {0x81, 0xB8, true, iv, "80 22 81 B8 09 02 01 02 03 04 05 06 07 08"},
        {0x41, 0xB8, true, iv, "80 22 41 B8 09 02 01 02 03 04 05 06 07 08"},
        {0x81, 0xB8, false, iv, "80 22 81 B8 01 02"},
        {0x81, 0xB8, true, none, "80 22 81 B8 01 02"},
        {0x81, 0xB6, false, none, "80 22 81 B6 02 02 07"},
        {0x41, 0xE8, false, none, "80 22 41 E8 02 02 07"},
        {0x01, 0xAA, false, none, "80 22 01 AA 01 CC DD"},
        {0x41, 0xAA, false, none, "80 22 41 B6 02 02 07"},
        {0x41, 0xB6, false, none, "80 22"},
        {0x00, 0x00, true, iv, "80 22"},
    };
    for (const auto& c : cases) {
        ByteArray out;
        // Every case passes key id 02, the byte 07 and the extra bytes CC DD. Only the pair, the
        // sym flag and the IV vary.
        VOKTApdu::buildSetEnvironment(c.p1, c.p2, 0x02, 0x07, c.isSym, c.iv, bytes("CC DD"), out);
        EXPECT_EQ(hexOf(out), c.expected) << std::hex << int(c.p1) << "/" << int(c.p2) << " sym " << c.isSym;
    }
}

// The builders append after whatever the target holds, so AA BB stays in front of the challenge
// command. buildSignFinal instead replaces the whole content with its five bytes.
TEST(ApduBuilders, AppendToWhatTheTargetHoldsExceptSignFinal) {
    ByteArray target = bytes("AA BB");
    VOKTApdu::buildGetChallenge(16, target);
    EXPECT_EQ(hexOf(target), "AA BB 00 84 00 00 10");
    VOKTApdu::buildSignFinal(target);
    EXPECT_EQ(hexOf(target), "80 2A 9E E8 00");
}

}  // namespace
