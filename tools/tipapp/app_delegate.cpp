#include "tools/tipapp/app_delegate.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QUiLoader>
#include <algorithm>

#include "keytool/common/windowfit.h"
#include "platform/installed.h"
#include "platform/settings.h"

namespace tipapp {

const char* const kAlertTitle = "澄川银行安钥盾";
const char* const kOpenSettingsFailed =
    "启动系统设置失败。本系统无需在系统设置中允许相关产品运行，插入安钥盾即可使用；"
    "如安钥盾无法使用，请您拔下安钥盾后重新插入，或重新启动电脑。";

namespace {

// An alert keeps its text on the lines given while they fit half the screen (at most 500 px) with
// its icon and margins; wider, it wraps the text itself, anywhere in a word.
int alertLineWidth(const QWidget* alert) {
    const QScreen* screen = alert->screen() != nullptr ? alert->screen() : QGuiApplication::primaryScreen();
    const int half = screen != nullptr ? screen->availableGeometry().width() / 2 : 500;
    return std::min(half, 500) - 120;
}

// Centres its window's frame on the window's screen when the window is first shown, and once more
// when a window manager's frame becomes known later: a frame put round the window as it is mapped
// shows in the window's frame geometry only from some event after the show on.
class CentreOnScreen : public QObject {
  public:
    explicit CentreOnScreen(QWidget* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && !shown_) {
            shown_ = true;
            framed_ = window_->frameGeometry().size() != window_->size();
            centre();
        } else if (shown_ && !framed_ && window_->frameGeometry().size() != window_->size()) {
            framed_ = true;
            // Not inside whatever event told: a paint, say.
            QMetaObject::invokeMethod(this, &CentreOnScreen::centre, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    void centre() {
        const QScreen* screen =
            window_->screen() != nullptr ? window_->screen() : QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            return;
        }
        // A window's position is its frame's.
        const QRect area = screen->availableGeometry();
        const QSize frame = window_->frameGeometry().size();
        window_->move(area.x() + (area.width() - frame.width()) / 2,
                      area.y() + (area.height() - frame.height()) / 2);
    }

    QWidget* window_;
    bool shown_ = false;
    bool framed_ = false;
};

}  // namespace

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
    if (auto* tip = window->findChild<QLabel*>(QStringLiteral("lable_tip"))) {
        // Lines break after punctuation, at the window's opening width.
        const QMargins margins =
            window->layout() != nullptr ? window->layout()->contentsMargins() : QMargins();
        tip->setWordWrap(false);
        tip->setText(windowfit::phraseLines(tip->text(), tip->fontMetrics(),
                                            window->width() - margins.left() - margins.right()));
    }
    if (auto* checkButton = qobject_cast<QPushButton*>(check)) {
        if (auto* quitButton = qobject_cast<QPushButton*>(quit)) {
            windowfit::arrangeButtons(checkButton, quitButton);
        }
    }
    window->installEventFilter(new CentreOnScreen(window.get()));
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
    alert.setWindowTitle(QString::fromUtf8(kAlertTitle));
    alert.setIcon(QMessageBox::Warning);
    alert.setText(windowfit::phraseLines(QString::fromUtf8(kOpenSettingsFailed), alert.fontMetrics(),
                                         alertLineWidth(&alert)));
    alert.setInformativeText(QString());
    alert.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    windowfit::fitToTitle(alert);
    alert.exec();
}

void AppDelegate::check_exit() {
    QCoreApplication::exit(0);
}

}  // namespace tipapp
