// "Taliko会话内容查找": the modeless find dialog of a session window.
//
// The text (an editable combo box with the texts searched before, newest first), "查找", the
// choice between "查找下一个" and "从头开始", the direction "向下" or "向上", "区分大小写", "全词匹配",
// "循环查找" and a status line. The view searches (CTalikoView::findNext, find.h); the dialog keeps
// the choice: after a hit it switches to "查找下一个", after a miss with "循环查找" back to
// "从头开始", and editing or choosing a text switches it back to "从头开始".
// User-interface thread.
#pragma once

#include <QDialog>
#include <QString>

class CTalikoView;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

class xFrmFind : public QDialog {
    Q_OBJECT
public:
    explicit xFrmFind(CTalikoView& view);

    // The "查找" button.
    void find();

    QComboBox* textBox() const { return text_; }
    QPushButton* findButton() const { return findButton_; }
    QRadioButton* nextChoice() const { return next_; }
    QRadioButton* fromStartChoice() const { return fromStart_; }
    QComboBox* directionBox() const { return direction_; }
    QCheckBox* matchCaseBox() const { return matchCase_; }
    QCheckBox* wholeWordBox() const { return wholeWord_; }
    QCheckBox* wrapBox() const { return wrap_; }
    QString statusText() const;

private:
    void setStatus(const QString& text);

    CTalikoView& view_;
    QComboBox* text_;
    QPushButton* findButton_;
    QRadioButton* next_;
    QRadioButton* fromStart_;
    QComboBox* direction_;
    QCheckBox* matchCase_;
    QCheckBox* wholeWord_;
    QCheckBox* wrap_;
    QLabel* status_;
    QString lastSearched_;
    bool searching_ = false;
};
