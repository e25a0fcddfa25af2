// The serial-line fields of the quick-connect dialog: port name, baud rate, data bits, parity and
// stop bits, with the lists the settings offer, and the small combo-box helpers the dialogs and the
// settings pane use. User-interface thread only.
#pragma once

#include <QComboBox>
#include <QStringList>
#include <QWidget>

// A combo box with `items`; free text allowed when `editable`.
QComboBox* ChoiceBox(QWidget* parent, const QStringList& items, bool editable);
// Selects `value` (ignoring case); an editable box takes it as text, a fixed one gains it as an item.
void SelectChoice(QComboBox* box, const QString& value);
// Serial devices of this machine (/dev/ttyS*, ttyUSB*, ttyACM*), for the port-name list.
QStringList SerialDevices();

struct xSerialLinePanel {
    QWidget* widget = nullptr;
    QComboBox* name = nullptr;
    QComboBox* baud = nullptr;
    QComboBox* dataBits = nullptr;
    QComboBox* parity = nullptr;
    QComboBox* stopBits = nullptr;

    // The fields in a form of their own. `portLabel` is the caption of the port-name row
    // ("串口名" in the quick-connect dialog).
    static xSerialLinePanel Make(QWidget* parent, const QString& portLabel);
};
