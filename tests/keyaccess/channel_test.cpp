// The device channel and the secure channel against the virtual key behind a fake monitor, with
// hooks that forge or spoil what the key answers. Crypto is checked with OpenSSL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "keyaccess/securechannel.h"
#include "keysim/key_material.h"
#include "keysim/virtual_key.h"
#include "tests/keyaccess/channel_fake_monitor.h"
#include "tests/keyaccess/channel_openssl.h"

namespace {

using channel_test::Bytes;
using channel_test::FakeMonitor;
using channel_test::rev;
using channel_test::text;

// The handle the fake monitor hands out on every connect. Tests expect it in the session after a
// good open and still there after a failed set-up.
constexpr std::uint64_t kHandle = 7;
const Bytes kChannelKey = text("CHANNEL-KEY-0123");
const std::string kEntry("3VOKT ZORV UKEY 02");

// Copies exactly length() bytes into a vector, so gtest can compare and print them against OpenSSL
// results.
Bytes bytes(const ByteArray& b) {
    return Bytes(b.data(), b.data() + b.length());
}
ByteArray array(const Bytes& b) {
    return ByteArray(b.data(), static_cast<u32>(b.size()));
}
// Takes a by value and returns the grown copy, so callers can nest cat calls without touching
// their inputs.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Clamps n to the size, so a prefix check on a short APDU gives the whole APDU instead of reading
// past its end. For example, startOf({0x80}, 4) is {0x80}.
Bytes startOf(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}
const Bytes kOkSw = {0x90, 0x00};

// The working key rev(K1) as the session holds it in two halves.
Bytes workingKey(const VOKTDeviceSession& s) {
    // Unmasks with a byte-by-byte XOR of the two stored halves. The opening test shows the mask is
    // rev(K2), so the result is rev(K1) even though neither stored field equals it. The indexing
    // assumes both fields hold at least 16 bytes, so call this only on an established secure
    // session.
    Bytes key(16);
    for (int i = 0; i < 16; ++i) {
        key[i] = s.maskedSessionKey()[i] ^ s.sessionKeyMask()[i];
    }
    return key;
}

// The virtual key behind a fake monitor. A hook sees every APDU the monitor is asked to carry and
// may answer in the key's place.
class Channel : public ::testing::Test {
  protected:
    using Hook = std::function<std::optional<Bytes>(const Bytes& apdu)>;

    // The shared session outlives every test, so it is reset first. A fresh monitor is then built
    // over a key with the default profile.
    void SetUp() override {
        session()->reset(true);
        makeMonitor({});
    }
    void TearDown() override {
        // Clears the settings some cases set, so an assertion that leaves a loop early cannot
        // carry another maker modulus or prefix into later tests.
        unsetenv(kMakerModulusSetting);
        unsetenv(kEncKeyPrefixSetting);
        session()->reset(true);
    }

    void makeMonitor(keysim::KeyProfile profile) {
        // Drops the old monitor before key_ is replaced, because its serve callback reaches the
        // key through this.
        monitor_.reset();
        key_ = std::make_unique<keysim::VirtualKey>(profile);
        monitor_ = std::make_unique<FakeMonitor>(
            [this](std::uint32_t msgid, const Bytes& body) { return serve(msgid, body); });
    }

    // Every message the fixture knows is answered with the same fixed header text followed by that
    // message's data. An unknown message id gets an empty reply.
    FakeMonitor::Reply serve(std::uint32_t msgid, const Bytes& body) {
        auto ok = [](const Bytes& rest) { return FakeMonitor::Reply{cat(text("00036864"), rest), false}; };
        switch (msgid) {
            case kMsgListReaders:
                return ok(listReply_);
            case kMsgConnect:
                return ok(text("0000000" + std::to_string(kHandle)));
            case kMsgDisconnect:
                return ok({});
            case kMsgGetChannelKey:
                return ok(kChannelKey);
            case kMsgTransmit: {
                // The first 12 bytes of a transmit request come before the APDU and are dropped.
                // Each APDU is recorded before the hook sees it, so forged replies are counted in
                // sent_ too.
                Bytes apdu(body.begin() + 12, body.end());
                sent_.push_back(apdu);
                // A hook that returns nullopt lets the virtual key answer, so a hook only has to
                // match the commands it forges.
                std::optional<Bytes> answer = hook_ ? hook_(apdu) : std::nullopt;
                Bytes response = answer ? *answer : key_->execute(apdu);
                char m[8];
                // The response length goes first as four decimal digits, so a bare 2-byte status
                // word is sent as "0002" followed by its two bytes.
                std::snprintf(m, sizeof m, "%04zu", response.size());
                return ok(cat(text(m), response));
            }
            default:
                return {};
        }
    }

