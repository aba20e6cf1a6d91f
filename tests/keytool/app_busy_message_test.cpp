// The "key in use" message comes while another program's key window is up: the key module's PIN
// window, alert or signing confirmation, centred on the screen and kept above other windows. The
// message must stand where the user can read it, not centred behind that window.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QScreen>
#include <cstdio>
#include <functional>

#include "keytool/app/dialoghelper.h"
#include "keytool/app/factory.h"
#include "keytool/app/resources.h"
#include "keytool/app/systemcheck.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"
#include "keytool/common/tipdisplay.h"
#include "pkcs11/dialoghelper/pinsheet.h"
#include "pkcs11/dialoghelper/tipsign.h"
#include "tests/keytool/app_test_support.h"

namespace {

using apptest::FakeKey;
using apptest::KeyScope;
using apptest::ModalDriver;
using apptest::ShownMessage;

// What a window manager's title bar adds above a window's own area, at most.
constexpr int kTitleBar = 30;

QRect withTitleBar(const QRect& r) {
    return r.adjusted(0, 0, 0, kTitleBar);
}

// The module's texts for its signing confirmation, its largest window.
const char* const kSignTitle = "澄川银行安钥盾";
const char* const kSignMessage =
    "尊敬的客户，请核对安钥盾屏幕中显示的信息是否正确。\r\n•如果正确请点击安钥盾的“确认”按键；\r\n•"
    "如有疑问请点击安钥盾的“取消”按键。";
const char* const kSignHint = "温馨提示：\r\n•您可以通过安钥盾中的“上翻”、“下翻”按键翻页阅读交易信息。";

struct ShownWindow {
    const char* name;
    QRect frame;
};

// The module's windows where its dialog helper puts them, loaded from its staged bundle.
std::vector<ShownWindow> moduleWindows() {
    const QString bundle = QStringLiteral(VOKT_DIALOG_BUNDLE);
    std::vector<ShownWindow> shown;
    {
        VOKTPinSheet sheet(bundle);
        if (sheet.window() != nullptr) {
            sheet.window()->show();
            shown.push_back({"PIN window", sheet.window()->frameGeometry()});
            sheet.btnCancel();
        }
    }
    {
        VOKTTipSign sign(
            bundle, [] { return std::int64_t{1}; }, QString::fromUtf8(kSignTitle),
            QString::fromUtf8(kSignMessage), QString::fromUtf8(kSignHint));
        if (QWidget* window = sign.window()) {
            shown.push_back({"signing confirmation", window->frameGeometry()});
            sign.runModal();
        }
    }
    {
        struct Done : VOKTTipActionDelegate {
            std::int32_t handleTipAction(const TipParams&) override { return 1; }
        } done;
        VOKTTipDisplay display(QStringLiteral("tipDisplay"), &done, QString::fromUtf8(kSignTitle),
                               QString::fromUtf8(kSignMessage), QRectF(), TipParams{}, true, 2, 0, bundle,
                               TipTextStyle::module());
        if (QWidget* window = display.window()) {
            shown.push_back({"key confirmation", window->frameGeometry()});
            display.runModal();
        }
    }
    return shown;
}

TEST(AppBusyMessage, StandsClearOfTheKeyModulesWindowsAtTheirDefaultPlaces) {
    const std::vector<ShownWindow> module = moduleWindows();
    ASSERT_EQ(module.size(), 3u) << "the module's layouts in " << VOKT_DIALOG_BUNDLE;
    // The app's main window, centred on the screen as the window manager may well put it.
    QMainWindow main;
    main.resize(600, 420);
    keytool::centreOnScreen(&main);
    main.show();
    ZORVDialogHelper::setMainWindow(&main);

    ZORVVOKTFactory& factory = ZORVVOKTFactory::sharedZORVVOKTFactory();
    const auto none = [](ModalDriver&) {};
    const struct {
        const char* name;
        std::function<void(FakeKey&)> set;
        std::function<void()> click;
        std::function<void(ModalDriver&)> windowsBefore;
    } clicks[] = {
        {"system check", [](FakeKey& k) { k.openResult = RESULT_KEY_BUSY; },
         [] { ZORVSystemCheck::run(ZORVDialogHelper::mainWindowFrame()); }, none},
        {"PIN change, at the key's selection", [](FakeKey& k) { k.openResult = RESULT_KEY_BUSY; },
         [&] { factory.ZORVChangePwd(); }, none},
        {"PIN change, at the change", [](FakeKey& k) { k.changeResult = RESULT_KEY_BUSY; },
         [&] { factory.ZORVChangePwd(); },
         [](ModalDriver& driver) {
             driver.then("passWordChange", [](QDialog* w) {
                 apptest::typePin(w, "oldPin", "abc12345");
                 apptest::typePin(w, "presentPin", "Zx9Kq2Lm");
                 apptest::typePin(w, "confirmPin", "Zx9Kq2Lm");
                 apptest::click(w, "btn_OK");
             });
         }},
        {"certificate", [](FakeKey& k) { k.openResult = RESULT_KEY_BUSY; }, [&] { factory.ZORVShowCert(0); },
         none},
        {"first use, at the change",
         [](FakeKey& k) {
             k.mustChange = true;
             k.changeResult = RESULT_KEY_BUSY;
         },
         [&] { factory.ZORVRefresh(); },
         [](ModalDriver& driver) {
             driver.then("changeDefaultPin", [](QDialog* w) {
                 apptest::typePin(w, "presentPin", "Zx9Kq2Lm");
                 apptest::typePin(w, "confirmPin", "Zx9Kq2Lm");
                 apptest::click(w, "btn_OK");
             });
         }},
        {"refresh", [](FakeKey&) {},
         [] { ZORVDialogHelper::showKeyBusy(ZORVDialogHelper::mainWindowFrame()); }, none},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.name);
        KeyScope scope;
        ASSERT_EQ(factory.refreshKeyHandle(), 0);
        c.set(scope.key);
        ModalDriver driver;
        c.windowsBefore(driver);
        std::vector<ShownMessage> messages;
        bool keptAbove = false;
        driver.then("VOKT_MessageBox", [&](QDialog* box) {
            keptAbove = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            apptest::readMessage(messages)(box);
        });
        c.click();
        ASSERT_TRUE(driver.finished());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, apptest::text(ZORVVOKTLangeUse::kKeyBusy));
        EXPECT_TRUE(keptAbove);
        const QRect message = messages[0].frame;
        std::printf("[ measured ] %s: the message at %d,%d %dx%d\n", c.name, message.x(), message.y(),
                    message.width(), message.height());
        for (const ShownWindow& window : module) {
            EXPECT_FALSE(withTitleBar(message).intersects(withTitleBar(window.frame)))
                << window.name << " at " << window.frame.x() << "," << window.frame.y() << " "
                << window.frame.width() << "x" << window.frame.height() << "; the message at " << message.x()
                << "," << message.y() << " " << message.width() << "x" << message.height();
        }
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_TRUE(screen.contains(withTitleBar(message)));
        // Over the main window (the first-use flow's messages go over the screen's centre).
        EXPECT_NEAR(message.center().x(), main.frameGeometry().center().x(), 4);
    }
    ZORVDialogHelper::setMainWindow(nullptr);
}

