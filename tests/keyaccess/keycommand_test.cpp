// The key commands against a scripted key: what they send, in which pieces, and what they make of
// the answers.
#include "keyaccess/keycommand.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "keyaccess/devicesession.h"
#include "tests/keyaccess/apduhelper_testkey.h"
#include "tests/keyaccess/keycommand_fake.h"

namespace {

using keycommand_test::bytes;
using keycommand_test::hexOf;
using keycommand_test::pattern;
using keycommand_test::ScriptedKey;
using Strings = std::vector<std::string>;

// Fixture shared by every test below: a session whose modulus gives PIN blocks their 128-byte
// shape, and a ScriptedKey whose seam catches traffic. Tests that build their own local
// ScriptedKey expect that one to record the APDUs while it lives, so their checks read `k`, not
// `key`.
class KeyCommandTest : public ::testing::Test {
  protected:
    // Any odd 128-byte number with a non-zero top byte serves as a modulus for the block's shape.
    void SetUp() override { session.setPublicKeyModulus(pattern(128, 0x01)); }

    VOKTDeviceSession session;
    // Constructed with the fixture, so its seam is in place before any test body runs; the tests
    // that use it script replies through `key.ok` and `key.reply`.
    ScriptedKey key;
};

// The header (first `n` bytes) of each APDU sent.
Strings headers(const ScriptedKey& key, u32 n = 5) {
    Strings out;
    for (const auto& apdu : key.sent()) {
        // The header is cut to min(length, n), so an APDU shorter than n comes back whole instead
        // of running past its end. For example, with n = 5, "80 22 41 AA 02 01 E1" gives "80 22 41
        // AA 02".
        out.push_back(hexOf(apdu.left(apdu.length() < n ? apdu.length() : n)));
    }
    return out;
}

// A key whose files hold byte (offset mod 256) at every offset and answer READ BINARY with Le bytes.
ScriptedKey::Reply fileContent(const ByteArray& apdu) {
    // P1 P2 form the 16-bit file offset. For example, "00 B0 01 F0 F0" reads at 0x01F0 = 496.
    const int offset = apdu[2] << 8 | apdu[3];
    // A 5-byte APDU is a short READ BINARY with Le in byte 4. Any other length is read as
    // extended, with Le in bytes 5 and 6.
    const u32 le = apdu.length() == 5 ? apdu[4] : static_cast<u32>(apdu[5] << 8 | apdu[6]);
    // Content starts at the offset's low byte, so consecutive blocks keep counting. At offset 256
    // the first block starts at 0x00, and the block at 496 starts at 0xF0 = 240.
    return {0x9000, pattern(le, static_cast<u8>(offset))};
}

// ---- files -----------------------------------------------------------------------------------------

TEST_F(KeyCommandTest, ReadBinaryInBlocksOf240) {
    struct Case {
        int offset, length;
        Strings sent;
    };
    // Each case gives the READ BINARY headers expected. 500 bytes from 256 split into 240 at
    // 0x100, 240 at 0x1F0 and 20 (0x14) at 0x2E0 = 736. A length of 0 still sends one APDU with Le
    // 00.
    const Case cases[] = {
        {256, 500, {"00 B0 01 00 F0", "00 B0 01 F0 F0", "00 B0 02 E0 14"}},
        {0, 240, {"00 B0 00 00 F0"}},
        {0, 239, {"00 B0 00 00 EF"}},
        {0, 480, {"00 B0 00 00 F0", "00 B0 00 F0 F0"}},
        {0, 0, {"00 B0 00 00 00"}},
    };
    for (const auto& c : cases) {
        // This local key takes over from the fixture's key for one case, so each case's `sent`
        // list starts empty.
        ScriptedKey k;
        k.respond = fileContent;
        ByteArray data = bytes("AA");  // replaced
        EXPECT_EQ(VOKTKeyCommand::readBinary(&session, c.offset, c.length, &data), 0x9000);
        EXPECT_EQ(k.sentHex(), c.sent) << c.length;
        if (c.length > 0) {
            // Because fileContent counts on from each block's offset, the joined data equals a
            // single run from the offset's low byte. Zero length is skipped because the result is
            // not checked for it.
            EXPECT_EQ(data, pattern(static_cast<u32>(c.length), static_cast<u8>(c.offset))) << c.length;
        }
    }
}

TEST_F(KeyCommandTest, ReadBinaryStopsAtTheFirstFailingBlockKeepingWhatWasRead) {
    // The first block answers with 240 bytes and the second with 0x6B00. The scripted status is
    // returned, no third block is asked for, and the 240 bytes already read stay in `data`.
    key.ok(pattern(240));
    key.reply(0x6B00);
    ByteArray data;
    EXPECT_EQ(VOKTKeyCommand::readBinary(&session, 0, 500, &data), 0x6B00);
    EXPECT_EQ(key.sent().size(), 2u);
    EXPECT_EQ(data, pattern(240));
}

TEST_F(KeyCommandTest, ReadAndUpdateRefuseWhatTheyCannotAddress) {
    struct Case {
        const char* name;
        int offset, length;
    };
    // Each range is refused with 0x201 before anything is sent, and the output is left holding
    // "AA". For the last case, 0xFF00 + 0x200 = 0x10100 ends beyond 0x10000.
    const Case cases[] = {
        {"negative length", 0, -1},
        {"negative offset", -240, 10},
        // P1 P2 hold 16 bits: a range past them would wrap round to the file's start.
        {"past 64 KiB", 0xFF00, 0x200},
    };
    for (const auto& c : cases) {
        ByteArray data = bytes("AA");
        EXPECT_EQ(VOKTKeyCommand::readBinary(&session, c.offset, c.length, &data), 0x201) << c.name;
        EXPECT_EQ(hexOf(data), "AA") << c.name;
        // pattern takes an unsigned count, so a negative length writes empty content. The call is
        // still refused for the length itself.
        const ByteArray content = pattern(c.length < 0 ? 0 : static_cast<u32>(c.length));
        EXPECT_EQ(VOKTKeyCommand::updateBinary(&session, c.offset, c.length, content), 0x201) << c.name;
    }
    EXPECT_TRUE(key.sent().empty());
    // The last addressable byte is still in reach.
    key.respond = fileContent;
    // 0xFFFF + 1 ends exactly at 0x10000, so the range is accepted. A null output pointer is also
    // allowed here.
    EXPECT_EQ(VOKTKeyCommand::readBinary(&session, 0xFFFF, 1, nullptr), 0x9000);
}

TEST_F(KeyCommandTest, UpdateBinaryWritesEachBlockAtItsOffset) {
    const ByteArray data = pattern(500);
    EXPECT_EQ(VOKTKeyCommand::updateBinary(&session, 127, 500, data), 0x9000);
    // Offsets advance by 240 from 127 (0x7F): 367 = 0x16F and 607 = 0x25F. The last block carries
    // the remaining 20 bytes (0x14).
    ASSERT_EQ(headers(key), (Strings{"00 D6 00 7F F0", "00 D6 01 6F F0", "00 D6 02 5F 14"}));
    // The data of each UPDATE BINARY follows its 5-byte header, so sub(5) gives the piece that was
    // written.
    EXPECT_EQ(key.sent()[0].sub(5, ByteArray::npos), data.sub(0, 240));
    EXPECT_EQ(key.sent()[1].sub(5, ByteArray::npos), data.sub(240, 240));
    EXPECT_EQ(key.sent()[2].sub(5, ByteArray::npos), data.sub(480, 20));
}

TEST_F(KeyCommandTest, UpdateBinaryShortWriteAndFailures) {
    EXPECT_EQ(VOKTKeyCommand::updateBinary(&session, 127, 32, pattern(32)), 0x9000);
    // 32 bytes fit one block, so a single APDU goes out with Lc 0x20 and the whole content.
    EXPECT_EQ(hexOf(key.sent().back()), "00 D6 00 7F 20 " + hexOf(pattern(32)));

    // Data of another size than announced is refused rather than written in part or padded.
    EXPECT_EQ(VOKTKeyCommand::updateBinary(&session, 0, 32, pattern(33)), 0x201);
    EXPECT_EQ(VOKTKeyCommand::updateBinary(&session, 0, 500, pattern(400)), 0x201);
    // Both mismatched calls return 0x201 without transmitting, so the count stays at the one APDU
    // of the short write.
    EXPECT_EQ(key.sent().size(), 1u);

    // A refusal of the first block stops the write, so only one more APDU is sent and the key's
    // status comes back.
    key.reply(0x6982);
    EXPECT_EQ(VOKTKeyCommand::updateBinary(&session, 0, 500, pattern(500)), 0x6982);
    EXPECT_EQ(key.sent().size(), 2u);
}

TEST_F(KeyCommandTest, GetChallengeInBlocks) {
    struct Case {
        int count;
        Strings sent;
    };
    // Requests go out in blocks of up to 240. 500 splits as 240, 240 and 20, and 250 as 240 then a
    // final request of 16.
    const Case cases[] = {
        {16, {"00 84 00 00 10"}},
        {250, {"00 84 00 00 F0", "00 84 00 00 10"}},  // the last asks for 16 and keeps 10
        {500, {"00 84 00 00 F0", "00 84 00 00 F0", "00 84 00 00 14"}},
    };
    for (const auto& c : cases) {
        ScriptedKey k;
        u8 next = 0;
        // `next` counts the bytes handed out so far, so each reply continues the count. In the 250
        // case the second reply is 16 bytes from 240, of which 10 are kept, giving pattern(250).
        k.respond = [&next](const ByteArray& apdu) {
            const ScriptedKey::Reply r{0x9000, pattern(apdu[4], next)};
            next = static_cast<u8>(next + apdu[4]);
            return r;
        };
        ByteArray data;
        EXPECT_EQ(VOKTKeyCommand::getChallenge(&session, c.count, &data), 0x9000);
        EXPECT_EQ(k.sentHex(), c.sent) << c.count;
        EXPECT_EQ(data, pattern(static_cast<u32>(c.count))) << c.count;
    }
    ByteArray data = bytes("AA");
    // A negative count is refused with 0x301 and the output keeps its previous content.
    EXPECT_EQ(VOKTKeyCommand::getChallenge(&session, -1, &data), 0x301);
    EXPECT_EQ(hexOf(data), "AA");
}

// ---- device information ------------------------------------------------------------------------------

ByteArray deviceInfo(u32 length, u8 byte41 = 0x01) {
    // Builds a 42-byte info reply. Bytes 0-7 are the header and byte 8 is the info byte. Bytes
    // 9-24 hold the serial and bytes 25-40 the id; byte 41 is the flag. left(length) cuts the
    // reply shorter for the partial cases.
    ByteArray r = bytes("03 92 01 16 01 00 00 00 05");
    r.append("VOKT000000000001");
    r.append(pattern(16, 0xA0));
    r.append(byte41);
    return r.left(length);
}

TEST_F(KeyCommandTest, KeyInfoFillsTheFieldsTheReplyHolds) {
    key.ok(deviceInfo(42));
    KeyInfo full;
    ASSERT_EQ(VOKTKeyCommand::getKeyInfo(&session, &full), 0x9000);
    // Key information is fetched with the single APDU "80 30 00 00 00".
    EXPECT_EQ(hexOf(key.sent()[0]), "80 30 00 00 00");
    EXPECT_EQ(hexOf(full.header), "03 92 01 16 01 00 00 00");
    EXPECT_EQ(hexOf(full.infoByte), "05");
    EXPECT_EQ(full.serialNumber, ByteArray("VOKT000000000001"));
    // idHex holds the 16 id bytes spelled as 32 lower-case hex characters.
    EXPECT_EQ(full.idHex, ByteArray("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
    EXPECT_EQ(hexOf(full.mustChangePin), "01");
    EXPECT_EQ(hexOf(full.filled), "01");

    // At 30 bytes the reply reaches past the serial's end (byte 25) but not the id's (byte 41).
    // The serial is filled while idHex and mustChangePin stay empty, and `filled` is still set.
    key.ok(deviceInfo(30));
    KeyInfo partial;
    ASSERT_EQ(VOKTKeyCommand::getKeyInfo(&session, &partial), 0x9000);
    EXPECT_EQ(partial.serialNumber, ByteArray("VOKT000000000001"));
    EXPECT_TRUE(partial.idHex.isEmpty());
    EXPECT_TRUE(partial.mustChangePin.isEmpty());
    EXPECT_EQ(hexOf(partial.filled), "01");
}

TEST_F(KeyCommandTest, KeyInfoLeavesTheRecordAloneOnABadReply) {
    struct Case {
        const char* name;
        int status;
        ByteArray reply;
        int expected;
    };
    // A third byte other than 0x01 and a two-byte reply both give -1. A failing status word is
    // passed through as the result.
    const Case cases[] = {
        {"wrong third byte", 0x9000, bytes("03 92 02 16 01 00 00 00 05"), -1},
        {"two bytes", 0x9000, bytes("03 92"), -1},
        {"status word", 0x6A86, ByteArray(), 0x6A86},
    };
    for (const auto& c : cases) {
        key.reply(c.status, c.reply);
        KeyInfo info;
        info.serialNumber = "untouched";
        EXPECT_EQ(VOKTKeyCommand::getKeyInfo(&session, &info), c.expected) << c.name;
        // In every failing case the record is left as it was and `filled` stays empty.
        EXPECT_EQ(info.serialNumber, ByteArray("untouched")) << c.name;
        EXPECT_TRUE(info.filled.isEmpty()) << c.name;
    }
}

TEST_F(KeyCommandTest, KeyTypeAndMustChangeFlag) {
    struct TypeCase {
        ByteArray reply;
        int status, type;
    };
    // Byte 3 at 0x16 gives type 2 and 0x15 gives type 1. A three-byte reply with no byte 3 also
    // gives 1. A single byte is refused with -1 and leaves the type at 99.
    const TypeCase types[] = {
        {bytes("03 92 01 16 00"), 0x9000, 2},
        {bytes("03 92 01 15 00"), 0x9000, 1},
        {bytes("03 92 01"), 0x9000, 1},
        {bytes("03"), -1, 99},
    };
    for (const auto& c : types) {
        key.ok(c.reply);
        int type = 99;
        EXPECT_EQ(VOKTKeyCommand::getKeyType(&session, &type), c.status) << hexOf(c.reply);
        EXPECT_EQ(type, c.type) << hexOf(c.reply);
    }

    struct FlagCase {
        int status;
        ByteArray reply;
        char flag;
    };
    // Byte 41 at 0x01 gives flag 1. 0x02 gives 0, and a reply that stops before byte 41 also gives
    // 0. A failing status leaves the flag at 7.
    const FlagCase flags[] = {
        {0x9000, deviceInfo(42, 0x01), 1},
        {0x9000, deviceInfo(42, 0x02), 0},
        {0x9000, deviceInfo(41), 0},
        {0x6A86, ByteArray(), 7},  // untouched
    };
    for (const auto& c : flags) {
        key.reply(c.status, c.reply);
        char flag = 7;
        EXPECT_EQ(VOKTKeyCommand::getMustChangePinFlag(&session, &flag), c.status);
        EXPECT_EQ(flag, c.flag) << hexOf(c.reply);
    }
}

TEST_F(KeyCommandTest, KeyOptionsSendOptionOneFirstAndSkipZeros) {
    struct Case {
        u8 first, second;
        int failFirstWith;
        Strings sent;
        int result;
    };
    // Each option goes out as "80 2A 00 10 02" followed by an index byte and the value. The second
    // value is sent first with index 01, then the first with index 00. A zero value is not sent,
    // and a refusal of the first APDU stops before the second.
    const Case cases[] = {
        {0x00, 0x20, 0, {"80 2A 00 10 02 01 20"}, 0x9000},
        {0x05, 0x00, 0, {"80 2A 00 10 02 00 05"}, 0x9000},
        {0x81, 0x20, 0, {"80 2A 00 10 02 01 20", "80 2A 00 10 02 00 81"}, 0x9000},
        {0x81, 0x20, 0x6A80, {"80 2A 00 10 02 01 20"}, 0x6A80},
        {0x00, 0x00, 0, {}, 0x9000},
    };
    for (const auto& c : cases) {
        ScriptedKey k;
        if (c.failFirstWith != 0) {
            k.reply(c.failFirstWith);
        }
        EXPECT_EQ(VOKTKeyCommand::setKeyOptions(&session, c.first, c.second), c.result);
        EXPECT_EQ(k.sentHex(), c.sent);
    }
}

TEST_F(KeyCommandTest, ContainerQueriesPassTheReplyStraightThrough) {
    key.ok(bytes("D1 00 11 00 12"));
    ByteArray attribute;
    EXPECT_EQ(VOKTKeyCommand::getContainerAttribute(&session, 2, &attribute), 0x9000);
    EXPECT_EQ(hexOf(attribute), "D1 00 11 00 12");

    key.reply(0x6A88);
    ByteArray publicKey = bytes("AA");
    EXPECT_EQ(VOKTKeyCommand::getPublicKey(&session, 9, &publicKey), 0x6A88);
    EXPECT_EQ(hexOf(publicKey), "AA");
    // The attribute query sends "80 B1 01 <n>" and the public-key query "80 B1 02 <n>". The failed
    // public-key query leaves its output at "AA".
    EXPECT_EQ(key.sentHex(), (Strings{"80 B1 01 02 00", "80 B1 02 09 00"}));
}

// ---- PIN commands ------------------------------------------------------------------------------------

TEST_F(KeyCommandTest, PinCommandsAskForAChallengeThenSendTheEncipheredBlock) {
    // PinBlockKey supplies a modulus and deciphers what is sent under it. Installing its modulus
    // lets plainBlockOf recover each block's content.
    const keycommand_test::PinBlockKey rsa;
    ASSERT_EQ(rsa.modulusLsb().length(), 128u);
    session.setPublicKeyModulus(rsa.modulusLsb());
    const UKeyPin pin{0, "12345678"};
    const UKeyPin newPin{0, "abcdefgh"};
    const ByteArray challenge = pattern(16, 0xC0);
    // The expected plaintext starts with the 16-byte challenge. Each PIN follows as a length byte
    // (08) and its bytes.
    const std::string ch = hexOf(challenge) + " ";
    const std::string pinHex = "08 " + hexOf(pin.value);
    const std::string newPinHex = "08 " + hexOf(newPin.value);
    struct Case {
        const char* name;
        std::function<int()> run;
        const char* header;
        std::string plain;  // what the key reads once it has deciphered the block
    };
    const Case cases[] = {
        {"verify", [&] { return VOKTKeyCommand::verifyPin(&session, 1, pin); }, "80 20 00 01 80",
         ch + pinHex},
        {"verify, type 2", [&] { return VOKTKeyCommand::verifyPin(&session, 2, pin); }, "80 20 00 02 80",
         ch + pinHex},
        {"change", [&] { return VOKTKeyCommand::changePin(&session, 1, pin, newPin); }, "80 24 00 01 80",
         ch + pinHex + " " + newPinHex},
        {"reset", [&] { return VOKTKeyCommand::resetPin(&session, 1, newPin); }, "80 24 01 01 80",
         ch + "00 02 00 00 00 01 00 00 00 0A 0A " + newPinHex},
        // This form sends any type as given, and puts type and option into the policy bytes.
        {"reset with option", [&] { return VOKTKeyCommand::resetPin(&session, 5, 3, newPin.value); },
         "80 24 01 05 80", ch + "05 02 00 00 03 01 00 00 00 0A 0A " + newPinHex},
        {"pin block", [&] { return VOKTKeyCommand::sendPinBlock(&session, pin); }, "80 F4 00 00 80",
         ch + pinHex},
    };
    for (const auto& c : cases) {
        ScriptedKey k;
        // Every command first takes a 16-byte challenge, then receives 0x63C9 for its enciphered
        // block.
        k.ok(challenge);
        k.reply(0x63C9);  // returned unchanged
        EXPECT_EQ(c.run(), 0x63C9) << c.name;
        ASSERT_EQ(k.sent().size(), 2u) << c.name;
        EXPECT_EQ(hexOf(k.sent()[0]), "00 84 00 00 10") << c.name;
        // The block is 128 bytes (Lc 0x80) after a 5-byte header: 5 + 128 = 133.
        EXPECT_EQ(k.sent()[1].length(), 133u) << c.name;
        EXPECT_EQ(hexOf(k.sent()[1].left(5)), c.header) << c.name;
        EXPECT_EQ(hexOf(rsa.plainBlockOf(k.sent()[1].sub(5, ByteArray::npos))), c.plain) << c.name;
    }
}

TEST_F(KeyCommandTest, PinCommandsStopBeforeAnyPinDataIsSent) {
    const UKeyPin pin{0, "12345678"};
    struct Case {
        const char* name;
        std::function<int()> run;
        size_t sent;
        int result;
    };
    VOKTDeviceSession noModulus;
    // Cases differ in how far a command gets. Types 0 and 3 are refused with 0x301 before any
    // APDU. The later failures stop after the challenge, and a null session sends nothing and
    // gives -1.
    const Case cases[] = {
        {"verify, type 3", [&] { return VOKTKeyCommand::verifyPin(&session, 3, pin); }, 0, 0x301},
        {"verify, type 0", [&] { return VOKTKeyCommand::verifyPin(&session, 0, pin); }, 0, 0x301},
        {"change, type 3", [&] { return VOKTKeyCommand::changePin(&session, 3, pin, pin); }, 0, 0x301},
        {"reset, type 3", [&] { return VOKTKeyCommand::resetPin(&session, 3, pin); }, 0, 0x301},
        {"status, type 3", [&] { return VOKTKeyCommand::getPinStatus(&session, 3); }, 0, 0x301},
        {"challenge refused", [&] { return VOKTKeyCommand::verifyPin(&session, 1, pin); }, 1, 0x6A86},
        {"no key modulus", [&] { return VOKTKeyCommand::verifyPin(&noModulus, 1, pin); }, 1, -1},
        {"PIN too long for a block",
         [&] {
             // A 101-byte PIN is refused with -1 after the challenge, so its block is never
             // transmitted.
             return VOKTKeyCommand::verifyPin(&session, 1, {0, ByteArray('1', 101)});
         },
         1, -1},
        {"no session", [&] { return VOKTKeyCommand::verifyPin(nullptr, 1, pin); }, 0, -1},
    };
    for (const auto& c : cases) {
        ScriptedKey k;
        // Only the refusal case scripts 0x6A86 for the challenge. Every other case answers it with
        // 16 bytes so the command reaches its own check.
        if (std::string(c.name) == "challenge refused") {
            k.reply(0x6A86);
        } else {
            k.ok(pattern(16));
        }
        EXPECT_EQ(c.run(), c.result) << c.name;
        EXPECT_EQ(k.sent().size(), c.sent) << c.name;
    }
}

TEST_F(KeyCommandTest, PinStatusAndConfirmationPoll) {
    key.reply(0x63C9);
    EXPECT_EQ(VOKTKeyCommand::getPinStatus(&session, 1), 0x63C9);
    key.reply(0x6F00);
    ByteArray response = bytes("AA");
    EXPECT_EQ(VOKTKeyCommand::getConfirmState(&session, &response), 0x6F00);
    EXPECT_EQ(hexOf(response), "AA");
    key.ok(bytes("51 52 53"));
    EXPECT_EQ(VOKTKeyCommand::getConfirmState(&session, &response), 0x9000);
    EXPECT_EQ(hexOf(response), "51 52 53");
    // PIN status is a VERIFY with no data ("80 20 00 01 00") whose status is returned as is. Each
    // confirmation poll sends "80 32 00 00 00", and only the 0x9000 answer replaces the response.
    EXPECT_EQ(key.sentHex(), (Strings{"80 20 00 01 00", "80 32 00 00 00", "80 32 00 00 00"}));
}

// ---- signing on the key ------------------------------------------------------------------------------

TEST_F(KeyCommandTest, SignDataOnKeySendsTheDataIn240BytePieces) {
    struct Case {
        u32 length;
        Strings pieces;
    };
    // Pieces carry up to 240 bytes each. P2 0x9B marks a piece that more follow and 0x9A the last.
    // 241 bytes split as F0 then 01, and 0 bytes send no piece at all.
    const Case cases[] = {
        {100, {"80 2A FF 9A 64"}},
        {1, {"80 2A FF 9A 01"}},
        {240, {"80 2A FF 9A F0"}},
        {241, {"80 2A FF 9B F0", "80 2A FF 9A 01"}},
        {480, {"80 2A FF 9B F0", "80 2A FF 9A F0"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        ScriptedKey k;
        const ByteArray data = pattern(c.length);
        EXPECT_EQ(VOKTKeyCommand::signDataOnKey(&session, 1, 0xE1, data), 0x9000);
        // The environment "80 22 41 AA 02 01 E1" (container 1, algorithm E1) goes out even for
        // empty data, so sent() is never empty.
        ASSERT_FALSE(k.sent().empty());
        EXPECT_EQ(hexOf(k.sent()[0]), "80 22 41 AA 02 01 E1");
        Strings pieces = headers(k);
        pieces.erase(pieces.begin());
        EXPECT_EQ(pieces, c.pieces) << c.length;
        ByteArray joined;
        for (size_t i = 1; i < k.sent().size(); ++i) {
            // Each piece is at most a 5-byte header plus 240 bytes of data.
            EXPECT_LE(k.sent()[i].length(), 245u);
            joined.append(k.sent()[i].sub(5, ByteArray::npos));
        }
        EXPECT_EQ(joined, data) << c.length;
    }
}

TEST_F(KeyCommandTest, SignDataOnKeyFailures) {
    struct Case {
        const char* name;
        u8 algorithm;
        std::vector<int> replies;
        u32 length;
        int result;
        size_t sent;
    };
    // 0x6985 to the environment becomes 0x9201 only with algorithm 0xE7; with 0xE1 it passes
    // through, as does any other refusal under 0xE7. 600 bytes fail on their second piece after
    // three APDUs. With 10 bytes the one piece's status is the result.
    const Case cases[] = {
        {"SM2 environment refused", 0xE7, {0x6985}, 100, 0x9201, 1},
        {"RSA environment refused", 0xE1, {0x6985}, 100, 0x6985, 1},
        {"SM2, other refusal", 0xE7, {0x6A88}, 100, 0x6A88, 1},
        {"second piece fails", 0xE2, {0x9000, 0x9000, 0x6A80}, 600, 0x6A80, 3},
        {"last piece's word", 0xE2, {0x9000, 0x6982}, 10, 0x6982, 2},
    };
    for (const auto& c : cases) {
        ScriptedKey k;
        for (int r : c.replies) {
            k.reply(r);
        }
        EXPECT_EQ(VOKTKeyCommand::signDataOnKey(&session, 4, c.algorithm, pattern(c.length)), c.result)
            << c.name;
        EXPECT_EQ(k.sent().size(), c.sent) << c.name;
    }
}

// ---- further cryptographic commands ------------------------------------------------------------------

TEST_F(KeyCommandTest, TwoStepCommandsSendTheOperationOnlyAfterTheEnvironment) {
    ByteArray out;
    const ByteArray hash = pattern(32, 0x40);
    const ByteArray sig = pattern(64, 0x80);
    const ByteArray data = pattern(16, 0x10);
    struct Case {
        const char* name;
        std::function<int()> run;
        std::string environment, operation;
    };
    // Each command sends its environment and then its operation. In "sm2 verify" the environment
    // carries Lc 0x21 = 33: the key number and the 32-byte hash. The operation carries the 64-byte
    // signature (0x40).
    const Case cases[] = {
        {"so encipher", [&] { return VOKTKeyCommand::encipher(&session, 6, data, &out); },
         "80 22 81 B8 01 06", "80 2A 86 80 10 " + hexOf(data)},
        {"private key", [&] { return VOKTKeyCommand::privateKeyOperation(&session, 3, data, &out); },
         "80 22 41 B8 01 03", "80 2A 80 86 10 " + hexOf(data)},
        {"sign hash", [&] { return VOKTKeyCommand::signHash(&session, 2, 0xE2, hash, &out); },
         "80 22 41 B6 02 02 E2", "80 2A 9E 9A 20 " + hexOf(hash)},
        {"verify", [&] { return VOKTKeyCommand::verifySignature(&session, 2, data, &out); },
         "80 22 81 B6 01 02", "80 2A 00 A8 10 " + hexOf(data)},
        {"sm2 verify", [&] { return VOKTKeyCommand::verifySm2Signature(&session, 4, hash, sig, &out); },
         "80 22 81 B6 21 04 " + hexOf(hash), "80 2A 00 A8 40 " + hexOf(sig)},
        {"check value", [&] { return VOKTKeyCommand::computeCheck(&session, 7, data, &out); },
         "80 22 81 BB 01 07", "80 2A 9E 8A 10 " + hexOf(data)},
    };
    for (const auto& c : cases) {
        {
            ScriptedKey k;
            // The empty 0x9000 answers the environment. "0A 0B" answers the operation and becomes
            // the output.
            k.ok();
            k.ok(bytes("0A 0B"));
            out = bytes("FF");
            EXPECT_EQ(c.run(), 0x9000) << c.name;
            EXPECT_EQ(k.sentHex(), (Strings{c.environment, c.operation})) << c.name;
            EXPECT_EQ(hexOf(out), "0A 0B") << c.name;
        }
        {
            ScriptedKey k;
            // When the environment is refused, the operation is never sent and the output keeps
            // "FF".
            k.reply(0x6A88);
            out = bytes("FF");
            EXPECT_EQ(c.run(), 0x6A88) << c.name;
            EXPECT_EQ(k.sent().size(), 1u) << c.name;
            EXPECT_EQ(hexOf(out), "FF") << c.name;
        }
    }
}

TEST_F(KeyCommandTest, KeyPairGenerationAndNoOperation) {
    EXPECT_EQ(VOKTKeyCommand::generateKeyPair(&session, 2, 1, static_cast<char>(1)), 0x9000);
    EXPECT_EQ(VOKTKeyCommand::generateKeyPair(&session, 2, 1, static_cast<char>(0)), 0x9000);
    EXPECT_EQ(VOKTKeyCommand::generateKeyPair(&session, 2, 1), 0x9000);
    // A flag of 1 sends a trailing 00 and 0 sends 01. Without the flag the trailing byte is left
    // out, so Lc drops from 02 to 01.
    EXPECT_EQ(key.sentHex(), (Strings{"00 46 00 02 02 01 00", "00 46 00 02 02 01 01", "00 46 00 02 01 01"}));
    EXPECT_EQ(VOKTKeyCommand::noOperation(&session, 1), 0x9000);
    // noOperation transmits nothing, so the count stays at the three key-pair APDUs.
    EXPECT_EQ(key.sent().size(), 3u);
}

TEST_F(KeyCommandTest, NoSessionSendsNothing) {
    ByteArray data;
    // With a null session each command returns -1 before building any APDU.
    EXPECT_EQ(VOKTKeyCommand::getChallenge(nullptr, 16, &data), -1);
    EXPECT_EQ(VOKTKeyCommand::readBinary(nullptr, 0, 10, &data), -1);
    EXPECT_EQ(VOKTKeyCommand::signDataOnKey(nullptr, 1, 0xE1, pattern(10)), -1);
    EXPECT_TRUE(key.sent().empty());
}

// A key with a symmetric key that enciphers and deciphers in CBC mode (two-key triple DES through
// OpenSSL), taking the IV from each environment command.
class CbcKey {
  public:
    explicit CbcKey(ScriptedKey& key) {
        // Takes over the scripted key's fallback answer, so every APDU is served by answer while
        // no replies are queued.
        key.respond = [this](const ByteArray& apdu) { return answer(apdu); };
    }
    Strings environments;

  private:
    ScriptedKey::Reply answer(const ByteArray& apdu) {
        if (apdu[1] == 0x22) {
            // INS 0x22 is an environment. Its IV starts at byte 6, after the 5-byte header and the
            // key-number byte, and is kept for the next operation.
            iv_ = apdu.sub(6, ByteArray::npos);
            environments.push_back(hexOf(apdu));
            return {0x9000, ByteArray()};
        }
        // P1 0x86 marks encipherment; any other operation deciphers.
        const bool encrypt = apdu[2] == 0x86;
        const ByteArray in = apdu.sub(5, ByteArray::npos);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        const ByteArray k = pattern(16, 0x31);
        EVP_CipherInit_ex(ctx.get(), EVP_des_ede_cbc(), nullptr, k.data(), iv_.data(), encrypt ? 1 : 0);
        // Padding is off, so each 240- or 16-byte piece maps to output of the same length, all of
        // it returned by one update.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        u8 out[256];
        int n = 0;
        EVP_CipherUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.length()));
        return {0x9000, ByteArray(out, static_cast<u32>(n))};
    }
    ByteArray iv_;
};

TEST_F(KeyCommandTest, SymmetricPiecesChainAndRoundTrip) {
    const ByteArray iv = bytes("01 02 03 04 05 06 07 08");
    // 496 = 240 + 240 + 16. Every length is a multiple of the 8-byte block, as unpadded CBC needs.
    const ByteArray plain = pattern(496);  // 240, 240 and 16
    ByteArray cipher;
    ByteArray back;
    {
        ScriptedKey k;
        CbcKey cbc(k);
        ASSERT_EQ(VOKTKeyCommand::encipher(&session, 2, 1, plain, iv, &cipher), 0x9000);
        // Symmetric pieces each get their own environment with Lc 09: the key number 02 and an
        // 8-byte IV.
        EXPECT_EQ(headers(k), (Strings{"80 22 81 B8 09", "80 2A 86 80 F0", "80 22 81 B8 09", "80 2A 86 80 F0",
                                       "80 22 81 B8 09", "80 2A 86 80 10"}));
        // Each later environment carries the last cipher block so far.
        EXPECT_EQ(cbc.environments,
                  (Strings{"80 22 81 B8 09 02 " + hexOf(iv), "80 22 81 B8 09 02 " + hexOf(cipher.sub(232, 8)),
                           "80 22 81 B8 09 02 " + hexOf(cipher.sub(472, 8))}));
    }
    ASSERT_EQ(cipher.length(), 496u);
    {
        ScriptedKey k;
        CbcKey cbc(k);
        ASSERT_EQ(VOKTKeyCommand::decipher(&session, 2, 1, cipher, iv, &back), 0x9000);
        EXPECT_EQ(headers(k), (Strings{"80 22 41 B8 09", "80 2A 80 86 F0", "80 22 41 B8 09", "80 2A 80 86 F0",
                                       "80 22 41 B8 09", "80 2A 80 86 10"}));
    }
    // Deciphering in the same pieces restores the plaintext, which checks that both directions
    // chain their IVs consistently.
    EXPECT_EQ(back, plain);
}

TEST_F(KeyCommandTest, CipherPiecesAndFailures) {
    const ByteArray iv = bytes("01 02 03 04 05 06 07 08");
    {
        // Under 240 bytes: one environment and one operation with the whole data.
        ScriptedKey k;
        ByteArray out;
        EXPECT_EQ(VOKTKeyCommand::encipher(&session, 2, 1, pattern(20), iv, &out), 0x9000);
        // The sixth header byte is the key number 02 in the environment and the first data byte 00
        // in the operation.
        EXPECT_EQ(headers(k, 6), (Strings{"80 22 81 B8 09 02", "80 2A 86 80 14 00"}));
    }
    {
        ScriptedKey k;
        k.respond = [](const ByteArray& apdu) {
            return ScriptedKey::Reply{0x9000, apdu[1] == 0x2A ? bytes("EE") : ByteArray()};
        };
        ByteArray out;
        EXPECT_EQ(VOKTKeyCommand::decipher(&session, 3, 0, pattern(20), ByteArray(), &out), 0x9000);
        // Without an IV the environment carries only the key number (Lc 01). The operation's
        // answer "EE" becomes the output.
        EXPECT_EQ(headers(k, 6), (Strings{"80 22 41 B8 01 03", "80 2A 80 86 14 00"}));
        EXPECT_EQ(hexOf(out), "EE");
    }
    {
        // Asymmetric data of 240 bytes or more: the environment once, then every piece, all results kept.
        ScriptedKey k;
        int piece = 0;
        k.respond = [&piece](const ByteArray& apdu) {
            return ScriptedKey::Reply{0x9000,
                                      apdu[1] == 0x2A ? pattern(1, static_cast<u8>(++piece)) : ByteArray()};
        };
        ByteArray out;
        EXPECT_EQ(VOKTKeyCommand::encipher(&session, 2, 0, pattern(500), ByteArray(), &out), 0x9000);
        // The asymmetric environment goes out once. The sixth bytes 00, F0 and E0 are the first
        // data bytes at offsets 0, 240 and 480, showing each piece starts where the last ended.
        EXPECT_EQ(headers(k, 6), (Strings{"80 22 81 B8 01 02", "80 2A 86 80 F0 00", "80 2A 86 80 F0 F0",
                                          "80 2A 86 80 14 E0"}));
        // Each piece's one-byte answer is appended in order, giving 01 02 03.
        EXPECT_EQ(hexOf(out), "01 02 03");
    }
    struct Case {
        const char* name;
        std::vector<int> replies;
        size_t sent;
    };
    // The replies follow the symmetric sequence: environment, operation, environment, operation,
    // environment. The fourth reply is the second operation and the fifth the third environment.
    // In each case the failing status is the result and transmission stops there.
    const Case cases[] = {
        {"first environment refused", {0x6A88}, 1},
        {"second piece fails", {0x9000, 0x9000, 0x9000, 0x6A80}, 4},
        {"third environment refused", {0x9000, 0x9000, 0x9000, 0x9000, 0x6985}, 5},
    };
    for (const auto& c : cases) {
        ScriptedKey k;
        for (int r : c.replies) {
            // Every reply carries 240 bytes, but the output still ends at "FF" because any failure
            // discards what earlier pieces returned.
            k.reply(r, pattern(240));
        }
        ByteArray out = bytes("FF");
        EXPECT_EQ(VOKTKeyCommand::encipher(&session, 2, 1, pattern(500), iv, &out), c.replies.back())
            << c.name;
        EXPECT_EQ(k.sent().size(), c.sent) << c.name;
        EXPECT_EQ(hexOf(out), "FF") << c.name;
    }
}

}  // namespace
