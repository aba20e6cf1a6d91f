// The port client against a fake monitor that serves well-formed, malformed and refused replies.
#include "keyaccess/portclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "tests/keyaccess/channel_fake_monitor.h"

namespace {

using channel_test::Bytes;
using channel_test::FakeMonitor;
using channel_test::statusReply;
using channel_test::text;
using Reply = FakeMonitor::Reply;

// Wraps the bytes as a reply with the flag false; only AReplyUnderAnotherKeyIsNotReadAsSuccess
// sets it true, to send bytes the fake did not scramble.
Reply plain(const std::string& s) {
    return Reply{text(s), false};
}
Reply plain(Bytes b) {
    return Reply{std::move(b), false};
}
// A reply with no bytes. The "refused" and "no reply" cases use it, and the calls then return -1
// (the handshake returns false).
Reply none() {
    return Reply{std::nullopt, false};
}

// Each test gets its own TestDir, built before the test body and destroyed after it.
class PortClient : public ::testing::Test {
  protected:
    TestDir dir_;
};

// No FakeMonitor is built here, so each call has nobody to ask. Disconnect and Transmit on handle
// 1 fail as well, before any handle check could matter.
TEST_F(PortClient, WithoutAMonitorEveryCallFailsAtOnce) {
    u8 key[16];
    u32 n = 0;
    EXPECT_FALSE(VK_Pcsc_Handshake(key, &n));
    u8 list[512];
    u32 length = 0;
    u32 count = 0;
    EXPECT_EQ(VK_Pcsc_ListReaders(list, &length, &count), -1);
    std::uint64_t handle = 0;
    EXPECT_EQ(VK_Pcsc_Connect("3VOKT ZORV UKEY 02", &handle), -1);
    EXPECT_EQ(VK_Pcsc_Disconnect(1), -1);
    const u8 apdu[] = {0x00, 0x84, 0x00, 0x00, 0x10};
    u8 response[1024];
    EXPECT_EQ(VK_Pcsc_Transmit(1, apdu, sizeof apdu, response, &length), -1);
    EXPECT_EQ(VK_Pcsc_GetData(key, &n), -1);
}

// The handshake succeeds only with status "00036864" (0x9000 in eight decimal digits) followed by
// all sixteen key bytes. Eight bytes after a good status, a wrong status or no reply all fail.
TEST_F(PortClient, HandshakeNeedsTheWholeReplyWithSuccess) {
    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        bool ok;
    } cases[] = {
        {"full", {}, true},
        {"eight bytes after the status",
         text("00036864"
              "ABCDEFGH"),
         false},
        {"wrong status",
         text("00000000"
              "ABCDEFGHIJKLMNOP"),
         false},
        {"no reply", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMonitor monitor([](std::uint32_t, const Bytes&) { return none(); });
        // The case is matched by name, so only "full" keeps the fake's own handshake; the others
        // answer with c.reply.
        if (std::string(c.name) != "full") {
            monitor.setHandshake([&](const Bytes&) { return c.reply; });
        }
        u8 key[16] = {};
        u32 n = 0;
        EXPECT_EQ(VK_Pcsc_Handshake(key, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, 16u);
        }
    }
}

// Reply layout: an eight-digit status, a four-digit count, a four-digit length, then the entries.
// "one key" announces 1 entry of 19 bytes, the name with its NUL. An overstated count, a length of
// 513 (above the 512-byte list) or a length beyond the bytes sent each give -1. A status other
// than 0x9000 is returned as is, with no field written.
TEST_F(PortClient, ListReadersChecksCountLengthAndPresence) {
    const std::string entry("3VOKT ZORV UKEY 02\0", 19);
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        std::int32_t status;
    } cases[] = {
        {"one key",
         "00036864"
         "0001"
         "0019" +
             entry,
         0x9000},
        {"no key", std::string("0003686400000000"), 0x9000},
        {"five entries",
         "00036864"
         "0005"
         "0019" +
             entry,
         -1},
        {"513 bytes",
         "00036864"
         "0001"
         "0513" +
             entry + std::string(494, 'x'),
         -1},
        {"fewer bytes than announced",
         "00036864"
         "0001"
         "0030" +
             entry,
         -1},
        {"negative count",
         "00036864"
         "-001"
         "0019" +
             entry,
         -1},
        {"shorter than the header", std::string("000368640001"), -1},
        {"failure status",
         std::string("-0000001"
                     "00000000"),
         -1},
        {"status zero",
         std::string("00000000"
                     "00000000"),
         0},
        {"refused", std::nullopt, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMonitor monitor([&](std::uint32_t, const Bytes&) { return c.reply ? plain(*c.reply) : none(); });
        u8 list[512];
        // The 0xEE fill and the value 77 make any write to the outputs visible when a case expects
        // them untouched.
        std::memset(list, 0xEE, sizeof list);
        u32 length = 77;
        u32 count = 77;
        EXPECT_EQ(VK_Pcsc_ListReaders(list, &length, &count), c.status);
        if (c.status == 0x9000) {
            // Only "one key" expects 19 bytes and count 1. "no key" expects 0 and 0, where memcmp
            // over zero bytes always matches.
            const u32 expected = std::string(c.name) == "one key" ? 19 : 0;
            EXPECT_EQ(length, expected);
            EXPECT_EQ(count, expected ? 1u : 0u);
            EXPECT_EQ(std::memcmp(list, entry.data(), expected), 0);
        } else {
            EXPECT_EQ(length, 77u);
            EXPECT_EQ(count, 77u);
        }
        // Every case, even a malformed one, costs exactly one list request, so the client never
        // retries.
        EXPECT_EQ(monitor.count(kMsgListReaders), 1);
    }
}

// The handle field is eight signed decimal characters. "-0000001" reads as -1 and is widened to an
// all-ones uint64. On every failure the handle keeps its 7.
TEST_F(PortClient, ConnectSendsTheEntryAndReadsTheHandle) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        std::int32_t status;
        std::uint64_t handle;
    } cases[] = {
        {"handle 42",
         std::string("00036864"
                     "00000042"),
         0x9000, 42},
        {"handle -1 widens to all ones",
         std::string("00036864"
                     "-0000001"),
         0x9000, ~std::uint64_t{0}},
        {"refused", std::nullopt, -1, 7},
        {"status only", std::string("00036864"), -1, 7},
        {"failure status",
         std::string("-0000001"
                     "00000000"),
         -1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMonitor monitor([&](std::uint32_t, const Bytes&) { return c.reply ? plain(*c.reply) : none(); });
        std::uint64_t handle = 7;
        EXPECT_EQ(VK_Pcsc_Connect("3VOKT ZORV UKEY 02", &handle), c.status);
        EXPECT_EQ(handle, c.handle);
        auto requests = monitor.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].msgid, kMsgConnect);
        // The request body is the reader name alone, without its terminating NUL.
        EXPECT_EQ(channel_test::asText(requests[0].body), "3VOKT ZORV UKEY 02");  // no NUL
    }

    // An empty name is refused before anything is sent.
    FakeMonitor monitor([](std::uint32_t, const Bytes&) { return plain("0003686400000001"); });
    std::uint64_t handle = 7;
    EXPECT_EQ(VK_Pcsc_Connect("", &handle), -1);
    EXPECT_EQ(monitor.requests().size(), 0u);
}

