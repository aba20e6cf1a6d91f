// The key-device facade against a scripted key: status words to result codes, the key's file
// layout, PIN handling with the confirmation poll, and the checks that keep bad requests off the key.
#include "keyaccess/keydevice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "tests/keyaccess/keydevice_fake_key.h"

namespace {

using namespace keydevice_test;
using std::chrono::milliseconds;

// ---- status-word map ---------------------------------------------------------------------------

TEST(KeyDeviceStatusMap, EveryRowOfTheTable) {
    // Checks VOKTKeyDevice against FakeKey, whose transmit seam records every APDU the facade
    // sends and answers from per-header scripts or from its small files, so no device is needed.
    // The static helpers errorFromStatus, derLength, digestData and localizedString are tested
    // directly; the other tests wire the facade to the fake key's session through setCell in the
    // KeyDeviceTest fixture, which also swaps the confirmation pause for a recorder so that
    // polling never sleeps. A test scripts replies first, calls one facade method, then compares
    // the result code, the output and key.sent. Scripts are keyed by the first four bytes, their
    // last reply repeats, and a new script replaces the old one.
    struct Case {
        std::int32_t status;
        KeyErrorCode code;
    };
    // Wrong-PIN answers keep the tries in the low byte: 0x63C5 becomes 0x30C5. Only one to nine
    // tries qualify, so 0x63CA and 0x63BF fall outside. The negative value from the unsigned cast
    // and 0 both count as transport failures.
    const Case cases[] = {
        {0x9000, RESULT_OK},
        {0, RESULT_TRANSPORT_FAILED},
        {static_cast<std::int32_t>(0x80100017u), RESULT_TRANSPORT_FAILED},
        {0x70FE, 0x1003},
        {0x9401, 0x1003},
        {0x6987, RESULT_TIMEOUT},
        {0x6A87, RESULT_CANCELLED},
        {0x63C0, RESULT_PIN_LOCKED},
        {0x6983, RESULT_PIN_LOCKED},
        {0x6F00, RESULT_WAIT_CONFIRM},
        {0x63C1, 0x30C1},
        {0x63C5, 0x30C5},
        {0x63C9, 0x30C9},
        {0x6A88, RESULT_BAD_OPERATION},
        {0x6985, RESULT_NOT_ALLOWED},
        {0x7002, 0x6001},
        {0x9201, RESULT_SM2_REFUSED},
        // Not in the table.
        {0x63CA, RESULT_FAILED},  // ten tries left is no wrong-PIN answer
        {0x63BF, RESULT_FAILED},
        {0x1234, RESULT_FAILED},
        {-1, RESULT_FAILED},
        {0x201, RESULT_FAILED},
        {0x7009, RESULT_FAILED},
        {0x3002, RESULT_FAILED},  // a result code handed in again is no status word
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VOKTKeyDevice::errorFromStatus(c.status), c.code) << std::hex << c.status;
    }
}

// ---- DER length ----------------------------------------------------------------------------------

TEST(KeyDeviceDerLength, LongFormSequenceHeadersOnly) {
    struct Case {
        const char* header;
        std::int32_t length;
    };
    // Only a SEQUENCE in 0x81 to 0x83 long form counts, and the result is content plus header: 30
    // 82 04 D2 is 0x04D2 = 1234 plus 4 = 1238, 30 81 80 is 128 plus 3 = 131, 30 83 01 00 00 is
    // 65536 plus 5 = 65541. Short form, indefinite 0x80, 0x84, another tag and any input under
    // five bytes give 0, even the four-byte 0x82 header.
    const Case cases[] = {
        {"30 82 04 D2 00", 1238},
        {"30 81 80 00 00", 131},
        {"30 83 01 00 00", 65541},
        {"30 82 FF FF 00", 65539},
        {"30 81 00 00 00", 3},
        {"30 7F 00 00 00", 0},
        {"30 80 00 00 00", 0},
        {"30 84 00 00 01 00", 0},
        {"31 82 04 D2 00", 0},
        {"30 82 04 D2", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VOKTKeyDevice::derLength(array(hex(c.header))), c.length) << c.header;
    }
}

// ---- no open key ---------------------------------------------------------------------------------

TEST(KeyDeviceNotOpen, EveryKeyMethodRefusesBeforeSendingAnything) {
    // FakeKey is built only to catch APDUs: the device has no cell, so key.sent must stay empty.
    FakeKey key;
    VOKTKeyDevice device;
    ByteArray data;
    std::string text, text2;
    int n = 0;
    std::int32_t state = 0;
    u8 flag = 0;
    // Every call in this list must return RESULT_NOT_OPEN; the names label the failures.
    const std::vector<std::pair<const char*, std::function<KeyErrorCode()>>> calls = {
        {"checkOpen", [&] { return device.checkOpen(); }},
        {"getKeyType", [&] { return device.getKeyType(n); }},
        {"getSerialNumber", [&] { return device.getSerialNumber(text); }},
        {"getKeyFlag", [&] { return device.getKeyFlag(flag); }},
        {"getRandom", [&] { return device.getRandom(data); }},
        {"setKeyOption", [&] { return device.setKeyOption(0x81); }},
        {"getPinRetries", [&] { return device.getPinRetries(n); }},
        {"checkPinUsable", [&] { return device.checkPinUsable(); }},
        {"verifyPin", [&] { return device.verifyPin("12345678"); }},
        {"changePin", [&] { return device.changePin("12345678", "87654321"); }},
        {"getConfirmState", [&] { return device.getConfirmState(data); }},
        {"getContainerState", [&] { return device.getContainerState(1, state); }},
        {"getContainerName", [&] { return device.getContainerName(1, text, text2); }},
        {"getCertificate", [&] { return device.getCertificate(1, data); }},
        {"getPublicKey", [&] { return device.getPublicKey(1, data); }},
        {"getPublicKeyLength", [&] { return device.getPublicKeyLength(1, n); }},
        {"readKeyRecord", [&] { return device.readKeyRecord(0, data); }},
        {"readKeyLabel", [&] { return device.readKeyLabel(text); }},
        {"writeKeyLabel", [&] { return device.writeKeyLabel("x"); }},
        {"signOnKey", [&] { return device.signOnKey(array({1}), 1, kHashSha1); }},
        {"signData", [&] { return device.signData(array({1}), 0, 1, kHashSha1, "", data); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), RESULT_NOT_OPEN) << name;
    }
    // Not every method reports not open: checkMustChangePin fails generally, closeKey succeeds
    // with nothing to close, and getContainerAttribute fails in some way.
    EXPECT_EQ(device.checkMustChangePin(), RESULT_FAILED);
    EXPECT_EQ(device.closeKey(), RESULT_OK);
    ATTR_FILE attribute;
    EXPECT_NE(device.getContainerAttribute(1, attribute), RESULT_OK);
    EXPECT_TRUE(key.sent.empty());
}

