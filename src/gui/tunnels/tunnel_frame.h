// xFrm_Tunnel: the tunnel manager window of a session ("SSH隧道管理") and its editors.
//
// Three pages list the session's tunnels by kind with their state; the log box shows the
// selected tunnel's log. The pages start and stop tunnels through the session's xTunnelControl
// and edit the records of the session's settings object; the state column and the log follow
// the control as tunnels report. User-interface thread only.
#pragma once

#include <QDialog>

#include <string>

#include "settings/records.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;
class QTreeWidget;
class xTunnelControl;
class xPrompter;

// The editor of one record ("正向隧道编辑", "反向隧道编辑", Socks). Works on a copy; the caller
// stores it when the dialog is accepted.
class xFrmTunnelEdit : public QDialog {
    Q_OBJECT
public:
    xFrmTunnelEdit(xTunnelControl& control, xPrompter& prompter, TunnelRecord record, bool isNew,
                   QWidget* parent = nullptr);
    const TunnelRecord& record() const { return record_; }
    bool startRequested() const { return startRequested_; }

private:
    bool store();  // checks the fields; false (with its message shown) keeps the dialog open
    void refreshStatus();
    bool running() const;

    xTunnelControl& control_;
    xPrompter& prompter_;
    TunnelRecord record_;
    std::u16string originalId_;
    bool isNew_;
    bool startRequested_ = false;
    QLabel* status_;
    QLineEdit* ip_;
    QLineEdit* listenPort_;
    QLineEdit* targetIp_ = nullptr;
    QLineEdit* targetPort_ = nullptr;
    QLineEdit* id_;
    QPlainTextEdit* description_;
};

class xFrm_Tunnel_Direct_Edit : public xFrmTunnelEdit {
    using xFrmTunnelEdit::xFrmTunnelEdit;
};
class xFrm_Tunnel_Forward_Edit : public xFrmTunnelEdit {
    using xFrmTunnelEdit::xFrmTunnelEdit;
};
class xFrm_Tunnel_Socks_Edit : public xFrmTunnelEdit {
    using xFrmTunnelEdit::xFrmTunnelEdit;
};

// One page: the tunnels of one kind.
class xFrmTunnelPage : public QWidget {
    Q_OBJECT
public:
    xFrmTunnelPage(int kind, xTunnelControl& control, xPrompter& prompter, QWidget* parent = nullptr);
    void refill();
    // A record's state or log changed.
    void recordChanged(const std::u16string& id);
    QTreeWidget* list() const { return list_; }
    QPlainTextEdit* logBox() const { return log_; }
    int kind() const { return kind_; }
    void editSelected();
    void addNew();

private:
    std::u16string selectedId() const;
    void showLog();
    void startOrStopAll(bool start);
    void edit(const std::u16string& id);
    void markModified();

    int kind_;
    xTunnelControl& control_;
    xPrompter& prompter_;
    QTreeWidget* list_;
    QPlainTextEdit* log_;
};

class xFrm_Tunnel_Direct : public xFrmTunnelPage {
public:
    xFrm_Tunnel_Direct(xTunnelControl& c, xPrompter& p, QWidget* parent = nullptr) : xFrmTunnelPage(0, c, p, parent) {}
};
class xFrm_Tunnel_Forward : public xFrmTunnelPage {
public:
    xFrm_Tunnel_Forward(xTunnelControl& c, xPrompter& p, QWidget* parent = nullptr) : xFrmTunnelPage(1, c, p, parent) {}
};
class xFrm_Tunnel_Socks : public xFrmTunnelPage {
public:
    xFrm_Tunnel_Socks(xTunnelControl& c, xPrompter& p, QWidget* parent = nullptr) : xFrmTunnelPage(2, c, p, parent) {}
};

class xFrm_Tunnel : public QDialog {
    Q_OBJECT
public:
    xFrm_Tunnel(xTunnelControl& control, xPrompter& prompter, QWidget* parent = nullptr);
    ~xFrm_Tunnel() override;
    xFrmTunnelPage* page(int kind) const { return pages_[kind]; }
    QTabWidget* tabs() const { return tabs_; }
    void refresh();

private:
    xTunnelControl& control_;
    QTabWidget* tabs_;
    xFrmTunnelPage* pages_[3];
};
