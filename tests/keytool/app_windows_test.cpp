// Each window's own rules, offscreen: PIN fields and OK, rejected entries, placement, the close
// notices, the system check's rows, the SM2 certificate viewer.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "keytool/app/certviewer.h"
#include "keytool/app/defaultpin.h"
#include "keytool/app/dialoghelper.h"
#include "keytool/app/factory.h"
#include "keytool/app/keyimagetip.h"
#include "keytool/app/messagebox.h"
#include "keytool/app/notices.h"
#include "keytool/app/passwordchange.h"
#include "keytool/app/systemcheck.h"
#include "tests/keytool/app_test_support.h"

namespace {

using apptest::KeyScope;
using apptest::ModalDriver;
using apptest::ShownMessage;

QString shown(int index) {
    return apptest::text(index).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Integer division: a width of 41 at x 300 gives a centre x of 320.
QPoint centre(const QRect& r) {
    return QPoint(r.x() + r.width() / 2, r.y() + r.height() / 2);
}

// Both centres agree, give or take the window frame's few pixels.
void expectCentredOver(const QRect& window, const QRect& over) {
    QPoint a = centre(window);
    QPoint b = centre(over);
    // The allowed difference is 4 pixels on each axis.
    EXPECT_LE(std::abs(a.x() - b.x()), 4) << a.x() << " vs " << b.x();
    EXPECT_LE(std::abs(a.y() - b.y()), 4) << a.y() << " vs " << b.y();
}

// OK is enabled only while all three fields hold eight characters. Seven in the confirm field
// keeps it disabled, one more enables it, and a backspace in another field disables it again.
TEST(AppPinChangeWindow, OkIsEnabledOnlyWhileEveryFieldHoldsEightCharacters) {
    KeyScope scope;
    passWordChange window(QRect(100, 100, 600, 400));
    ASSERT_TRUE(window.load());
    window.window()->show();
    EXPECT_FALSE(window.btn_OK()->isEnabled());
    QTest::keyClicks(window.oldPin(), "abcd1234");
    QTest::keyClicks(window.presentPin(), "abcd1234");
    QTest::keyClicks(window.confirmPin(), "abcd123");
    EXPECT_FALSE(window.btn_OK()->isEnabled()) << "seven characters in one field";
    QTest::keyClicks(window.confirmPin(), "4");
    EXPECT_TRUE(window.btn_OK()->isEnabled());
    QTest::keyClick(window.presentPin(), Qt::Key_Backspace);
    EXPECT_FALSE(window.btn_OK()->isEnabled()) << "back below eight";
    QTest::keyClicks(window.presentPin(), "5");
    EXPECT_TRUE(window.btn_OK()->isEnabled());
    window.btnCancel();
}

// Each case fills the fields first so that their emptying can be seen. checkPin is then called
// with the case's own entries, not with what the fields hold.
TEST(AppPinChangeWindow, BrokenRulesEmptyEveryFieldAndShowTheirMessageOverTheWindow) {
    struct Case {
        const char* oldPin;
        const char* newPin;
        const char* confirm;
        int message;
    };
    // message is the string index expected. For example, an old PIN of seven characters and one of
    // twenty-one both give 45.
    const std::vector<Case> cases = {
        {"", "abcd1234", "abcd1234", 44},
        {"abc1234", "Zx9Kq2Lm", "Zx9Kq2Lm", 45},
        {"abcdefgh1234567890123", "Zx9Kq2Lm", "Zx9Kq2Lm", 45},
        {"abc-1234", "", "", 46},  // the old PIN is checked before anything about the new one
        {"abcd1234", "", "", 47},
        {"abcd1234", "Zx9Kq2L", "Zx9Kq2L", 48},
        {"abcd1234", "Zx9Kq2L m", "Zx9Kq2L m", 49},
        {"abcd1234", "12345678", "12345678", 51},
        {"abcd1234", "Zx9Kq2Lm", "zx9Kq2Lm", 52},
    };
    for (const Case& c : cases) {
        KeyScope scope;
        passWordChange window(QRect(50, 60, 800, 500));
        ASSERT_TRUE(window.load());
        window.window()->show();
        QTest::keyClicks(window.oldPin(), "abcd1234");
        QTest::keyClicks(window.presentPin(), "Zx9Kq2Lm");
        QTest::keyClicks(window.confirmPin(), "Zx9Kq2Lm");
        ModalDriver driver;
        std::vector<ShownMessage> messages;
        driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        EXPECT_FALSE(window.checkPin(ByteArray(c.oldPin), ByteArray(c.newPin), ByteArray(c.confirm)))
            << c.message;
        ASSERT_EQ(messages.size(), 1u) << c.message;
        EXPECT_EQ(messages[0].text, shown(c.message));
        // The message box has to sit over the PIN window's frame, not the screen's centre.
        expectCentredOver(messages[0].frame, window.window()->frameGeometry());
        for (VOKTSafeInput* field : {window.oldPin(), window.presentPin(), window.confirmPin()}) {
            EXPECT_TRUE(field->text().isEmpty());
            // The field's cipher store is emptied along with its visible text.
            EXPECT_EQ(field->cipherStore().length(), 0u);
        }
        EXPECT_FALSE(window.btn_OK()->isEnabled());
        window.btnCancel();
    }
}

TEST(AppPinChangeWindow, AcceptsANewPinEqualToTheOldOne) {
    KeyScope scope;
    // The window is loaded but not shown; only checkPin's rules are tested.
    passWordChange window{QRect()};
    ASSERT_TRUE(window.load());
    EXPECT_TRUE(window.checkPin("Zx9Kq2Lm", "Zx9Kq2Lm", "Zx9Kq2Lm"));
}

TEST(AppPinChangeWindow, OkHandsOverTheEntriesAndReleasesTheFieldDelegate) {
    KeyScope scope;
    passWordChange window{QRect()};
    ASSERT_TRUE(window.load());
    // Loading makes this window the delegate of the secure input fields, and the end of runModal
    // releases it.
    EXPECT_EQ(VOKTSafeInput::pinDelegate(), &window);
    ModalDriver driver;
    driver.then("passWordChange", [](QDialog* w) {
        apptest::typePin(w, "oldPin", "abcd1234");
        apptest::typePin(w, "presentPin", "Zx9Kq2Lm");
        apptest::typePin(w, "confirmPin", "Zx9Kq2Lm");
        apptest::click(w, "btn_OK");
    });
    // runModal returns 1 when the window ended with OK.
    EXPECT_EQ(window.runModal(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(window.oldPinText().data())), "abcd1234");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(window.newPinText().data())), "Zx9Kq2Lm");
    EXPECT_EQ(VOKTSafeInput::pinDelegate(), nullptr);
}

