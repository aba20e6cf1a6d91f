// The port server's message handling, with a key service that records what reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keyaccess/portprotocol.h"
#include "monitor/monitor_port.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stands in for the monitor's key service: each call records its argument in `opened`, `closed` or
// `transmitted` before returning the status set in the fields above, so tests can check both what
// reached the service and how the server reacts to each status.
class StubKeyService : public KeyService {
  public:
    int listCount = 0;
    // The NUL is part of the string, so its length counts it, and the list reply carries it as
    // part of the entry.
    std::string listEntry;  // one packed entry with its NUL when listCount is 1
    int openStatus = kKeyStatusOk;
    std::int64_t openHandle = 1234;
    int closeStatus = kKeyStatusOk;
    // When set, the one handle open: as in the monitor's service, closing another is refused.
    std::optional<std::int64_t> onlyOpen;
    int transmitStatus = kKeyStatusOk;
    Bytes transmitResponse = {0x90, 0x00};

    std::vector<Bytes> opened;
    std::vector<std::int64_t> closed;
    std::vector<std::pair<std::int64_t, Bytes>> transmitted;

    // listCount alone sets `count`. The entry is appended only when listCount is positive, and the
    // call itself always succeeds.
    int listKeys(ByteArray& list, int& count) override {
        list.clear();
        if (listCount > 0) {
            list.append(reinterpret_cast<const u8*>(listEntry.data()), static_cast<u32>(listEntry.size()));
        }
        count = listCount;
        return kKeyStatusOk;
    }
    // The entry is recorded even when opening fails; `handle` is written only on success and stays
    // as the caller left it otherwise.
    int openKey(const ByteArray& entry, std::int64_t& handle) override {
        opened.emplace_back(entry.data(), entry.data() + entry.length());
        if (openStatus == kKeyStatusOk) {
            handle = openHandle;
        }
        return openStatus;
    }
    // The handle is recorded before the check, so a refused close still shows in `closed`. With
    // onlyOpen set to 42, closing 43 returns kKeyStatusNotOpen whatever closeStatus holds.
    int closeKey(std::int64_t handle) override {
        closed.push_back(handle);
        return onlyOpen && handle != *onlyOpen ? kKeyStatusNotOpen : closeStatus;
    }
    // On failure `response` is left untouched and only the status reaches the server.
    int transmitHandle(std::int64_t handle, const ByteArray& apdu, ByteArray& response) override {
        transmitted.emplace_back(handle, Bytes(apdu.data(), apdu.data() + apdu.length()));
        if (transmitStatus == kKeyStatusOk) {
            response.clear();
            response.append(transmitResponse.data(), static_cast<u32>(transmitResponse.size()));
        }
        return transmitStatus;
    }
};

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string asText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

class MonitorPortTest : public ::testing::Test {
  protected:
    StubKeyService service;
    // Filled in SetUp with 0xA0 to 0xAF: the key the server is built with and that
    // kMsgGetChannelKey must hand back.
    std::uint8_t channelKey[16];
    // Held in an optional so that a test can call emplace to build a fresh server, which drops
    // every handshake held by the one before.
    std::optional<MonitorPortServer> server;
    // The client-side key that handshake() derives and scramble() uses by default; it starts as
    // all zeros and each successful handshake without an `out` overwrites it.
    std::uint8_t key[16] = {};

