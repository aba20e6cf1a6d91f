// The confirm-on-key window: its text, its place, and its end when the worker's operation ends.
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTimer>
#include <chrono>
#include <future>

#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"
#include "keytool/common/tipdisplay.h"
#include "tests/keytool/common_qt.h"
#include "tests/keytool/label_lines.h"

namespace {

// VOKT_TEST_LAYOUT_DIR is a build-time macro naming the directory VOKTTipDisplay searches for the
// layout name it is given. The last test passes a name that is not there.
const QString kLayouts = QStringLiteral(VOKT_TEST_LAYOUT_DIR);

// Turns tipBoldUnits's flag for each UTF-16 unit into the list of bold indices, so expected
// positions can be compared directly.
std::vector<int> boldPositions(const QString& message, const TipTextStyle& style) {
    std::vector<int> out;
    const auto bold = tipBoldUnits(message, style);
    for (std::size_t i = 0; i < bold.size(); ++i) {
        if (bold[i]) {
            out.push_back(static_cast<int>(i));
        }
    }
    return out;
}

TEST(CommonTipText, BoldBulletsAndButtonWords) {
    // The sign-confirmation texts with their published positions (UTF-16 units).
    const QString message = QString::fromUtf8(
        "尊敬的客户，请核对安钥盾屏幕中显示的信息是否正确。\r\n•如果正确请点击安钥盾的“确认”按键；\r\n•如有疑"
        "问请点击安钥盾的“取消”按键。");
    const QString hint =
        QString::fromUtf8("温馨提示：\r\n•您可以通过安钥盾中的“上翻”、“下翻”按键翻页阅读交易信息。");
    TipTextStyle sign = TipTextStyle::module();
    sign.cancelNeedsConfirm = true;
    ASSERT_EQ(message.size(), 67);
    // The bullets at 27 and 48 are bold, and so are the words inside the quotes: 确认 at 40–41 and
    // 取消 at 61–62. The quotation marks at 39, 42, 60 and 63 stay plain.
    EXPECT_EQ(boldPositions(message, sign), (std::vector<int>{27, 40, 41, 48, 61, 62}));
    ASSERT_EQ(hint.size(), 38);
    // In the hint only the bullet at 7 is bold; the quoted page-turn words are not.
    EXPECT_EQ(boldPositions(hint, sign), (std::vector<int>{7}));

    // The cancel word needs the confirm word only under the sign-confirmation rule.
    const QString cancelOnly = QString::fromUtf8("请点击“取消”");
    // Here 取消 sits at units 4–5 with no 确认 in the text. Under the sign rule nothing is bold, while
    // app() makes those two units bold.
    EXPECT_TRUE(boldPositions(cancelOnly, sign).empty());
    EXPECT_EQ(boldPositions(cancelOnly, TipTextStyle::app()), (std::vector<int>{4, 5}));
    EXPECT_TRUE(boldPositions("no bullets, no words", TipTextStyle::app()).empty());
}

// The rich text as a document shows: (character, bold, point size) in order, line breaks left out.
struct Shown {
    QString boldText;
    QString plainText;
    std::vector<double> boldSizes;
    std::vector<double> plainSizes;
};
// Walks every block and fragment of the parsed HTML and files each fragment's text and point size
// under bold or plain by its weight. Text is joined across blocks, so line breaks never appear in
// it.
Shown shown(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    Shown s;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const bool bold = f.charFormat().fontWeight() >= QFont::Bold;
            (bold ? s.boldText : s.plainText) += f.text();
            (bold ? s.boldSizes : s.plainSizes).push_back(f.charFormat().fontPointSize());
        }
    }
    return s;
}

TEST(CommonTipText, RichTextOfTheChangeMessage) {
    commonTestApp();
    const QString message = ZORVVOKTLangeUse::sharedLangeUse().stringAtIndex(67);
    // Message 67 of the shared string table should show bold only for its two bullets and two
    // button words, at 13.5 points, with everything else at 12.5.
    const Shown s = shown(tipTextHtml(message, TipTextStyle::app()));
    EXPECT_EQ(s.boldText, QString::fromUtf8("•确认•取消"));
    EXPECT_TRUE(s.plainText.contains(QString::fromUtf8("点击“"))) << "the quotation marks stay plain";
    for (double size : s.boldSizes) {
        EXPECT_DOUBLE_EQ(size, 13.5);
    }
    for (double size : s.plainSizes) {
        EXPECT_DOUBLE_EQ(size, 12.5);
    }
    const Shown plain = shown(tipTextHtml("Plain text only", TipTextStyle::app()));
    EXPECT_TRUE(plain.boldText.isEmpty());
    EXPECT_EQ(plain.plainText, "Plain text only");
}

