// The key commands against the virtual key in this process (its APDU executor, plain commands): the
// layouts the key must understand - PIN blocks of every mode, files in 240-byte blocks, on-key
// signing in pieces - checked by what the key does with them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "keyaccess/devicesession.h"
#include "keyaccess/keycommand.h"
#include "keysim/virtual_key.h"
#include "tests/keyaccess/keycommand_fake.h"

namespace {

using keycommand_test::bytes;
using keycommand_test::hexOf;
using keycommand_test::pattern;

// Copies the bytes into the vector form the virtual key's executor takes.
std::vector<std::uint8_t> vec(const ByteArray& b) {
    return std::vector<std::uint8_t>(b.data(), b.data() + b.length());
}

// Fixture that sends commands to an in-process virtual key through the transmit seam. key_ is
// declared before seam_, so the key exists before the seam's lambda can call it.
class KeyCommandVirtualKeyTest : public ::testing::Test {
  protected:
    KeyCommandVirtualKeyTest()
        : key_(profile()), seam_([this](VOKTDeviceSession*, const ByteArray& apdu, ByteArray& response) {
              const std::vector<std::uint8_t> reply = key_.execute(vec(apdu));
              // A reply too short to hold a status word is reported as -1.
              if (reply.size() < 2) {
                  return -1;
              }
              const int sw = reply[reply.size() - 2] << 8 | reply.back();
              if (sw == 0x9000) {
                  response = ByteArray(reply.data(), static_cast<u32>(reply.size() - 2));
              }
              return sw;
          }) {}

    static keysim::KeyProfile profile() {
        keysim::KeyProfile p;
        p.secureChannel = false;  // commands travel plain: the executor takes them as they are
        return p;
    }

    void SetUp() override {
        // The modulus PIN blocks are enciphered under, as the channel reads it when a key is opened.
        ByteArray reply;
        // The public-key query for file 0x62 returns 132 bytes. Only the first 128 serve as the
        // modulus PIN blocks are enciphered under.
        ASSERT_EQ(VOKTKeyCommand::transmitApdu(&session_, bytes("80 B1 02 62 00"), &reply), 0x9000);
        ASSERT_EQ(reply.length(), 132u);
        session_.setPublicKeyModulus(reply.left(128));
    }

    UKeyPin pin(const char* text) { return UKeyPin{0, text}; }

