// A key whose interface is mass storage: the kernel's usb-storage holds it whenever it is plugged in,
// and the monitor must take it from the driver before it can configure and claim the key.
#include <gtest/gtest.h>

#include <string>

#include "tests/monitor/monitor_e2e_client.h"
#include "tests/support/e2e_support.h"

namespace {

using monitor_e2e::kEntry;
using monitor_e2e::kNoKey;
using monitor_e2e::kOneKey;
using monitor_e2e::PortClient;
using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::occurrences;
using vokt::e2e::waitFor;

constexpr milliseconds kBound{15000};
const char* const kDetached = "kernel driver detached from its interface";

class KernelDriverE2E : public ::testing::Test {
  protected:
    void startMonitor(std::vector<std::string> keyOptions) {
        MonitorOptions options;
        options.keyOptions = std::move(keyOptions);
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        client_ = std::make_unique<PortClient>(monitor_->portPath());
    }

    // The monitor has said `part` `count` times.
    bool said(const std::string& part, std::size_t count) {
        return waitFor([&] { return occurrences(monitor_->output(), part) >= count; }, kBound);
    }

    void expectTheKeyServes() {
        auto handle = client_->connect(kEntry);
        ASSERT_TRUE(handle) << monitor_->output();
        auto reply = client_->transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08});  // GET CHALLENGE
        ASSERT_TRUE(reply);
        EXPECT_EQ(std::string(reply->begin(), reply->begin() + 8), "00036864");
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
    std::unique_ptr<PortClient> client_;
};

TEST_F(KernelDriverE2E, TheDriverIsDetachedAtStartAndAgainAfterAReplug) {
    ASSERT_NO_FATAL_FAILURE(startMonitor({"--mass-storage"}));
    ASSERT_TRUE(said("key on USB port 2 opened", 1)) << monitor_->output();
    EXPECT_EQ(occurrences(monitor_->output(), kDetached), 1u) << monitor_->output();
    ASSERT_NO_FATAL_FAILURE(expectTheKeyServes());

    // Plugged in again, the key is usb-storage's again until the monitor takes it once more.
    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    ASSERT_TRUE(waitFor([&] { return client_->list() == kNoKey; }, kBound));
    EXPECT_TRUE(said("key on USB port 2 removed", 1)) << monitor_->output();
    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    ASSERT_TRUE(said("key on USB port 2 opened", 2)) << monitor_->output();
    EXPECT_EQ(occurrences(monitor_->output(), kDetached), 2u) << monitor_->output();
    EXPECT_EQ(client_->list(), kOneKey);
    ASSERT_NO_FATAL_FAILURE(expectTheKeyServes());
}

// The driver cannot be taken: the monitor says why, once however often clients try, and serves on.
TEST_F(KernelDriverE2E, ADriverThatStaysIsReportedOnceAndTheMonitorServesOn) {
    ASSERT_NO_FATAL_FAILURE(startMonitor({"--mass-storage", "--detach-refused"}));
    const std::string failure =
        "key on USB port 2 not opened: cannot detach the kernel driver from its interface";
    ASSERT_TRUE(said(failure, 1)) << monitor_->output();
    EXPECT_EQ(client_->list(), kOneKey) << "the key is found, only not opened";
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(client_->connect(kEntry));
    }
    EXPECT_TRUE(monitor_->running());
    EXPECT_EQ(occurrences(monitor_->output(), failure), 1u) << monitor_->output();
    EXPECT_EQ(occurrences(monitor_->output(), "opened (device handle"), 0u);
}

}  // namespace
