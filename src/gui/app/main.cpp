// Taliko, the desktop application: start-up and the main window.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Taliko"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Taliko"));
    window.resize(1024, 700);
    window.show();
    return app.exec();
}
