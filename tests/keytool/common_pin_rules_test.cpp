// The PIN strength rule and the PIN formatter's editing model.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <string>

#include "keytool/common/pinformatter.h"
#include "keytool/common/pinstrength.h"
#include "keytool/common/safeinput.h"
#include "tests/keytool/common_qt.h"

namespace {

// Each row pairs a PIN with the value GetStrength must return. In this table the rows that break a
// rule expect 4 and the mixed ones expect 1. The `why` text is printed with the PIN on a mismatch,
// so the failing row can be told apart.
TEST(CommonPinStrength, RuleTable) {
    struct Case {
        const char* pin;
        int expected;
        const char* why;
    };
    // The run rows start with a letter so that only the digits after it can form the run.
    // "a0332211" differs from "ab332211" only in its second byte: that makes the second character
    // lower than the third, which lifts the row out of the doubled-falling shape. The last row
    // shows that a climb passing from 9 to 0 is not counted as a run.
    const Case cases[] = {
        {"", 4, "empty"},
        {"Ab1xY2z", 4, "seven characters"},
        {"12345678", 4, "digits only"},
        {"abcdefgh", 4, "lower case only"},
        {"QWERTYUI", 4, "upper case only"},
        {"!!!!!!!1", 4, "one class; other bytes belong to none"},
        {"a1a1a1a1", 4, "two distinct characters"},
        {"a1234567", 4, "climbing run from the second character"},
        {"Z1234567", 4, "the first character is not part of the run"},
        {"a7654321", 4, "falling run from the second character"},
        {"ab112233", 4, "doubled digits climbing"},
        {"ab332211", 4, "doubled digits falling, second not below third"},
        {"a0332211", 1, "doubled digits falling, but the second is below the third"},
        {"a1234578", 1, "a run broken by one step"},
        {"Abc12345", 1, "mixed, no shape"},
        {"a1!@#$%^", 1, "two classes and other bytes"},
        {"Ab3kP9qZ2m", 1, "longer mixed"},
        {"x1234567890123456789", 1, "a climb that wraps from 9 to 0"},
    };
    for (const Case& c : cases) {
        // The length comes from strlen, so each row passes exactly its own bytes. GetStrength
        // takes the length and the pointer separately, and the next test depends on that.
        EXPECT_EQ(CPinStrength::GetStrength(static_cast<std::int32_t>(std::strlen(c.pin)), c.pin), c.expected)
            << c.pin << ": " << c.why;
    }
}

TEST(CommonPinStrength, LengthArgumentBoundsTheBytesLookedAt) {
    // Only the first `length` bytes count: a good PIN cut to seven is too short.
    EXPECT_EQ(CPinStrength::GetStrength(7, "Abc12345"), 4);
    // A negative length and a null pointer both get 4, the same answer as an empty or too-short
    // PIN.
    EXPECT_EQ(CPinStrength::GetStrength(-1, "Abc12345"), 4);
    EXPECT_EQ(CPinStrength::GetStrength(8, nullptr), 4);
}

// Each row gives the text before an edit, the text the edit would leave, and the insertion point
// after it. isPartialStringValid decides from all three. The accepted rows either append one ASCII
// letter or digit at the end, or remove only the last character.
TEST(CommonPinFormatter, EditTable) {
    // Fields of 19 and 20 mask characters put the 20th and 21st characters right at the bound that
    // maxLength reports below.
    const QString nineteen(19, QLatin1Char('*'));
    const QString twenty(20, QLatin1Char('*'));
    struct Case {
        QString original;
        QString proposed;
        // location is the insertion point after the edit. Appending to "***" gives 4 and deleting
        // its last character gives 2. The same delete with location 1 is refused because the point
        // is not at the end.
        std::int64_t location;
        bool accepted;
        const char* why;
    };
    const Case cases[] = {
        {"", "1", 1, true, "a digit into an empty field"},
        {"***", "***a", 4, true, "a lower-case letter at the end"},
        {"***", "***Q", 4, true, "an upper-case letter at the end"},
        {nineteen, nineteen + "z", 20, true, "the 20th character"},
        {twenty, twenty + "z", 21, false, "a 21st character"},
        {"**", "** ", 3, false, "a space"},
        {"**", "**-", 3, false, "punctuation"},
        {"**", QString::fromUtf8("**é"), 3, false, "a non-ASCII letter"},
        {"**", QString::fromUtf8("**中"), 3, false, "a CJK character"},
        {"**", "**ab", 4, false, "two allowed characters pasted at once"},
        {"", "12345678", 8, false, "a whole PIN pasted"},
        {"***", "**", 2, true, "the last character deleted"},
        {"** ", "**", 2, true, "deleting the last character, whatever it is"},
        {"***", "**", 1, false, "deleting with the insertion point before the end"},
        {"**", "*a*", 2, false, "insertion in the middle"},
        {"*", "a", 1, false, "a selected character replaced by one typed"},
        {"****", "**", 2, false, "two characters deleted"},
        {QString::fromUtf8("é"), QString::fromUtf8("éa"), 2, false, "original not ASCII"},
    };
    const VOKTTextFieldFormatter formatter;
    EXPECT_EQ(formatter.maxLength(), 20);
    for (const Case& c : cases) {
        EXPECT_EQ(formatter.isPartialStringValid(c.proposed, c.location, c.original), c.accepted) << c.why;
    }
}

// stringForObjectValue returns an optional: a string gives an equal string back, and nullopt gives
// nothing. getObjectValue writes the string into its out parameter and returns true.
TEST(CommonPinFormatter, ObjectValuesAreCopies) {
    const VOKTTextFieldFormatter formatter;
    EXPECT_EQ(formatter.stringForObjectValue(QString("ab")), QString("ab"));
    EXPECT_FALSE(formatter.stringForObjectValue(std::nullopt).has_value());
    QString object;
    EXPECT_TRUE(formatter.getObjectValue(object, "xyz"));
    EXPECT_EQ(object, "xyz");
}

// Counts the mouse presses and context-menu events that reach a widget.
class PressCounter : public QObject {
  public:
    // Presses and context-menu events share one count, because a right click can arrive as either.
    // The test only asks whether the count is above zero.
    int presses = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::ContextMenu) {
            ++presses;
        }
        // Returning false lets every event go on to the widget, so the counter watches without
        // changing what the widget does.
        return false;
    }
};

