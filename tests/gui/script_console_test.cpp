// The script task manager window: the console's command input and output, the code tab, the
// buttons, and how it follows its session window.
#include <QApplication>
#include <QFile>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QFontInfo>
#include <QTest>
#include <QTextEdit>

#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/qt_text.h"
#include "gui/terminal/term_font.h"
#include "gui/script/frm_script_console.h"
#include "gui_fixtures.h"
#include "script/script_task.h"
#include "support/sshd.h"
#include "settings/session_info.h"

// Drives a session window's script console through Qt Test, with real widgets inside a real main
// frame. init builds a new prompter and frame for each test and cleanup takes them down, while
// root_ is one temporary directory shared by the whole run. Most tests get a connected view whose
// sent bytes are recorded; the SSH test builds its own view against a live server. Scripts run as
// tasks beside the test, so their results are polled for with the QTRY macros, whereas effects of
// a click or key press are checked at once.
class ScriptConsoleTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    // Handed to the frame and to every view, so it is created before them and deleted after the
    // frame.
    ScriptedPrompter* prompter_ = nullptr;
    CMainFrame* frame_ = nullptr;

    // Returns a view that is already connected and whose record is empty. The recording transport
    // has to be in place before connectSession, or the session would connect without it.
    CTalikoView* connectedView(std::shared_ptr<TransportRecord>& record, const std::u16string& name = u"测试主机") {
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        record = UseRecordingTransport(*view, name);
        frame_->AddSessionWindow(view);
        view->connectSession();
        // QTRY_VERIFY contains a bare return, which would not compile in a function that returns a
        // pointer; the lambda gives it a void function to return from. A timeout therefore marks
        // the test as failed but leaves only the lambda.
        [&] { QTRY_VERIFY(view->session().isConnected()); }();
        // Lets the bytes that connecting itself produces arrive first, so that after clear() the
        // record holds only what the test causes.
        QTest::qWait(100);
        record->clear();
        return view;
    }
    static QString Output(xFrmScriptConsole* console) { return console->output()->toPlainText(); }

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
            // Stopping is not immediate: the count must fall to zero before the frame is deleted,
            // so that no task is still running against a view being destroyed.
            child->view()->scripts().StopAll();
            QTRY_COMPARE(child->view()->scripts().runningCount(), std::size_t(0));
            // Makes closing go ahead without a question. The modified flag is cleared after this
            // change, so that the change cannot leave it set.
            child->view()->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            child->view()->settings().SetModified(false);
        }
        delete frame_;
        frame_ = nullptr;
        delete prompter_;
        xSessionInfo::ResetStatics();
    }

    void consoleCommandRunsAsATaskAndGoesToTheTopOfTheList() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->showScriptConsole();
        xFrmScriptConsole* console = view->scriptConsole();
        QVERIFY(console->isVisible());
        QCOMPARE(console->windowTitle(), QStringLiteral("Taliko 脚本任务管理器"));
        QCOMPARE(console->command()->count(), 10);
        QCOMPARE(console->command()->itemText(0), QStringLiteral("TrigList "));

        console->command()->setEditText(QStringLiteral("sendln show version"));
        // Return must do three things: put the command at index 0, empty the edit line and start
        // the script.
        QTest::keyClick(console->command()->lineEdit(), Qt::Key_Return);
        QCOMPARE(console->command()->itemText(0), QStringLiteral("sendln show version"));
        QCOMPARE(console->command()->currentText(), QString());
        // Waits for the closing line first; the starting line is written earlier, so the next
        // check needs no polling.
        QTRY_VERIFY(Output(console).contains(QStringLiteral("===脚本结束===")));
        QVERIFY(Output(console).contains(QStringLiteral("启动脚本任务:[")));
        // The session's Enter key (LF for this session) ends the line.
        QTRY_COMPARE(QString::fromStdString(record->bytes()), QStringLiteral("show version\n"));

        // An empty command starts nothing.
        const QString before = Output(console);
        // The edit line is still empty from the run above, which is what makes this the empty
        // case.
        console->runCommand();
        QCOMPARE(Output(console), before);
    }

    void codeTabRunsItsWholeTextAndSwitchesToTheConsole() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->showScriptConsole();
        xFrmScriptConsole* console = view->scriptConsole();
        QVERIFY(console->codePad()->toPlainText().contains(QStringLiteral("fun f11 = {")));
        // Script text is set in the terminal's monospaced face.
        QVERIFY(QFontInfo(console->codePad()->font()).fixedPitch());
        QCOMPARE(QFontInfo(console->codePad()->font()).family(), ResolveTerminalFamily(QString()));
        // Leaves the console tab first, so that finding index 0 after F5 proves that the run
        // switched tabs.
        console->tabs()->setCurrentIndex(1);
        console->codePad()->setFocus();
        QTest::keyClick(console->codePad(), Qt::Key_F5);
        QCOMPARE(console->tabs()->currentIndex(), 0);
        QTRY_VERIFY(Output(console).contains(QStringLiteral("调用直接定义的f11函数的返回值 : 5050")));

        // Tab indents every selected line and keeps them selected.
        console->codePad()->setPlainText(QStringLiteral("a\nb\nc"));
        console->codePad()->selectAll();
        QTest::keyClick(console->codePad(), Qt::Key_Tab);
        QCOMPARE(console->codePad()->toPlainText(), QStringLiteral("\ta\n\tb\n\tc"));
        // Only lengths are compared, because selectedText() separates lines with U+2029 instead of
        // a newline. The selection grows from 5 characters to 8, so it takes in the tab added
        // before the first line too.
        QCOMPARE(console->codePad()->textCursor().selectedText().size(), QStringLiteral("\ta\n\tb\n\tc").size());
    }

    // A script in the code tab that runs a command over SSH, checks its output and branches on it;
    // taliko-tool runs the same file in tests/tool/script_tool_test.cpp.
    void codeTabRunsACommandOverSshAndBranchesOnItsOutput() {
        SshServer server;
        QVERIFY(server.ok());
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        xSessionInfo& s = view->settings();
        s.SetValue(u"会话配置/连接配置/协议", u"SSH");
        s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        // The port is known only once the server is running, so the settings are filled in here,
        // before connecting.
        s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(server.port()));
        s.SetValue(u"会话配置/连接配置/Username", U16(SshServer::TestUser()));
        s.SetPassword(U16(SshServer::TestPassword()), false);
        s.SetModified(false);
        frame_->AddSessionWindow(view);
        view->connectSession();
        // A real SSH login can outlast the default limit of the QTRY macros, hence 20 seconds here
        // and for the script.
        QTRY_VERIFY_WITH_TIMEOUT(view->session().isConnected(), 20000);
        QFile file(QStringLiteral(TALIKO_SOURCE_DIR "/tests/script/data/run_and_check.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        view->showScriptConsole();
        xFrmScriptConsole* console = view->scriptConsole();
        console->tabs()->setCurrentIndex(1);
        console->codePad()->setPlainText(QString::fromUtf8(file.readAll()));
        QTest::keyClick(console->codePad(), Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(Output(console).contains(QStringLiteral("===脚本结束===")), 20000);
        // On failure the whole console text is printed, which shows how far the script got.
        QVERIFY2(Output(console).contains(QStringLiteral("]结果正确:42")), qPrintable(Output(console)));
        QVERIFY(Output(console).contains(QStringLiteral("]用户:") + QString::fromStdString(SshServer::TestUser())));
        QVERIFY(!Output(console).contains(QStringLiteral("脚本运行中断")));
    }

    void buttonsPauseStopAndShowVariables() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->showScriptConsole();
        xFrmScriptConsole* console = view->scriptConsole();
        // A long wait keeps one script running while the buttons are tried.
        console->command()->setEditText(QStringLiteral("wait 100000"));
        console->runCommand();
        QTest::qWait(100);
        QTest::mouseClick(console->pauseButton(), Qt::LeftButton);
        // The button's label names what the next click will do, so it changes with each click.
        QCOMPARE(console->pauseButton()->text(), QStringLiteral("恢复运行"));
        QVERIFY(Output(console).contains(QStringLiteral("已请求所有脚本暂停运行")));
        QTest::mouseClick(console->pauseButton(), Qt::LeftButton);
        QCOMPARE(console->pauseButton()->text(), QStringLiteral("全部暂停"));
        QVERIFY(Output(console).contains(QStringLiteral("已请求所有脚本恢复运行")));
        // This button is found by its label. If the label changed, nothing would be clicked and
        // the check after the loop would fail.
        for (QPushButton* b : console->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("全部停止")) QTest::mouseClick(b, Qt::LeftButton);
        }
        // The stopped task reports its end in its own time, with code -1, so this is polled.
        QTRY_VERIFY(Output(console).contains(QStringLiteral("脚本运行中断 -1:用户中断")));
        for (QPushButton* b : console->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("所有变量")) QTest::mouseClick(b, Qt::LeftButton);
        }
        // The value is 1 because connectedView has left the session connected.
        QVERIFY(Output(console).contains(QStringLiteral("[$CONNECTED]=1")));
        QVERIFY(Output(console).endsWith(QStringLiteral("所有变量-------------End")));
    }

    void outputIsBoundedAndClosingHides() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->showScriptConsole();
        xFrmScriptConsole* console = view->scriptConsole();
        // Goes 500 lines past the limit. The last index is the limit + 499, so the "5499" expected
        // below holds for a limit of 5000 and must change with it.
        for (int i = 0; i < xFrmScriptConsole::kMaxConsoleLines + 500; ++i) console->appendLine(u"行 " + ToDecimal(i));
        QVERIFY(console->output()->document()->blockCount() <= xFrmScriptConsole::kMaxConsoleLines);
        // The newest line survives, so trimming has to drop lines from the top.
        QVERIFY(Output(console).endsWith(QStringLiteral("行 5499")));
        console->close();
        QVERIFY(!console->isVisible());
        QCOMPARE(view->scriptConsole(), console);  // hidden, not destroyed
        view->showScriptConsole();
        QVERIFY(console->isVisible());
    }
};

// Supplies a main() with the QApplication that widgets need. The .moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(ScriptConsoleTest)
#include "script_console_test.moc"
