// The trigger list of one session window ("触发器"): every trigger in a table whose cells are
// edited in place (identifier, category, description, pattern, send string, timing) with a check
// box for the enabled flag; "添加" adds a user trigger, "删除" removes a user trigger, "确定"
// writes the table back into the session's list (marking the session modified when a stored
// trigger changed). Built-in triggers can be switched on and off but not edited. User-interface
// thread only.
#pragma once

#include <QDialog>
#include <vector>

#include "settings/records.h"

class QTableWidget;

class xFrmTriggerEditor : public QDialog {
public:
    xFrmTriggerEditor(const std::vector<xTriggerItem>& triggers, QWidget* parent = nullptr);
    // The edited list; `storedChanged` tells whether anything that the session file keeps changed.
    std::vector<xTriggerItem> triggers(bool* storedChanged = nullptr) const;
    QTableWidget* table() const { return table_; }
    void addTrigger();
    void removeSelected();

private:
    void fillRow(int row, const xTriggerItem& t);
    std::vector<xTriggerItem> original_;
    std::vector<bool> builtIn_;
    QTableWidget* table_;
};

class CTalikoView;
// Shows the editor for the window's triggers and writes the accepted list back.
void EditTriggers(CTalikoView& view, QWidget* parent);
