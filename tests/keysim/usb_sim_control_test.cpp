// The control requests against the real virtual key, with the key's host side played in-process.
#include "keysim/usb_sim_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "keysim/usb_device.h"
#include "tests/keysim/key_host.h"

namespace keysim {
namespace {

using testing::Host;
using testing::OpenKey;
using testing::swOf;

// Drives SimControl's text requests against a real KeyProfile-backed key, with the key's host side
// from key_host.h called directly in the test process, and checks the answers and how the key's
// state changes. The fixture builds a key whose PIN must be changed, a UsbKeyDevice on it with
// fixed identifiers and port 3, and a SimControl over both; members initialise in declaration
// order, so k comes before device and control, which take k.key. Tests that consume the single
// pending operation build their own set per case.
class SimControlTest : public ::testing::Test {
  protected:
    static KeyProfile mustChange() {
        KeyProfile p;
        p.mustChangePin = true;
        return p;
    }
    static UsbDeviceOptions options() {
        UsbDeviceOptions o;
        o.identity.vendorId = 0xF055;
        o.identity.productId = 0x564B;
        o.port = 3;
        return o;
    }

    OpenKey k{mustChange()};
    UsbKeyDevice device{k.key, options()};
    SimControl control{k.key, device, 3};
};

// Each case gets a fresh key, since the request it tests ends the one pending operation.
TEST_F(SimControlTest, ButtonsEndTheOperationTheKeyWaitsFor) {
    struct Case {
        const char* request;
        const char* answer;
        std::uint16_t outcome;
        const char* mustChangeAfter;
    };
    const Case cases[] = {
        {"confirm", "ok confirmed change-pin", 0x9000, "0"},
        {"cancel", "ok cancelled change-pin", 0x6A87, "1"},
        {"timeout", "ok timed-out change-pin", 0x6987, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        OpenKey key(mustChange());
        UsbKeyDevice dev(key.key, options());
        SimControl ctl(key.key, dev, 3);
        // Asking to change the PIN leaves the operation waiting, as the status line then shows
        // pending=change-pin.
        ASSERT_EQ(key.host.change("12345678", "abcd1234"), 0x6F00);
        EXPECT_EQ(ctl.answer("status"),
                  "ok plugged=0 devnum=0 port=3 pending=change-pin pin-tries=10 must-change=1");
        EXPECT_EQ(ctl.answer(c.request), c.answer);
        // poll() returns the operation's final status word, and only confirm clears must-change.
        EXPECT_EQ(swOf(key.host.poll()), c.outcome);
        EXPECT_EQ(ctl.answer("status"),
                  std::string("ok plugged=0 devnum=0 port=3 pending=none pin-tries=10 must-change=") +
                      c.mustChangeAfter);
        // A second request finds nothing left to end.
        EXPECT_EQ(ctl.answer(c.request), "error nothing pending");
    }
}

TEST_F(SimControlTest, StatusTellsTheTriesLeft) {
    // One wrong PIN lowers the tries shown by status from 10 to 9.
    EXPECT_EQ(k.host.verify("00000000"), 0x63C9);
    EXPECT_EQ(control.answer("status"),
              "ok plugged=0 devnum=0 port=3 pending=none pin-tries=9 must-change=1");
}

TEST_F(SimControlTest, CertificateGivesTheKeysDerInHex) {
    const std::vector<std::uint8_t> der = k.key.certificate(1);
    ASSERT_FALSE(der.empty());
    std::string hex = "ok ";
    // Two lower-case hex digits per byte, so a byte 0x0A becomes "0a", after the "ok " prefix.
    for (const std::uint8_t b : der) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    EXPECT_EQ(control.answer("certificate 1"), hex);
    // Each malformed or unserved request is answered with a line starting "error ".
    for (const char* bad : {"certificate 99", "certificate", "certificate x1", "certificate 256"}) {
        EXPECT_EQ(control.answer(bad).substr(0, 6), "error ") << bad;
    }
}

}  // namespace
}  // namespace keysim
