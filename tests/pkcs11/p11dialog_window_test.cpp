// The real dialog helper, offscreen or on a private X server, driven through the module's side as
// the module drives it; the helper's test input plays the person at the keyboard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QImageReader>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/dialog_helper.h"
#include "pkcs11/dialog_process.h"
#include "pkcs11/dialog_protocol.h"
#include "tests/pkcs11/p11dialog_expect.h"
#include "tests/support/e2e_support.h"
#include "tests/support/xserver.h"

extern char** environ;

namespace fs = std::filesystem;
using p11::HelperDialogs;
using p11::PinSheetResult;

namespace {

const char* const kHelper = VOKT_DIALOG_BUNDLE "/vokt-p11-dialog";

class QtHelper : public testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("VOKT_P11_DIALOG_TEST_INPUT");
    }
    void TearDown() override {
        ::unsetenv("VOKT_P11_DIALOG_TEST_INPUT");
        // waitpid(-1, WNOHANG) gives -1 only when this process has no children at all: a helper
        // still running gives 0 and one ended but unreaped gives its pid, so either fails the
        // check.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // every helper reaped
    }
    // Sets the comma-separated actions in this process's environment before the call that starts
    // the helper, replacing whatever the previous case set.
    void input(const char* actions) { ::setenv("VOKT_P11_DIALOG_TEST_INPUT", actions, 1); }

    // One HelperDialogs serves every case of a test, so each call must leave it ready for the next
    // one in the loop.
    HelperDialogs dialogs_{kHelper};
};

struct PinCase {
    const char* input;
    PinSheetResult result;
    const char* pin;
};

TEST_F(QtHelper, PinSheetTakesAPinOfEightCharactersOrMore) {
    // Traced: "123456789,backspace,ok" leaves eight characters, enough for OK, giving 12345678;
    // two backspaces leave seven, OK does nothing and only cancel ends the sheet, so the expected
    // PIN is empty.
    const PinCase cases[] = {
        {"type:12345678,ok", PinSheetResult::Pin, "12345678"},
        {"type:abcDEF123456789XYZ,ok", PinSheetResult::Pin, "abcDEF123456789XYZ"},
        {"type:1234567,ok,cancel", PinSheetResult::Cancelled, ""},  // OK stays disabled at 7
        {"type:123456789,backspace,backspace,ok,cancel", PinSheetResult::Cancelled, ""},
        {"type:123456789,backspace,ok", PinSheetResult::Pin, "12345678"},
        {"type:1234-5678,ok,cancel", PinSheetResult::Cancelled, ""},  // '-' is refused
        {"type:12345678,close", PinSheetResult::Cancelled, ""},       // closing cancels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        input(c.input);
        std::string pin;
        // A sheet that did not end with Pin must leave the string empty, which the next line
        // checks for every cancelled case.
        EXPECT_EQ(dialogs_.askPin(pin), c.result);
        EXPECT_EQ(pin, c.pin);
    }
}

TEST_F(QtHelper, AlertEndsWithItsButton) {
    input("ok");
    // Only the "ok" action ends the alert; the text uses the \r\n line breaks the module sends.
    EXPECT_TRUE(dialogs_.showAlert("安钥盾密码错误，请重新输入。\r\n再输错3次，安钥盾将被锁定。"));
}

TEST_F(QtHelper, ConfirmationWindowsCloseWhenTheWorkReturns) {
    const p11::ConfirmTexts texts{"澄川银行安钥盾", "请核对。\r\n•如果正确请点击安钥盾的“确认”按键；",
                                  "温馨提示：\r\n•翻页。"};
    bool ran = false;
    // confirmWhile must hand back whatever the callback returns, unchanged: 0x2003 is simply a
    // value that can only come from the callback.
    EXPECT_EQ(dialogs_.confirmWhile(
                  texts,
                  [&] {
                      ran = true;
                      return 0x2003;
                  },
                  -1),
              0x2003);
    EXPECT_TRUE(ran);
    // The display window follows the same pattern, here with a callback that returns 0.
    EXPECT_EQ(dialogs_.displayWhile(
                  texts, [] { return 0; }, -1),
              0);
}

// No display at all, or one that cannot be reached (the toolkit aborts the helper then).
TEST_F(QtHelper, WithoutADisplayEveryWindowFails) {
    // An empty name and a display number no server listens on; with QT_QPA_PLATFORM and
    // WAYLAND_DISPLAY unset, DISPLAY is all the toolkit has to go on.
    for (const char* display : {"", ":987"}) {
        SCOPED_TRACE(display);
        ::unsetenv("QT_QPA_PLATFORM");
        ::setenv("DISPLAY", display, 1);
        ::unsetenv("WAYLAND_DISPLAY");
        expectEveryWindowFails(dialogs_, 0xFFF0);
    }
    ::unsetenv("DISPLAY");
}

