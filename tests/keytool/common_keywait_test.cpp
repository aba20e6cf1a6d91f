// Waits on the key away from the GUI thread: the GUI thread runs its events while work waits, user
// input waits until the wait has ended, and work handed to the GUI thread meanwhile waits its turn.
// On a private X server, so that input comes as a user's does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keytool/common/keywait.h"
#include "tests/support/xserver.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) on a condition that another thread makes true.
struct Signal {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;

    void raise() {
        {
            std::lock_guard hold(lock);
            set = true;
        }
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds bound = 10s) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, bound, [this] { return set; });
    }
};

TEST(KeyWait, TheGuiThreadRunsItsEventsWhileTheWorkWaitsElsewhere) {
    // The work ends only once the GUI thread's timer has fired a few times.
    Signal fired;
    int turns = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++turns == 3) {
            fired.raise();
        }
    });
    timer.start(10);
    std::thread::id ranOn;
    bool sawTimer = false;
    keywait::run([&] {
        ranOn = std::this_thread::get_id();
        sawTimer = fired.wait();
    });
    EXPECT_TRUE(sawTimer);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(keywait::waiting());
}

TEST(KeyWait, AwayFromTheGuiThreadTheWorkRunsInPlace) {
    std::thread::id caller;
    std::thread::id ranOn;
    bool waitingThere = true;
    std::thread other([&] {
        caller = std::this_thread::get_id();
        keywait::run([&] {
            ranOn = std::this_thread::get_id();
            waitingThere = keywait::waiting();
        });
    });
    other.join();
    EXPECT_EQ(ranOn, caller);
    EXPECT_FALSE(waitingThere);
}

TEST(KeyWait, AnExceptionOfTheWorkIsThrownToTheCaller) {
    EXPECT_THROW(keywait::run([] { throw std::runtime_error("gone"); }), std::runtime_error);
    EXPECT_FALSE(keywait::waiting());
}

// Work handed over while a wait runs (a refresh result, say) runs after it, in order, from the
// event loop; work for a context that is gone by then is dropped; with no wait it runs at once.
TEST(KeyWait, WorkHandedOverDuringAWaitRunsAfterItInOrder) {
    std::vector<int> ran;
    QObject context;
    auto gone = std::make_unique<QObject>();
    Signal handedOver;
    QTimer::singleShot(0, &context, [&] {
        EXPECT_TRUE(keywait::waiting());
        keywait::whenIdle(&context, [&] { ran.push_back(1); });
        keywait::whenIdle(gone.get(), [&] { ran.push_back(0); });
        keywait::whenIdle(&context, [&] { ran.push_back(2); });
        gone.reset();
        handedOver.raise();
    });
    std::vector<int> ranDuringWait{-1};
    keywait::run([&] {
        handedOver.wait();
        ranDuringWait = ran;
    });
    EXPECT_TRUE(ranDuringWait.empty());
    EXPECT_TRUE(ran.empty()) << "the flow whose wait ended goes on first";
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran.size() == 2; }, 5000));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    keywait::whenIdle(&context, [&] { ran.push_back(3); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// A click on the display while the work waits: the window does not get it while the wait runs (the
// display's later events, a move of the window, are handled meanwhile), and gets it once it ends.
TEST(KeyWait, UserInputWaitsUntilTheWaitHasEnded) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QPushButton button(QStringLiteral("press"));
    button.setGeometry(40, 40, 160, 60);
    std::atomic<int> presses{0};
    QObject::connect(&button, &QPushButton::clicked, [&] { ++presses; });
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    const std::string window = std::to_string(button.winId());
    const QPoint before = button.pos();

    std::atomic<int> pressesDuringWait{-1};
    bool moved = false;
    keywait::run([&] {
        const std::string quiet = " 2>/dev/null";
        if (std::system(("xdotool mousemove --window " + window + " 20 20 click 1" + quiet).c_str()) != 0 ||
            std::system(("xdotool windowmove " + window + " 300 200" + quiet).c_str()) != 0) {
            return;
        }
        // The move reaches the window after the click: once it is handled, the click has arrived.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && !moved) {
            QMetaObject::invokeMethod(
                &button, [&] { moved = button.pos() != before; }, Qt::BlockingQueuedConnection);
            std::this_thread::sleep_for(5ms);
        }
        pressesDuringWait = presses.load();
    });
    ASSERT_TRUE(moved) << "the window's move was not handled while the work waited";
    EXPECT_EQ(pressesDuringWait, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 1; }, 5000)) << "the click is handled after the wait";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<vokt::e2e::XServer> x;
    if (!::testing::GTEST_FLAG(list_tests)) {
        x = std::make_unique<vokt::e2e::XServer>();
        if (x->display().empty()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        ::setenv("DISPLAY", x->display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
