// vokt-p11-dialog: shows the module's windows one after another and answers over the socket it
// was given (protocol in pkcs11/dialog_protocol.h). Layouts and images come from this program's
// own directory, the module's resource bundle.
//
// For tests only: VOKT_P11_DIALOG_TEST_INPUT lists what to do once the window is up, comma
// separated: "type:<characters>", "backspace", "ok", "cancel", "close" (the window's close
// control); VOKT_P11_DIALOG_TEST_GRAB names a directory that receives a picture of the window.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keytool/common/tipdisplay.h"
#include "pkcs11/dialog_protocol.h"
#include "pkcs11/dialoghelper/pinsheet.h"
#include "pkcs11/dialoghelper/tipsign.h"

namespace {

namespace proto = p11::dialogproto;

const char* const kAlertTitle = "澄川银行安钥盾";
const char* const kAlertButton = "确   定";

// The helper runs inside other people's programs and shares their stderr: only real errors go
// there, not the toolkit's chatter.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "vokt-p11-dialog: %s\n", message.toLocal8Bit().constData());
    }
}

bool hasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

QString text(std::string_view field) {
    return QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size()));
}

// Calls `gone` when the module goes away (or sends what it should not) while a window waits
// for the user.
void watchModule(QObject* parent, int fd, std::function<void()> gone) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [notifier, gone] {
        notifier->setEnabled(false);
        gone();
    });
}

void grabLater(QWidget* window, const QString& name) {
    const char* dir = ::secure_getenv("VOKT_P11_DIALOG_TEST_GRAB");
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    QTimer::singleShot(300, window, [window, path = QDir(QString::fromUtf8(dir)).filePath(name + ".png")] {
        window->grab().save(path);
    });
}

void typeInto(QWidget* target, int key, const QString& characters) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, characters);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, characters);
    QApplication::sendEvent(target, &release);
}

// Plays VOKT_P11_DIALOG_TEST_INPUT on the window, as a person at the keyboard would.
void playTestInput(QWidget* window, QWidget* field, QPushButton* ok, QPushButton* cancel) {
    const char* script = ::secure_getenv("VOKT_P11_DIALOG_TEST_INPUT");
    if (script == nullptr || *script == '\0') {
        return;
    }
    const QStringList actions = QString::fromUtf8(script).split(QLatin1Char(','));
    QTimer::singleShot(100, window, [=] {
        for (const QString& action : actions) {
            if (action.startsWith(QLatin1String("type:")) && field != nullptr) {
                for (QChar c : action.mid(5)) {
                    typeInto(field, c.isDigit() ? Qt::Key_0 + c.digitValue() : Qt::Key_A, QString(c));
                }
            } else if (action == QLatin1String("backspace") && field != nullptr) {
                typeInto(field, Qt::Key_Backspace, QString());
            } else if (action == QLatin1String("ok") && ok != nullptr) {
                ok->click();  // does nothing while disabled
            } else if (action == QLatin1String("cancel") && cancel != nullptr) {
                cancel->click();
            } else if (action == QLatin1String("close")) {
                window->close();
            }
        }
    });
}

