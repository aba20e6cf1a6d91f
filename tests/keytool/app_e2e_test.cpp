// The app end to end: the real monitor under the virtual key starts the real app (offscreen); the
// app reads the key, opens the online-banking site, and quits when the key is pulled out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTableWidget>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "keyaccess/keylock.h"
#include "keytool/app/defaultpin.h"
#include "keytool/app/dialoghelper.h"
#include "keytool/app/factory.h"
#include "keytool/app/keyoperations.h"
#include "keytool/app/systemcheck.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"
#include "platform/appcontrol.h"
#include "tests/keytool/app_test_support.h"
#include "tests/support/e2e_support.h"

namespace {

using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::readFile;
using vokt::e2e::TempDir;
using vokt::e2e::waitFor;

constexpr milliseconds kBound{20000};
constexpr const char* kAddress = "https://ebank.zorv.example/e2e";

// The monitor under the virtual key, set to start the built app; a stand-in for the desktop's
// URL opener records the addresses the app opens.
class AppE2E : public ::testing::Test {
  protected:
    TempDir records_{"vokt-app-e2e"};
    std::string bundleId_ = vokt::e2e::uniqueName("test.vokt.keytool");
    std::string opened_ = records_.path() + "/opened";
    std::string commands_ = records_.path() + "/commands";
    std::unique_ptr<MonitorUnderKey> monitor_;

    void start(std::vector<std::string> keyOptions = {}) {
        std::string bin = records_.path() + "/bin";
        mkdir(bin.c_str(), 0755);
        std::string opener = bin + "/xdg-open";
        {
            std::ofstream script(opener);
            script << "#!/bin/sh\necho \"$1\" >> '" << opened_ << "'\n";
        }
        chmod(opener.c_str(), 0755);

        keyOptions.push_back("--command-log");
        keyOptions.push_back(commands_);
        MonitorOptions options;
        options.keyOptions = keyOptions;
        // This test's user in front at the seat: a monitor run as root starts the app for that user.
        options.sessions = {vokt::e2e::loginSession(geteuid())};
        options.settings["KEY_TOOL_BUNDLE_ID"] = bundleId_;
        options.settings["KEY_TOOL_LAUNCH_COMMAND"] = VOKT_KEYTOOL_PROGRAM;
        const char* path = std::getenv("PATH");
        options.env = {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"KEY_TOOL_BUNDLE_ID", bundleId_},
            {"KEY_TOOL_RESOURCE_DIR", VOKT_KEYTOOL_RESOURCE_DIR},
            {"KEY_TOOL_BANKING_URL", kAddress},
            {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
            {"XDG_RUNTIME_DIR", records_.path()},
        };
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
    }

    // The app runs as this test's user, the one at the seat (and the monitor's).
    bool appRunning() {
        return platform::isAppRunning(monitor_->appSocketPath(bundleId_, geteuid()), geteuid());
    }

    // The process that listens as the app; -1 when none does.
    pid_t appPid() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      monitor_->appSocketPath(bundleId_, geteuid()).c_str());
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool found = fd >= 0 &&
                           ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return found ? peer.pid : -1;
    }

    std::vector<std::string> openedAddresses() {
        std::vector<std::string> out;
        std::istringstream in(readFile(opened_));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(AppE2E, KeyArrivalStartsTheAppWhichListsTheKeyAndQuitsWhenItIsPulled) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitFor([&] { return appRunning(); }, kBound)) << monitor_->output();
    // The site opens only after a successful automatic refresh: serial number and certificates read.
    ASSERT_TRUE(waitFor([&] { return !openedAddresses().empty(); }, kBound)) << monitor_->output();
    EXPECT_EQ(openedAddresses(), std::vector<std::string>{kAddress});
    std::string log = readFile(commands_);
    EXPECT_FALSE(log.empty()) << "the app's key commands reach the virtual key";

    // Started again while it runs, the app hands over to the running one and ends (without its
    // layouts it could not have started a window of its own).
    auto env = monitor_->clientEnv();
    env.insert({{"QT_QPA_PLATFORM", "offscreen"},
                {"KEY_TOOL_BUNDLE_ID", bundleId_},
                {"KEY_TOOL_RESOURCE_DIR", records_.path() + "/none"}});
    vokt::e2e::Process second({VOKT_KEYTOOL_PROGRAM}, env);
    std::optional<int> status = second.wait(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(appRunning());

    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    EXPECT_TRUE(waitFor([&] { return !appRunning(); }, kBound)) << "the app quits once the key is gone";
}

