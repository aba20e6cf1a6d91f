// The sign-confirmation window's texts: which characters are set bold, and where their lines break.
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <cstdlib>
#include <memory>
#include <vector>

#include "keytool/common/tipdisplay.h"
#include "pkcs11/dialoghelper/tipsign.h"
#include "tests/keytool/label_lines.h"

namespace {

std::vector<int> boldAt(const char* text, bool quotedWords) {
    const std::vector<bool> bold = tipSignBoldUnits(QString::fromUtf8(text), quotedWords);
    std::vector<int> at;
    for (std::size_t i = 0; i < bold.size(); ++i) {
        if (bold[i]) {
            at.push_back(static_cast<int>(i));
        }
    }
    return at;
}

const char* const kMessage =
    "尊敬的客户，请核对安钥盾屏幕中显示的信息是否正确。\r\n•如果正确请点击安钥盾的“确认”按键；\r\n"
    "•如有疑问请点击安钥盾的“取消”按键。";
const char* const kHint = "温馨提示：\r\n•您可以通过安钥盾中的“上翻”、“下翻”按键翻页阅读交易信息。";

struct Case {
    const char* text;
    bool quotedWords;
    std::vector<int> bold;
};

TEST(TipSignText, BulletsAndTheWordsInsideTheQuotes) {
    const Case cases[] = {
        {kMessage, true, {27, 40, 41, 48, 61, 62}},
        {kHint, false, {7}},
        {"a “取消” b", true, {}},  // the cancel word only after a confirm word
        {"“取消” “确认” “确认”", true, {1, 2, 6, 7, 11, 12}},
        {"no bullets “确认”", false, {}},  // the hint's quoted words stay plain
        {"••", true, {0, 1}},
        {"", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(boldAt(c.text, c.quotedWords), c.bold);
    }
    EXPECT_EQ(QString::fromUtf8(kMessage).size(), 67);
    EXPECT_EQ(QString::fromUtf8(kHint).size(), 38);
}

TEST(TipSignText, RichTextKeepsLinesAndEscapesMarkup) {
    const QString html = tipSignHtml(QStringLiteral("<b>x</b>\r\n•y"), false);
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;</p>")));
    EXPECT_TRUE(html.contains(QStringLiteral("font-size:13.5pt")));
    EXPECT_TRUE(
        html.contains(QStringLiteral("<span style=\"font-size:14.5pt; font-weight:bold;\">•</span>y")));
}

// Both texts as the window shows them, offscreen: lines break after punctuation or where the text
// breaks them, never inside a word, and none is wider than the window.
TEST(TipSignWindow, NoLineEndsInsideAWord) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "p11dialog_text_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const QString message = QString::fromUtf8(kMessage);
    const QString hint = QString::fromUtf8(kHint);
    VOKTTipSign tip(
        QStringLiteral(VOKT_TIPSIGN_LAYOUT_DIR), [] { return 0; }, QStringLiteral("T"), message, hint);
    QWidget* window = tip.window();
    ASSERT_NE(window, nullptr);
    const struct {
        const char* label;
        const QString& text;
    } shown[] = {{"tipMsg", message}, {"tipMsg2", hint}};
    for (const auto& s : shown) {
        SCOPED_TRACE(s.label);
        const auto* label = window->findChild<QLabel*>(QString::fromLatin1(s.label));
        ASSERT_NE(label, nullptr);
        const QStringList bad = labellines::badLines(label, s.text);
        EXPECT_TRUE(bad.isEmpty()) << bad.join(QStringLiteral(" | ")).toStdString();
    }
    tip.runModal();
}

// A bullet's text that takes more than one line goes on under its text, not under the bullet, in
// each of the module's windows that shows bullets: the sign window's hint wraps as it stands; the
// display window is given a bullet too long for one line.
TEST(TipSignWindow, AWrappedBulletGoesOnUnderItsText) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "p11dialog_text_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const QString layouts = QStringLiteral(VOKT_TIPSIGN_LAYOUT_DIR);
    const QString hint = QString::fromUtf8(kHint);
    const QString longBullet = QString::fromUtf8(
        "请核对：\r\n•如果正确请点击安钥盾的“确认”按键，如有疑问请点击安钥盾的“取消”按键，"
        "您可以通过安钥盾中的“上翻”、“下翻”按键翻页阅读交易信息。\r\n•翻页。");

    VOKTTipSign sign(
        layouts, [] { return 0; }, QStringLiteral("T"), QString::fromUtf8(kMessage), hint);
    ASSERT_NE(sign.window(), nullptr);
    struct Waiter : VOKTTipDisplayDelegate {
        std::int32_t runOperation(std::int32_t, const TipParams&) override { return 0; }
    } waiter;
    VOKTTipDisplay display(QStringLiteral("tipDisplay"), &waiter, QStringLiteral("T"), longBullet, QRectF(),
                           TipParams{}, true, 2, 0, layouts, TipTextStyle::module());
    ASSERT_NE(display.window(), nullptr);

    const struct {
        const char* window;
        const QLabel* label;
        const QString& text;
    } shown[] = {{"sign", sign.window()->findChild<QLabel*>(QStringLiteral("tipMsg2")), hint},
                 {"display", display.tipMsg(), longBullet}};
    for (const auto& s : shown) {
        SCOPED_TRACE(s.window);
        ASSERT_NE(s.label, nullptr);
        const std::vector<labellines::BulletWrap> wraps = labellines::bulletWraps(s.label, s.text);
        ASSERT_FALSE(wraps.empty()) << "no bullet takes two lines";
        for (const labellines::BulletWrap& wrap : wraps) {
            EXPECT_NEAR(wrap.x, wrap.textX, 1.0) << wrap.text.toStdString();
        }
        const QStringList bad = labellines::badLines(s.label, s.text);
        EXPECT_TRUE(bad.isEmpty()) << bad.join(QStringLiteral(" | ")).toStdString();
    }
    sign.runModal();
    display.runModal();
}

}  // namespace
