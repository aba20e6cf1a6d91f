// The tip app's window, offscreen on a 1280x800 screen: its layout loads by name, its texts (which
// speak of this system, and break lines only after punctuation), its buttons' order, and what its
// buttons do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tests/keytool/button_layout_style.h"
#include "tests/keytool/label_lines.h"
#include "tools/tipapp/app_delegate.h"

namespace {

using tipapp::AppDelegate;

// Every test shares one `QApplication`, built before the first test and destroyed after the last.
class TipApp : public ::testing::Test {
  protected:
    // One application for the suite, gone before the process exits.
    static void SetUpTestSuite() {
        // The application reads its layout below this root.
        setenv("VOKT_ROOT", VOKT_TIPAPP_ROOT, 1);
        // Headless wherever the tests run.
        setenv("QT_QPA_PLATFORM", "offscreen:configfile=" VOKT_TEST_SCREEN, 1);
        // `QApplication` keeps the `argc` and `argv` it is given, so both are static and outlive
        // `app_`.
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    static void TearDownTestSuite() { app_.reset(); }

    static inline int argc_ = 1;
    static inline char name_[] = "tipapp_test";
    static inline char* argv_[] = {name_, nullptr};
    static inline std::unique_ptr<QApplication> app_;

    // Looks a button up by object name; nullptr when the layout has none, so tests assert before
    // using it.
    static QPushButton* button(QWidget* window, const char* name) {
        return window->findChild<QPushButton*>(QString::fromLatin1(name));
    }
};

using labellines::badLines;

// Clicks a button and answers every alert that comes up while it runs; returns their texts.
struct AlertWatch {
    // Each list gains one entry per alert, in the order the alerts came up; `buttons` gains every
    // button of each alert.
    QStringList titles;
    QStringList texts;
    QStringList buttons;
    QStringList informative;
    // Filled only from the label whose text is the alert's main text.
    QStringList badLines;

    // Works by polling. The timer fires every 20 ms during the modal alert's own event loop,
    // records the box that is active, then presses its first button to close it. The timer is
    // local, so polling ends when `click` returns.
    void click(QPushButton* target) {
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            titles << box->windowTitle();
            texts << box->text();
            // `QMessageBox` shows its main text in a label of its own, found here by comparing
            // texts.
            for (const QLabel* label : box->findChildren<QLabel*>()) {
                if (label->text() == box->text()) {
                    badLines << ::badLines(label);
                }
            }
            if (const char* shot = std::getenv("VOKT_TIPAPP_SHOT")) {
                box->grab().save(QString::fromLocal8Bit(shot) + QStringLiteral(".alert.png"));
            }
            informative << box->informativeText();
            for (QAbstractButton* b : box->buttons()) {
                buttons << b->text();
            }
            box->buttons().front()->click();
        });
        poll.start();
        QTest::mouseClick(target, Qt::LeftButton);
        // Runs whatever the click queued before the caller reads the lists.
        QApplication::processEvents();
    }
};

TEST_F(TipApp, WindowLoadsByNameWithItsTexts) {
    AppDelegate delegate;
    // Besides the window it hands back, the delegate keeps a pointer to it, which `window()`
    // returns.
    std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(delegate.window(), window.get());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("安全提示"));
    ASSERT_NE(button(window.get(), "btn_checkDriver"), nullptr);
    ASSERT_NE(button(window.get(), "btn_exit"), nullptr);
    EXPECT_EQ(button(window.get(), "btn_checkDriver")->text(), QStringLiteral("打开系统设置"));
    EXPECT_EQ(button(window.get(), "btn_exit")->text(), QStringLiteral("退出"));

    window->show();
    if (const char* shot = std::getenv("VOKT_TIPAPP_SHOT")) {
        window->grab().save(QString::fromLocal8Bit(shot));
    }
    // The outlet is weak: it empties when the window goes.
    window.reset();
    EXPECT_EQ(delegate.window(), nullptr);
}

// The window's frame stands in the middle of its screen once the window is shown, as the program
// shows it or after a move into a corner before: the gaps on either side of the frame agree to a
// pixel.
TEST_F(TipApp, WindowFrameIsCentredOnItsScreen) {
    // Two passes: one shown where the program puts it, and one moved first to (900, 700), near the
    // bottom right corner of the 1280x800 screen.
    for (const std::optional<QPoint>& before : {std::optional<QPoint>(), std::optional(QPoint(900, 700))}) {
        AppDelegate delegate;
        std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
        ASSERT_NE(window, nullptr);
        if (before) {
            window->move(*before);
        }
        window->show();
        QApplication::processEvents();
        const QRect frame = window->frameGeometry();
        const QRect area = window->screen()->availableGeometry();
        // Without a frame, the frame would equal the client area and the check would test the
        // wrong rectangle.
        ASSERT_NE(frame.size(), window->size()) << "the platform gives the window no frame";
        // `QRect::right()` is the last pixel inside the rectangle, so both gaps are counted alike.
        // A free width that is odd cannot split evenly: 1280 - 501 = 779 gives gaps of 389 and
        // 390, which is why a difference of 1 is allowed.
        EXPECT_LE(std::abs((frame.left() - area.left()) - (area.right() - frame.right())), 1)
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_LE(std::abs((frame.top() - area.top()) - (area.bottom() - frame.bottom())), 1)
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    }
}

