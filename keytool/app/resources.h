// The app's window layouts and images, loaded by name at run time from the installed resource
// directory (keyToolConfig().resourceDir), and the placement rule its dialogs share.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>
#include <memory>

namespace keytool {

QString resourcePath(const QString& fileName);

// The layout "<name>.ui", its top-level widget without a parent; null when the file is missing
// or broken (a warning names it).
std::unique_ptr<QWidget> loadLayout(const QString& name);

// A named image ("zorv.jpg", "key.ico", ...); null pixmap when missing.
QPixmap loadImage(const QString& name);

// The child named `name` of the given class, or null.
template <typename T>
T* outlet(QWidget* root, const char* name) {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// Centres the window over `over`, size unchanged: x + (width - window width) / 2, likewise y.
void centreOver(QWidget* window, const QRect& over);
// Centres the window on its screen.
void centreOnScreen(QWidget* window);

// Where other programs' key windows stand on `screen` (its available area): the key module's PIN
// window, its alerts and its signing confirmation are centred on the screen and kept above other
// windows, so a message about them that is centred too stays hidden behind them.
QRect keyWindowsArea(const QRect& screen);
// Where a window of `size` goes so that it stays clear of `area` on `screen`: horizontally centred
// over `over` (the screen when null), above the area, else below it; where neither has room, at
// the screen's edge on the roomier side. Room is left for a title bar on top of `size`.
QPoint clearOf(const QSize& size, const QRect& area, const QRect& over, const QRect& screen);
// Moves the window clear of other programs' key windows on its screen (size unchanged).
void moveClearOfKeyWindows(QWidget* window, const QRect& over);

}  // namespace keytool