void raise(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

void runPin(int fd, const QString& layouts) {
    VOKTPinSheet sheet(layouts);
    if (sheet.window() == nullptr) {
        proto::send(fd, {proto::kFailed, "no PinSheet layout"});
        return;
    }
    watchModule(sheet.window(), fd, [&sheet] { sheet.abort(); });
    grabLater(sheet.window(), QStringLiteral("PinSheet"));
    playTestInput(sheet.window(), sheet.userPin(), sheet.okButton(), sheet.cancelButton());
    raise(sheet.window());
    proto::send(fd, {proto::kShown});
    sheet.runModal();
    if (sheet.state() == 1) {
        const ByteArray& pin = sheet.pin();
        proto::send(fd,
                    {proto::kPin, std::string_view(reinterpret_cast<const char*>(pin.data()), pin.length())});
    } else if (sheet.state() == 0) {
        proto::send(fd, {proto::kCancel});
    }
}

void runAlert(int fd, const QString& message) {
    QMessageBox box;
    box.setWindowTitle(QString::fromUtf8(kAlertTitle));
    box.setIcon(QMessageBox::NoIcon);
    QString shown = message;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    box.setText(QLatin1Char('\n') + shown);
    QPushButton* ok = box.addButton(QString::fromUtf8(kAlertButton), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setStyleSheet(QStringLiteral("QLabel { min-width: 320px; }"));
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    bool gone = false;
    watchModule(&box, fd, [&] {
        gone = true;
        box.done(0);
    });
    grabLater(&box, QStringLiteral("alert"));
    playTestInput(&box, nullptr, ok, nullptr);
    raise(&box);
    proto::send(fd, {proto::kShown});
    box.exec();
    if (!gone) {
        proto::send(fd, {proto::kDone});
    }
}

// The confirmation windows' worker waits for the module's CLOSE (or its going away).
struct CloseWaiter : VOKTTipActionDelegate {
    explicit CloseWaiter(int fd) : fd(fd) {}
    std::int32_t handleTipAction(const TipParams&) override { return wait(); }
    std::int32_t wait() const {
        proto::Packet packet;
        return proto::receive(fd, -1, packet) == proto::Io::Ok && packet.verb() == proto::kClose ? 1 : 0;
    }
    int fd;
};

void runSign(int fd,
             const QString& layouts,
             const QString& title,
             const QString& message,
             const QString& hint) {
    CloseWaiter waiter(fd);
    VOKTTipSign tip(
        layouts, [&waiter] { return waiter.wait(); }, title, message, hint);
    QWidget* window = tip.window();
    if (window == nullptr) {
        proto::send(fd, {proto::kFailed, "no tipSign layout"});
        return;
    }
    grabLater(window, QStringLiteral("tipSign"));
    proto::send(fd, {proto::kShown});
    tip.runModal();
    if (tip.result() == 1) {
        proto::send(fd, {proto::kClosed});
    }
}

void runDisplay(int fd, const QString& layouts, const QString& title, const QString& message) {
    CloseWaiter waiter(fd);
    VOKTTipDisplay tip(QStringLiteral("tipDisplay"), &waiter, title, message, QRectF(), TipParams{}, true, 2,
                       0, layouts, TipTextStyle::module());
    QWidget* window = tip.window();
    if (window == nullptr) {
        proto::send(fd, {proto::kFailed, "no tipDisplay layout"});
        return;
    }
    if (auto* image = window->findChild<QLabel*>(QStringLiteral("keyImage"))) {
        auto* movie =
            new QMovie(QDir(layouts).filePath(QStringLiteral("displaykey33.gif")), QByteArray(), image);
        image->setMovie(movie);
        movie->start();
    }
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    raise(window);
    grabLater(window, QStringLiteral("tipDisplay"));
    proto::send(fd, {proto::kShown});
    if (tip.runModal() == 1) {
        proto::send(fd, {proto::kClosed});
    }
}

// One request. The toolkit is started by the first one and serves every later window.
void serve(int fd,
           const std::vector<std::string_view>& fields,
           std::unique_ptr<QApplication>& app,
           int& argc,
           char** argv) {
    if (!hasDisplay()) {
        proto::send(fd, {proto::kFailed, "no display"});
        return;
    }
    if (!app) {
        qInstallMessageHandler(quietMessages);
        app = std::make_unique<QApplication>(argc, argv);
        app->setQuitOnLastWindowClosed(false);
    }
    const QString layouts = QCoreApplication::applicationDirPath();
    if (fields[0] == proto::kPin && fields.size() == 1) {
        runPin(fd, layouts);
    } else if (fields[0] == proto::kAlert && fields.size() == 2) {
        runAlert(fd, text(fields[1]));
    } else if (fields[0] == proto::kConfirm && fields.size() == 5 && fields[1] == proto::kWindowSign) {
        runSign(fd, layouts, text(fields[2]), text(fields[3]), text(fields[4]));
    } else if (fields[0] == proto::kConfirm && fields.size() == 5 && fields[1] == proto::kWindowDisplay) {
        runDisplay(fd, layouts, text(fields[2]), text(fields[3]));
    } else {
        proto::send(fd, {proto::kFailed, "unknown request"});
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int fd = proto::childChannel(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // This process holds the PIN for a moment: no core file of it, no other process reading it.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0);

    std::unique_ptr<QApplication> app;
    proto::Packet request;
    // The first request follows the start at once; the next ones come as the module needs them,
    // and the end of the socket ends this process.
    for (int wait = 10000; proto::receive(fd, wait, request) == proto::Io::Ok; wait = -1) {
        serve(fd, request.fields(), app, argc, argv);
    }
    // Every window is gone and its PIN wiped; tearing the toolkit down would only cost time.
    std::_Exit(0);
}
