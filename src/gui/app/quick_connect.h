// Quick connections: the request, the quick-connect dialog (xQuickConnect) and the user-name
// field of the quick-connect toolbar.
//
// A quick connection opens a new, unsaved session window and writes the request into its
// settings in a fixed order (protocol; address and port, or the serial line; colour scheme;
// encoding; user name; password), then connects. The dialog offers the protocols "SSH", "SSH1",
// "SSH2", "TELNET" and "Serial" (the last shows the serial-port fields instead of host and port);
// the toolbar fills it from its own fields and starts it directly. User-interface thread.
#pragma once

#include "gui/settings/serial_line_panel.h"

#include <QDialog>
#include <QLineEdit>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class CMainFrame;
class QCheckBox;
class QComboBox;
class QWidget;

struct xQuickConnectData {
    std::u16string protocol = u"SSH";
    std::u16string host;
    std::u16string port;
    std::u16string userName;
    std::u16string password;
    bool saveUserName = false;
    bool savePassword = false;
    std::u16string theme = u"默认";
    std::u16string encoding = u"默认";
    // Serial
    std::u16string serialName;
    std::u16string baud = u"9600";
    std::u16string dataBits = u"8";
    std::u16string parity = u"无校验";
    std::u16string stopBits = u"1";
};

// The settings a quick connection writes before the user name and password, in order.
std::vector<std::pair<std::u16string, std::u16string>> QuickConnectValues(const xQuickConnectData& request);

// Pasting into the toolbar's user-name field: a text with a line break keeps its first line as
// the user name and gives the next non-empty line (up to its own line break) as the password.
struct xPastedLogin {
    std::u16string userName;
    std::optional<std::u16string> password;
};
xPastedLogin SplitPastedLogin(std::u16string_view text);

// The toolbar's user-name field: pasting two lines fills the password field as well.
class xUserNameEdit : public QLineEdit {
    Q_OBJECT
public:
    xUserNameEdit(QLineEdit* passwordField, QWidget* parent);
    void pasteLogin();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QLineEdit* password_;
};

class xQuickConnect : public QDialog {
    Q_OBJECT
public:
    explicit xQuickConnect(CMainFrame& frame);

    // Fills the fields (the toolbar does this before it starts a connection directly).
    void fill(const xQuickConnectData& request);
    xQuickConnectData request() const;
    // OK: checks the host, completes the port, hides the dialog and opens the connection.
    // False when nothing was opened.
    bool startConnection();

    QComboBox* protocolBox() const { return protocol_; }
    QLineEdit* hostEdit() const { return host_; }
    QComboBox* portBox() const { return port_; }

protected:
    void accept() override;

private:
    void protocolChanged();
    bool serial() const;

    CMainFrame& frame_;
    QComboBox* protocol_;
    QWidget* networkPart_;
    xSerialLinePanel serial_;
    QLineEdit* host_;
    QComboBox* port_;
    QLineEdit* user_;
    QLineEdit* password_;
    QCheckBox* saveUser_;
    QCheckBox* savePassword_;
    QComboBox* theme_;
    QComboBox* encoding_;
};
