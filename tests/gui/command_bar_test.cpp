// Quick-command buttons and the command window of a session window, driven as a person does:
// clicks on buttons in groups, the editing dialog, typing in the command window with Enter, the
// history, the multi-line form, and sessions whose typing goes to the command window.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/qt_text.h"
#include "gui/terminal/command_bar.h"
#include "gui_fixtures.h"
#include "settings/session_info.h"

namespace {

xQuickCmdItem Button(std::u16string group, std::u16string title, std::u16string content, bool noLineBreak = false,
                     bool escape = false, std::u16string type = u"字符串") {
    xQuickCmdItem b;
    b.group = std::move(group);
    b.title = std::move(title);
    b.content = std::move(content);
    b.type = std::move(type);
    b.noLineBreak = noLineBreak;
    b.escape = escape;
    return b;
}

// What was sent, without the window-size reports (IAC WILL 31 IAC SB 31 ... IAC SE): showing a pane takes
// rows from the display, and the host is told the new size whenever the layout settles, which
// on a busy machine can be after any click of a test.
std::string Typed(TransportRecord& record) {
    std::string bytes = record.bytes();
    for (std::size_t at; (at = bytes.find("\xff\xfb\x1f\xff\xfa\x1f")) != std::string::npos;) {
        const std::size_t end = bytes.find("\xff\xf0", at);
        bytes.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    }
    return bytes;
}

// A press and a release on the tabs given (the same tab: a click).
void PressRelease(xFrm_QuickCmdBar* bar, int pressTab, int releaseTab) {
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(pressTab).center());
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(releaseTab).center());
}

}  // namespace

class CommandBarTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    ScriptedPrompter* prompter_ = nullptr;
    CMainFrame* frame_ = nullptr;

    CTalikoView* connectedView(std::shared_ptr<TransportRecord>& record) {
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        record = UseRecordingTransport(*view);
        view->settings().SetValue(u"会话配置/选项/键盘/回车", u"CRLF");
        frame_->AddSessionWindow(view);
        view->connectSession();
        [&] { QTRY_VERIFY(view->session().isConnected()); }();
        QTest::qWait(100);
        record->clear();
        return view;
    }

