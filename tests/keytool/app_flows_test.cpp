// The operation factory, the router and the dialog runner's flows, against a scripted key, with
// the real windows driven offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <functional>

#include "keytool/app/dialoghelper.h"
#include "keytool/app/factory.h"
#include "keytool/app/router.h"
#include "keytool/app/systemcheck.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"
#include "tests/keytool/app_test_support.h"

namespace {

using apptest::FakeKey;
using apptest::KeyScope;
using apptest::ModalDriver;
using apptest::ShownMessage;

// Expected result for a general failure. The same value is also fed to the key as a selection
// answer in the certificate test, where it is expected back unchanged.
constexpr int kFailed = 0xFFF0;

// Returns the factory by reference, so repeated calls within a test act on the same object. That
// is why a second refreshKeyHandle in a test can answer kResultSameKey.
ZORVVOKTFactory& factory() {
    return ZORVVOKTFactory::sharedZORVVOKTFactory();
}

// Expected text of a string table entry as the message windows show it, with each "\r\n" turned
// into "\n"; for example "a\r\nb" becomes "a\nb".
QString shown(int index) {
    return apptest::text(index).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Operation numbers outside what each router call accepts answer kResultNoKey. The scripted key's
// call log stays empty, so the number is rejected before the key is touched.
TEST(AppRouter, UnknownOperationNumbersAnswerNoKey) {
    KeyScope scope;
    std::int64_t handle = -1;
    std::string out;
    // Each list leaves out the numbers its call does accept; for example query is used with 2, 4,
    // 5 and 9 in the next test, and its list holds only 1, 3, 6, 8 and 10.
    for (int operation : {0, 2, 3, 6}) {
        EXPECT_EQ(ZORVOperationRouter::selectKey(operation, handle), kResultNoKey) << operation;
    }
    for (int operation : {0, 3, 4, 6}) {
        EXPECT_EQ(ZORVOperationRouter::runDialog(operation, 7, 0, QRect()), kResultNoKey) << operation;
    }
    for (int operation : {1, 3, 6, 8, 10}) {
        EXPECT_EQ(ZORVOperationRouter::query(operation, 7, &out), kResultNoKey) << operation;
    }
    for (int operation : {1, 3, 6}) {
        EXPECT_EQ(ZORVOperationRouter::queryCert(operation, 7, 0, &out), kResultNoKey) << operation;
    }
    EXPECT_TRUE(scope.key.calls.empty());
}

// Table-driven: each case changes one thing on a fresh scripted key, runs one query on handle 7,
// and checks the result. It also checks that the output string keeps "untouched", even on the
// successful serial-length and tries checks, so operations 2, 4 and 9 report only through their
// result.
TEST(AppRouter, QueriesTurnFacadeFailuresIntoGeneralFailure) {
    struct Case {
        const char* what;
        std::function<void(FakeKey&)> set;
        int operation;
        int expected;
    };
    // A 16-character serial passes operation 4 and 15 characters fail it. One try left passes
    // operation 9, while zero tries, a failed tries read or an unwritten count fail it.
    // RESULT_KEY_BUSY comes back as itself instead of becoming kFailed.
    const std::vector<Case> cases = {
        {"serial of 16", [](FakeKey&) {}, 4, 0},
        {"serial of 15", [](FakeKey& k) { k.serial = "ZV0001612345678"; }, 4, kFailed},
        {"serial read fails", [](FakeKey& k) { k.snResult = 0x1001; }, 2, kFailed},
        {"one try left", [](FakeKey& k) { k.retries = 1; }, 9, 0},
        {"no try left", [](FakeKey& k) { k.retries = 0; }, 9, kFailed},
        {"locked", [](FakeKey& k) { k.retriesResult = 0x3002; }, 9, kFailed},
        // The count is left unwritten by a successful answer: no tries left.
        {"count not written", [](FakeKey& k) { k.retries = -99; }, 9, kFailed},
        // Another program holds the key: no failure of the key.
        {"serial read busy", [](FakeKey& k) { k.snResult = RESULT_KEY_BUSY; }, 4, RESULT_KEY_BUSY},
        {"tries read busy", [](FakeKey& k) { k.retriesResult = RESULT_KEY_BUSY; }, 9, RESULT_KEY_BUSY},
    };
    for (const Case& c : cases) {
        // A new KeyScope per case, so one case's key settings never reach the next.
        KeyScope scope;
        c.set(scope.key);
        std::string out = "untouched";
        EXPECT_EQ(ZORVOperationRouter::query(c.operation, 7, &out), c.expected) << c.what;
        EXPECT_EQ(out, "untouched") << c.what;
    }
    // Operation 5 is the one shown writing its answer out: the serial it returns equals the
    // scripted key's serial.
    KeyScope scope;
    std::string serial;
    EXPECT_EQ(ZORVOperationRouter::query(5, 7, &serial), 0);
    EXPECT_EQ(serial, scope.key.serial);
}

// No refreshKeyHandle has run in this scope, so no key session exists. Each call then answers
// kResultNoKey without reaching the key, except the certificate count.
TEST(AppFactory, WithoutKeySessionEveryOperationAnswersNoKey) {
    KeyScope scope;
    std::string out;
    int count = 0;
    EXPECT_EQ(factory().ZORVRefresh(), kResultNoKey);
    EXPECT_EQ(factory().ZORVGetKeySN(out), kResultNoKey);
    EXPECT_EQ(factory().ZORVCheckDriver(), kResultNoKey);
    EXPECT_EQ(factory().ZORVCheckKeyState(), kResultNoKey);
    EXPECT_EQ(factory().ZORVCheckKeyLock(), kResultNoKey);
    EXPECT_EQ(factory().ZORVGetCertCN(0, out), kResultNoKey);
    // The certificate count is the one call here that answers kFailed rather than kResultNoKey.
    EXPECT_EQ(factory().ZORVGetCertCount(count), kFailed);
    EXPECT_TRUE(scope.key.calls.empty());
}

// Traces a session's life. The first selection gives 0 and handle 7. The same handle again gives
// kResultSameKey. A failing open returns its own code as it is, and the old handle stays. Handle 8
// counts as a new session and gives 0.
TEST(AppFactory, KeySelectionTellsNewSameAndFailedSessions) {
    KeyScope scope;
    EXPECT_EQ(factory().refreshKeyHandle(), 0);
    EXPECT_EQ(factory().keyHandle(), 7);
    EXPECT_EQ(factory().refreshKeyHandle(), kResultSameKey);
    scope.key.openResult = 0x1001;
    EXPECT_EQ(factory().refreshKeyHandle(), 0x1001);
    EXPECT_EQ(factory().keyHandle(), 7) << "a failed selection keeps the handle";
    scope.key.openResult = 0;
    scope.key.handle = 8;
    EXPECT_EQ(factory().refreshKeyHandle(), 0);
    EXPECT_EQ(factory().keyHandle(), 8);
}

// The count is accepted over 0 to 8 inclusive: 0 and 8 pass, while 9 and 16 give kFailed. The
// value written to got is checked only when the call succeeds.
TEST(AppFactory, CertificateCountMustLieInZeroToEight) {
    for (auto [count, result] :
         std::vector<std::pair<int, int>>{{0, 0}, {8, 0}, {9, kFailed}, {16, kFailed}}) {
        KeyScope scope;
        scope.key.certCount = count;
        // Selection is done first so the count is asked within a key session.
        ASSERT_EQ(factory().refreshKeyHandle(), 0);
        int got = -1;
        EXPECT_EQ(factory().ZORVGetCertCount(got), result) << count;
        if (result == 0) {
            EXPECT_EQ(got, count);
        }
    }
}

// ZORVShowCert selects the key itself before anything else. Only then is the index checked: 9 and
// -1 are refused with kResultNoKey and nothing is read, while 8 lies in range and is read.
TEST(AppFactory, ShowCertificateChecksTheIndexAfterSelectingTheKey) {
    KeyScope scope;
    EXPECT_EQ(factory().ZORVShowCert(9), kResultNoKey);
    EXPECT_EQ(scope.key.count("open"), 1) << "the key is selected first";
    EXPECT_TRUE(scope.key.certsRead.empty());
    EXPECT_EQ(factory().ZORVShowCert(-1), kResultNoKey);
    // Index 8 is read (this key has no certificate 8).
    EXPECT_EQ(factory().ZORVShowCert(8), 0x4001);
    EXPECT_EQ(scope.key.certsRead, std::vector<int>{8});
    scope.key.openResult = 0xFFF0;
    EXPECT_EQ(factory().ZORVShowCert(0), kFailed) << "a failed selection is passed on";
}

// Index 1 opens the ViewGMCert window, whose four labels must show subject, issuer, start and end
// date before the driver closes it. Index 0 must return 0 without any window.
TEST(AppFactory, Sm2CertificateOpensTheViewerAndRsaTheCertificatePanel) {
    KeyScope scope;
    ModalDriver driver;
    QStringList values;
    driver.then("ViewGMCert", [&](QDialog* w) {
        for (const char* name : {"m_certFromText", "m_certToText", "m_startTimeText", "m_endTimeText"}) {
            values << w->findChild<QLabel*>(name)->text();
        }
        apptest::click(w, "m_btnClose");
    });
    EXPECT_EQ(factory().ZORVShowCert(1), 0);
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(values, (QStringList{"Alice SM2", "Test Issuer Org", "2024-01-02", "2034-01-01"}));
    // The stand-in's RSA "certificate" is no DER: nothing is shown, and that is no error.
    bool shown = false;
    // The timer checks every 10 ms for an open modal dialog, so a window that did open would be
    // closed and flagged instead of blocking the test forever.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&shown] {
        if (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            shown = true;
            open->done(0);
        }
    });
    closer.start(10);
    EXPECT_EQ(factory().ZORVShowCert(0), 0);
    EXPECT_FALSE(shown);
}