    // Every test works on this one session object taken from the channel, which is why SetUp and
    // TearDown both reset it.
    static VOKTDeviceSession* session() { return VOKTDeviceChannel::sharedDeviceSession(); }

    // Stops with openDevice's status when it is not 0x9000. Otherwise the returned session must be
    // the shared one, and the secure session is opened on it.
    int open() {
        VOKTDeviceSession* s = nullptr;
        int status = VOKTDeviceChannel::openDevice(ByteArray(kEntry.c_str()), s);
        if (status != 0x9000) {
            return status;
        }
        EXPECT_EQ(s, session());
        return VOKTDeviceChannel::openSecureSession(s, ByteArray(kEntry.c_str()), ByteArray());
    }

    int transmit(const Bytes& apdu, ByteArray& response) {
        return VOKTDeviceChannel::transmit(session(), array(apdu), response);
    }

    // A response enciphered for the channel, as the key would send it.
    Bytes sealed(const Bytes& plainWithSw) {
        // Enciphers with PKCS#5 padding under the session's current working key and appends a
        // clear 9000, the shape the client strips and deciphers. The tdes result is dereferenced
        // unchecked, so a secure session must already be established.
        return cat(*channel_test::tdes(workingKey(*session()), plainWithSw, true, true), kOkSw);
    }

    // Counts recorded APDUs that begin with prefix. Because startOf clamps, an APDU shorter than
    // the prefix never matches.
    int countSent(const Bytes& prefix) {
        int n = 0;
        for (const auto& a : sent_) {
            n += startOf(a, prefix.size()) == prefix ? 1 : 0;
        }
        return n;
    }

    TestDir dir_;
    std::unique_ptr<keysim::VirtualKey> key_;
    std::unique_ptr<FakeMonitor> monitor_;
    Hook hook_;
    std::vector<Bytes> sent_;
    // The monitor's list reply is a header followed by the single entry name with its terminating
    // zero. The listing test replaces it to announce a different count.
    Bytes listReply_ = cat(text("00010019"), cat(text(kEntry), {0}));
};

const keysim::KeyMaterial& material() {
    return keysim::KeyMaterial::instance();
}

TEST_F(Channel, OpeningSetsUpTheChannelAndReadsTheModulus) {
    ASSERT_EQ(open(), 0x9000);
    VOKTDeviceSession* s = session();
    EXPECT_EQ(s->deviceHandle(), kHandle);
    EXPECT_EQ(s->secureMessaging(), 1);
    EXPECT_EQ(s->established(), 1);
    EXPECT_EQ(s->openPath(), "");  // emptied by the set-up
    // The session keeps only the first 128 bytes of the key's modulus, still least significant
    // byte first.
    EXPECT_EQ(bytes(s->publicKeyModulus()), startOf(material().channelModulusLsb(), 128));

    // K1 = SHA-1(prefix || A || CK), sent under A and kept reversed and masked.
    const Bytes k1 = startOf(
        channel_test::sha1(cat(cat(text(kEncKeyPrefix), material().channelModulusLsb()), kChannelKey)), 16);
    EXPECT_EQ(workingKey(*s), rev(k1));
    // The masked field itself must never hold the working key in the clear.
    EXPECT_NE(bytes(s->maskedSessionKey()), rev(k1));
    const Bytes k2 = startOf(
        channel_test::sha1(cat(cat(text(kEncKeyPrefix), material().makerSignatureLsb()), kChannelKey)), 16);
    EXPECT_EQ(bytes(s->sessionKeyMask()), rev(k2));

    // The first four APDUs come in a fixed order: the modulus read (P2 02), the signature read (P2
    // 01), the session key upload, and then the first wrapped command.
    ASSERT_GE(sent_.size(), 4u);
    EXPECT_EQ(sent_[0], (Bytes{0x80, 0x71, 0x00, 0x02, 0x80}));
    EXPECT_EQ(sent_[1], (Bytes{0x80, 0x71, 0x00, 0x01, 0x80}));
    // Length is the 5-byte header plus a 128-byte RSA block. The block is reversed before
    // decryption because the key takes it least significant byte first.
    ASSERT_EQ(sent_[2].size(), 133u);
    EXPECT_EQ(startOf(sent_[2], 5), (Bytes{0x80, 0x72, 0x00, 0x00, 0x80}));
    auto sessionKey =
        channel_test::rsaDecrypt(material().channelKey(), rev(Bytes(sent_[2].begin() + 5, sent_[2].end())));
    ASSERT_TRUE(sessionKey);
    EXPECT_EQ(*sessionKey, k1);
    EXPECT_EQ(sent_[3][1], 0x74);  // the modulus read already travels wrapped
}

TEST_F(Channel, ASixteenByteApduIsWrappedAsTwentyFourEncipheredBytes) {
    ASSERT_EQ(open(), 0x9000);
    // A SELECT header that declares 11 data bytes, filled out to 16 bytes with 0x3F.
    Bytes apdu = {0x00, 0xA4, 0x00, 0x00, 0x0B};
    apdu.resize(16, 0x3F);
    ByteArray response("untouched");
    sent_.clear();
    const int status = transmit(apdu, response);
    EXPECT_EQ(status, 0x6700);  // the key's own word (SELECT takes 2 bytes), deciphered
    ASSERT_EQ(sent_.size(), 1u);
    // 16 bytes are two whole blocks, so PKCS#5 adds a full block of eight 0x08 bytes. That gives
    // 24 enciphered bytes, hence Lc 0x18, and 29 bytes with the 5-byte header.
    ASSERT_EQ(sent_[0].size(), 29u);
    EXPECT_EQ(startOf(sent_[0], 5), (Bytes{0x80, 0x74, 0x00, 0x00, 0x18}));
    auto plain =
        channel_test::tdes(workingKey(*session()), Bytes(sent_[0].begin() + 5, sent_[0].end()), false, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, cat(apdu, Bytes(8, 0x08)));

    // A command that answers data: the data arrive deciphered, without the status word.
    ASSERT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x10}, response), 0x9000);
    EXPECT_EQ(response.length(), 16u);
}

