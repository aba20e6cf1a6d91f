// The key's side of the bulk-only framing, driven the way the monitor drives it.
#include <gtest/gtest.h>

#include "tests/keysim/key_host.h"

namespace keysim::testing {
namespace {

KeyProfile plain() {
    KeyProfile p;
    p.secureChannel = false;
    return p;
}

TEST(KeyFraming, CommandThenResponseWithStatusWrappers) {
    VirtualKey key(plain());
    key.hostOut(BulkHost::cbw(true, 5));
    EXPECT_FALSE(key.hostIn(1026).has_value()) << "no status before the command bytes";
    key.hostOut(Bytes{0x00, 0x84, 0x00, 0x00, 0x10});
    const Bytes writeCsw = key.hostIn(1026).value();
    ASSERT_TRUE(BulkHost::isCsw(writeCsw));
    EXPECT_EQ(writeCsw[12], 0x00);

    key.hostOut(BulkHost::cbw(false, 255));
    const Bytes data = key.hostIn(1026).value();
    EXPECT_EQ(data.size(), 18u);
    EXPECT_EQ(swOf(data), 0x9000);
    const Bytes readCsw = key.hostIn(256).value();
    ASSERT_TRUE(BulkHost::isCsw(readCsw));
    EXPECT_EQ(readCsw[8], 255 - 18) << "residue of the announced 255 bytes";
    EXPECT_FALSE(key.hostIn(1026).has_value());
}

TEST(KeyFraming, BareStatusWrappersBeforeTheData) {
    struct Case {
        unsigned every;
        unsigned rounds;
        std::vector<int> readsPerCommand;
    };
    const Case cases[] = {
        {0, 3, {1, 1, 1}},  // never held back
        {1, 3, {4, 4, 4}},  // three bare wrappers, data on the fourth read
        {2, 1, {1, 2, 1}},  // every second command once
    };
    for (const Case& c : cases) {
        KeyProfile p = plain();
        p.bareCswEvery = c.every;
        p.bareCswRounds = c.rounds;
        VirtualKey key(p);
        BulkHost host(key);
        for (int expected : c.readsPerCommand) {
            EXPECT_EQ(swOf(host.exchange({0x80, 0x30, 0x00, 0x00, 0x00})), 0x9000);
            EXPECT_EQ(host.readRounds, expected) << "every " << c.every << " rounds " << c.rounds;
        }
    }
}

TEST(KeyFraming, ResponsesLongerThanTheAnnouncedReadComeWhole) {
    VirtualKey key(plain());
    BulkHost host(key);
    const Bytes r = host.exchange({0x80, 0xB1, 0x02, 0x01, 0x00});  // RSA-2048 public key
    EXPECT_EQ(r.size(), 262u);
    EXPECT_EQ(swOf(r), 0x9000);
}

TEST(KeyFraming, MalformedWrappersAreIgnored) {
    VirtualKey key(plain());
    Bytes badSignature = BulkHost::cbw(true, 5);
    badSignature[0] = 'X';
    Bytes badBlock = BulkHost::cbw(true, 5);
    badBlock[16] = 0x07;
    Bytes shortCbw = BulkHost::cbw(true, 5);
    shortCbw.pop_back();
    for (const Bytes& cbw : {badSignature, badBlock, shortCbw}) {
        key.hostOut(cbw);
        EXPECT_FALSE(key.hostIn(1026).has_value());
    }
    BulkHost host(key);
    EXPECT_EQ(swOf(host.exchange({0x80, 0x30, 0x00, 0x00, 0x00})), 0x9000) << "the next exchange still works";
}

TEST(KeyFraming, ReadWithoutCommandIsAnsweredNotPolledForEver) {
    VirtualKey key(plain());
    key.hostOut(BulkHost::cbw(false, 255));
    const Bytes data = key.hostIn(1026).value();
    EXPECT_FALSE(BulkHost::isCsw(data));
    EXPECT_EQ(swOf(data), 0x6985);
    EXPECT_TRUE(BulkHost::isCsw(key.hostIn(256).value()));
}

TEST(KeyFraming, NewCommandAndPowerLossDropWhatWasNotCollected) {
    VirtualKey key(plain());
    BulkHost host(key);
    // A command whose response the host never reads (its transfer failed), then a fresh exchange.
    key.hostOut(BulkHost::cbw(true, 5));
    key.hostOut(Bytes{0x00, 0x84, 0x00, 0x00, 0x10});
    EXPECT_EQ(dataOf(host.exchange({0x80, 0x30, 0x00, 0x00, 0x00})).size(), 42u);

    key.hostOut(BulkHost::cbw(true, 5));
    key.hostOut(Bytes{0x00, 0x84, 0x00, 0x00, 0x10});
    key.powerCycle();
    EXPECT_FALSE(key.hostIn(1026).has_value());
    EXPECT_EQ(dataOf(host.exchange({0x80, 0x30, 0x00, 0x00, 0x00})).size(), 42u);
}

TEST(KeyFraming, CommandBytesMayArriveInPieces) {
    VirtualKey key(plain());
    key.hostOut(BulkHost::cbw(true, 5));
    key.hostOut(Bytes{0x80, 0x30});
    EXPECT_FALSE(key.hostIn(1026).has_value());
    key.hostOut(Bytes{0x00, 0x00, 0x00});
    EXPECT_TRUE(BulkHost::isCsw(key.hostIn(1026).value()));
    key.hostOut(BulkHost::cbw(false, 255));
    EXPECT_EQ(key.hostIn(1026).value().size(), 44u);
}

// A host killed between a write wrapper and its data: the next host's exchange is served, not
// swallowed as the missing data (which left every later exchange waiting for its status wrapper).
TEST(KeyFraming, AWrapperWhileWaitingForDataStartsANewCommand) {
    VirtualKey key(plain());
    BulkHost host(key);
    key.hostOut(BulkHost::cbw(true, 253));  // the data never comes
    EXPECT_EQ(dataOf(host.exchange({0x80, 0x30, 0x00, 0x00, 0x00})).size(), 42u);
}

}  // namespace
}  // namespace keysim::testing
