// The main window: the refresh results, the outline of the key and its certificates, the
// show-certificate button, quitting with the close notice, and opening the online-banking site.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <functional>

#include "keytool/app/appconfig.h"
#include "keytool/app/appdelegate.h"
#include "keytool/app/factory.h"
#include "keytool/app/messagebox.h"
#include "keytool/app/notices.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"
#include "tests/keytool/app_test_support.h"

namespace {

using apptest::KeyScope;
using apptest::ModalDriver;

// Records the addresses handed to the desktop instead of starting a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    UrlRecorder() { QDesktopServices::setUrlHandler("https", this, "open"); }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler("https"); }
    QStringList opened;
  public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

// A started main window whose quit is only recorded.
struct MainWindow {
    AppDelegate delegate;
    std::vector<int> quits;
    bool ready = false;

    MainWindow() {
        delegate.setQuitHandler([this](int status) { quits.push_back(status); });
        ready = delegate.applicationWillFinishLaunching();
    }
    // Waits (bounded) for the refresh results to be applied.
    bool settle(std::function<bool()> done) { return QTest::qWaitFor(done, 5000); }
    // Finishes the launch and waits for its first refresh, which holds the session and opens the site.
    bool launched(const UrlRecorder& urls) {
        delegate.applicationDidFinishLaunching();
        return settle([&] { return urls.opened.size() == 1; });
    }
};

// Per this test's name, the seventh character decides the label. In "ZV0001612345678X" it is '6',
// which gives the personal label, and in "ZV0001512345678X" it is '5', which gives the company
// label. "666666" has only six characters, so it has no seventh, and it also gets the company
// label.
TEST(AppMainWindow, RootRowTellsPersonalFromCompanyKeysByTheSeventhCharacter) {
    EXPECT_EQ(AppDelegate::rootText("ZV0001612345678X"), "ZORV UK(个人)");
    EXPECT_EQ(AppDelegate::rootText("ZV0001512345678X"), "ZORV UK(企业)");
    EXPECT_EQ(AppDelegate::rootText("666666"), "ZORV UK(企业)");
}

TEST(AppMainWindow, StartUpListsTheKeyAndOpensTheSite) {
    KeyScope scope;
    scope.key.certCount = 3;
    // The key reports three certificates but names only indices 0 and 2. FakeKey::readCert returns
    // an error code for index 1, so the outline has to skip that row rather than stop.
    scope.key.certNames = {{0, "A"}, {2, "C"}};  // certificate 1's name cannot be read
    UrlRecorder urls;
    MainWindow main;
    ASSERT_TRUE(main.ready);
    main.delegate.applicationDidFinishLaunching();
    // The site is opened only once the refresh has succeeded, so a recorded address marks the
    // point where the outline has been filled.
    ASSERT_TRUE(main.settle([&] { return !urls.opened.isEmpty(); }));
    EXPECT_EQ(urls.opened, QStringList{QString::fromStdString(keyToolConfig().bankingAddress)});
    EXPECT_TRUE(main.quits.empty());
    QTreeWidget* outline = main.delegate.outline();
    ASSERT_EQ(outline->topLevelItemCount(), 1);
    QTreeWidgetItem* root = outline->topLevelItem(0);
    // The serial that FakeKey starts with, "ZV00016123456789", has '6' as its seventh character,
    // so the root row takes the personal label.
    EXPECT_EQ(root->text(0), "ZORV UK(个人)");
    ASSERT_EQ(root->childCount(), 2) << "an unreadable name is left out";
    EXPECT_EQ(root->child(0)->text(0), "A");
    EXPECT_EQ(root->child(1)->text(0), "C");
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(main.delegate.window()->windowTitle(), apptest::text(0));
    EXPECT_EQ(main.delegate.button("btn_ZORVRefresh")->text(), apptest::text(3));
    EXPECT_TRUE(main.delegate.button("btn_ZORVRefresh")->isEnabled());
    EXPECT_FALSE(main.delegate.button("btn_ZORVViewCert")->isEnabled());
    // Exactly one factory-PIN check means exactly one refresh ran during the launch.
    EXPECT_EQ(scope.key.count("checkDefault"), 1) << "every successful refresh checks the factory PIN";
}

TEST(AppMainWindow, SelectingACertificateRowEnablesShowCertificate) {
    KeyScope scope;
    UrlRecorder urls;
    MainWindow main;
    ASSERT_TRUE(main.ready);
    main.delegate.applicationDidFinishLaunching();
    // The root row is added when the refresh results are applied, so the test waits for it before
    // it selects any rows.
    ASSERT_TRUE(main.settle([&] { return main.delegate.outline()->topLevelItemCount() == 1; }));
    QTreeWidget* outline = main.delegate.outline();
    QPushButton* viewCert = main.delegate.button("btn_ZORVViewCert");
    // child(1) is the second certificate row. In FakeKey's default answers, index 1 is marked SM2
    // in certIsSM2, which is why the step below waits for the window named ViewGMCert.
    outline->setCurrentItem(outline->topLevelItem(0)->child(1));
    EXPECT_TRUE(viewCert->isEnabled());
    outline->setCurrentItem(outline->topLevelItem(0));
    EXPECT_FALSE(viewCert->isEnabled()) << "row 0 is the key";

    // Row 2 shows certificate 1.
    outline->setCurrentItem(outline->topLevelItem(0)->child(1));
    // The driver must exist before zorv_viewCert, because that call blocks inside the viewer's
    // modal loop. The driver's timer keeps polling in that nested loop and presses Close.
    ModalDriver driver;
    driver.then("ViewGMCert", [](QDialog* w) { apptest::click(w, "m_btnClose"); });
    main.delegate.zorv_viewCert();
    EXPECT_TRUE(driver.finished());
    // The last index read is 1, which shows that the second child row maps to certificate index 1
    // and not to its row position.
    EXPECT_EQ(scope.key.certsRead.back(), 1);
}

// One refresh scenario. set changes the fake key after the launch has succeeded; byUser picks
// zorv_refreshKey over an automatic refreshKeyList(false); quits is how many quit statuses and
// close notices are expected.
struct RefreshCase {
    const char* what;
    std::function<void(apptest::FakeKey&)> set;
    bool byUser;
    int quits;  // 0 or 1
};

TEST(AppMainWindow, RefreshResultsDecideWhetherTheAppQuits) {
    const std::vector<RefreshCase> cases = {
        {"key gone", [](apptest::FakeKey& k) { k.openResult = 0x1001; }, false, 1},
        {"nine certificates", [](apptest::FakeKey& k) { k.certCount = 9; }, false, 1},
        {"serial unreadable", [](apptest::FakeKey& k) { k.snResult = 0xFFF0; }, false, 1},
        {"same session, automatic", [](apptest::FakeKey&) {}, false, 1},
        {"same session, by the user", [](apptest::FakeKey&) {}, true, 0},
    };
    // Each case builds a new scope, recorder and window, so the session that the earlier case held
    // does not carry over.
    for (const RefreshCase& c : cases) {
        KeyScope scope;
        UrlRecorder urls;
        MainWindow main;
        ASSERT_TRUE(main.ready);
        // A first successful refresh holds the session.
        ASSERT_TRUE(main.launched(urls)) << c.what;
        // The change is made only after the launch, so the first refresh still sees FakeKey's
        // default answers and holds the session.
        c.set(scope.key);
        int closes = 0;
        // Counts the close notices posted from here on, which must match the quit count checked
        // below.
        NoticeObserver observer(kDialogCloseNotice, [&] { ++closes; });
        if (c.byUser) {
            main.delegate.zorv_refreshKey();
        } else {
            main.delegate.refreshKeyList(false);
        }
        // The wait ends on either outcome. The app quits, or another factory-PIN check runs, which
        // a successful refresh does. In the "by the user" case no quit comes, so only the new
        // check can end the wait.
        int checksBefore = scope.key.count("checkDefault");
        ASSERT_TRUE(main.settle([&] {
            return !main.quits.empty() || scope.key.count("checkDefault") > checksBefore;
        })) << c.what;
        EXPECT_EQ(static_cast<int>(main.quits.size()), c.quits) << c.what;
        EXPECT_EQ(closes, c.quits) << c.what << ": the close notice comes before the quit";
        if (c.quits == 1) {
            // Every quit in these cases reports status 0.
            EXPECT_EQ(main.quits[0], 0);
        }
        // Across the launch and the second refresh, the site has been opened exactly once.
        EXPECT_EQ(urls.opened.size(), 1) << c.what << ": a user refresh does not open the site again";
    }
}

// The key fails while the PIN-change dialog is open. The automatic refresh must end that dialog,
// quit with status 0, and leave the PIN unchanged.
TEST(AppMainWindow, AKeyPulledWhileADialogIsOpenClosesItAndQuits) {
    KeyScope scope;
    UrlRecorder urls;
    MainWindow main;
    ASSERT_TRUE(main.ready);
    ASSERT_TRUE(main.launched(urls));
    ModalDriver driver;
    driver.then("passWordChange", [&](QDialog*) {
        // waitKeyState after the key was pulled out.
        scope.key.openResult = 0x1001;
        main.delegate.refreshKeyList(false);
    });
    // zorv_changePwd blocks in the dialog's modal loop until the refresh started in the step ends
    // it.
    main.delegate.zorv_changePwd();
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(main.quits, std::vector<int>{0});
    // No PIN change ever reached the key, because the dialog ended without OK.
    EXPECT_TRUE(scope.key.pinChanges.empty());
}

// The about box opens showing its title whole in a title bar (room for an icon and three buttons on
// each side, as window managers that centre the title need) and each of its texts on one line.
TEST(AppMainWindow, AboutBoxOpensWideEnoughForItsTitleAndTexts) {
    KeyScope scope;
    MainWindow main;
    ASSERT_TRUE(main.ready);
    QString title;
    int width = 0;
    QStringList shown;
    QStringList cut;
    // Records every text shown, and separately those whose advance at the widget's own font is
    // wider than the room given. A text is only put in cut when it would not fit on one line.
    auto measure = [&](const QString& text, const QFontMetrics& metrics, int room) {
        shown << text;
        if (metrics.horizontalAdvance(text) > room) {
            cut << text;
        }
    };
    ModalDriver driver;
    // An empty object name matches the about box, whose name is empty.
    driver.then(QString(), [&](QDialog* box) {
        title = box->windowTitle();
        width = box->width();
        for (QLabel* label : box->findChildren<QLabel*>()) {
            // Labels with no text (an image label, for example) are left out of both lists.
            if (!label->text().isEmpty()) {
                measure(label->text(), label->fontMetrics(), label->contentsRect().width());
            }
        }
        for (QPushButton* button : box->findChildren<QPushButton*>()) {
            // A button's room is taken as its whole width.
            measure(button->text(), button->fontMetrics(), button->width());
        }
        box->done(0);
    });
    main.delegate.zorv_getVersion();
    ASSERT_TRUE(driver.finished());

    EXPECT_EQ(title, apptest::text(0));
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    // Room for window controls: 2 sides × 4 items (an icon and three buttons) × 20 pixels = 160.
    // For example, a title that measures 200 pixels needs a box at least 360 wide.
    const int controls = 2 * 4 * 20;
    EXPECT_GE(width, QFontMetrics(titleFont).horizontalAdvance(title) + controls);
    // Exactly these three texts are shown, in this order: the title, the version text and the
    // button.
    EXPECT_EQ(shown, QStringList({apptest::text(0), apptest::text(29), apptest::text(13)}));
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral(" | ")).toStdString();
}

