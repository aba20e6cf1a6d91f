// A bare Qt Widgets program: the toolkit started, one empty window shown, the event loop run once.
// The dialog helper's start is measured against it.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.show();
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
