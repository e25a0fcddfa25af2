// A password changed in the property grid is saved with the session and logs in to OpenSSH's sshd
// after the session is opened again.
#include <QTemporaryDir>
#include <QTest>

#include "base/files.h"
#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/qt_text.h"
#include "gui/settings/properties_wnd.h"
#include "gui_fixtures.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"
#include "support/sshd.h"

class GridSshTest : public QObject {
    Q_OBJECT

private slots:
    void aPasswordChangedInTheGridLogsInAfterReopening() {
        SshServer server;
        QVERIFY(server.ok());
        QTemporaryDir dir;
        const std::u16string root = U16s(dir.path()) + u"/Taliko文件";
        QVERIFY(MakeFolders(root + u"/会话"));
        xSessionInfo::ResetStatics();
        ScriptedPrompter prompter;
        xSessionFolderTree tree(root, prompter);
        SetSettingsServices({&prompter, &tree});

        // A saved session whose password is wrong.
        const std::u16string path = root + u"/会话/ssh测试.XML";
        {
            xSessionInfo s;
            s.SetValue(u"会话配置/连接配置/协议", u"SSH");
            s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
            s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(server.port()));
            s.SetValue(u"会话配置/连接配置/UserName", U16(SshServer::TestUser()));
            s.SetValue(u"会话配置/连接配置/会话名称", u"ssh测试");
            s.SetPassword(u"not-the-password");
            QVERIFY(s.Save(false).ok);
        }
        std::string before;
        QCOMPARE(ReadWholeFile(path, before), xReadStatus::Ok);

        {
            CMainFrame frame(nullptr, &prompter, root);
            frame.show();
            CChildFrame* child = frame.OpenSessionFile(path);
            QVERIFY(child);
            CTalikoView* view = child->view();
            CPropertiesWnd* pane = view->optionsPane();
            prompter.logins.push_back({true, U16(SshServer::TestPassword()), true});
            pane->clickRow(u"会话配置/连接配置/Password");
            QCOMPARE(pane->shownValue(u"会话配置/连接配置/Password"), QStringLiteral("********"));
            view->saveSession();
            QVERIFY(view->statusText().startsWith(QStringLiteral("已成功保存:")));
            QVERIFY(!view->settings().IsModified());
            child->close();
            QTRY_VERIFY(frame.sessionWindows().isEmpty());
        }
        std::string after;
        QCOMPARE(ReadWholeFile(path, after), xReadStatus::Ok);
        QVERIFY(after != before);
        QVERIFY(after.find(SshServer::TestPassword()) == std::string::npos);  // scrambled, never plain

        {
            CMainFrame frame(nullptr, &prompter, root);
            frame.show();
            CChildFrame* child = frame.OpenSessionFile(path);
            QVERIFY(child);
            CTalikoView* view = child->view();
            view->connectSession();
            QTRY_VERIFY_WITH_TIMEOUT(view->session().isConnected() || !view->session().hasThread(), 20000);
            QVERIFY2(view->session().isConnected(), qPrintable(Qs(ScreenText(*view))));
            QCOMPARE(prompter.loginsAsked.size(), size_t(1));  // the grid's dialog only: no login prompt
            view->session().sendText(u"echo GRID_$((6*7))", true);
            QTRY_VERIFY_WITH_TIMEOUT(ScreenText(*view).find(u"GRID_42") != std::u16string::npos, 10000);
            view->disconnectSession();
            QTRY_VERIFY_WITH_TIMEOUT(!view->session().hasThread(), 10000);
            view->settings().SetModified(false);
            child->close();
            QTRY_VERIFY(frame.sessionWindows().isEmpty());
        }
        SetSettingsServices({});
        xSessionInfo::ResetStatics();
    }
};

QTEST_MAIN(GridSshTest)
#include "grid_ssh_test.moc"