// Which windows the two close notices end, and with what.
TEST(AppCloseNotices, CloseEndsEveryDialogAndClose2OnlyTheMessageBox) {
    KeyScope scope;
    struct Window {
        const char* name;
        std::function<std::unique_ptr<ModalWindow>()> make;
        bool closedByClose2;
    };
    const std::vector<Window> windows = {
        {"message box", [] { return std::make_unique<VOKTMessageBox>(true, QRect(), "t", "m", true); }, true},
        {"PIN change", [] { return std::make_unique<passWordChange>(QRect()); }, false},
        {"first PIN", [] { return std::make_unique<ZORVDefaultPinWindow>(7); }, false},
        {"SM2 viewer", [] { return std::make_unique<ZORVGMCertViewer>(QRect(), "a", "b", "c", "d"); }, false},
        {"system check", [] { return std::make_unique<ZORVSystemCheck>(QRect()); }, false},
    };
    // Each concrete window is loaded through its own type, tried in the same order as the list
    // above.
    auto load = [](ModalWindow& w) {
        if (auto* box = dynamic_cast<VOKTMessageBox*>(&w))
            return box->load();
        if (auto* pin = dynamic_cast<passWordChange*>(&w))
            return pin->load();
        if (auto* first = dynamic_cast<ZORVDefaultPinWindow*>(&w))
            return first->load();
        if (auto* gm = dynamic_cast<ZORVGMCertViewer*>(&w))
            return gm->load();
        if (auto* check = dynamic_cast<ZORVSystemCheck*>(&w))
            return check->load();
        return false;
    };
    for (const Window& entry : windows) {
        for (const char* notice : {kDialogClose2Notice, kDialogCloseNotice}) {
            std::unique_ptr<ModalWindow> window = entry.make();
            ASSERT_TRUE(load(*window)) << entry.name;
            // kDialogCloseNotice ends every window. kDialogClose2Notice ends only the message box.
            bool expectClosed = std::string(notice) == kDialogCloseNotice || entry.closedByClose2;
            // The notice is posted 50 ms in, while runModal's loop is running.
            QTimer::singleShot(50, [notice] { postNotice(notice); });
            // Whatever the notice did, the window ends here at the latest.
            QTimer::singleShot(300, window->window(), [&] { window->endModal(42); });
            int result = window->runModal();
            EXPECT_EQ(result == 42, !expectClosed) << entry.name << " " << notice;
            if (expectClosed) {
                // A window the notice closed returns 0, the same result as Cancel or OK.
                EXPECT_EQ(result, 0) << entry.name << " ends as by Cancel/OK";
            }
        }
    }
}