TEST_F(Channel, AKeyWithoutSecureChannelIsUsedPlainly) {
    keysim::KeyProfile profile;
    profile.secureChannel = false;
    makeMonitor(profile);
    // Only this exact command is refused with 6D00. Open must still succeed, so the refusal has to
    // be tolerated on the plain path.
    hook_ = [](const Bytes& a) {
        return a == Bytes{0x80, 0xB1, 0x02, 0x62, 0x00} ? std::optional<Bytes>({0x6D, 0x00}) : std::nullopt;
    };
    ASSERT_EQ(open(), 0x9000);
    EXPECT_EQ(session()->secureMessaging(), 0);
    EXPECT_EQ(session()->established(), 1);
    EXPECT_TRUE(session()->publicKeyModulus().isEmpty());
    EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
    // A key without a secure channel never causes the channel key to be fetched from the monitor.
    EXPECT_EQ(monitor_->count(kMsgGetChannelKey), 0);

    sent_.clear();
    ByteArray response;
    const Bytes probe = {0x00, 0x84, 0x00, 0x00, 0x10};
    ASSERT_EQ(transmit(probe, response), 0x9000);
    EXPECT_EQ(response.length(), 16u);
    ASSERT_EQ(sent_.size(), 1u);
    // The probe travels byte for byte as given, with no 80 74 wrapper around it.
    EXPECT_EQ(sent_[0], probe);
}