// The key pulled and put back 0.3 s later while the app runs: the app is told of the removal and is
// on its way out (or takes the arrival as its end) when the arrival comes. Once the arrival has been
// handled an app runs again, which reads the key (and opens the site) and stays.
TEST_F(AppE2E, AQuickUnplugAndReplugLeavesTheAppRunning) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Whatever app runs at the end is stopped with the test.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } stopper{[this] {
        const pid_t pid = appPid();
        if (pid > 0 && pid != ::getpid() && ::kill(pid, SIGTERM) == 0) {
            waitFor([pid] { return ::kill(pid, 0) != 0; }, kBound);
        }
    }};
    ASSERT_TRUE(waitFor([&] { return appRunning() && !openedAddresses().empty(); }, kBound))
        << monitor_->output();
    const pid_t first = appPid();
    ASSERT_GT(first, 0);

    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    pid_t now = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            now = appPid();
            return now > 0 && now != first;
        },
        kBound))
        << "no app runs after the replug: " << monitor_->output();
    EXPECT_TRUE(waitFor([&] { return openedAddresses().size() >= 2; }, kBound)) << monitor_->output();
    // And it stays, until the key goes.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(appPid(), now) << monitor_->output();
    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    EXPECT_TRUE(waitFor([&] { return !appRunning(); }, kBound)) << "the app quits once the key is gone";
}

TEST_F(AppE2E, FirstUseWindowWatchesTheKeyAndEndsWhenItIsPulledWithoutChangingThePin) {
    ASSERT_NO_FATAL_FAILURE(start({"--must-change"}));
    ASSERT_TRUE(waitFor([&] { return appRunning(); }, kBound)) << monitor_->output();
    // The first-use window is open: its watcher probes the key twice a second with GET CHALLENGE
    // (which the refresh sends once, setting up its channel), and the refresh that found the key has
    // not finished (the site is opened only after the window has ended).
    auto challenges = [&] {
        std::size_t n = 0;
        for (const std::string& line : vokt::e2e::linesOf(readFile(commands_))) {
            // "cmd <sequence> <epoch> <w|p> <CLA INS P1 P2> <length> <status>"
            std::istringstream words(line);
            std::string word, header;
            for (int i = 0; i < 5 && words >> word; ++i) {
                header = word;
            }
            n += header.size() == 8 && header.substr(2, 2) == "84" ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return challenges() > 0; }, kBound)) << monitor_->output();
    for (int probe = 0; probe < 3; ++probe) {
        const std::size_t seen = challenges();
        EXPECT_TRUE(waitFor([&] { return challenges() > seen; }, kBound)) << "the watcher keeps probing";
    }
    EXPECT_TRUE(openedAddresses().empty());
    EXPECT_EQ(monitor_->statusField("must-change"), "1");

    ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
    EXPECT_TRUE(waitFor([&] { return !appRunning(); }, kBound)) << monitor_->output();
    EXPECT_EQ(monitor_->statusField("must-change"), "1") << "the PIN was not changed";
}

// The monitor under the virtual key, with no app of its own to start: this process plays the app,
// through the real key-access facade. The key session is selected.
constexpr char kNewPin[] = "Zx9Kq2Lm";

// Answers the first-use window with kNewPin typed twice; the message that follows goes to `messages`.
void answerFirstUse(apptest::ModalDriver& driver, std::vector<apptest::ShownMessage>& messages) {
    driver.then("changeDefaultPin", [](QDialog* w) {
        apptest::typePin(w, "presentPin", kNewPin);
        apptest::typePin(w, "confirmPin", kNewPin);
        apptest::click(w, "btn_OK");
    });
    driver.then("VOKT_MessageBox", apptest::readMessage(messages));
}

std::unique_ptr<MonitorUnderKey> startForThisProcess(const TempDir& records,
                                                     std::vector<std::string> keyOptions) {
    MonitorOptions options;
    options.keyOptions = std::move(keyOptions);
    options.settings["KEY_TOOL_LAUNCH_COMMAND"] = records.path() + "/not-installed";
    auto monitor = std::make_unique<MonitorUnderKey>(options);
    if (!monitor->ready()) {
        ADD_FAILURE() << monitor->error();
        return nullptr;
    }
    for (const auto& [name, value] : monitor->clientEnv()) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    setenv("KEY_TOOL_RESOURCE_DIR", VOKT_KEYTOOL_RESOURCE_DIR, 1);
    apptest::setUpApplication();
    setKeyOperations(nullptr);
    ZORVVOKTFactory& factory = ZORVVOKTFactory::sharedZORVVOKTFactory();
    factory.resetKeyHandle();
    ZORVDefaultPinDialog::forgetRefusedFactoryPin();
    if (!waitFor([&] { return factory.refreshKeyHandle() == 0; }, kBound)) {
        ADD_FAILURE() << "the key cannot be selected";
        return nullptr;
    }
    return monitor;
}

