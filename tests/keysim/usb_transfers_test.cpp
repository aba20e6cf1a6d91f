/*
 * Drives UsbTransfers, which sits between a usbfs-style host and a key: bulk OUT data goes to the
 * key's BulkTarget, a bulk IN waits until the key has an answer, control requests are answered
 * from the UsbIdentity, and each finished URB is queued for reap. FakeKey records what the host
 * wrote and the length each IN asked for, and hands out queued replies. It returns nothing when
 * its queue is empty, so an IN stays waiting. The fixture's callback records each change in
 * whether anything can be reaped. Further tests cover discard, unplug, URBs tied to a connection,
 * and a mass-storage identity whose kernel driver holds interface 0 until it is detached.
 */
#include "keysim/usb_transfers.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace keysim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Scripted key on the bulk pipe: outs keeps each OUT payload in order, replies holds the answers
// hostIn gives out front first, and asked logs the maxLength of every hostIn call, including calls
// that found no reply.
class FakeKey : public BulkTarget {
  public:
    void hostOut(std::span<const std::uint8_t> data) override { outs.emplace_back(data.begin(), data.end()); }
    // An empty reply queue yields nullopt, and an IN that meets it stays waiting (reap gives
    // EAGAIN) instead of completing.
    std::optional<Bytes> hostIn(std::size_t maxLength) override {
        asked.push_back(maxLength);
        if (replies.empty()) {
            return std::nullopt;
        }
        Bytes r = replies.front();
        replies.pop_front();
        return r;
    }
    void powerCycle() override {}

    std::vector<Bytes> outs;
    std::deque<Bytes> replies;
    std::vector<std::size_t> asked;
};

class UsbTransfersTest : public ::testing::Test {
  protected:
    // The callback gets true when completions become reapable and false when none are left;
    // ReapableFollowsWhatTheHostCanReap checks the exact sequence of these edges.
    UsbTransfersTest() : transfers(key, identity(), [this](bool r) { reapable.push_back(r); }) {}

    // Vendor, product and serial here feed the device and serial-string descriptors expected in
    // the control-request table.
    static UsbIdentity identity() {
        UsbIdentity id;
        id.vendorId = 0xF055;
        id.productId = 0x564B;
        id.serial = "SN42";
        return id;
    }

    int bulkOut(std::uint64_t id, Bytes data) {
        const std::size_t n = data.size();
        return transfers.submit({id, UrbType::Bulk, kBulkOutEndpoint, n, std::move(data)});
    }
    // An IN carries no buffer; length is the most the host will take, and it reaches the key as
    // hostIn's maxLength.
    int bulkIn(std::uint64_t id, std::size_t length) {
        return transfers.submit({id, UrbType::Bulk, kBulkInEndpoint, length, {}});
    }
    // Fails the test on any reap error, so callers can use the completion directly.
    UrbCompletion reapOne() {
        auto r = transfers.reap();
        EXPECT_EQ(r.error, 0);
        return r.completion;
    }

    // transfers is constructed from key and reapable, so both are declared above it: members are
    // built in declaration order.
    FakeKey key;
    std::vector<bool> reapable;
    UsbTransfers transfers;
};

TEST_F(UsbTransfersTest, OutReachesTheKeyAndInWaitsForItsAnswer) {
    ASSERT_EQ(bulkIn(1, 1026), 0);
    EXPECT_EQ(transfers.reap().error, EAGAIN);  // the key has nothing to say yet

    // The reply is queued before the OUT, so delivering the OUT can release the IN that found
    // nothing at submit.
    key.replies.push_back({0x90, 0x00});
    ASSERT_EQ(bulkOut(2, {0x00, 0x84, 0x00, 0x00, 0x08}), 0);
    EXPECT_EQ(key.outs, (std::vector<Bytes>{{0x00, 0x84, 0x00, 0x00, 0x08}}));

    // Completion order: the OUT first, then the IN it released.
    UrbCompletion out = reapOne();
    EXPECT_EQ(out.id, 2u);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.actualLength, 5u);
    // The IN, submitted first, completes second, because it only got data once the OUT had reached
    // the key.
    UrbCompletion in = reapOne();
    EXPECT_EQ(in.id, 1u);
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.data, (Bytes{0x90, 0x00}));
    EXPECT_EQ(in.actualLength, 2u);
    EXPECT_EQ(transfers.reap().error, EAGAIN);
}

