// One button order across the product's dialogs: OK and Cancel stand as the platform's dialogs
// have them (the running style's button layout), in the app's two PIN windows and in the module's
// PIN sheet alike.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "keytool/app/defaultpin.h"
#include "keytool/app/passwordchange.h"
#include "pkcs11/dialoghelper/pinsheet.h"
#include "tests/keytool/app_test_support.h"
#include "tests/keytool/button_layout_style.h"

namespace {

// Whether OK stands left of Cancel in the shown window.
bool okFirst(QWidget* window, QPushButton* ok, QPushButton* cancel) {
    // Both left edges are mapped into the window's coordinates, so buttons in different parent
    // layouts are compared on one axis.
    return ok->mapTo(window, QPoint()).x() < cancel->mapTo(window, QPoint()).x();
}

TEST(AppButtonOrder, OkAndCancelStandInThePlatformsOrderInEveryDialog) {
    struct Case {
        const char* platform;
        QDialogButtonBox::ButtonLayout layout;
        bool okFirst;
    };
    const Case cases[] = {
        {"Windows", QDialogButtonBox::WinLayout, true},
        {"KDE", QDialogButtonBox::KdeLayout, true},
        {"GNOME", QDialogButtonBox::GnomeLayout, false},
        {"macOS", QDialogButtonBox::MacLayout, false},
    };
    apptest::KeyScope scope;
    // The current style's name is kept so the application style can be restored by name once every
    // layout has been tried.
    const QString saved = QApplication::style()->name();
    for (const Case& c : cases) {
        // QApplication takes ownership of the style, hence release; each pass installs a style
        // built from that case's layout.
        QApplication::setStyle(std::make_unique<ButtonLayoutStyle>(c.layout).release());
        std::vector<std::pair<std::string, bool>> order;
        {
            // Each window lives in its own block and is closed with Cancel before the next one
            // opens.
            passWordChange window(QRect(0, 0, 1280, 800));
            ASSERT_TRUE(window.load());
            // Shown before measuring, so the layout has placed the buttons.
            window.window()->show();
            order.emplace_back("passWordChange",
                               okFirst(window.window(), window.btn_OK(), window.btn_Cancel()));
            window.btnCancel();
        }
        {
            ZORVDefaultPinWindow window(7);
            ASSERT_TRUE(window.load());
            window.window()->show();
            order.emplace_back("changeDefaultPin",
                               okFirst(window.window(), window.btn_OK(), window.btn_Cancel()));
            window.btnCancel();
        }
        {
            VOKTPinSheet sheet(QStringLiteral(VOKT_DIALOG_BUNDLE));
            ASSERT_NE(sheet.window(), nullptr);
            sheet.window()->show();
            order.emplace_back("PinSheet", okFirst(sheet.window(), sheet.okButton(), sheet.cancelButton()));
            sheet.btnCancel();
        }
        const std::vector<std::pair<std::string, bool>> expected = {
            {"passWordChange", c.okFirst}, {"changeDefaultPin", c.okFirst}, {"PinSheet", c.okFirst}};
        // All three windows must agree with the case: OK first for Windows and KDE, Cancel first
        // for GNOME and macOS.
        EXPECT_EQ(order, expected) << c.platform;
    }
    // Restores the saved style for the tests that follow.
    QApplication::setStyle(saved);
}

}  // namespace