// The handle goes out as eight decimal digits ("00000042"). The all-ones handle and 100000000,
// which needs nine digits, cannot be written that way, so neither is sent.
TEST_F(PortClient, DisconnectSendsTheHandleFieldAndNeverTheAllOnesHandle) {
    Bytes reply = statusReply(0x9000);
    FakeMonitor monitor([&](std::uint32_t, const Bytes&) { return plain(reply); });
    EXPECT_EQ(VK_Pcsc_Disconnect(42), 0x9000);
    ASSERT_EQ(monitor.requests().size(), 1u);
    EXPECT_EQ(channel_test::asText(monitor.requests()[0].body), "00000042");

    EXPECT_NE(VK_Pcsc_Disconnect(~std::uint64_t{0}), 0x9000);
    EXPECT_NE(VK_Pcsc_Disconnect(100000000), 0x9000);
    EXPECT_EQ(monitor.requests().size(), 1u);  // neither was sent
    EXPECT_EQ(monitor.count(kMsgHandshake), 0);

    // The lambda holds reply by reference, so reassigning it changes what the fake answers to the
    // next call.
    reply = statusReply(-1);
    EXPECT_EQ(VK_Pcsc_Disconnect(42), -1);
    reply = text("0003");
    EXPECT_NE(VK_Pcsc_Disconnect(42), 0x9000);
}

