// The command window of a session window (xMyDockCmdBar holding xMyCmdBar) and the quick-command
// panes (xMyDockQuickCmdBar holding xFrm_QuickCmdBarFrame, one xFrm_QuickCmdBar per group).
//
// The command window is an input line that grows into a multi-line editor: Enter (or "发送") hands
// its text to the session window, Up and Down walk the history, and text routed to it by a paste
// waits there to be checked. Its rules (line form, history, what a paste does) live in
// xCommandLine; this is the widget around them.
//
// A quick-command pane shows the buttons of one list (a session's or the global configuration's)
// in groups; a click sends the button through the callback it was given, "添加按钮" and the
// context menu of a button open the editing dialog (xFrm_QuickCmdEdit), which changes the list and
// marks its owner modified.
//
// User-interface thread.
#pragma once

#include <QDialog>
#include <QDockWidget>
#include <QTabBar>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "settings/records.h"
#include "terminal/command_window.h"
#include "terminal/paste.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class xPrompter;

class xMyCmdBar : public QWidget, public xCommandWindowPort {
    Q_OBJECT
public:
    struct Hooks {
        // Hands the text (real line breaks) to the session window; `byEnter` is the add-a-line-end flag.
        std::function<void(const std::u16string& text, bool byEnter)> send;
        // "会话配置/选项/命令行窗口/发送后" is "清空".
        std::function<bool()> clearAfterSend;
    };
    xMyCmdBar(Hooks hooks, xPrompter& prompter, QWidget* parent = nullptr);

    void placeText(const std::u16string& text, bool sendAtOnce) override;
    bool multiLine() const { return line_.multiLine(); }
    void setMultiLine(bool on);
    void focusEdit();
    // Sends the edit's text (the button, or Enter in the single-line form).
    void sendNow(bool byEnter);
    std::u16string editText() const;
    void setEditText(const std::u16string& text);

    QLineEdit* lineEdit() const;
    QPlainTextEdit* textEdit() const { return text_; }
    QPushButton* sendButton() const { return send_; }
    QCheckBox* multiLineBox() const { return multi_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Hooks hooks_;
    xPrompter& prompter_;
    xCommandLine line_;
    void showForm(bool multiLine);
    QComboBox* combo_;
    QPlainTextEdit* text_;
    QCheckBox* multi_;
    QPushButton* send_;
};

class xMyDockCmdBar : public QDockWidget {
    Q_OBJECT
public:
    xMyDockCmdBar(xMyCmdBar::Hooks hooks, xPrompter& prompter, QWidget* parent = nullptr);
    xMyCmdBar* bar() const { return bar_; }

private:
    xMyCmdBar* bar_;
};

// ---- quick commands

// The editing dialog of a button.
class xFrm_QuickCmdEdit : public QDialog {
    Q_OBJECT
public:
    enum Outcome { Cancelled, Saved, Deleted };
    // `item` is the button to edit (a new one when `isNew`); `groups` fills the group box.
    xFrm_QuickCmdEdit(const xQuickCmdItem& item, bool isNew, const std::vector<std::u16string>& groups,
                      xPrompter& prompter, QWidget* parent = nullptr);
    Outcome outcome() const { return outcome_; }
    xQuickCmdItem item() const;

    QComboBox* groupBox() const { return group_; }
    QLineEdit* titleEdit() const { return title_; }
    QComboBox* typeBox() const { return type_; }
    QPlainTextEdit* contentEdit() const { return content_; }
    QCheckBox* noLineBreakBox() const { return noLineBreak_; }
    QCheckBox* escapeBox() const { return escape_; }

    static const char16_t* const kHelp;
    static constexpr const char16_t* kScriptNotReady =
        u"对不起，快捷按钮的脚本功能还没写完。如需要运行脚本或触发器，请打开脚本任务管理器。";

private:
    void typeChanged();

    xPrompter& prompter_;
    Outcome outcome_ = Cancelled;
    QComboBox* group_;
    QLineEdit* title_;
    QComboBox* type_;
    QPlainTextEdit* content_;
    QCheckBox* noLineBreak_;
    QCheckBox* escape_;
    class QLabel* scriptNote_;
};

// The buttons of one group as tab items, with a last item "添加按钮". A click is a press and a
// release on the same item.
class xFrm_QuickCmdBar : public QTabBar {
    Q_OBJECT
public:
    explicit xFrm_QuickCmdBar(QWidget* parent = nullptr);
    // The captions and the list indexes of the group's buttons.
    void setButtons(const std::vector<std::pair<std::u16string, std::size_t>>& buttons);
    std::size_t listIndexAt(int tab) const { return indexes_.at(static_cast<std::size_t>(tab)); }

signals:
    void buttonClicked(std::size_t listIndex);
    void addClicked();
    void editRequested(std::size_t listIndex);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::vector<std::size_t> indexes_;
    int pressed_ = -1;
};

class xFrm_QuickCmdBarFrame : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        std::function<std::vector<xQuickCmdItem>&()> list;  // the buttons shown (and edited)
        std::function<void()> modified;                      // the list changed
        std::function<void(const xQuickCmdItem&)> send;      // a button was clicked
    };
    xFrm_QuickCmdBarFrame(Hooks hooks, xPrompter& prompter, QWidget* parent = nullptr);
    // Shows the list again (after it changed elsewhere).
    void rebuild();
    QComboBox* groupChooser() const { return chooser_; }
    xFrm_QuickCmdBar* currentBar() const;
    // Opens the editing dialog for a new button of the current group, or for a button of the list.
    void editButton(std::size_t listIndex, bool isNew);

private:
    Hooks hooks_;
    xPrompter& prompter_;
    QComboBox* chooser_;
    QStackedWidget* bars_;
    std::vector<std::u16string> groups_;
};

class xMyDockQuickCmdBar : public QDockWidget {
    Q_OBJECT
public:
    xMyDockQuickCmdBar(const QString& title, xFrm_QuickCmdBarFrame::Hooks hooks, xPrompter& prompter,
                       QWidget* parent = nullptr);
    xFrm_QuickCmdBarFrame* frame() const { return frame_; }

private:
    xFrm_QuickCmdBarFrame* frame_;
};
