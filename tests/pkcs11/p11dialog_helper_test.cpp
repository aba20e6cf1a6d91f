// The module's side of its windows, run against the scripted helper: a process per window, or one
// for the windows of a group.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/dialog_helper.h"
#include "tests/pkcs11/p11dialog_expect.h"
#include "tests/pkcs11/p11dialog_log.h"

namespace fs = std::filesystem;
using p11::HelperDialogs;
using p11::PinSheetResult;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// Bounds that a working helper never reaches, even slowed down by a sanitizer on a loaded machine;
// the tests of a helper that hangs or ignores CLOSE cut theirs short with kGiveUpSoon.
constexpr HelperDialogs::Timeouts kPatient{std::chrono::seconds(20), std::chrono::seconds(10)};
constexpr auto kGiveUpSoon = std::chrono::milliseconds(300);

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "p11dialog-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void appendLine(const fs::path& path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

// True when every child of this process has been reaped.
bool noChildrenLeft() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::size_t helpersStarted(const std::vector<std::string>& lines) {
    return startedHelpers(lines).size();
}

class ScriptedHelper : public testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_DFL);  // a stray SIGPIPE must kill this test, as it would a host
        ::setenv("VOKT_P11_DIALOG_SCRIPT", script().c_str(), 1);
        ::setenv("VOKT_P11_DIALOG_LOG", log().c_str(), 1);
        ::unsetenv("VOKT_P11_DIALOG_STATE");
        std::ofstream(script()).close();
    }
    void TearDown() override {
        ::unsetenv("VOKT_P11_DIALOG_SCRIPT");
        ::unsetenv("VOKT_P11_DIALOG_LOG");
        EXPECT_TRUE(noChildrenLeft());
    }

    fs::path script() const { return dir_.path() / "script"; }
    fs::path log() const { return dir_.path() / "log"; }
    void writeScript(const std::string& text) { std::ofstream(script()) << text; }
    std::vector<std::string> logLines() const { return readLines(log().string()); }
    // Waits (bounded) for a flow that runs on its own thread. One that does not end has its helpers
    // killed, so that the test fails instead of hanging.
    template <class T>
    bool ends(std::future<T>& flow) const {
        if (flow.wait_for(10s) == std::future_status::ready) {
            return true;
        }
        for (const pid_t pid : startedHelpers(logLines())) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {  // still our child, still running
                ::kill(pid, SIGKILL);
            }
        }
        return false;
    }
    bool waitForLine(const std::string& wanted) const {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            const auto lines = logLines();
            if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    HelperDialogs dialogs_{VOKT_DIALOG_SCRIPT_HELPER, kPatient};
    TempDir dir_;
};

struct PinCase {
    const char* script;
    PinSheetResult result;
    const char* pin;
    const char* logged;
};

TEST_F(ScriptedHelper, PinSheetAnswers) {
    const PinCase cases[] = {
        {"pin ok 12345678\n", PinSheetResult::Pin, "12345678", "pin answered"},
        {"pin cancel\n", PinSheetResult::Cancelled, "", "pin cancelled"},
        {"", PinSheetResult::Cancelled, "", "pin cancelled"},  // nothing scripted
        {"pin fail\n", PinSheetResult::Failed, "", "pin failed"},
        {"pin crash\n", PinSheetResult::Failed, "", "pin crashed"},  // dies after showing
        {"pin hang\n", PinSheetResult::Failed, "", ""},              // never comes up: start time-out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove(script().string() + ".state");
        fs::remove(log());
        writeScript(c.script);
        const bool hangs = std::string(c.script) == "pin hang\n";
        HelperDialogs dialogs(VOKT_DIALOG_SCRIPT_HELPER,
                              hangs ? HelperDialogs::Timeouts{kGiveUpSoon, kGiveUpSoon} : kPatient);
        std::string pin = "left over";
        EXPECT_EQ(dialogs.askPin(pin), c.result);
        if (c.result == PinSheetResult::Pin) {
            EXPECT_EQ(pin, c.pin);
        }
        if (*c.logged != '\0') {
            EXPECT_THAT(logLines(), testing::Contains(c.logged));
        }
        EXPECT_TRUE(noChildrenLeft());
    }
}

