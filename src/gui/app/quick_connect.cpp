/*
 * Collects the details of a quick connection, from the dialog or from a login pasted into the
 * user-name field, and passes them to the main frame to open. The widgets hold the state: fill()
 * writes an xQuickConnectData into them and request() reads a fresh one back. startConnection()
 * works on such a copy, completes it and gives it to CMainFrame::OpenQuickConnection, so it works
 * without the dialog having been shown, provided fill() ran first. QuickConnectValues turns a
 * request into setting paths and values, and SplitPastedLogin does the text work for
 * xUserNameEdit.
 */
#include "gui/app/quick_connect.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFormLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/codepage.h"
#include "base/text.h"
#include "gui/app/main_frame.h"
#include "gui/dialog_buttons.h"
#include "gui/qt_text.h"
#include "gui/settings/serial_line_panel.h"

namespace {

// Common prefix of the connection settings; it must keep its trailing slash, since the key names
// are appended directly.
const std::u16string kConn = u"会话配置/连接配置/";

bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

}  // namespace

std::vector<std::pair<std::u16string, std::u16string>> QuickConnectValues(const xQuickConnectData& r) {
    std::vector<std::pair<std::u16string, std::u16string>> values;
    values.emplace_back(kConn + u"协议", r.protocol);
    // The comparison ignores case, so "serial" also selects the line settings. A serial request
    // gives eight entries and a network one five; the address fields and the serial fields are
    // never written together.
    if (EqualsIgnoreCase(r.protocol, u"Serial")) {
        values.emplace_back(kConn + u"通信口/名称", r.serialName);
        values.emplace_back(kConn + u"通信口/波特率", r.baud);
        values.emplace_back(kConn + u"通信口/数据位", r.dataBits);
        values.emplace_back(kConn + u"通信口/校验位", r.parity);
        values.emplace_back(kConn + u"通信口/停止位", r.stopBits);
    } else {
        values.emplace_back(kConn + u"IP", r.host);
        values.emplace_back(kConn + u"Port", r.port);
    }
    values.emplace_back(u"会话配置/选项/主题", r.theme);
    values.emplace_back(u"会话配置/选项/对端编码", r.encoding);
    return values;
}