TEST(KeyDeviceSession, ClosedSessionStaysHeldUntilReset) {
    VOKTDeviceSession session;
    VOKTKeyDevice device;
    device.setCell(&session);
    // closeKey keeps a held session, so checkOpen still succeeds; only resetSession lets it go.
    EXPECT_EQ(device.closeKey(), RESULT_OK);
    EXPECT_EQ(device.checkOpen(), RESULT_OK);
    device.resetSession();
    EXPECT_EQ(device.checkOpen(), RESULT_NOT_OPEN);
}

TEST(KeyDeviceSession, FailedOpenDropsTheHeldSession) {
    // No monitor behind an empty runtime directory: the open fails and the old session is let go.
    const auto dir =
        std::filesystem::temp_directory_path() / ("keydevice-nomonitor-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("VOKT_RUNTIME_DIR", dir.c_str(), 1);
    VOKTDeviceSession old;
    VOKTKeyDevice device;
    device.setCell(&old);
    std::int64_t handle = 42;
    EXPECT_NE(device.openKeyPath(ByteArray("3VOKT ZORV UKEY 02"), handle), RESULT_OK);
    // A failed open drops the old session and leaves the caller's handle as it was, 42.
    EXPECT_EQ(device.cell(), nullptr);
    EXPECT_EQ(handle, 42);
    ::unsetenv("VOKT_RUNTIME_DIR");
    std::filesystem::remove_all(dir);
}

// ---- a scripted open key -------------------------------------------------------------------------

class KeyDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.setCell(&key.session);
        // The pause function only records each wait, so tests see how long the facade would have
        // slept without sleeping; kConfirmPollLimit bounds the polls.
        device.setConfirmPolling([this](milliseconds d) { pauses.push_back(d); }, kConfirmPollLimit);
    }

    FakeKey key;
    VOKTKeyDevice device;
    std::vector<milliseconds> pauses;
};

// Device information reply: 03 92 01, model, 4 header bytes, info byte, serial, 16 id bytes, flag.
Bytes deviceInfo(std::uint8_t model,
                 const std::string& serial,
                 std::uint8_t mustChange,
                 std::size_t size = 42) {
    // Builds 42 bytes filled with 0xAB: the 9-byte head, the serial from byte 9, the must-change
    // flag at byte 41. The flag is written before resize, so a size of 20 drops it and cuts a
    // 16-character serial to 11 bytes.
    Bytes r(42, 0xAB);
    const Bytes head = {0x03, 0x92, 0x01, model, 0x01, 0x00, 0x00, 0x00, 0x01};
    std::copy(head.begin(), head.end(), r.begin());
    std::copy(serial.begin(), serial.end(), r.begin() + 9);
    r[41] = mustChange;
    r.resize(size);
    return r;
}

TEST_F(KeyDeviceTest, DeviceInformation) {
    // Model byte 0x16 yields type 2 and 0x15 type 1; must-change flag 1 turns checkMustChangePin
    // into RESULT_PIN_NOT_SET.
    key.script("80 30 00 00", {{deviceInfo(0x16, "VOKT000000000001", 1)}});
    int type = 0;
    EXPECT_EQ(device.getKeyType(type), RESULT_OK);
    EXPECT_EQ(type, 2);
    std::string serial;
    EXPECT_EQ(device.getSerialNumber(serial), RESULT_OK);
    EXPECT_EQ(serial, "VOKT000000000001");
    EXPECT_EQ(device.checkMustChangePin(), RESULT_PIN_NOT_SET);

    key.script("80 30 00 00", {{deviceInfo(0x15, "VOKT000000000001", 0)}});
    EXPECT_EQ(device.getKeyType(type), RESULT_OK);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(device.checkMustChangePin(), RESULT_OK);
}

TEST_F(KeyDeviceTest, SerialNumberMustBeSixteenBytes) {
    // A 20-byte reply holds only 11 serial bytes, so the call fails and leaves the string as it
    // was.
    key.script("80 30 00 00", {{deviceInfo(0x16, "VOKT000000000001", 0, 20)}});
    std::string serial = "unchanged";
    EXPECT_EQ(device.getSerialNumber(serial), RESULT_FAILED);
    EXPECT_EQ(serial, "unchanged");
}

TEST_F(KeyDeviceTest, DeviceInformationErrorsAreMapped) {
    key.script("80 30 00 00", {{{}, 0x6987}});
    int type = 7;
    // The status word is mapped the same way for each getter, and the output keeps its old value.
    EXPECT_EQ(device.getKeyType(type), RESULT_TIMEOUT);
    EXPECT_EQ(type, 7);
    std::string serial;
    EXPECT_EQ(device.getSerialNumber(serial), RESULT_TIMEOUT);
    EXPECT_EQ(device.checkMustChangePin(), RESULT_TIMEOUT);
    key.script("80 30 00 00", {{hex("03 92 02 16 00")}});  // not a device-information reply
    EXPECT_EQ(device.getSerialNumber(serial), RESULT_FAILED);
}

TEST_F(KeyDeviceTest, KeyFlagFollowsTheHeader) {
    u8 flag = 9;
    key.script("80 30 00 00", {{deviceInfo(0x16, "VOKT000000000001", 0)}});  // header byte 2 is 01
    EXPECT_EQ(device.getKeyFlag(flag), RESULT_OK);
    EXPECT_EQ(flag, 1);
    Bytes info = deviceInfo(0x16, "VOKT000000000001", 0);
    info[2] = 0x02;  // no longer a device-information reply: refused by the command
    key.script("80 30 00 00", {{info}});
    flag = 9;
    // A refused reply leaves the flag at 9.
    EXPECT_EQ(device.getKeyFlag(flag), RESULT_FAILED);
    EXPECT_EQ(flag, 9);
}

TEST_F(KeyDeviceTest, KeyOptionSendsTheFixedOptionFirst) {
    key.script("80 2A 00 10", {{}});
    EXPECT_EQ(device.setKeyOption(0x81), RESULT_OK);
    // In each call the fixed option goes first; option 0 sends only it, and a refusal of it stops
    // before the requested option is sent, leaving one APDU.
    EXPECT_EQ(key.sent, (std::vector<Bytes>{hex("80 2A 00 10 02 01 20"), hex("80 2A 00 10 02 00 81")}));
    key.sent.clear();
    EXPECT_EQ(device.setKeyOption(0), RESULT_OK);
    EXPECT_EQ(key.sent, (std::vector<Bytes>{hex("80 2A 00 10 02 01 20")}));
    key.sent.clear();
    key.script("80 2A 00 10", {{{}, 0x6985}});
    EXPECT_EQ(device.setKeyOption(0x81), RESULT_NOT_ALLOWED);
    EXPECT_EQ(key.sent.size(), 1u);
}

