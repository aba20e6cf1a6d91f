#include "keytool/common/layoutloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "keytool/common/pinformatter.h"
#include "keytool/common/safeinput.h"
#include "platform/installed.h"
#include "platform/settings.h"

namespace {
// QUiLoader loads every designer plugin under the plugin paths as it is made (Qt Quick and the
// network stack among them, a third of a window's start); our layouts use none. So the loader is
// made while the paths are empty: this empties them and answers what they were.
QStringList emptyPluginPaths() {
    QStringList saved = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({});
    return saved;
}
}  // namespace

VOKTUiLoader::VOKTUiLoader(QObject* parent) : VOKTUiLoader(parent, emptyPluginPaths()) {}

VOKTUiLoader::VOKTUiLoader(QObject* parent, const QStringList& pluginPaths) : QUiLoader(parent) {
    QCoreApplication::setLibraryPaths(pluginPaths);
}

QWidget* VOKTUiLoader::createWidget(const QString& className, QWidget* parent, const QString& name) {
    QWidget* widget = nullptr;
    if (className == QLatin1String("VOKTSafeInput")) {
        widget = new VOKTSafeInput(parent);  // owned by its Qt parent
    } else if (className == QLatin1String("VOKTWindow")) {
        widget = new VOKTWindow(parent);
    } else {
        return QUiLoader::createWidget(className, parent, name);
    }
    widget->setObjectName(name);
    return widget;
}

QString keyToolLayoutDir() {
    platform::Settings settings;
    settings.load(platform::rootPath("/etc/ZORV_VOKT_UKEY/keytool.conf"), nullptr);
    const std::string fallback = platform::rootPath(installed::kKeyToolResources);
    return QString::fromStdString(settings.get("KEY_TOOL_RESOURCE_DIR", fallback));
}

std::unique_ptr<QWidget> loadVOKTLayout(const QString& dir, const QString& name) {
    QFile file(QDir(dir).filePath(name + QLatin1String(".ui")));
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    VOKTUiLoader loader;
    return std::unique_ptr<QWidget>(loader.load(&file, nullptr));
}
