// The session options of one session window, as a small form.
//
// Until the property grid exists this form edits what a connection needs: session name,
// protocol, host and port (or the serial-port line), user name, password and peer encoding.
// "确定" writes the changed values into the session's settings (so the modified flag and the
// title follow), "连接" does the same and connects. It is modeless and belongs to its view.
#pragma once

#include "gui/settings/serial_line_panel.h"

#include <QDialog>

class CTalikoView;
class QComboBox;
class QLineEdit;
class QWidget;

class xFrmSessionOptions : public QDialog {
    Q_OBJECT
public:
    explicit xFrmSessionOptions(CTalikoView& view);

    // Fills the fields from the session's settings.
    void load();
    // Writes the fields that differ from the settings; gives whether anything changed.
    bool apply();

    QComboBox* protocolBox() const { return protocol_; }
    QLineEdit* hostEdit() const { return host_; }
    QLineEdit* portEdit() const { return port_; }
    QLineEdit* userEdit() const { return user_; }
    QLineEdit* passwordEdit() const { return password_; }

private:
    void protocolChanged();

    CTalikoView& view_;
    QLineEdit* name_;
    QComboBox* protocol_;
    QWidget* networkPart_;
    xSerialLinePanel serial_;
    QLineEdit* host_;
    QLineEdit* port_;
    QLineEdit* user_;
    QLineEdit* password_;
    QComboBox* encoding_;
};