// A PIN change in the window, then the key's answer shown as its message.
struct PinChangeCase {
    int keyAnswer;
    int message;  // 0: none
    QString tries;
    bool centred;
    int result;
};

TEST(AppDialogs, PinChangeAnswersBecomeTheirMessages) {
    // Only the success case (message 58) is left-aligned and returns 0. Answers 0x1001 and 0x5001
    // show no message at all. In the 0x30C2, 0x30C0 and 0x30C3 cases the expected tries text is
    // "2", "0" and "3".
    const std::vector<PinChangeCase> cases = {
        {0x3002, 57, {}, true, kFailed},
        {0x2002, 54, {}, true, kFailed},
        {0x2003, 53, {}, true, kFailed},
        {0x30C2, 55, "2", true, kFailed},
        {0x30C0, 55, "0", true, kFailed},
        {0x30C3, 55, "3", true, kFailed},
        {0x30C4, 56, {}, true, kFailed},
        {0x30C5, 56, {}, true, kFailed},
        {0, 58, {}, false, 0},
        {0x1001, 0, {}, true, kFailed},
        {0x5001, 0, {}, true, kFailed},
        {RESULT_KEY_BUSY, ZORVVOKTLangeUse::kKeyBusy, {}, true, kFailed},
    };
    for (const PinChangeCase& c : cases) {
        KeyScope scope;
        scope.key.changeResult = c.keyAnswer;
        ModalDriver driver;
        std::vector<ShownMessage> messages;
        // The window is filled with old, new and confirmed PIN and then confirmed. The message
        // handler is queued after it only when a message is expected, so finished() fails if an
        // unexpected box appears or an expected one is missing.
        driver.then("passWordChange", [](QDialog* w) {
            apptest::typePin(w, "oldPin", "abc12345");
            apptest::typePin(w, "presentPin", "Zx9Kq2Lm");
            apptest::typePin(w, "confirmPin", "Zx9Kq2Lm");
            apptest::click(w, "btn_OK");
        });
        if (c.message != 0) {
            driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        }
        EXPECT_EQ(factory().ZORVChangePwd(), c.result) << std::hex << c.keyAnswer;
        EXPECT_TRUE(driver.finished()) << std::hex << c.keyAnswer;
        // Every answer, success or not, comes after exactly one change sent with the typed PINs,
        // wording 3, key type 2 and no centring. The first-use flow differs: wording 2 and
        // centring on.
        ASSERT_EQ(scope.key.pinChanges.size(), 1u);
        EXPECT_EQ(scope.key.pinChanges[0].oldPin, "abc12345");
        EXPECT_EQ(scope.key.pinChanges[0].newPin, "Zx9Kq2Lm");
        EXPECT_EQ(scope.key.pinChanges[0].wording, 3);
        EXPECT_EQ(scope.key.pinChanges[0].keyType, 2);
        EXPECT_FALSE(scope.key.pinChanges[0].center);
        EXPECT_EQ(scope.key.count("option 129"), 1) << "option 0x81 before the change";
        if (c.message == 0) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        QString expected = shown(c.message);
        // For the 0x30C2 case the "%d" in message 55 becomes "2" before comparing.
        if (!c.tries.isEmpty()) {
            expected.replace("%d", c.tries);
        }
        EXPECT_EQ(messages[0].text, expected);
        EXPECT_EQ(bool(messages[0].alignment & Qt::AlignHCenter), c.centred) << std::hex << c.keyAnswer;
    }
}