// Traced for "bob\r\npw\r\n": the first scan stops at 3, giving "bob"; the break is skipped to 5;
// the next scan stops at 7, giving "pw". Later lines are ignored.
xPastedLogin SplitPastedLogin(std::u16string_view text) {
    xPastedLogin out;
    std::size_t i = 0;
    while (i < text.size() && !IsLineBreak(text[i])) ++i;
    out.userName = std::u16string(text.substr(0, i));
    // No line break at all leaves password unset, which tells pasteLogin to leave the password
    // field alone.
    if (i == text.size()) return out;
    while (i < text.size() && IsLineBreak(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !IsLineBreak(text[end])) ++end;
    // If nothing follows the break, i equals the text size and this gives a password that is set
    // but empty; substr allows that position.
    out.password = std::u16string(text.substr(i, end - i));
    return out;
}

// ---------------------------------------------------------------------------------------------

xUserNameEdit::xUserNameEdit(QLineEdit* passwordField, QWidget* parent) : QLineEdit(parent), password_(passwordField) {}

void xUserNameEdit::pasteLogin() {
    const xPastedLogin login = SplitPastedLogin(U16s(QApplication::clipboard()->text()));
    // insert() replaces the selection or adds at the cursor, as an ordinary paste does, while the
    // password field is overwritten as a whole.
    insert(Qs(login.userName));
    if (login.password && password_) password_->setText(Qs(*login.password));
}

void xUserNameEdit::keyPressEvent(QKeyEvent* event) {
    // Both shortcuts are caught before QLineEdit sees them; passing the event on as well would
    // paste the clipboard a second time.
    if (event->matches(QKeySequence::Paste) ||
        (event->key() == Qt::Key_Insert && event->modifiers() == Qt::ShiftModifier)) {
        pasteLogin();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void xUserNameEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    for (QAction* action : menu->actions()) {
        // Qt gives the standard Paste action this object name, which finds it whatever language
        // the menu is in. If the name did not match, the menu would keep Qt's plain paste.
        if (action->objectName() == QStringLiteral("edit-paste")) {
            // Qt's own paste handler is removed first; otherwise one click would run both it and
            // pasteLogin().
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            connect(action, &QAction::triggered, this, [this] { pasteLogin(); });
        }
    }
    menu->exec(event->globalPos());
    // createStandardContextMenu() leaves ownership with the caller. exec() returns once the menu
    // has closed, so it can be deleted here.
    delete menu;
}

// ---------------------------------------------------------------------------------------------

xQuickConnect::xQuickConnect(CMainFrame& frame) : QDialog(&frame), frame_(frame) {
    setWindowTitle(QStringLiteral("快速连接"));
    protocol_ = ChoiceBox(this, {u"SSH"_qs, u"SSH1"_qs, u"SSH2"_qs, u"TELNET"_qs, u"Serial"_qs}, false);

    // Host and port share one container so that protocolChanged() can show or hide them together.
    networkPart_ = new QWidget(this);
    host_ = new QLineEdit(networkPart_);
    port_ = ChoiceBox(networkPart_, {u"22"_qs, u"23"_qs}, true);
    auto* network = new QFormLayout(networkPart_);
    network->setContentsMargins(0, 0, 0, 0);
    network->addRow(QStringLiteral("主机(&H)"), host_);
    network->addRow(QStringLiteral("端口"), port_);

    serial_ = xSerialLinePanel::Make(this, QStringLiteral("串口名"));

    user_ = new QLineEdit(this);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    saveUser_ = new QCheckBox(QStringLiteral("保存用户名(&U)"), this);
    savePassword_ = new QCheckBox(QStringLiteral("保存密码(&S)"), this);
    theme_ = ChoiceBox(this,
                     {u"默认"_qs, u"白／黑"_qs, u"白／蓝"_qs, u"白／绿"_qs, u"白／红"_qs, u"黑／绿白"_qs, u"黑／白"_qs,
                      u"黑／米白"_qs},
                     false);
    encoding_ = new QComboBox(this);
    // This first entry matches the default encoding text of xQuickConnectData; table rows without
    // a name are left out of the list.
    encoding_->addItem(u"默认"_qs);
    for (const xCharsetRow& row : CharsetTable()) {
        if (!row.name.empty()) encoding_->addItem(QString::fromStdString(row.name));
    }

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("协议"), protocol_);
    form->addRow(networkPart_);
    form->addRow(serial_.widget);
    form->addRow(QStringLiteral("用户名"), user_);
    form->addRow(QStringLiteral("密码"), password_);
    form->addRow(saveUser_);
    form->addRow(savePassword_);
    form->addRow(QStringLiteral("配色"), theme_);
    form->addRow(QStringLiteral("编码"), encoding_);
    auto* buttons = OkCancelButtons(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(protocol_, &QComboBox::currentTextChanged, this, [this] { protocolChanged(); });
    // Connecting the signal does not report the current choice, so the first show/hide is done by
    // hand. It needs networkPart_ and serial_.widget, hence its place at the end.
    protocolChanged();
}

bool xQuickConnect::serial() const { return protocol_->currentText() == u"Serial"_qs; }

void xQuickConnect::protocolChanged() {
    networkPart_->setVisible(!serial());
    serial_.widget->setVisible(serial());
    // The two parts differ in height, so the dialog is fitted again after each switch.
    adjustSize();
}

void xQuickConnect::fill(const xQuickConnectData& r) {
    // A change of protocol here also fires currentTextChanged, which switches the visible part
    // through protocolChanged().
    SelectChoice(protocol_, Qs(r.protocol));
    host_->setText(Qs(r.host));
    port_->setEditText(Qs(r.port));
    user_->setText(Qs(r.userName));
    password_->setText(Qs(r.password));
    saveUser_->setChecked(r.saveUserName);
    savePassword_->setChecked(r.savePassword);
    SelectChoice(theme_, Qs(r.theme));
    SelectChoice(encoding_, Qs(r.encoding));
    // An empty serial name leaves the panel's present choice in place.
    if (!r.serialName.empty()) SelectChoice(serial_.name, Qs(r.serialName));
}

xQuickConnectData xQuickConnect::request() const {
    xQuickConnectData r;
    r.protocol = U16s(protocol_->currentText());
    r.host = Trim(U16s(host_->text()));
    r.port = Trim(U16s(port_->currentText()));
    r.userName = Trim(U16s(user_->text()));
    // The password is taken exactly as typed, since spaces may belong to it; host, port and user
    // name are trimmed.
    r.password = U16s(password_->text());
    r.saveUserName = saveUser_->isChecked();
    r.savePassword = savePassword_->isChecked();
    r.theme = U16s(theme_->currentText());
    r.encoding = U16s(encoding_->currentText());
    r.serialName = Trim(U16s(serial_.name->currentText()));
    r.baud = Trim(U16s(serial_.baud->currentText()));
    r.dataBits = U16s(serial_.dataBits->currentText());
    r.parity = U16s(serial_.parity->currentText());
    r.stopBits = U16s(serial_.stopBits->currentText());
    return r;
}

bool xQuickConnect::startConnection() {
    xQuickConnectData r = request();
    if (!serial()) {
        // The host is already trimmed, so one made of spaces counts as empty too. The dialog stays
        // as it is, with the cursor in the field to complete.
        if (r.host.empty()) {
            host_->setFocus();
            return false;
        }
        if (r.port.empty()) {
            // TELNET gets port 23 and the SSH choices get 22. The port goes into the request and
            // the box alike, so the dialog shows what was used.
            r.port = r.protocol == u"TELNET" ? u"23" : u"22";
            port_->setEditText(Qs(r.port));
        }
    }
    hide();
    if (frame_.OpenQuickConnection(r)) {
        password_->clear();  // handed to the session; the dialog keeps none
        return true;
    }
    frame_.prompter().Message(u"未成功完成快速连接配置。");
    if (serial()) show();
    return false;
}

// QDialog::accept() is deliberately not called: it would close the dialog even when the host is
// missing. startConnection() hides it once the input is complete, and accepted() is not emitted.
void xQuickConnect::accept() { startConnection(); }
