// The app's key-access facade end to end: this test process is the client (with its confirm-on-key
// window, headless), the real monitor and the virtual key run as their own processes. Buttons on the
// key are pressed through the virtual key's control socket.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QTextDocument>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/keylock.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"
#include "tests/keytool/common_qt.h"
#include "tests/support/e2e_support.h"
#include "tests/support/keylock_files.h"

namespace {

using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::waitFor;

// Comes from a build-time macro. start() hands it to setLayoutDir on each new facade, before any
// key is opened.
const QString kLayouts = QStringLiteral(VOKT_TEST_LAYOUT_DIR);
// The confirm pass of the PIN-change test gives kPin as the old PIN and sets kNewPin. Once it has,
// kPin is refused with one try spent.
const ByteArray kPin("12345678");
const ByteArray kNewPin("Zorv2024Ab");

// Window titles and texts are compared to entries from the shared string table rather than to
// literal text, so the tests follow whatever the table holds.
QString entry(int i) {
    return ZORVVOKTLangeUse::sharedLangeUse().stringAtIndex(i);
}

// OpenSSL's reading of a certificate: subject CN and the validity dates as YYYY-MM-DD.
struct OpenSslView {
    std::string cn, notBefore, notAfter;
};
// Reads the certificate with OpenSSL, apart from the facade, so that certDisplayInfo is checked
// against a second reading. If d2i_X509 cannot parse the bytes, every field comes back empty. The
// caller catches that with ASSERT_FALSE on cn.
OpenSslView opensslView(const ByteArray& der) {
    OpenSslView v;
    // d2i_X509 advances the pointer it is given, so it gets a local copy of the data pointer, not
    // the ByteArray's own.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, der.length());
    if (x == nullptr) {
        return v;
    }
    // The buffer is zeroed, so a subject without a common name leaves cn empty. Longer names are
    // cut to fit 256 bytes.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    v.cn = cn;
    auto date = [](const ASN1_TIME* t) {
        // ASN1_TIME_to_tm counts years from 1900 and months from zero. For example, notAfter
        // 2034-12-31 gives tm_year 134 and tm_mon 11, printed as "2034-12-31".
        struct tm tm {};
        ASN1_TIME_to_tm(t, &tm);
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return std::string(buf);
    };
    v.notBefore = date(X509_get0_notBefore(x));
    v.notAfter = date(X509_get0_notAfter(x));
    X509_free(x);
    return v;
}

class CommonKeyAccessE2E : public ::testing::Test {
  protected:
    // The order matters. The monitor must report ready before its client environment is copied
    // into this process, and that environment is set before the facade is created. The
    // confirm-polling hook ignores the wait it is asked for and always sleeps 100 ms. Passing
    // open=false leaves openFirstKey to the test itself.
    void start(std::vector<std::string> keyOptions = {}, bool open = true) {
        MonitorOptions options;
        options.keyOptions = std::move(keyOptions);
        monitor_ = std::make_unique<MonitorUnderKey>(std::move(options));
        // A failed ASSERT here only returns from start(). Callers therefore wrap start() in
        // ASSERT_NO_FATAL_FAILURE so the test stops too.
        ASSERT_TRUE(monitor_->ready()) << monitor_->error() << monitor_->output();
        for (const auto& [name, value] : monitor_->clientEnv()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        access_ = std::make_unique<VOKTKeyAccess>();
        access_->setLayoutDir(kLayouts);
        access_->device().setConfirmPolling(
            [](milliseconds) { std::this_thread::sleep_for(milliseconds(100)); }, 300);
        if (open) {
            ASSERT_EQ(access_->openFirstKey(handle_), RESULT_OK) << monitor_->output();
            ASSERT_TRUE(access_->isKeyOpen(handle_));
        }
    }

    // The handle is closed and the session reset while the monitor still runs. The facade is
    // destroyed before the monitor. The environment variables are removed so a later test does not
    // reach this monitor's runtime directory.
    void TearDown() override {
        if (access_) {
            access_->closeKeyHandle(handle_);
            access_->device().resetSession();
        }
        access_.reset();
        monitor_.reset();
        ::unsetenv("VOKT_ROOT");
        ::unsetenv("VOKT_RUNTIME_DIR");
    }

    // Presses `button` on the key once it shows the PIN change; notes whether the key lock was
    // held then (the window's caller holds it for the whole window), and marked as waiting for the
    // user.
    std::thread pressWhenPending(const std::string& button) {
        // Runs on its own thread because the main thread is blocked inside the modal
        // changePinWithTip call. It captures this, so it must be joined before the fixture goes.
        // If "change-pin" never shows within 15 s, nothing is recorded and the caller's
        // expectations fail.
        return std::thread([this, button] {
            if (waitFor([&] { return monitor_->statusField("pending") == "change-pin"; },
                        milliseconds(15000))) {
                lockHeldWhilePending_ = keylock_test::lockHeld(keyLockPath());
                markedWhilePending_ = keylock_test::byteTaken(keyLockPath(), kKeyLockUserWaitByte);
                // Keeps the control socket's reply. The test expects it to start with "ok".
                pressed_ = monitor_->control(button);
            }
        });
    }

    // Records, on the main thread while the modal run goes on, the visible confirm-on-key window.
    void watchWindows() {
        // The timer fires every 20 ms on the main thread while the modal event loop runs. It keeps
        // the title and text of the last visible top-level window that has a "tipMsg" label.
        // QTextDocument turns the label's HTML into plain text.
        timer_ = std::make_unique<QTimer>();
        QObject::connect(timer_.get(), &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* label = w->findChild<QLabel*>("tipMsg");
                if (w->isVisible() && label != nullptr) {
                    QTextDocument document;
                    document.setHtml(label->text());
                    shownTitle_ = w->windowTitle();
                    shownText_ = document.toPlainText();
                }
            }
        });
        timer_->start(20);
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
    std::unique_ptr<VOKTKeyAccess> access_;
    // Stays -1 until openFirstKey fills it in start().
    std::int64_t handle_ = -1;
    std::string pressed_;
    bool lockHeldWhilePending_ = false;
    bool markedWhilePending_ = false;
    QString shownTitle_, shownText_;
    std::unique_ptr<QTimer> timer_;
};

TEST_F(CommonKeyAccessE2E, SerialContainersAndCertificates) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "SN12345678ABCDEF"}));
    std::string serial;
    EXPECT_EQ(access_->readKeySN(handle_, &serial), RESULT_OK);
    EXPECT_EQ(serial, "SN12345678ABCDEF");
    EXPECT_EQ(access_->readKeySN(handle_, nullptr), RESULT_FAILED);
    std::int32_t type = 0;
    EXPECT_EQ(access_->queryKeyType(handle_, type), RESULT_OK);
    // Compares against the key type the virtual key reports, as a plain number.
    EXPECT_EQ(type, 2);
    ByteArray random;
    EXPECT_EQ(access_->readRandom(handle_, random), RESULT_OK);
    EXPECT_EQ(random.length(), 16u);
    bool mustChange = true;
    EXPECT_EQ(access_->checkDefaultPin(handle_, mustChange), RESULT_OK);
    EXPECT_FALSE(mustChange);
    EXPECT_EQ(access_->applyKeyOption(handle_, 0x181), RESULT_OK);  // its low 8 bits

    // The standard profile: record 0 signs with key 1, record 1 holds keys 2 and 3, record 2 key 4.
    std::int32_t count = -1;
    ASSERT_EQ(access_->readCertList(handle_, count), RESULT_OK);
    EXPECT_EQ(count, 4);
    // Each id is the record number joined by "|" to the algorithm word. Only the fourth
    // certificate is SM2.
    EXPECT_EQ(access_->certIds(), (std::vector<std::string>{"1|RSA", "2|RSA", "3|RSA", "4|SM2"}));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ByteArray der;
        bool sm2 = false;
        ASSERT_EQ(access_->readCert(handle_, i, der, sm2), RESULT_OK);
        EXPECT_EQ(sm2, i == 3);
        const OpenSslView expected = opensslView(der);
        ASSERT_FALSE(expected.cn.empty());
        std::string holder, issuer, start, end;
        EXPECT_EQ(VOKTKeyAccess::certDisplayInfo(der, holder, issuer, start, end), RESULT_OK);
        EXPECT_EQ(holder, expected.cn);
        EXPECT_FALSE(issuer.empty());
        EXPECT_EQ(start, expected.notBefore);
        EXPECT_EQ(end, expected.notAfter);
    }
    ByteArray none;
    bool sm2 = false;
    // Indices below zero or at count fail and leave the output buffer empty.
    EXPECT_EQ(access_->readCert(handle_, -1, none, sm2), RESULT_FAILED);
    EXPECT_EQ(access_->readCert(handle_, count, none, sm2), RESULT_FAILED);
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(CommonKeyAccessE2E, NoKeyListedMeansNotOpen) {
    ASSERT_NO_FATAL_FAILURE(start({"--unplugged"}, false));
    std::int64_t handle = -1;
    EXPECT_EQ(access_->openFirstKey(handle), RESULT_NOT_OPEN);
}

