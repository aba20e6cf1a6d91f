// The user PIN: enciphered PIN blocks, the retry counter, blocking, and the PIN change that waits for
// the key's button.
#include <gtest/gtest.h>

#include "tests/keysim/key_host.h"

namespace keysim::testing {
namespace {

// Checks the user PIN on a key opened by OpenKey, so every command runs through the secure channel
// and every PIN travels in an RSA block that Host::pinBlock builds over a fresh challenge. The
// status word 0x63Cx carries the tries left in its low nibble, and the tests read it back both
// from pinState and from the key itself. A change or reset that needs the button answers 0x6F00
// and leaves an operation pending. The test resolves it with the key's confirm, cancel or time-out
// control, then polls once for the outcome.
TEST(KeyPin, WrongPinsCountDownToBlocked) {
    OpenKey k;
    // A verify with no PIN block only asks for the state: 0x63CA means ten tries left, and each
    // wrong PIN below lowers the low nibble by one.
    EXPECT_EQ(k.host.pinState(), 0x63CA);
    EXPECT_EQ(k.host.verify("00000000"), 0x63C9);
    EXPECT_EQ(k.host.verify("1234567"), 0x63C8) << "a prefix of the PIN is wrong";
    EXPECT_EQ(k.host.verify("123456789"), 0x63C7) << "so is a longer one";
    EXPECT_EQ(k.host.pinState(), 0x63C7);
    EXPECT_EQ(k.key.pinTriesLeft(), 7);
    EXPECT_EQ(k.host.verify("12345678"), 0x9000);
    EXPECT_EQ(k.host.pinState(), 0x63CA) << "a right PIN restores the counter";
}

TEST(KeyPin, BlockedAtZero) {
    KeyProfile p;
    // Starting from two tries, two wrong PINs reach 0x63C0; from then on both verify and change
    // are refused with 0x6983, and the counter stays at zero.
    p.pinTriesLeft = 2;
    OpenKey k(p);
    EXPECT_EQ(k.host.verify("bad"), 0x63C1);
    EXPECT_EQ(k.host.verify("bad"), 0x63C0);
    EXPECT_EQ(k.host.verify("12345678"), 0x6983) << "even the right PIN";
    EXPECT_EQ(k.host.change("12345678", "abcdefgh"), 0x6983);
    EXPECT_EQ(k.host.pinState(), 0x63C0);
    EXPECT_EQ(k.key.pinTriesLeft(), 0);
}

TEST(KeyPin, ChallengeIsCheckedAndUsedOnce) {
    OpenKey k;
    const Bytes c = k.host.challenge();
    const Bytes block = k.host.pinBlock(c, Host::lv("12345678"));
    // The same block is sent twice, and the first use consumes the challenge, so the replay gets
    // 0x6988.
    const Bytes verify = cat({0x80, 0x20, 0x00, 0x01, 0x80}, block);
    EXPECT_EQ(swOf(k.host.send(verify)), 0x9000);
    EXPECT_EQ(swOf(k.host.send(verify)), 0x6988) << "replayed block";

    k.host.challenge();
    EXPECT_EQ(swOf(k.host.send(verify)), 0x6988) << "block of an older challenge";
    EXPECT_EQ(swOf(k.host.send(cat({0x80, 0x20, 0x00, 0x01, 0x80},
                                   k.host.pinBlock(k.host.challenge(), Host::lv("12345678"))))),
              0x9000);

    struct Case {
        const char* what;
        Bytes body;
        std::uint16_t sw;
    };
    // The body is a length byte followed by the PIN; a length byte that disagrees with the bytes
    // after it is refused as 0x6A80 and is not checked as a wrong PIN.
    const Case cases[] = {
        {"length byte longer than the PIN", {9, '1', '2'}, 0x6A80},
        {"length byte shorter than the PIN", {1, '1', '2'}, 0x6A80},
    };
    for (const Case& c : cases) {
        const Bytes b = k.host.pinBlock(k.host.challenge(), c.body);
        EXPECT_EQ(swOf(k.host.send(cat({0x80, 0x20, 0x00, 0x01, 0x80}, b))), c.sw) << c.what;
    }
    Bytes corrupt = k.host.pinBlock(k.host.challenge(), Host::lv("12345678"));
    // Flipping one bit of the enciphered block gets the same refusal as a stale block, and costs
    // no try.
    corrupt[5] ^= 1;
    EXPECT_EQ(swOf(k.host.send(cat({0x80, 0x20, 0x00, 0x01, 0x80}, corrupt))), 0x6988);
    EXPECT_EQ(k.host.pinState(), 0x63CA) << "refused blocks cost no try";
}

TEST(KeyPin, PinBlockCommandVerifiesTheUserPin) {
    OpenKey k;
    auto send = [&](const std::string& pin) {
        const Bytes b = k.host.pinBlock(k.host.challenge(), Host::lv(pin));
        return swOf(k.host.send(cat({0x80, 0xF4, 0x00, 0x00, 0x80}, b)));
    };
    EXPECT_EQ(send("nope"), 0x63C9);
    EXPECT_EQ(send("12345678"), 0x9000);
}

TEST(KeyPin, ChangeWaitsForTheButton) {
    struct Case {
        const char* what;
        int button;  // 0 confirm, 1 cancel, 2 time-out
        std::uint16_t final;
        const char* pinAfter;
    };
    const Case cases[] = {
        {"confirmed", 0, 0x9000, "abcd1234"},
        {"cancelled", 1, 0x6A87, "12345678"},
        {"timed out", 2, 0x6987, "12345678"},
    };
    for (const Case& c : cases) {
        KeyProfile p;
        p.mustChangePin = true;
        OpenKey k(p);
        // With mustChangePin set, the change is not done at once: it answers 0x6F00, and each poll
        // keeps answering 0x6F00 until a control resolves it.
        ASSERT_EQ(k.host.change("12345678", "abcd1234"), 0x6F00) << c.what;
        EXPECT_EQ(k.key.pendingOperation(), "change-pin");
        EXPECT_EQ(swOf(k.host.poll()), 0x6F00);
        EXPECT_EQ(swOf(k.host.poll()), 0x6F00);
        const bool pressed = c.button == 0   ? k.key.pressConfirm()
                             : c.button == 1 ? k.key.pressCancel()
                                             : k.key.timeOutPending();
        EXPECT_TRUE(pressed);
        EXPECT_EQ(k.key.pendingOperation(), "");
        const Bytes r = k.host.poll();
        EXPECT_EQ(swOf(r), c.final) << c.what;
        EXPECT_TRUE(dataOf(r).empty());
        // Once the outcome has been read, a further poll finds nothing and gets 0x6985.
        EXPECT_EQ(swOf(k.host.poll()), 0x6985) << "the outcome is told once";
        // Only a confirmed change clears mustChangePin; after a cancel or a time-out the old PIN
        // still verifies.
        EXPECT_EQ(k.key.mustChangePin(), c.button != 0) << c.what;
        EXPECT_EQ(k.host.verify(c.pinAfter), 0x9000) << c.what;
    }
}

TEST(KeyPin, ChangeWithWrongOldPinCountsAndDoesNotWait) {
    OpenKey k;
    EXPECT_EQ(k.host.change("99999999", "abcd1234"), 0x63C9);
    EXPECT_EQ(k.key.pendingOperation(), "");
    EXPECT_FALSE(k.key.pressConfirm());
    // lv("") is the single length byte 0, so the new PIN is empty and the block is refused.
    const Bytes empty = k.host.pinBlock(k.host.challenge(), cat(Host::lv("12345678"), Host::lv("")));
    EXPECT_EQ(swOf(k.host.send(cat({0x80, 0x24, 0x00, 0x01, 0x80}, empty))), 0x6A80) << "an empty new PIN";
}

TEST(KeyPin, AnotherCommandDropsTheWaitingChange) {
    OpenKey k;
    ASSERT_EQ(k.host.change("12345678", "abcd1234"), 0x6F00);
    // Any other command discards the waiting change, so the later poll gets 0x6985 and the old PIN
    // is unchanged.
    k.host.send({0x80, 0x30, 0x00, 0x00, 0x00});
    EXPECT_EQ(k.key.pendingOperation(), "");
    EXPECT_FALSE(k.key.pressConfirm());
    EXPECT_EQ(swOf(k.host.poll()), 0x6985);
    EXPECT_EQ(k.host.verify("12345678"), 0x9000) << "nothing changed";
}

TEST(KeyPin, ResetNeedsTheAdministratorPinAndTheButton) {
    KeyProfile p;
    p.pinTriesLeft = 0;
    OpenKey k(p);
    auto reset = [&](const std::string& pin) {
        Bytes body{0x01, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x0A};
        body = cat(body, Host::lv(pin));
        return swOf(
            k.host.send(cat({0x80, 0x24, 0x01, 0x01, 0x80}, k.host.pinBlock(k.host.challenge(), body))));
    };
    EXPECT_EQ(reset("fresh123"), 0x6982);
    // Reference 2 keeps its own counter: the user PIN is at zero, yet one wrong try here leaves
    // nine.
    EXPECT_EQ(k.host.verify("00000000", 2), 0x63C9);
    EXPECT_EQ(k.host.verify("88888888", 2), 0x9000);
    EXPECT_EQ(reset("fresh123"), 0x6F00);
    EXPECT_EQ(k.key.pendingOperation(), "reset-pin");
    EXPECT_TRUE(k.key.pressConfirm());
    EXPECT_EQ(swOf(k.host.poll()), 0x9000);
    EXPECT_EQ(k.host.pinState(), 0x63CA);
    EXPECT_TRUE(k.key.mustChangePin()) << "a PIN set at the bank must be replaced";
    EXPECT_EQ(k.host.verify("fresh123"), 0x9000);
}

TEST(KeyPin, VerifiedStateEndsWithTheSession) {
    OpenKey k;
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    const Bytes label = cat({0x00, 0xD6, 0x00, 127, 0x01}, Bytes{'X'});
    k.host.send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x32});
    EXPECT_EQ(swOf(k.host.send(label)), 0x9000);
    // A second establish starts a new channel, and the verified state does not carry over into it.
    ASSERT_TRUE(k.host.establish());
    k.host.send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x32});
    EXPECT_EQ(swOf(k.host.send(label)), 0x6982) << "a new channel";
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    EXPECT_EQ(k.host.verify("1"), 0x63C9);
    EXPECT_EQ(swOf(k.host.send(label)), 0x6982) << "a wrong PIN";
}

}  // namespace
}  // namespace keysim::testing
