// ZORVVOKTKeyTool: the key-management app. Started by the monitor when the key arrives (or by the
// user); lists the key and its certificates and quits once the key is gone. A second start while
// it runs brings the running app's window to the front instead.
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "keytool/app/appconfig.h"
#include "keytool/app/appdelegate.h"
#include "platform/appcontrol.h"

namespace {

constexpr const char* kWaitKeyState = "waitKeyState";
constexpr const char* kReopen = "reopen";

std::atomic<AppDelegate*> runningDelegate{nullptr};

// On the listener's thread: waitKeyState only queues a refresh and answers 0 at once.
void handleCommand(const std::string& command, platform::AppReply reply) {
    AppDelegate* delegate = runningDelegate.load();
    if (command == kWaitKeyState) {
        if (delegate != nullptr) {
            delegate->refreshKeyList(false);
        }
        reply.answer("0");
    } else if (command == kReopen) {
        if (delegate != nullptr) {
            QMetaObject::invokeMethod(
                delegate, [delegate] { delegate->reopen(); }, Qt::QueuedConnection);
        }
        reply.answer("0");
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZORVVOKTKeyTool"));
    // Dialogs come and go while the main window may be closed; only a refresh without a key (or
    // the quit menu) ends the app.
    QApplication::setQuitOnLastWindowClosed(false);

    std::string error;
    if (!KeyToolConfig::load(keyToolConfig(), &error)) {
        std::fprintf(stderr, "ZORVVOKTKeyTool: %s\n", error.c_str());
    }
    // In the user's runtime folder, where no other user can take the name first.
    const std::string socketPath = platform::appSocketPath(keyToolConfig().bundleId, geteuid());

    bool alreadyRuns = false;
    std::unique_ptr<platform::AppCommandListener> listener =
        platform::AppCommandListener::create(socketPath, handleCommand, &error, &alreadyRuns);
    if (!listener) {
        if (alreadyRuns && platform::sendAppCommand(socketPath, kReopen, std::chrono::milliseconds(5000))) {
            return 0;
        }
        std::fprintf(stderr, "ZORVVOKTKeyTool: %s\n", error.c_str());
        return 1;
    }

    int status = 1;
    {
        AppDelegate delegate;
        if (!delegate.applicationWillFinishLaunching()) {
            std::fprintf(stderr, "ZORVVOKTKeyTool: the main window's layout cannot be loaded\n");
            return 1;
        }
        runningDelegate.store(&delegate);
        delegate.applicationDidFinishLaunching();
        // There is no dock to click on Linux: the window shows at once.
        delegate.applicationShouldHandleReopen(false);
        status = QApplication::exec();
        runningDelegate.store(nullptr);
        // No command may reach the delegate while it goes.
        listener.reset();
    }
    return status;
}
