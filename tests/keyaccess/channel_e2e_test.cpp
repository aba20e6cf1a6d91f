// The device and secure channel against the real monitor and the virtual key, each its own process;
// this test process is the client, and a second client runs as a program of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "keyaccess/securechannel.h"
#include "tests/support/e2e_support.h"

namespace {

using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::Process;

// The device entry the monitor lists for the virtual key. listDevices returns it with its
// terminating zero byte, hence size() + 1 below.
const std::string kEntry = "3VOKT ZORV UKEY 02";

class ChannelE2E : public ::testing::Test {
  protected:
    // Starts the monitor and virtual key, then exports their client settings into this process so
    // the library reaches them. It waits up to 30 s until exactly one device is listed. Finally it
    // resets the shared session so nothing carries over from an earlier test.
    void start(MonitorOptions options = {}) {
        monitor_ = std::make_unique<MonitorUnderKey>(std::move(options));
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        for (const auto& [name, value] : monitor_->clientEnv()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        ByteArray list;
        int count = 0;
        ASSERT_TRUE(vokt::e2e::waitFor(
            [&] { return VOKTDeviceChannel::listDevices(list, count) == 0x9000 && count == 1; },
            milliseconds(30000)))
            << monitor_->output();
        EXPECT_EQ(list, ByteArray(reinterpret_cast<const u8*>(kEntry.c_str()),
                                  static_cast<u32>(kEntry.size() + 1)));
        session()->reset(true);
    }
    // Clears the shared session and the two settings start exported, so the next test begins with
    // no channel.
    void TearDown() override {
        session()->reset(true);
        unsetenv("VOKT_ROOT");
        unsetenv("VOKT_RUNTIME_DIR");
    }

    // Every test works on the library's one shared session, which is why start and TearDown reset
    // it.
    static VOKTDeviceSession* session() { return VOKTDeviceChannel::sharedDeviceSession(); }

    int openDevice() {
        VOKTDeviceSession* s = nullptr;
        return VOKTDeviceChannel::openDevice(ByteArray(kEntry.c_str()), s);
    }
    // Sets up the secure session only after the plain open returned 0x9000. Otherwise it passes
    // the open's status through.
    int open() {
        const int status = openDevice();
        return status != 0x9000
                   ? status
                   : VOKTDeviceChannel::openSecureSession(session(), ByteArray(kEntry.c_str()), ByteArray());
    }
    // Sends GET CHALLENGE for 16 bytes over the session; it returns 0x9000 only while the channel
    // still works on the key.
    int probe(ByteArray& challenge) {
        const u8 getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x10};
        return VOKTDeviceChannel::transmit(session(), ByteArray(getChallenge, 5), challenge);
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
};

// A second openDevice on a live channel returns kSessionReused and keeps the masked session key.
// closeDevice then drops both the handle and the key, so a probe must fail.
TEST_F(ChannelE2E, OpensWithTheChannelReusesItAndCloses) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(VOKTDeviceChannel::VK_JudgeExistService());
    ASSERT_EQ(open(), 0x9000);
    EXPECT_EQ(session()->secureMessaging(), 1);
    EXPECT_EQ(session()->established(), 1);
    EXPECT_EQ(session()->publicKeyModulus().length(), 128u);
    ByteArray challenge;
    ASSERT_EQ(probe(challenge), 0x9000);
    EXPECT_EQ(challenge.length(), 16u);

    const ByteArray masked = session()->maskedSessionKey();
    EXPECT_EQ(openDevice(), kSessionReused);
    EXPECT_EQ(session()->maskedSessionKey(), masked);

    EXPECT_EQ(VOKTDeviceChannel::closeDevice(session()), 0x9000);
    EXPECT_EQ(session()->deviceHandle(), kNoDeviceHandle);
    EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
    EXPECT_NE(probe(challenge), 0x9000);  // no handle any more

    monitor_->stop();
    EXPECT_FALSE(VOKTDeviceChannel::VK_JudgeExistService());
}

// The second client sets up a channel with a different key prefix, which makes ours stale on the
// key. A probe then fails. openDevice reports a fresh 0x9000 with established 0, and only
// openSecureSession makes probing work again.
TEST_F(ChannelE2E, ASessionWhoseChannelWasReplacedIsReopened) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(open(), 0x9000);

    // Another process sets up its own channel with other session keys: ours is dead on the key.
    auto env = monitor_->clientEnv();
    env[kEncKeyPrefixSetting] = "ANOTHER-PREFIX16";
    Process other({VOKT_CHANNEL_CLIENT}, env);
    auto status = other.wait(milliseconds(60000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << monitor_->output();

    ByteArray challenge;
    EXPECT_NE(probe(challenge), 0x9000);
    EXPECT_EQ(openDevice(), 0x9000);  // not reused
    EXPECT_EQ(session()->established(), 0);
    ASSERT_EQ(VOKTDeviceChannel::openSecureSession(session(), ByteArray(kEntry.c_str()), ByteArray()),
              0x9000);
    EXPECT_EQ(probe(challenge), 0x9000);
}

// With the key's channel switched off, the session opens with secureMessaging 0 yet established 1,
// holds no masked key, and commands still get through.
TEST_F(ChannelE2E, AKeyWithoutTheChannelIsUsedPlainly) {
    MonitorOptions options;
    options.keyOptions = {"--no-secure-channel"};
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_EQ(open(), 0x9000);
    EXPECT_EQ(session()->secureMessaging(), 0);
    EXPECT_EQ(session()->established(), 1);
    EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
    ByteArray challenge;
    ASSERT_EQ(probe(challenge), 0x9000);
    EXPECT_EQ(challenge.length(), 16u);
}

// Flipping the first character of the maker modulus makes channel setup fail with
// kChannelSetupFailed and leaves the session unestablished. Once the setting is removed, the same
// open succeeds.
TEST_F(ChannelE2E, AnotherMakerIsRefused) {
    MonitorOptions options;
    ASSERT_NO_FATAL_FAILURE(start(options));
    std::string other(kMakerModulus);
    other[0] = other[0] == 'f' ? 'e' : 'f';
    setenv(kMakerModulusSetting, other.c_str(), 1);
    EXPECT_EQ(open(), kChannelSetupFailed);
    unsetenv(kMakerModulusSetting);
    EXPECT_EQ(session()->established(), 0);
    EXPECT_EQ(open(), 0x9000);
}

}  // namespace