private slots:
    void init() {
        xSessionInfo::ResetStatics();
        prompter_ = new ScriptedPrompter;
        frame_ = new CMainFrame(nullptr, prompter_, U16s(root_.path()));
        frame_->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame_));
    }
    void cleanup() {
        for (CChildFrame* child : frame_->sessionWindows()) {
            child->view()->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            child->view()->settings().SetModified(false);
        }
        delete frame_;
        frame_ = nullptr;
        delete prompter_;
        xSessionInfo::ResetStatics();
    }

    void aClickOnAButtonSendsItsProcessedContent() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        auto& list = view->settings().QuickCommands();
        list = {Button(u"", u"列表", u"ls -l\n"), Button(u"网络", u"ping", u"ping -c1 ::1\\r", true, true),
                Button(u"", u"脚本", u"sendln x", false, false, u"脚本")};
        view->showQuickCommands(true);
        xFrm_QuickCmdBarFrame* pane = view->quickCommandDock()->frame();
        QCOMPARE(pane->groupChooser()->count(), 2);
        QCOMPARE(pane->groupChooser()->itemText(0), QStringLiteral("默认"));
        QCOMPARE(pane->groupChooser()->itemText(1), QStringLiteral("网络"));
        xFrm_QuickCmdBar* bar = pane->currentBar();
        QCOMPARE(bar->count(), 3);  // two buttons and "添加按钮"
        QCOMPARE(bar->tabText(2), QStringLiteral("添加按钮"));

        PressRelease(bar, 0, 0);
        QTRY_COMPARE(Typed(*record), std::string("ls -l\r\n"));
        // Pressed on one button and released on another: no click.
        record->clear();
        PressRelease(bar, 0, 1);
        QTest::qWait(50);
        QCOMPARE(Typed(*record), std::string());
        // A script button says so and sends nothing.
        PressRelease(bar, 1, 1);
        QCOMPARE(prompter_->last(), std::u16string(kQuickCmdScriptNotReady));
        QTest::qWait(50);
        QCOMPARE(Typed(*record), std::string());

        pane->groupChooser()->setCurrentIndex(1);
        PressRelease(pane->currentBar(), 0, 0);
        QTRY_COMPARE(Typed(*record), std::string("ping -c1 ::1\r"));
    }

    void theEditingDialogAddsChangesAndDeletesButtons() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->settings().QuickCommands() = {Button(u"", u"a", u"echo a\n")};
        view->showQuickCommands(true);
        record->clear();
        xFrm_QuickCmdBarFrame* pane = view->quickCommandDock()->frame();
        // "添加按钮": a new button in a new group.
        QTimer::singleShot(0, [] {
            auto* dialog = qobject_cast<xFrm_QuickCmdEdit*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("快捷按钮 - 添加"));
            dialog->groupBox()->setEditText(QStringLiteral("系统"));
            dialog->titleEdit()->setText(QStringLiteral("时间"));
            dialog->contentEdit()->setPlainText(QStringLiteral("date\\r"));
            dialog->noLineBreakBox()->setChecked(true);
            dialog->escapeBox()->setChecked(true);
            // The script type disables the two check boxes.
            dialog->typeBox()->setCurrentIndex(1);
            QVERIFY(!dialog->escapeBox()->isEnabled());
            dialog->typeBox()->setCurrentIndex(0);
            QVERIFY(dialog->escapeBox()->isEnabled());
            for (auto* b : dialog->findChildren<QPushButton*>()) {
                if (b->text() == QStringLiteral("确定(&A)")) b->click();
            }
        });
        PressRelease(pane->currentBar(), 1, 1);
        QCOMPARE(view->settings().QuickCommands().size(), std::size_t(2));
        QVERIFY(view->settings().IsModified());
        QCOMPARE(pane->groupChooser()->currentText(), QStringLiteral("系统"));
        PressRelease(pane->currentBar(), 0, 0);
        QTRY_COMPARE(Typed(*record), std::string("date\r"));

        // Editing an existing one shows its group and title; "删除(&E)" asks first.
        QTimer::singleShot(0, [this] {
            auto* dialog = qobject_cast<xFrm_QuickCmdEdit*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("快捷按钮 - 编辑 系统/时间"));
            prompter_->answers = {xAnswer::Yes};
            for (auto* b : dialog->findChildren<QPushButton*>()) {
                if (b->text() == QStringLiteral("删除(&E)")) b->click();
            }
        });
        pane->editButton(1, false);
        QCOMPARE(prompter_->last(), std::u16string(u"是否确认删除？"));
        QCOMPARE(view->settings().QuickCommands().size(), std::size_t(1));
        QCOMPARE(pane->groupChooser()->count(), 1);
    }

    void theCommandWindowSendsLinesAndKeepsItsHistory() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->settings().SetValue(u"会话配置/选项/命令行窗口/发送后", u"清空");
        view->showCommandWindow(true);
        xMyCmdBar* bar = view->commandDock()->bar();
        QLineEdit* edit = bar->lineEdit();
        QTRY_VERIFY(edit->hasFocus());
        // Keys go where a person's keys go: to the focus widget (the combo box holds the focus).
        QWidget* typing = QApplication::focusWidget();
        QVERIFY(typing);
        QTest::keyClicks(typing, QStringLiteral("echo a;echo b\\;c"));
        QTest::keyClick(typing, Qt::Key_Return);
        QTRY_COMPARE(Typed(*record), std::string("echo a\r\necho b;c\r\n"));
        QCOMPARE(edit->text(), QString());  // "清空"
        record->clear();
        QTest::keyClicks(typing, QStringLiteral("uptime"));
        QTest::mouseClick(bar->sendButton(), Qt::LeftButton);  // no line end added by the button
        QTRY_COMPARE(Typed(*record), std::string("uptime"));
        QTest::keyClick(typing, Qt::Key_Up);
        QCOMPARE(edit->text(), QStringLiteral("uptime"));
        QTest::keyClick(typing, Qt::Key_Up);
        QCOMPARE(edit->text(), QStringLiteral("echo a;echo b\\;c"));

        // The multi-line form shows real lines and converts back without loss.
        bar->multiLineBox()->click();
        QVERIFY(bar->multiLine());
        QCOMPARE(bar->textEdit()->toPlainText(), QStringLiteral("echo a\necho b;c"));
        bar->multiLineBox()->click();
        QCOMPARE(edit->text(), QStringLiteral("echo a;echo b\\;c"));
    }

    void typingGoesToTheCommandWindowWhenTheSessionSaysSo() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->settings().SetValue(u"会话配置/选项/命令行窗口/命令输入到", u"命令行窗口");
        view->session().applySettings();
        frame_->activateWindow();
        view->display()->setFocus();
        view->inputBox()->setFocus();
        QTRY_VERIFY(view->commandDock()->isVisible());
        QTRY_VERIFY(view->commandDock()->bar()->lineEdit()->hasFocus());
        QTest::keyClicks(view->commandDock()->bar()->lineEdit(), QStringLiteral("look"));
        // The button adds the line end for sessions that type into the command window.
        QTest::mouseClick(view->commandDock()->bar()->sendButton(), Qt::LeftButton);
        QTRY_COMPARE(Typed(*record), std::string("look\r\n"));
    }
};

QTEST_MAIN(CommandBarTest)
#include "command_bar_test.moc"