TEST_F(Channel, SetUpFailuresStopBeforeTheChannelKeyAndLeaveNoKeys) {
    // Flips one hex digit of the maker modulus, so the key's genuine signature no longer verifies
    // under the configured modulus.
    std::string otherModulus = keysim::makerModulusHexLsbFirst();
    otherModulus[10] = otherModulus[10] == '0' ? '1' : '0';
    // Each case arranges one fault, and open must then fail with the given status.
    // channelKeyFetched is true only where the failure comes after the channel key has been
    // fetched.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Hook hook;
        int status;
        bool channelKeyFetched;
    } cases[] = {
        {"forged maker signature", [] {},
         [](const Bytes& a) -> std::optional<Bytes> {
             if (startOf(a, 4) != Bytes{0x80, 0x71, 0x00, 0x01}) {
                 return std::nullopt;
             }
             Bytes b = cat(material().makerSignatureLsb(), kOkSw);
             // Flips a single bit of the genuine signature, so only the verification step can
             // fail.
             b[17] ^= 0x01;
             return b;
         },
         kChannelSetupFailed, false},
        {"another maker", [&] { setenv(kMakerModulusSetting, otherModulus.c_str(), 1); }, nullptr,
         kChannelSetupFailed, false},
        {"maker modulus not hex", [] { setenv(kMakerModulusSetting, std::string(256, 'g').c_str(), 1); },
         nullptr, kChannelSetupFailed, false},
        {"prefix not 16 characters", [] { setenv(kEncKeyPrefixSetting, "SHORT", 1); }, nullptr,
         kChannelSetupFailed, false},
        {"key modulus of 127 bytes", [] {},
         [](const Bytes& a) -> std::optional<Bytes> {
             if (startOf(a, 4) != Bytes{0x80, 0x71, 0x00, 0x02}) {
                 return std::nullopt;
             }
             // One byte short of the 128 bytes the set-up needs.
             return cat(startOf(material().channelModulusLsb(), 127), kOkSw);
         },
         kChannelSetupFailed, false},
        {"modulus read refused", [] {},
         [](const Bytes& a) -> std::optional<Bytes> {
             return startOf(a, 4) == Bytes{0x80, 0x71, 0x00, 0x02} ? std::optional<Bytes>({0x6A, 0x86})
                                                                   : std::nullopt;
         },
         kChannelSetupFailed, false},
        {"signature read refused", [] {},
         [](const Bytes& a) -> std::optional<Bytes> {
             // Here the key's own status word comes back unchanged, while a refused modulus read
             // maps to kChannelSetupFailed.
             return startOf(a, 4) == Bytes{0x80, 0x71, 0x00, 0x01} ? std::optional<Bytes>({0x6A, 0x88})
                                                                   : std::nullopt;
         },
         0x6A88, false},
        {"session key refused", [] {},
         [](const Bytes& a) -> std::optional<Bytes> {
             // Refuses the session key upload. The channel key was already fetched to derive K1,
             // so this is the one case that expects a fetch.
             return startOf(a, 2) == Bytes{0x80, 0x72} ? std::optional<Bytes>({0x6A, 0x80}) : std::nullopt;
         },
         0x6A80, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh key and monitor per case keep the message counts at zero. The session is not
        // reset here, so each case also shows that a failed open clears whatever it set.
        makeMonitor({});
        c.arrange();
        hook_ = c.hook;
        EXPECT_EQ(open(), c.status);
        EXPECT_EQ(monitor_->count(kMsgGetChannelKey), c.channelKeyFetched ? 1 : 0);
        EXPECT_EQ(session()->established(), 0);
        EXPECT_EQ(session()->secureMessaging(), 0);
        EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
        EXPECT_TRUE(session()->sessionKeyMask().isEmpty());
        EXPECT_TRUE(session()->publicKeyModulus().isEmpty());
        EXPECT_EQ(session()->deviceHandle(), kHandle);
        unsetenv(kMakerModulusSetting);
        unsetenv(kEncKeyPrefixSetting);
        // The hook is cleared so the next case starts with the key answering everything.
        hook_ = nullptr;
    }
}