// The first-use flow in this process, through the real key-access facade, the monitor and the
// virtual key, which confirms on its own: the factory PIN is replaced by the one typed twice.
TEST(AppFirstUseE2E, TypedPinReplacesTheFactoryPinAfterConfirmationOnTheKey) {
    TempDir records("vokt-app-first-use");
    std::unique_ptr<MonitorUnderKey> started =
        startForThisProcess(records, {"--must-change", "--auto-confirm", "300"});
    ASSERT_TRUE(started);
    MonitorUnderKey& monitor = *started;
    ZORVVOKTFactory& factory = ZORVVOKTFactory::sharedZORVVOKTFactory();
    apptest::ModalDriver driver;
    std::vector<apptest::ShownMessage> messages;
    answerFirstUse(driver, messages);
    EXPECT_EQ(factory.ZORVRefresh(), 0);
    EXPECT_TRUE(driver.finished());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, apptest::text(65).replace("\r\n", "\n"));
    EXPECT_EQ(monitor.statusField("must-change"), "0");
    EXPECT_EQ(VOKTKeyAccess::sharedKeyAccess().device().verifyPin(kNewPin), 0) << "the new PIN holds";

    // The key no longer asks: the check opens no window.
    apptest::ModalDriver quiet;
    EXPECT_EQ(factory.ZORVRefresh(), 0);
    EXPECT_TRUE(quiet.seen().empty());
    factory.resetKeyHandle();
}

// The first-use flow on keys that do not take the change: each failure is said, so that no PIN
// try goes without the user knowing. A key whose PIN is not the factory PIN is told so, with its
// tries left, and is not sent the factory PIN again: the window does not come back for it.
TEST(AppFirstUseE2E, EveryFailedChangeOfTheFactoryPinIsSaid) {
    const auto notFactoryPin = [](const char* tries) {
        return apptest::text(ZORVVOKTLangeUse::kNotFactoryPin).replace("%d", tries);
    };
    const struct {
        const char* name;
        std::vector<std::string> keyOptions;
        QString message;
        const char* triesAfter;
        bool windowAgain;
    } cases[] = {
        {"the key's PIN is not the factory PIN",
         {"--must-change", "--pin", "87654321", "--auto-confirm", "300"},
         notFactoryPin("9"),
         "9",
         false},
        {"not the factory PIN, few tries left",
         {"--must-change", "--pin", "87654321", "--pin-tries", "3", "--auto-confirm", "300"},
         notFactoryPin("2"),
         "2",
         false},
        {"the key's confirmation times out",
         {"--must-change", "--pending-timeout", "500"},
         apptest::text(54),
         "10",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir records("vokt-app-first-use-fails");
        std::unique_ptr<MonitorUnderKey> monitor = startForThisProcess(records, c.keyOptions);
        ASSERT_TRUE(monitor);
        ZORVVOKTFactory& factory = ZORVVOKTFactory::sharedZORVVOKTFactory();
        apptest::ModalDriver driver;
        std::vector<apptest::ShownMessage> messages;
        answerFirstUse(driver, messages);
        EXPECT_EQ(factory.ZORVRefresh(), 0);
        EXPECT_TRUE(driver.finished());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, QString(c.message).replace("\r\n", "\n"));
        EXPECT_EQ(monitor->statusField("pin-tries"), c.triesAfter);
        EXPECT_EQ(monitor->statusField("must-change"), "1");
        if (!c.windowAgain) {
            // The next checks (a refresh each) leave the key alone.
            for (int check = 0; check < 2; ++check) {
                apptest::ModalDriver again;
                std::vector<apptest::ShownMessage> more;
                answerFirstUse(again, more);
                EXPECT_EQ(factory.ZORVRefresh(), 0);
                EXPECT_TRUE(again.seen().empty());
            }
            EXPECT_EQ(monitor->statusField("pin-tries"), c.triesAfter) << "no PIN sent again";
        }
        factory.resetKeyHandle();
    }
}

