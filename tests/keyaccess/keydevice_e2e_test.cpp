// The key-device facade end to end: this test process is the client, talking through the real monitor
// (its own process) to the virtual key on the emulated USB bus (another process). Signatures are
// checked with OpenSSL against the certificates read from the key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/x509.h"
#include "keyaccess/devicesession.h"
#include "keyaccess/keydevice.h"
#include "tests/support/e2e_support.h"
#include "tests/support/openssl_checks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::waitFor;

// Starts a monitor with a virtual key for each test, copies the monitor's client environment into
// this process, opens the key under kEntry (the entry name the monitor also lists), and then calls
// the VOKTKeyDevice facade the way an application would. Results are checked against the virtual
// key's known contents and, for signatures and public keys, against what OpenSSL reads from the
// certificates the key itself hands out. Button presses come from the monitor's control channel,
// either directly or from a helper thread that waits until the monitor shows the operation
// pending. TearDown closes the key before the monitor goes away, so each test starts from a fresh
// key and session.
const std::string kEntry = "3VOKT ZORV UKEY 02";
const std::string kPin = "12345678";

// The virtual key's standard containers: record, key number, name, state, public-key length.
struct Container {
    int record;
    int keyNumber;
    const char* name;
    std::int32_t state;
    int publicKeyLength;
};
// Record 1 holds two keys, so it appears twice: once for its sign key 2 and once for its exchange
// key 3.
const Container kContainers[] = {
    {0, 1, "SIGN_RSA2048", kContainerStateRsa2, 256},
    {1, 2, "DUAL_RSA1024", kContainerStateRsa1, 128},
    {1, 3, "DUAL_RSA1024", kContainerStateRsa1, 128},
    {2, 4, "SIGN_SM2", kContainerStateSm2, 64},
};
// Key numbers used by the signing tests; kRsa1024 is key 2, the sign key of the DUAL record, and
// each of them matches a row of kContainers.
constexpr int kRsa2048 = 1;
constexpr int kRsa1024 = 2;
constexpr int kSm2 = 4;

