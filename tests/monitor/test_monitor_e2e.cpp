// The monitor as it runs: its own process under the virtual key's program, spoken to on its port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keyaccess/keylock.h"
#include "tests/monitor/monitor_e2e_client.h"
#include "tests/support/e2e_support.h"
#include "tests/support/keylock_files.h"

namespace {

using monitor_e2e::asText;
using monitor_e2e::Bytes;
using monitor_e2e::PortClient;
using monitor_e2e::text;
using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::waitFor;

using monitor_e2e::kEntry;
using monitor_e2e::kHotplugBound;
using monitor_e2e::kNoKey;
using monitor_e2e::kOneKey;

bool isSuccess(const std::optional<Bytes>& reply) {
    return reply && reply->size() >= 14 && std::string(reply->begin(), reply->begin() + 8) == "00036864";
}

class MonitorE2E : public ::testing::Test {
  protected:
    void start(MonitorOptions options = {}) {
        monitor_ = std::make_unique<MonitorUnderKey>(std::move(options));
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        client_ = std::make_unique<PortClient>(monitor_->portPath());
    }

    // Waits until the monitor lists `expected`.
    bool listsWithin(const std::string& expected, milliseconds bound = kHotplugBound) {
        return waitFor([&] { return client_->list() == expected; }, bound);
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
    std::unique_ptr<PortClient> client_;
};

TEST_F(MonitorE2E, HandshakeRules) {
    ASSERT_NO_FATAL_FAILURE(start());
    PortClient& c = *client_;
    for (std::size_t size : {15u, 17u, 0u}) {
        EXPECT_FALSE(c.send(kMsgHandshake, Bytes(size, 7))) << size;
    }
    // No handshake in force after a refused one.
    EXPECT_FALSE(c.scrambledRequest(kMsgListReaders, {}));

    // One handshake serves one request.
    ASSERT_TRUE(c.handshake());
    EXPECT_EQ(asText(c.scrambledRequest(kMsgListReaders, {})), kOneKey);
    EXPECT_FALSE(c.scrambledRequest(kMsgListReaders, {}));

    // 0x95574405 is no message: no reply, and the handshake stays in force.
    ASSERT_TRUE(c.handshake());
    EXPECT_FALSE(c.send(0x95574405, Bytes(8, 1)));
    EXPECT_EQ(asText(c.scrambledRequest(kMsgListReaders, {})), kOneKey);

    // The channel key: the same 16 bytes for every request.
    auto first = c.request(kMsgGetChannelKey);
    auto second = c.request(kMsgGetChannelKey);
    ASSERT_TRUE(first && first->size() == 24);
    EXPECT_EQ(std::string(first->begin(), first->begin() + 8), "00036864");
    EXPECT_EQ(first, second);
}

TEST_F(MonitorE2E, ListsWhatIsPluggedIn) {
    MonitorOptions unplugged;
    unplugged.keyOptions = {"--unplugged"};
    ASSERT_NO_FATAL_FAILURE(start(unplugged));
    EXPECT_EQ(client_->list(), kNoKey);
    EXPECT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    EXPECT_TRUE(listsWithin(kOneKey)) << client_->list();
}

TEST_F(MonitorE2E, KeyNameFollowsThePortNumber) {
    struct Case {
        const char* port;
        std::string reply;
    };
    const Case cases[] = {
        {"0", std::string("00036864"
                          "0001"
                          "0019"
                          "3VOKT ZORV UKEY 00") +
                  '\0'},
        {"12", std::string("00036864"
                           "0001"
                           "0020"
                           "3VOKT ZORV UKEY 012") +
                   '\0'},
    };
    for (const Case& c : cases) {
        MonitorOptions options;
        options.keyOptions = {"--port", c.port};
        ASSERT_NO_FATAL_FAILURE(start(options));
        EXPECT_EQ(client_->list(), c.reply) << c.port;
        EXPECT_TRUE(client_->connect(c.reply.substr(16, c.reply.size() - 17))) << c.port;
    }
}

TEST_F(MonitorE2E, TwoClientsShareTheMonitorsOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    PortClient first(monitor_->portPath());
    PortClient second(monitor_->portPath());
    auto a = first.connect(kEntry);
    auto b = second.connect(kEntry);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);

    EXPECT_EQ(first.disconnect(*a), "00036864");
    EXPECT_EQ(second.disconnect(*b), "00036864");
    // The monitor's own open keeps the key open for the next client under the same handle.
    EXPECT_TRUE(isSuccess(first.transmit(*a, {0x00, 0x84, 0x00, 0x00, 0x08})));
    EXPECT_EQ(first.connect(kEntry), a);

    // A handle that is not the open one is no disconnect.
    EXPECT_EQ(first.disconnect(*a == "00000001" ? "00000002" : "00000001"), "<no reply>");
}

TEST_F(MonitorE2E, TransmitSizes) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto handle = client_->connect(kEntry);
    ASSERT_TRUE(handle) << client_->list() << "\n"
                        << monitor_->control("status") << "\n"
                        << monitor_->output();
    Bytes full(255, 0);
    full[0] = 0x80;
    full[1] = 0xCA;
    auto reply = client_->transmit(*handle, full);
    EXPECT_TRUE(isSuccess(reply)) << asText(reply);
    EXPECT_EQ(asText(client_->transmit(*handle, Bytes(256, 0))), "00000000");
    EXPECT_EQ(asText(client_->transmit(*handle, Bytes(300, 0))), "00000000");
    // The key is still served after the refusals.
    EXPECT_TRUE(isSuccess(client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08})));
}