TEST_F(KeyDeviceTest, RandomBytes) {
    key.script("00 84 00 00", {{Bytes(16, 0x5A)}});
    ByteArray random;
    EXPECT_EQ(device.getRandom(random), RESULT_OK);
    EXPECT_EQ(bytes(random), Bytes(16, 0x5A));
    // The challenge command asks for 0x10 = 16 bytes.
    EXPECT_EQ(key.sent, (std::vector<Bytes>{hex("00 84 00 00 10")}));
}

// ---- PIN -----------------------------------------------------------------------------------------

TEST_F(KeyDeviceTest, PinRetriesReadsTheStateItself) {
    struct Case {
        int sw;
        KeyErrorCode code;
        int count;  // what the count holds afterwards; it starts at -5
    };
    // 0x63CA gives ten tries and 0x63C1 one; a locked PIN, a 9000 answer and other failures leave
    // the count at -5.
    const Case cases[] = {
        {0x63CA, RESULT_OK, 10},         {0x63C1, RESULT_OK, 1},           {0x63C9, RESULT_OK, 9},
        {0x63C0, RESULT_PIN_LOCKED, -5}, {0x6983, RESULT_PIN_LOCKED, -5},  {0x9000, RESULT_OK, -5},
        {0x6A82, RESULT_FAILED, -5},     {0, RESULT_TRANSPORT_FAILED, -5},
    };
    for (const Case& c : cases) {
        key.script("80 20 00 01", {{{}, c.sw}});
        int count = -5;
        EXPECT_EQ(device.getPinRetries(count), c.code) << std::hex << c.sw;
        EXPECT_EQ(count, c.count) << std::hex << c.sw;
    }
    // Each call sends exactly one query, in this five-byte form.
    EXPECT_EQ(key.sentWith("80 20 00 01 00").size(), std::size(cases));
}

TEST_F(KeyDeviceTest, PinUsableRule) {
    struct Case {
        int sw;
        KeyErrorCode code;
    };
    // By tries left: one to six, or a 9000 answer, count as usable; seven to nine return the
    // wrong-PIN code with the tries, so 0x63C7 gives 0x30C7; ten is a general failure and a locked
    // PIN stays locked.
    const Case cases[] = {
        {0x63C1, RESULT_OK},
        {0x63C6, RESULT_OK},
        {0x63C7, 0x30C7},
        {0x63C9, 0x30C9},
        {0x63CA, RESULT_FAILED},
        {0x9000, RESULT_OK},
        {0x63C0, RESULT_PIN_LOCKED},
        {0x6983, RESULT_PIN_LOCKED},
    };
    for (const Case& c : cases) {
        key.script("80 20 00 01", {{{}, c.sw}});
        EXPECT_EQ(device.checkPinUsable(), c.code) << std::hex << c.sw;
    }
}

TEST_F(KeyDeviceTest, VerifySendsOnlyTheEncipheredBlock) {
    key.script("00 84 00 00", {{Bytes(16, 0x11)}});
    key.script("80 20 00 01", {{}});
    EXPECT_EQ(device.verifyPin("12345678"), RESULT_OK);
    ASSERT_EQ(key.sent.size(), 2u);
    EXPECT_EQ(key.sent[0], hex("00 84 00 00 10"));
    const Bytes& verify = key.sent[1];
    // 133 bytes: the 5-byte header whose last byte is 0x80 = 128, then a 128-byte block, the size
    // of the key modulus FakeKey puts in the session.
    ASSERT_EQ(verify.size(), 133u);
    EXPECT_EQ(Bytes(verify.begin(), verify.begin() + 5), hex("80 20 00 01 80"));
    const std::string pin = "12345678";
    // The PIN text must not appear anywhere in the APDU, and a direct 9000 answer means no
    // confirmation pause.
    EXPECT_EQ(std::search(verify.begin(), verify.end(), pin.begin(), pin.end()), verify.end());
    EXPECT_TRUE(pauses.empty());
}

TEST_F(KeyDeviceTest, PinOperationWaitsForTheButton) {
    struct Case {
        const char* what;
        std::vector<Reply> polls;
        KeyErrorCode code;
        std::size_t pauses;
    };
    // A pending 0x6F00 answer starts the polling: the first poll comes at once and each further
    // poll after a 1000 ms pause, so n polls give n - 1 pauses. A wrong old PIN seen in the poll
    // returns 0x30C4, as the status table maps it.
    const Case cases[] = {
        {"confirmed at once", {{{}, 0x9000}}, RESULT_OK, 0},
        {"confirmed after two waits", {{{}, 0x6F00}, {{}, 0x6F00}, {{}, 0x9000}}, RESULT_OK, 2},
        {"cancelled", {{{}, 0x6F00}, {{}, 0x6A87}}, RESULT_CANCELLED, 1},
        {"timed out on the key", {{{}, 0x6F00}, {{}, 0x6987}}, RESULT_TIMEOUT, 1},
        {"wrong old PIN", {{{}, 0x63C4}}, 0x30C4, 0},
        {"transport lost while waiting", {{{}, 0x6F00}, {{}, 0}}, RESULT_TRANSPORT_FAILED, 1},
    };
    for (const Case& c : cases) {
        for (bool change : {false, true}) {
            // Scripts are set again for each run because the previous run consumed the poll queue.
            key.script("00 84 00 00", {{Bytes(16, 0x11)}});
            key.script(change ? "80 24 00 01" : "80 20 00 01", {{{}, 0x6F00}});
            key.script("80 32 00 00", c.polls);
            pauses.clear();
            key.sent.clear();
            const KeyErrorCode code =
                change ? device.changePin("12345678", "87654321") : device.verifyPin("12345678");
            EXPECT_EQ(code, c.code) << c.what << (change ? " (change)" : " (verify)");
            EXPECT_EQ(pauses, std::vector<milliseconds>(c.pauses, milliseconds(1000))) << c.what;
            EXPECT_EQ(key.sentWith("80 32 00 00 00").size(), c.polls.size()) << c.what;
        }
    }
}

TEST_F(KeyDeviceTest, ConfirmationPollIsBounded) {
    // A key that never stops waiting must not hold the caller for ever.
    device.setConfirmPolling([this](milliseconds d) { pauses.push_back(d); }, 5);
    key.script("00 84 00 00", {{Bytes(16, 0x11)}});
    key.script("80 24 00 01", {{{}, 0x6F00}});
    key.script("80 32 00 00", {{{}, 0x6F00}});
    EXPECT_EQ(device.changePin("12345678", "87654321"), RESULT_TIMEOUT);
    EXPECT_EQ(key.sentWith("80 32 00 00 00").size(), 5u);
    EXPECT_EQ(pauses.size(), 4u);
    // With 1000 ms pauses between polls, a limit of 180 polls means waiting at least 179 seconds
    // before giving up.
    EXPECT_GE(kConfirmPollLimit, 180);  // well above a key's own confirmation time-out
}