// A locked key that still asks for its first PIN: no first-use window, whose OK could only fail.
TEST(AppFirstUseE2E, ALockedKeyOpensNoFirstUseWindow) {
    TempDir records("vokt-app-first-use-locked");
    std::unique_ptr<MonitorUnderKey> monitor =
        startForThisProcess(records, {"--must-change", "--pin-tries", "0", "--auto-confirm", "300"});
    ASSERT_TRUE(monitor);
    apptest::ModalDriver driver;
    std::vector<apptest::ShownMessage> messages;
    answerFirstUse(driver, messages);
    EXPECT_EQ(ZORVVOKTFactory::sharedZORVVOKTFactory().ZORVRefresh(), 0);
    EXPECT_TRUE(driver.seen().empty());
    EXPECT_EQ(monitor->statusField("must-change"), "1");
    ZORVVOKTFactory::sharedZORVVOKTFactory().resetKeyHandle();
}

// The key pulled out while the change from the factory PIN waits for its button: the flow says
// that the key was removed, not that the change failed and may be tried again.
TEST(AppFirstUseE2E, AKeyPulledOutWhileItsConfirmationWaitsIsSaidToBeRemoved) {
    TempDir records("vokt-app-first-use-pulled");
    std::unique_ptr<MonitorUnderKey> monitor = startForThisProcess(records, {"--must-change"});
    ASSERT_TRUE(monitor);
    apptest::ModalDriver driver;
    std::vector<apptest::ShownMessage> messages;
    driver.then("changeDefaultPin", [](QDialog* w) {
        apptest::typePin(w, "presentPin", kNewPin);
        apptest::typePin(w, "confirmPin", kNewPin);
        apptest::click(w, "btn_OK");
    });
    std::string unplugged;
    driver.then("tipDisplay", [&](QDialog*) { unplugged = monitor->control("unplug"); });
    driver.then("VOKT_MessageBox", apptest::readMessage(messages));
    EXPECT_EQ(ZORVVOKTFactory::sharedZORVVOKTFactory().ZORVRefresh(), 0);
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(unplugged, "ok unplugged");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, apptest::text(ZORVVOKTLangeUse::kKeyRemoved));
    EXPECT_EQ(monitor->statusField("must-change"), "1") << "the PIN was not changed";
    ZORVVOKTFactory::sharedZORVVOKTFactory().resetKeyHandle();
}

// Another program's hold of the key lock (here a thread of this process, which the lock tells apart
// from the app's takes as it does another program): waits for its user until let go (or 30 s), or
// works for `work` (or until let go) and lets go.
struct Holder {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool letGo = false;
    std::thread thread;

    Holder(bool forUser, std::chrono::milliseconds work) {
        thread = std::thread([this, forUser, work] {
            int id = -1;
            Lock_Initialize(id);
            const bool taken = Lock_Use(id);
            if (taken && forUser) {
                Lock_WaitingForUser(id, true);
            }
            std::unique_lock hold(lock);
            held = taken;
            changed.notify_all();
            changed.wait_for(hold, forUser ? std::chrono::milliseconds(30000) : work,
                             [this] { return letGo; });
            held = false;
            hold.unlock();
            Lock_Unuse(id);
        });
        std::unique_lock hold(lock);
        changed.wait_for(hold, std::chrono::seconds(10), [this] { return held; });
    }
    bool holds() {
        std::lock_guard hold(lock);
        return held;
    }
    void release() {
        {
            std::lock_guard hold(lock);
            letGo = true;
        }
        changed.notify_all();
    }
    ~Holder() {
        release();
        thread.join();
    }
};