TEST_F(Channel, ThePublicKeyReadNeedsExactly132Bytes) {
    struct Case {
        const char* name;
        std::function<Bytes()> plainReply;  // data and status word, before enciphering
        int status;
        bool modulus;
    } cases[] = {
        {"132 bytes", nullptr, 0x9000, true},
        {"128 bytes", [] { return cat(startOf(material().channelModulusLsb(), 128), kOkSw); }, -1, false},
        {"unknown command",
         [] {
             return Bytes{0x6D, 0x00};
         },
         0x9000, false},
        {"refused",
         [] {
             return Bytes{0x6A, 0x88};
         },
         0x6A88, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset each round, because the previous case left an established channel behind.
        session()->reset(true);
        makeMonitor({});
        int wrapped = 0;
        hook_ = [&](const Bytes& a) -> std::optional<Bytes> {
            // Forges only the first wrapped command, which is the public key read; later wrapped
            // commands go to the key. Testing a[1] first keeps plain set-up commands from
            // advancing the counter.
            if (a[1] != 0x74 || ++wrapped != 1 || !c.plainReply) {
                return std::nullopt;
            }
            return sealed(c.plainReply());
        };
        EXPECT_EQ(open(), c.status);
        EXPECT_EQ(session()->publicKeyModulus().length(), c.modulus ? 128u : 0u);
        // In every case the open leaves the channel established.
        EXPECT_EQ(session()->secureMessaging(), 1);  // the channel stays
        hook_ = nullptr;
    }
}

TEST_F(Channel, Sw61IsFollowedByAPlainFiveByteGetResponse) {
    ASSERT_EQ(open(), 0x9000);
    // For length 5 the APDU is the header with Lc 0. For 200 it carries Lc 195 and 195 bytes of
    // 0x55.
    for (std::size_t length : {5u, 200u}) {
        SCOPED_TRACE(length);
        Bytes apdu = {0x80, 0x2A, 0x9E, 0x9A};
        if (length > 4) {
            apdu.push_back(static_cast<u8>(length - 5));
            apdu.resize(length, 0x55);
        }
        const Bytes data = text("sixteen bytes!!!");
        hook_ = [&](const Bytes& a) -> std::optional<Bytes> {
            // Every wrapped command gets 61 10. Anything else, here only the GET RESPONSE, gets
            // the sealed data.
            if (a[0] == 0x80 && a[1] == 0x74) {
                return Bytes{0x61, 0x10};
            }
            return sealed(cat(data, kOkSw));
        };
        sent_.clear();
        ByteArray response;
        EXPECT_EQ(transmit(apdu, response), 0x9000);
        EXPECT_EQ(bytes(response), data);
        ASSERT_EQ(sent_.size(), 2u);
        // The GET RESPONSE goes out unwrapped and asks for the 0x10 bytes that 61 10 announced.
        EXPECT_EQ(sent_[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
    }

    // A key that never stops asking is not followed for ever.
    hook_ = [](const Bytes&) { return std::optional<Bytes>({0x61, 0x08}); };
    sent_.clear();
    ByteArray response;
    EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x10}, response), -1);
    // The client gives up with -1, and the test allows at most 20 APDUs before that.
    EXPECT_LE(sent_.size(), 20u);
}

