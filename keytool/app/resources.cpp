#include "keytool/app/resources.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "keytool/app/appconfig.h"
#include "keytool/common/layoutloader.h"

namespace keytool {

namespace {

// The largest of the key module's windows: its signing confirmation, 560 x 250 with the module's
// texts, and room for fonts that set them taller.
constexpr QSize kKeyWindowSize(580, 270);
// What a window manager's title bar adds to the size a window asks for.
constexpr int kTitleBar = 32;
constexpr int kGap = 8;

}  // namespace

QString resourcePath(const QString& fileName) {
    return QDir(QString::fromStdString(keyToolConfig().resourceDir)).filePath(fileName);
}

std::unique_ptr<QWidget> loadLayout(const QString& name) {
    std::unique_ptr<QWidget> root = loadVOKTLayout(QString::fromStdString(keyToolConfig().resourceDir), name);
    if (!root) {
        qWarning("ZORVVOKTKeyTool: cannot load the layout %s", qPrintable(resourcePath(name + ".ui")));
    }
    return root;
}

QPixmap loadImage(const QString& name) {
    return QPixmap(resourcePath(name));
}

void centreOver(QWidget* window, const QRect& over) {
    if (window == nullptr) {
        return;
    }
    QSize size = window->size();
    window->move(over.x() + (over.width() - size.width()) / 2,
                 over.y() + (over.height() - size.height()) / 2);
}

void centreOnScreen(QWidget* window) {
    if (window == nullptr) {
        return;
    }
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        centreOver(window, screen->availableGeometry());
    }
}

QRect keyWindowsArea(const QRect& screen) {
    // Placed as the module places them (centred by the size they ask for), each with its title bar.
    QRect area(QPoint(), kKeyWindowSize);
    area.moveCenter(screen.center());
    return area.adjusted(0, 0, 0, kTitleBar);
}

QPoint clearOf(const QSize& size, const QRect& area, const QRect& over, const QRect& screen) {
    const int height = size.height() + kTitleBar;
    const int centre = (over.isNull() ? screen : over).center().x();
    const int x = std::clamp(centre - size.width() / 2, screen.left(),
                             std::max(screen.left(), screen.right() + 1 - size.width()));
    const int above = area.top() - kGap - height;
    if (above >= screen.top()) {
        return {x, above};
    }
    const int below = area.bottom() + 1 + kGap;
    if (below + height <= screen.bottom() + 1) {
        return {x, below};
    }
    const bool roomierAbove = area.top() - screen.top() >= screen.bottom() - area.bottom();
    return {x, roomierAbove ? screen.top() : screen.bottom() + 1 - height};
}

void moveClearOfKeyWindows(QWidget* window, const QRect& over) {
    // The module places its windows on the primary screen.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (window == nullptr || screen == nullptr) {
        return;
    }
    const QRect available = screen->availableGeometry();
    window->move(clearOf(window->size(), keyWindowsArea(available), over, available));
}

}  // namespace keytool