// Copies between the facade's ByteArray and the vector type the OpenSSL checks take; array narrows
// the size to u32.
Bytes bytes(const ByteArray& b) {
    return Bytes(b.data(), b.data() + b.length());
}
ByteArray array(const Bytes& b) {
    return ByteArray(b.data(), static_cast<u32>(b.size()));
}
// Takes its argument by value, so the caller's bytes stay as they were; used to turn the key's
// least-significant-first RSA values into the order OpenSSL reads, and back.
Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}
// Fills a deterministic pattern: byte i is (i * 31 + 7) mod 256, so m[0] is 7, m[1] is 38 and m[9]
// is 30. message(n + 1) is message(n) with one more byte, which the negative signature check
// relies on.
Bytes message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) {
        m[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return m;
}

// ---- OpenSSL, test-only ------------------------------------------------------------------------

using vokt::openssl_checks::Pkey;
using vokt::openssl_checks::rsaModulus;
using vokt::openssl_checks::rsaPublicRaw;
using vokt::openssl_checks::sm2Point;
using vokt::openssl_checks::verifies;

Pkey publicKeyOf(const ByteArray& der) {
    return vokt::openssl_checks::publicKeyOf(bytes(der));
}

// ---- fixture -------------------------------------------------------------------------------------

class KeyDeviceE2E : public ::testing::Test {
  protected:
    // ASSERT inside a void helper only leaves the helper, so every test wraps start in
    // ASSERT_NO_FATAL_FAILURE to stop at a failed start. setenv overwrites, so values left from an
    // earlier monitor do not survive into this one; the handle openKeyPath hands back is then
    // checked with checkOpen.
    void start(std::vector<std::string> keyOptions = {}) {
        MonitorOptions options;
        options.keyOptions = std::move(keyOptions);
        monitor_ = std::make_unique<MonitorUnderKey>(std::move(options));
        ASSERT_TRUE(monitor_->ready()) << monitor_->error() << monitor_->output();
        // These variables must be in place before openKeyPath below, which reaches the monitor
        // through them.
        for (const auto& [name, value] : monitor_->clientEnv()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::int64_t handle = -1;
        ASSERT_EQ(device.openKeyPath(ByteArray(kEntry.c_str()), handle), RESULT_OK) << monitor_->output();
        ASSERT_EQ(device.checkOpen(handle), RESULT_OK);
    }

    // The key is closed and the session dropped while the monitor still runs; only then is the
    // monitor stopped. Only VOKT_ROOT and VOKT_RUNTIME_DIR are unset here.
    void TearDown() override {
        device.closeKey();
        device.resetSession();
        monitor_.reset();
        ::unsetenv("VOKT_ROOT");
        ::unsetenv("VOKT_RUNTIME_DIR");
    }

    // EXPECT rather than ASSERT: a failed read is recorded and an empty der returned, which the
    // callers' parse or publicKeyOf checks then stop on.
    ByteArray certificate(int keyNumber) {
        ByteArray der;
        EXPECT_EQ(device.getCertificate(keyNumber, der), RESULT_OK) << keyNumber;
        return der;
    }

    // Polls the key's confirmation state until the signature comes (bounded).
    KeyErrorCode awaitSignature(ByteArray& signature) {
        KeyErrorCode code = RESULT_WAIT_CONFIRM;
        waitFor(
            [&] {
                code = device.getConfirmState(signature);
                return code != RESULT_WAIT_CONFIRM;
            },
            milliseconds(30000));
        return code;
    }

    // Presses a button on the key once it shows `operation`, from another thread.
    std::thread pressWhenPending(const std::string& operation, const std::string& button) {
        return std::thread([this, operation, button] {
            const bool shown =
                waitFor([&] { return monitor_->statusField("pending") == operation; }, milliseconds(30000));
            if (shown) {
                pressed_ = monitor_->control(button);
            }
        });
    }

    // Created by start; null in a test that never calls it.
    std::unique_ptr<MonitorUnderKey> monitor_;
    VOKTKeyDevice device;
    // Written only by the pressWhenPending thread and read after its join.
    std::string pressed_;
};

// names is read as a zero-terminated string, so only the first listed entry is compared; count 1
// shows no other key is listed.
TEST_F(KeyDeviceE2E, MonitorListsTheKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(device.VOKT_JudgeExistService());
    ByteArray names;
    int count = 0;
    ASSERT_TRUE(VOKTKeyDevice::enumerateKeys(names, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.data())), kEntry);
}

// The serial comes from the monitor's key option; type 2, flag 1 and ten tries are what this
// virtual key reports by default. Two random draws of 16 bytes are expected to differ.
TEST_F(KeyDeviceE2E, DeviceInformation) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "SN12345678ABCDEF"}));
    std::string serial;
    EXPECT_EQ(device.getSerialNumber(serial), RESULT_OK);
    EXPECT_EQ(serial, "SN12345678ABCDEF");
    int type = 0;
    EXPECT_EQ(device.getKeyType(type), RESULT_OK);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(device.checkMustChangePin(), RESULT_OK);
    u8 flag = 0;
    EXPECT_EQ(device.getKeyFlag(flag), RESULT_OK);
    EXPECT_EQ(flag, 1);
    int tries = 0;
    EXPECT_EQ(device.getPinRetries(tries), RESULT_OK);
    EXPECT_EQ(tries, 10);
    ByteArray a, b;
    EXPECT_EQ(device.getRandom(a), RESULT_OK);
    EXPECT_EQ(device.getRandom(b), RESULT_OK);
    EXPECT_EQ(a.length(), 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(device.setKeyOption(0x81), RESULT_OK);
}

TEST_F(KeyDeviceE2E, KeyThatAsksForItsPinToBeChanged) {
    ASSERT_NO_FATAL_FAILURE(start({"--must-change"}));
    // The option is the only difference from a default key, where the same call returns RESULT_OK.
    EXPECT_EQ(device.checkMustChangePin(), RESULT_PIN_NOT_SET);
}