TEST_F(Channel, SecureResponsesThatDoNotDecipherCleanlyFail) {
    ASSERT_EQ(open(), 0x9000);
    const Bytes key = workingKey(*session());
    // Enciphers one block without padding, so each case decides exactly which padding bytes the
    // client finds after deciphering.
    auto enciphered = [&](Bytes block) { return cat(*channel_test::tdes(key, block, true, false), kOkSw); };
    struct Case {
        const char* name;
        std::function<Bytes()> reply;
        int status;
    } cases[] = {
        {"error word outside",
         [] {
             return Bytes{0x6A, 0x82};
         },
         0x6A82},
        {"last byte 0",
         [&] {
             // A final byte of 0 (or 9, below) cannot be a padding length inside one 8-byte block,
             // so both must be rejected.
             return enciphered({1, 2, 3, 4, 5, 0x90, 0x00, 0x00});
         },
         -1},
        {"last byte 9",
         [&] {
             return enciphered({1, 2, 3, 4, 5, 0x90, 0x00, 0x09});
         },
         -1},
        {"one byte left",
         [&] {
             // Padding of 7 is well formed but leaves one byte, too few for a status word.
             return enciphered({0x90, 7, 7, 7, 7, 7, 7, 7});
         },
         -1},
        {"not a whole block", [] { return Bytes{1, 2, 3, 4, 5, 6, 7, 0x90, 0x00}; }, -1},
        {"status word alone", [] { return kOkSw; }, -1},
        {"one byte", [] { return Bytes{0x90}; }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hook_ = [&](const Bytes&) { return std::optional<Bytes>(c.reply()); };
        ByteArray response("untouched");
        // On every failure the response must stay exactly as it was.
        EXPECT_EQ(transmit({0x00, 0x84, 0x00, 0x00, 0x10}, response), c.status);
        EXPECT_EQ(response, ByteArray("untouched"));
    }
}

TEST_F(Channel, ALiveSessionIsReusedAndADeadOneReopenedOnce) {
    ASSERT_EQ(open(), 0x9000);
    const Bytes masked = bytes(session()->maskedSessionKey());
    VOKTDeviceSession* s = nullptr;
    // A live session is reported as kSessionReused rather than 0x9000, and it keeps the same
    // masked key.
    EXPECT_EQ(VOKTDeviceChannel::openDevice(ByteArray(kEntry.c_str()), s), kSessionReused);
    EXPECT_EQ(s, session());
    EXPECT_EQ(bytes(session()->maskedSessionKey()), masked);
    // Only the two reads from the first set-up are counted, so no second set-up was started.
    EXPECT_EQ(countSent({0x80, 0x71}), 2);  // no new channel
    EXPECT_EQ(monitor_->count(kMsgConnect), 2);

    // The key lost the channel (another host replaced it): the probe fails, the key is reopened.
    hook_ = [](const Bytes& a) { return a[1] == 0x74 ? std::optional<Bytes>({0x69, 0x88}) : std::nullopt; };
    EXPECT_EQ(VOKTDeviceChannel::openDevice(ByteArray(kEntry.c_str()), s), 0x9000);
    // Two more connects and one disconnect are expected. The session is cleared but keeps the
    // entry path for the next open.
    EXPECT_EQ(monitor_->count(kMsgConnect), 4);
    EXPECT_EQ(monitor_->count(kMsgDisconnect), 1);
    EXPECT_EQ(session()->established(), 0);
    EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
    EXPECT_EQ(session()->openPath(), kEntry);
    hook_ = nullptr;
    // With the hook gone, a channel can be set up again on the reopened key.
    EXPECT_EQ(VOKTDeviceChannel::openSecureSession(s, ByteArray(kEntry.c_str()), ByteArray()), 0x9000);
}

// The storage of each key field, to look at after the field has been given up.
struct Storage {
    // Keeps the buffer pointer and capacity, so zero() checks every allocated byte, including any
    // past the field's length.
    const u8* data;
    u32 capacity;
    bool zero() const {
        return std::all_of(data, data + capacity, [](u8 b) { return b == 0; });
    }
};

// Must be taken while the fields are filled, because the test reads the same buffers again after
// they have been cleared.
std::vector<Storage> keyStorage(VOKTDeviceSession& s) {
    return {{s.maskedSessionKey().data(), s.maskedSessionKey().capacity()},
            {s.sessionKeyMask().data(), s.sessionKeyMask().capacity()},
            {s.publicKeyModulus().data(), s.publicKeyModulus().capacity()}};
}

TEST_F(Channel, KeyMaterialIsWipedOnCloseAndOnAFailedSetUp) {
    ASSERT_EQ(open(), 0x9000);
    auto storage = keyStorage(*session());
    for (const auto& st : storage) {
        // Each buffer must hold something first, otherwise the zero checks below would prove
        // nothing.
        ASSERT_FALSE(st.zero());
    }
    EXPECT_EQ(VOKTDeviceChannel::closeDevice(session()), 0x9000);
    for (const auto& st : storage) {
        EXPECT_TRUE(st.zero());
    }
    EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
    EXPECT_TRUE(session()->sessionKeyMask().isEmpty());
    EXPECT_EQ(session()->deviceHandle(), kNoDeviceHandle);

    // A second set-up on a live channel that fails leaves none of the old keys behind.
    ASSERT_EQ(open(), 0x9000);
    storage = keyStorage(*session());
    hook_ = [](const Bytes& a) {
        return startOf(a, 2) == Bytes{0x80, 0x72} ? std::optional<Bytes>({0x6A, 0x80}) : std::nullopt;
    };
    // Calls establishChannel directly on the live session. The failing upload must also wipe the
    // keys of the earlier channel.
    EXPECT_EQ(VOKTDeviceChannel::establishChannel(session(), ByteArray(kEntry.c_str())), 0x6A80);
    for (const auto& st : storage) {
        EXPECT_TRUE(st.zero());
    }
    EXPECT_EQ(session()->established(), 0);
    EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
}

TEST_F(Channel, ClosingWithoutAnOpenKeyResetsAndFails) {
    // Fakes an established session holding a key but no device handle, since SetUp reset the
    // session.
    session()->setEstablished(1);
    session()->setMaskedSessionKey(ByteArray("0123456789abcdef"));
    EXPECT_NE(VOKTDeviceChannel::closeDevice(session()), 0x9000);
    EXPECT_EQ(monitor_->count(kMsgDisconnect), 0);  // the all-ones handle is never sent
    EXPECT_EQ(session()->established(), 0);
    EXPECT_TRUE(session()->maskedSessionKey().isEmpty());
}

TEST_F(Channel, ListingPacksTheEntriesTheMonitorAnnounced) {
    ByteArray list("stale");
    int count = -1;
    ASSERT_EQ(VOKTDeviceChannel::listDevices(list, count), 0x9000);
    EXPECT_EQ(count, 1);
    // The packed list holds each entry name followed by its zero.
    EXPECT_EQ(bytes(list), cat(text(kEntry), {0}));

    listReply_ = cat(text("00020019"), cat(text(kEntry), {0}));  // two announced, one there
    // When the announcement and the entries disagree, listing fails with count 0 and an emptied
    // list rather than the old contents.
    EXPECT_EQ(VOKTDeviceChannel::listDevices(list, count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(list.isEmpty());

    EXPECT_TRUE(VOKTDeviceChannel::VK_JudgeExistService());
    monitor_.reset();
    // Without a monitor the service check is false and listing fails.
    EXPECT_FALSE(VOKTDeviceChannel::VK_JudgeExistService());
    EXPECT_EQ(VOKTDeviceChannel::listDevices(list, count), -1);
}

// ---- the plain functions ---------------------------------------------------------------------------

TEST(ChannelFunctions, HexTextToBytes) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"00ff7A", {0x00, 0xFF, 0x7A}},
        {"abc", {0x0A, 0xBC}},  // odd length: a 0 in front
        {"zz", {static_cast<u8>((35 * 16 + 35) % 256)}},
        {"-1", {0x01}},  // anything else counts 0
        {"", {}},
    };
    // The cases expect any character besides the hex digits to count 0, and 'z' to count 35, so
    // "zz" gives (35*16+35) mod 256 = 0x53.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        u8 out[128];
        const u32 n = HexToBytes(c.text, static_cast<u32>(std::strlen(c.text)), out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes);
    }
    // The built-in maker modulus text must equal the virtual key's modulus written least
    // significant byte first.
    EXPECT_EQ(std::string(kMakerModulus), keysim::makerModulusHexLsbFirst());
}

