// The main frame: the program's top-level window. Later it holds the tabbed session windows, the
// docking panes and the quick-connect bar; for now it is the empty frame titled "Taliko".
#pragma once

#include <QMainWindow>

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(QWidget* parent = nullptr);
};
