// Bad input from clients never crashes or wedges the monitor: it keeps serving the next client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/monitor/monitor_e2e_client.h"
#include "tests/support/e2e_support.h"

namespace {

using monitor_e2e::Bytes;
using monitor_e2e::PortClient;
using monitor_e2e::text;
using std::chrono::milliseconds;
using vokt::e2e::MonitorUnderKey;

using monitor_e2e::kOneKey;

Bytes withId(std::uint32_t id, const Bytes& body) {
    Bytes packet = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                    static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

class RobustnessE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        monitor_ = std::make_unique<MonitorUnderKey>();
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        client_ = std::make_unique<PortClient>(monitor_->portPath());
    }

    // One whole exchange: the listing, an open, a transmit and a close.
    bool serves() {
        if (client_->list() != kOneKey) {
            return false;
        }
        auto handle = client_->connect("3VOKT ZORV UKEY 02");
        if (!handle) {
            return false;
        }
        auto reply = client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08});
        return reply && reply->size() >= 8 && std::string(reply->begin(), reply->begin() + 8) == "00036864" &&
               client_->disconnect(*handle) == "00036864";
    }

    // Requests of this process still queued may take the client's handshake (the port keeps one per
    // program), so the first exchange may fail; a whole exchange must succeed soon after.
    void expectStillServing() {
        ASSERT_TRUE(monitor_->running()) << monitor_->output();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool served = serves();
        while (!served && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(50));
            served = serves();
        }
        EXPECT_TRUE(served) << monitor_->output();
        EXPECT_TRUE(monitor_->running());
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
    std::unique_ptr<PortClient> client_;
};

TEST_F(RobustnessE2E, RandomAndTruncatedPackets) {
    std::mt19937 random(20240601);
    const std::uint32_t ids[] = {kMsgListReaders, kMsgConnect,       kMsgDisconnect, kMsgTransmit,
                                 kMsgHandshake,   kMsgGetChannelKey, 0x95574405,     0xFFFFFFFF};
    for (int round = 0; round < 300; ++round) {
        Bytes body(random() % 1100);
        for (auto& b : body) {
            b = static_cast<std::uint8_t>(random());
        }
        // Every other request follows a real handshake, so the garbage reaches the request parsers.
        if (round % 2 == 0) {
            ASSERT_TRUE(client_->handshake()) << "round " << round;
        }
        Bytes packet = withId(ids[random() % std::size(ids)], body);
        if (round % 5 == 0) {
            packet.resize(random() % 4);  // shorter than a message id
        }
        vokt::e2e::portRawExchange(monitor_->portPath(), packet, milliseconds(5000));
    }
    expectStillServing();
}

TEST_F(RobustnessE2E, MalformedRequestsUnderAValidHandshake) {
    struct Case {
        const char* what;
        std::uint32_t id;
        Bytes body;
    };
    const Case cases[] = {
        {"transmit n = 0", kMsgTransmit, text("000000010000")},
        {"transmit n = 1025", kMsgTransmit, text("000000011025")},
        {"transmit short of its n", kMsgTransmit, text("000000010010abc")},
        {"transmit header only", kMsgTransmit, text("0000000")},
        {"disconnect of 7 bytes", kMsgDisconnect, text("0000000")},
        {"connect empty", kMsgConnect, {}},
        {"connect of an unknown entry", kMsgConnect, text("3NO SUCH KEY")},
        {"body of 1025 bytes", kMsgListReaders, Bytes(1025, 0x41)},
    };
    // A connect under an unknown entry while the monitor holds the key open is refused too.
    for (const Case& c : cases) {
        EXPECT_FALSE(client_->request(c.id, c.body)) << c.what;
    }
    expectStillServing();
}

TEST_F(RobustnessE2E, PacketsBeyondThePortsLimit) {
    for (std::size_t size : {64u * 1024u, 64u * 1024u + 1u, 200u * 1024u}) {
        vokt::e2e::portRawExchange(monitor_->portPath(), withId(kMsgHandshake, Bytes(size, 0x5A)),
                                   milliseconds(5000));
    }
    expectStillServing();
}

TEST_F(RobustnessE2E, StalledAndVanishingClients) {
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        int fd = vokt::e2e::portConnect(monitor_->portPath());
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }
    // The monitor answers the next client while these hold their connections.
    EXPECT_EQ(client_->list(), kOneKey);

    // Clients that send and leave before the reply.
    auto handle = client_->connect("3VOKT ZORV UKEY 02");
    ASSERT_TRUE(handle);
    for (int i = 0; i < 5; ++i) {
        for (std::uint32_t id : {kMsgHandshake, kMsgTransmit}) {
            int fd = vokt::e2e::portConnect(monitor_->portPath());
            ASSERT_GE(fd, 0);
            Bytes body = id == kMsgHandshake ? Bytes(16, 3) : text(*handle + "0005");
            body.resize(id == kMsgHandshake ? 16 : 17, 0);
            Bytes packet = withId(id, body);
            ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(packet.size()));
            close(fd);
        }
    }
    // Clients that connect and leave without a word.
    for (int i = 0; i < 5; ++i) {
        close(vokt::e2e::portConnect(monitor_->portPath()));
    }
    for (int fd : stalled) {
        close(fd);
    }
    expectStillServing();
}

}  // namespace