TEST(AppCloseNotices, AMessageBoxOpenedLaterObservesBothNoticesAgain) {
    KeyScope scope;
    // Two rounds, so a box opened after an earlier box ended must still respond to the notice.
    for (int round = 0; round < 2; ++round) {
        VOKTMessageBox box(true, QRect(), "t", "m", true);
        ASSERT_TRUE(box.load());
        QTimer::singleShot(20, [] { postNotice(kDialogClose2Notice); });
        QTimer::singleShot(1000, box.window(), [&] { box.endModal(42); });
        EXPECT_EQ(box.runModal(), 0) << "closed by the notice, as by OK";
    }
}

TEST(AppMessageBox, IsCentredOverItsRectangleEvenWhenSmallerThanTheBox) {
    KeyScope scope;
    // The rectangle, 40×30, is smaller than the box, yet the two centres must still agree.
    const QRect small(300, 200, 40, 30);
    VOKTMessageBox box(false, small, apptest::text(41), shown(58), false);
    ASSERT_TRUE(box.load());
    expectCentredOver(box.window()->frameGeometry(), small);
    EXPECT_EQ(box.window()->windowTitle(), apptest::text(41));
    EXPECT_EQ(box.btn_ok()->text(), apptest::text(13));
    EXPECT_TRUE(box.m_tipInfo()->alignment() & Qt::AlignLeft);
    // setOK before runModal makes it return 0 at once.
    box.setOK();
    EXPECT_EQ(box.runModal(), 0) << "a box ended before its run does not show";
}

TEST(AppFirstPinWindow, OkNeedsBothFieldsAndRejectionsEmptyThem) {
    KeyScope scope;
    ZORVDefaultPinWindow window(7);
    ASSERT_TRUE(window.load());
    window.window()->show();
    QTest::keyClicks(window.presentPin(), "Zx9Kq2Lm");
    // The confirm field holds seven characters, one short of eight, so OK stays disabled until the
    // eighth is typed.
    QTest::keyClicks(window.confirmPin(), "Zx9Kq2L");
    EXPECT_FALSE(window.btn_OK()->isEnabled());
    QTest::keyClicks(window.confirmPin(), "n");
    EXPECT_TRUE(window.btn_OK()->isEnabled());

    struct Case {
        const char* pin;
        const char* confirm;
        int message;
    };
    // The same window is reused in every case. For example, "Zx9Kq2Lm" against "Zx9Kq2Ln" differ
    // in the last character and give 71.
    for (Case c : std::vector<Case>{{"Zx9Kq2Lm", "Zx9Kq2Ln", 71},
                                    {"12345678", "12345678", 72},
                                    {"", "", 47},
                                    {"abc123", "abc123", 48},
                                    {"abc_12345", "abc_12345", 49}}) {
        // A fresh entry is typed each time, so it can be seen emptied by the rejection.
        QTest::keyClicks(window.presentPin(), "Zx9Kq2Lm");
        ModalDriver driver;
        std::vector<ShownMessage> messages;
        driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        EXPECT_FALSE(window.checkPin(ByteArray(c.pin), ByteArray(c.confirm)));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, shown(c.message));
        expectCentredOver(messages[0].frame, window.window()->frameGeometry());
        EXPECT_TRUE(window.presentPin()->text().isEmpty());
        EXPECT_TRUE(window.confirmPin()->text().isEmpty());
        EXPECT_FALSE(window.btn_OK()->isEnabled());
    }
    window.btnCancel();
}

