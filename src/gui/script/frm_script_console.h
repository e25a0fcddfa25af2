// The script task manager of one session window ("Taliko 脚本任务管理器").
//
// A dialog with the buttons "全部暂停"/"恢复运行", "全部停止", "所有变量" and ">运行" above two
// tabs: "控制台", a read-only output of every line the window's tasks and announcements write
// (bounded in lines) with a one-line command input and its presets, and "代码", an editor with a
// line-number margin whose whole text runs as a task. Every action goes to the window's
// xScriptManager. Closing hides the dialog; the view shows it again from its menu. User-interface
// thread only.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <functional>
#include <string>

class QComboBox;
class QPushButton;
class QTabWidget;
class QTextEdit;
class xScriptManager;

// The code tab's editor: a line-number margin that follows scrolling, Tab that indents every
// selected line, F5 and a context menu.
class xScriptCodePad : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit xScriptCodePad(QWidget* parent = nullptr);
    int marginWidth() const;
    void paintMargin(QPaintEvent* event);

signals:
    void runRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void indentSelection();
    QWidget* margin_;
};

class xFrmScriptConsole : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxConsoleLines = 5000;
    static const char16_t* const kSampleScript;

    xFrmScriptConsole(xScriptManager& scripts, QWidget* parent = nullptr);

    // Appends "\n" and the line to the console output.
    void appendLine(const std::u16string& line);
    // Called when the user closed the dialog (it is hidden, not destroyed).
    void setClosedHandler(std::function<void()> closed) { closed_ = std::move(closed); }

    QTextEdit* output() const { return output_; }
    QComboBox* command() const { return command_; }
    xScriptCodePad* codePad() const { return code_; }
    QTabWidget* tabs() const { return tabs_; }
    QPushButton* pauseButton() const { return pause_; }
    // The buttons' actions.
    void runCommand();
    void runCode();
    void togglePause();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    xScriptManager& scripts_;
    QTabWidget* tabs_;
    QTextEdit* output_;
    QComboBox* command_;
    xScriptCodePad* code_;
    QPushButton* pause_;
    std::function<void()> closed_;
};
