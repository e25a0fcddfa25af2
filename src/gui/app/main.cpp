// Taliko, the desktop application.
//
// The start-up sequence is CTalikoApp::InitInstance (gui/app/taliko_app.h). The environment
// variable TALIKO_ACCEPT_AGREEMENT=1 skips the usage-agreement gate for one run, for unattended
// runs such as tests and screenshots.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "gui/app/taliko_app.h"

int main(int argc, char** argv) {
    // Answered before any window system is needed.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Taliko %s\n", TALIKO_VERSION);
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Taliko"));
    QApplication::setOrganizationName(QStringLiteral("Taliko"));

    CTalikoApp taliko(CTalikoApp::OptionsFromEnvironment(argc, argv));
    if (!taliko.InitInstance()) return 0;
    return app.exec();
}