// A refused PIN block is never success, whatever the PIN state then answers.
TEST_F(KeyDeviceTest, UnusablePinBlockReportsTheTriesLeft) {
    struct Case {
        int state;
        KeyErrorCode code;
    };
    // Tries left give the wrong-PIN code, a locked state stays locked, and 9000 or ten tries give
    // a general failure.
    const Case cases[] = {{0x63C3, 0x30C3},
                          {0x63C0, RESULT_PIN_LOCKED},
                          {0x6983, RESULT_PIN_LOCKED},
                          {0x9000, RESULT_FAILED},
                          {0x63CA, RESULT_FAILED}};
    for (const Case& c : cases) {
        key.script("00 84 00 00", {{Bytes(16, 0x11)}});
        // Verify and the state query share a header, so its queue answers the block with 0x6988
        // first and the state after; the last reply then repeats.
        key.script("80 20 00 01", {{{}, 0x6988}, {{}, c.state}});
        EXPECT_EQ(device.verifyPin("12345678"), c.code) << "verify, state " << std::hex << c.state;
        // For a change, 0x6988 comes on the change header and the state from the query header.
        key.script("80 24 00 01", {{{}, 0x6988}});
        key.script("80 20 00 01", {{{}, c.state}});
        EXPECT_EQ(device.changePin("12345678", "87654321"), c.code)
            << "change, state " << std::hex << c.state;
    }
}

TEST_F(KeyDeviceTest, PinCommandErrorsAreMapped) {
    key.script("00 84 00 00", {{{}, 0x6A82}});  // no challenge: nothing else is sent
    EXPECT_EQ(device.verifyPin("12345678"), RESULT_FAILED);
    EXPECT_EQ(key.sent.size(), 1u);
    key.session.setPublicKeyModulus(ByteArray());  // no key modulus: no PIN block can be made
    key.script("00 84 00 00", {{Bytes(16, 0x11)}});
    key.sent.clear();
    EXPECT_EQ(device.changePin("12345678", "87654321"), RESULT_FAILED);
    // Only the change command's absence is checked; whether the challenge went out is not.
    EXPECT_TRUE(key.sentWith("80 24").empty());
}

TEST_F(KeyDeviceTest, ConfirmStateHandsOutTheResultOnlyWhenDone) {
    ByteArray data = array({7});
    // The third reply repeats for any later poll.
    key.script("80 32 00 00", {{{}, 0x6F00}, {hex("AA BB")}, {{}, 0x6985}});
    EXPECT_EQ(device.getConfirmState(data), RESULT_WAIT_CONFIRM);
    // While waiting and on failure the output keeps what it held; only success replaces it.
    EXPECT_EQ(bytes(data), Bytes{7});
    EXPECT_EQ(device.getConfirmState(data), RESULT_OK);
    EXPECT_EQ(bytes(data), hex("AA BB"));
    EXPECT_EQ(device.getConfirmState(data), RESULT_NOT_ALLOWED);
    EXPECT_EQ(bytes(data), hex("AA BB"));
}

// ---- containers ----------------------------------------------------------------------------------

TEST_F(KeyDeviceTest, ContainerAttributeRecord) {
    ATTR_FILE attribute;
    attribute.fid1 = array({9, 9});
    key.script("80 B1 01 03", {{hex("D3")}});                              // state only: the file ids stay
    EXPECT_EQ(device.getContainerAttribute(0x103, attribute), RESULT_OK);  // the index's low byte
    EXPECT_EQ(attribute.state, 0xD3);
    EXPECT_EQ(bytes(attribute.fid1), (Bytes{9, 9}));

    // A five-byte reply is the state and two two-byte file ids; three, zero or six bytes are
    // refused.
    key.script("80 B1 01 03", {{hex("D1 10 03 20 03")}});
    EXPECT_EQ(device.getContainerAttribute(3, attribute), RESULT_OK);
    EXPECT_EQ(attribute.state, 0xD1);
    EXPECT_EQ(bytes(attribute.fid1), hex("10 03"));
    EXPECT_EQ(bytes(attribute.fid2), hex("20 03"));

    for (const char* bad : {"D1 10 03", "", "D1 10 03 20 03 00"}) {
        key.script("80 B1 01 03", {{hex(bad)}});
        EXPECT_EQ(device.getContainerAttribute(3, attribute), RESULT_FAILED) << bad;
    }
    // 0x6A88 maps to RESULT_BAD_OPERATION here, while getContainerState turns the same word into
    // RESULT_FAILED.
    key.script("80 B1 01 03", {{{}, 0x6A88}});
    EXPECT_EQ(device.getContainerAttribute(3, attribute), RESULT_BAD_OPERATION);
}

TEST_F(KeyDeviceTest, ContainerStateTurnsEveryFailureIntoGeneralFailure) {
    std::int32_t state = -1;
    key.script("80 B1 01 01", {{hex("D2 10 01 20 01")}});
    EXPECT_EQ(device.getContainerState(1, state), RESULT_OK);
    EXPECT_EQ(state, 0xD2);
    for (int sw : {0x6A82, 0x6A88, 0x6987}) {
        key.script("80 B1 01 01", {{{}, sw}});
        state = -1;
        EXPECT_EQ(device.getContainerState(1, state), RESULT_FAILED) << std::hex << sw;
        EXPECT_EQ(state, -1);
    }
}

// An information file: 7 bytes, then the name text in 128 bytes.
Bytes infoFile(const std::string& text) {
    // 135 bytes of zeros with the text from byte 7, so a text under 128 bytes stays
    // zero-terminated.
    Bytes f(7 + 128, 0);
    std::copy(text.begin(), text.end(), f.begin() + 7);
    return f;
}

TEST_F(KeyDeviceTest, ContainerNameAndLabel) {
    key.script("80 B1 01 04", {{hex("D3 10 04 20 04")}});
    key.file(0x1004, infoFile("ABC"));
    std::string label, name;
    EXPECT_EQ(device.getContainerName(4, label, name), RESULT_OK);
    EXPECT_EQ(name, "VOKT_ABC");
    EXPECT_EQ(label, "ZORV_VOKT_ABC");
    // The name is found through the first file id, 10 04, and read with one READ BINARY at offset
    // 7 for 0x80 = 128 bytes.
    EXPECT_EQ(key.sentWith("00 B0"), (std::vector<Bytes>{hex("00 B0 00 07 80")}));

    key.file(0x1004, infoFile(std::string(128, 'N')));  // no terminating zero within the 128 bytes
    EXPECT_EQ(device.getContainerName(4, label, name), RESULT_OK);
    EXPECT_EQ(name, "VOKT_" + std::string(128, 'N'));

    key.script("80 B1 01 05", {{hex("D3 10 05 20 05")}});  // no such information file
    EXPECT_EQ(device.getContainerName(5, label, name), RESULT_FAILED);
    key.script("80 B1 01 05", {{{}, 0x6A88}});
    // Unlike getContainerAttribute, a 0x6A88 here becomes RESULT_FAILED.
    EXPECT_EQ(device.getContainerName(5, label, name), RESULT_FAILED);
}