// The caller is told once the helper says that the window is up, from when on the window waits for
// the user; a window that never comes up tells nothing.
TEST_F(ScriptedHelper, TheCallerIsToldOnceTheWindowIsUp) {
    const struct {
        const char* script;
        bool pinSheet;  // else an alert
        bool answered;
        int told;
    } cases[] = {
        {"pin ok 12345678\n", true, true, 1}, {"pin crash\n", true, false, 1},
        {"pin fail\n", true, false, 0},       {"pin hang\n", true, false, 0},
        {"alert ok\n", false, true, 1},       {"alert fail\n", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove(script().string() + ".state");
        writeScript(c.script);
        const bool hangs = std::string(c.script) == "pin hang\n";
        HelperDialogs dialogs(VOKT_DIALOG_SCRIPT_HELPER,
                              hangs ? HelperDialogs::Timeouts{kGiveUpSoon, kGiveUpSoon} : kPatient);
        int told = 0;
        std::string pin;
        const bool answered = c.pinSheet ? dialogs.askPinOnShown(pin, [&] { ++told; }) == PinSheetResult::Pin
                                         : dialogs.showAlertOnShown("text", [&] { ++told; });
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(told, c.told);
        EXPECT_TRUE(noChildrenLeft());
    }
}

// C_Finalize cancels the windows: a sheet that is up ends as failed, and no new one opens until the
// windows are resumed.
TEST_F(ScriptedHelper, CancelEndsTheWindowsThatAreUpAndRefusesNewOnes) {
    writeScript("pin wait\npin ok 12345678\n");
    HelperDialogs dialogs(VOKT_DIALOG_SCRIPT_HELPER, kPatient);
    std::string pin;
    PinSheetResult result = PinSheetResult::Pin;
    std::thread asking([&] { result = dialogs.askPin(pin); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto shown = [&] {
        const auto lines = logLines();
        return std::find(lines.begin(), lines.end(), "pin shown") != lines.end();
    };
    while (!shown() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dialogs.setCancelled(true);
    asking.join();
    EXPECT_EQ(result, PinSheetResult::Failed);
    EXPECT_EQ(dialogs.askPin(pin), PinSheetResult::Failed);  // no helper started
    EXPECT_FALSE(dialogs.showAlert("text"));
    EXPECT_EQ(dialogs.confirmWhile(
                  {}, [] { return 0; }, -1),
              -1);
    dialogs.setCancelled(false);
    EXPECT_EQ(dialogs.askPin(pin), PinSheetResult::Pin);
    EXPECT_EQ(pin, "12345678");
    EXPECT_THAT(logLines(), ElementsAre(StartsWith("helper started "), "pin shown", "pin abandoned",
                                        StartsWith("helper started "), "pin shown", "pin answered"));
    EXPECT_TRUE(noChildrenLeft());
}

TEST_F(ScriptedHelper, EachKindTakesItsOwnLinesInOrder) {
    writeScript(
        "# a wrong PIN, then the right one\n"
        "pin ok AAAA1111\n"
        "alert ok\n"
        "pin ok BBBB2222\n");
    std::string pin;
    ASSERT_EQ(dialogs_.askPin(pin), PinSheetResult::Pin);
    EXPECT_EQ(pin, "AAAA1111");
    EXPECT_TRUE(dialogs_.showAlert("wrong"));
    ASSERT_EQ(dialogs_.askPin(pin), PinSheetResult::Pin);
    EXPECT_EQ(pin, "BBBB2222");
    EXPECT_EQ(dialogs_.askPin(pin), PinSheetResult::Cancelled);  // script used up
    EXPECT_EQ(helpersStarted(logLines()), 4u);                   // no group: one each
    // The log records the sheet's life, never the PIN.
    for (const auto& line : logLines()) {
        EXPECT_THAT(line, Not(HasSubstr("1111")));
        EXPECT_THAT(line, Not(HasSubstr("2222")));
    }
}

TEST_F(ScriptedHelper, AlertCarriesItsTextWhole) {
    const std::string text = "安钥盾密码错误，请重新输入。\r\n再输错3次，安钥盾将被锁定。";
    EXPECT_TRUE(dialogs_.showAlert(text));
    EXPECT_THAT(logLines(),
                ElementsAre(StartsWith("helper started "),
                            "alert shown 安钥盾密码错误，请重新输入。\\r\\n再输错3次，安钥盾将被锁定。"));

    writeScript("alert fail\nalert crash\n");
    EXPECT_FALSE(dialogs_.showAlert("x"));
    EXPECT_FALSE(dialogs_.showAlert("x"));
    // A text too long for one packet cannot be shown.
    EXPECT_FALSE(dialogs_.showAlert(std::string(20000, 'x')));
}

TEST_F(ScriptedHelper, ConfirmWindowStaysUpWhileTheWorkRuns) {
    const p11::ConfirmTexts texts{"澄川银行安钥盾", "line 1\r\n•line 2", "hint"};
    const auto result = dialogs_.confirmWhile(
        texts,
        [&] {
            appendLine(log(), "work ran");
            return 0x2003;
        },
        -1);
    EXPECT_EQ(result, 0x2003);
    EXPECT_THAT(logLines(), ElementsAre(StartsWith("helper started "),
                                        "confirm shown sign\t澄川银行安钥盾\tline 1\\r\\n•line 2\thint",
                                        "work ran", "confirm closed"));
}

TEST_F(ScriptedHelper, DisplayWindowIsAskedForByName) {
    EXPECT_EQ(dialogs_.displayWhile(
                  {"t", "m", ""}, [] { return 5; }, -1),
              5);
    EXPECT_THAT(logLines(), ElementsAre(StartsWith("helper started "), "confirm shown display\tt\tm\t",
                                        "confirm closed"));
}

TEST_F(ScriptedHelper, ConfirmWindowThatCannotShowRunsNoWork) {
    writeScript("confirm fail\n");
    bool ran = false;
    EXPECT_EQ(dialogs_.confirmWhile(
                  {"t", "m", "h"},
                  [&] {
                      ran = true;
                      return 0;
                  },
                  0xFFF0),
              0xFFF0);
    EXPECT_FALSE(ran);
}

TEST_F(ScriptedHelper, WorkResultStandsWhenTheWindowDiesMeanwhile) {
    // The helper dies after showing; the work waits until it has, so the CLOSE that follows
    // goes to a closed socket (SIGPIPE is at its default here).
    writeScript("confirm crash\n");
    const auto result = dialogs_.confirmWhile(
        {"t", "m", "h"},
        [&] {
            for (int i = 0; i < 1000; ++i) {
                const auto lines = logLines();
                if (!lines.empty() && lines.back() == "confirm crashed") {
                    return 7;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return -2;
        },
        -1);
    EXPECT_EQ(result, 7);
}

TEST_F(ScriptedHelper, HelperThatIgnoresCloseIsKilled) {
    writeScript("confirm stuck\n");
    HelperDialogs dialogs(VOKT_DIALOG_SCRIPT_HELPER, {kPatient.start, kGiveUpSoon});
    EXPECT_EQ(dialogs.confirmWhile(
                  {"t", "m", "h"}, [] { return 0; }, -1),
              0);
    EXPECT_THAT(logLines(), Not(testing::Contains("confirm closed")));
}

TEST_F(ScriptedHelper, WorkThatThrowsGivesTheFailureValue) {
    EXPECT_EQ(dialogs_.confirmWhile(
                  {"t", "m", "h"}, []() -> std::int32_t { throw 1; }, 0xFFF0),
              0xFFF0);
}

// ---- the windows of one signature ----------------------------------------------------------------

TEST_F(ScriptedHelper, AGroupsWindowsShareOneHelperThatEndsWithTheGroup) {
    writeScript("pin ok AAAA1111\nalert ok\npin ok BBBB2222\n");
    {
        p11::WindowGroup group(dialogs_);
        std::string pin;
        ASSERT_EQ(dialogs_.askPin(pin), PinSheetResult::Pin);
        EXPECT_TRUE(dialogs_.showAlert("wrong"));
        {
            p11::WindowGroup nested(dialogs_);  // nested groups are the same group
            ASSERT_EQ(dialogs_.askPin(pin), PinSheetResult::Pin);
            EXPECT_EQ(pin, "BBBB2222");
        }
        EXPECT_FALSE(noChildrenLeft());  // kept for the next window
        EXPECT_EQ(dialogs_.confirmWhile(
                      {"t", "m", "h"}, [] { return 6; }, -1),
                  6);
    }
    EXPECT_TRUE(noChildrenLeft());
    const auto lines = logLines();
    EXPECT_EQ(helpersStarted(lines), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pin answered"), 2);
    EXPECT_THAT(lines, testing::Contains("confirm closed"));
}

// A helper that goes between two windows, or with one up: the group's next window gets a new one.
TEST_F(ScriptedHelper, AGroupOutlivesAHelperThatDies) {
    struct Case {
        const char* script;
        PinSheetResult sheet;
    };
    const Case cases[] = {
        {"pin ok 12345678 die\n", PinSheetResult::Pin},  // dies between the windows
        {"pin crash\n", PinSheetResult::Failed},         // dies with the sheet up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove(script().string() + ".state");
        fs::remove(log());
        writeScript(c.script);
        {
            p11::WindowGroup group(dialogs_);
            std::string pin;
            EXPECT_EQ(dialogs_.askPin(pin), c.sheet);
            EXPECT_EQ(dialogs_.confirmWhile(
                          {"t", "m", "h"}, [] { return 7; }, -1),
                      7);
        }
        EXPECT_TRUE(noChildrenLeft());
        const auto lines = logLines();
        EXPECT_EQ(helpersStarted(lines), 2u);
        EXPECT_THAT(lines, testing::Contains("confirm closed"));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "pin shown"), 1);  // the sheet is not shown twice
    }
}

// A child forked between the PIN sheet and the confirmation window starts its own helper and leaves
// its parent's alone.
TEST_F(ScriptedHelper, AHostThatForksBetweenTheWindowsKeepsEachHelperToItsProcess) {
    writeScript("pin ok 11111111\npin ok 22222222\n");
    {
        p11::WindowGroup group(dialogs_);
        std::string pin;
        ASSERT_EQ(dialogs_.askPin(pin), PinSheetResult::Pin);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = false;
            {
                p11::WindowGroup childGroup(dialogs_);
                std::string childPin;
                ok = dialogs_.askPin(childPin) == PinSheetResult::Pin && childPin == "22222222" &&
                     dialogs_.confirmWhile(
                         {"t", "m", "h"}, [] { return 8; }, -1) == 8;
            }
            ::_exit(ok && noChildrenLeft() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(dialogs_.confirmWhile(
                      {"t", "m", "h"}, [] { return 9; }, -1),
                  9);
    }
    const auto lines = logLines();
    EXPECT_EQ(helpersStarted(lines), 2u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "confirm closed"), 2);
}

// A cancel with a group open: its confirmation window (up while the key decides) goes, though the
// work's result stands, and the group's later windows fail; after the resume a new group works.
TEST_F(ScriptedHelper, CancelEndsAGroupsConfirmationWindowAndItsLaterWindows) {
    writeScript("pin ok 12345678\n");
    std::promise<void> cancelled;
    auto flow = std::async(std::launch::async, [&] {
        p11::WindowGroup group(dialogs_);
        std::string pin;
        const bool answered = dialogs_.askPin(pin) == PinSheetResult::Pin;
        const auto result = dialogs_.confirmWhile(
            {"t", "m", "h"},
            [&] {
                cancelled.get_future().wait();
                return 5;
            },
            -1);
        return answered && result == 5 && !dialogs_.showAlert("after the cancel");
    });
    ASSERT_TRUE(waitForLine("confirm shown sign\tt\tm\th"));
    dialogs_.setCancelled(true);
    EXPECT_TRUE(waitForLine("confirm abandoned"));
    cancelled.set_value();
    ASSERT_TRUE(ends(flow));
    EXPECT_TRUE(flow.get());
    EXPECT_TRUE(noChildrenLeft());
    EXPECT_EQ(helpersStarted(logLines()), 1u);

    dialogs_.setCancelled(false);
    p11::WindowGroup later(dialogs_);
    EXPECT_TRUE(dialogs_.showAlert("resumed"));
}

TEST_F(ScriptedHelper, MissingOrUnusableHelperFails) {
    const fs::path plain = dir_.path() / "not-a-program";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";  // not executable
    const fs::path quits = dir_.path() / "quits";
    std::ofstream(quits) << "#!/bin/sh\nexit 0\n";
    fs::permissions(quits, fs::perms::owner_all);
    for (const fs::path& path : {dir_.path() / "missing", plain, dir_.path(), quits}) {
        SCOPED_TRACE(path);
        HelperDialogs dialogs(path.string(), kPatient);
        expectEveryWindowFails(dialogs, 9);
    }
}

// The helper is found in the resource bundle under the install root, afresh at every dialog.
TEST_F(ScriptedHelper, HelperComesFromTheResourceBundle) {
    TempDir root;
    ::setenv("VOKT_ROOT", root.path().c_str(), 1);
    ::unsetenv("VOKT_P11_DIALOG_HELPER");
    HelperDialogs dialogs({}, kPatient);
    std::string pin;
    EXPECT_EQ(p11::ZORVBaseObject::resourceBundle(), std::nullopt);
    EXPECT_EQ(dialogs.askPin(pin), PinSheetResult::Failed);

    const fs::path bundle = root.path() / "usr/lib/ZORV_VOKT_UKEY/ZORVVOKTBundle";
    fs::create_directories(bundle);
    fs::create_symlink(VOKT_DIALOG_SCRIPT_HELPER, bundle / "vokt-p11-dialog");
    EXPECT_EQ(p11::ZORVBaseObject::resourceBundle(), bundle.string());
    writeScript("pin ok 87654321\n");
    EXPECT_EQ(dialogs.askPin(pin), PinSheetResult::Pin);
    EXPECT_EQ(pin, "87654321");

    // The environment's helper wins over the bundle's.
    ::setenv("VOKT_P11_DIALOG_HELPER", (dir_.path() / "missing").c_str(), 1);
    EXPECT_EQ(dialogs.askPin(pin), PinSheetResult::Failed);
    ::unsetenv("VOKT_P11_DIALOG_HELPER");
    ::unsetenv("VOKT_ROOT");
}

TEST_F(ScriptedHelper, ModuleDialogsCanBeReplaced) {
    struct Fixed : p11::Dialogs {
        PinSheetResult askPin(std::string&) override { return PinSheetResult::Cancelled; }
        bool showAlert(const std::string&) override { return true; }
        std::int32_t confirmWhile(const p11::ConfirmTexts&,
                                  const std::function<std::int32_t()>&,
                                  std::int32_t) override {
            return 42;
        }
    };
    p11::setModuleDialogs(std::make_unique<Fixed>());
    EXPECT_EQ(p11::moduleDialogs().confirmWhile(
                  {}, [] { return 0; }, 0),
              42);
    p11::setModuleDialogs(nullptr);  // back to the helper
    ::setenv("VOKT_P11_DIALOG_HELPER", VOKT_DIALOG_SCRIPT_HELPER, 1);
    writeScript("pin ok 12121212\n");
    std::string pin;
    EXPECT_EQ(p11::moduleDialogs().askPin(pin), PinSheetResult::Pin);
    ::unsetenv("VOKT_P11_DIALOG_HELPER");
}

// What real hosts do to their children and descriptors must not matter.
TEST_F(ScriptedHelper, HostThatIgnoresChildrenAndLeaksDescriptors) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // without close-on-exec, as careless hosts open things
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGCHLD, &ignore, &previous);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);

    writeScript("pin ok 12345678\nconfirm stuck\n");
    HelperDialogs dialogs(VOKT_DIALOG_SCRIPT_HELPER, {kPatient.start, kGiveUpSoon});
    std::string pin;
    EXPECT_EQ(dialogs.askPin(pin), PinSheetResult::Pin);
    EXPECT_EQ(dialogs.confirmWhile(
                  {"t", "m", "h"}, [] { return 3; }, -1),
              3);  // killed and gone

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGCHLD, &previous, nullptr);
    ::close(leaky[0]);
    ::close(leaky[1]);
    for (const auto& line : logLines()) {
        EXPECT_THAT(line, Not(HasSubstr("leaked fd")));
    }
}

// A forked host, and one that has closed its standard descriptors (a daemon), so that the socket
// pair gets the lowest numbers.
TEST_F(ScriptedHelper, WorksInAForkedHostWithOrWithoutStdio) {
    for (const bool closeStdio : {false, true}) {
        SCOPED_TRACE(closeStdio);
        fs::remove(script().string() + ".state");
        writeScript("pin ok 12345678\nconfirm show\n");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (closeStdio) {
                ::close(0);
                ::close(1);
                ::close(2);
            }
            HelperDialogs dialogs(VOKT_DIALOG_SCRIPT_HELPER, kPatient);
            std::string pin;
            const bool ok = dialogs.askPin(pin) == PinSheetResult::Pin && pin == "12345678" &&
                            dialogs.confirmWhile(
                                {"t", "m", "h"}, [] { return 4; }, -1) == 4;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
