// The widget application of a widget test program: made by common_test_main.cpp before any test runs.
#pragma once

#include <QApplication>

inline QApplication& commonTestApp() {
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}