// What the window and the alert say names nothing of another system (its menu, its settings panes,
// its kernel extensions) nor the program's file name. The window's text breaks lines only after
// punctuation.
TEST_F(TipApp, TextsSpeakOfThisSystem) {
    // A command that cannot start, so pressing the button brings up the alert, and its texts are
    // checked as well.
    AppDelegate delegate({QStringLiteral(VOKT_TIPAPP_ROOT "/no-such-settings")});
    std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
    ASSERT_NE(window, nullptr);
    window->show();
    QStringList shown = {window->windowTitle()};
    QStringList badLines;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        shown << label->text();
        badLines << ::badLines(label);
    }
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        shown << button->text();
    }
    AlertWatch watch;
    watch.click(button(window.get(), "btn_checkDriver"));
    shown << watch.titles << watch.texts << watch.buttons;
    // Exactly one alert, so the alert's texts really are part of `shown`.
    ASSERT_EQ(watch.texts.size(), 1);
    EXPECT_TRUE(badLines.isEmpty()) << badLines.join(QStringLiteral(" | ")).toStdString();

    // Matching ignores case and looks for substrings, so a name also fails a text that has it
    // inside a longer word.
    const char* const notHere[] = {"Apple",        "苹果",     "Mac",     "System Preferences",
                                   "系统偏好设置", "Security", "Privacy", "安全性与隐私",
                                   "kext",         "内核扩展", "扩展",    "Finder",
                                   "屏幕左上角",   "左上角",   "“通用”",  "TipForUser"};
    for (const QString& text : shown) {
        for (const char* name : notHere) {
            EXPECT_FALSE(text.contains(QString::fromUtf8(name), Qt::CaseInsensitive))
                << text.toStdString() << " names " << name;
        }
    }
}

// The window's two buttons stand as the platform's dialogs have their OK and Cancel.
TEST_F(TipApp, ButtonsStandInThePlatformsOrder) {
    // Saved so the style can be put back after the loop; `setStyle` passes ownership of each new
    // style to the application.
    const QString saved = QApplication::style()->name();
    for (const auto& [layout, openFirst] :
         std::vector<std::pair<QDialogButtonBox::ButtonLayout, bool>>{{QDialogButtonBox::WinLayout, true},
                                                                      {QDialogButtonBox::KdeLayout, true},
                                                                      {QDialogButtonBox::GnomeLayout, false},
                                                                      {QDialogButtonBox::MacLayout, false}}) {
        QApplication::setStyle(std::make_unique<ButtonLayoutStyle>(layout).release());
        AppDelegate delegate;
        std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
        ASSERT_NE(window, nullptr);
        window->show();
        // The button's left edge in window coordinates; a smaller x means the button stands
        // further left.
        const int open = button(window.get(), "btn_checkDriver")->mapTo(window.get(), QPoint()).x();
        const int quit = button(window.get(), "btn_exit")->mapTo(window.get(), QPoint()).x();
        // Win and KDE layouts put the open button first; Gnome and Mac layouts put it last.
        EXPECT_EQ(open < quit, openFirst) << layout;
    }
    QApplication::setStyle(saved);
}

TEST_F(TipApp, MissingLayoutIsAClearFailure) {
    AppDelegate delegate;
    EXPECT_EQ(delegate.loadWindow(QStringLiteral(VOKT_TIPAPP_ROOT "/nowhere")), nullptr);
    EXPECT_EQ(delegate.window(), nullptr);
}

TEST_F(TipApp, SettingsThatStartShowNoAlert) {
    // `/bin/true` starts and exits at once, so the press shows no alert.
    AppDelegate delegate({QStringLiteral("/bin/true")});
    std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
    ASSERT_NE(window, nullptr);
    window->show();

    AlertWatch watch;
    watch.click(button(window.get(), "btn_checkDriver"));
    EXPECT_TRUE(watch.texts.isEmpty());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(TipApp, SettingsThatCannotStartShowTheAlertOncePerPress) {
    // Two ways of failing: a path to no program, and an empty command.
    const QStringList commands[] = {{QStringLiteral(VOKT_TIPAPP_ROOT "/no-such-settings")}, {}};
    for (const QStringList& command : commands) {
        AppDelegate delegate(command);
        std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
        ASSERT_NE(window, nullptr);
        window->show();

        AlertWatch watch;
        watch.click(button(window.get(), "btn_checkDriver"));
        // Two presses: each must bring up exactly one alert, neither none nor two.
        watch.click(button(window.get(), "btn_checkDriver"));

        ASSERT_EQ(watch.texts.size(), 2);
        // The front text is compared after its line breaks are removed.
        EXPECT_EQ(watch.texts.front().remove(QLatin1Char('\n')),
                  QString::fromUtf8(tipapp::kOpenSettingsFailed));
        EXPECT_EQ(watch.titles.join(QLatin1Char('|')).toStdString(), "澄川银行安钥盾|澄川银行安钥盾");
        EXPECT_TRUE(watch.badLines.isEmpty()) << watch.badLines.join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(watch.buttons, QStringList({QStringLiteral("确定"), QStringLiteral("确定")}));
        // One empty entry per alert: neither alert has informative text.
        EXPECT_EQ(watch.informative, QStringList({QString(), QString()}));
        EXPECT_TRUE(window->isVisible());
    }
}

TEST_F(TipApp, ExitButtonEndsTheAppWithStatusZero) {
    AppDelegate delegate;
    std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
    ASSERT_NE(window, nullptr);
    window->show();

    // Queued with a zero delay, so the click runs inside the event loop that `exec` starts below.
    QTimer::singleShot(0, [&] { QTest::mouseClick(button(window.get(), "btn_exit"), Qt::LeftButton); });
    // If the button does not end the loop, this ends it after 5 seconds with 99, and the check
    // below fails.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });  // bound: the button did nothing
    EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
