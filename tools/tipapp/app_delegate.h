// The tip app's delegate: its window, loaded by name from the installed layout folder, with two
// buttons. The first opens the desktop's system settings (a fixed program, no shell) and shows an
// alert when that cannot be started; the second quits with status 0.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

namespace tipapp {

// The alert shown when the settings cannot be opened: its title (the product's name) and its text,
// whose lines break after punctuation.
extern const char* const kAlertTitle;
extern const char* const kOpenSettingsFailed;

// Where the window's layout is looked for: <root>/usr/share/ZORV_VOKT_UKEY/tipapp.
QString layoutDir();

class AppDelegate : public QObject {
    Q_OBJECT

  public:
    // `settingsCommand`: the program (absolute path) and arguments that open the system settings.
    explicit AppDelegate(QStringList settingsCommand = defaultSettingsCommand());

    static QStringList defaultSettingsCommand();

    // Loads "MainMenu.ui" from `dir` and wires its buttons; null when missing or broken (a
    // warning names it). The window is owned by the caller; the delegate keeps a weak outlet.
    std::unique_ptr<QWidget> loadWindow(const QString& dir);

    void applicationDidFinishLaunching() {}
    void applicationWillTerminate() {}

    // Starts the settings program, detached. True when it started.
    bool checkKext();

    QWidget* window() const { return window_; }
    void setWindow(QWidget* window) { window_ = window; }

  public slots:
    void check_Driver();
    void check_exit();

  private:
    QStringList settingsCommand_;
    QPointer<QWidget> window_;
};

}  // namespace tipapp