TEST(AppMainWindow, OnlyHttpsAddressesAreOpened) {
    UrlRecorder urls;
    // keyToolConfig is shared by every test, so the address is saved here and put back after the
    // loop.
    std::string saved = keyToolConfig().bankingAddress;
    for (auto [address, opens] :
         std::vector<std::pair<std::string, bool>>{{"https://ebank.example/login", true},
                                                   {"http://ebank.example/", false},
                                                   {"file:///etc/passwd", false},
                                                   {"javascript:alert(1)", false},
                                                   {"", false}}) {
        urls.opened.clear();
        keyToolConfig().bankingAddress = address;
        // Each address gets a new delegate, and startWebForZORV is called directly, with no launch
        // and no key.
        AppDelegate delegate;
        delegate.startWebForZORV();
        EXPECT_EQ(urls.opened.size(), opens ? 1 : 0) << address;
    }
    keyToolConfig().bankingAddress = saved;
}

// The user's refresh while another program holds the key: it says that the key is in use, keeps
// the list as it was, and the app goes on.
TEST(AppMainWindow, AUserRefreshBehindABusyKeySaysSoAndKeepsTheList) {
    // The key is busy in one of two places: at the selection, or later when the certificate list
    // is read.
    for (auto set : std::vector<std::function<void(apptest::FakeKey&)>>{
             [](apptest::FakeKey& k) { k.openResult = RESULT_KEY_BUSY; },
             [](apptest::FakeKey& k) { k.certListResult = RESULT_KEY_BUSY; }}) {
        KeyScope scope;
        UrlRecorder urls;
        MainWindow main;
        ASSERT_TRUE(main.ready);
        ASSERT_TRUE(main.launched(urls));
        set(scope.key);
        ModalDriver driver;
        std::vector<apptest::ShownMessage> messages;
        // The busy message comes up from the refresh, and readMessage records its text and presses
        // OK.
        driver.then("VOKT_MessageBox", apptest::readMessage(messages));
        main.delegate.zorv_refreshKey();
        // The box appears only once the refresh has run, so the test waits for the step to finish.
        ASSERT_TRUE(main.settle([&] { return driver.finished(); }));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, apptest::text(ZORVVOKTLangeUse::kKeyBusy));
        EXPECT_TRUE(main.quits.empty());
        // A busy answer does not count as a pulled key, so the app still treats the key as plugged
        // in.
        EXPECT_TRUE(main.delegate.usbKey().isPlugin());
        ASSERT_EQ(main.delegate.outline()->topLevelItemCount(), 1);
        // The two default certificates from the launch are still listed.
        EXPECT_EQ(main.delegate.outline()->topLevelItem(0)->childCount(), 2);
        EXPECT_TRUE(main.settle([&] { return main.delegate.button("btn_ZORVRefresh")->isEnabled(); }));
    }
}