// ---- certificates --------------------------------------------------------------------------------

// A file holding a SEQUENCE header that announces `announced` bytes in all, filled to `size` bytes.
Bytes certificateFile(std::size_t announced, std::size_t size) {
    // Needs announced of at least 4 and content below 65536. For 1238 the content is 1234 =
    // 0x04D2, so the header is 30 82 04 D2, which derLength reads back as 1238; the bytes after
    // the header follow i * 7 + 3.
    Bytes f(size);
    for (std::size_t i = 0; i < size; ++i) {
        f[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const std::size_t content = announced - 4;
    f[0] = 0x30;
    f[1] = 0x82;
    f[2] = static_cast<std::uint8_t>(content >> 8);
    f[3] = static_cast<std::uint8_t>(content);
    return f;
}

TEST_F(KeyDeviceTest, CertificateIsReadWholeAsItsHeaderSays) {
    key.script("80 B1 01 02", {{hex("D1 10 02 20 02")}});
    const Bytes file = certificateFile(1238, 2048);  // a file longer than its certificate
    // The certificate is found through the second file id, 20 02.
    key.file(0x2002, file);
    ByteArray cert;
    EXPECT_EQ(device.getCertificate(2, cert), RESULT_OK);
    EXPECT_EQ(bytes(cert), Bytes(file.begin(), file.begin() + 1238));
    // 5 blocks of 240 and one of 38, the first of them carrying the header: no byte is read twice.
    const auto reads = key.sentWith("00 B0");
    ASSERT_EQ(reads.size(), 6u);
    EXPECT_EQ(reads[0], hex("00 B0 00 00 F0"));
    EXPECT_EQ(reads[1], hex("00 B0 00 F0 F0"));
    // 1238 = 5 × 240 + 38: reads start at 0, 240 and so on up to 960, and the last starts at 1200
    // = 0x04B0 for 0x26 = 38 bytes.
    EXPECT_EQ(reads[5], hex("00 B0 04 B0 26"));

    // A certificate within the first block takes that one read, in a file that holds more or that
    // ends before the block does.
    for (const std::size_t size : {std::size_t{2048}, std::size_t{200}}) {
        // In the 200-byte file the fake answers the 240-byte read with the 200 bytes there are.
        const Bytes small = certificateFile(200, size);
        key.file(0x2002, small);
        key.sent.clear();
        EXPECT_EQ(device.getCertificate(2, cert), RESULT_OK) << size;
        EXPECT_EQ(bytes(cert), Bytes(small.begin(), small.begin() + 200)) << size;
        EXPECT_EQ(key.sentWith("00 B0"), std::vector<Bytes>{hex("00 B0 00 00 F0")}) << size;
    }
}

// A key that refuses a block-sized read of a shorter file is asked for the header alone and then the
// certificate whole; a read that the key never answered is not sent again.
TEST_F(KeyDeviceTest, CertificateReadWhenTheFirstBlockIsRefused) {
    key.script("80 B1 01 02", {{hex("D1 10 02 20 02")}});
    const Bytes file = certificateFile(200, 200);
    // This script answers every read at offset 0 in turn: a refusal, then five header bytes, then
    // the whole file; the third read asks for 0xC8 = 200, the length derLength gives.
    key.script("00 B0 00 00", {{{}, 0x6700}, {Bytes(file.begin(), file.begin() + 5)}, {file}});
    key.file(0x2002, file);
    ByteArray cert;
    EXPECT_EQ(device.getCertificate(2, cert), RESULT_OK);
    EXPECT_EQ(bytes(cert), file);
    EXPECT_EQ(key.sentWith("00 B0"),
              (std::vector<Bytes>{hex("00 B0 00 00 F0"), hex("00 B0 00 00 05"), hex("00 B0 00 00 C8")}));

    key.sent.clear();
    key.script("00 B0 00 00", {{{}, 0x6700}, {{}, 0x6982}});
    cert = array({1});
    EXPECT_EQ(device.getCertificate(2, cert), RESULT_FAILED);  // 6982 of the header read, mapped
    EXPECT_EQ(key.sentWith("00 B0").size(), 2u);
    EXPECT_EQ(bytes(cert), Bytes{1});

    key.sent.clear();
    // A transport failure on the first read ends the call at once, with no header read.
    key.script("00 B0 00 00", {{{}, 0}});
    EXPECT_EQ(device.getCertificate(2, cert), RESULT_TRANSPORT_FAILED);
    EXPECT_EQ(key.sentWith("00 B0").size(), 1u);
}

TEST_F(KeyDeviceTest, CertificateFailures) {
    struct Case {
        const char* what;
        Bytes file;
        KeyErrorCode code;
    };
    Bytes shortForm = certificateFile(1238, 1300);
    shortForm[1] = 0x7F;
    Bytes tooLong = certificateFile(1238, 1300);
    tooLong[1] = 0x83;  // 30 83 01 04 1F: 66596 bytes, beyond what 16-bit file offsets reach
    tooLong[2] = 0x01;
    // A 1210-byte file answers the last read, at 1200, with 10 bytes; a 1000-byte file refuses
    // that offset with 0x6B00, mapped to RESULT_FAILED.
    const Case cases[] = {
        // The last block starts inside the file and comes back short.
        {"header announces more than the file holds", certificateFile(1238, 1210), RESULT_CERT_PARSE_FAILED},
        // The last block starts past the file's end: the key refuses the offset.
        {"header announces far more than the file holds", certificateFile(1238, 1000), RESULT_FAILED},
        {"short-form header", shortForm, RESULT_CERT_READ_FAILED},
        {"file shorter than a header", hex("30 82 04"), RESULT_CERT_READ_FAILED},
        {"beyond a 16-bit offset", tooLong, RESULT_CERT_READ_FAILED},
    };
    key.script("80 B1 01 02", {{hex("D1 10 02 20 02")}});
    for (const Case& c : cases) {
        key.file(0x2002, c.file);
        ByteArray cert = array({1});
        EXPECT_EQ(device.getCertificate(2, cert), c.code) << c.what;
        // cert keeps its old byte in every failure.
        EXPECT_EQ(bytes(cert), Bytes{1}) << c.what;
    }
    key.script("80 B1 01 02", {{hex("D1 10 02 20 09")}});  // certificate file missing
    ByteArray cert;
    EXPECT_EQ(device.getCertificate(2, cert), RESULT_FAILED);
    key.script("80 B1 01 02", {{hex("D1")}});  // no file ids at all
    EXPECT_EQ(device.getCertificate(2, cert), RESULT_FAILED);
}

// ---- public keys ---------------------------------------------------------------------------------

TEST_F(KeyDeviceTest, PublicKeyByteOrder) {
    struct Case {
        std::size_t reply;
        std::size_t handedOut;
        bool reversed;
    };
    // Replies of 132 and 260 bytes lose their last four and are reversed; 64 bytes pass in order,
    // and a 128-byte reply is reversed whole.
    for (const Case& c :
         {Case{132, 128, true}, Case{260, 256, true}, Case{64, 64, false}, Case{128, 128, true}}) {
        Bytes reply(c.reply);
        for (std::size_t i = 0; i < reply.size(); ++i) {
            reply[i] = static_cast<std::uint8_t>(i);
        }
        // The key number is the header's last byte, as in the attribute command.
        key.script("80 B1 02 01", {{reply}});
        ByteArray out;
        EXPECT_EQ(device.getPublicKey(1, out), RESULT_OK);
        Bytes want(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.handedOut));
        if (c.reversed) {
            std::reverse(want.begin(), want.end());
        }
        EXPECT_EQ(bytes(out), want) << c.reply;
    }
    key.script("80 B1 02 01", {{{}, 0x6A88}});
    ByteArray out = array({1});
    EXPECT_EQ(device.getPublicKey(1, out), RESULT_BAD_OPERATION);
    // A refusal leaves the output untouched.
    EXPECT_EQ(bytes(out), Bytes{1});
}

TEST_F(KeyDeviceTest, PublicKeyLength) {
    struct Case {
        std::size_t reply;
        KeyErrorCode code;
        int length;
    };
    // The length call accepts fewer reply sizes than getPublicKey: 128 and 0 bytes give
    // RESULT_CERT_PARSE_FAILED and leave the length at -1.
    for (const Case& c : {Case{132, RESULT_OK, 128}, Case{260, RESULT_OK, 256}, Case{64, RESULT_OK, 64},
                          Case{128, RESULT_CERT_PARSE_FAILED, -1}, Case{0, RESULT_CERT_PARSE_FAILED, -1}}) {
        key.script("80 B1 02 01", {{Bytes(c.reply, 1)}});
        int length = -1;
        EXPECT_EQ(device.getPublicKeyLength(1, length), c.code) << c.reply;
        EXPECT_EQ(length, c.length) << c.reply;
    }
}

// ---- the "P2" file -------------------------------------------------------------------------------

Bytes p2File() {
    // 1312 bytes: 256 before the records, then eight 132-byte records. The label sits at 127 and
    // record 7 at 256 + 924 = 1180 = 0x049C, with in-use byte 1, sign key 4, exchange key 0 and
    // its name from byte 3.
    Bytes f(256 + 132 * 8, 0);
    const std::string label = "VOKT UKEY";
    std::copy(label.begin(), label.end(), f.begin() + 127);
    f[256 + 132 * 7] = 1;
    f[256 + 132 * 7 + 1] = 4;
    f[256 + 132 * 7 + 2] = 0;
    const std::string name = "SIGN_SM2";
    std::copy(name.begin(), name.end(), f.begin() + 256 + 132 * 7 + 3);
    return f;
}

TEST_F(KeyDeviceTest, KeyRecordIsReadFromItsOffset) {
    key.file(0x5032, p2File());
    ByteArray record;
    EXPECT_EQ(device.readKeyRecord(7, record), RESULT_OK);
    // One SELECT of 5032, then one read at 0x049C for 0x84 = 132 bytes.
    EXPECT_EQ(key.sent, (std::vector<Bytes>{hex("00 A4 00 00 02 50 32"), hex("00 B0 04 9C 84")}));
    const auto parsed = KeyContainerRecord::parse(record);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->inUse);
    EXPECT_EQ(parsed->signKey, 4);
    EXPECT_EQ(parsed->exchangeKey, 0);
    EXPECT_EQ(parsed->name, "SIGN_SM2");
    // A record one byte short does not parse.
    EXPECT_FALSE(KeyContainerRecord::parse(record.left(131)));

    key.sent.clear();
    // Indexes outside 0 to 7 are refused before anything is sent.
    for (int index : {-1, 8}) {
        EXPECT_EQ(device.readKeyRecord(index, record), RESULT_BAD_OPERATION) << index;
    }
    EXPECT_TRUE(key.sent.empty());
}

