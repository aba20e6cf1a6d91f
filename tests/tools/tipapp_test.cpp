// The tip app's window, offscreen: its layout loads by name, its texts, and what its buttons do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "tools/tipapp/app_delegate.h"

namespace {

using tipapp::AppDelegate;

class TipApp : public ::testing::Test {
  protected:
    // One application for the suite, gone before the process exits.
    static void SetUpTestSuite() {
        setenv("VOKT_ROOT", VOKT_TIPAPP_ROOT, 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);  // headless wherever the tests run
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    static void TearDownTestSuite() { app_.reset(); }

    static inline int argc_ = 1;
    static inline char name_[] = "tipapp_test";
    static inline char* argv_[] = {name_, nullptr};
    static inline std::unique_ptr<QApplication> app_;

    static QPushButton* button(QWidget* window, const char* name) {
        return window->findChild<QPushButton*>(QString::fromLatin1(name));
    }
};

// Clicks a button and answers every alert that comes up while it runs; returns their texts.
struct AlertWatch {
    QStringList texts;
    QStringList buttons;
    QStringList informative;

    void click(QPushButton* target) {
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            texts << box->text();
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
        QApplication::processEvents();
    }
};

TEST_F(TipApp, WindowLoadsByNameWithItsTexts) {
    AppDelegate delegate;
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

TEST_F(TipApp, MissingLayoutIsAClearFailure) {
    AppDelegate delegate;
    EXPECT_EQ(delegate.loadWindow(QStringLiteral(VOKT_TIPAPP_ROOT "/nowhere")), nullptr);
    EXPECT_EQ(delegate.window(), nullptr);
}

TEST_F(TipApp, SettingsThatStartShowNoAlert) {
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
    const QStringList commands[] = {{QStringLiteral(VOKT_TIPAPP_ROOT "/no-such-settings")}, {}};
    for (const QStringList& command : commands) {
        AppDelegate delegate(command);
        std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
        ASSERT_NE(window, nullptr);
        window->show();

        AlertWatch watch;
        watch.click(button(window.get(), "btn_checkDriver"));
        watch.click(button(window.get(), "btn_checkDriver"));

        ASSERT_EQ(watch.texts.size(), 2);
        EXPECT_EQ(watch.texts.front(), QString::fromUtf8(tipapp::kOpenSettingsFailed));
        EXPECT_EQ(watch.buttons, QStringList({QStringLiteral("确定"), QStringLiteral("确定")}));
        EXPECT_EQ(watch.informative, QStringList({QString(), QString()}));
        EXPECT_TRUE(window->isVisible());
    }
}

TEST_F(TipApp, ExitButtonEndsTheAppWithStatusZero) {
    AppDelegate delegate;
    std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
    ASSERT_NE(window, nullptr);
    window->show();

    QTimer::singleShot(0, [&] { QTest::mouseClick(button(window.get(), "btn_exit"), Qt::LeftButton); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });  // bound: the button did nothing
    EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
