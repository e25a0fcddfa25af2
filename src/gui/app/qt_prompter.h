// The prompter of the desktop application: message boxes and login prompts.
//
// Messages and questions are message boxes whose buttons carry the program's own labels ("确定",
// "是", "否", "取消", or the labels a caller chooses); a login prompt is a small dialog with one
// field (hidden for passwords) and a "save" check box. Called on the user-interface thread; a
// call from another thread is carried over to it and waits (session windows hand their threads'
// questions over through their own links first, see xViewPrompter).
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "base/prompter.h"

class QCheckBox;
class QLineEdit;

class xQtPrompter : public xPrompter {
public:
    explicit xQtPrompter(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    void Message(const std::u16string& text, const std::u16string& caption = kPromptCaption) override;
    xAnswer Ask(const std::u16string& text, xButtons buttons, const std::u16string& caption = kPromptCaption) override;
    int Choose(const std::u16string& text, const std::vector<std::u16string>& labels,
               const std::u16string& caption = kPromptCaption) override;
    bool AskLogin(xLoginRequest& request) override;
    bool AskSavePath(const std::u16string& filter, const std::u16string& defaultExtension,
                     std::u16string& path) override;

private:
    QPointer<QWidget> parent_;
};

// The login prompt: caption, label, one field and the save check box, "确定" and "取消".
class xLoginDialog : public QDialog {
    Q_OBJECT
public:
    xLoginDialog(const xLoginRequest& request, QWidget* parent);
    std::u16string value() const;
    bool save() const;
    QLineEdit* field() const { return field_; }

private:
    QLineEdit* field_;
    QCheckBox* save_;
};