TEST_F(KeyDeviceTest, AllKeyRecordsWithOneSelectAndFullBlocks) {
    Bytes file = p2File();
    for (std::size_t i = 0; i < 8; ++i) {
        // Byte 1 is the sign key number, so each record differs and a read from the wrong offset
        // shows.
        file[256 + 132 * i + 1] = static_cast<std::uint8_t>(i + 1);  // a mark of its own per record
    }
    key.file(0x5032, file);
    auto record = [&](std::size_t i, std::size_t n = 132) {
        const auto at = file.begin() + static_cast<std::ptrdiff_t>(256 + 132 * i);
        return Bytes(at, at + static_cast<std::ptrdiff_t>(n));
    };
    std::array<std::optional<ByteArray>, kKeyRecordCount> records;
    ASSERT_EQ(device.readKeyRecords(records), RESULT_OK);
    // Blocks of 240 from offset 256: 0x100, 0x1F0, 0x2E0, 0x3D0, then 1216 = 0x4C0 for the last 96
    // = 0x60 bytes of the 1312.
    EXPECT_EQ(key.sent,
              (std::vector<Bytes>{hex("00 A4 00 00 02 50 32"), hex("00 B0 01 00 F0"), hex("00 B0 01 F0 F0"),
                                  hex("00 B0 02 E0 F0"), hex("00 B0 03 D0 F0"), hex("00 B0 04 C0 60")}));
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(records[i]) << i;
        EXPECT_EQ(bytes(*records[i]), record(i)) << i;
    }

    // A failing block: the records it held whole or in part are read on their own, and those that
    // fail so are missing; the records before it come from the blocks already read.
    key.sent.clear();
    key.script("00 B0 02 E0", {{{}, 0x6581}});  // bytes 736 to 975, from inside record 3
    // Record 3 starts at 256 + 396 = 652 = 0x28C, inside the second block, so it is only partly
    // held by blocks already read; no later block is read, and records 3 to 7 are each read on
    // their own.
    key.script("00 B0 02 8C", {{{}, 0x6581}});  // record 3 alone
    ASSERT_EQ(device.readKeyRecords(records), RESULT_OK);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(records[i].has_value(), i != 3) << i;
        if (records[i]) {
            EXPECT_EQ(bytes(*records[i]), record(i)) << i;
        }
    }
    EXPECT_EQ(key.sentWith("00 A4").size(), 1u);
    EXPECT_EQ(key.sentWith("00 B0").size(), 3u + 5u);  // three blocks, then records 3 to 7 alone

    // A block longer than asked for is not taken at its place: the records from there on are read on
    // their own.
    key.sent.clear();
    key.script("00 B0 02 E0", {{Bytes(250, 0xEE)}});
    // An empty script falls back to the file, so record 3 read on its own now succeeds.
    key.script("00 B0 02 8C", {});
    ASSERT_EQ(device.readKeyRecords(records), RESULT_OK);
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(records[i]) << i;
        EXPECT_EQ(bytes(*records[i]), record(i)) << i;
    }
    EXPECT_EQ(key.sentWith("00 B0").size(), 3u + 5u);

    // A file that ends inside record 6: that record as short as a read of it alone gives it.
    key.sent.clear();
    key.script("00 B0 02 E0", {});
    // The file now ends at 256 + 792 + 50 = 1098; record 6 starts at 1048, so it gets 50 bytes and
    // record 7 nothing.
    file.resize(256 + 132 * 6 + 50);
    key.file(0x5032, file);
    ASSERT_EQ(device.readKeyRecords(records), RESULT_OK);
    ASSERT_TRUE(records[5]);
    EXPECT_EQ(bytes(*records[5]), record(5));
    ASSERT_TRUE(records[6]);
    EXPECT_EQ(bytes(*records[6]), record(6, 50));
    EXPECT_FALSE(records[7]);

    // No "P2": one SELECT, mapped, and no record.
    key.sent.clear();
    // The records still hold the previous run's values, so the loop below shows that a failed run
    // clears them.
    key.file(0x5032, {});
    key.script("00 A4 00 00", {{{}, 0x6A82}});
    EXPECT_EQ(device.readKeyRecords(records), RESULT_FAILED);
    EXPECT_EQ(key.sent.size(), 1u);
    for (const auto& r : records) {
        EXPECT_FALSE(r);
    }
}
TEST_F(KeyDeviceTest, LabelRoundTrip) {
    key.file(0x5032, p2File());
    std::string label;
    EXPECT_EQ(device.readKeyLabel(label), RESULT_OK);
    EXPECT_EQ(label, "VOKT UKEY");

    EXPECT_EQ(device.writeKeyLabel("NEW"), RESULT_OK);
    // One UPDATE BINARY at offset 0x7F = 127 with 0x20 = 32 data bytes: the text, then zeros to
    // the end of the field.
    Bytes write = hex("00 D6 00 7F 20 4E 45 57");
    write.resize(5 + 32, 0);
    EXPECT_EQ(key.sentWith("00 D6"), (std::vector<Bytes>{write}));
    EXPECT_EQ(device.readKeyLabel(label), RESULT_OK);
    EXPECT_EQ(label, "NEW");

    const std::string full(32, 'L');  // fills the field: no zero byte is left in it
    EXPECT_EQ(device.writeKeyLabel(full), RESULT_OK);
    EXPECT_EQ(device.readKeyLabel(label), RESULT_OK);
    EXPECT_EQ(label, full);
    EXPECT_EQ(key.fileContent(0x5032)[127 + 32], 0);  // nothing written past the field

    key.sent.clear();
    // 33 characters exceed the 32-byte field and are refused before sending.
    EXPECT_EQ(device.writeKeyLabel(std::string(33, 'L')), RESULT_BAD_OPERATION);
    EXPECT_TRUE(key.sent.empty());
}