    void SetUp() override {
        for (int i = 0; i < 16; ++i) {
            channelKey[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        server.emplace(service, channelKey);
    }

    // An empty body goes to the server as a null pointer with length 0. std::nullopt here means
    // the server sent no reply at all, which is how every refusal looks.
    std::optional<Bytes> send(std::uint32_t msgid, const Bytes& body, PortClient client = kClient) {
        auto reply = server->handle(client, msgid, body.empty() ? nullptr : body.data(),
                                    static_cast<std::uint32_t>(body.size()));
        if (!reply) {
            return std::nullopt;
        }
        return Bytes(reply->data(), reply->data() + reply->length());
    }

    // A client's handshake: fixed C, K derived from the reply's S (into `out`, else `key`).
    bool handshake(PortClient client = kClient, std::uint8_t* out = nullptr) {
        // C is 0, 7, 14, ..., 105: fixed, so every call by the same client sends the same C.
        Bytes c(16);
        for (int i = 0; i < 16; ++i) {
            c[i] = static_cast<std::uint8_t>(i * 7);
        }
        auto reply = send(kMsgHandshake, c, client);
        // An accepted handshake replies with 24 bytes: the 8-character "00036864", which these
        // tests treat as success, then the 16 bytes of S.
        if (!reply || reply->size() != 24 ||
            asText(Bytes(reply->begin(), reply->begin() + 8)) != "00036864") {
            return false;
        }
        u32 keyLength = 0;
        return DeriveChannelKey(reply->data() + 8, 16, c.data(), 16, out ? out : key, &keyLength);
    }

    // XOR with the key repeated every 16 bytes, so byte 17 is XORed with by[1]. Applying it twice
    // gives the input back, so the same call scrambles requests and unscrambles replies.
    Bytes scramble(Bytes data, const std::uint8_t* with = nullptr) const {
        const std::uint8_t* by = with != nullptr ? with : key;
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] ^= by[i % 16];
        }
        return data;
    }

    // PortClient's first field is read as uid and its second as pid elsewhere in this file.
    static constexpr PortClient kClient{1000, 4242};

    // Handshake, scrambled request, unscrambled reply.
    std::optional<Bytes> request(std::uint32_t msgid, const Bytes& plain) {
        // A fresh handshake before each call, because one handshake is good for one request only.
        if (!handshake()) {
            ADD_FAILURE() << "handshake refused";
            return std::nullopt;
        }
        auto reply = send(msgid, scramble(plain));
        if (!reply) {
            return std::nullopt;
        }
        return scramble(*reply);
    }
};

// Handshakes of 0, 15, 17 and 1024 bytes each get no reply and leave no handshake behind.
TEST_F(MonitorPortTest, HandshakeNeedsExactlySixteenBytes) {
    for (std::size_t size : {0u, 15u, 17u, 1024u}) {
        EXPECT_FALSE(send(kMsgHandshake, Bytes(size, 0x42))) << size;
        EXPECT_FALSE(server->handshakeDone(kClient)) << size;
    }
    ASSERT_TRUE(handshake());
    EXPECT_TRUE(server->handshakeDone(kClient));
    // A failed handshake also ends one that was in force.
    EXPECT_FALSE(send(kMsgHandshake, Bytes(15, 1)));
    EXPECT_FALSE(send(kMsgGetChannelKey, {}));
}

TEST_F(MonitorPortTest, DerivedKeyReplacesZeroBytes) {
    // Sending S back as C makes every K byte 0, so every byte becomes 0x01.
    auto first = send(kMsgHandshake, Bytes(16, 0));
    ASSERT_TRUE(first && first->size() == 24);
    Bytes s(first->begin() + 8, first->end());
    auto second = send(kMsgHandshake, s);
    ASSERT_TRUE(second);
    Bytes s2(second->begin() + 8, second->end());
    // Cleared so that no byte of the earlier key stays behind if the derivation writes fewer than
    // 16.
    std::memset(key, 0, sizeof key);
    u32 keyLength = 0;
    DeriveChannelKey(s2.data(), 16, s.data(), 16, key, &keyLength);
    // Answered under the second handshake's key: the second handshake by the same client replaced
    // the first.
    auto reply = send(kMsgGetChannelKey, {});
    ASSERT_TRUE(reply && reply->size() == 24);
    Bytes plain = scramble(*reply);
    EXPECT_EQ(asText(Bytes(plain.begin(), plain.begin() + 8)), "00036864");
    EXPECT_EQ(Bytes(plain.begin() + 8, plain.end()), Bytes(channelKey, channelKey + 16));
}

