#include "tools/tipapp/app_delegate.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUiLoader>

#include "platform/installed.h"
#include "platform/settings.h"

namespace tipapp {

const char* const kOpenSettingsFailed =
    "启动系统偏好设置失败，请您点击电脑屏幕左上角苹果图标，“系统偏好设置”-“安全性与隐私”-"
    "“通用”栏中允许相关产品运行";

QString layoutDir() {
    return QString::fromStdString(platform::rootPath(installed::kTipAppResources));
}

AppDelegate::AppDelegate(QStringList settingsCommand) : settingsCommand_(std::move(settingsCommand)) {}

QStringList AppDelegate::defaultSettingsCommand() {
    return {QStringLiteral("/usr/bin/gnome-control-center")};
}

std::unique_ptr<QWidget> AppDelegate::loadWindow(const QString& dir) {
    QFile file(QDir(dir).filePath(QStringLiteral("MainMenu.ui")));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("ZORV_VOKT_TipForUser: no layout %s", qPrintable(file.fileName()));
        return nullptr;
    }
    QUiLoader loader;
    std::unique_ptr<QWidget> window(loader.load(&file, nullptr));
    if (!window) {
        qWarning("ZORV_VOKT_TipForUser: layout %s: %s", qPrintable(file.fileName()),
                 qPrintable(loader.errorString()));
        return nullptr;
    }
    auto* check = window->findChild<QAbstractButton*>(QStringLiteral("btn_checkDriver"));
    auto* quit = window->findChild<QAbstractButton*>(QStringLiteral("btn_exit"));
    if (check == nullptr || quit == nullptr) {
        qWarning("ZORV_VOKT_TipForUser: layout %s lacks btn_checkDriver or btn_exit",
                 qPrintable(file.fileName()));
        return nullptr;
    }
    connect(check, &QAbstractButton::clicked, this, &AppDelegate::check_Driver);
    connect(quit, &QAbstractButton::clicked, this, &AppDelegate::check_exit);
    setWindow(window.get());
    return window;
}

bool AppDelegate::checkKext() {
    if (settingsCommand_.isEmpty()) {
        return false;
    }
    QStringList arguments = settingsCommand_.mid(1);
    return QProcess::startDetached(settingsCommand_.front(), arguments);
}

void AppDelegate::check_Driver() {
    if (checkKext()) {
        return;
    }
    QMessageBox alert(window_);
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QString::fromUtf8(kOpenSettingsFailed));
    alert.setInformativeText(QString());
    alert.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    alert.exec();
}

void AppDelegate::check_exit() {
    QCoreApplication::exit(0);
}

}  // namespace tipapp
