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

}  // namespace keytool