// Another program holds the key lock. While that program waits for its user (its
// PIN window is up), a click on the system check or on the PIN change says that the key is in use,
// while that program still holds it; the system check does not call the key's connection failed.
// A holder at work, also one past the busy bound, is waited for.
TEST(AppBusyE2E, AClickBehindAnotherProgramsUserSaysTheKeyIsBusy) {
    using namespace std::chrono_literals;
    TempDir records("vokt-app-busy");
    std::unique_ptr<MonitorUnderKey> monitor = startForThisProcess(records, {});
    ASSERT_TRUE(monitor);

    const auto busyText = apptest::text(ZORVVOKTLangeUse::kKeyBusy);
    const struct {
        const char* name;
        std::function<void()> click;
        const char* window;  // shown when the key is had
    } clicks[] = {
        {"system check", [] { ZORVSystemCheck::run(ZORVDialogHelper::mainWindowFrame()); },
         "ZORVSystemCheck"},
        {"PIN change", [] { ZORVVOKTFactory::sharedZORVVOKTFactory().ZORVChangePwd(); }, "passWordChange"},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.name);
        {
            Holder holder(true, 0ms);
            ASSERT_TRUE(holder.holds());
            apptest::ModalDriver driver;
            std::vector<apptest::ShownMessage> messages;
            bool heldWhenSaid = false;
            std::chrono::steady_clock::duration saidAfter{};
            const auto clicked = std::chrono::steady_clock::now();
            driver.then("VOKT_MessageBox", [&](QDialog* box) {
                saidAfter = std::chrono::steady_clock::now() - clicked;
                heldWhenSaid = holder.holds();
                apptest::readMessage(messages)(box);
            });
            c.click();
            EXPECT_TRUE(driver.finished());
            EXPECT_EQ(driver.seen(), std::vector<QString>{"VOKT_MessageBox"}) << "no window of results";
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, busyText);
            EXPECT_TRUE(heldWhenSaid) << "said only once the other program had let go";
            std::printf("[ measured ] %s behind another program's PIN window: \"%s\" after %lld ms\n", c.name,
                        busyText.toStdString().c_str(),
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(saidAfter).count()));
        }
        {
            // At work past the busy bound: waited for, then the click's own window.
            Holder holder(false, kBusyWait + 1s);
            ASSERT_TRUE(holder.holds());
            apptest::ModalDriver driver;
            QString connection;
            bool heldWhenShown = true;
            driver.then(c.window, [&](QDialog* w) {
                heldWhenShown = holder.holds();
                if (auto* table = w->findChild<QTableWidget*>(QStringLiteral("table_showMsg"))) {
                    connection = table->item(1, 1) ? table->item(1, 1)->text() : QString();
                }
                w->done(0);
            });
            c.click();
            EXPECT_TRUE(driver.finished());
            EXPECT_FALSE(heldWhenShown);
            if (std::string(c.window) == "ZORVSystemCheck") {
                EXPECT_EQ(connection, apptest::text(20)) << "the key's connection succeeded";
            }
        }
    }
    ZORVVOKTFactory::sharedZORVVOKTFactory().resetKeyHandle();
}

// Counts the GUI thread's turns: a timer of its own that fires every 20 ms while the thread runs
// its events, and runs `onTurn` at the given turn. The longest time between two turns tells how
// long the thread was held at most.
class GuiTurns {
  public:
    GuiTurns(int at, std::function<void()> onTurn) : at_(at), onTurn_(std::move(onTurn)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            longestGap_ = std::max(longestGap_, now - last_);
            last_ = now;
            if (++turns_ == at_) {
                onTurn_();
            }
        });
        timer_.start(20);
    }
    int turns() const { return turns_; }
    milliseconds longestGap() const { return std::chrono::duration_cast<milliseconds>(longestGap_); }

  private:
    QTimer timer_;
    int turns_ = 0;
    int at_;
    std::function<void()> onTurn_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longestGap_{};
};