TEST_F(UsbTransfersTest, WaitingInsAreServedInOrderWhenRetried) {
    // Both INs find the reply queue empty at submit and wait; retryPendingIn asks the key again
    // for each, oldest first.
    ASSERT_EQ(bulkIn(1, 64), 0);
    ASSERT_EQ(bulkIn(2, 64), 0);
    key.replies = {{0xA1}, {0xA2}};
    transfers.retryPendingIn();
    EXPECT_EQ(reapOne().data, Bytes{0xA1});
    EXPECT_EQ(reapOne().data, Bytes{0xA2});
}

TEST_F(UsbTransfersTest, InNeverOverrunsTheHostBuffer) {
    // A 300-byte reply against a 256-byte request: hostIn is asked once, for 256, and the
    // completion is cut to 256 although the fake ignores maxLength.
    key.replies.push_back(Bytes(300, 0x55));
    ASSERT_EQ(bulkIn(1, 256), 0);
    EXPECT_EQ(key.asked, std::vector<std::size_t>{256});
    UrbCompletion in = reapOne();
    EXPECT_EQ(in.actualLength, 256u);
    EXPECT_EQ(in.data.size(), 256u);
}

TEST_F(UsbTransfersTest, DiscardEndsAWaitingInOnly) {
    ASSERT_EQ(bulkIn(7, 64), 0);
    // Discarding a waiting IN returns 0 and queues it as a completion with status -ENOENT.
    EXPECT_EQ(transfers.discard(7), 0);
    UrbCompletion in = reapOne();
    EXPECT_EQ(in.id, 7u);
    EXPECT_EQ(in.status, -ENOENT);
    // Already finished or unknown: the host is told to reap it as it is.
    EXPECT_EQ(transfers.discard(7), EINVAL);
    // A discarded read does not swallow the key's next answer.
    key.replies.push_back({0x01});
    // The key is asked only when a new IN is submitted, so the reply queued after the discard goes
    // to id 8.
    ASSERT_EQ(bulkIn(8, 64), 0);
    EXPECT_EQ(reapOne().data, Bytes{0x01});
}

TEST_F(UsbTransfersTest, UnplugFailsWhatIsInFlightThenEverything) {
    ASSERT_EQ(bulkIn(1, 64), 0);
    ASSERT_EQ(bulkIn(2, 64), 0);
    // Unplug completes each waiting IN with -ESHUTDOWN, in submission order; every later call then
    // answers ENODEV.
    transfers.disconnect();

    for (std::uint64_t id : {1u, 2u}) {
        UrbCompletion c = reapOne();
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(c.status, -ESHUTDOWN);
    }
    // Reaped twice to show that ENODEV persists once the failed URBs are gone, instead of going
    // back to EAGAIN.
    EXPECT_EQ(transfers.reap().error, ENODEV);
    EXPECT_EQ(transfers.reap().error, ENODEV);
    EXPECT_EQ(bulkOut(3, {1}), ENODEV);
    EXPECT_EQ(bulkIn(4, 64), ENODEV);
    EXPECT_EQ(transfers.claimInterface(0), ENODEV);
    EXPECT_EQ(transfers.setConfiguration(1), ENODEV);
    EXPECT_EQ(transfers.presence(), ENODEV);
    EXPECT_EQ(transfers.driver(0).error, ENODEV);
    EXPECT_EQ(transfers.disconnectDriver(0), ENODEV);
    // The OUT submitted after the unplug never reached the key.
    EXPECT_TRUE(key.outs.empty());
}

// The host polls its device node while, and only while, this says there is something to reap;
// a wrong edge either hangs the host or makes it spin.
TEST_F(UsbTransfersTest, ReapableFollowsWhatTheHostCanReap) {
    ASSERT_EQ(bulkIn(1, 64), 0);
    EXPECT_TRUE(reapable.empty());  // a waiting IN gives nothing to reap

    // The OUT completes at once, so the queue goes from empty to non-empty and one true is
    // reported.
    ASSERT_EQ(bulkOut(2, {1}), 0);
    EXPECT_EQ(reapable, std::vector<bool>{true});
    reapOne();
    EXPECT_EQ(reapable, (std::vector<bool>{true, false}));

    transfers.disconnect();  // the waiting IN fails
    EXPECT_EQ(reapable, (std::vector<bool>{true, false, true}));
    reapOne();
    EXPECT_EQ(reapable.back(), true);  // the news of the unplug is still to be told
    // false is reported only when reap itself returns ENODEV; until then the host keeps polling
    // and so learns of the unplug.
    EXPECT_EQ(transfers.reap().error, ENODEV);
    EXPECT_EQ(reapable, (std::vector<bool>{true, false, true, false}));
}