// Request body: handle (8 digits), APDU length (4 digits), then the APDU bytes. Reply: status (8),
// response length m (4), then m bytes. m above 1024 fails, fewer than m bytes fails, and a reply
// longer than 12 + 1024 = 1036 bytes fails even when m is 1024. Statuses -1 and 0 come back as
// they are, with nothing written.
TEST_F(PortClient, TransmitFramesTheApduAndBoundsTheResponse) {
    const u8 apdu[] = {0x00, 0x84, 0x00, 0x00, 0x10};
    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        std::int32_t status;
        u32 length;
    } cases[] = {
        {"response",
         text(std::string("00036864"
                          "0004") +
              std::string("\x01\x02\x90\x00", 4)),
         0x9000, 4},
        {"empty response", text("000368640000"), 0x9000, 0},
        {"no open key", statusReply(-1), -1, 0},
        {"transfer failed", statusReply(0), 0, 0},
        {"m above 1024",
         text(std::string("00036864"
                          "1025") +
              std::string(1024, 'x')),
         -1, 0},
        {"m bytes missing",
         text(std::string("00036864"
                          "0004") +
              std::string("\x90\x00", 2)),
         -1, 0},
        {"status only", statusReply(0x9000), -1, 0},
        {"short status", text("0003"), -1, 0},
        {"reply above 1036 bytes",
         text(std::string("00036864"
                          "1024") +
              std::string(1025, 'x')),
         -1, 0},
        {"refused", std::nullopt, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMonitor monitor([&](std::uint32_t, const Bytes&) { return Reply{c.reply, false}; });
        u8 response[1024];
        std::memset(response, 0xEE, sizeof response);
        u32 length = 77;
        EXPECT_EQ(VK_Pcsc_Transmit(42, apdu, sizeof apdu, response, &length), c.status);
        if (c.status == 0x9000) {
            EXPECT_EQ(length, c.length);
            // The response starts at offset 12: the 8-character status plus the 4-character
            // length.
            EXPECT_EQ(std::memcmp(response, c.reply->data() + 12, c.length), 0);
        } else {
            EXPECT_EQ(length, 77u);
            // Only the first byte is checked: a failed call must not have begun copying.
            EXPECT_EQ(response[0], 0xEE);  // not touched
        }
        auto requests = monitor.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].msgid, kMsgTransmit);
        EXPECT_EQ(requests[0].body, text(std::string("00000042"
                                                     "0005") +
                                         std::string(apdu, apdu + 5)));
    }
}

// The whole request body may be at most 1024 bytes, and the header takes 12 of them. So 1012 is
// the largest APDU that fits: 1013 gives 1025 and is refused unsent, as is an empty APDU.
TEST_F(PortClient, TransmitRefusesApdusThatDoNotFitTheRequest) {
    FakeMonitor monitor([](std::uint32_t, const Bytes&) { return plain("0003686400029000"); });
    std::vector<u8> apdu(1013, 0x00);
    u8 response[1024];
    u32 length = 0;
    EXPECT_EQ(VK_Pcsc_Transmit(1, apdu.data(), 1013, response, &length), -1);
    EXPECT_EQ(VK_Pcsc_Transmit(1, apdu.data(), 0, response, &length), -1);
    EXPECT_EQ(monitor.requests().size(), 0u);
    EXPECT_EQ(VK_Pcsc_Transmit(1, apdu.data(), 1012, response, &length), 0x9000);
    ASSERT_EQ(monitor.requests().size(), 1u);
    EXPECT_EQ(monitor.requests()[0].body.size(), 1024u);
}

// The status is followed by exactly sixteen key bytes; with fifteen the call fails. Status
// "00000000" comes back as 0. Every call sends one request.
TEST_F(PortClient, GetDataReadsSixteenBytesAfterTheStatus) {
    const std::string channelKey = "0123456789abcdef";
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        std::int32_t status;
    } cases[] = {
        {"key", "00036864" + channelKey, 0x9000},
        {"one byte short", "00036864" + channelKey.substr(1), -1},
        {"failure status", "00000000" + channelKey, 0},
        {"refused", std::nullopt, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMonitor monitor([&](std::uint32_t, const Bytes&) { return c.reply ? plain(*c.reply) : none(); });
        u8 out[16] = {};
        u32 n = 0;
        EXPECT_EQ(VK_Pcsc_GetData(out, &n), c.status);
        if (c.status == 0x9000) {
            EXPECT_EQ(n, 16u);
            EXPECT_EQ(std::string(out, out + 16), channelKey);
        }
        EXPECT_EQ(monitor.count(kMsgGetChannelKey), 1);
    }
}