TEST(CommonPinWindow, RightClicksAreDroppedWhileASecureFieldIsEdited) {
    // Called only to look up the application that main created; the widgets below need it to
    // exist.
    commonTestApp();
    VOKTWindow window;
    auto* layout = new QVBoxLayout(&window);
    auto* pin = new VOKTSafeInput(&window);
    auto* plain = new QLineEdit(&window);
    auto* button = new QPushButton("OK", &window);
    layout->addWidget(pin);
    layout->addWidget(plain);
    layout->addWidget(button);
    window.show();
    window.activateWindow();
    // The window must be active for setFocus to move focus. Each case checks focusWidget before it
    // clicks.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    struct Case {
        QWidget* focus;
        QWidget* target;
        Qt::MouseButton button;
        bool delivered;
    };
    // While the secure field has focus, right clicks are dropped anywhere in the window, even on
    // the button, and left clicks still arrive. With the plain field focused, right clicks reach
    // both the secure field and the button.
    const Case cases[] = {
        {pin, pin, Qt::RightButton, false},  {pin, button, Qt::RightButton, false},
        {pin, pin, Qt::LeftButton, true},    {pin, button, Qt::LeftButton, true},
        {plain, pin, Qt::RightButton, true}, {plain, button, Qt::RightButton, true},
    };
    for (const Case& c : cases) {
        c.focus->setFocus();
        ASSERT_EQ(window.focusWidget(), c.focus);
        // Each case gets a fresh counter, installed only for its own click and removed after it,
        // so presses from one case never count toward another.
        PressCounter counter;
        c.target->installEventFilter(&counter);
        // Through the native window, the way the windowing system delivers a click.
        const QPoint at = c.target->mapTo(&window, c.target->rect().center());
        QTest::mousePress(window.windowHandle(), c.button, Qt::NoModifier, at);
        QTest::mouseRelease(window.windowHandle(), c.button, Qt::NoModifier, at);
        c.target->removeEventFilter(&counter);
        EXPECT_EQ(counter.presses > 0, c.delivered)
            << "focus " << c.focus->metaObject()->className() << ", target "
            << c.target->metaObject()->className() << ", button " << c.button;
    }

    // Key presses reach the secure field as usual.
    pin->setFocus();
    QTest::keyClicks(pin, "a1");
    // maskText holds one '*' for each accepted character, so typing "a1" gives "**".
    EXPECT_EQ(pin->maskText(), "**");
}

}  // namespace
