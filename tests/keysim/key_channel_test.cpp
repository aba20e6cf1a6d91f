// The secure channel against a host end written here with OpenSSL.
#include <gtest/gtest.h>

#include "tests/keysim/key_host.h"

namespace keysim::testing {
namespace {

TEST(KeyChannel, MakerModulusIsTheHostSetting) {
    const std::string modulus = makerModulusHexLsbFirst();
    ASSERT_EQ(modulus.size(), 256u);
    // Least significant byte first: the last byte is the top of a 1024-bit number.
    EXPECT_GE(hex(modulus).back(), 0x80);
    EXPECT_EQ(hex(modulus).front() & 1, 1) << "an RSA modulus is odd";
}

TEST(KeyChannel, SignedModulusVerifiesAndWrappedCommandsWork) {
    VirtualKey key;
    Host host(key);
    ASSERT_TRUE(host.establish());
    // The modulus read in the clear is the one behind 80 B1 02 62, followed by the exponent.
    const Bytes pub = host.send({0x80, 0xB1, 0x02, 0x62, 0x00});
    ASSERT_EQ(swOf(pub), 0x9000);
    EXPECT_EQ(Bytes(pub.begin(), pub.begin() + 128), host.modulusLsb);
    EXPECT_EQ(Bytes(pub.begin() + 128, pub.begin() + 132), (Bytes{0x01, 0x00, 0x01, 0x00}));

    const Bytes info = host.send({0x80, 0x30, 0x00, 0x00, 0x00});
    EXPECT_EQ(swOf(info), 0x9000);
    EXPECT_EQ(info.size(), 44u);
}

TEST(KeyChannel, ResponsesAreEncipheredWithTheStatusWordInside) {
    OpenKey k;
    // An error inside the channel comes back enciphered under an outer 9000.
    const Bytes raw = k.host.bulk.exchange(k.host.wrap({0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x7F}));
    ASSERT_EQ(swOf(raw), 0x9000);
    EXPECT_EQ(raw.size(), 10u);
    EXPECT_EQ(swOf(k.host.send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x7F})), 0x6A82);
}

TEST(KeyChannel, CommandsOutsideTheChannelAreRefused) {
    OpenKey k;
    struct Case {
        const char* what;
        Bytes outer;
        std::uint16_t sw;
    };
    // Enciphered under the session key without padding: its last byte, 0, never reads as padding
    // (a flipped byte in a wrapped command would, about one time in 256).
    const Bytes unpadded = cat({0x80, 0x74, 0x00, 0x00, 0x08},
                               tdes(rev(k.host.k1), {0x80, 0x30, 0x00, 0x00, 0x00, 0x11, 0x22, 0x00}, true));
    Bytes badLength = k.host.wrap({0x80, 0x30, 0x00, 0x00, 0x00});
    badLength.pop_back();
    badLength[4] -= 1;
    const Case cases[] = {
        {"plain command in a secure session", {0x80, 0x30, 0x00, 0x00, 0x00}, 0x6982},
        {"plain file read", {0x00, 0xB0, 0x00, 0x00, 0x10}, 0x6982},
        {"wrapped bytes without valid padding", unpadded, 0x6988},
        {"wrapped length not a multiple of 8", badLength, 0x6988},
        {"empty wrapper", {0x80, 0x74, 0x00, 0x00}, 0x6988},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(swOf(k.host.bulk.exchange(c.outer)), c.sw) << c.what;
    }
    EXPECT_EQ(swOf(k.host.send({0x80, 0x30, 0x00, 0x00, 0x00})), 0x9000) << "the channel survives";
}

