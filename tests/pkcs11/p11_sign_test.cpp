// Signing through the module: the flow with its PIN sheet, alerts and confirmation window (scripted),
// the key's answers, signatures checked with OpenSSL against the certificates, and the module's
// behaviour under threads, C_Finalize and fork.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>

#include "keyaccess/keydevice.h"
#include "keyaccess/keylock.h"
#include "tests/pkcs11/p11_fixture.h"
#include "tests/support/keylock_files.h"

namespace {

using namespace p11_test;
using namespace std::chrono_literals;

constexpr CK_OBJECT_HANDLE kRsa2048Priv = 0x8000002;      // key 1
constexpr CK_OBJECT_HANDLE kRsaExchangePriv = 0x8000005;  // key 3, which does not sign
constexpr CK_OBJECT_HANDLE kRsa1024Priv = 0x8000008;      // key 2
constexpr CK_OBJECT_HANDLE kSm2Priv = 0x800000B;          // key 4
constexpr CK_OBJECT_HANDLE kSm2Cert = 0x800000C;

const std::string kWrongPinAlert9 = "安钥盾密码错误，请重新输入。\r\n再输错9次，安钥盾将被锁定。";

class P11Signing : public P11Module {
  protected:
    void SetUp() override {
        keysim::KeyProfile profile;
        profile.autoConfirmAfter = 0ms;
        start(profile);
    }