    keysim::VirtualKey key_;
    ScopedKeyTransmit seam_;
    VOKTDeviceSession session_;
};

// The correct PIN is 12345678. Each wrong PIN lowers the last status digit by one (63C9, then
// 63C8), and the status query reports 63C8 without using up a try. A correct PIN block brings the
// count back to 10.
TEST_F(KeyCommandVirtualKeyTest, VerifyAndPinBlockCommandCountDownWrongPins) {
    EXPECT_EQ(VOKTKeyCommand::verifyPin(&session_, 1, pin("12345678")), 0x9000);
    EXPECT_EQ(VOKTKeyCommand::verifyPin(&session_, 1, pin("12345679")), 0x63C9);
    EXPECT_EQ(VOKTKeyCommand::sendPinBlock(&session_, pin("00000000")), 0x63C8);
    EXPECT_EQ(VOKTKeyCommand::getPinStatus(&session_, 1), 0x63C8);
    EXPECT_EQ(VOKTKeyCommand::sendPinBlock(&session_, pin("12345678")), 0x9000);
    EXPECT_EQ(key_.pinTriesLeft(), 10);
}

TEST_F(KeyCommandVirtualKeyTest, ChangeWaitsForTheButtonAndTakesEffect) {
    // 0x6F00 means the change waits for the button. Polling keeps returning 0x6F00 until
    // pressConfirm, and only then does the new PIN replace the old one.
    EXPECT_EQ(VOKTKeyCommand::changePin(&session_, 1, pin("12345678"), pin("abcdef123456")), 0x6F00);
    EXPECT_EQ(VOKTKeyCommand::getConfirmState(&session_, nullptr), 0x6F00);
    ASSERT_TRUE(key_.pressConfirm());
    EXPECT_EQ(VOKTKeyCommand::getConfirmState(&session_, nullptr), 0x9000);
    EXPECT_EQ(VOKTKeyCommand::verifyPin(&session_, 1, pin("12345678")), 0x63C9);
    EXPECT_EQ(VOKTKeyCommand::verifyPin(&session_, 1, pin("abcdef123456")), 0x9000);
}

TEST_F(KeyCommandVirtualKeyTest, ResetWithPolicyBytesSetsTheNewPin) {
    // Type 2 must be verified first. The reset waits for the button like a change, and afterwards
    // the key requires the new type-1 PIN to be changed.
    ASSERT_EQ(VOKTKeyCommand::verifyPin(&session_, 2, pin("88888888")), 0x9000);
    EXPECT_EQ(VOKTKeyCommand::resetPin(&session_, 1, 3, ByteArray("fresh123")), 0x6F00);
    ASSERT_TRUE(key_.pressConfirm());
    EXPECT_EQ(VOKTKeyCommand::getConfirmState(&session_, nullptr), 0x9000);
    EXPECT_EQ(VOKTKeyCommand::verifyPin(&session_, 1, pin("fresh123")), 0x9000);
    EXPECT_TRUE(key_.mustChangePin());
}

TEST_F(KeyCommandVirtualKeyTest, DeviceInformation) {
    KeyInfo info;
    ASSERT_EQ(VOKTKeyCommand::getKeyInfo(&session_, &info), 0x9000);
    EXPECT_EQ(info.serialNumber, ByteArray("VOKT000000000001"));
    // idHex holds 32 hex characters for the 16-byte id.
    EXPECT_EQ(info.idHex.length(), 32u);
    EXPECT_EQ(hexOf(info.mustChangePin), "00");
    int type = 0;
    EXPECT_EQ(VOKTKeyCommand::getKeyType(&session_, &type), 0x9000);
    EXPECT_EQ(type, 2);
    ByteArray random;
    // 500 random bytes are gathered over several requests, since each request asks for at most
    // 240.
    EXPECT_EQ(VOKTKeyCommand::getChallenge(&session_, 500, &random), 0x9000);
    EXPECT_EQ(random.length(), 500u);
}

TEST_F(KeyCommandVirtualKeyTest, CertificateReadWholeInBlocks) {
    for (u8 number : {1, 2, 3, 4}) {
        const std::vector<std::uint8_t> expected = key_.certificate(number);
        ASSERT_FALSE(expected.empty());
        // Certificates live in files 0x20 0x01 to 0x20 0x04. Each is read whole in 240-byte blocks
        // and compared with the key's own copy.
        const u8 fid[] = {0x20, number};
        ASSERT_EQ(VOKTKeyCommand::selectFile(&session_, ByteArray(fid, 2)), 0x9000);
        ByteArray der;
        ASSERT_EQ(VOKTKeyCommand::readBinary(&session_, 0, static_cast<int>(expected.size()), &der), 0x9000);
        EXPECT_EQ(vec(der), expected) << "key " << int(number);
    }
}

TEST_F(KeyCommandVirtualKeyTest, FileWrittenInBlocksReadsBack) {
    // The PIN is verified before selecting and writing "P2". The write and read back both start at
    // 300 and cross block boundaries.
    ASSERT_EQ(VOKTKeyCommand::verifyPin(&session_, 1, pin("12345678")), 0x9000);
    ASSERT_EQ(VOKTKeyCommand::selectFile(&session_, ByteArray("P2")), 0x9000);
    const ByteArray content = pattern(500, 0x11);
    ASSERT_EQ(VOKTKeyCommand::updateBinary(&session_, 300, 500, content), 0x9000);
    ByteArray back;
    ASSERT_EQ(VOKTKeyCommand::readBinary(&session_, 300, 500, &back), 0x9000);
    EXPECT_EQ(back, content);
}

TEST_F(KeyCommandVirtualKeyTest, OnKeySigningOfDataInPiecesVerifiesUnderTheCertificate) {
    ASSERT_EQ(VOKTKeyCommand::verifyPin(&session_, 1, pin("12345678")), 0x9000);
    // 601 = 240 + 240 + 121.
    const ByteArray data = pattern(601, 0x20);  // three pieces: 9B, 9B, 9A
    ASSERT_EQ(VOKTKeyCommand::signDataOnKey(&session_, 1, kAlgSha256, data), 0x9000);
    ASSERT_TRUE(key_.pressConfirm());
    ByteArray signature;
    // The signature is not in the pieces' replies. It arrives through the confirmation poll after
    // the button is pressed.
    ASSERT_EQ(VOKTKeyCommand::getConfirmState(&session_, &signature), 0x9000);
    signature.reverse();  // the key's RSA strings are least significant byte first

    const std::vector<std::uint8_t> der = key_.certificate(1);
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                     X509_free);
    ASSERT_NE(cert, nullptr);
    EVP_PKEY* publicKey = X509_get0_pubkey(cert.get());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The reversed signature must verify as a SHA-256 signature over the whole data, under the
    // public key of certificate 1.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.length(), data.data(), data.length()),
              1);
}

TEST_F(KeyCommandVirtualKeyTest, SmTwoSigningRefusedForAnRsaKey) {
    // An SM2 algorithm on this RSA key comes back as kKeySm2Refused. With the other algorithm
    // value the key's 0x6985 is returned unchanged.
    EXPECT_EQ(VOKTKeyCommand::signDataOnKey(&session_, 1, kAlgSm2Sm3, pattern(10)), kKeySm2Refused);
    EXPECT_EQ(VOKTKeyCommand::signDataOnKey(&session_, 1, 0x99, pattern(10)), 0x6985);
}

}  // namespace