// USB setup packet: request type, request, wValue little-endian, wIndex zero, wLength
// little-endian; value 0x0303 with length 255 gives 03 03 at bytes 2-3 and FF 00 at bytes 6-7.
Bytes setup(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t length) {
    return {type, request, static_cast<std::uint8_t>(value),  static_cast<std::uint8_t>(value >> 8),
            0,    0,       static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
}

TEST_F(UsbTransfersTest, ControlRequests) {
    struct Case {
        const char* what;
        Bytes setup;
        int status;
        Bytes data;
    };
    const Bytes device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x55, 0xF0, 0x4B, 0x56, 0x00, 0x01, 1, 2, 3, 1};
    const std::vector<Case> cases = {
        {"device descriptor", setup(0x80, 6, 0x0100, 18), 0, device},
        {"device descriptor, first 8 bytes", setup(0x80, 6, 0x0100, 8), 0,
         Bytes(device.begin(), device.begin() + 8)},
        {"configuration header", setup(0x80, 6, 0x0200, 9), 0, Bytes{9, 2, 32, 0, 1, 1, 0, 0x80, 50}},
        {"languages", setup(0x80, 6, 0x0300, 255), 0, Bytes{4, 3, 0x09, 0x04}},
        {"serial string", setup(0x80, 6, 0x0303, 255), 0, Bytes{10, 3, 'S', 0, 'N', 0, '4', 0, '2', 0}},
        {"missing string stalls", setup(0x80, 6, 0x0309, 255), -EPIPE, {}},
        {"second configuration stalls", setup(0x80, 6, 0x0201, 255), -EPIPE, {}},
        {"vendor request stalls", setup(0xC0, 0x42, 0, 16), -EPIPE, {}},
        {"set configuration", setup(0x00, 9, 1, 0), 0, {}},
        {"get status", setup(0x80, 0, 0, 2), 0, Bytes{0, 0}},
    };
    // Pre-increment starts the ids at 101, so each completion can be matched to its own submit.
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The URB length is the 8-byte setup plus wLength, read back from bytes 6 and 7; for the
        // 18-byte device descriptor that is 26, the same length the mass-storage table uses.
        const std::size_t length = 8 + (c.setup[6] | (c.setup[7] << 8));
        ASSERT_EQ(transfers.submit({++id, UrbType::Control, 0, length, c.setup}), 0);
        UrbCompletion done = reapOne();
        EXPECT_EQ(done.id, id);
        // Stalled requests still submit with 0 and then complete with -EPIPE and no data.
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.data, c.data);
        EXPECT_EQ(done.actualLength, c.data.size());
    }
}

TEST_F(UsbTransfersTest, RequestsTheDeviceDoesNotHave) {
    // Endpoint 0x83 is not on the device, and an interrupt URB on the bulk IN endpoint does not
    // match its type; both give ENOENT and nothing is queued.
    EXPECT_EQ(transfers.submit({1, UrbType::Bulk, 0x83, 64, {}}), ENOENT);
    EXPECT_EQ(transfers.submit({2, UrbType::Interrupt, kBulkInEndpoint, 64, {}}), ENOENT);
    EXPECT_EQ(transfers.submit({3, UrbType::Control, 0, 4, {0x80, 6, 0, 1}}), EINVAL);  // no setup packet
    // Only configuration 1 is accepted.
    EXPECT_EQ(transfers.setConfiguration(2), EINVAL);
    EXPECT_EQ(transfers.setConfiguration(1), 0);
    // Only interface 0 can be claimed.
    EXPECT_EQ(transfers.claimInterface(1), ENOENT);
    EXPECT_EQ(transfers.claimInterface(0), 0);
    // Endpoint 0x81 resets; 0x85 is unknown.
    EXPECT_EQ(transfers.endpointReset(0x81), 0);
    EXPECT_EQ(transfers.endpointReset(0x85), ENOENT);
    // None of these calls queued a completion or reached the key.
    EXPECT_EQ(transfers.reap().error, EAGAIN);
    EXPECT_TRUE(key.outs.empty());
}