TEST_F(MonitorPortTest, OneHandshakeServesOneRequest) {
    // Before any handshake, with none in force, a request gets no reply.
    EXPECT_FALSE(send(kMsgListReaders, {}));  // none before
    ASSERT_TRUE(handshake());
    EXPECT_TRUE(send(kMsgListReaders, {}));
    EXPECT_FALSE(send(kMsgListReaders, {}));  // the second after one handshake
}

TEST_F(MonitorPortTest, UnknownIdsLeaveTheHandshakeInForce) {
    ASSERT_TRUE(handshake());
    // Unknown ids, zero among them, get no reply but leave the handshake unspent, so the
    // kMsgGetChannelKey below is still answered.
    for (std::uint32_t id : {0x95574405u, 0x95574400u, 0x95574408u, 0u}) {
        EXPECT_FALSE(send(id, Bytes(4, 1))) << std::hex << id;
    }
    EXPECT_TRUE(server->handshakeDone(kClient));
    auto reply = send(kMsgGetChannelKey, {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(asText(scramble(Bytes(reply->begin(), reply->begin() + 8))), "00036864");
}

TEST_F(MonitorPortTest, RefusedRequestsStillTakeTheHandshake) {
    ASSERT_TRUE(handshake());
    // A body of 2 characters is shorter than the 8 of a handle, so the request is refused, and
    // that refusal also spends the handshake.
    EXPECT_FALSE(send(kMsgDisconnect, scramble(text("12"))));
    EXPECT_FALSE(server->handshakeDone(kClient));
    EXPECT_FALSE(send(kMsgGetChannelKey, {}));
}

// Handshakes are kept per program: what another program sends, another user's or the same user's,
// never takes or spoils this one's.
TEST_F(MonitorPortTest, EachProgramsHandshakeIsItsOwn) {
    const struct {
        const char* name;
        PortClient other;
    } cases[] = {
        {"another user", {1001, 5151}},
        {"another program of the user", {kClient.uid, 5151}},
        {"another user's process of the same id", {1001, kClient.pid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PortClient other = c.other;
        std::uint8_t otherKey[16];
        ASSERT_TRUE(handshake());
        // Between this program's handshake and its request, the other's handshakes, a failed one,
        // and a request with no handshake of its own.
        for (int i = 0; i < 100; ++i) {
            // A hundred handshakes by the other program in a row, to show that no count of them
            // pushes this one out.
            ASSERT_TRUE(handshake(other, otherKey));
        }
        EXPECT_FALSE(send(kMsgHandshake, Bytes(15, 1), other));
        EXPECT_FALSE(send(kMsgGetChannelKey, {}, other));
        EXPECT_FALSE(server->handshakeDone(other));
        EXPECT_TRUE(server->handshakeDone(kClient));
        auto reply = send(kMsgGetChannelKey, {});
        ASSERT_TRUE(reply);
        EXPECT_EQ(asText(scramble(Bytes(reply->begin(), reply->begin() + 8))), "00036864");
        EXPECT_FALSE(server->handshakeDone(kClient));

        // Both in force at once, each request read under its own program's key.
        service.closed.clear();
        ASSERT_TRUE(handshake());
        ASSERT_TRUE(handshake(other, otherKey));
        // Handle 42 sent under the other's key and 43 below under this one's; each reaches the
        // service intact only if the server reads each request under the key of the program that
        // sent it.
        auto theirs = send(kMsgDisconnect, scramble(text("00000042"), otherKey), other);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(asText(scramble(*theirs, otherKey)), "00036864");
        EXPECT_EQ(service.closed, std::vector<std::int64_t>{42});
        auto own = send(kMsgDisconnect, scramble(text("00000043")));
        ASSERT_TRUE(own);
        EXPECT_EQ(asText(scramble(*own)), "00036864");
        EXPECT_EQ(service.closed.back(), 43);
    }
}

// A process that left a handshake behind (it ended before its request) and a new process given the
// same id: the new one's handshake replaces the old, so that a request under the left key is read
// as noise and refused, and the new one's request is read under its own key.
TEST_F(MonitorPortTest, AReusedProcessIdTakesOverNothing) {
    // Any close of a handle other than 42 is refused by the stub.
    service.onlyOpen = 42;
    std::uint8_t left[16];
    ASSERT_TRUE(handshake(kClient, left));
    // C of all 0x5A bytes differs from handshake()'s C, and the assertion makes sure the new key
    // differs from the left one, otherwise the request below would read cleanly and prove nothing.
    auto newHandshake = [&] {
        Bytes c(16, 0x5A);
        auto reply = send(kMsgHandshake, c);
        ASSERT_TRUE(reply && reply->size() == 24);
        u32 keyLength = 0;
        ASSERT_TRUE(DeriveChannelKey(reply->data() + 8, 16, c.data(), 16, key, &keyLength));
        ASSERT_NE(Bytes(left, left + 16), Bytes(key, key + 16));
    };
    ASSERT_NO_FATAL_FAILURE(newHandshake());
    // Scrambled under the left key but read under the new one, the handle text comes out garbled:
    // no reply, and 42 never reaches the service.
    EXPECT_FALSE(send(kMsgDisconnect, scramble(text("00000042"), left)));
    EXPECT_EQ(std::count(service.closed.begin(), service.closed.end(), 42), 0);
    EXPECT_FALSE(server->handshakeDone(kClient));  // the refused request took the handshake

    ASSERT_NO_FATAL_FAILURE(newHandshake());
    auto closed = send(kMsgDisconnect, scramble(text("00000042")));
    ASSERT_TRUE(closed);
    EXPECT_EQ(asText(scramble(*closed)), "00036864");
    EXPECT_EQ(service.closed.back(), 42);
}

TEST_F(MonitorPortTest, HandshakesInForceAreBoundedOldestEndedFirst) {
    // uid runs from 0 to kMaxHandshakes inclusive: one handshake past the bound, one program per
    // user, so only the total bound is reached and the oldest one (uid 5000) ends.
    for (uid_t uid = 0; uid <= MonitorPortServer::kMaxHandshakes; ++uid) {
        ASSERT_TRUE(handshake({5000 + uid, 1}));
    }
    EXPECT_FALSE(server->handshakeDone({5000, 1}));
    EXPECT_TRUE(server->handshakeDone({5001, 1}));
    EXPECT_TRUE(server->handshakeDone({5000 + MonitorPortServer::kMaxHandshakes, 1}));
}

// A user's programs beyond its share end that user's own oldest handshake; at the total, the user
// that holds the most gives way, not the one whose handshake happens to be the oldest.
TEST_F(MonitorPortTest, HandshakesBeyondTheBoundsEndTheirHoldersOwn) {
    constexpr std::size_t kShare = MonitorPortServer::kMaxHandshakesPerUser;
    static_assert(MonitorPortServer::kMaxHandshakes == 4 * kShare);
    auto fill = [&](uid_t uid, std::size_t programs) {
        for (std::size_t i = 0; i < programs; ++i) {
            ASSERT_TRUE(handshake({uid, static_cast<pid_t>(100 + i)}));
        }
    };
    // One user past its share, beside another user's program.
    ASSERT_TRUE(handshake({7000, 100}));
    // One handshake of 7000 plus kShare + 1 of 7001 stays far below the total of 4 * kShare, so
    // only 7001's share is passed, and 7001's oldest program (pid 100) ends.
    fill(7001, kShare + 1);
    EXPECT_FALSE(server->handshakeDone({7001, 100}));
    EXPECT_TRUE(server->handshakeDone({7001, 101}));
    EXPECT_TRUE(server->handshakeDone({7001, static_cast<pid_t>(100 + kShare)}));
    EXPECT_TRUE(server->handshakeDone({7000, 100}));

    // The total reached afresh: 63 of user 8001 (the oldest of all among them), full shares of 8002
    // to 8004, one of 8005.
    server.emplace(service, channelKey);
    // (kShare - 1) + 3 * kShare + 1 = 4 * kShare handshakes, exactly the total; the one below from
    // 8005 goes past it. 8002, 8003 and 8004 hold the most, kShare each, and 8002 was filled
    // first, so its pid 100 ends.
    fill(8001, kShare - 1);
    fill(8002, kShare);
    fill(8003, kShare);
    fill(8004, kShare);
    fill(8005, 1);
    ASSERT_TRUE(handshake({8005, 999}));
    EXPECT_FALSE(server->handshakeDone({8002, 100}));  // the first of the most-holders by age
    EXPECT_TRUE(server->handshakeDone({8002, 101}));
    EXPECT_TRUE(server->handshakeDone({8001, 100}));  // the oldest of all stays
    EXPECT_TRUE(server->handshakeDone({8003, 100}));
    EXPECT_TRUE(server->handshakeDone({8005, 100}));
    EXPECT_TRUE(server->handshakeDone({8005, 999}));
}

TEST_F(MonitorPortTest, ListReplies) {
    auto none = request(kMsgListReaders, {});
    ASSERT_TRUE(none);
    // With no key: the status followed by eight zeros.
    EXPECT_EQ(asText(*none), "0003686400000000");

    service.listCount = 1;
    service.listEntry = std::string("3VOKT ZORV UKEY 02") + '\0';
    auto one = request(kMsgListReaders, {});
    ASSERT_TRUE(one);
    // With one key: the status, the count "0001", the length "0019" (the 18 characters plus the
    // NUL), then the entry with its NUL.
    EXPECT_EQ(asText(*one), std::string("00036864"
                                        "0001"
                                        "0019"
                                        "3VOKT ZORV UKEY 02") +
                                '\0');
}

TEST_F(MonitorPortTest, ConnectAndDisconnect) {
    auto connected = request(kMsgConnect, text("3VOKT ZORV UKEY 02"));
    ASSERT_TRUE(connected);
    // The reply carries the service's handle 1234 as 8 digits after the status; the entry reaches
    // the service as sent, with no NUL added.
    EXPECT_EQ(asText(*connected), "0003686400001234");
    ASSERT_EQ(service.opened.size(), 1u);
    EXPECT_EQ(asText(service.opened[0]), "3VOKT ZORV UKEY 02");

    auto closed = request(kMsgDisconnect, text("00001234"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(asText(*closed), "00036864");
    EXPECT_EQ(service.closed, std::vector<std::int64_t>{1234});

    // Only the first 8 characters are the handle.
    EXPECT_TRUE(request(kMsgDisconnect, text("00000077trailing")));
    EXPECT_EQ(service.closed.back(), 77);
}

TEST_F(MonitorPortTest, ConnectAndDisconnectRefusals) {
    // An empty connect and a 7-character handle are refused before any call to the service.
    EXPECT_FALSE(request(kMsgConnect, {}));
    EXPECT_TRUE(service.opened.empty());
    EXPECT_FALSE(request(kMsgDisconnect, text("0000123")));
    EXPECT_TRUE(service.closed.empty());

    // Every status other than success from open or close ends with no reply at all.
    for (int status : {kKeyStatusNotOpen, kKeyStatusUsbFailed}) {
        service.openStatus = status;
        service.closeStatus = status;
        EXPECT_FALSE(request(kMsgConnect, text("3VOKT ZORV UKEY 02"))) << status;
        EXPECT_FALSE(request(kMsgDisconnect, text("00001234"))) << status;
    }
}

TEST_F(MonitorPortTest, TransmitReplies) {
    const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    // The body is the 8-digit handle, a 4-digit command length ("0005"), then the command bytes.
    Bytes body = text("000012340005");
    body.insert(body.end(), apdu.begin(), apdu.end());
    service.transmitResponse = {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};

    auto ok = request(kMsgTransmit, body);
    ASSERT_TRUE(ok);
    // The reply gives the response length as "0010" for the 10 response bytes.
    Bytes expected = text("000368640010");
    expected.insert(expected.end(), service.transmitResponse.begin(), service.transmitResponse.end());
    EXPECT_EQ(*ok, expected);
    ASSERT_EQ(service.transmitted.size(), 1u);
    EXPECT_EQ(service.transmitted[0].first, 1234);
    EXPECT_EQ(service.transmitted[0].second, apdu);

    struct Case {
        int status;
        const char* reply;
    };
    // A failed transmit, unlike a failed connect, is answered, with an 8-character code in place
    // of the status: "-0000001" for kKeyStatusNotOpen, "00000000" for kKeyStatusUsbFailed.
    for (const Case& c : {Case{kKeyStatusNotOpen, "-0000001"}, Case{kKeyStatusUsbFailed, "00000000"}}) {
        service.transmitStatus = c.status;
        auto failed = request(kMsgTransmit, body);
        ASSERT_TRUE(failed) << c.status;
        EXPECT_EQ(asText(*failed), c.reply);
    }
}

TEST_F(MonitorPortTest, TransmitExtraBytesAfterTheCommandAreIgnored) {
    // n is 2, so only the first two of the four bytes reach the service.
    Bytes body = text("000000010002");
    body.insert(body.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    ASSERT_TRUE(request(kMsgTransmit, body));
    EXPECT_EQ(service.transmitted.back().second, (Bytes{0xAA, 0xBB}));
}

TEST_F(MonitorPortTest, MalformedTransmitsGetNoReply) {
    struct Case {
        const char* what;
        std::string header;
        std::size_t commandBytes;
    };
    // n = 1025 comes with 1012 bytes, a 1024-byte body that is within the body limit, so that case
    // is refused for its n alone.
    const Case cases[] = {
        {"n = 0", "000012340000", 4},
        {"n = 1025", "000012341025", 1012},
        {"fewer bytes than n", "000012340010", 9},
        {"header short of 12", "00001234001", 0},
        {"empty", "", 0},
        {"n not a number", "00001234abcd", 4},
        {"negative n", "00001234-001", 4},
    };
    for (const Case& c : cases) {
        Bytes body = text(c.header);
        body.insert(body.end(), c.commandBytes, 0x11);
        EXPECT_FALSE(request(kMsgTransmit, body)) << c.what;
    }
    EXPECT_TRUE(service.transmitted.empty());
}

TEST_F(MonitorPortTest, LargestTransmitAndOversizedBodies) {
    // 12 header characters plus 1012 command bytes make 1024, the largest body that is accepted.
    Bytes body = text("000012341012");
    body.insert(body.end(), 1012, 0x22);  // 1024 bytes: the largest body
    ASSERT_TRUE(request(kMsgTransmit, body));
    EXPECT_EQ(service.transmitted.back().second.size(), 1012u);

    body.push_back(0x22);  // 1025 bytes
    // At 1025 bytes, requests are refused whatever their id, even those that take no body, and
    // none reach the service.
    for (std::uint32_t id : {kMsgTransmit, kMsgConnect, kMsgListReaders, kMsgGetChannelKey}) {
        EXPECT_FALSE(request(id, body)) << std::hex << id;
    }
    EXPECT_EQ(service.transmitted.size(), 1u);
    EXPECT_TRUE(service.opened.empty());
}

TEST_F(MonitorPortTest, OversizedResponseFromTheKeyIsAFailure) {
    // A response over 1024 bytes from the service is answered with "00000000", the same code as
    // kKeyStatusUsbFailed.
    service.transmitResponse = Bytes(1025, 0x33);
    Bytes body = text("000012340001");
    body.push_back(0);
    auto reply = request(kMsgTransmit, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(asText(*reply), "00000000");
}

}  // namespace