TEST_F(MonitorE2E, KeyThatAsksTheHostToReadAgain) {
    MonitorOptions options;
    options.keyOptions = {"--bare-csw-every", "1", "--bare-csw-rounds", "3"};
    ASSERT_NO_FATAL_FAILURE(start(options));
    auto handle = client_->connect(kEntry);
    ASSERT_TRUE(handle) << client_->list() << "\n"
                        << monitor_->control("status") << "\n"
                        << monitor_->output();
    for (int i = 0; i < 3; ++i) {
        auto reply = client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08});
        ASSERT_TRUE(isSuccess(reply)) << asText(reply);
        EXPECT_EQ(std::string(reply->end() - 2, reply->end()), std::string("\x90\x00", 2));
    }
}

TEST_F(MonitorE2E, StaleHandleAfterReplug) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto old = client_->connect(kEntry);
    ASSERT_TRUE(old);
    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    ASSERT_TRUE(listsWithin(kNoKey));
    EXPECT_EQ(asText(client_->transmit(*old, {0x00, 0x84, 0x00, 0x00, 0x08})), "-0000001");
    EXPECT_EQ(client_->disconnect(*old), "<no reply>");

    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    ASSERT_TRUE(listsWithin(kOneKey));
    auto fresh = client_->connect(kEntry);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *old);
    EXPECT_EQ(asText(client_->transmit(*old, {0x00, 0x84, 0x00, 0x00, 0x08})), "-0000001");
    EXPECT_TRUE(isSuccess(client_->transmit(*fresh, {0x00, 0x84, 0x00, 0x00, 0x08})));
}

TEST_F(MonitorE2E, ConnectUnderAnotherEntryWhileOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto handle = client_->connect(kEntry);
    ASSERT_TRUE(handle) << client_->list() << "\n"
                        << monitor_->control("status") << "\n"
                        << monitor_->output();
    EXPECT_FALSE(client_->connect("3VOKT ZORV UKEY 05"));
    // The session stays as it was.
    EXPECT_TRUE(isSuccess(client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08})));
    EXPECT_EQ(client_->connect(kEntry), handle);
    // Bytes after a NUL are not part of the entry.
    EXPECT_EQ(client_->connect(kEntry + std::string("\0junk", 5)), handle);
}

// Closes that no client's open stands behind, and an open under a made-up entry, as a hostile
// client would send them: the key stays open under the monitor's own open and its listed entry.
TEST_F(MonitorE2E, ForeignDisconnectsAndMadeUpConnectsCannotWedgeTheKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto handle = client_->connect(kEntry);
    ASSERT_TRUE(handle);
    EXPECT_EQ(client_->disconnect(*handle), "00036864");  // the client's own open
    // Beyond it only the monitor's own is left: refused, however often.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client_->disconnect(*handle), "<no reply>") << i;
    }
    EXPECT_TRUE(isSuccess(client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08})));
    // The "not open" handle value opens nothing and closes nothing.
    EXPECT_EQ(client_->disconnect("-0000001"), "<no reply>");
    EXPECT_EQ(asText(client_->transmit("-0000001", {0x00, 0x84, 0x00, 0x00, 0x08})), "-0000001");
    // Only the listed entry opens the key.
    for (const std::string& madeUp :
         {std::string("3MADE UP"), std::string("3VOKT ZORV UKEY 0"), kEntry + " "}) {
        EXPECT_FALSE(client_->connect(madeUp)) << madeUp;
    }
    // The next honest client works as before, under the same handle.
    auto again = client_->connect(kEntry);
    EXPECT_EQ(again, handle);
    EXPECT_TRUE(isSuccess(client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08})));
    EXPECT_EQ(client_->disconnect(*handle), "00036864");
    EXPECT_EQ(client_->list(), kOneKey);
}

TEST_F(MonitorE2E, StopsCleanlyOnSigterm) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto handle = client_->connect(kEntry);
    ASSERT_TRUE(handle) << client_->list() << "\n"
                        << monitor_->control("status") << "\n"
                        << monitor_->output();
    auto status = monitor_->stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << monitor_->output();
    EXPECT_FALSE(monitor_->running());
    EXPECT_FALSE(std::filesystem::exists(monitor_->portPath()));
}

// The monitor makes the clients' key lock at its start beside its port: a free lock file of its own
// user and its own group (no group of key users is set here), mode 0640, and no one else's.
TEST(MonitorKeyLock, TheMonitorMakesTheKeyLockAtItsStart) {
    MonitorUnderKey monitor;
    ASSERT_TRUE(monitor.ready()) << monitor.error();
    const std::string path = monitor.runtimeDir() + "/" + kKeyLockFileName;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << monitor.output();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_FALSE(keylock_test::lockHeld(path));
    EXPECT_NE(monitor.output().find("key lock: " + path), std::string::npos) << monitor.output();
}

}  // namespace
