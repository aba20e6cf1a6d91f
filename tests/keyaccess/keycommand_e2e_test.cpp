// The key commands through the whole road: this process as the client, the real monitor and the
// virtual key's program each in its own process, the secure channel wrapping every command. Full
// 240-byte blocks must fit the monitor's 255-byte transfer once wrapped.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "keyaccess/devicesession.h"
#include "keyaccess/keycommand.h"
#include "tests/keyaccess/keycommand_fake.h"
#include "tests/support/e2e_support.h"

namespace {

using keycommand_test::pattern;
using namespace std::chrono_literals;

class KeyCommandE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Stops at once with the reason when the monitor and key processes could not be started.
        ASSERT_TRUE(monitor_.ready()) << monitor_.error();
        // The client finds the monitor through these environment settings, so they must be set
        // before any key call.
        for (const auto& [name, value] : monitor_.clientEnv()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ByteArray names;
        int count = 0;
        // Waits up to 30 s for the monitor to announce exactly one key, and prints the monitor's
        // output on timeout.
        ASSERT_TRUE(vokt::e2e::waitFor(
            [&] { return VOKTKeyCommand::listKeyNames(&names, &count) && count == 1; }, 30000ms))
            << monitor_.output();
        ASSERT_EQ(VOKTKeyCommand::openSession(names, session_), 0x9000);
        ASSERT_NE(session_, nullptr);
        ASSERT_EQ(session_->secureMessaging(), 1);
        ASSERT_EQ(session_->publicKeyModulus().length(), 128u);
    }

    void TearDown() override {
        // Closes only when SetUp got as far as opening a session.
        if (session_ != nullptr) {
            VOKTKeyCommand::closeKeySession(session_);
        }
    }

    // Polls the confirmation state until the key settles (bounded); its last word.
    int pollUntilSettled(ByteArray* result) {
        // 0x6F00 counts as still pending. Polling stops at the first other word, and after 30 s
        // the last word, which may still be 0x6F00, is returned.
        int sw = 0x6F00;
        vokt::e2e::waitFor(
            [&] {
                sw = VOKTKeyCommand::getConfirmState(session_, result);
                return sw != 0x6F00;
            },
            30000ms);
        return sw;
    }

    static std::unique_ptr<X509, decltype(&X509_free)> parse(const ByteArray& der) {
        // d2i_X509 advances p and gives null on malformed DER. The deleter frees a certificate
        // that parsed.
        const unsigned char* p = der.data();
        return {d2i_X509(nullptr, &p, static_cast<long>(der.length())), X509_free};
    }

    vokt::e2e::MonitorUnderKey monitor_;
    VOKTDeviceSession* session_ = nullptr;
};

TEST_F(KeyCommandE2eTest, FilesInFullBlocksThroughTheSecureChannel) {
    // The RSA-2048 certificate spans several 240-byte blocks.
    ASSERT_EQ(VOKTKeyCommand::selectFile(session_, keycommand_test::bytes("20 01")), 0x9000);
    ByteArray head;
    ASSERT_EQ(VOKTKeyCommand::readBinary(session_, 0, 4, &head), 0x9000);
    ASSERT_EQ(head[0], 0x30);
    ASSERT_EQ(head[1], 0x82);
    // A DER SEQUENCE with a two-byte length, so the total is that length plus 4 header bytes. For
    // example, 04 B0 gives 1200 + 4 = 1204.
    const int total = (head[2] << 8 | head[3]) + 4;
    // More than 480 bytes means the read must span at least three 240-byte blocks.
    ASSERT_GT(total, 480);
    ByteArray der;
    ASSERT_EQ(VOKTKeyCommand::readBinary(session_, 0, total, &der), 0x9000);
    EXPECT_EQ(der.length(), static_cast<u32>(total));
    EXPECT_NE(parse(der), nullptr);

    // Writing needs the PIN; full blocks of 240 bytes make 253-byte wrapped commands.
    ASSERT_EQ(VOKTKeyCommand::verifyPin(session_, 1, UKeyPin{0, "12345678"}), 0x9000);
    ASSERT_EQ(VOKTKeyCommand::selectFile(session_, ByteArray("P2")), 0x9000);
    const ByteArray content = pattern(500, 0x40);
    // 500 bytes from offset 300 go as blocks of 240, 240 and 20.
    ASSERT_EQ(VOKTKeyCommand::updateBinary(session_, 300, 500, content), 0x9000);
    ByteArray back;
    ASSERT_EQ(VOKTKeyCommand::readBinary(session_, 300, 500, &back), 0x9000);
    EXPECT_EQ(back, content);

    ByteArray random;
    EXPECT_EQ(VOKTKeyCommand::getChallenge(session_, 500, &random), 0x9000);
    EXPECT_EQ(random.length(), 500u);
}

TEST_F(KeyCommandE2eTest, OnKeySigningConfirmedOnTheKey) {
    // A wrong PIN is refused with 63C9, and the right PIN is still accepted afterwards.
    EXPECT_EQ(VOKTKeyCommand::verifyPin(session_, 1, UKeyPin{0, "87654321"}), 0x63C9);
    ASSERT_EQ(VOKTKeyCommand::verifyPin(session_, 1, UKeyPin{0, "12345678"}), 0x9000);
    const ByteArray data = pattern(601, 0x20);
    ASSERT_EQ(VOKTKeyCommand::signDataOnKey(session_, 1, kAlgSha1, data), 0x9000);
    // The signature waits for confirmation on the key, so the state reads 0x6F00 until the monitor
    // is told to confirm.
    EXPECT_EQ(VOKTKeyCommand::getConfirmState(session_, nullptr), 0x6F00);
    EXPECT_EQ(monitor_.control("confirm").rfind("ok confirmed", 0), 0u);
    ByteArray signature;
    ASSERT_EQ(pollUntilSettled(&signature), 0x9000);
    // Reversed into the big-endian order that OpenSSL expects.
    signature.reverse();

    ASSERT_EQ(VOKTKeyCommand::selectFile(session_, keycommand_test::bytes("20 01")), 0x9000);
    ByteArray der;
    // Asks for 2048 bytes; d2i_X509 parses only the certificate at the start.
    ASSERT_EQ(VOKTKeyCommand::readBinary(session_, 0, 2048, &der), 0x9000);
    auto cert = parse(der);
    ASSERT_NE(cert, nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.length(), data.data(), data.length()),
              1);
}

TEST_F(KeyCommandE2eTest, PinChangeCancelledOnTheKeyKeepsTheOldPin) {
    // The change stays pending as 0x6F00. After the cancel it ends with 6A87, and the old PIN
    // still verifies.
    ASSERT_EQ(VOKTKeyCommand::changePin(session_, 1, UKeyPin{0, "12345678"}, UKeyPin{0, "newpin9876"}),
              0x6F00);
    EXPECT_EQ(monitor_.control("cancel").rfind("ok cancelled", 0), 0u);
    EXPECT_EQ(pollUntilSettled(nullptr), 0x6A87);
    EXPECT_EQ(VOKTKeyCommand::verifyPin(session_, 1, UKeyPin{0, "12345678"}), 0x9000);
}

}  // namespace
