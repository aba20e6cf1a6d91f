#include "keytool/app/resources.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>

#include "keytool/app/appconfig.h"
#include "keytool/common/layoutloader.h"

namespace keytool {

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

}  // namespace keytool
