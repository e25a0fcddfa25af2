// Taliko, the desktop application: start-up and the main window.
#include <QApplication>

#include "base/files.h"
#include "gui/app/main_frame.h"
#include "settings/machine_identity.h"
#include "settings/schema.h"
#include "settings/session_info.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Taliko"));

    // The machine identity is derived once, before any window exists, and kept for the run.
    SetMachineIdentity(DeriveMachineIdentity());
    // The data root and its session folder are made at start.
    (void)DataRoot();

    CMainFrame frame;
    // What the settings panes do when the frame creates them: the schema fills the built-in
    // defaults and the global configuration is read.
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    xSessionInfo::GlobalConfig().LoadGlobalConfiguration();
    frame.show();
    return app.exec();
}