TEST(AppFirstPinWindow, KeyGoneEndsTheWindowAndClosesAnOpenMessageBox) {
    KeyScope scope;
    // A short probe interval makes readRandom run often enough that the failure is noticed within
    // the step.
    ZORVDefaultPinWindow::setProbeInterval(std::chrono::milliseconds(20));
    ZORVDefaultPinWindow window(7);
    ASSERT_TRUE(window.load());
    // A rejected entry's message is open when the key goes.
    ModalDriver driver;
    driver.then("changeDefaultPin", [&](QDialog* w) {
        apptest::typePin(w, "presentPin", "12345678");
        apptest::typePin(w, "confirmPin", "12345678");
        apptest::click(w, "btn_OK");
    });
    // The fake's fields are read under this lock, so the failure is set under it too.
    driver.then("VOKT_MessageBox", [&](QDialog*) {
        std::lock_guard g(scope.key.lock);
        scope.key.randomResult = 0x1001;
    });
    // The failing probe ends the window with kKeyGone, even though its message box was the active
    // modal window.
    EXPECT_EQ(window.runModal(), ZORVDefaultPinWindow::kKeyGone);
    EXPECT_TRUE(window.keyVanished());
    EXPECT_EQ(driver.seen(), (std::vector<QString>{"changeDefaultPin", "VOKT_MessageBox"}));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_GE(scope.key.count("random"), 2) << "probed until the key failed";
    // The interval is static and shared by every test, so it is set back.
    ZORVDefaultPinWindow::setProbeInterval(std::chrono::milliseconds(500));
}

TEST(AppFirstPinWindow, AKeyGoneReportArrivingAfterTheWindowEndedClosesNothing) {
    KeyScope scope;
    ZORVDefaultPinWindow window(7);
    ASSERT_TRUE(window.load());
    int close2 = 0;
    NoticeObserver observer(kDialogClose2Notice, [&] { ++close2; });
    window.btnCancel();
    // keyGone after the window has already ended posts no kDialogClose2Notice, and runModal still
    // reports the cancel.
    window.keyGone();
    EXPECT_EQ(close2, 0);
    EXPECT_EQ(window.runModal(), ZORVDefaultPinWindow::kCancelled);
}

