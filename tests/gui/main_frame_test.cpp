// The main frame: its menus follow the session windows, the quick-connect toolbar fills and
// starts quick connections, and the command line's decision is carried out.
#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QTabBar>
#include <QMenuBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QPalette>
#include <QStyle>
#include <QTest>
#include <QToolBar>

#include "../support/scripted_prompter.h"
#include "app/command_line.h"
#include "gui/app/child_frame.h"
#include "gui/app/looks.h"
#include "gui/app/main_frame.h"
#include "gui/settings/properties_wnd.h"
#include "gui/app/quick_connect.h"
#include "gui/qt_text.h"
#include "gui/terminal/talikoview.h"
#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"

namespace {

QStringList MenuTitles(QMainWindow& frame) {
    QStringList titles;
    for (QAction* a : frame.menuBar()->actions()) {
        if (a->isVisible()) titles << a->text();
    }
    return titles;
}

// Runs a command of the session menu, as choosing it does.
bool RunSessionCommand(QMainWindow& frame, const QString& text) {
    for (QAction* menu : frame.menuBar()->actions()) {
        if (!menu->menu()) continue;
        for (QAction* a : menu->menu()->actions()) {
            if (a->text() == text) {
                a->trigger();
                return true;
            }
        }
    }
    return false;
}

QStringList SessionFiles(const QString& root) {
    return QDir(root + QStringLiteral("/会话")).entryList(QDir::Files, QDir::Name);
}

// Records what the toolbar asks of the session manager.
struct RecordingFinder : xSessionFinder {
    QStringList live, next;
    bool FindLive(const std::u16string& text) override {
        live << Qs(text);
        return false;
    }
    bool FindNext(const std::u16string& text) override {
        next << Qs(text);
        return false;
    }
};

}  // namespace

class MainFrameTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    ScriptedPrompter prompter_;

    std::unique_ptr<CMainFrame> makeFrame() {
        auto frame = std::make_unique<CMainFrame>(nullptr, &prompter_, U16s(root_.path()));
        frame->show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(frame.get())); }();
        return frame;
    }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void looksMapOntoQtStylesAndAreRemembered() {
        QCOMPARE(int(Looks().size()), 11);
        QVERIFY(ApplyLook(216));
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x353535));
        QCOMPARE(StoredLook(), 216);
        QVERIFY(ApplyLook(205));
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("windows"));
        QVERIFY(!ApplyLook(211));  // not a look: nothing changes
        QCOMPARE(StoredLook(), 205);
        QVERIFY(ApplyLook(kDefaultLook));
        QCOMPARE(StoredLook(), 210);
    }
    void init() {
        xSessionInfo::ResetStatics();
        prompter_.seen.clear();
    }

    void opensAndCloses() {
        auto* frame = new CMainFrame(nullptr, &prompter_, U16s(root_.path()));
        frame->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<CMainFrame> guard(frame);
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame));
        QCOMPARE(frame->windowTitle(), QStringLiteral("Taliko"));
        QVERIFY(frame->close());
        QTRY_VERIFY(guard.isNull());
    }

    void creatingTheFrameReadsTheSettings() {
        auto frame = makeFrame();
        // The built-in defaults come from the schema; the global configuration knows its file.
        QCOMPARE(xSessionInfo::BuiltinDefaults().GetValue(u"会话配置/选项/屏幕/宽度"), std::u16string(u"80"));
        QCOMPARE(Qs(xSessionInfo::GlobalConfig().FilePath()).startsWith(root_.path()), true);
    }

    void sessionMenusComeWithSessionWindows() {
        auto frame = makeFrame();
        const QStringList without = {u"文件(&F)"_qs, u"选项(&V)"_qs, u"帮助(&H)"_qs};
        QCOMPARE(MenuTitles(*frame), without);
        CChildFrame* child = frame->NewSession();
        QVERIFY(child);
        const QStringList with = {u"文件(&F)"_qs, u"会话(&E)"_qs, u"选项(&V)"_qs, u"窗口(&W)"_qs, u"帮助(&H)"_qs};
        QCOMPARE(MenuTitles(*frame), with);
        // A new session starts empty with its options open and is not modified.
        QCOMPARE(child->windowTitle(), QStringLiteral("-TELNET__23"));
        QVERIFY(!child->document().IsModified());
        QCOMPARE(child->document().PathName(), std::u16string());
        child->close();
        QTRY_COMPARE(MenuTitles(*frame), without);
    }

    void windowModesSwitch() {
        auto frame = makeFrame();
        frame->NewSession();
        QVERIFY(frame->tabbedMode());
        frame->setTabbedMode(false);
        QCOMPARE(frame->mdiArea()->viewMode(), QMdiArea::SubWindowView);
        frame->setTabbedMode(true);
        QCOMPARE(frame->mdiArea()->viewMode(), QMdiArea::TabbedView);
    }

    void statusTextsShowOnOneLine_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "已连接 127.0.0.1" << "已连接 127.0.0.1";
        // Latin text is drawn from a lower face than Chinese text.
        QTest::newRow("receiving") << "... ..." << "... ...";
        QTest::newRow("screen busy") << "........" << "........";
        QTest::newRow("written into the terminal too") << "\n连接失败\n" << "连接失败";
        QTest::newRow("several lines") << "正在结束脚本运行，请稍候。。。\n如果您的脚本正在运行\r\n\n当前正在运行的脚本线程为:3"
                                       << "正在结束脚本运行，请稍候。。。 如果您的脚本正在运行 当前正在运行的脚本线程为:3";
    }
    void statusTextsShowOnOneLine() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        auto frame = makeFrame();
        // The height the status text asks of the status bar (the bar's own height also follows its
        // size grip, which comes and goes with the window's state).
        auto barHeight = [&] {
            for (const QLabel* label : frame->statusBar()->findChildren<QLabel*>()) {
                if (label->text() == frame->messageText()) {
                    return std::clamp(label->sizeHint().height(), label->minimumHeight(), label->maximumHeight());
                }
            }
            return -1;
        };
        frame->SetMessageText(u"欢迎使用Taliko!");
        QTRY_COMPARE(frame->messageText(), QStringLiteral("欢迎使用Taliko!"));
        const int bar = barHeight();
        QVERIFY(bar > 0);
        frame->SetMessageText(U16s(text));
        QTRY_COMPARE(frame->messageText(), shown);
        // The status bar, and with it the terminal area, keeps its height.
        QCOMPARE(barHeight(), bar);
    }

    void pastingTwoLinesIntoTheUserFieldFillsThePassword_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("two lines") << "admin\r\nsecret" << "admin" << "secret";
        QTest::newRow("blank lines between, third ignored") << "admin\n\n\nsecret\nmore" << "admin" << "secret";
        QTest::newRow("one line") << "admin" << "admin" << "";
    }
    void pastingTwoLinesIntoTheUserFieldFillsThePassword() {
        QFETCH(QString, clipboard);
        QFETCH(QString, user);
        QFETCH(QString, password);
        auto frame = makeFrame();
        QApplication::clipboard()->setText(clipboard);
        frame->quickUser()->setFocus();
        QTest::keySequence(frame->quickUser(), QKeySequence::Paste);
        QCOMPARE(frame->quickUser()->text(), user);
        QCOMPARE(frame->quickPassword()->text(), password);
    }

    void theAddressIsSearchedLiveAndWithF3() {
        auto frame = makeFrame();
        RecordingFinder finder;
        frame->setSessionFinder(&finder);
        QTest::keyClicks(frame->quickAddress(), QStringLiteral("10.0"));
        QTest::qWait(300);
        QVERIFY(finder.live.isEmpty());  // the timer restarts with every key
        QTRY_COMPARE(finder.live, QStringList{QStringLiteral("10.0")});
        QTest::keyClick(frame->quickAddress(), Qt::Key_F3);
        QCOMPARE(finder.next, QStringList{QStringLiteral("10.0")});
        QVERIFY(prompter_.seen.empty());
        // A search that finds nothing says nothing; a hidden toolbar is named.
        frame->quickConnectBar()->hide();
        QTest::keyClick(frame.get(), Qt::Key_F3);
        QCOMPARE(prompter_.last(), std::u16string(u"请打开主界面快速连接工具栏"));
        frame->setSessionFinder(nullptr);
    }

    void theCommandLineFillsTheBarOrShowsItsMessage() {
        auto frame = makeFrame();
        frame->ApplyCommandLine(DecideCommandLine(ParseCommandLine(u"-k 192.168.1.1:2323 -t telnet -u  root  -ppw")));
        // A value ends at the blank before the next switch.
        QCOMPARE(frame->quickAddress()->text(), QStringLiteral("192.168.1.1:2323"));
        QCOMPARE(frame->quickProtocol()->currentText(), QStringLiteral("TELNET"));
        QCOMPARE(frame->quickUser()->text(), QStringLiteral("root"));
        QCOMPARE(frame->quickPassword()->text(), QStringLiteral("pw"));
        QVERIFY(frame->sessionWindows().isEmpty());  // -k: filled only

        frame->ApplyCommandLine(DecideCommandLine(ParseCommandLine(u"host -x")));
        QVERIFY(prompter_.last().find(u"-x 无法识别") != std::u16string::npos);
        QVERIFY(frame->sessionWindows().isEmpty());
    }

    void aQuickConnectionWritesItsSettingsAndConnects() {
        auto frame = makeFrame();
        // An empty address only puts the focus on the address field.
        frame->QuickConnectFromBar();
        QVERIFY(frame->sessionWindows().isEmpty());

        frame->quickProtocol()->setCurrentText(QStringLiteral("TELNET"));
        frame->quickAddress()->setText(QStringLiteral(" 127。0。0。1 ，"));
        frame->quickUser()->setText(QStringLiteral(" guest "));
        frame->quickPassword()->setText(QStringLiteral("pw "));
        frame->QuickConnectFromBar();
        QCOMPARE(frame->sessionWindows().size(), 1);
        CTalikoView* view = frame->activeView();
        xSessionInfo& s = view->settings();
        QCOMPARE(s.GetProtocol(), std::u16string(u"TELNET"));
        QCOMPARE(s.GetIp(), std::u16string(u"127.0.0.1"));
        QCOMPARE(s.GetPort(), 23L);  // no port given: Telnet's
        QCOMPARE(s.GetValue(u"会话配置/连接配置/UserName"), std::u16string(u"guest"));
        QCOMPARE(s.GetPassword(), std::u16string(u"pw "));
        QVERIFY(view->session().hasThread() || !view->statusText().isEmpty());
        QVERIFY(!frame->quickConnectDialog()->isVisible());
        // The typed password does not stay in the bar, nor in the dialog behind it.
        QCOMPARE(frame->quickPassword()->text(), QString());
        for (QLineEdit* field : frame->quickConnectDialog()->findChildren<QLineEdit*>())
            QVERIFY(field->text() != QStringLiteral("pw "));
        QCOMPARE(frame->quickUser()->text(), QStringLiteral(" guest "));
        view->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
        view->settings().SetModified(false);
    }

    // Saving from the session menu: an opened file is written again under its own name until the
    // session is renamed, and a quick connection saved twice makes one file.
    void savingAnOpenedSessionWritesThatFile() {
        xSessionFolderTree tree(U16s(root_.path()), prompter_);
        SetSettingsServices({&prompter_, &tree});
        auto frame = makeFrame();
        const std::u16string path = U16s(root_.path()) + u"/会话/cc2.XML";
        QVERIFY(MakeFolders(U16s(root_.path()) + u"/会话"));
        QVERIFY(WriteFileAtomically(path, ToGbk(u"<会话配置><连接配置><IP>h</IP></连接配置></会话配置>")));
        CChildFrame* child = frame->OpenSessionFile(path);
        QVERIFY(child);
        CTalikoView* view = child->view();
        for (const char16_t* value : {u"one", u"two"}) {
            view->settings().SetValue(u"会话配置/X", value);
            QVERIFY(RunSessionCommand(*frame, QStringLiteral("保存会话配置(&S)")));
            QCOMPARE(view->statusText(), QStringLiteral("已成功保存:会话：cc2 已保存！"));
            QCOMPARE(SessionFiles(root_.path()).filter(QStringLiteral("cc")), QStringList{QStringLiteral("cc2.XML")});
            std::string bytes;
            ReadWholeFile(path, bytes);
            QVERIFY(bytes.find(U8(value)) != std::string::npos);
            QTRY_COMPARE(child->windowTitle(), QStringLiteral("-cc2"));
            QVERIFY(!child->document().IsModified());
        }
        view->settings().SetValue(u"会话配置/连接配置/会话名称", u"cc3");
        QVERIFY(RunSessionCommand(*frame, QStringLiteral("保存会话配置(&S)")));
        QVERIFY(RunSessionCommand(*frame, QStringLiteral("保存会话配置(&S)")));
        QCOMPARE(SessionFiles(root_.path()).filter(QStringLiteral("cc")),
                 (QStringList{QStringLiteral("cc2.XML"), QStringLiteral("cc3.XML")}));
        QTRY_COMPARE(child->windowTitle(), QStringLiteral("-cc3"));

        // The address of an opened file changed: the question comes, and yes makes a copy.
        const std::u16string old = U16s(root_.path()) + u"/会话/SSH_10.0.0.1_22.XML";
        QVERIFY(WriteFileAtomically(old, ToGbk(u"<会话配置><连接配置><IP>10.0.0.1</IP></连接配置></会话配置>")));
        CTalikoView* moved = frame->OpenSessionFile(old)->view();
        moved->settings().SetValue(u"会话配置/连接配置/IP", u"10.0.0.2");
        prompter_.seen.clear();
        prompter_.answers = {xAnswer::Yes};
        QVERIFY(RunSessionCommand(*frame, QStringLiteral("保存会话配置(&S)")));
        QVERIFY(!prompter_.seen.empty());
        QCOMPARE(Qs(prompter_.seen[0].text).section(u'\n', 0, 0), QStringLiteral("IP地址已更改！"));
        QCOMPARE(SessionFiles(root_.path()).filter(QStringLiteral("SSH_")),
                 (QStringList{QStringLiteral("SSH_10.0.0.1_22.XML"), QStringLiteral("SSH_10.0.0.2_22.XML")}));
        std::string bytes;
        ReadWholeFile(old, bytes);
        QVERIFY(bytes.find("10.0.0.2") == std::string::npos);

        // A quick connection saved twice.
        xQuickConnectData request;
        request.protocol = u"TELNET";
        request.host = u"127.0.0.1";
        request.port = u"1";
        QVERIFY(frame->OpenQuickConnection(request));
        CTalikoView* quick = frame->activeView();
        QVERIFY(RunSessionCommand(*frame, QStringLiteral("保存会话配置(&S)")));
        quick->settings().SetValue(u"会话配置/X", u"again");
        QVERIFY(RunSessionCommand(*frame, QStringLiteral("保存会话配置(&S)")));
        QCOMPARE(SessionFiles(root_.path()).filter(QStringLiteral("TELNET_")),
                 QStringList{QStringLiteral("TELNET_127.0.0.1_1.XML")});
        for (CChildFrame* w : frame->sessionWindows()) {
            w->view()->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            w->view()->settings().SetModified(false);
        }
        frame.reset();
        SetSettingsServices({});
    }

    // Sessions named alike in different folders: each tab's tip names its file.
    void tabsOfSessionsNamedAlikeTellTheirFolders() {
        xSessionFolderTree tree(U16s(root_.path()), prompter_);
        SetSettingsServices({&prompter_, &tree});
        auto frame = makeFrame();
        QStringList paths;
        for (const char16_t* folder : {u"/会话/机房A", u"/会话/机房B"}) {
            const std::u16string path = U16s(root_.path()) + folder + u"/本机SSH2.XML";
            QVERIFY(MakeFolders(U16s(root_.path()) + folder));
            QVERIFY(WriteFileAtomically(path, ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP></连接配置></会话配置>")));
            frame->OpenSessionFile(path);
            paths << Qs(path);
        }
        auto* bar = frame->mdiArea()->findChild<QTabBar*>();
        QVERIFY(bar);
        QCOMPARE(bar->count(), 2);
        QCOMPARE(bar->tabText(0), bar->tabText(1));
        QTRY_VERIFY(bar->tabToolTip(0).contains(paths[0]));
        QVERIFY(bar->tabToolTip(1).contains(paths[1]));
        for (CChildFrame* w : frame->sessionWindows()) {
            w->view()->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            w->view()->settings().SetModified(false);
        }
        frame.reset();
        SetSettingsServices({});
    }

    void theQuickConnectDialogUnsavedLoginIsKeptForThisWindowOnly() {
        auto frame = makeFrame();
        xQuickConnectData request;
        request.protocol = u"TELNET";
        request.host = u"127.0.0.1";
        request.port = u"1";
        request.userName = u"alice";
        request.password = u"secret";
        request.saveUserName = false;
        request.savePassword = false;
        request.encoding = u"GB2312";
        QVERIFY(frame->OpenQuickConnection(request));
        // The options pane opens only when asked for.
        QVERIFY(!frame->activeView()->optionsPane()->isVisible());
        xSessionInfo& s = frame->activeView()->settings();
        QCOMPARE(s.GetValue(u"会话配置/连接配置/UserName"), std::u16string());
        QCOMPARE(s.GetUserName(), std::u16string(u"alice"));
        QCOMPARE(s.GetValue(u"会话配置/连接配置/Password"), std::u16string());
        QCOMPARE(s.GetPassword(), std::u16string(u"secret"));
        QCOMPARE(s.GetPeerEncoding(), std::u16string(u"GB2312"));
        s.SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
        s.SetModified(false);
    }
};

QTEST_MAIN(MainFrameTest)
#include "main_frame_test.moc"
