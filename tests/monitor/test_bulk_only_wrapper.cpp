/*
 * Checks how BulkOnlyWrapper packs 31-byte command wrappers and vets 13-byte status wrappers, and
 * how bulkOnlyExchange drives a whole exchange over a BulkPipe. ScriptedPipe stands in for the
 * key: it records each OUT transfer and answers each IN from a queue of scripted blocks, so a test
 * can fix the replies and then check what was written, in order. Per the polling test, an exchange
 * writes a write wrapper and the command, reads a status, then sends a read wrapper and reads
 * again each time only a bare status comes back, until data arrives; a status closes it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "monitor/bulk_only_wrapper.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A status wrapper whose four tag bytes (0x11) match the tag packCBW writes. Byte 8 is the
// residue's low byte and byte 12 the status.
Bytes csw(std::uint8_t residueLow = 0, std::uint8_t status = 0) {
    return {'U', 'S', 'B', 'S', 0x11, 0x11, 0x11, 0x11, residueLow, 0, 0, 0, status};
}

TEST(BulkOnlyWrapperTest, WriteAndReadCbwBytes) {
    std::uint8_t out[31];
    int length = 0;
    // A first argument of 1 packs a write. Byte 8 holds the length's low byte (255 gives 0xFF),
    // byte 12 is 0x00 and byte 16 is 0x01.
    ASSERT_TRUE(BulkOnlyWrapper::packCBW(1, 255, out, &length));
    EXPECT_EQ(length, 31);
    const Bytes write = {'U',  'S',  'B',  'C',  0x11, 0x11, 0x11, 0x11, 0xFF, 0, 0, 0, 0x00, 0, 6, 0xFF,
                         0x01, 0x00, 0x00, 0x1D, 0x04, 0,    0,    0,    0,    0, 0, 0, 0,    0, 0};
    EXPECT_EQ(Bytes(out, out + 31), write);

    // A read of 7 bytes differs from the write only in byte 8 (7), the direction flag at byte 12
    // (0x80) and byte 16 (0x02).
    ASSERT_TRUE(BulkOnlyWrapper::packCBW(0, 7, out, &length));
    Bytes read = write;
    read[8] = 7;
    read[12] = 0x80;
    read[16] = 0x02;
    EXPECT_EQ(Bytes(out, out + 31), read);
}

TEST(BulkOnlyWrapperTest, CbwLengthLimits) {
    std::uint8_t out[31];
    std::memset(out, 0xAA, sizeof out);
    int length = -5;
    // Zero is the smallest length accepted. Both length and buffer are pre-filled, so any write on
    // refusal would show.
    EXPECT_TRUE(BulkOnlyWrapper::packCBW(1, 0, out, &length));
    EXPECT_EQ(out[8], 0);
    length = -5;
    std::memset(out, 0xAA, sizeof out);
    // A length above 255 or below 0 is refused, and neither the buffer nor the length is touched.
    EXPECT_FALSE(BulkOnlyWrapper::packCBW(1, 256, out, &length));
    EXPECT_FALSE(BulkOnlyWrapper::packCBW(0, -1, out, &length));
    EXPECT_EQ(length, -5);
    EXPECT_EQ(out[0], 0xAA);  // nothing written on refusal
}

TEST(BulkOnlyWrapperTest, CswAcceptance) {
    struct Case {
        const char* what;
        Bytes block;
        bool accepted;
    };
    auto with = [](std::size_t at, std::uint8_t value) {
        Bytes b = csw();
        b[at] = value;
        return b;
    };
    Bytes longer = csw();
    longer.push_back(0);
    Bytes shorter = csw();
    shorter.pop_back();
    // A block is accepted only if all of these hold: it is exactly 13 bytes, it has the signature,
    // its tag matches, and residue bytes 9 to 11 are zero.
    const Case cases[] = {
        {"plain", csw(), true},
        {"residue low byte and status are not examined", csw(0xFE, 0x01), true},
        {"residue byte 1", with(9, 1), false},
        {"residue byte 2", with(10, 1), false},
        {"residue byte 3", with(11, 0x80), false},
        {"signature", with(3, 'C'), false},
        {"tag", with(7, 0x12), false},
        {"one byte short", shorter, false},
        {"one byte long", longer, false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BulkOnlyWrapper::checkCSW(c.block.data(), static_cast<int>(c.block.size()), 13), c.accepted)
            << c.what;
    }
    // A null block is refused even when the stated length is right.
    EXPECT_FALSE(BulkOnlyWrapper::checkCSW(nullptr, 13, 13));
}

// Plays the key: records what the host writes and answers reads from a script.
class ScriptedPipe : public BulkPipe {
  public:
    std::vector<Bytes> written;
    std::deque<Bytes> reads;
    bool repeatLastRead = false;
    // This is compared with the count of OUT transfers recorded so far. A failed OUT is never
    // recorded, so written.size() counts only the transfers before it.
    int failOutAt = -1;  // index of the OUT transfer that fails
    int inCount = 0;

    bool out(const std::uint8_t* data, int length) override {
        if (static_cast<int>(written.size()) == failOutAt) {
            return false;
        }
        written.emplace_back(data, data + length);
        return true;
    }
    bool in(std::uint8_t* data, int capacity, int* transferred) override {
        ++inCount;
        if (reads.empty()) {
            return false;  // time-out
        }
        Bytes next = reads.front();
        // With repeatLastRead set, the last scripted block is never popped and answers every read
        // from then on.
        if (!(repeatLastRead && reads.size() == 1)) {
            reads.pop_front();
        }
        // A block larger than the caller's capacity fails the read outright and copies nothing.
        if (static_cast<int>(next.size()) > capacity) {
            return false;  // overflow
        }
        std::memcpy(data, next.data(), next.size());
        *transferred = static_cast<int>(next.size());
        return true;
    }
};

// The read wrapper the exchange is expected to send on each poll: a read of up to 255 bytes.
Bytes readCbw() {
    std::uint8_t out[31];
    int length = 0;
    BulkOnlyWrapper::packCBW(0, 255, out, &length);
    return Bytes(out, out + 31);
}

TEST(BulkExchangeTest, PollsThroughBareStatusWrappers) {
    ScriptedPipe pipe;
    const Bytes command = {0x00, 0xA4, 0x04, 0x00};
    const Bytes data = {0x01, 0x02, 0x90, 0x00};
    // Six reads: the status after the command, three bare statuses that each trigger another poll,
    // the data, then the closing status.
    pipe.reads = {csw(), csw(), csw(), csw(), data, csw()};
    std::uint8_t response[1024];
    int length = sizeof response;
    ASSERT_TRUE(bulkOnlyExchange(pipe, command.data(), 4, response, &length));
    EXPECT_EQ(Bytes(response, response + length), data);
    ASSERT_EQ(pipe.written.size(), 6u);  // write CBW, command, then the read CBW four times
    EXPECT_EQ(pipe.written[0][12], 0x00);
    EXPECT_EQ(pipe.written[0][8], 4);
    EXPECT_EQ(pipe.written[1], command);
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(pipe.written[i], readCbw());
    }
    EXPECT_EQ(pipe.inCount, 6);
}

TEST(BulkExchangeTest, FullSizeCommandIsOneExchange) {
    ScriptedPipe pipe;
    const Bytes command(255, 0x5A);
    // A 255-byte command is the largest whose length fits the wrapper's one length byte, and it
    // goes out as a single OUT.
    pipe.reads = {csw(), {0x90, 0x00}, csw()};
    std::uint8_t response[1024];
    int length = sizeof response;
    ASSERT_TRUE(bulkOnlyExchange(pipe, command.data(), 255, response, &length));
    EXPECT_EQ(pipe.written[1], command);
}

TEST(BulkExchangeTest, RefusalsAndFailures) {
    struct Case {
        const char* what;
        int commandLength;
        std::deque<Bytes> reads;
        int failOutAt;
        int capacity;
        std::size_t expectWritten;
    };
    const Bytes big(1025, 0x33);
    // expectWritten traces each failure. A failed first OUT leaves 0 records. A failed read
    // wrapper (index 2) leaves the wrapper and the command. A non-status reply after the command
    // stops at 2. Time-outs and oversized data stop after the read wrapper, at 3.
    const Case cases[] = {
        {"command above 255 bytes: no traffic", 256, {csw(), {0x90, 0}, csw()}, -1, 1024, 0},
        {"write CBW fails", 4, {csw(), {0x90, 0}, csw()}, 0, 1024, 0},
        {"read CBW fails", 4, {csw(), {0x90, 0}, csw()}, 2, 1024, 2},
        {"no CSW after the command", 4, {{0x90, 0}, {0x90, 0}, csw()}, -1, 1024, 2},
        {"read phase times out", 4, {csw()}, -1, 1024, 3},
        {"closing CSW times out", 4, {csw(), {0x90, 0}}, -1, 1024, 3},
        {"response beyond the capacity", 4, {csw(), big, csw()}, -1, 1024, 3},
        {"response one byte beyond a small capacity", 4, {csw(), {1, 2, 0x90, 0}, csw()}, -1, 3, 3},
    };
    // 256 bytes, so the refused 256-byte case still points at readable memory.
    const Bytes command(256, 0x01);
    for (const Case& c : cases) {
        ScriptedPipe pipe;
        pipe.reads = c.reads;
        pipe.failOutAt = c.failOutAt;
        // Eight sentinel bytes past the capacity show whether anything is written beyond it or at
        // all on failure.
        std::vector<std::uint8_t> response(static_cast<std::size_t>(c.capacity) + 8, 0xEE);
        int length = c.capacity;
        EXPECT_FALSE(bulkOnlyExchange(pipe, command.data(), c.commandLength, response.data(), &length))
            << c.what;
        EXPECT_EQ(pipe.written.size(), c.expectWritten) << c.what;
        EXPECT_EQ(length, c.capacity) << c.what;
        for (std::uint8_t b : response) {
            ASSERT_EQ(b, 0xEE) << c.what;  // nothing written on failure, nothing beyond the capacity
        }
    }
}

// Data exactly as large as the capacity is accepted, and the sentinel just past it stays
// untouched.
TEST(BulkExchangeTest, ResponseFillingTheCapacityExactly) {
    ScriptedPipe pipe;
    pipe.reads = {csw(), {1, 2, 0x90, 0}, csw()};
    std::uint8_t response[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    int length = 4;
    const std::uint8_t command[] = {0};
    ASSERT_TRUE(bulkOnlyExchange(pipe, command, 1, response, &length));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(response[4], 0xEE);
}

TEST(BulkExchangeTest, KeyThatNeverHasDataFailsTheExchange) {
    ScriptedPipe pipe;
    pipe.reads = {csw(), csw()};
    // Every poll now gets a bare status, so only the exchange's limit ends it.
    pipe.repeatLastRead = true;
    std::uint8_t response[1024];
    int length = sizeof response;
    const std::uint8_t command[] = {0x80, 0xCA, 0, 0};
    EXPECT_FALSE(bulkOnlyExchange(pipe, command, 4, response, &length,
                                  BulkExchangeLimits{std::chrono::milliseconds(20)}));
    EXPECT_GT(pipe.written.size(), 3u);
}

}  // namespace