TEST(AppFirstPinWindow, PulledKeyInTheFlowShowsNoMessageAndChangesNothing) {
    KeyScope scope;
    ZORVDefaultPinWindow::setProbeInterval(std::chrono::milliseconds(20));
    // The probe fails from the start, so the flow sees the key gone at once.
    scope.key.randomResult = 0x1001;
    ModalDriver driver;
    ZORVDefaultPinDialog::runForKey(7);
    // The PIN window may end before the driver's first poll, so either no window or that one alone
    // may have been seen.
    EXPECT_TRUE(driver.seen().empty() || driver.seen() == std::vector<QString>{"changeDefaultPin"});
    EXPECT_TRUE(scope.key.pinChanges.empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ZORVDefaultPinWindow::setProbeInterval(std::chrono::milliseconds(500));
}

struct SystemCheckCase {
    const char* what;
    std::function<void(apptest::FakeKey&)> set;
    // Each case lists the expected result strings for rows 1 to 5. Row 0, the system row, is
    // covered by the AppSystemRow tests.
    std::vector<int> rows;  // string indices of rows 1 to 5
};

TEST(AppSystemCheck, RowsShowEachCheckResult) {
    const std::vector<SystemCheckCase> cases = {
        {"working key", [](apptest::FakeKey&) {}, {20, 22, 26, 26, 26}},
        {"no key", [](apptest::FakeKey& k) { k.openResult = 0x1001; }, {19, 21, 25, 25, 28}},
        {"PIN locked", [](apptest::FakeKey& k) { k.retriesResult = 0x3002; }, {20, 22, 25, 26, 26}},
        {"bad serial", [](apptest::FakeKey& k) { k.serial = "short"; }, {20, 21, 26, 25, 28}},
    };
    for (const SystemCheckCase& c : cases) {
        KeyScope scope;
        c.set(scope.key);
        ZORVSystemCheck check(QRect(0, 0, 800, 600));
        ASSERT_TRUE(check.load()) << c.what;
        QTableWidget* table = check.table_showMsg();
        ASSERT_EQ(table->rowCount(), 6);
        // Index 27 names the last row, which follows 14 to 18.
        const int names[6] = {14, 15, 16, 17, 18, 27};
        for (int row = 0; row < 6; ++row) {
            EXPECT_EQ(table->item(row, 0)->text(), apptest::text(names[row])) << c.what << row;
        }
        for (int row = 1; row < 6; ++row) {
            EXPECT_EQ(table->item(row, 1)->text(), apptest::text(c.rows[row - 1]))
                << c.what << " row " << row;
        }
        // The check's first call to the key is the selection, so every later row reads the key
        // that was just selected.
        EXPECT_EQ(scope.key.calls.front(), "open") << "row 1 selects the key the later rows use";
        EXPECT_EQ(table->horizontalHeaderItem(0)->text(), apptest::text(11));
        EXPECT_EQ(table->horizontalHeaderItem(1)->text(), apptest::text(12));
        EXPECT_EQ(table->selectionMode(), QAbstractItemView::NoSelection);
        EXPECT_FALSE(table->item(2, 1)->flags() & Qt::ItemIsEditable);
        EXPECT_FALSE(table->item(2, 1)->flags() & Qt::ItemIsSelectable);
        // Items outside the table's range give an empty string: 6 is past the last row and -1 is
        // before the first.
        EXPECT_EQ(check.checkItem(6, true), QString());
        EXPECT_EQ(check.checkItem(-1, false), QString());
    }
}

// The system row from os-release fixtures: the first file that exists, its NAME and VERSION_ID.
class AppSystemRow : public ::testing::Test {
  protected:
    void TearDown() override {
        // The file list and VOKT_ROOT are shared across tests, so they are put back after each
        // test.
        ZORVSystemCheck::setOsReleaseFiles({"/etc/os-release", "/usr/lib/os-release"});
        ::unsetenv("VOKT_ROOT");
    }
    // The file lives in this test's temporary directory. QFile closes it when it goes out of
    // scope, before the file is read.
    QString fixture(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    QTemporaryDir dir_;
};

TEST_F(AppSystemRow, NameAndVersionOfTheFirstOsReleaseFile) {
    struct Case {
        const char* what;
        QByteArray first;  // empty: the file is missing
        QByteArray second;
        QString row;
    };
    const QByteArray debian =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n";
    // The first file that exists wins, even when the second has other values. A missing first
    // falls back to the second. Comment lines are skipped, and single quotes are removed like
    // double quotes.
    const std::vector<Case> cases = {
        {"quoted values", debian, "NAME=Other\nVERSION_ID=1\n", "Debian GNU/Linux 12"},
        {"only the second file", {}, debian, "Debian GNU/Linux 12"},
        {"bare and single-quoted values",
         "# comment\nNAME=Fedora Linux\nVERSION_ID='40'\n",
         {},
         "Fedora Linux 40"},
    };
    for (const Case& c : cases) {
        // The "missing" path is never created, which stands for a file that is absent.
        const QString first = c.first.isEmpty() ? dir_.filePath("missing") : fixture("first", c.first);
        const QString second = c.second.isEmpty() ? dir_.filePath("missing") : fixture("second", c.second);
        ZORVSystemCheck::setOsReleaseFiles({first, second});
        EXPECT_EQ(ZORVSystemCheck::systemVersionText(), c.row) << c.what;
    }
}

TEST_F(AppSystemRow, TheWindowShowsTheMachinesSystemNotTheInstallRoots) {
    KeyScope scope;
    ZORVSystemCheck::setOsReleaseFiles(
        {fixture("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n")});
    {
        ZORVSystemCheck check(QRect(0, 0, 800, 600));
        ASSERT_TRUE(check.load());
        EXPECT_EQ(check.table_showMsg()->item(0, 1)->text(), "Debian GNU/Linux 12");
    }
    // A private install root holds an os-release of its own: it is not the running system.
    ZORVSystemCheck::setOsReleaseFiles({"/etc/os-release", "/usr/lib/os-release"});
    const QString machine = ZORVSystemCheck::systemVersionText();
    QDir(dir_.path()).mkpath("root/etc");
    fixture("root/etc/os-release", "NAME=\"Install Root OS\"\nVERSION_ID=\"99\"\n");
    ::setenv("VOKT_ROOT", dir_.filePath("root").toUtf8().constData(), 1);
    EXPECT_EQ(ZORVSystemCheck::systemVersionText(), machine);
    EXPECT_NE(machine, "Install Root OS 99");
}

TEST(AppCertificateViewer, CaptionsEndInAColonAndValuesShowAsGiven) {
    KeyScope scope;
    ZORVGMCertViewer viewer(QRect(10, 10, 900, 700), "持有者名", "Issuer Org, Ltd.", "2020-02-29",
                            "2030-12-31");
    ASSERT_TRUE(viewer.load());
    const QStringList values = {"持有者名", "Issuer Org, Ltd.", "2020-02-29", "2030-12-31"};
    for (int row = 0; row < 4; ++row) {
        // Captions are the strings at 76 to 79 with a colon added. The values appear exactly as
        // given, the comma and the Chinese name included.
        EXPECT_EQ(viewer.caption(row)->text(), apptest::text(76 + row) + ":");
        EXPECT_EQ(viewer.value(row)->text(), values[row]);
    }
    EXPECT_EQ(viewer.window()->windowTitle(), apptest::text(75));
    EXPECT_EQ(viewer.m_btnClose()->text(), apptest::text(13));
    expectCentredOver(viewer.window()->frameGeometry(), QRect(10, 10, 900, 700));
}

TEST(AppKeyImageTip, ShowsItsTextAndTheAnimatedKeyUntilClosed) {
    KeyScope scope;
    VOKTKeyImageTipWindow tip("keyImageTip", "标题", "请插入安钥盾", QRect(0, 0, 1000, 800));
    ASSERT_TRUE(tip.load());
    EXPECT_EQ(tip.window()->windowTitle(), "标题");
    EXPECT_EQ(tip.tipMsg()->text(), "请插入安钥盾");
    ASSERT_NE(tip.keyImage(), nullptr);
    EXPECT_TRUE(tip.keyImage()->isValid());
    // At least two frames, so the key image is animated and not still.
    EXPECT_GE(tip.keyImage()->frameCount(), 2);
    expectCentredOver(tip.window()->frameGeometry(), QRect(0, 0, 1000, 800));
    // Closes the tip 20 ms into runModal's loop, which then returns.
    QTimer::singleShot(20, tip.window(), [&] { tip.closeTheWindow(); });
    tip.runModal();
    EXPECT_FALSE(tip.window()->isVisible());
}

}  // namespace