TEST_F(KeyDeviceTest, ALabelCutShortByTheFileEndIsNoLabel) {
    Bytes file = p2File();
    // The file ends one byte before the label field does, so the read fails and the string stays.
    file.resize(kKeyLabelOffset + kKeyLabelLength - 1);
    key.file(0x5032, file);
    std::string label = "untouched";
    EXPECT_EQ(device.readKeyLabel(label), RESULT_FAILED);
    EXPECT_EQ(label, "untouched");
}

TEST_F(KeyDeviceTest, LabelWriteRefusedByTheKey) {
    key.file(0x5032, p2File());
    key.script("00 D6 00 7F", {{{}, 0x6982}});
    // The key's 0x6982 on the write maps to a general failure.
    EXPECT_EQ(device.writeKeyLabel("NEW"), RESULT_FAILED);
}

// ---- signing -------------------------------------------------------------------------------------

TEST_F(KeyDeviceTest, OnKeySigningEnvironmentByHashCode) {
    struct Case {
        std::int64_t hash;
        const char* environment;  // empty: refused before anything is sent
    };
    const Case cases[] = {
        {kHashSha1, "80 22 41 AA 02 04 E1"},
        {kHashSm3, "80 22 41 AA 02 04 E7"},
        {kHashSha256, "80 22 41 AA 02 04 E2"},
        {kHashMd5, ""},
        {kHashRaw, ""},
        {0x104, ""},
        {0, ""},
    };
    // The environment and data commands both succeed, so only the hash code decides the outcome.
    key.script("80 22 41 AA", {{}});
    key.script("80 2A FF 9A", {{}});
    for (const Case& c : cases) {
        key.sent.clear();
        const KeyErrorCode code = device.signOnKey(array({1, 2, 3}), 0x104, c.hash);
        // An empty environment string marks the cases refused before sending.
        if (*c.environment == 0) {
            EXPECT_EQ(code, RESULT_BAD_MECHANISM) << std::hex << c.hash;
            EXPECT_TRUE(key.sent.empty());
        } else {
            EXPECT_EQ(code, RESULT_OK) << std::hex << c.hash;
            // The data goes out in one command after a length byte: 80 2A FF 9A 03, then 01 02 03.
            EXPECT_EQ(key.sent, (std::vector<Bytes>{hex(c.environment), hex("80 2A FF 9A 03 01 02 03")}));
        }
    }
}

TEST_F(KeyDeviceTest, OnKeySigningRefusals) {
    key.script("80 22 41 AA", {{{}, 0x6985}});
    // The same 0x6985 on the environment maps by hash: RESULT_SM2_REFUSED for SM3,
    // RESULT_NOT_ALLOWED for SHA-1.
    EXPECT_EQ(device.signOnKey(array({1}), 4, kHashSm3), RESULT_SM2_REFUSED);
    EXPECT_EQ(device.signOnKey(array({1}), 4, kHashSha1), RESULT_NOT_ALLOWED);
}