// An operation that waits until the test lets it go (bounded).
struct GatedDelegate : VOKTTipDisplayDelegate {
    // runOperation records the call and then blocks on the shared future until the test sets the
    // promise, for at most 10 seconds. Its result, 0x30C0 plus the number of params, shows both
    // that the value reached runModal and how many params arrived.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> calls{0};
    std::int32_t operation = -1;
    std::int32_t runOperation(std::int32_t op, const TipParams& params) override {
        ++calls;
        operation = op;
        opened.wait_for(std::chrono::seconds(10));
        return static_cast<std::int32_t>(0x30C0 + params.size());
    }
};

TEST(CommonTipDisplay, StaysUpUntilTheOperationEndsThenCloses) {
    commonTestApp();
    GatedDelegate delegate;
    // The trailing 1 and 2 turn up below as the delegate's operation and as keyMode().
    VOKTTipDisplay tip("tipDisplay", &delegate, "Title", "Message", QRectF(0, 0, 800, 600),
                       TipParams{ByteArray("a"), ByteArray("b")}, false, 1, 2, kLayouts);
    bool visibleWhileRunning = false;
    bool survivedClose = false;
    // The timer fires 100 ms into runModal's event loop, while the operation is still held at the
    // gate. It checks the window, tries to close it, and only then opens the gate so the operation
    // can return.
    QTimer::singleShot(100, [&] {
        QWidget* w = tip.window();
        visibleWhileRunning = w->isVisible() && w->windowTitle() == "Title";
        w->close();  // neither the window manager nor Escape ends it
        survivedClose = w->isVisible();
        delegate.gate.set_value();
    });
    ASSERT_NE(tip.window(), nullptr);
    // The gate is still closed here, so the worker has no result yet.
    EXPECT_EQ(tip.operationResult(), VOKTTipDisplay::kNoResult);
    // Two TipParams entries give 0x30C0 + 2 = 0x30C2; runModal hands back what the operation
    // returned.
    EXPECT_EQ(tip.runModal(), 0x30C2);
    EXPECT_TRUE(visibleWhileRunning);
    EXPECT_TRUE(survivedClose);
    EXPECT_FALSE(tip.window()->isVisible());
    EXPECT_EQ(delegate.calls.load(), 1);
    EXPECT_EQ(delegate.operation, 1);
    EXPECT_EQ(tip.keyMode(), 2);
}

TEST(CommonTipDisplay, AnOperationThatEndsAtOnceStillEndsTheModalRun) {
    commonTestApp();
    VOKTKeyAccess access;
    // An operation the key-access facade does not know: answered at once, nothing sent.
    VOKTTipDisplay tip("tipDisplay", &access, "T", "M", QRectF(), TipParams{}, true, 3, 2, kLayouts);
    ASSERT_NE(tip.window(), nullptr);
    // The worker is done before the run begins.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tip.operationResult() == VOKTTipDisplay::kNoResult && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(tip.operationResult(), VOKTTipDisplay::kNoResult);
    EXPECT_EQ(tip.runModal(), RESULT_BAD_OPERATION);
    EXPECT_FALSE(tip.window()->isVisible());
}

TEST(CommonTipDisplay, CentresOverThePositionItIsGiven) {
    commonTestApp();
    GatedDelegate delegate;
    delegate.gate.set_value();
    const QRectF mainWindow(100, 200, 800, 600);
    VOKTTipDisplay tip("tipDisplay", &delegate, "T", "M", mainWindow, TipParams{}, false, 2, 1, kLayouts);
    QWidget* w = tip.window();
    ASSERT_NE(w, nullptr);
    // The window is centred on the given rectangle. For example, a 400×300 window over (100, 200,
    // 800, 600) goes to (100 + 200, 200 + 150) = (300, 350).
    EXPECT_EQ(w->pos(), QPoint(100 + (800 - w->width()) / 2, 200 + (600 - w->height()) / 2));
    tip.runModal();
}