// Another program's window over the app's, active.
void putInFront(QWidget& other) {
    // The window must really take activation before a case checks that the app's window lost it.
    other.show();
    other.raise();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
}

// Started again while it runs, the app shows its window normal, raised and active, whether the
// window was minimised or under another window; a window the user sees stays as it is.
TEST(AppMainWindow, StartingAgainBringsAMinimisedOrCoveredWindowToTheFront) {
    KeyScope scope;
    UrlRecorder urls;
    MainWindow main;
    ASSERT_TRUE(main.ready);
    main.delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(main.settle([&] { return !urls.opened.isEmpty(); }));
    QMainWindow* window = main.delegate.window();
    // Shows and activates the main window first, so each case starts from a window that is
    // visible.
    main.delegate.applicationShouldHandleReopen(false);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_TRUE(main.delegate.hasVisibleWindows());

    QWidget other;
    other.setWindowTitle(QStringLiteral("another program"));
    const struct {
        const char* name;
        std::function<void()> hide;
    } cases[] = {
        {"minimised", [&] { window->showMinimized(); }},
        {"covered", [&] { putInFront(other); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.hide();
        // A case is set up only once the app itself reports no visible window. reopen is then
        // tested from that state.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !main.delegate.hasVisibleWindows(); }, 5000));
        main.delegate.reopen();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(QApplication::activeWindow(), window);
        EXPECT_TRUE(main.delegate.hasVisibleWindows());
        // The covering window is hidden again so the next case starts uncovered.
        other.hide();
    }
    // With the window already in front, reopen must leave it active.
    main.delegate.reopen();
    EXPECT_TRUE(window->isActiveWindow()) << "a window in front stays so";
}

// With a dialog open (it keeps the main window from input), a start again brings back the dialog,
// normal, raised and active over the main window, whether the dialog was minimised or under
// another window: the main window alone would take no click and the app would look hung.
TEST(AppMainWindow, StartingAgainBringsBackTheOpenDialogOverTheMainWindow) {
    KeyScope scope;
    UrlRecorder urls;
    MainWindow main;
    ASSERT_TRUE(main.ready);
    ASSERT_TRUE(main.launched(urls));
    QMainWindow* window = main.delegate.window();
    // As above, the main window is brought up and active before the system check opens.
    main.delegate.applicationShouldHandleReopen(false);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    QWidget other;
    other.setWindowTitle(QStringLiteral("another program"));
    const struct {
        const char* name;
        std::function<void(QDialog*)> hide;
    } cases[] = {
        {"minimised", [](QDialog* dialog) { dialog->showMinimized(); }},
        {"covered", [&](QDialog*) { putInFront(other); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModalDriver driver;
        // zorv_systemCheck blocks in the dialog's modal loop, so every check runs inside this step
        // while the dialog is open.
        driver.then("ZORVSystemCheck", [&](QDialog* dialog) {
            ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
            c.hide(dialog);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !main.delegate.hasVisibleWindows(); }, 5000));
            main.delegate.reopen();
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
            EXPECT_FALSE(dialog->isMinimized());
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(QApplication::activeWindow(), dialog);
            // While the dialog is open, it and not the main window is the one that takes input.
            EXPECT_EQ(main.delegate.inputWindow(), dialog);
            EXPECT_TRUE(main.delegate.hasVisibleWindows());
            EXPECT_FALSE(window->isMinimized());
            other.hide();
            // Ends the dialog, so zorv_systemCheck returns and the next case can open it again.
            dialog->done(0);
        });
        main.delegate.zorv_systemCheck();
        EXPECT_TRUE(driver.finished());
    }
    // Once every dialog has ended, the main window has the input again.
    EXPECT_EQ(main.delegate.inputWindow(), window) << "no dialog open: the main window has the input";
}

}  // namespace

#include "app_main_window_test.moc"