// Another program holds the key: what the user asked for says that the key is in use, in one
// message, before any window of its own, and asks the key nothing more.
TEST(AppDialogs, ABusyKeyIsSaidToBeInUseAndAskedNothingMore) {
    // Each case holds the setting that makes the key busy, the action a user triggers, and the
    // exact list of key calls expected. Comparing that whole list shows nothing is asked after the
    // busy answer.
    const struct {
        const char* name;
        std::function<void(FakeKey&)> set;
        std::function<void()> click;
        std::vector<std::string> calls;
    } cases[] = {
        {"system check, at the key's selection",
         [](FakeKey& k) { k.openResult = RESULT_KEY_BUSY; },
         [] { ZORVSystemCheck::run(QRect(0, 0, 800, 600)); },
         {"open"}},
        {"system check, at the serial number",
         [](FakeKey& k) { k.snResult = RESULT_KEY_BUSY; },
         [] { ZORVSystemCheck::run(QRect(0, 0, 800, 600)); },
         {"open", "serial"}},
        {"PIN change, at the key's selection",
         [](FakeKey& k) { k.openResult = RESULT_KEY_BUSY; },
         [] { factory().ZORVChangePwd(); },
         {"open"}},
        {"PIN change, at the tries left",
         [](FakeKey& k) { k.retriesResult = RESULT_KEY_BUSY; },
         [] { factory().ZORVChangePwd(); },
         {"open", "retries"}},
        {"certificate",
         [](FakeKey& k) { k.openResult = RESULT_KEY_BUSY; },
         [] { factory().ZORVShowCert(0); },
         {"open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyScope scope;
        // Selecting first and then clearing the log means only calls made by the action itself are
        // compared. The busy answer is set afterwards, so in the selection cases it is the
        // action's own open that meets it.
        ASSERT_EQ(factory().refreshKeyHandle(), 0);
        scope.key.calls.clear();
        c.set(scope.key);
        ModalDriver driver;
        std::vector<ShownMessage> messages;
        driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        c.click();
        EXPECT_TRUE(driver.finished());
        // The message box is the only window seen, so the action's own window never opens.
        EXPECT_EQ(driver.seen(), std::vector<QString>{"VOKT_MessageBox"});
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, shown(ZORVVOKTLangeUse::kKeyBusy));
        EXPECT_EQ(scope.key.calls, c.calls);
    }
}

TEST(AppDialogs, PinChangeWithoutTriesLeftSaysLockedBeforeAnyWindow) {
    // Two ways of having no tries left: a count of 0, or a tries read answering 0x3002. Both must
    // show message 57 as the only window and send no change.
    for (auto set : std::vector<std::function<void(FakeKey&)>>{
             [](FakeKey& k) { k.retries = 0; },
             [](FakeKey& k) { k.retriesResult = 0x3002; },
         }) {
        KeyScope scope;
        set(scope.key);
        ModalDriver driver;
        std::vector<ShownMessage> messages;
        driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        EXPECT_EQ(factory().ZORVChangePwd(), kFailed);
        EXPECT_EQ(driver.seen(), std::vector<QString>{"VOKT_MessageBox"});
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, shown(57));
        EXPECT_TRUE(scope.key.pinChanges.empty());
    }
}

