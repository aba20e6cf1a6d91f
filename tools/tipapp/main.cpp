// ZORV_VOKT_TipForUser: a small window that leads the user to the system settings, and quits.
#include <QApplication>
#include <cstdio>

#include "tools/tipapp/app_delegate.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tipapp::AppDelegate delegate;
    std::unique_ptr<QWidget> window = delegate.loadWindow(tipapp::layoutDir());
    if (!window) {
        std::fprintf(stderr, "ZORV_VOKT_TipForUser: cannot load the window from %s\n",
                     qPrintable(tipapp::layoutDir()));
        return 1;
    }
    window->show();
    delegate.applicationDidFinishLaunching();
    int status = app.exec();
    delegate.applicationWillTerminate();
    return status;
}
