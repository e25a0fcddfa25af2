/*
 * Lets the user edit the connection settings of one session window and write them back. load()
 * copies the view's settings into the fields, apply() stores those that differ, and the buttons
 * either run apply() or just hide the window. The chosen protocol decides which half is shown and
 * written: host and port, or the serial line. The settings stay with the view; the form holds only
 * the texts being edited.
 */
#include "gui/settings/session_form.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "base/codepage.h"
#include "base/text.h"
#include "gui/qt_text.h"
#include "gui/settings/serial_line_panel.h"
#include "gui/terminal/talikoview.h"

namespace {

const char16_t* const kConn = u"会话配置/连接配置/";

}  // namespace

xFrmSessionOptions::xFrmSessionOptions(CTalikoView& view) : QDialog(&view), view_(view) {
    setWindowTitle(QStringLiteral("会话选项"));
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose, false);

    name_ = new QLineEdit(this);
    protocol_ = ChoiceBox(this, {QStringLiteral("TELNET"), QStringLiteral("SSH"), QStringLiteral("SSH1"),
                               QStringLiteral("SSH2"), QStringLiteral("MUD"), QStringLiteral("Serial")},
                        false);

    networkPart_ = new QWidget(this);
    host_ = new QLineEdit(networkPart_);
    port_ = new QLineEdit(networkPart_);
    auto* network = new QFormLayout(networkPart_);
    network->setContentsMargins(0, 0, 0, 0);
    network->addRow(QStringLiteral("地址(&A)"), host_);
    network->addRow(QStringLiteral("端口"), port_);

    serial_ = xSerialLinePanel::Make(this, QStringLiteral("通信口"));

    user_ = new QLineEdit(this);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    encoding_ = new QComboBox(this);
    encoding_->addItem(QStringLiteral("默认"));
    // Table rows without a name are left out, since the name is both the item shown and the value
    // apply() stores.
    for (const xCharsetRow& row : CharsetTable()) {
        if (!row.name.empty()) encoding_->addItem(QString::fromStdString(row.name));
    }

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("会话名称"), name_);
    form->addRow(QStringLiteral("协议"), protocol_);
    form->addRow(networkPart_);
    form->addRow(serial_.widget);
    form->addRow(QStringLiteral("用户名"), user_);
    form->addRow(QStringLiteral("密码"), password_);
    form->addRow(QStringLiteral("对端编码"), encoding_);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* connectButton = buttons->addButton(QStringLiteral("连接"), QDialogButtonBox::AcceptRole);
    QPushButton* ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::ApplyRole);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    // The settings are stored before connectSession(), so the connection starts from the new
    // values.
    connect(connectButton, &QPushButton::clicked, this, [this] {
        apply();
        hide();
        view_.connectSession();
    });
    connect(ok, &QPushButton::clicked, this, [this] {
        apply();
        hide();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(protocol_, &QComboBox::currentTextChanged, this, [this] { protocolChanged(); });
    load();
}

void xFrmSessionOptions::protocolChanged() {
    const bool serial = protocol_->currentText() == u"Serial"_qs;
    networkPart_->setVisible(!serial);
    serial_.widget->setVisible(serial);
    adjustSize();
}

void xFrmSessionOptions::load() {
    const xSessionInfo& s = view_.settings();
    auto value = [&](const std::u16string& key) { return Qs(s.GetValue(key)); };
    name_->setText(value(u"会话配置/连接配置/会话名称"));
    // A stored protocol missing from the list is added as an item, so apply() finds it unchanged
    // and does not overwrite it.
    SelectChoice(protocol_, Qs(s.GetProtocol()));
    host_->setText(value(std::u16string(kConn) + u"IP"));
    port_->setText(value(std::u16string(kConn) + u"PORT"));
    SelectChoice(serial_.name, Qs(s.GetSerialName()));
    SelectChoice(serial_.baud, Qs(ToDecimal(s.GetSerialBaud())));
    SelectChoice(serial_.dataBits, Qs(ToDecimal(s.GetSerialDataBits())));
    // The parity value serves as the list index; clamping keeps it inside the four items, so -1
    // selects the first.
    serial_.parity->setCurrentIndex(std::clamp(s.GetSerialParity(), 0, serial_.parity->count() - 1));
    // Stored code 2 means 2 stop bits (index 2), 3 means 1.5 (index 1), and other values show as 1
    // (index 0).
    serial_.stopBits->setCurrentIndex(s.GetSerialStopBits() == 2 ? 2 : s.GetSerialStopBits() == 3 ? 1 : 0);
    user_->setText(value(std::u16string(kConn) + u"UserName"));
    password_->clear();
    password_->setPlaceholderText(s.GetPassword().empty() ? QString() : QStringLiteral("(已保存，不改变时留空)"));
    const QString encoding = value(u"会话配置/选项/对端编码");
    SelectChoice(encoding_, xSessionInfo::IsUnset(U16s(encoding)) ? QStringLiteral("默认") : encoding);
    // Called outright because currentTextChanged stays silent when the loaded protocol was already
    // selected.
    protocolChanged();
}

bool xFrmSessionOptions::apply() {
    xSessionInfo& s = view_.settings();
    bool changed = false;
    auto put = [&](const std::u16string& key, const QString& text) {
        const std::u16string v = U16s(text);
        // An equal value is skipped, so it neither counts as a change nor triggers
        // applySettings().
        if (s.GetValue(key) == v) return;
        s.SetValue(key, v);
        changed = true;
    };
    put(u"会话配置/连接配置/会话名称", name_->text().trimmed());
    put(std::u16string(kConn) + u"协议", protocol_->currentText());
    // Only the visible half is written; the other half's stored values survive a change of
    // protocol.
    if (protocol_->currentText() == u"Serial"_qs) {
        put(std::u16string(kConn) + u"通信口/名称", serial_.name->currentText().trimmed());
        put(std::u16string(kConn) + u"通信口/波特率", serial_.baud->currentText().trimmed());
        put(std::u16string(kConn) + u"通信口/数据位", serial_.dataBits->currentText());
        put(std::u16string(kConn) + u"通信口/校验位", serial_.parity->currentText());
        put(std::u16string(kConn) + u"通信口/停止位", serial_.stopBits->currentText());
    } else {
        put(std::u16string(kConn) + u"IP", host_->text().trimmed());
        put(std::u16string(kConn) + u"PORT", port_->text().trimmed());
    }
    put(std::u16string(kConn) + u"UserName", user_->text().trimmed());
    // An empty field means the saved password stays; typed text is stored untrimmed and counts as
    // a change without comparison.
    if (!password_->text().isEmpty()) {
        s.SetPassword(U16s(password_->text()));
        changed = true;
    }
    // The default is stored as an empty string, not as the word shown.
    const QString encoding = encoding_->currentText() == u"默认"_qs ? QString() : encoding_->currentText();
    put(u"会话配置/选项/对端编码", encoding);
    // Runs once, after all values are stored, so the session sees them together.
    if (changed) view_.session().applySettings();
    return changed;
}