TEST(ChannelFunctions, Padding) {
    struct Case {
        u32 length;
        u32 pkcs5;
        u32 remainder;
    } cases[] = {{0, 8, 8}, {1, 8, 2}, {7, 8, 14}, {8, 16, 16}, {13, 16, 18}, {16, 24, 24}};
    // The table expects PadTo8 to follow PKCS#5, always adding 1 to 8 bytes. It expects
    // PadRemainder8 to add length mod 8 bytes, or 8 when the length is a multiple of 8, so 13
    // gives 13+5 = 18 and 1 gives 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ByteArray a(static_cast<u8>(0xAA), c.length);
        ByteArray b(static_cast<u8>(0xAA), c.length);
        EXPECT_EQ(PadTo8(a), static_cast<int>(c.pkcs5));
        EXPECT_EQ(PadRemainder8(b), static_cast<int>(c.remainder));
        // Only a's added bytes are checked: each equals the count added, so length 13 gets three
        // bytes of 3.
        const u8 pad = static_cast<u8>(c.pkcs5 - c.length);
        for (u32 i = c.length; i < c.pkcs5; ++i) {
            EXPECT_EQ(a[i], pad);
        }
    }
}

TEST(ChannelFunctions, SecureMessagesMatchOpenSsl) {
    const Bytes key = text("0123456789ABCDEF");
    // The lengths cover empty input, the sides of each block boundary, and a long message of 247
    // bytes.
    for (std::size_t length : {0u, 1u, 7u, 8u, 15u, 16u, 247u}) {
        SCOPED_TRACE(length);
        Bytes message(length);
        for (std::size_t i = 0; i < length; ++i) {
            message[i] = static_cast<u8>(i * 7 + 1);
        }
        ByteArray buffer = array(message);
        ByteArray out;
        const int n = SecureMessageEncrypt(buffer, out, array(key));
        auto expected = channel_test::tdes(key, message, true, true);
        ASSERT_TRUE(expected);
        // Both length and bytes must match OpenSSL's PKCS#5 two-key triple DES in ECB mode. For
        // example, 7 bytes become 8 and 8 become 16.
        EXPECT_EQ(n, static_cast<int>(expected->size()));
        EXPECT_EQ(bytes(out), *expected);

        ByteArray plain;
        // Deciphering strips the padding and returns the original length.
        EXPECT_EQ(SecureMessageDecrypt(out, plain, array(key)), static_cast<int>(length));
        EXPECT_EQ(bytes(plain), message);
    }
    ByteArray out("kept");
    ByteArray buffer("x");
    // A key that is not 16 bytes fails with -1 and leaves out untouched.
    EXPECT_EQ(SecureMessageEncrypt(buffer, out, ByteArray("short key")), -1);
    EXPECT_EQ(out, ByteArray("kept"));
    ByteArray plain;
    // Ciphertext that is not a whole block, or is empty, is refused.
    EXPECT_EQ(SecureMessageDecrypt(ByteArray("seven b"), plain, array(key)), -1);
    EXPECT_EQ(SecureMessageDecrypt(ByteArray(), plain, array(key)), -1);
}

