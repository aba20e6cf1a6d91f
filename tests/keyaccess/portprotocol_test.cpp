/*
 * Checks the port protocol helpers by their observable bytes. Channel keys are derived by XOR of
 * two 16-byte handshake values, with zero results raised to one. Payloads are scrambled by XOR
 * with a cycling key, which is its own inverse. The other helpers pack NUL-terminated text lists,
 * write and read fixed-width decimal text fields, and make random handshake bytes that are never
 * 0xFF. Failing calls are expected to leave their output arguments untouched.
 */
#include "keyaccess/portprotocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds the string from the explicit length, so embedded NULs and bytes after them are kept in
// the comparison.
std::string str(const ByteArray& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// For example, byte 1 is 0x11 ^ 0xEF = 0xFE. Bytes 0 and 3 XOR to 0 and must come out as 0x01.
TEST(PortProtocol, ChannelKeyIsXorWithZeroBytesRaisedToOne) {
    u8 server[16];
    u8 client[16];
    for (int i = 0; i < 16; ++i) {
        server[i] = static_cast<u8>(0x11 * i);
        client[i] = static_cast<u8>(0xF0 - i);
    }
    client[3] = server[3];  // equal bytes: the XOR is 0
    client[0] = server[0];  // both 0
    u8 key[16];
    u32 keyLength = 0;
    ASSERT_TRUE(DeriveChannelKey(server, 16, client, 16, key, &keyLength));
    EXPECT_EQ(keyLength, 16u);
    for (int i = 0; i < 16; ++i) {
        u8 expected = (i == 0 || i == 3) ? 0x01 : static_cast<u8>(server[i] ^ client[i]);
        EXPECT_EQ(key[i], expected) << "byte " << i;
    }
}

// Each side must give at least 16 bytes and neither pointer may be null. On a refusal, keyLength
// stays 99 and key[0] stays 0xAA, so nothing is written before the check fails.
TEST(PortProtocol, ChannelKeyNeedsSixteenBytesFromEachSide) {
    u8 a[16] = {};
    u8 key[16] = {0xAA};
    u32 keyLength = 99;
    EXPECT_FALSE(DeriveChannelKey(a, 15, a, 16, key, &keyLength));
    EXPECT_FALSE(DeriveChannelKey(a, 16, a, 8, key, &keyLength));
    EXPECT_FALSE(DeriveChannelKey(nullptr, 16, a, 16, key, &keyLength));
    EXPECT_EQ(keyLength, 99u);
    EXPECT_EQ(key[0], 0xAA);
    EXPECT_TRUE(DeriveChannelKey(a, 17, a, 16, key, &keyLength));  // only 16 are used
}

// The key repeats every 16 bytes. For example, plain byte 20 is XORed with key[4], which is 5.
TEST(PortProtocol, ScramblingIsItsOwnInverseAndCyclesTheKey) {
    u8 key[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<u8>(i + 1);
    }
    u8 plain[40];
    for (int i = 0; i < 40; ++i) {
        plain[i] = static_cast<u8>('A' + i % 26);
    }
    u8 scrambled[40];
    u32 n = 0;
    ASSERT_TRUE(ChannelEncrypt(plain, 40, scrambled, &n, key, 16));
    EXPECT_EQ(n, 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(scrambled[i], plain[i] ^ key[i % 16]) << "byte " << i;
    }
    u8 back[40];
    ASSERT_TRUE(ChannelDecrypt(scrambled, 40, back, &n, key, 16));
    EXPECT_EQ(std::memcmp(back, plain, 40), 0);

    // In place, and the 8-character close reply uses the key's first 8 bytes only.
    u8 reply[8];
    std::memcpy(reply, "00036864", 8);
    // Output and input point at the same buffer, so scrambling must work in place.
    ASSERT_TRUE(ChannelEncrypt(reply, 8, reply, &n, key, 16));
    ASSERT_TRUE(ChannelDecrypt(reply, 8, reply, &n, key, 16));
    EXPECT_EQ(std::memcmp(reply, "00036864", 8), 0);

    // Zero input bytes with null buffers succeed and report length 0. A key shorter than 16 bytes
    // is refused.
    EXPECT_TRUE(ChannelEncrypt(nullptr, 0, nullptr, &n, key, 16));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(ChannelEncrypt(plain, 40, scrambled, &n, key, 15));
}

TEST(PortProtocol, PackStringListCountsEveryTextWithItsNul) {
    const char texts[] =
        "3VOKT ZORV UKEY 02\0"
        "3VOKT ZORV UKEY 05\0"
        "tail";
    // Each text is 18 characters plus its NUL, so one takes 19 bytes and two take 38. A count of 0
    // or -1 packs nothing. With capacity 37 the second text does not fit, and the result is 0
    // rather than a partial list.
    struct Case {
        int count;
        u32 capacity;
        int length;
    } cases[] = {
        {1, 512, 19}, {2, 512, 38}, {0, 512, 0}, {-1, 512, 0}, {2, 38, 38}, {2, 37, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " capacity " << c.capacity);
        u8 out[512];
        std::memset(out, 0xEE, sizeof out);
        int length = -5;
        PackStringList(texts, c.count, out, c.capacity, &length);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::memcmp(out, texts, c.length), 0);
        // The byte just after the reported length must still hold the 0xEE fill.
        EXPECT_EQ(out[c.length], 0xEE);  // nothing written past the texts
    }
}