TEST_F(KeyDeviceTest, RawOperationNeedsTheKeysLength) {
    struct Case {
        std::int64_t kind;
        std::size_t length;
        bool sent;
    };
    // The data length must equal the kind's key length, 128, 256 or 64 bytes; a mismatch or an
    // unknown kind is refused with nothing sent and the output untouched.
    const Case cases[] = {
        {kKeyKindRsa1024, 128, true},
        {kKeyKindRsa2048, 256, true},
        {kKeyKindSm2, 64, true},
        {kKeyKindRsa2048, 128, false},
        {kKeyKindRsa1024, 127, false},
        {kKeyKindSm2, 0, false},
        {3, 128, false},
        {-1, 64, false},
    };
    key.script("80 22 41 B8", {{}});
    key.script("80 2A 80 86", {{hex("0A 0B")}});
    for (const Case& c : cases) {
        key.sent.clear();
        ByteArray signature = array({1});
        const KeyErrorCode code = device.signData(ByteArray(u8{0x42}, static_cast<u32>(c.length)), c.kind, 2,
                                                  kHashRaw, "", signature);
        if (c.sent) {
            EXPECT_EQ(code, RESULT_OK) << c.kind << "/" << c.length;
            EXPECT_EQ(bytes(signature), hex("0A 0B"));
            // Exactly one environment command goes out, with one data byte.
            EXPECT_EQ(key.sentWith("80 22 41 B8"), (std::vector<Bytes>{hex("80 22 41 B8 01 02")}));
        } else {
            EXPECT_EQ(code, RESULT_BAD_OPERATION) << c.kind << "/" << c.length;
            EXPECT_EQ(bytes(signature), Bytes{1});
            EXPECT_TRUE(key.sent.empty());
        }
    }
}

TEST_F(KeyDeviceTest, HostHashedSigningSendsTheDigest) {
    // Published digests of "abc".
    struct Case {
        std::int64_t hash;
        const char* environment;
        const char* digest;
    };
    const Case cases[] = {
        {kHashSha1, "80 22 41 B6 02 01 E1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kHashMd5, "80 22 41 B6 02 01 E0", "900150983cd24fb0d6963f7d28e17f72"},
        {kHashSha256, "80 22 41 B6 02 01 E2",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    key.script("80 22 41 B6", {{}});
    // The signing command answers 51 52, which is handed out as the signature.
    key.script("80 2A 9E 9A", {{hex("51 52")}});
    for (const Case& c : cases) {
        key.sent.clear();
        ByteArray signature;
        EXPECT_EQ(device.signData(ByteArray("abc"), kKeyKindRsa1024, 1, c.hash, "ignored", signature),
                  RESULT_OK);
        EXPECT_EQ(bytes(signature), hex("51 52"));
        const Bytes digest = hex(c.digest);
        Bytes pso = hex("80 2A 9E 9A");
        pso.push_back(static_cast<std::uint8_t>(digest.size()));
        pso.insert(pso.end(), digest.begin(), digest.end());
        // The data command carries the host-computed digest after its length byte, 20, 16 or 32
        // bytes; the text argument changes nothing that is sent.
        EXPECT_EQ(key.sent, (std::vector<Bytes>{hex(c.environment), pso})) << std::hex << c.hash;
    }
}

TEST_F(KeyDeviceTest, HostHashedSigningHandsOutWhatTheCommandGave) {
    key.script("80 22 41 B6", {{}});
    key.script("80 2A 9E 9A", {{{}, 0x6982}});
    ByteArray signature = array({1, 2});
    EXPECT_EQ(device.signData(ByteArray("abc"), 0, 1, kHashSha256, "", signature), RESULT_FAILED);
    EXPECT_TRUE(signature.isEmpty());  // the command ran: its (empty) output is handed out

    key.sent.clear();
    signature = array({1, 2});
    // An unknown hash code is refused before sending and the old output stays.
    EXPECT_EQ(device.signData(ByteArray("abc"), 0, 1, 0x104, "", signature), RESULT_BAD_MECHANISM);
    EXPECT_EQ(bytes(signature), (Bytes{1, 2}));
    EXPECT_TRUE(key.sent.empty());

    key.script("80 B1 02 04", {{{}, 0x6A88}});  // SM2 without a public key: nothing signed
    EXPECT_EQ(device.signData(ByteArray("abc"), 2, 4, kHashSm3, "", signature), RESULT_BAD_OPERATION);
    // A 40-byte public key reply also stops the SM3 path before any environment command.
    key.script("80 B1 02 04", {{Bytes(40, 1)}});
    EXPECT_EQ(device.signData(ByteArray("abc"), 2, 4, kHashSm3, "", signature), RESULT_FAILED);
    EXPECT_TRUE(key.sentWith("80 22 41 B6").empty());
}

// ---- host digests --------------------------------------------------------------------------------

TEST(KeyDeviceDigest, PublishedVectors) {
    struct Case {
        std::int64_t hash;
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {kHashSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kHashSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {kHashMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {kHashMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {kHashSm3, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {kHashSm3, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {kHashSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kHashSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const Case& c : cases) {
        ByteArray digest;
        // digestData is static and needs no key or session.
        EXPECT_EQ(VOKTKeyDevice::digestData(ByteArray(c.message), c.hash, digest), RESULT_OK);
        EXPECT_EQ(bytes(digest), hex(c.digest)) << std::hex << c.hash << " " << c.message;
    }
}

TEST(KeyDeviceDigest, UnknownHashCodeGivesNoDigest) {
    for (std::int64_t code : {kHashRaw, std::int64_t{0x104}, std::int64_t{0x106}, std::int64_t{-1}}) {
        // kHashRaw has no digest either; the output is cleared rather than kept.
        ByteArray digest = array({1, 2, 3});
        EXPECT_EQ(VOKTKeyDevice::digestData(ByteArray("abc"), code, digest), RESULT_BAD_MECHANISM);
        EXPECT_TRUE(digest.isEmpty());
    }
}

// ---- localized texts -----------------------------------------------------------------------------

TEST(KeyDeviceLocalizedString, ChineseTableOfTheBundleOrTheKeyItself) {
    char pattern[] = "/tmp/vokt-l10n-XXXXXX";
    // mkdtemp replaces the X's with a unique name; the checks below are EXPECTs, so the removal at
    // the end still runs.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path bundle = pattern;
    auto table = [&](const std::string& lproj, const std::string& content) {
        std::filesystem::create_directories(bundle / lproj);
        std::ofstream(bundle / lproj / "Localizable.strings") << content;
    };
    // Only zh-Hans.lproj/Localizable.strings is consulted: a missing bundle, an English-only
    // bundle or a missing entry each return the key itself, and comment lines in the table are
    // skipped.
    EXPECT_EQ(VOKTKeyDevice::localizedString("OK", (bundle / "missing").string()), "OK") << "no bundle";
    table("en.lproj", "\"OK\" = \"Okay\";");
    EXPECT_EQ(VOKTKeyDevice::localizedString("OK", bundle.string()), "OK") << "no Chinese localization";
    table("zh-Hans.lproj", "/* buttons */\n\"OK\" = \"确定\";\n");
    EXPECT_EQ(VOKTKeyDevice::localizedString("OK", bundle.string()), "确定");
    EXPECT_EQ(VOKTKeyDevice::localizedString("Cancel", bundle.string()), "Cancel") << "no entry";
    std::filesystem::remove_all(bundle);
}

}  // namespace