// A cancel after typing the old PIN gives kFailed with only the change window seen. Option 129 is
// never set, so that option is sent only once the user confirms.
TEST(AppDialogs, CancelledPinChangeSendsNothingAndSaysNothing) {
    KeyScope scope;
    ModalDriver driver;
    driver.then("passWordChange", [](QDialog* w) {
        apptest::typePin(w, "oldPin", "abc12345");
        apptest::click(w, "btn_Cancel");
    });
    EXPECT_EQ(factory().ZORVChangePwd(), kFailed);
    EXPECT_EQ(driver.seen(), std::vector<QString>{"passWordChange"});
    EXPECT_TRUE(scope.key.pinChanges.empty());
    EXPECT_EQ(scope.key.count("option 129"), 0);
}

// Three sessions. A key that does not ask for a change gives 0, no window and one option 129. A
// failing default-PIN check returns its own code, 0x1100. A key that asks, with its window
// cancelled, still gives 0 and shows message 64.
TEST(AppDialogs, FactoryPinCheckRunsTheFirstUseFlowOnlyWhenTheKeyAsks) {
    {
        KeyScope scope;
        ASSERT_EQ(factory().refreshKeyHandle(), 0);
        ModalDriver driver;
        EXPECT_EQ(factory().ZORVRefresh(), 0);
        EXPECT_TRUE(driver.seen().empty());
        EXPECT_EQ(scope.key.count("option 129"), 1);
    }
    {
        KeyScope scope;
        scope.key.checkDefaultResult = 0x1100;
        scope.key.mustChange = true;
        ASSERT_EQ(factory().refreshKeyHandle(), 0);
        EXPECT_EQ(factory().ZORVRefresh(), 0x1100) << "a failed check ends without a window";
    }
    {
        KeyScope scope;
        scope.key.mustChange = true;
        ASSERT_EQ(factory().refreshKeyHandle(), 0);
        ModalDriver driver;
        driver.then("changeDefaultPin", [](QDialog* w) { apptest::click(w, "btn_Cancel"); });
        std::vector<ShownMessage> messages;
        driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        EXPECT_EQ(factory().ZORVRefresh(), 0);
        EXPECT_TRUE(driver.finished());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, shown(64));
    }
}

