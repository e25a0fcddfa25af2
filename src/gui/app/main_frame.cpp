#include "gui/app/main_frame.h"

#include <QStatusBar>

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Taliko"));
    resize(1024, 700);
    statusBar();
}
