// The tunnel manager window against a loopback sshd: the pages list the records by kind, starting
// from a page shows "运行中" and the log, the editor checks its fields, a running tunnel cannot be
// changed or deleted, and a tunnel started in the window carries a curl request.
// With TALIKO_TUNNEL_SHOT=path the window with its running tunnels is saved as a picture.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>

#include "../support/scripted_prompter.h"
#include "base/text.h"
#include "connect/ssh_socket.h"
#include "gui/tunnels/tunnel_frame.h"
#include "settings/session_info.h"
#include "support/peers.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "tunnels/tunnel_control.h"

namespace {

// Matches the whole caption and returns the first button found at any depth below w, or null.
// Callers click the result straight away, so the caption has to be one the widget shows. The pages
// share captions such as "全部启动", which is why the search starts from one page and not from the
// window.
QPushButton* Button(QWidget* w, const QString& text) {
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// Kind 1 listens on the remote side and targets the local one; the other kinds are filled the
// opposite way round. Record(u"FD001", 1, 0, 9000) therefore has remoteListenPort 0 and
// localTargetPort 9000, while its localListenPort is not set here.
TunnelRecord Record(const char16_t* id, int kind, int listen, int target) {
    TunnelRecord t;
    t.id = id;
    t.kind = kind;
    if (kind == 1) {
        t.remoteListenPort = listen;
        t.localTargetIp = u"127.0.0.1";
        t.localTargetPort = target;
    } else {
        t.localListenPort = listen;
        t.remoteTargetIp = u"127.0.0.1";
        t.remoteTargetPort = target;
    }
    t.description = u"测试隧道";
    return t;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, with init() and cleanup() around
// each. The sshd, the web folder and the prompter live as long as the object and are shared by the
// tests, whereas the session and the tunnel control are new for each one. State left in the
// prompter therefore passes from test to test.
class TunnelFrameTest : public QObject {
    Q_OBJECT
private slots:
    // Builds a session that points at the test sshd, then the control on top of it. A QVERIFY that
    // fails here makes Qt Test skip the test function.
    void init() {
        QVERIFY(server.ok());
        session = std::make_unique<xSessionInfo>();
        session->SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        session->SetValue(u"会话配置/连接配置/PORT", ToDecimal(server.port()));
        session->SetValue(u"会话配置/连接配置/USERNAME", U16(SshServer::TestUser()));
        session->SetPassword(U16(SshServer::TestPassword()), false);
        // The server's key is put into the session before anything connects. The first test later
        // counts exactly two prompts, which leaves no room for a question about the host key.
        StoreHostKeyIn(*session, HostKeyFingerprint(server.hostKeySha1()));
        // Calls handed over by the control are queued to the application object and run only when
        // its event loop turns. That is why the tests wait with the QTRY macros, which process
        // events, before they look at the window.
        control = std::make_unique<xTunnelControl>(*session, [](std::function<void()> call) {
            QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
        });
    }
    // The control was built on *session, so it has to go first.
    void cleanup() {
        control.reset();
        session.reset();
    }

    // Goes from four stopped records through starting, carrying requests, refused edits and
    // stopping. The stages share one window and one control, so the editor checks need the tunnels
    // that were started further up.
    void pagesStartTunnelsAndShowStateAndLog() {
        http = std::make_unique<ChildProcess>(std::vector<std::string>{"python3", "-m", "http.server",
                                                                        std::to_string(httpPort), "--bind", "127.0.0.1",
                                                                        "--directory", www.path()});
        www.write("index.html", "隧道可用\n");
        ::chmod(www.path().c_str(), 0755);
        // The child process starts on its own time; without this wait the first request could
        // arrive before the web server listens.
        QVERIFY(WaitForTcpPort(httpPort));
        const int direct = FreeTcpPort(), socks = FreeTcpPort();
        // Positions matter below: index 0 is the direct tunnel that is edited and stopped, index 1
        // the forward one whose port is read back. By kind the four records split into two, one
        // and one, which are the row counts checked next.
        session->Tunnels() = {Record(u"TD001", 0, direct, httpPort), Record(u"FD001", 1, 0, httpPort),
                              Record(u"TD002", 0, FreeTcpPort(), httpPort), Record(u"SK001", 2, socks, 0)};
        xFrm_Tunnel manager(*control, prompter);
        manager.show();
        QCOMPARE(manager.page(0)->list()->topLevelItemCount(), 2);
        QCOMPARE(manager.page(1)->list()->topLevelItemCount(), 1);
        QCOMPARE(manager.page(2)->list()->topLevelItemCount(), 1);
        QCOMPARE(manager.page(0)->list()->headerItem()->text(2), QString("本机监听IP"));

        for (int kind = 0; kind < 3; ++kind) Button(manager.page(kind), "全部启动")->click();
        // This would also be true for an empty list, but the row counts above have already shown
        // that there are records.
        auto allRunning = [&] {
            for (const auto& e : control->List()) {
                if (e.state != xTunnelState::Running) return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allRunning(), 20000);
        // The control's state and the window's row are waited for separately, since the row may be
        // refreshed later than the state changes.
        QTRY_COMPARE(manager.page(0)->list()->topLevelItem(0)->text(1), QString("运行中"));
        // The log box is read only after its tunnel has been selected in the list.
        manager.page(0)->list()->topLevelItem(0)->setSelected(true);
        QTRY_VERIFY(manager.page(0)->logBox()->toPlainText().startsWith(
            QString("打开端口:127.0.0.1:%1成功\n").arg(direct)));
        // A Forward tunnel on port 0 shows the port the server chose.
        QTRY_VERIFY(manager.page(1)->list()->topLevelItem(0)->text(3).startsWith("0("));

        // The tunnels carry requests.
        const std::string viaDirect = RunCommand("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(direct) + "/");
        QCOMPARE(QString::fromStdString(viaDirect), QString("隧道可用\n"));
        // With socks4a curl passes the name "localhost" on unresolved, so this also covers a
        // target given by name and not by address.
        const std::string viaSocks = RunCommand("curl -s --max-time 10 --socks4a 127.0.0.1:" + std::to_string(socks) +
                                                " http://localhost:" + std::to_string(httpPort) + "/");
        QCOMPARE(QString::fromStdString(viaSocks), QString("隧道可用\n"));
        // The record asked for port 0, so the port to connect to is known only once the tunnel is
        // up. If the server picks 40123, the cell reads "0(40123)" and curl has to use 40123.
        const int bound = session->Tunnels()[1].boundRemotePort;
        QVERIFY(bound > 0);
        QVERIFY(manager.page(1)->list()->topLevelItem(0)->text(3) == QString("0(%1)").arg(bound));
        const std::string viaForward = RunCommand("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(bound) + "/");
        QCOMPARE(QString::fromStdString(viaForward), QString("隧道可用\n"));

        if (const char* shot = std::getenv("TALIKO_TUNNEL_SHOT")) {
            manager.page(1)->list()->topLevelItem(0)->setSelected(true);
            manager.tabs()->setCurrentIndex(0);
            manager.page(0)->list()->topLevelItem(0)->setSelected(true);
            // Lets the window process its pending events, so the selections just made are painted
            // before the picture is taken.
            QTest::qWait(200);
            manager.grab().save(shot);
            // The hold time is in milliseconds and keeps the window open with its tunnels still
            // running.
            if (std::getenv("TALIKO_TUNNEL_HOLD")) QTest::qWait(std::atoi(std::getenv("TALIKO_TUNNEL_HOLD")));
        }

        // A running tunnel is neither changed nor deleted by its editor.
        {
            xFrmTunnelEdit editor(*control, prompter, session->Tunnels()[0], false);
            Button(&editor, "确定")->click();
            Button(&editor, "删除")->click();
            // One prompt for each click, in click order. The count starts from zero because this
            // test runs first and nothing before this point prompts.
            QCOMPARE(prompter.seen.size(), size_t(2));
            QCOMPARE(QString::fromStdU16String(prompter.seen[0].text), QString("隧道正在运行，不允许修改。\n请先停止后再修改。"));
            QCOMPARE(QString::fromStdU16String(prompter.seen[1].text),
                     QString("隧道已是启动状态，无法删除，请先停止后再删除"));
            // A dialog's result becomes Accepted only through accept(), so this shows that neither
            // button closed the editor as a success.
            QVERIFY(editor.result() != QDialog::Accepted);
        }

        Button(manager.page(0), "全部停止")->click();
        QTRY_VERIFY_WITH_TIMEOUT(control->StateOf(u"TD001") == xTunnelState::Stopped, 10000);
        QTRY_COMPARE(manager.page(0)->list()->topLevelItem(0)->text(1), QString(""));
        // While the tunnel ran, the text began with the line about the opened port; now it begins
        // with the stop, so what happened last stands at the top.
        QVERIFY(manager.page(0)->logBox()->toPlainText().startsWith("服务已停止\n用户操作停止\n"));
    }

    // The editor refuses what a socket or the session file could not take, with the field's message.
    void editorChecksItsFields() {
        // The one existing record gives the duplicate check something to hit: "td001" is refused
        // against "TD001", so identifiers are compared without regard to case.
        session->Tunnels() = {Record(u"TD001", 0, 8080, 80)};
        struct Case {
            const char* listen;
            const char* target;
            const char* id;
            const char16_t* message;  // null: accepted
        } const cases[] = {
            {"0", "80", "TD002", u"请输入正确的本机监听端口"},
            {"abc", "80", "TD002", u"请输入正确的本机监听端口"},
            {"70000", "80", "TD002", u"请输入正确的本机监听端口"},
            {"8081", "", "TD002", u"请输入正确的目标端口"},
            {"8081", "80", "td001", u"标识:td001 已存在，请使用其它标识。"},
            {"8081", "80", "TD 2", u"隧道标识不能为空，也不能包含空格、制表符、换行或“/”。"},
            {"8081", "80", "TD/2", u"隧道标识不能为空，也不能包含空格、制表符、换行或“/”。"},
            {" 8081 ", "80", "TD002", nullptr},
        };
        for (const Case& c : cases) {
            // The prompter outlives the loop and the previous test, so its list is emptied before
            // each case to make the counts below hold for this case alone.
            prompter.seen.clear();
            xFrmTunnelEdit editor(*control, prompter, Record(u"TD002", 0, 0, 0), true);
            const auto fields = editor.findChildren<QLineEdit*>();
            // The fields are reached by position, so a field added or moved in the editor has to
            // be followed here; the count catches an addition.
            QCOMPARE(fields.size(), 5);  // IP, port, target, target port, identifier
            fields[1]->setText(c.listen);
            fields[3]->setText(c.target);
            fields[4]->setText(c.id);
            Button(&editor, "确定")->click();
            if (c.message) {
                QCOMPARE(prompter.seen.size(), size_t(1));
                QCOMPARE(QString::fromStdU16String(prompter.seen[0].text), QString::fromStdU16String(c.message));
                QVERIFY(editor.result() != QDialog::Accepted);
            } else {
                QVERIFY(prompter.seen.empty());
                QCOMPARE(editor.result(), int(QDialog::Accepted));
                // The blanks around " 8081 " are dropped before the number is read, so they are no
                // reason to refuse the field.
                QCOMPARE(editor.record().localListenPort, 8081);
            }
        }
    }

    // Enter in a one-line field moves the focus to the next field (never onto a label), so the
    // next text typed lands in a field.
    void enterMovesToTheNextField() {
        // Runs for each kind, because the editor is opened on a different record each time and the
        // order of its fields has to hold for all three.
        for (int kind : {0, 1, 2}) {
            xFrmTunnelEdit editor(*control, prompter, Record(u"TD009", kind, 0, 0), true);
            editor.show();
            // Keyboard focus is given only in an active window, so the focus checks below would
            // fail without this wait.
            QVERIFY(QTest::qWaitForWindowActive(&editor));
            const auto fields = editor.findChildren<QLineEdit*>();
            auto* description = editor.findChild<QPlainTextEdit*>();
            QVERIFY(description);
            fields[0]->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(fields[0]));
            for (int i = 0; i < fields.size(); ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                // After the last one-line field comes the description, which is a multi-line box
                // and ends the chain.
                QWidget* next = i + 1 < fields.size() ? static_cast<QWidget*>(fields[i + 1]) : description;
                QCOMPARE(QApplication::focusWidget(), next);
            }
            description->clear();
            // The keys go to whichever widget has the focus, not to the description by name, so
            // the text shows up there only if Enter really brought the focus to it.
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("typed"));
            QCOMPARE(description->toPlainText(), QStringLiteral("typed"));
            editor.reject();
        }
    }

private:
    SshServer server;
    TempDir www;
    // Picked once when the object is built, so the records and the web server agree on it.
    int httpPort = FreeTcpPort();
    // Filled only by the test that sends requests. It is declared after www and so is destroyed
    // before it, which means the served folder outlasts this object.
    std::unique_ptr<ChildProcess> http;
    ScriptedPrompter prompter;
    std::unique_ptr<xSessionInfo> session;
    std::unique_ptr<xTunnelControl> control;
};

QTEST_MAIN(TunnelFrameTest)
#include "tunnel_frame_test.moc"
