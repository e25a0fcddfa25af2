/*
 * Builds the serial-line form and supplies the combo-box helpers that the session options form
 * also uses. Make() fills the port list from SerialDevices() and hands back a small struct of raw
 * pointers, whose widgets belong to the Qt parent tree.
 */
#include "gui/settings/serial_line_panel.h"

#include <QDir>
#include <QFormLayout>

QComboBox* ChoiceBox(QWidget* parent, const QStringList& items, bool editable) {
    auto* box = new QComboBox(parent);
    box->addItems(items);
    box->setEditable(editable);
    return box;
}

void SelectChoice(QComboBox* box, const QString& value) {
    const int i = box->findText(value, Qt::MatchFixedString);
    if (i >= 0) {
        box->setCurrentIndex(i);
    } else if (box->isEditable()) {
        box->setEditText(value);
    } else if (!value.isEmpty()) {
        // An empty value does not get here, so a fixed box keeps its selection instead of gaining
        // a blank item.
        box->addItem(value);
        box->setCurrentIndex(box->count() - 1);
    }
}

QStringList SerialDevices() {
    QStringList names;
    const QDir dev(QStringLiteral("/dev"));
    for (const QString& pattern : {QStringLiteral("ttyS*"), QStringLiteral("ttyUSB*"), QStringLiteral("ttyACM*")}) {
        // Device nodes are not regular files, so QDir::System is needed for them to be listed.
        for (const QString& entry : dev.entryList({pattern}, QDir::System | QDir::Files, QDir::Name)) {
            names << dev.filePath(entry);
        }
    }
    return names;
}

xSerialLinePanel xSerialLinePanel::Make(QWidget* parent, const QString& portLabel) {
    xSerialLinePanel p;
    p.widget = new QWidget(parent);
    p.name = ChoiceBox(p.widget, SerialDevices(), true);
    p.baud = ChoiceBox(p.widget,
                       {QStringLiteral("1200"), QStringLiteral("2400"), QStringLiteral("4800"), QStringLiteral("9600"),
                        QStringLiteral("14400"), QStringLiteral("19200"), QStringLiteral("38400"),
                        QStringLiteral("57600"), QStringLiteral("115200"), QStringLiteral("230400"),
                        QStringLiteral("380400"), QStringLiteral("460800"), QStringLiteral("921600")},
                       true);
    SelectChoice(p.baud, QStringLiteral("9600"));
    // A fresh combo box selects its first item, so 8 data bits, no parity and 1 stop bit are the
    // defaults by their place in the list.
    p.dataBits = ChoiceBox(p.widget, {QStringLiteral("8"), QStringLiteral("7"), QStringLiteral("6"), QStringLiteral("5"),
                                      QStringLiteral("4")},
                           false);
    // xFrmSessionOptions::load() selects parity and stop bits by index, so the order of these
    // items must not change.
    p.parity = ChoiceBox(p.widget,
                         {QStringLiteral("无校验"), QStringLiteral("奇校验"), QStringLiteral("偶校验"), QStringLiteral("标记校验")},
                         false);
    p.stopBits = ChoiceBox(p.widget, {QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")}, false);
    auto* form = new QFormLayout(p.widget);
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(portLabel, p.name);
    form->addRow(QStringLiteral("波特率"), p.baud);
    form->addRow(QStringLiteral("数据位"), p.dataBits);
    form->addRow(QStringLiteral("校验位"), p.parity);
    form->addRow(QStringLiteral("停止位"), p.stopBits);
    return p;
}
