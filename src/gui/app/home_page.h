// The home page (xFrmHomePage): the usage agreement, the feature-update notes and the help page on
// three tabs ("使用协议", "功能更新", "帮助").
//
// While the agreement has not been accepted the page runs modally with the check box
// "我已阅读并同意本软件使用协议" and the buttons "确定" and "取消": "确定" without the tick shows
// "请同意并接受本软件使用协议" and keeps the page open, "确定" with the tick accepts, anything else
// (取消, closing the page) declines. Once accepted the page is a plain modeless window without
// check box and buttons, which hides itself when it loses activation: when another window becomes
// active, and when the user presses a mouse button in another window of the program (the page is
// shown at start-up while the main window keeps the activation).
#pragma once

#include <QDialog>
#include <string>

#include "base/prompter.h"

class QCheckBox;
class QPushButton;
class QTabWidget;

class xFrmHomePage : public QDialog {
    Q_OBJECT
public:
    xFrmHomePage(const std::u16string& agreementText, bool accepted, xPrompter& prompter, QWidget* parent = nullptr);

    bool acceptedMode() const { return accepted_; }
    QTabWidget* tabs() const { return tabs_; }
    QCheckBox* agreeBox() const { return agree_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void okPressed();

    bool accepted_;
    xPrompter& prompter_;
    QTabWidget* tabs_;
    QCheckBox* agree_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