// With the flag true the fake skips scrambling. The client's unscrambling then yields junk, which
// must not parse as 0x9000.
TEST_F(PortClient, AReplyUnderAnotherKeyIsNotReadAsSuccess) {
    // The monitor answers with bytes it did not scramble: the client unscrambles them into junk.
    FakeMonitor monitor([](std::uint32_t, const Bytes&) { return Reply{text("0003686400000042"), true}; });
    std::uint64_t handle = 7;
    EXPECT_NE(VK_Pcsc_Connect("3VOKT ZORV UKEY 02", &handle), 0x9000);
}

// A monitor that stops answering (held still in its handshake): a call that bounds its waits gives
// up after its bound, and while the process remembers the monitor as not answering its next calls
// look again only briefly. Once the monitor answers again, a call succeeds, and the next hang is
// given the whole bound once more.
TEST_F(PortClient, BoundedCallsGiveUpOnAMonitorThatDoesNotAnswerAndLookAgainBriefly) {
    using Clock = std::chrono::steady_clock;
    // The bound each bounded call may wait, and the shorter look it gets while the silence is
    // remembered.
    constexpr std::chrono::milliseconds kBound{2000};
    constexpr std::chrono::milliseconds kRecheck{500};
    std::mutex mutex;
    std::condition_variable changed;
    bool still = true;
    FakeMonitor monitor([](std::uint32_t, const Bytes&) { return plain("0003686400000000"); });
    // still is set before the handshake is installed, so the new handshake blocks until release.
    auto hold = [&] {
        {
            std::lock_guard<std::mutex> g(mutex);
            still = true;
        }
        monitor.setHandshake([&](const Bytes&) -> std::optional<Bytes> {
            std::unique_lock<std::mutex> g(mutex);
            // The wait re-checks still under the mutex, so a release made before this line is not
            // missed.
            changed.wait(g, [&] { return !still; });
            return std::nullopt;
        });
    };
    // still is cleared under the mutex before notify, so a woken handshake sees false and returns
    // nullopt.
    auto release = [&] {
        {
            std::lock_guard<std::mutex> g(mutex);
            still = false;
        }
        changed.notify_all();
        monitor.setHandshake(nullptr);  // waits for the held handshake to end
    };
    // The time a listing takes, and whether it succeeded.
    auto list = [](bool& ok) {
        u8 entries[512];
        u32 length = 0;
        u32 count = 0;
        const auto start = Clock::now();
        ok = VK_Pcsc_ListReaders(entries, &length, &count) == 0x9000;
        return Clock::now() - start;
    };
    // The bound object stays alive for the rest of the test, and every listing below is timed
    // against kBound and kRecheck.
    BoundedMonitorWait bounded(kBound, kRecheck);
    bool ok = true;

    hold();
    const auto first = list(ok);
    EXPECT_FALSE(ok);
    EXPECT_GE(first, kBound);
    // The call must return before 6000 ms, far below a 30 s wait.
    EXPECT_LT(first, 3 * kBound);  // not the protocol's 30 s
    const auto second = list(ok);
    EXPECT_FALSE(ok);
    // The call must return before 1500 ms (2000 - 500), well short of a full bound.
    EXPECT_LT(second, kBound - kRecheck);  // a brief look: the silence is remembered

    release();
    // The first listings after the release may still meet the remembered silence, so the listing
    // is retried for up to 10 s.
    const auto end = Clock::now() + std::chrono::seconds(10);
    do {
        list(ok);
    } while (!ok && Clock::now() < end);
    EXPECT_TRUE(ok);

    hold();
    const auto again = list(ok);
    EXPECT_FALSE(ok);
    // A success clears the remembered silence, so the next hang waits the full 2000 ms again.
    EXPECT_GE(again, kBound);  // answered since: the whole bound
    release();
}

}  // namespace