TEST_F(KeyDeviceE2E, ContainersCertificatesAndPublicKeys) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The records of "P2".
    const char* names[] = {"SIGN_RSA2048", "DUAL_RSA1024", "SIGN_SM2"};
    // Sign and exchange key numbers per in-use record; the single-key records report exchange key
    // 0.
    const std::pair<int, int> keys[] = {{1, 0}, {2, 3}, {4, 0}};
    for (int i = 0; i < kKeyRecordCount; ++i) {
        ByteArray raw;
        ASSERT_EQ(device.readKeyRecord(i, raw), RESULT_OK) << i;
        const auto record = KeyContainerRecord::parse(raw);
        ASSERT_TRUE(record) << i;
        // Records 0 to 2 are in use and every later record up to kKeyRecordCount is not.
        EXPECT_EQ(record->inUse, i < 3) << i;
        if (i < 3) {
            EXPECT_EQ(record->name, names[i]);
            EXPECT_EQ(record->signKey, keys[i].first);
            EXPECT_EQ(record->exchangeKey, keys[i].second);
        }
    }

    for (const Container& c : kContainers) {
        SCOPED_TRACE(c.keyNumber);
        std::int32_t state = 0;
        EXPECT_EQ(device.getContainerState(c.keyNumber, state), RESULT_OK);
        EXPECT_EQ(state, c.state);
        std::string label, name;
        EXPECT_EQ(device.getContainerName(c.keyNumber, label, name), RESULT_OK);
        // The facade prefixes the stored container name: SIGN_SM2 comes back as name VOKT_SIGN_SM2
        // and label ZORV_VOKT_SIGN_SM2.
        EXPECT_EQ(name, std::string("VOKT_") + c.name);
        EXPECT_EQ(label, std::string("ZORV_VOKT_") + c.name);

        // The certificate whole: the certificate classes and OpenSSL both read it.
        const ByteArray der = certificate(c.keyNumber);
        Certificate parsed;
        // parse runs only after load succeeds; the length check shows getCertificate returned the
        // DER without trailing file bytes.
        ASSERT_TRUE(parsed.load(der) && parsed.parse()) << parsed.errorText();
        EXPECT_EQ(parsed.length(), der.length());
        Pkey key = publicKeyOf(der);
        ASSERT_TRUE(key);

        // The public key in the documented order: RSA modulus most significant byte first, SM2 x || y.
        ByteArray publicKey;
        EXPECT_EQ(device.getPublicKey(c.keyNumber, publicKey), RESULT_OK);
        EXPECT_EQ(bytes(publicKey),
                  c.state == kContainerStateSm2 ? sm2Point(key.get()) : rsaModulus(key.get()));
        int length = 0;
        EXPECT_EQ(device.getPublicKeyLength(c.keyNumber, length), RESULT_OK);
        // Lengths in bytes: 256 for RSA 2048, 128 for RSA 1024, 64 for an SM2 x || y point.
        EXPECT_EQ(length, c.publicKeyLength);
    }

    // A key number without a key.
    std::int32_t state = -1;
    // Key 5 has no container: its state reads as 0 with success, while the certificate and the
    // public key fail, with two different codes.
    EXPECT_EQ(device.getContainerState(5, state), RESULT_OK);
    EXPECT_EQ(state, 0);
    ByteArray none;
    EXPECT_EQ(device.getCertificate(5, none), RESULT_FAILED);
    EXPECT_EQ(device.getPublicKey(5, none), RESULT_BAD_OPERATION);
}

TEST_F(KeyDeviceE2E, WrongPinsCountDownToTheLock) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A correct PIN first, so the count starts from ten and each wrong PIN lowers it: the first
    // wrong one returns RESULT_PIN_WRONG + 9.
    EXPECT_EQ(device.verifyPin(kPin), RESULT_OK);
    for (int left = 9; left >= 1; --left) {
        EXPECT_EQ(device.verifyPin("00000000"), RESULT_PIN_WRONG + left);
        int tries = 0;
        EXPECT_EQ(device.getPinRetries(tries), RESULT_OK);
        EXPECT_EQ(tries, left);
    }
    // With one try left the PIN still counts as usable; the tenth wrong PIN then locks it.
    EXPECT_EQ(device.checkPinUsable(), RESULT_OK);
    EXPECT_EQ(device.verifyPin("00000000"), RESULT_PIN_LOCKED);
    // Locked: even the right PIN is refused.
    EXPECT_EQ(device.verifyPin(kPin), RESULT_PIN_LOCKED);
    int tries = -1;
    // A locked PIN leaves the count untouched at -1 rather than writing 0, while the monitor's own
    // status shows 0 tries.
    EXPECT_EQ(device.getPinRetries(tries), RESULT_PIN_LOCKED);
    EXPECT_EQ(tries, -1);
    EXPECT_EQ(device.checkPinUsable(), RESULT_PIN_LOCKED);
    EXPECT_EQ(monitor_->statusField("pin-tries"), "0");
}