// The first-use flow from the window to the key's answer: every answer is said, a failure in the
// PIN change's words. A key whose PIN is not the factory PIN answers "wrong PIN": it is told as
// such, with the tries left; a key pulled out while the change waits is told as removed.
TEST(AppDialogs, FirstUseFlowChangesTheFactoryPinAndReportsTheKeyAnswer) {
    // Builds the expected kNotFactoryPin text with the tries count in place of "%d".
    const auto notFactoryPin = [](const char* tries) {
        return shown(ZORVVOKTLangeUse::kNotFactoryPin)
            .replace(QStringLiteral("%d"), QString::fromLatin1(tries));
    };
    struct Case {
        int keyAnswer;
        bool pulled;
        QString message;
    };
    // Examples: 0x30C9 gives the not-factory-PIN text with "9", but 0x30C0 gives message 57 like a
    // locked key. Both 0xFFF0 and 0x1100 give message 59. An answer of 0 with the key pulled out
    // is reported as removed rather than as success.
    for (const Case& c : std::vector<Case>{{0, false, shown(65)},
                                           {0x2003, false, shown(64)},
                                           {0x2002, false, shown(54)},
                                           {0x3002, false, shown(57)},
                                           {0x30C9, false, notFactoryPin("9")},
                                           {0x30C2, false, notFactoryPin("2")},
                                           {0x30C1, false, notFactoryPin("1")},
                                           {0x30C0, false, shown(57)},
                                           {RESULT_KEY_BUSY, false, shown(ZORVVOKTLangeUse::kKeyBusy)},
                                           {0xFFF0, false, shown(59)},
                                           {0x1100, false, shown(59)},
                                           {0, true, shown(ZORVVOKTLangeUse::kKeyRemoved)}}) {
        SCOPED_TRACE(c.keyAnswer);
        SCOPED_TRACE(c.pulled ? "pulled out" : "plugged in");
        KeyScope scope;
        scope.key.mustChange = true;
        scope.key.keyType = 1;
        scope.key.changeResult = c.keyAnswer;
        scope.key.pulledAtChange = c.pulled;
        // ZORVRefresh returns 0 in every case here, so the outcome is checked only through the one
        // message shown.
        ASSERT_EQ(factory().refreshKeyHandle(), 0);
        ModalDriver driver;
        driver.then("changeDefaultPin", [](QDialog* w) {
            apptest::typePin(w, "presentPin", "Zx9Kq2Lm");
            apptest::typePin(w, "confirmPin", "Zx9Kq2Lm");
            apptest::click(w, "btn_OK");
        });
        std::vector<ShownMessage> messages;
        driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        EXPECT_EQ(factory().ZORVRefresh(), 0);
        EXPECT_TRUE(driver.finished());
        ASSERT_EQ(scope.key.pinChanges.size(), 1u);
        // The old PIN sent is the factory setting, never typed by the user. Centring, wording 2
        // and the key's own type 1 mark this as the first-use change.
        EXPECT_EQ(scope.key.pinChanges[0].oldPin, "12345678") << "the factory PIN setting";
        EXPECT_EQ(scope.key.pinChanges[0].newPin, "Zx9Kq2Lm");
        EXPECT_TRUE(scope.key.pinChanges[0].center);
        EXPECT_EQ(scope.key.pinChanges[0].wording, 2);
        EXPECT_EQ(scope.key.pinChanges[0].keyType, 1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
    }
}

// The first-use window opens only where its OK can do what it says: not on a locked key, not
// while the tries left cannot be read, and not again for a key session that refused the factory
// PIN (each OK would send that PIN again and use up one more try).
TEST(AppDialogs, FirstUseWindowOpensOnlyWhereItsPinCanBeSent) {
    // opens says whether the first-use window should appear for that state of the tries count.
    const struct {
        const char* name;
        std::function<void(FakeKey&)> set;
        bool opens;
    } cases[] = {
        {"tries left", [](FakeKey&) {}, true},
        {"one try left", [](FakeKey& k) { k.retries = 1; }, true},
        {"no try left", [](FakeKey& k) { k.retries = 0; }, false},
        {"locked", [](FakeKey& k) { k.retriesResult = 0x3002; }, false},
        {"tries cannot be read", [](FakeKey& k) { k.retriesResult = 0xFFF0; }, false},
        {"another program holds the key", [](FakeKey& k) { k.retriesResult = RESULT_KEY_BUSY; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyScope scope;
        scope.key.mustChange = true;
        c.set(scope.key);
        ASSERT_EQ(factory().refreshKeyHandle(), 0);
        // A window that opens is cancelled (and its message read), whether it should open or not.
        ModalDriver driver;
        // Both handlers are queued in every case. finished() is then true only when the window and
        // its following message both appeared, and seen() stays empty when nothing opened.
        driver.then("changeDefaultPin", [](QDialog* w) { apptest::click(w, "btn_Cancel"); });
        driver.then("VOKT_MessageBox", [](QDialog* box) { apptest::click(box, "btn_ok"); });
        EXPECT_EQ(factory().ZORVRefresh(), 0);
        EXPECT_EQ(driver.finished(), c.opens);
        EXPECT_EQ(driver.seen().empty(), !c.opens);
        // Even an opened window sends nothing, since it is cancelled.
        EXPECT_TRUE(scope.key.pinChanges.empty());
    }
}

// After the key answers 0x30C9 to the factory PIN once, three more refreshes in the same session
// open no window and send nothing. A new handle starts a session that is asked again, giving a
// second change.
TEST(AppDialogs, AKeyThatRefusedTheFactoryPinIsNotSentItAgain) {
    KeyScope scope;
    scope.key.mustChange = true;
    scope.key.changeResult = 0x30C9;
    ASSERT_EQ(factory().refreshKeyHandle(), 0);
    // Queues a confirmed window and the box after it, so an unexpected window would be driven to
    // sending the PIN and counted.
    auto answerWindow = [](ModalDriver& driver) {
        driver.then("changeDefaultPin", [](QDialog* w) {
            apptest::typePin(w, "presentPin", "Zx9Kq2Lm");
            apptest::typePin(w, "confirmPin", "Zx9Kq2Lm");
            apptest::click(w, "btn_OK");
        });
        driver.then("VOKT_MessageBox", [](QDialog* box) { apptest::click(box, "btn_ok"); });
    };
    {
        ModalDriver driver;
        answerWindow(driver);
        EXPECT_EQ(factory().ZORVRefresh(), 0);
        EXPECT_TRUE(driver.finished());
        ASSERT_EQ(scope.key.pinChanges.size(), 1u);
    }
    // Every later check of that key session: no window, nothing sent.
    for (int check = 0; check < 3; ++check) {
        ModalDriver driver;
        answerWindow(driver);
        EXPECT_EQ(factory().ZORVRefresh(), 0);
        EXPECT_TRUE(driver.seen().empty());
    }
    EXPECT_EQ(scope.key.pinChanges.size(), 1u);
    // Another key session (the key pulled out and put in again) is asked once more.
    scope.key.handle = 8;
    ASSERT_EQ(factory().refreshKeyHandle(), 0);
    ModalDriver driver;
    answerWindow(driver);
    EXPECT_EQ(factory().ZORVRefresh(), 0);
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(scope.key.pinChanges.size(), 2u);
}

}  // namespace