// A host process that dies with a read waiting (the monitor killed during an exchange) must not
// leave that read queued in front of the next process's: it would take the key's answer, and the
// next process's read would wait for its whole time-out.
TEST_F(UsbTransfersTest, ADeadConnectionsUrbsNeitherTakeAnswersNorGetReaped) {
    // The sixth URB field names the connection that submitted it; the fixture's helpers leave it
    // out.
    constexpr std::uint64_t kDead = 7, kLive = 9;
    ASSERT_EQ(transfers.submit({1, UrbType::Bulk, kBulkInEndpoint, 64, {}, kDead}), 0);      // left waiting
    ASSERT_EQ(transfers.submit({2, UrbType::Bulk, kBulkOutEndpoint, 1, {0x01}, kDead}), 0);  // never reaped
    // forgetOwner drops both the waiting IN and the completed but unreaped OUT, and returns their
    // ids in submission order.
    EXPECT_EQ(transfers.forgetOwner(kDead), (std::vector<std::uint64_t>{1, 2}));

    key.replies.push_back({0x90, 0x00});
    // With the dead IN gone, this IN is the only one waiting, so the reply goes to it at submit.
    ASSERT_EQ(transfers.submit({3, UrbType::Bulk, kBulkInEndpoint, 64, {}, kLive}), 0);
    // reap(kLive) yields this completion and then EAGAIN, so neither dead URB is left.
    auto r = transfers.reap(kLive);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.completion.id, 3u);
    EXPECT_EQ(r.completion.data, (Bytes{0x90, 0x00}));
    EXPECT_EQ(transfers.reap(kLive).error, EAGAIN);
}

// Each connection reaps only what it submitted, as each open usbfs file has its own URBs.
TEST_F(UsbTransfersTest, AConnectionReapsOnlyItsOwnUrbs) {
    // Owner 7 submits; owner 9 finds nothing to reap, while owner 7 gets the completion.
    ASSERT_EQ(transfers.submit({1, UrbType::Bulk, kBulkOutEndpoint, 1, {0x01}, 7}), 0);
    EXPECT_EQ(transfers.reap(9).error, EAGAIN);
    auto r = transfers.reap(7);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.completion.id, 1u);
}

// Only massStorage is set; the other identity fields keep their defaults.
UsbIdentity massStorage() {
    UsbIdentity id;
    id.massStorage = true;
    return id;
}

// What a host may do with a mass-storage key while the kernel's usb-storage holds its interface, and
// once it has detached the driver: usbfs refuses everything that would take the interface from it.
TEST(MassStorageTransfers, TheBoundDriverHoldsTheInterfaceUntilDetached) {
    struct Case {
        const char* what;
        std::function<int(UsbTransfers&)> request;
        int whileBound;
        int afterDetach;
    };
    // Disconnects whatever driver holds interface 0 and claims it, unless that driver's name
    // matches the one given.
    const auto claimExcept = [](const char* name) {
        return [name](UsbTransfers& t) {
            return t.disconnectAndClaim(0, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, name);
        };
    };
    const std::vector<Case> cases = {
        {"set the configuration", [](UsbTransfers& t) { return t.setConfiguration(1); }, EBUSY, 0},
        {"claim the interface", [](UsbTransfers& t) { return t.claimInterface(0); }, EBUSY, 0},
        {"bulk OUT",
         [](UsbTransfers& t) {
             return t.submit({1, UrbType::Bulk, kBulkOutEndpoint, 1, {1}});
         },
         EBUSY, 0},
        {"bulk IN",
         [](UsbTransfers& t) {
             return t.submit({1, UrbType::Bulk, kBulkInEndpoint, 64, {}});
         },
         EBUSY, 0},
        {"clear a halt", [](UsbTransfers& t) { return t.endpointReset(kBulkInEndpoint); }, EBUSY, 0},
        {"device descriptor",
         [](UsbTransfers& t) {
             // 26 is 8 setup bytes plus 18; the device descriptor is served even while the driver
             // holds the interface.
             return t.submit({1, UrbType::Control, 0, 26, setup(0x80, 6, 0x0100, 18)});
         },
         0, 0},
        {"detach", [](UsbTransfers& t) { return t.disconnectDriver(0); }, 0, ENODATA},
        {"detach interface 1", [](UsbTransfers& t) { return t.disconnectDriver(1); }, EINVAL, EINVAL},
        {"attach",
         [](UsbTransfers& t) {
             // bound is only an output here; the case checks the return value: EBUSY while a
             // driver is bound, 0 once detached.
             bool bound = false;
             return t.connectDriver(0, &bound);
         },
         EBUSY, 0},
        {"disconnect and claim, libusb's way", claimExcept("usbfs"), 0, 0},
        {"disconnect and claim, unless usb-storage", claimExcept(kMassStorageDriver), EBUSY, 0},
        {"disconnect and claim, only from usbfs",
         [](UsbTransfers& t) {
             // IF_DRIVER disconnects only when the bound driver has the given name; usb-storage is
             // not usbfs, so this is EBUSY while bound.
             return t.disconnectAndClaim(0, USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER, "usbfs");
         },
         EBUSY, 0},
    };
    // Each case builds fresh instances, so one request's effects never carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeKey key;
        key.replies.push_back({0x90, 0x00});
        // No reapable callback; a mass-storage identity starts with kMassStorageDriver bound to
        // interface 0.
        UsbTransfers bound(key, massStorage());
        EXPECT_EQ(bound.driver(0).name, kMassStorageDriver);
        EXPECT_EQ(c.request(bound), c.whileBound);
        EXPECT_TRUE(key.outs.empty()) << "nothing may reach the key under the driver";

        // The after-detach column runs on a second instance with the same key, once
        // disconnectDriver has left interface 0 with no driver (ENODATA).
        UsbTransfers detached(key, massStorage());
        ASSERT_EQ(detached.disconnectDriver(0), 0);
        EXPECT_EQ(detached.driver(0).error, ENODATA);
        EXPECT_EQ(c.request(detached), c.afterDetach);
    }
}

