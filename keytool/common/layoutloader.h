// Window layouts (Qt Designer .ui files) loaded by name at run time, with the system's own widget
// classes: a layout may use "VOKTSafeInput" (extends QLineEdit) and "VOKTWindow" (extends QDialog).
#pragma once

#include <QString>
#include <QStringList>
#include <QUiLoader>
#include <QWidget>
#include <memory>

class VOKTUiLoader : public QUiLoader {
    Q_OBJECT
  public:
    explicit VOKTUiLoader(QObject* parent = nullptr);
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override;

  private:
    VOKTUiLoader(QObject* parent, const QStringList& pluginPaths);
};

// The app's installed layouts: KEY_TOOL_RESOURCE_DIR (environment, then
// <root>/etc/ZORV_VOKT_UKEY/keytool.conf), else <root>/usr/share/ZORV_VOKT_UKEY/keytool.
QString keyToolLayoutDir();

// "<dir>/<name>.ui" loaded with VOKTUiLoader as a top-level widget; null when missing or broken.
std::unique_ptr<QWidget> loadVOKTLayout(const QString& dir, const QString& name);
