// The secure PIN field: what it stores, what it reports, what it gives out and what it wipes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "keytool/common/base64.h"
#include "keytool/common/safeinput.h"
#include "tests/foundation/bytearray_release_watch.h"
#include "tests/keytool/common_qt.h"

namespace {

// Copies a ByteArray's bytes into a std::string, so they can be compared with literals and
// searched with find.
std::string str(const ByteArray& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// Keeps every pinInputTag report, in the order it arrives, as a (tag, hasText) pair.
struct Recorder : VOKTSafeInputDelegate {
    std::vector<std::pair<std::int32_t, bool>> reports;
    void pinInputTag(std::int32_t tag, bool hasText) override { reports.emplace_back(tag, hasText); }
};

class CommonSafeInput : public ::testing::Test {
  protected:
    // The delegate is set on the class, not on the field. So it is set here for each test and
    // cleared in TearDown; otherwise a later test could report into a Recorder that has already
    // been destroyed.
    void SetUp() override {
        VOKTSafeInput::setPinDelegate(&recorder);
        field.setInputTag(PIN_FIELD_NEW);
    }
    void TearDown() override { VOKTSafeInput::setPinDelegate(nullptr); }

    // Splits the cipher store on "||". For example "P1||P2" gives {"P1", "P2"}, a store with no
    // separator gives itself, and an empty store gives one empty string.
    std::vector<std::string> parts() const {
        std::vector<std::string> out;
        const std::string store = str(field.cipherStore());
        std::size_t from = 0;
        while (true) {
            const std::size_t at = store.find("||", from);
            out.push_back(store.substr(from, at == std::string::npos ? std::string::npos : at - from));
            if (at == std::string::npos) {
                return out;
            }
            from = at + 2;
        }
    }

    // Members are initialised in the order they are declared, so this one has to stay above
    // recorder and field.
    QApplication& app = commonTestApp();  // before any widget
    Recorder recorder;
    VOKTSafeInput field;
};

// With the PKCS padding checked further down, one character encrypts to one 8-byte block. Base64
// turns those 8 bytes into 12 characters, and the last group carries only two bytes, which gives
// the trailing '='. Each further character adds "||" and 12 more bytes, so two characters take 12
// + 2 + 12 = 26.
TEST_F(CommonSafeInput, EachCharacterIsOneTwelveCharacterPart) {
    QTest::keyClicks(&field, "a");
    EXPECT_EQ(field.cipherStore().length(), 12u);
    EXPECT_EQ(field.cipherStore().indexOf(ByteArray("||")), ByteArray::npos);
    EXPECT_EQ(field.text(), "*");
    EXPECT_EQ(str(field.cipherStore()).back(), '=');

    QTest::keyClicks(&field, "a");
    const auto p = parts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size(), 12u);
    EXPECT_EQ(p[0], p[1]) << "same key, zero IV: the same character gives the same part";
    EXPECT_EQ(field.cipherStore().length(), 26u);

    VOKTSafeInput other;
    QTest::keyClicks(&other, "a");
    // Another field encrypting the same character gives a different part.
    EXPECT_NE(str(other.cipherStore()), p[0]) << "each field has its own key";
}

TEST_F(CommonSafeInput, TypedTextIsNeverTheWidgetsText) {
    const char* pin = "Ab12cd34";
    QTest::keyClicks(&field, pin);
    EXPECT_EQ(field.text(), QString(8, QLatin1Char('*')));
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
    for (const char* c = pin; *c != '\0'; ++c) {
        EXPECT_FALSE(field.text().contains(QLatin1Char(*c)));
        EXPECT_FALSE(field.displayText().contains(QLatin1Char(*c)));
    }
    // The typed PIN must not show up in the field's text, in its displayed text, or as a substring
    // of the stored Base64. Undo and the context menu must both be off as well.
    EXPECT_EQ(str(field.cipherStore()).find(pin), std::string::npos);
    EXPECT_FALSE(field.isUndoAvailable());
    EXPECT_EQ(field.contextMenuPolicy(), Qt::NoContextMenu);
}

TEST_F(CommonSafeInput, OnlyOneAllowedCharacterAtTheEndIsRecorded) {
    // After "ab", each refused input below must leave two masks and two parts, and must send no
    // delegate report.
    QTest::keyClicks(&field, "ab");
    recorder.reports.clear();
    // Refused keys: space, punctuation, a non-ASCII letter, paste, undo, cursor moves, Delete.
    QTest::keyClicks(&field, " -");
    QKeyEvent accented(QEvent::KeyPress, Qt::Key_Eacute, Qt::NoModifier, QString::fromUtf8("é"));
    QCoreApplication::sendEvent(&field, &accented);
    QGuiApplication::clipboard()->setText("Zz99");
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(&field, Qt::Key_Left);
    QTest::keyClick(&field, Qt::Key_Delete);
    // A middle click and a committed input-method string are the ways besides key presses that
    // text can reach a line edit. Both must leave the field unchanged.
    QTest::mouseClick(&field, Qt::MiddleButton);
    QInputMethodEvent composed;
    composed.setCommitString("q");
    QCoreApplication::sendEvent(&field, &composed);
    EXPECT_EQ(field.text(), "**");
    EXPECT_EQ(parts().size(), 2u);
    EXPECT_TRUE(recorder.reports.empty());

    // At most 20 characters.
    QTest::keyClicks(&field, "cdefghijklmnopqrstuvwxyz");
    // 24 letters are typed after "ab" but only 18 are kept, so getPin gives exactly the first 20
    // letters.
    EXPECT_EQ(field.text().size(), 20);
    ByteArray pin;
    ASSERT_TRUE(field.getPin(pin));
    EXPECT_EQ(str(pin), "abcdefghijklmnopqrst");
}

// Backspace on a single character leaves the store empty, with no separator left over. On "xyz",
// the first two parts stay the same byte for byte, and the length drops from 12·3 + 2·2 = 40 to
// 26.
TEST_F(CommonSafeInput, BackspaceRemovesTheLastPartAndItsSeparator) {
    QTest::keyClicks(&field, "x");
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_TRUE(field.cipherStore().isEmpty());
    EXPECT_TRUE(field.maskText().isEmpty());
    EXPECT_EQ(field.text(), "");

    QTest::keyClicks(&field, "xyz");
    const auto before = parts();
    QTest::keyClick(&field, Qt::Key_Backspace);
    const auto after = parts();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(field.cipherStore().length(), 26u);
    ByteArray pin;
    ASSERT_TRUE(field.getPin(pin));
    EXPECT_EQ(str(pin), "xy");
}

TEST_F(CommonSafeInput, DelegateHearsWhetherEightCharactersAreThere) {
    QTest::keyClicks(&field, "abcd1234");
    QTest::keyClick(&field, Qt::Key_Backspace);
    std::vector<std::pair<std::int32_t, bool>> expected;
    for (int i = 1; i <= 7; ++i) {
        expected.emplace_back(PIN_FIELD_NEW, false);
    }
    expected.emplace_back(PIN_FIELD_NEW, true);
    expected.emplace_back(PIN_FIELD_NEW, false);
    // A report follows each accepted change and says whether there are at least 8 characters. That
    // gives false for characters 1 to 7, true on the 8th, and false again when Backspace brings
    // the count back to 7.
    EXPECT_EQ(recorder.reports, expected);

    recorder.reports.clear();
    field.clearPin();
    EXPECT_TRUE(recorder.reports.empty()) << "clearPin sends no report";

    // Without a delegate the field works on.
    VOKTSafeInput::setPinDelegate(nullptr);
    QTest::keyClicks(&field, "q");
    EXPECT_EQ(field.text(), "*");
}

// getPin returns true only when it fills an empty buffer from a non-empty field. A buffer that
// already holds bytes is emptied and the call returns false.
TEST_F(CommonSafeInput, GetPinGivesTheTypedCharactersOnlyIntoAnEmptyBuffer) {
    ByteArray empty;
    EXPECT_FALSE(field.getPin(empty)) << "an empty field";
    EXPECT_TRUE(empty.isEmpty());

    QTest::keyClicks(&field, "Ab12cd34");
    ByteArray pin;
    EXPECT_TRUE(field.getPin(pin));
    EXPECT_EQ(str(pin), "Ab12cd34");

    ByteArray used("x");
    EXPECT_FALSE(field.getPin(used));
    EXPECT_TRUE(used.isEmpty()) << "a non-empty buffer is emptied";

    field.clearPin();
    EXPECT_EQ(field.text(), "");
    ByteArray after;
    EXPECT_FALSE(field.getPin(after));
    EXPECT_TRUE(after.isEmpty());
}

TEST_F(CommonSafeInput, ClearPinWipesTheStoreInPlace) {
    QTest::keyClicks(&field, "Secret99");
    // capacity covers the whole allocated block, not just its used length, so the loop below also
    // checks bytes past the stored text. The pointer check makes sure clearPin did not move the
    // block to new memory.
    const u8* block = field.cipherStore().data();
    const u32 capacity = field.cipherStore().capacity();
    ASSERT_GT(capacity, 0u);
    field.clearPin();
    // clear() keeps the block: every byte of it must be zero now.
    EXPECT_EQ(field.cipherStore().data(), block);
    for (u32 i = 0; i < capacity; ++i) {
        ASSERT_EQ(block[i], 0) << "byte " << i;
    }
}

// ReleaseWatch supplies find, which returns the record of a released block by its address, and
// expectAllWiped.
class CommonSafeInputRelease : public ReleaseWatch {};

TEST_F(CommonSafeInputRelease, ReleasingTheFieldWipesStoreAndKey) {
    commonTestApp();
    const u8* store = nullptr;
    {
        VOKTSafeInput field;
        QTest::keyClicks(&field, "Secret99");
        store = field.cipherStore().data();
        ByteArray pin;
        ASSERT_TRUE(field.getPin(pin));
    }
    const ReleasedBlock* released = find(store);
    ASSERT_NE(released, nullptr);
    EXPECT_TRUE(released->wiped);
    expectAllWiped();  // the key, the scratch PIN and every temporary
}

// ---- the cipher step and Base64, against OpenSSL and RFC 4648 -------------------------------

std::string openssl2KeyCbc(const std::string& plain, const std::string& key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[8] = {};
    // The 16 spare bytes leave room for the padding block that Update and Final add; only the n +
    // tail bytes they wrote are kept.
    std::string out(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, EVP_des_ede_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                          iv, encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(plain.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out.substr(0, static_cast<std::size_t>(n + tail)) : std::string("<openssl failed>");
}

// Plaintexts of 1, 7, 8 and 248 bytes cover padding inside one block, a whole extra block (8 bytes
// become 16), and the longest accepted input. Each must match OpenSSL byte for byte and decrypt
// back to itself.
TEST(CommonSafeInputCipher, MatchesOpenSslTwoKeyTripleDesCbcWithPkcs5) {
    const std::string key = "\x01\x23\x45\x67\x89\xAB\xCD\xEF\xFE\xDC\xBA\x98\x76\x54\x32\x10";
    const ByteArray keyBytes(reinterpret_cast<const u8*>(key.data()), 16);
    for (const std::string& plain :
         {std::string("7"), std::string("1234567"), std::string("12345678"), std::string(248, 'z')}) {
        const auto enc = VOKTSafeInput::cryptData(
            ByteArray(reinterpret_cast<const u8*>(plain.data()), static_cast<u32>(plain.size())), keyBytes,
            true);
        ASSERT_TRUE(enc) << plain.size();
        EXPECT_EQ(str(*enc), openssl2KeyCbc(plain, key, true)) << plain.size();
        const auto dec = VOKTSafeInput::cryptData(*enc, keyBytes, false);
        ASSERT_TRUE(dec);
        EXPECT_EQ(str(*dec), plain);
    }
    // Out of its limits: nothing.
    EXPECT_FALSE(VOKTSafeInput::cryptData(ByteArray('a', 249), keyBytes, true));
    EXPECT_FALSE(VOKTSafeInput::cryptData(ByteArray('a', 7), keyBytes, false));
    EXPECT_FALSE(VOKTSafeInput::cryptData(ByteArray(), keyBytes, false));
    EXPECT_FALSE(VOKTSafeInput::cryptData(ByteArray("a"), ByteArray('k', 8), true));
}

TEST(CommonBase64, Rfc4648VectorsAndStrictDecoding) {
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // Each RFC 4648 vector has to encode to its text and decode back to its plain bytes.
    for (const auto& [plain, encoded] : vectors) {
        ByteArray out;
        vokt::base64Encode(ByteArray(plain), out);
        EXPECT_EQ(str(out), encoded);
        ByteArray back;
        EXPECT_TRUE(vokt::base64Decode(ByteArray(encoded), back)) << encoded;
        EXPECT_EQ(str(back), plain);
    }
    ByteArray out;
    vokt::base64Encode(ByteArray(), out);
    EXPECT_TRUE(out.isEmpty());
    // Each bad input breaks one rule: a length that is not a multiple of 4, padding in the middle
    // or at the start, set bits in the part the padding drops ("Zh==", "Zm9="), data after
    // padding, or a byte outside the alphabet. Every failure must also empty the output.
    for (const char* bad :
         {"", "Zg", "Zg=", "Zg=a", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "=Zg=", "Zg==Zg==", "Zm 9"}) {
        ByteArray decoded("x");
        EXPECT_FALSE(vokt::base64Decode(ByteArray(bad), decoded)) << bad;
        EXPECT_TRUE(decoded.isEmpty()) << bad;
    }
}

}  // namespace