TEST(ChannelFunctions, MakerSignatureAndSessionKeyAgainstOpenSsl) {
    const ByteArray a = array(material().channelModulusLsb());
    const ByteArray b = array(material().makerSignatureLsb());
    u8 maker[128];
    // 256 hex characters decode to the 128-byte maker modulus.
    ASSERT_EQ(HexToBytes(kMakerModulus, 256, maker), 128u);
    const ByteArray makerModulus(maker, 128);
    EXPECT_TRUE(VerifyKeyCertificate(a, b, makerModulus));

    ByteArray forgedData(a);
    forgedData.setAt(0, a[0] ^ 1);
    ByteArray forgedSignature(b);
    forgedSignature.setAt(64, b[64] ^ 1);
    EXPECT_FALSE(VerifyKeyCertificate(forgedData, b, makerModulus));
    EXPECT_FALSE(VerifyKeyCertificate(a, forgedSignature, makerModulus));
    // Verifying against the key's own modulus instead of the maker's must fail.
    EXPECT_FALSE(VerifyKeyCertificate(a, b, a));
    EXPECT_FALSE(VerifyKeyCertificate(a, b.left(127), makerModulus));

    const Bytes k1 = text("session key 16 b");
    ByteArray wrapped;
    ASSERT_TRUE(WrapSessionKey(array(k1), a, wrapped));
    ASSERT_EQ(wrapped.length(), 128u);
    // Reversed because the wrapped block comes least significant byte first.
    auto opened = channel_test::rsaDecrypt(material().channelKey(), rev(bytes(wrapped)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, k1);
    ByteArray second;
    ASSERT_TRUE(WrapSessionKey(array(k1), a, second));
    EXPECT_NE(second, wrapped);  // fresh padding every time
    // A 100-byte modulus is refused outright.
    EXPECT_FALSE(WrapSessionKey(array(k1), a.left(100), second));
}

TEST(ChannelFunctions, SessionKeysAreTheStartOfSha1) {
    TestDir dir;
    const Bytes data = text("key data");
    ByteArray out;
    // The first argument makes no difference here. The hash input is the prefix, the data and the
    // channel key, in that order.
    EXPECT_TRUE(VOKTDeviceChannel::getEncKey(ByteArray("ignored"), array(kChannelKey), array(data), out));
    EXPECT_EQ(bytes(out), startOf(channel_test::sha1(cat(cat(text(kEncKeyPrefix), data), kChannelKey)), 16));
    // An empty channel key simply drops out of the hash input.
    EXPECT_TRUE(VOKTDeviceChannel::getEncKey(ByteArray(), ByteArray(), array(data), out));
    EXPECT_EQ(bytes(out), startOf(channel_test::sha1(cat(text(kEncKeyPrefix), data)), 16));

    // The setting replaces the built-in 16-character prefix.
    setenv(kEncKeyPrefixSetting, "ANOTHER-PREFIX16", 1);
    EXPECT_TRUE(VOKTDeviceChannel::getEncKey(ByteArray(), ByteArray(), array(data), out));
    EXPECT_EQ(bytes(out), startOf(channel_test::sha1(cat(text("ANOTHER-PREFIX16"), data)), 16));
    unsetenv(kEncKeyPrefixSetting);
}

}  // namespace
