// One widget application per test process, headless unless the environment chose a platform.
#pragma once

#include <QApplication>
#include <QByteArray>

inline QApplication& commonTestApp() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char name[] = "common_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}