// The placement rule on common screens: clear of a centred window of the module's largest size
// (each with a title bar), on the screen, over the main window; where no room is left, at the
// screen's edge.
TEST(AppBusyMessage, PlacementOnCommonScreens) {
    const QSize box(420, 170);
    const QSize largest(560, 250);
    const struct {
        const char* name;
        QRect screen;
        bool room;
    } cases[] = {
        {"1280x800", QRect(0, 0, 1280, 800), true},
        {"1366x768 under a top panel", QRect(0, 27, 1366, 741), true},
        {"1920x1080 under a bottom panel", QRect(0, 0, 1920, 1040), true},
        {"1024x768", QRect(0, 0, 1024, 768), true},
        {"second screen at 1920,0", QRect(1920, 0, 1280, 1024), true},
        {"1024x600", QRect(0, 0, 1024, 600), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QRect moduleWindow(QPoint(), largest);
        moduleWindow.moveCenter(c.screen.center());
        QRect over(QPoint(), QSize(600, 420));
        over.moveCenter(c.screen.center());
        const QPoint at = keytool::clearOf(box, keytool::keyWindowsArea(c.screen), over, c.screen);
        const QRect message(at, box);
        EXPECT_TRUE(c.screen.contains(withTitleBar(message)));
        EXPECT_NEAR(message.center().x(), over.center().x(), 1);
        if (c.room) {
            EXPECT_FALSE(withTitleBar(message).intersects(withTitleBar(moduleWindow)));
        } else {
            EXPECT_TRUE(at.y() == c.screen.top() || withTitleBar(message).bottom() == c.screen.bottom());
        }
    }
    // A main window at the screen's edge: the message stays on the screen.
    const QRect screen(0, 0, 1280, 800);
    const QPoint at =
        keytool::clearOf(box, keytool::keyWindowsArea(screen), QRect(-200, 0, 300, 300), screen);
    EXPECT_EQ(at.x(), 0);
    // No main window: over the screen's centre.
    EXPECT_NEAR(
        QRect(keytool::clearOf(box, keytool::keyWindowsArea(screen), QRect(), screen), box).center().x(),
        screen.center().x(), 1);
}

}  // namespace