TEST_F(CommonKeyAccessE2E, KeyAskingForItsFirstPin) {
    ASSERT_NO_FATAL_FAILURE(start({"--must-change"}));
    bool mustChange = false;
    EXPECT_EQ(access_->checkDefaultPin(handle_, mustChange), RESULT_OK);
    EXPECT_TRUE(mustChange);
}

TEST_F(CommonKeyAccessE2E, PinChangeEndsAsTheButtonOnTheKeySays) {
    ASSERT_NO_FATAL_FAILURE(start());
    watchWindows();
    struct Case {
        const char* button;
        std::int32_t wording;
        int title;
        int text;
        std::int32_t result;
    };
    // The cancel case runs first, so kPin is still the key's PIN when the confirm case changes it.
    // Swapping the two cases would make the confirm case's old PIN wrong. The title and text
    // fields are string-table indices. Passing wording == 2 sets the call's boolean argument.
    const Case cases[] = {
        {"cancel", 3, 66, 67, static_cast<std::int32_t>(RESULT_CANCELLED)},
        {"confirm", 2, 73, 74, static_cast<std::int32_t>(RESULT_OK)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // Cleared for each case so that a value left over from the previous case cannot make this
        // one pass.
        shownTitle_.clear();
        lockHeldWhilePending_ = false;
        markedWhilePending_ = false;
        std::thread presser = pressWhenPending(c.button);
        EXPECT_EQ(access_->changePinWithTip(handle_, kPin, kNewPin, QRectF(0, 0, 800, 600), c.wording == 2,
                                            c.wording, 2),
                  c.result);
        presser.join();
        EXPECT_EQ(pressed_.rfind("ok", 0), 0u) << pressed_;
        EXPECT_TRUE(lockHeldWhilePending_);
        EXPECT_TRUE(markedWhilePending_);
        // Checked after the call returns: the user-wait byte must be released once the window
        // closes.
        EXPECT_FALSE(keylock_test::byteTaken(keyLockPath(), kKeyLockUserWaitByte));  // the window is gone
        EXPECT_EQ(shownTitle_, entry(c.title));
        // Only the text up to the entry's first "\r\n" is compared with the start of what the
        // window showed.
        EXPECT_TRUE(shownText_.startsWith(entry(c.text).section("\r\n", 0, 0))) << shownText_.toStdString();
    }
    // The new PIN is the key's now, the old one is refused.
    EXPECT_EQ(access_->verifyPinWithTip(handle_, kNewPin, QRectF(), 10, 2), RESULT_OK);
    // A wrong PIN returns RESULT_PIN_WRONG plus the tries left. Ten tries minus this one failure
    // leaves 9.
    EXPECT_EQ(access_->verifyPinWithTip(handle_, kPin, QRectF(), 10, 2), RESULT_PIN_WRONG + 9);
}

// Counts down from 10 tries. For example, the first wrong PIN returns RESULT_PIN_WRONG + 9, after
// which readPinRetries reads 9. The tenth wrong PIN returns RESULT_PIN_LOCKED. After that even the
// right PIN, and the retry read itself, report locked, and the monitor shows 0 tries.
TEST_F(CommonKeyAccessE2E, WrongPinsCountDownToTheLock) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::int32_t retries = 0;
    ASSERT_EQ(access_->readPinRetries(handle_, retries), RESULT_OK);
    EXPECT_EQ(retries, 10);
    for (int left = 9; left >= 1; --left) {
        EXPECT_EQ(access_->verifyPinWithTip(handle_, ByteArray("00000000"), QRectF(), retries, 2),
                  RESULT_PIN_WRONG + left);
        ASSERT_EQ(access_->readPinRetries(handle_, retries), RESULT_OK);
        EXPECT_EQ(retries, left);
    }
    EXPECT_EQ(access_->verifyPinWithTip(handle_, ByteArray("00000000"), QRectF(), retries, 2),
              RESULT_PIN_LOCKED);
    EXPECT_EQ(access_->verifyPinWithTip(handle_, kPin, QRectF(), 0, 2), RESULT_PIN_LOCKED);
    EXPECT_EQ(access_->readPinRetries(handle_, retries), RESULT_PIN_LOCKED);
    EXPECT_EQ(monitor_->statusField("pin-tries"), "0");
}

}  // namespace
