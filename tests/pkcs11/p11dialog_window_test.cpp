// The real dialog helper, offscreen, driven through the module's side as the module drives it;
// the helper's test input plays the person at the keyboard.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <QImage>
#include <QImageReader>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/dialog_helper.h"
#include "pkcs11/dialog_process.h"
#include "pkcs11/dialog_protocol.h"
#include "tests/pkcs11/p11dialog_expect.h"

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
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // every helper reaped
    }
    void input(const char* actions) { ::setenv("VOKT_P11_DIALOG_TEST_INPUT", actions, 1); }

    HelperDialogs dialogs_{kHelper};
};

struct PinCase {
    const char* input;
    PinSheetResult result;
    const char* pin;
};

TEST_F(QtHelper, PinSheetTakesAPinOfEightCharactersOrMore) {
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
        EXPECT_EQ(dialogs_.askPin(pin), c.result);
        EXPECT_EQ(pin, c.pin);
    }
}

TEST_F(QtHelper, AlertEndsWithItsButton) {
    input("ok");
    EXPECT_TRUE(dialogs_.showAlert("安钥盾密码错误，请重新输入。\r\n再输错3次，安钥盾将被锁定。"));
}

TEST_F(QtHelper, ConfirmationWindowsCloseWhenTheWorkReturns) {
    const p11::ConfirmTexts texts{"澄川银行安钥盾", "请核对。\r\n•如果正确请点击安钥盾的“确认”按键；",
                                  "温馨提示：\r\n•翻页。"};
    bool ran = false;
    EXPECT_EQ(dialogs_.confirmWhile(
                  texts,
                  [&] {
                      ran = true;
                      return 0x2003;
                  },
                  -1),
              0x2003);
    EXPECT_TRUE(ran);
    EXPECT_EQ(dialogs_.displayWhile(
                  texts, [] { return 0; }, -1),
              0);
}

// No display at all, or one that cannot be reached (the toolkit aborts the helper then).
TEST_F(QtHelper, WithoutADisplayEveryWindowFails) {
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
        ASSERT_EQ(proto::receive(helper->fd(), 10000, answer), proto::Io::Ok);
        EXPECT_EQ(answer.verb(), proto::kShown);
        EXPECT_TRUE(helper->finish(std::chrono::seconds(10)));
    }
}

TEST(KeyImage, IsAnAnimationOfTheWindowsSize) {
    QImageReader reader(QStringLiteral(VOKT_DIALOG_BUNDLE "/displaykey33.gif"));
    EXPECT_TRUE(reader.supportsAnimation());
    EXPECT_GT(reader.imageCount(), 1);
    const QImage first = reader.read();
    ASSERT_FALSE(first.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(first.size(), QSize(96, 64));
    EXPECT_FALSE(reader.read().isNull());
}

}  // namespace