TEST(PortProtocol, TextFieldsHaveFixedWidths) {
    ByteArray reply;
    AppendStatus(reply, kPortStatusOk);
    AppendCount(reply, 1);
    AppendCount(reply, 19);
    // Statuses are 8 decimal digits and counts are 4, so 0x9000 (36864) becomes "00036864",
    // followed by "0001" and "0019".
    EXPECT_EQ(str(reply), "0003686400010019");

    struct Case {
        std::int32_t status;
        const char* text;
    } statuses[] = {{0x9000, "00036864"}, {0, "00000000"}, {-1, "-0000001"}};
    for (const auto& c : statuses) {
        ByteArray b;
        AppendStatus(b, c.status);
        EXPECT_EQ(str(b), c.text);
        // A negative status puts its sign in the first of the 8 characters. ReadField parses it
        // back to the same value.
        EXPECT_EQ(ReadField(b.data(), b.length(), 0, kStatusWidth), c.status);
    }

    ByteArray handles;
    AppendHandle(handles, 42);
    AppendHandleRequest(handles, 99999999ul);
    EXPECT_EQ(str(handles), "0000004299999999");
    // Handles also take 8 digits, so the second handle starts at offset 8.
    EXPECT_EQ(ReadField(handles.data(), handles.length(), 8, kHandleWidth), 99999999);
}

// Offset 0, width 4 reads "0012" as 12. Offset 3, width 4 would end at byte 7, past the 6-byte
// message, so it reads 0. Offset 6 with width 0 ends exactly at the end and is allowed.
TEST(PortProtocol, ReadFieldStaysInsideTheMessage) {
    const u8 data[] = {'0', '0', '1', '2', '3', '4'};
    EXPECT_EQ(ReadField(data, 6, 0, 4), 12);
    EXPECT_EQ(ReadField(data, 6, 2, 4), 1234);
    EXPECT_FALSE(ReadField(data, 6, 3, 4));
    EXPECT_FALSE(ReadField(data, 6, 7, 0));
    EXPECT_EQ(ReadField(data, 6, 6, 0), 0);  // an empty field reads as atol("") does
    const u8 junk[] = {'1', '2', 'x', '4'};
    EXPECT_EQ(ReadField(junk, 4, 0, 4), 12);  // atol stops at the first non-digit
}

// Two buffers are drawn in each of 50 rounds. At least one pair must differ, and no byte of a may
// be 0xFF.
TEST(PortProtocol, HandshakeBytesAreFreshAndNever255) {
    u8 a[16];
    u8 b[16];
    bool differ = false;
    for (int round = 0; round < 50; ++round) {
        MakeHandshakeBytes(a);
        MakeHandshakeBytes(b);
        differ = differ || std::memcmp(a, b, 16) != 0;
        for (int i = 0; i < 16; ++i) {
            ASSERT_NE(a[i], 0xFF);
        }
    }
    EXPECT_TRUE(differ);
}

}  // namespace
