// vokt-p11-dialog: shows one of the module's windows and answers over the socket it was given
// (protocol in pkcs11/dialog_protocol.h). Layouts and images come from this program's own
// directory, the module's resource bundle.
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
#include <string>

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
    const char* dir = std::getenv("VOKT_P11_DIALOG_TEST_GRAB");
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
    const char* script = std::getenv("VOKT_P11_DIALOG_TEST_INPUT");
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

int runPin(int fd, const QString& layouts) {
    VOKTPinSheet sheet(layouts);
    if (sheet.window() == nullptr) {
        proto::send(fd, {proto::kFailed, "no PinSheet layout"});
        return 1;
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
    return 0;
}

int runAlert(int fd, const QString& message) {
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
    return 0;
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

int runSign(int fd,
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
        return 1;
    }
    grabLater(window, QStringLiteral("tipSign"));
    proto::send(fd, {proto::kShown});
    tip.runModal();
    if (tip.result() == 1) {
        proto::send(fd, {proto::kClosed});
    }
    return 0;
}

int runDisplay(int fd, const QString& layouts, const QString& title, const QString& message) {
    CloseWaiter waiter(fd);
    VOKTTipDisplay tip(QStringLiteral("tipDisplay"), &waiter, title, message, QRectF(), TipParams{}, true, 2,
                       0, layouts, TipTextStyle::module());
    QWidget* window = tip.window();
    if (window == nullptr) {
        proto::send(fd, {proto::kFailed, "no tipDisplay layout"});
        return 1;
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
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int fd = proto::childChannel(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // This process holds the PIN for a moment: no core file of it, no other process reading it.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0);

    proto::Packet request;
    if (proto::receive(fd, 10000, request) != proto::Io::Ok) {
        return 1;
    }
    const auto fields = request.fields();
    if (!hasDisplay()) {
        proto::send(fd, {proto::kFailed, "no display"});
        return 1;
    }
    qInstallMessageHandler(quietMessages);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const QString layouts = QCoreApplication::applicationDirPath();

    if (fields[0] == proto::kPin && fields.size() == 1) {
        return runPin(fd, layouts);
    }
    if (fields[0] == proto::kAlert && fields.size() == 2) {
        return runAlert(fd, text(fields[1]));
    }
    if (fields[0] == proto::kConfirm && fields.size() == 5) {
        if (fields[1] == proto::kWindowSign) {
            return runSign(fd, layouts, text(fields[2]), text(fields[3]), text(fields[4]));
        }
        if (fields[1] == proto::kWindowDisplay) {
            return runDisplay(fd, layouts, text(fields[2]), text(fields[3]));
        }
    }
    proto::send(fd, {proto::kFailed, "unknown request"});
    return 1;
}