// The app's confirmation texts, as their window shows them: lines break after punctuation or where
// the text breaks them, never inside a word, and none is wider than the window.
TEST(CommonTipDisplay, NoLineEndsInsideAWord) {
    commonTestApp();
    const ZORVVOKTLangeUse& strings = ZORVVOKTLangeUse::sharedLangeUse();
    // %d is filled in with 9, so the check runs on text as the window would show it with a number
    // in place.
    const QString messages[] = {strings.stringAtIndex(67),
                                strings.stringAtIndex(70).replace(QStringLiteral("%d"), QStringLiteral("9")),
                                strings.stringAtIndex(74)};
    for (const QString& message : messages) {
        SCOPED_TRACE(message.toStdString());
        GatedDelegate delegate;
        delegate.gate.set_value();
        VOKTTipDisplay tip("tipDisplay", &delegate, "T", message, QRectF(), TipParams{}, true, 2, 1,
                           kLayouts);
        ASSERT_NE(tip.window(), nullptr);
        // badLines lists each shown line that ends inside a word or is wider than the window, so
        // the list has to be empty.
        const QStringList bad = labellines::badLines(tip.tipMsg(), message);
        EXPECT_TRUE(bad.isEmpty()) << bad.join(QStringLiteral(" | ")).toStdString();
        tip.runModal();
    }
}

// A bullet's text that takes more than one line goes on under its text, not under the bullet; the
// message's own lines and the lines of a paragraph without a bullet start at the left edge.
TEST(CommonTipDisplay, AWrappedBulletGoesOnUnderItsText) {
    commonTestApp();
    const QString message = QString::fromUtf8(
        "您将要修改安钥盾密码，请核对安钥盾屏幕中显示的信息是否正确，如有疑问请点击安钥盾的“取消”按键。\r\n"
        "•如果正确请点击安钥盾的“确认”按键，如有疑问请点击安钥盾的“取消”按键，"
        "您可以通过安钥盾中的“上翻”、“下翻”按键翻页阅读交易信息。\r\n•点击“取消”将撤销此次操作。");
    GatedDelegate delegate;
    delegate.gate.set_value();
    VOKTTipDisplay tip("tipDisplay", &delegate, "T", message, QRectF(), TipParams{}, true, 2, 1, kLayouts);
    ASSERT_NE(tip.window(), nullptr);
    const std::vector<labellines::BulletWrap> wraps = labellines::bulletWraps(tip.tipMsg(), message);
    ASSERT_FALSE(wraps.empty()) << "no bullet takes two lines";
    for (const labellines::BulletWrap& wrap : wraps) {
        // A continuation line of a bullet starts within one pixel of where the bullet's text
        // starts, and to the right of the left edge.
        EXPECT_NEAR(wrap.x, wrap.textX, 1.0) << wrap.text.toStdString();
        EXPECT_GT(wrap.x, 0) << wrap.text.toStdString();
    }
    const std::vector<labellines::Line> lines = labellines::shown(tip.tipMsg());
    // Two lines for the first paragraph, at least two for the long bullet and one for the last
    // bullet make at least five.
    ASSERT_GE(lines.size(), 5U) << "the first paragraph takes two lines";
    EXPECT_EQ(lines[0].x, 0);
    EXPECT_EQ(lines[1].x, 0) << lines[1].text.toStdString();
    EXPECT_EQ(lines.back().x, 0) << "the last bullet fits on one line";
    const QStringList bad = labellines::badLines(tip.tipMsg(), message);
    EXPECT_TRUE(bad.isEmpty()) << bad.join(QStringLiteral(" | ")).toStdString();
    // The gate is already open, so runModal returns as soon as the operation does.
    tip.runModal();
}

TEST(CommonTipDisplay, WithoutItsLayoutNothingRuns) {
    commonTestApp();
    GatedDelegate delegate;
    // With a layout name that is not found there is no window, runModal gives kNoResult, and the
    // operation is never called.
    VOKTTipDisplay tip("noSuchLayout", &delegate, "T", "M", QRectF(), TipParams{}, true, 1, 2, kLayouts);
    EXPECT_EQ(tip.window(), nullptr);
    EXPECT_EQ(tip.runModal(), VOKTTipDisplay::kNoResult);
    EXPECT_EQ(delegate.calls.load(), 0);
}

}  // namespace