TEST(MassStorageTransfers, TheKernelBindsTheDriverWheneverItProbesTheInterface) {
    FakeKey key;
    UsbTransfers t(key, massStorage());
    ASSERT_EQ(t.disconnectDriver(0), 0);
    EXPECT_EQ(t.setConfiguration(1), 0) << "the same configuration is only reset: no probe";
    EXPECT_EQ(t.driver(0).error, ENODATA);

    bool bound = false;
    // Reattaching probes interface 0 and binds kMassStorageDriver again, which bound reports.
    ASSERT_EQ(t.connectDriver(0, &bound), 0);
    EXPECT_TRUE(bound);
    EXPECT_EQ(t.driver(0).name, kMassStorageDriver);

    ASSERT_EQ(t.disconnectAndClaim(0, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, "usbfs"), 0);
    // Configuration 0 unconfigures the device, so the driver calls below find no interface and
    // give EHOSTUNREACH.
    ASSERT_EQ(t.setConfiguration(0), 0);
    EXPECT_EQ(t.driver(0).error, ENODATA) << "an unconfigured device has no interface";
    EXPECT_EQ(t.disconnectDriver(0), EHOSTUNREACH);
    EXPECT_EQ(t.connectDriver(0, &bound), EHOSTUNREACH);
    // Going from unconfigured to configuration 1 creates the interface and probes it, which binds
    // the driver.
    ASSERT_EQ(t.setConfiguration(1), 0);
    EXPECT_EQ(t.driver(0).name, kMassStorageDriver) << "the new interface was probed";
}

TEST(MassStorageTransfers, ADriverThatMayNotBeDetachedStays) {
    FakeKey key;
    UsbTransfers t(key, massStorage());
    // With detach refused, both detach paths give EACCES, the driver keeps the interface, and
    // claiming stays EBUSY.
    t.refuseDetach(true);
    EXPECT_EQ(t.disconnectDriver(0), EACCES);
    EXPECT_EQ(t.disconnectAndClaim(0, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, "usbfs"), EACCES);
    EXPECT_EQ(t.driver(0).name, kMassStorageDriver);
    EXPECT_EQ(t.claimInterface(0), EBUSY);
}

// The default identity is not mass storage, so interface 0 starts with no driver.
TEST_F(UsbTransfersTest, AVendorInterfaceHasNoDriverToDetach) {
    EXPECT_EQ(transfers.driver(0).error, ENODATA);
    EXPECT_EQ(transfers.disconnectDriver(0), ENODATA);
    bool bound = true;
    EXPECT_EQ(transfers.connectDriver(0, &bound), 0);
    EXPECT_FALSE(bound) << "no kernel driver takes a vendor-specific interface";
    EXPECT_EQ(transfers.disconnectAndClaim(0, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, "usbfs"), 0);
    EXPECT_EQ(transfers.claimInterface(0), 0);
}

}  // namespace
}  // namespace keysim