TEST_F(KeyDeviceE2E, PinChangeEndsAsTheButtonOnTheKeySays) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* button;
        KeyErrorCode code;
    };
    // Each button ends the change with its own code and leaves the old PIN valid; rfind at
    // position 0 checks that the monitor's reply starts with ok.
    for (const Case& c : {Case{"cancel", RESULT_CANCELLED}, Case{"timeout", RESULT_TIMEOUT}}) {
        std::thread presser = pressWhenPending("change-pin", c.button);
        EXPECT_EQ(device.changePin(kPin, "NEWPIN2024"), c.code) << c.button;
        presser.join();
        EXPECT_EQ(pressed_.rfind("ok", 0), 0u) << pressed_;
        EXPECT_EQ(device.verifyPin(kPin), RESULT_OK) << "the PIN stays after " << c.button;
    }

    std::thread presser = pressWhenPending("change-pin", "confirm");
    EXPECT_EQ(device.changePin(kPin, "NEWPIN2024"), RESULT_OK);
    presser.join();
    // After the confirmed change the old PIN is wrong, with nine tries left; the successful verify
    // just before had the count back at ten.
    EXPECT_EQ(device.verifyPin(kPin), RESULT_PIN_WRONG + 9);
    EXPECT_EQ(device.verifyPin("NEWPIN2024"), RESULT_OK);

    // A wrong old PIN is refused before the key asks for a button.
    EXPECT_EQ(device.changePin("WRONG0000", "OTHER0000"), RESULT_PIN_WRONG + 9);
}

TEST_F(KeyDeviceE2E, PinChangeTimesOutOnTheKeyItself) {
    // No button is pressed: the key's own pending time-out, shortened by the option, ends the
    // change, and the PIN stays.
    ASSERT_NO_FATAL_FAILURE(start({"--pending-timeout", "1500"}));
    EXPECT_EQ(device.changePin(kPin, "NEWPIN2024"), RESULT_TIMEOUT);
    EXPECT_EQ(device.verifyPin(kPin), RESULT_OK);
}

TEST_F(KeyDeviceE2E, OnKeySigningVerifiesAgainstTheCertificates) {
    ASSERT_NO_FATAL_FAILURE(start({"--auto-confirm", "0"}));
    ASSERT_EQ(device.verifyPin(kPin), RESULT_OK);
    struct Case {
        int keyNumber;
        std::int64_t hash;
        const EVP_MD* md;
    };
    const Case cases[] = {
        {kRsa2048, kHashSha1, EVP_sha1()}, {kRsa2048, kHashSha256, EVP_sha256()},
        {kRsa1024, kHashSha1, EVP_sha1()}, {kRsa1024, kHashSha256, EVP_sha256()},
        {kSm2, kHashSm3, EVP_sm3()},
    };
    // Short data and data over several 240-byte pieces.
    for (std::size_t size : {std::size_t{3}, std::size_t{1000}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.keyNumber) + "/" + std::to_string(c.hash) + "/" +
                         std::to_string(size));
            const Bytes data = message(size);
            // signOnKey only starts the operation; the signature comes from polling
            // getConfirmState. With 1000 bytes the data spans four full 240-byte pieces and one of
            // 160.
            ASSERT_EQ(device.signOnKey(array(data), c.keyNumber, c.hash), RESULT_OK);
            ByteArray signature;
            ASSERT_EQ(awaitSignature(signature), RESULT_OK);
            // The key is read fresh from the certificate of the key number that signed.
            Pkey key = publicKeyOf(certificate(c.keyNumber));
            ASSERT_TRUE(key);
            // RSA signatures come least significant byte first, SM2 ones as r || s.
            const Bytes sig = c.hash == kHashSm3 ? bytes(signature) : reversed(bytes(signature));
            EXPECT_TRUE(verifies(key.get(), c.md, data, sig));
            EXPECT_FALSE(verifies(key.get(), c.md, message(size + 1), sig));  // the check can fail
        }
    }
}

TEST_F(KeyDeviceE2E, OnKeySigningCancelledOnTheKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(device.verifyPin(kPin), RESULT_OK);
    ASSERT_EQ(device.signOnKey(array(message(10)), kRsa2048, kHashSha256), RESULT_OK);
    ByteArray signature;
    // No button has been pressed yet, so the first poll still reports RESULT_WAIT_CONFIRM.
    EXPECT_EQ(device.getConfirmState(signature), RESULT_WAIT_CONFIRM);
    EXPECT_EQ(monitor_->control("cancel"), "ok cancelled sign");
    // After the cancel, polling reports RESULT_CANCELLED and hands out no signature bytes.
    EXPECT_EQ(device.getConfirmState(signature), RESULT_CANCELLED);
    EXPECT_TRUE(signature.isEmpty());
    // SM2 signing with an RSA key is refused by the key.
    EXPECT_EQ(device.signOnKey(array(message(10)), kRsa2048, kHashSm3), RESULT_SM2_REFUSED);
}