TEST(KeyChannel, NewSessionKeyReplacesTheOld) {
    OpenKey k;
    Host second(k.key);
    ASSERT_TRUE(second.establish());
    // Deciphered under the new key the old host's command is noise: almost always bad padding
    // (6988), but about one time in 256 the noise ends in valid padding and the key answers what
    // it decodes to inside the channel, under the new key. Either way it is not carried out.
    const Bytes raw = k.host.bulk.exchange(k.host.wrap({0x80, 0x30, 0x00, 0x00, 0x00}));
    if (swOf(raw) == 0x9000) {
        EXPECT_NE(swOf(second.open(raw)), 0x9000);
    } else {
        EXPECT_EQ(swOf(raw), 0x6988);
    }
    EXPECT_EQ(swOf(second.send({0x80, 0x30, 0x00, 0x00, 0x00})), 0x9000);
}

TEST(KeyChannel, SetUpErrors) {
    VirtualKey key;
    BulkHost bulk(key);
    struct Case {
        const char* what;
        Bytes apdu;
        std::uint16_t sw;
    };
    const Case cases[] = {
        {"wrapped command before any channel",
         {0x80, 0x74, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
         0x6985},
        {"unknown key data", {0x80, 0x71, 0x00, 0x03, 0x80}, 0x6A86},
        {"session key of the wrong size", cat({0x80, 0x72, 0x00, 0x00, 0x10}, Bytes(16, 1)), 0x6700},
        {"session key that is not a type 02 block", cat({0x80, 0x72, 0x00, 0x00, 0x80}, Bytes(128, 1)),
         0x6A80},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(swOf(bulk.exchange(c.apdu)), c.sw) << c.what;
    }
    // Plain commands still work: no channel was set up.
    EXPECT_EQ(swOf(bulk.exchange({0x80, 0x30, 0x00, 0x00, 0x00})), 0x9000);
}

TEST(KeyChannel, PowerLossEndsTheChannel) {
    OpenKey k;
    k.key.powerCycle();
    EXPECT_EQ(swOf(k.host.bulk.exchange(k.host.wrap({0x80, 0x30, 0x00, 0x00, 0x00}))), 0x6985);
    EXPECT_EQ(swOf(k.host.bulk.exchange({0x80, 0x30, 0x00, 0x00, 0x00})), 0x9000);
}

TEST(KeyChannel, KeyWithoutChannelWorksInTheClear) {
    KeyProfile p;
    p.secureChannel = false;
    VirtualKey key(p);
    Host host(key);
    EXPECT_FALSE(host.establish());
    EXPECT_EQ(swOf(host.bulk.exchange({0x80, 0x71, 0x00, 0x02, 0x80})), 0x6D00);
    EXPECT_EQ(swOf(host.bulk.exchange(host.wrap({0x80, 0x30, 0x00, 0x00, 0x00}))), 0x6D00);
    // The PIN blocks still need the key's modulus, which it hands out.
    host.readModulus();
    EXPECT_EQ(host.verify("12345678"), 0x9000);
}

TEST(KeyChannel, CommandLogShowsUnwrappedCommandsInOrder) {
    VirtualKey key;
    std::vector<CommandLogEntry> entries;
    key.setCommandLog([&](const CommandLogEntry& e) { entries.push_back(e); });
    Host host(key);
    ASSERT_TRUE(host.establish());
    host.send({0x80, 0x30, 0x00, 0x00, 0x00});
    host.bulk.exchange({0x80, 0x30, 0x00, 0x00, 0x00});  // refused in the clear

    ASSERT_EQ(entries.size(), 5u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].sequence, entries[0].sequence + i);
    }
    EXPECT_EQ(entries[2].apdu[1], 0x72);
    EXPECT_GT(entries[2].channelEpoch, entries[1].channelEpoch) << "a new channel starts a new epoch";
    EXPECT_TRUE(entries[3].wrapped);
    EXPECT_EQ(entries[3].apdu, (Bytes{0x80, 0x30, 0x00, 0x00, 0x00}));
    EXPECT_EQ(entries[3].statusWord, 0x9000);
    EXPECT_FALSE(entries[4].wrapped);
    EXPECT_EQ(entries[4].statusWord, 0x6982);
}

}  // namespace
}  // namespace keysim::testing