// A click waits where no window waits: behind another program at work with the key, and on a
// monitor that does not answer (stopped), the GUI thread goes on running its events: its own timer
// keeps firing, and it is that timer that ends the wait here (the holder lets go, the monitor goes
// on). Should it not fire, the wait ends after 10 s anyway and the click is seen to have held the
// thread. The click then runs as it always did: the system check's window, the connection
// succeeded.
TEST(AppWaitE2E, TheGuiThreadRunsItsEventsWhileAClickWaitsOnTheKey) {
    TempDir records("vokt-app-wait");
    std::unique_ptr<MonitorUnderKey> started = startForThisProcess(records, {});
    ASSERT_TRUE(started);
    MonitorUnderKey& monitor = *started;
    const pid_t monitorPid = monitor.monitorPid();
    ASSERT_GT(monitorPid, 0);
    constexpr int kTurns = 5;
    constexpr auto kFallback = std::chrono::seconds(10);

    // What keeps the click waiting, and what ends the wait.
    struct Block {
        std::function<void()> begin;
        std::function<void()> end;
    };
    std::unique_ptr<Holder> holder;
    const struct {
        const char* name;
        Block block;
    } cases[] = {
        {"another program at work with the key",
         {[&] { holder = std::make_unique<Holder>(false, std::chrono::milliseconds(kFallback)); },
          [&] { holder->release(); }}},
        {"the monitor stopped", {[&] { ::kill(monitorPid, SIGSTOP); }, [&] { ::kill(monitorPid, SIGCONT); }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.block.begin();
        if (holder) {
            ASSERT_TRUE(holder->holds());
        }
        // Ended once: by the GUI thread's timer, or by the fallback beside it.
        std::atomic<bool> ended{false};
        std::atomic<bool> endedByTurn{false};
        auto endOnce = [&](bool byTurn) {
            if (!ended.exchange(true)) {
                endedByTurn = byTurn;
                c.block.end();
            }
        };
        std::mutex lock;
        std::condition_variable clicked;
        bool over = false;
        std::thread fallback([&] {
            std::unique_lock hold(lock);
            clicked.wait_for(hold, kFallback, [&] { return over; });
            endOnce(false);
        });
        GuiTurns turns(kTurns, [&] { endOnce(true); });
        apptest::ModalDriver driver;
        QString connection;
        int turnsAtWindow = -1;
        driver.then("ZORVSystemCheck", [&](QDialog* w) {
            turnsAtWindow = turns.turns();
            if (auto* table = w->findChild<QTableWidget*>(QStringLiteral("table_showMsg"))) {
                connection = table->item(1, 1) ? table->item(1, 1)->text() : QString();
            }
            w->done(0);
        });
        ZORVSystemCheck::run(ZORVDialogHelper::mainWindowFrame());
        {
            std::lock_guard hold(lock);
            over = true;
        }
        clicked.notify_all();
        fallback.join();
        holder.reset();
        EXPECT_TRUE(endedByTurn) << "the GUI thread's timer did not fire while the click waited";
        EXPECT_TRUE(driver.finished());
        EXPECT_GE(turnsAtWindow, kTurns);
        EXPECT_EQ(connection, apptest::text(20)) << "the key's connection succeeded";
    }
    ZORVVOKTFactory::sharedZORVVOKTFactory().resetKeyHandle();
}

// The first-use window's OK while another program waits for its user with the key: the window's
// watcher (probing all the time here) is in its wait behind that program, and so is the change
// after it; the window closes without waiting for the watcher's wait, and the GUI thread goes on
// running its events until the flow says that the key is in use.
TEST(AppWaitE2E, TheFirstUseWindowsOkBehindAnotherProgramsUserLeavesTheGuiThreadFree) {
    TempDir records("vokt-app-wait-first-use");
    struct Probing {
        Probing() { ZORVDefaultPinWindow::setProbeInterval(milliseconds(10)); }
        ~Probing() { ZORVDefaultPinWindow::setProbeInterval(milliseconds(500)); }
    } probing;
    std::unique_ptr<MonitorUnderKey> monitor = startForThisProcess(records, {"--must-change"});
    ASSERT_TRUE(monitor);
    std::unique_ptr<Holder> holder;
    std::unique_ptr<GuiTurns> turns;
    int turnsAtMessage = -1;
    milliseconds longestGap{-1};
    apptest::ModalDriver driver;
    std::vector<apptest::ShownMessage> messages;
    driver.then("changeDefaultPin", [&](QDialog* w) {
        apptest::typePin(w, "presentPin", kNewPin);
        apptest::typePin(w, "confirmPin", kNewPin);
        holder = std::make_unique<Holder>(true, std::chrono::milliseconds(0));
        turns = std::make_unique<GuiTurns>(0, [] {});
        apptest::click(w, "btn_OK");
    });
    driver.then("VOKT_MessageBox", [&](QDialog* box) {
        turnsAtMessage = turns ? turns->turns() : -1;
        longestGap = turns ? turns->longestGap() : milliseconds(-1);
        apptest::readMessage(messages)(box);
    });
    EXPECT_EQ(ZORVVOKTFactory::sharedZORVVOKTFactory().ZORVRefresh(), 0);
    EXPECT_TRUE(driver.finished());
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->holds());
    holder.reset();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, apptest::text(ZORVVOKTLangeUse::kKeyBusy));
    // The busy answer comes after the busy bound; the GUI thread's timer fires all along.
    EXPECT_GE(turnsAtMessage, 10);
    // Held at most for moments: far below the busy bound that each wait here lasts.
    EXPECT_LT(longestGap, kBusyWait / 2);
    EXPECT_EQ(monitor->statusField("must-change"), "1");
    ZORVVOKTFactory::sharedZORVVOKTFactory().resetKeyHandle();
}

}  // namespace