    CK_RV signInit(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
        CK_MECHANISM m{mechanism, nullptr, 0};
        return C_SignInit(h, &m, key);
    }
    CK_RV sign(CK_SESSION_HANDLE h, const Bytes& data, Bytes& signature) {
        signature.assign(512, 0);
        CK_ULONG len = signature.size();
        const CK_RV rv =
            C_Sign(h, const_cast<std::uint8_t*>(data.data()), data.size(), signature.data(), &len);
        signature.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    void pins(std::vector<std::optional<std::string>> answers) {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->pins.assign(answers.begin(), answers.end());
    }
    std::vector<std::string> alerts() {
        std::lock_guard<std::mutex> hold(script_->mutex);
        return script_->alerts;
    }
};

TEST_F(P11Signing, SignaturesVerifyAgainstTheCertificates) {
    const CK_SESSION_HANDLE h = openSession(true);
    const Bytes data = text("transfer 100.00 to account 6222 0000 1111");
    const struct {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        const EVP_MD* md;
        std::size_t length;
    } cases[] = {
        {CKM_SHA256_RSA_PKCS, kRsa2048Priv, EVP_sha256(), 256},
        {CKM_SHA256_RSA_PKCS, kRsa1024Priv, EVP_sha256(), 128},
        {CKM_SHA256_RSA_PKCS, kRsa1024Priv - 1, EVP_sha256(), 128},  // the public-key handle signs too
        {p11::CKM_VENDOR_SM2_SM3, kSm2Priv, EVP_sm3(), 64},
    };
    for (const auto& c : cases) {
        pins({kPin});
        ASSERT_EQ(signInit(h, c.mechanism, c.key), CKR_OK);
        CK_ULONG len = 0;
        ASSERT_EQ(C_Sign(h, const_cast<std::uint8_t*>(data.data()), data.size(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, c.length);
        Bytes signature;
        ASSERT_EQ(sign(h, data, signature), CKR_OK) << std::hex << c.key;
        EXPECT_EQ(signature.size(), c.length);
        const CK_OBJECT_HANDLE cert = (c.key - 0x8000001) / 3 * 3 + 0x8000003;
        Pkey pk = publicKeyOf(attribute(h, cert, CKA_VALUE));
        ASSERT_TRUE(pk);
        EXPECT_TRUE(verifies(pk.get(), c.md, data, signature)) << std::hex << c.key;
        Bytes again;
        EXPECT_EQ(sign(h, data, again), CKR_OPERATION_NOT_INITIALIZED);  // one signature per C_SignInit
    }
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(script_->lastTexts.title, "澄川银行安钥盾");
}

TEST_F(P11Signing, SignUpdateAndFinalSignTheGatheredParts) {
    const CK_SESSION_HANDLE h = openSession(true);
    const Bytes data = text("part one|part two");
    pins({kPin});
    ASSERT_EQ(signInit(h, p11::CKM_VENDOR_SM2_SM3, kSm2Priv), CKR_OK);
    std::uint8_t byte = 0;
    EXPECT_EQ(C_SignUpdate(h, &byte, 0), CKR_OK);  // an empty part adds nothing
    EXPECT_EQ(C_SignUpdate(h, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SignUpdate(0, &byte, 1), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(C_SignUpdate(h, const_cast<std::uint8_t*>(data.data()), 9), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h, const_cast<std::uint8_t*>(data.data()) + 9, data.size() - 9), CKR_OK);
    Bytes signature(64);
    CK_ULONG len = 10;
    EXPECT_EQ(C_SignFinal(h, signature.data(), &len), CKR_BUFFER_TOO_SMALL);  // the parts stay
    EXPECT_EQ(len, 64u);
    ASSERT_EQ(C_SignFinal(h, signature.data(), &len), CKR_OK);
    Pkey pk = publicKeyOf(attribute(h, kSm2Cert, CKA_VALUE));
    EXPECT_TRUE(verifies(pk.get(), EVP_sm3(), data, signature));
}

// Parts gathered for one signing never reach the next one, whichever call ended it.
TEST_F(P11Signing, PartsLeftByOneSigningAreNotSignedByTheNext) {
    const CK_SESSION_HANDLE h = openSession(true);
    const Bytes stale = text("stale part|");
    const Bytes data = text("the data");
    pins({kPin, kPin});
    ASSERT_EQ(signInit(h, p11::CKM_VENDOR_SM2_SM3, kSm2Priv), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h, const_cast<std::uint8_t*>(stale.data()), stale.size()), CKR_OK);
    Bytes signature;
    ASSERT_EQ(sign(h, data, signature), CKR_OK);  // C_Sign signs its own data alone
    Pkey pk = publicKeyOf(attribute(h, kSm2Cert, CKA_VALUE));
    EXPECT_TRUE(verifies(pk.get(), EVP_sm3(), data, signature));

    ASSERT_EQ(signInit(h, p11::CKM_VENDOR_SM2_SM3, kSm2Priv), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h, const_cast<std::uint8_t*>(data.data()), data.size()), CKR_OK);
    Bytes final(64);
    CK_ULONG len = final.size();
    ASSERT_EQ(C_SignFinal(h, final.data(), &len), CKR_OK);
    EXPECT_TRUE(verifies(pk.get(), EVP_sm3(), data, final));
}

// Data longer than the key path carries is refused whole, never cut; the call ends the signing
// before any window is shown and without reading the data.
TEST_F(P11Signing, DataBeyondWhatTheKeyPathCarriesIsRefused) {
    const CK_SESSION_HANDLE h = openSession(true);
    std::uint8_t abc[3] = {'a', 'b', 'c'};
    Bytes out(256);
    CK_ULONG len = out.size();
    // One byte past the most (0xFFFFFFFE), and lengths whose low 32 bits are short (0 and 3).
    for (const CK_ULONG tooLong : {CK_ULONG{0xFFFFFFFF}, CK_ULONG{1} << 32, (CK_ULONG{1} << 32) + 3}) {
        SCOPED_TRACE(tooLong);
        ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
        EXPECT_EQ(C_Sign(h, abc, tooLong, out.data(), &len), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(C_Sign(h, abc, 3, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
    // In parts the total counts: after three bytes, a part that takes it one past the most, to 2^32
    // (where 32 bits wrap to 0), or beyond.
    for (const CK_ULONG part : {CK_ULONG{0xFFFFFFFC}, CK_ULONG{0xFFFFFFFD}, (CK_ULONG{1} << 32) + 3}) {
        SCOPED_TRACE(part);
        ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
        ASSERT_EQ(C_SignUpdate(h, abc, 3), CKR_OK);
        EXPECT_EQ(C_SignUpdate(h, abc, part), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(C_SignFinal(h, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
    EXPECT_EQ(script_->pinSheets, 0);
}

TEST_F(P11Signing, SignInitChecks) {
    const CK_SESSION_HANDLE h = openSession(false);
    EXPECT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_OK);
    const struct {
        CK_SESSION_HANDLE session;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        CK_RV rv;
    } cases[] = {
        {h + 1, CKM_SHA256_RSA_PKCS, kRsa2048Priv, CKR_SESSION_HANDLE_INVALID},
        {h, CKM_RSA_PKCS, kRsa2048Priv, CKR_MECHANISM_INVALID},
        {h, CKM_SHA1_RSA_PKCS, kRsa2048Priv, CKR_MECHANISM_INVALID},  // the flow signs SHA-256 and SM3 only
        {h, CKM_SHA256_RSA_PKCS, 0x8000003, CKR_KEY_TYPE_INCONSISTENT},  // a certificate
        {h, CKM_SHA256_RSA_PKCS, 0x8000099, CKR_KEY_HANDLE_INVALID},
        {h, CKM_SHA256_RSA_PKCS, kRsaExchangePriv, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {h, p11::CKM_VENDOR_SM2_SM3, kRsa2048Priv, CKR_KEY_TYPE_INCONSISTENT},
        {h, CKM_SHA256_RSA_PKCS, kSm2Priv, CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signInit(c.session, c.mechanism, c.key), c.rv) << std::hex << c.mechanism << " " << c.key;
    }
    EXPECT_EQ(C_SignInit(h, nullptr, kRsa2048Priv), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);

    // The length step leaves the operation running.
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    EXPECT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OPERATION_ACTIVE);
    std::uint8_t data[3] = {1, 2, 3};
    Bytes out(100);
    CK_ULONG len = out.size();
    EXPECT_EQ(C_Sign(h, data, 3, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(C_Sign(h, data, 3, nullptr, &len), CKR_OK);
    EXPECT_EQ(C_Sign(0, data, 3, nullptr, &len), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Sign(h, nullptr, 3, nullptr, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Sign(h, data, 3, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(script_->pinSheets, 0);
}

TEST_F(P11Signing, CancelAtThePinSheetSendsNothingButThePinChecks) {
    const CK_SESSION_HANDLE h = openSession(true);
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    pins({std::nullopt});
    takeExecuted();
    Bytes signature;
    EXPECT_EQ(sign(h, text("data"), signature), CKR_FUNCTION_CANCELED);
    EXPECT_EQ(sign(h, text("data"), signature), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(script_->confirmWindows, 0);
    // Device information (must-change check), the PIN state (an empty VERIFY), the option; no PIN
    // block, no signing.
    for (const Bytes& apdu : takeExecuted()) {
        ASSERT_GE(apdu.size(), 4u);
        if (apdu[1] == 0x20) {
            EXPECT_LE(apdu.size(), 5u) << "a PIN was sent";
        }
    }
    EXPECT_EQ(key_->pendingOperation(), "");
    EXPECT_EQ(key_->pinTriesLeft(), 10);
}

TEST_F(P11Signing, WrongPinThenRightShowsTheTriesLeftAndSigns) {
    const CK_SESSION_HANDLE h = openSession(true);
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    pins({"00000000", kPin});
    Bytes signature;
    ASSERT_EQ(sign(h, text("data"), signature), CKR_OK);
    EXPECT_EQ(alerts(), std::vector<std::string>{kWrongPinAlert9});
    EXPECT_EQ(script_->pinSheets, 2);
    EXPECT_EQ(key_->pinTriesLeft(), 10);  // a right PIN resets the counter
}

TEST_F(P11Signing, PinStatesBeforeAndDuringTheFlow) {
    const std::string locked = "安钥盾密码连续输错10次已被锁定，需到网点进行更换。";
    const std::string notSet = "您的安钥盾密码尚未设置，请通过安钥盾管理工具设置密码";
    const struct {
        const char* name;
        int triesLeft;
        bool mustChange;
        std::vector<std::optional<std::string>> pins;
        std::vector<std::string> alerts;
        int pinSheets;
        CK_RV rv;  // what hosts stop on, and tell the user
    } cases[] = {
        {"locked before", 0, false, {kPin}, {locked}, 0, CKR_PIN_LOCKED},
        {"not set", 10, true, {kPin}, {notSet}, 0, CKR_PIN_EXPIRED},
        {"last try wrong", 1, false, {"00000000", kPin}, {locked}, 1, CKR_PIN_LOCKED},
        {"sheet cancelled", 10, false, {}, {}, 1, CKR_FUNCTION_CANCELED},
        {"PIN too long for the buffer", 10, false, {std::string(128, '1')}, {}, 1, CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        keysim::KeyProfile profile;
        profile.pinTriesLeft = c.triesLeft;
        profile.mustChangePin = c.mustChange;
        profile.autoConfirmAfter = 0ms;
        start(profile);
        const CK_SESSION_HANDLE h = openSession(true);
        ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
        pins(c.pins);
        Bytes signature;
        EXPECT_EQ(sign(h, text("data"), signature), c.rv) << c.name;
        EXPECT_EQ(alerts(), c.alerts) << c.name;
        EXPECT_EQ(script_->pinSheets, c.pinSheets) << c.name;
        EXPECT_EQ(script_->confirmWindows, 0) << c.name;
    }
}

TEST_F(P11Signing, RefusalOnTheKeyOrNoWindowFailsWithoutAnAlert) {
    keysim::KeyProfile profile;  // no auto-confirm: the buttons decide
    start(profile);
    const CK_SESSION_HANDLE h = openSession(true);
    const struct {
        const char* name;
        std::function<void()> beside;
        bool windowFails;
        CK_RV rv;
    } cases[] = {
        {"cancel on the key",
         [this] {
             ASSERT_TRUE(waitPending());
             key_->pressCancel();
         },
         false, CKR_FUNCTION_CANCELED},
        {"time-out on the key",
         [this] {
             ASSERT_TRUE(waitPending());
             key_->timeOutPending();
         },
         false, CKR_FUNCTION_CANCELED},
        {"no window", nullptr, true, CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> hold(script_->mutex);
            script_->whileConfirming = c.beside;
            script_->confirmFails = c.windowFails;
            script_->pins.assign({kPin});
        }
        ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
        Bytes signature;
        EXPECT_EQ(sign(h, text("data"), signature), c.rv) << c.name;
        EXPECT_TRUE(alerts().empty()) << c.name;
    }
    // Confirmed by the button: signs.
    {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->whileConfirming = [this] {
            ASSERT_TRUE(waitPending());
            key_->pressConfirm();
        };
        script_->confirmFails = false;
        script_->pins.assign({kPin});
    }
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    Bytes signature;
    EXPECT_EQ(sign(h, text("data"), signature), CKR_OK);
}

// ---- the facade's worker and signature checks, with the key's replies forged ----------------------

class P11SigningForged : public P11Signing {
  protected:
    void SetUp() override {
        keysim::KeyProfile profile;
        profile.secureChannel = false;  // plain APDUs, so the hook can read and answer them
        profile.autoConfirmAfter = 0ms;
        start(profile);
    }
    // Answers the confirmation poll (80 32) with the given replies in turn, the last one repeated.
    void forgeConfirm(std::vector<Bytes> replies) {
        auto queue = std::make_shared<std::deque<Bytes>>(replies.begin(), replies.end());
        setHook([queue](const Bytes& apdu) -> std::optional<Bytes> {
            if (apdu.size() < 2 || apdu[0] != 0x80 || apdu[1] != 0x32) {
                return std::nullopt;
            }
            Bytes r = queue->front();
            if (queue->size() > 1) {
                queue->pop_front();
            }
            return r;
        });
    }
};

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i);
    }
    return b;
}

Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

TEST_F(P11SigningForged, SignatureLengthAndByteOrder) {
    const Bytes ok = {0x90, 0x00};
    const Bytes wait = {0x6F, 0x00};
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        std::vector<Bytes> replies;
        CK_RV rv;
        Bytes expected;
    } cases[] = {
        {"RSA reversed",
         CKM_SHA256_RSA_PKCS,
         kRsa1024Priv,
         {cat(counting(128), ok)},
         CKR_OK,
         reversed(counting(128))},
        {"after three waits",
         CKM_SHA256_RSA_PKCS,
         kRsa1024Priv,
         {wait, wait, wait, cat(counting(128), ok)},
         CKR_OK,
         reversed(counting(128))},
        {"SM2 as it stands",
         p11::CKM_VENDOR_SM2_SM3,
         kSm2Priv,
         {cat(counting(64), ok)},
         CKR_OK,
         counting(64)},
        {"RSA of 64 bytes",
         CKM_SHA256_RSA_PKCS,
         kRsa1024Priv,
         {cat(counting(64), ok)},
         CKR_GENERAL_ERROR,
         {}},
        {"SM2 of 65 bytes",
         p11::CKM_VENDOR_SM2_SM3,
         kSm2Priv,
         {cat(counting(65), ok)},
         CKR_GENERAL_ERROR,
         {}},
        {"no data", CKM_SHA256_RSA_PKCS, kRsa1024Priv, {ok}, CKR_GENERAL_ERROR, {}},
    };
    const CK_SESSION_HANDLE h = openSession(true);
    for (const auto& c : cases) {
        forgeConfirm(c.replies);
        pins({kPin});
        ASSERT_EQ(signInit(h, c.mechanism, c.key), CKR_OK);
        Bytes signature;
        EXPECT_EQ(sign(h, text("data"), signature), c.rv) << c.name;
        EXPECT_EQ(signature, c.expected) << c.name;
    }
}

TEST_F(P11SigningForged, RSA2048IntoAShortBufferIsRefusedNotOverrun) {
    // A key of unknown size keeps the length of the previous signing (128); the key then answers 256.
    forgeConfirm({cat(counting(256), {0x90, 0x00})});
    const CK_SESSION_HANDLE h = openSession(true);
    pins({kPin});
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa1024Priv), CKR_OK);
    Bytes out(128 + 16, 0xEE);
    CK_ULONG len = 128;
    EXPECT_EQ(C_Sign(h, out.data(), 4, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(Bytes(out.begin() + 128, out.end()), Bytes(16, 0xEE));
}

TEST_F(P11SigningForged, WorkerArguments) {
    const CK_SESSION_HANDLE h = openSession(true);
    (void)h;
    auto access = p11::VOKTKeyAccess::sharedKeyAccess(false);
    ByteArray buffer;
    using p11::TipArg;
    const struct {
        const char* name;
        std::vector<TipArg> args;
        p11::Code code;
    } cases[] = {
        {"one element", {TipArg(std::string("2"))}, RESULT_BAD_OPERATION},
        {"three elements",
         {TipArg(std::string("2")), TipArg(&buffer), TipArg(&buffer)},
         RESULT_BAD_OPERATION},
        {"missing first", {TipArg(), TipArg(&buffer)}, RESULT_BAD_OPERATION},
        {"unknown operation", {TipArg(std::string("3")), TipArg(&buffer)}, RESULT_FAILED},
        {"verify without PIN", {TipArg(std::string("1")), TipArg()}, RESULT_BAD_OPERATION},
        {"poll without buffer", {TipArg(std::string("2")), TipArg()}, RESULT_BAD_OPERATION},
        {"verify", {TipArg(std::string("1")), TipArg(kPin)}, RESULT_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(access->handleTipAction(c.args), c.code) << c.name;
    }
}

TEST_F(P11SigningForged, TheConfirmationPollIsBoundedAndEndsOnFinalize) {
    forgeConfirm({{0x6F, 0x00}});  // the key never stops waiting
    const CK_SESSION_HANDLE h = openSession(true);
    (void)h;
    auto access = p11::VOKTKeyAccess::sharedKeyAccess(false);
    ByteArray buffer;
    access->setConfirmPolling(1ms, 5);
    EXPECT_EQ(access->handleTipAction({std::string("2"), &buffer}), RESULT_TIMEOUT);

    access->setConfirmPolling(std::chrono::milliseconds(60000), 1000);
    auto result = std::async(std::launch::async, [&] {
        return access->handleTipAction({std::string("2"), &buffer});
    });
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    access->cancelWaits();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), RESULT_CANCELLED);
    EXPECT_TRUE(buffer.isEmpty());
}

// ---- threads, finalize and fork -----------------------------------------------------------------------

TEST_F(P11Signing, FinalizeWhileASignatureWaitsOnTheKeyEndsItAndTheModuleStartsAgain) {
    keysim::KeyProfile profile;  // nobody presses a button
    profile.pendingTimeout = 0ms;
    start(profile);
    p11::VOKTKeyAccess::sharedKeyAccess(false)->setConfirmPolling(std::chrono::milliseconds(60000), 1000);
    const CK_SESSION_HANDLE h = openSession(true);
    pins({kPin});
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    auto signing = std::async(std::launch::async, [&] {
        Bytes signature;
        return sign(h, text("data"), signature);
    });
    ASSERT_TRUE(waitPending());
    // Other threads are not held up by the waiting signature; calls that need the key answer at
    // once instead of waiting behind it (the listing keeps the slot the signature uses).
    auto other = std::async(std::launch::async, [h] {
        std::vector<CK_RV> results;
        CK_INFO info;
        results.push_back(C_GetInfo(&info));
        CK_SESSION_INFO session;
        results.push_back(C_GetSessionInfo(h, &session));
        std::uint8_t byte = 1;
        CK_ULONG len = 0;
        results.push_back(C_Sign(h, &byte, 1, nullptr, &len));
        CK_TOKEN_INFO token;
        results.push_back(C_GetTokenInfo(1, &token));
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        results.push_back(C_GetSlotList(CK_TRUE, &slot, &count));
        results.push_back(count == 1 && slot == 1 ? CKR_OK : CKR_GENERAL_ERROR);
        return results;
    });
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "a call waited for the signature";
    EXPECT_EQ(other.get(), (std::vector<CK_RV>{CKR_OK, CKR_OK, CKR_OPERATION_ACTIVE, CKR_FUNCTION_FAILED,
                                               CKR_OK, CKR_OK}));
    EXPECT_EQ(key_->pendingOperation(), "sign");  // still waiting for the user

    // C_Finalize from yet another thread ends the signature.
    auto finalizing = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
    ASSERT_EQ(finalizing.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finalizing.get(), CKR_OK);
    ASSERT_EQ(signing.wait_for(10s), std::future_status::ready);
    EXPECT_NE(signing.get(), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
}

TEST_F(P11Signing, FinalizeClosesThePinSheetAndSendsNoPinAfterwards) {
    const CK_SESSION_HANDLE h = openSession(true);
    {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->pins.assign({kPin});
        script_->holdPinSheet = true;  // the user never answers
    }
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    auto signing = std::async(std::launch::async, [&] {
        Bytes signature;
        return sign(h, text("data"), signature);
    });
    {
        std::unique_lock<std::mutex> hold(script_->mutex);
        ASSERT_TRUE(script_->changed.wait_for(hold, 10s, [this] { return script_->pinSheetUp; }));
    }
    takeExecuted();
    auto finalizing = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
    ASSERT_EQ(finalizing.wait_for(30s), std::future_status::ready) << "C_Finalize waited for the user";
    EXPECT_EQ(finalizing.get(), CKR_OK);
    ASSERT_EQ(signing.wait_for(10s), std::future_status::ready);
    EXPECT_NE(signing.get(), CKR_OK);
    for (const Bytes& apdu : takeExecuted()) {
        if (apdu.size() >= 2 && apdu[1] == 0x20) {
            EXPECT_LE(apdu.size(), 5u) << "a PIN was sent after C_Finalize";
        }
    }
    EXPECT_EQ(key_->pendingOperation(), "");
    // The next module shows its windows again.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->holdPinSheet = false;
        script_->pins.assign({kPin});
    }
    const CK_SESSION_HANDLE again = openSession(true);
    ASSERT_EQ(signInit(again, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    Bytes signature;
    EXPECT_EQ(sign(again, text("data"), signature), CKR_OK);
}

// Another program holds the key (here: this test, through the key lock). A call waiting for it does
// not keep C_Finalize waiting too: neither a token query, which gives up after a while anyway, nor a
// signature, which would wait for as long as the holder keeps the key.
TEST_F(P11Module, FinalizeEndsACallWaitingForTheKeyLock) {
    for (const bool signature : {false, true}) {
        SCOPED_TRACE(signature ? "a signature" : "a token query");
        if (signature) {
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        }
        const CK_SESSION_HANDLE h = openSession(signature);
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (signature) {
            ASSERT_EQ(C_SignInit(h, &mechanism, kRsa2048Priv), CKR_OK);
        }
        int id = -1;
        ASSERT_TRUE(Lock_Initialize(id));
        ASSERT_TRUE(Lock_Use(id));
        auto waiting = std::async(std::launch::async, [signature, h] {
            if (!signature) {
                CK_TOKEN_INFO token;
                return C_GetTokenInfo(1, &token);
            }
            CK_BYTE data[] = {'d', 'a', 't', 'a'};
            CK_BYTE out[512];
            CK_ULONG length = sizeof out;
            return C_Sign(h, data, sizeof data, out, &length);
        });
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!keylock_test::someoneWaits(keyLockPath()) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        auto finalizing = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
        const bool finalized = finalizing.wait_for(30s) == std::future_status::ready;
        Lock_Unuse(id);  // only now does the other program let go
        ASSERT_TRUE(finalized) << "C_Finalize waited for another program's hold on the key";
        EXPECT_EQ(finalizing.get(), CKR_OK);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_NE(waiting.get(), CKR_OK);
    }
}

// Another program holds the key (here: this test, through the key lock) while a call of this process
// waits for it. A holder at work is waited for, longer than a busy answer's bound, and so is one whose
// work is broken by short waits for its user; a holder that waits for its user is not: the call hears
// "busy" within kBusyWait and a margin for a loaded machine.
TEST_F(P11Module, ACallWaitsBehindAnotherProgramsWorkButNotBehindItsUser) {
    struct Span {
        bool forUser;  // the holder waits for its user, or works
        std::chrono::milliseconds length;
    };
    const struct {
        const char* name;
        std::vector<Span> spans;  // the holder's, in turn; the last waits for the user until the call ends
        bool waitedFor;
    } cases[] = {
        {"at work past the busy bound", {{false, kBusyWait + 1500ms}}, true},
        {"waiting for its user", {{false, 300ms}, {true, 20s}}, false},
        {"at work between short waits for its user",
         {{true, 1000ms}, {false, 300ms}, {true, 1000ms}, {false, 300ms}, {true, 1000ms}},
         true},
    };
    openSession(false);
    const auto access = p11::VOKTKeyAccess::sharedKeyAccess(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int id = -1;
        ASSERT_TRUE(Lock_Initialize(id));
        ASSERT_TRUE(Lock_Use(id));
        auto waiting = std::async(std::launch::async, [&access] {
            int tries = 0;
            return access->readPinRetries(tries);
        });
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!keylock_test::someoneWaits(keyLockPath()) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        std::chrono::steady_clock::time_point userSince;
        for (const Span& span : c.spans) {
            if (span.forUser) {
                Lock_WaitingForUser(id, true);
                userSince = std::chrono::steady_clock::now();
            }
            // A span that waits for the user ends early once the call has answered.
            waiting.wait_for(span.forUser ? span.length : 0ms);
            if (!span.forUser) {
                std::this_thread::sleep_for(span.length);
            }
            if (span.forUser) {
                Lock_WaitingForUser(id, false);
            }
        }
        const bool answeredMeanwhile = waiting.wait_for(0ms) == std::future_status::ready;
        const auto answeredAfter = std::chrono::steady_clock::now() - userSince;
        Lock_Unuse(id);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        const p11::Code code = waiting.get();
        if (c.waitedFor) {
            EXPECT_FALSE(answeredMeanwhile);
            EXPECT_EQ(code, RESULT_OK);
        } else {
            EXPECT_TRUE(answeredMeanwhile);
            EXPECT_EQ(code, p11::RESULT_KEY_IN_USE);
            EXPECT_LT(answeredAfter, kBusyWait + 3s);
        }
    }
}

// A call of this process at work on the key longer than a busy answer's bound (here: a slow key,
// each of its answers well within the monitor's bound) is waited for by another thread's call.
TEST_F(P11Module, ACallWaitsBehindThisProcesssOtherCallAtWork) {
    openSession(false);
    std::promise<void> entered;
    std::atomic<bool> first{true};
    setHook([&](const Bytes&) -> std::optional<Bytes> {
        if (first.exchange(false)) {
            entered.set_value();
        }
        std::this_thread::sleep_for(600ms);
        return std::nullopt;
    });
    const auto access = p11::VOKTKeyAccess::sharedKeyAccess(false);
    auto working = std::async(std::launch::async, [&access] {
        int count = 0;
        return access->enumContainers(count);  // reads every record of the key
    });
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    const auto waitingSince = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&access] {
        int tries = 0;
        return access->readPinRetries(tries);
    });
    EXPECT_EQ(working.get(), RESULT_OK);
    EXPECT_GT(std::chrono::steady_clock::now() - waitingSince, kBusyWait);
    EXPECT_EQ(waiting.get(), RESULT_OK);
    setHook(nullptr);
}

// While the signing flow holds the key, its PIN sheet and the confirmation window's polls mark the
// hold as waiting for the user, so that other programs tell them from work; the key's work between
// them is not marked.
TEST_F(P11Signing, TheFlowMarksItsWaitsForTheUserOnTheKeyLock) {
    const CK_SESSION_HANDLE h = openSession(true);
    const auto marked = [] { return keylock_test::byteTaken(keyLockPath(), kKeyLockUserWaitByte); };
    const struct {
        const char* name;
        Bytes head;
        bool marked;
    } commands[] = {
        {"the PIN's verification", {0x80, 0x20, 0x00, 0x01, 0x80}, false},
        {"the data to sign", {0x80, 0x2A, 0xFF}, false},
        {"a confirmation poll", {0x80, 0x32}, true},
    };
    std::mutex seenMutex;
    std::map<std::string, std::vector<bool>> seen;  // per command, whether the hold was marked
    key_->setCommandLog([&](const keysim::CommandLogEntry& e) {
        for (const auto& c : commands) {
            if (e.apdu.size() >= c.head.size() && std::equal(c.head.begin(), c.head.end(), e.apdu.begin())) {
                const bool now = marked();
                std::lock_guard<std::mutex> hold(seenMutex);
                seen[c.name].push_back(now);
            }
        }
    });
    {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->pins.assign({kPin});
        script_->holdPinSheet = true;
    }
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    auto signing = std::async(std::launch::async, [&] {
        Bytes signature;
        return sign(h, text("data"), signature);
    });
    {
        std::unique_lock<std::mutex> hold(script_->mutex);
        ASSERT_TRUE(script_->changed.wait_for(hold, 30s, [&] { return script_->pinSheetUp; }));
    }
    EXPECT_TRUE(marked()) << "the PIN sheet is up";
    {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->holdPinSheet = false;
        script_->changed.notify_all();
    }
    EXPECT_EQ(signing.get(), CKR_OK);
    key_->setCommandLog(nullptr);
    EXPECT_FALSE(marked()) << "the flow has ended";
    for (const auto& c : commands) {
        ASSERT_FALSE(seen[c.name].empty()) << c.name;
        EXPECT_EQ(seen[c.name], std::vector<bool>(seen[c.name].size(), c.marked)) << c.name;
    }
}

TEST_F(P11Signing, AThrowInTheFlowEndsTheSigningAndFreesTheSession) {
    const CK_SESSION_HANDLE h = openSession(true);
    {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->pinSheetThrows = true;
    }
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    Bytes signature;
    EXPECT_EQ(sign(h, text("data"), signature), CKR_GENERAL_ERROR);
    {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->pinSheetThrows = false;
    }
    pins({kPin});
    ASSERT_EQ(signInit(h, CKM_SHA256_RSA_PKCS, kRsa2048Priv), CKR_OK);
    EXPECT_EQ(sign(h, text("data"), signature), CKR_OK);
}

// The mechanism list claims signing exactly where C_SignInit accepts the mechanism for one of the
// key's keys, and digesting exactly where C_DigestInit accepts it; nothing else is claimed.
TEST_F(P11Signing, MechanismFlagsSayWhatTheOperationsAccept) {
    const CK_SESSION_HANDLE h = openSession(true);
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetMechanismList(1, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> types(count);
    ASSERT_EQ(C_GetMechanismList(1, types.data(), &count), CKR_OK);
    for (const CK_MECHANISM_TYPE type : types) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(C_GetMechanismInfo(1, type, &info), CKR_OK);
        bool signs = false;
        for (const CK_OBJECT_HANDLE key : {kRsa2048Priv, kSm2Priv}) {
            if (signInit(h, type, key) == CKR_OK) {
                signs = true;
                std::uint8_t byte = 0;
                CK_ULONG len = 0;
                ASSERT_EQ(C_Sign(h, &byte, 1, nullptr, &len), CKR_OK);
                ASSERT_EQ(C_CloseSession(h), CKR_OK);  // the only way to drop a started signing
                ASSERT_EQ(openSession(true), h);
            }
        }
        CK_MECHANISM m{type, nullptr, 0};
        const bool digests = C_DigestInit(h, &m) == CKR_OK;
        if (digests) {
            CK_ULONG len = 0;
            ASSERT_EQ(C_DigestFinal(h, nullptr, &len), CKR_OK);
            Bytes out(len);
            ASSERT_EQ(C_DigestFinal(h, out.data(), &len), CKR_OK);
        }
        EXPECT_EQ(info.flags, (signs ? CKF_SIGN : 0) | (digests ? CKF_DIGEST : 0)) << std::hex << type;
    }
}

// A host that reads the SM2 key's curve and point (and nothing of the certificate) verifies the
// key's signatures with them.
TEST_F(P11Signing, TheSm2PublicKeyObjectVerifiesTheKeysSignatures) {
    const CK_SESSION_HANDLE h = openSession(true);
    const CK_OBJECT_HANDLE sm2Pub = kSm2Priv - 1;
    Pkey key = ecPublicKey(attribute(h, sm2Pub, CKA_EC_PARAMS), attribute(h, sm2Pub, CKA_EC_POINT));
    ASSERT_TRUE(key);
    const Bytes data = text("pay 7.00 to the corner shop");
    pins({kPin});
    ASSERT_EQ(signInit(h, p11::CKM_VENDOR_SM2_SM3, kSm2Priv), CKR_OK);
    Bytes signature;
    ASSERT_EQ(sign(h, data, signature), CKR_OK);
    EXPECT_TRUE(verifies(key.get(), EVP_sm3(), data, signature));
    EXPECT_FALSE(verifies(key.get(), EVP_sm3(), text("pay 700.00 to the corner shop"), signature));
}

TEST_F(P11Module, ManyThreadsQueryTheTokenAtOnce) {
    openSession(true);
    std::vector<std::future<int>> workers;
    for (int t = 0; t < 6; ++t) {
        workers.push_back(std::async(std::launch::async, [] {
            int failures = 0;
            for (int i = 0; i < 10; ++i) {
                CK_TOKEN_INFO info;
                CK_ULONG count = 0;
                failures += C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK;
                failures += C_GetTokenInfo(1, &info) != CKR_OK;
                CK_OBJECT_HANDLE o[16];
                if (C_FindObjectsInit(p11::SESSION_HANDLE, nullptr, 0) == CKR_OK) {
                    failures += C_FindObjects(p11::SESSION_HANDLE, o, 16, &count) != CKR_OK;
                    failures += C_FindObjectsFinal(p11::SESSION_HANDLE) != CKR_OK;
                }
            }
            return failures;
        }));
    }
    for (auto& w : workers) {
        EXPECT_EQ(w.get(), 0);
    }
}

TEST_F(P11Module, AForkedChildStartsWithoutTheParentsModule) {
    const CK_SESSION_HANDLE h = openSession(true);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing of the parent's state answers; a new C_Initialize starts afresh.
        CK_SESSION_INFO info;
        CK_ULONG count = 0;
        int bad = 0;
        bad += C_GetSessionInfo(h, &info) != CKR_CRYPTOKI_NOT_INITIALIZED;
        bad += C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED;
        bad += C_Initialize(nullptr) != CKR_OK;
        bad += C_GetSessionInfo(h, &info) != CKR_SESSION_HANDLE_INVALID;
        bad += C_Finalize(nullptr) != CKR_OK;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's session is untouched.
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
}

// Without the monitor's key lock file (none, or something else at its path) no operation of the
// module that reaches the key runs. The key list, which only asks the monitor, is still answered.
TEST_F(P11Module, WithoutTheKeyLockNothingReachesTheKey) {
    const std::string path = keyLockPath();
    for (const keylock_test::NotTheLock& c : keylock_test::notTheLock()) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        ASSERT_TRUE(keylock_test::makeLockFile(path));
        ASSERT_TRUE(c.plant(path));
        takeExecuted();
        p11::VOKTKeyAccess access;
        const auto failed = [](p11::Code code) { return code == static_cast<p11::Code>(RESULT_FAILED); };
        ByteArray names;
        int count = 0;
        int tries = 0;
        const ByteArray data("transfer");
        ByteArray signature;
        EXPECT_EQ(access.enumKeys(names, count), RESULT_OK);
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(failed(access.openKeyNamed(ByteArray(kEntry.c_str()))));
        EXPECT_TRUE(failed(access.readPinRetries(tries)));
        EXPECT_TRUE(failed(access.ZORVSign(&data, 1, kHashSha256, signature)));
        EXPECT_TRUE(takeExecuted().empty());
    }
}

}  // namespace