// A module that goes away (its host killed, say) leaves no window behind: the helper ends by itself.
TEST_F(QtHelper, HelperEndsWhenTheModuleGoesAway) {
    namespace proto = p11::dialogproto;
    // One request per window kind, with as many arguments as this test sends for each verb: none
    // for the PIN, one for the alert, four for either confirmation.
    const std::vector<std::vector<std::string_view>> requests = {
        {proto::kPin},
        {proto::kAlert, "text"},
        {proto::kConfirm, proto::kWindowSign, "t", "m", "h"},
        {proto::kConfirm, proto::kWindowDisplay, "t", "m", "h"},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request[0]);
        auto helper = p11::HelperProcess::start(kHelper);
        ASSERT_NE(helper, nullptr);
        proto::Io sent = proto::Io::Error;
        // proto::send takes a brace list, so each request length gets a call of its own instead of
        // passing the vector.
        switch (request.size()) {
            case 1:
                sent = proto::send(helper->fd(), {request[0]});
                break;
            case 2:
                sent = proto::send(helper->fd(), {request[0], request[1]});
                break;
            default:
                sent =
                    proto::send(helper->fd(), {request[0], request[1], request[2], request[3], request[4]});
        }
        ASSERT_EQ(sent, proto::Io::Ok);
        proto::Packet answer;
        // The helper answers kShown once its window is up; the test then sends nothing more, and
        // finish must see the helper end within ten seconds.
        ASSERT_EQ(proto::receive(helper->fd(), 10000, answer), proto::Io::Ok);
        EXPECT_EQ(answer.verb(), proto::kShown);
        EXPECT_TRUE(helper->finish(std::chrono::seconds(10)));
    }
}

// ---- on a real X display ------------------------------------------------------------------------

using vokt::test::XServer;

// The titles of the display's windows that are on the screen.
std::vector<std::string> viewableWindows(const std::string& display) {
    std::vector<std::string> titles;
    // Window lines of the tree begin with a hex id; each such window is asked about separately and
    // kept only if its report says IsViewable.
    std::istringstream tree(vokt::e2e::commandOutput("xwininfo -root -tree -display " + display));
    for (std::string line; std::getline(tree, line);) {
        std::istringstream words(line);
        std::string id;
        if (!(words >> id) || id.rfind("0x", 0) != 0) {
            continue;
        }
        if (vokt::e2e::commandOutput("xwininfo -id " + id + " -display " + display).find("IsViewable") !=
            std::string::npos) {
            // <id> "<title>": ("<instance>" "<class>") <geometry>
            const auto open = line.find('"');
            // For a line like 0x400001 "confirm-title": ("x" "y") 300x200+0+0, open is the quote
            // before the title and close the quote that ends it, giving confirm-title; a line with
            // no quote gives an empty title.
            const auto close = open == std::string::npos ? open : line.find("\": ", open + 1);
            titles.push_back(close != std::string::npos ? line.substr(open + 1, close - open - 1)
                                                        : std::string());
        }
    }
    return titles;
}

// One helper serves a signature's windows: each one leaves the screen when it ends, though the
// process stays for the next.
TEST(QtHelperOnX, EachWindowOfAGroupLeavesTheScreenWhenItEnds) {
    XServer x;
    // An empty display name means the private X server did not come up, and nothing below could
    // run.
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("VOKT_P11_DIALOG_TEST_INPUT", "type:12345678,ok", 1);
    // Polls for up to ten seconds until no window on the display is viewable, so a window that is
    // slow to unmap still passes.
    auto nothingShown = [&] {
        return vokt::e2e::waitFor([&] { return viewableWindows(x.display()).empty(); },
                                  std::chrono::seconds(10));
    };

    HelperDialogs dialogs(kHelper);
    {
        p11::WindowGroup group(dialogs);
        std::string pin;
        ASSERT_EQ(dialogs.askPin(pin), PinSheetResult::Pin);
        EXPECT_TRUE(nothingShown());
        EXPECT_TRUE(dialogs.showAlert("wrong"));
        EXPECT_TRUE(nothingShown());
        std::vector<std::string> whileUp;
        EXPECT_EQ(dialogs.confirmWhile(
                      {"confirm-title", "m", "h"},
                      [&] {
                          // This callback runs while the confirmation should be on screen, so it
                          // waits for a viewable window and records the titles: only confirm-title
                          // may be there, which shows the PIN sheet and the alert have already
                          // gone.
                          vokt::e2e::waitFor(
                              [&] {
                                  whileUp = viewableWindows(x.display());
                                  return !whileUp.empty();
                              },
                              std::chrono::seconds(10));
                          return 0;
                      },
                      -1),
                  0);
        EXPECT_EQ(whileUp, std::vector<std::string>{"confirm-title"});
        EXPECT_TRUE(nothingShown());
    }
    ::unsetenv("VOKT_P11_DIALOG_TEST_INPUT");
    ::unsetenv("DISPLAY");
}

TEST(KeyImage, IsAnAnimationOfTheWindowsSize) {
    // The animation must have more than one frame, its first must decode at 96 by 64, and a second
    // read must give a further frame.
    QImageReader reader(QStringLiteral(VOKT_DIALOG_BUNDLE "/displaykey33.gif"));
    EXPECT_TRUE(reader.supportsAnimation());
    EXPECT_GT(reader.imageCount(), 1);
    const QImage first = reader.read();
    ASSERT_FALSE(first.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(first.size(), QSize(96, 64));
    EXPECT_FALSE(reader.read().isNull());
}

}  // namespace