TEST_F(KeyDeviceE2E, HostHashedSigningVerifiesAgainstTheCertificates) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(device.verifyPin(kPin), RESULT_OK);
    struct Case {
        int keyNumber;
        std::int64_t kind;
        std::int64_t hash;
        const EVP_MD* md;
    };
    const Case cases[] = {
        {kRsa2048, kKeyKindRsa2048, kHashSha1, EVP_sha1()},
        {kRsa2048, kKeyKindRsa2048, kHashSha256, EVP_sha256()},
        {kRsa1024, kKeyKindRsa1024, kHashMd5, EVP_md5()},
        {kRsa1024, kKeyKindRsa1024, kHashSha256, EVP_sha256()},
        {kSm2, kKeyKindSm2, kHashSm3, EVP_sm3()},
    };
    const Bytes data = message(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keyNumber) + "/" + std::to_string(c.hash));
        ByteArray signature;
        // signData returns the signature from the call itself, with no confirmation poll.
        ASSERT_EQ(device.signData(array(data), c.kind, c.keyNumber, c.hash, "", signature), RESULT_OK);
        Pkey key = publicKeyOf(certificate(c.keyNumber));
        ASSERT_TRUE(key);
        const Bytes sig = c.hash == kHashSm3 ? bytes(signature) : reversed(bytes(signature));
        EXPECT_TRUE(verifies(key.get(), c.md, data, sig));
    }

    // The raw operation: least significant byte first in and out.
    Bytes block = message(128);
    block[0] = 0x00;  // below the modulus
    ByteArray result;
    // The block goes in reversed and the result comes back reversed; applying the public key to
    // the result in normal order must give back the block, so the raw operation is the plain
    // private-key operation.
    ASSERT_EQ(device.signData(array(reversed(block)), kKeyKindRsa1024, kRsa1024, kHashRaw, "", result),
              RESULT_OK);
    Pkey key = publicKeyOf(certificate(kRsa1024));
    EXPECT_EQ(rsaPublicRaw(key.get(), reversed(bytes(result))), block);
}

TEST_F(KeyDeviceE2E, LabelRoundTrip) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string label;
    EXPECT_EQ(device.readKeyLabel(label), RESULT_OK);
    EXPECT_EQ(label, "VOKT UKEY");
    EXPECT_NE(device.writeKeyLabel("MY KEY"), RESULT_OK);  // writing needs the PIN
    ASSERT_EQ(device.verifyPin(kPin), RESULT_OK);
    // Writing X after 32 K's and reading back X shows a write fills the whole field, not only its
    // first bytes.
    for (const std::string& text : {std::string("MY KEY"), std::string(32, 'K'), std::string("X")}) {
        EXPECT_EQ(device.writeKeyLabel(text), RESULT_OK);
        EXPECT_EQ(device.readKeyLabel(label), RESULT_OK);
        EXPECT_EQ(label, text);
    }
}

TEST_F(KeyDeviceE2E, ReopeningKeepsTheLiveSession) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Reopening the same entry hands back the handle of the session already held, and that session
    // still answers.
    const std::uint64_t handle = device.cell()->deviceHandle();
    std::int64_t again = -1;
    EXPECT_EQ(device.openKeyPath(ByteArray(kEntry.c_str()), again), RESULT_OK);
    EXPECT_EQ(static_cast<std::uint64_t>(again), handle);
    std::string serial;
    EXPECT_EQ(device.getSerialNumber(serial), RESULT_OK);
}

TEST_F(KeyDeviceE2E, KeyPulledOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    // After unplugging, a call may fail in the transport or as a general failure; the failed
    // reopen also drops the held session, so checkOpen reports not open.
    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    std::string serial;
    const KeyErrorCode code = device.getSerialNumber(serial);
    EXPECT_TRUE(code == RESULT_TRANSPORT_FAILED || code == RESULT_FAILED) << std::hex << code;
    std::int64_t handle = 0;
    EXPECT_NE(device.openKeyPath(ByteArray(kEntry.c_str()), handle), RESULT_OK);
    EXPECT_EQ(device.checkOpen(), RESULT_NOT_OPEN);
}

}  // namespace
