// The SFTP browser and its transfer dialogs against OpenSSH's sshd on loopback: the remote
// columns and their order, the task list's queue of three, the questions of a hidden dialog, the
// refusals, and opening the browser from a session window that follows the terminal's directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <QDateTime>
#include <QHeaderView>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <filesystem>
#include <fstream>

#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/app/qt_prompter.h"
#include "gui/qt_text.h"
#include "gui/sftp/sftp_browser.h"
#include "gui/sftp/sftp_opener.h"
#include "gui/sftp/sftp_transfer_dialog.h"
#include "gui_fixtures.h"
#include "settings/schema.h"
#include "settings/session_info.h"
#include "support/sshd.h"

namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders first, so a test can name a file in a folder that does not
// exist yet. An `mtime` of 0 means no set time: the file keeps the moment of writing.
void WriteFile(const std::string& path, const std::string& data, long mtime = 0) {
    fs::create_directories(fs::path(path).parent_path());
    // The unnamed stream is flushed and closed at the end of this statement. That has to happen
    // before utimes(), because a later flush would set the modification time to now again.
    std::ofstream(path, std::ios::binary) << data;
    if (mtime) {
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes(path.c_str(), times);
    }
}

// Reads the bytes untranslated; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The texts of one column, top to bottom in the order the rows stand now, so that comparing them
// checks the sorting as well as the contents.
QStringList Column(QTreeWidget* list, int column) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(column);
    return out;
}

QStringList Headers(QTreeWidget* list) {
    QStringList out;
    for (int i = 0; i < list->columnCount(); ++i) out << list->headerItem()->text(i);
    return out;
}

// The texts of the local list's row named `name`, one per column (empty when there is none).
QStringList LocalRow(QTreeView* list, const QString& name) {
    QAbstractItemModel* m = list->model();
    // The view shows one folder of a larger model, so rows are counted and read under its root
    // index and not from the top of the model.
    const QModelIndex root = list->rootIndex();
    for (int r = 0; r < m->rowCount(root); ++r) {
        if (m->index(r, 0, root).data().toString() != name) continue;
        QStringList out;
        for (int c = 0; c < m->columnCount(root); ++c) out << m->index(r, c, root).data().toString();
        return out;
    }
    // With an empty list, value(1) gives an empty string and mid() an empty list, so a
    // QTRY_COMPARE on a row that has not appeared yet goes on polling and does not read out of
    // range.
    return {};
}

// Compares the whole text, line breaks included. `seen` gathers everything asked so far, so a hit
// says the question came at some time, not that it came last.
bool Saw(const ScriptedPrompter& p, const std::u16string& text) {
    for (const auto& e : p.seen)
        if (e.text == text) return true;
    return false;
}

}  // namespace

// One server and one temporary folder serve all the tests, and each test keeps to subfolders of
// its own (list, q, loc, h, mk, follow). The server runs on this machine, so the "remote" files
// are made and checked with plain file calls on the same disk. Listings and transfers finish in
// the event loop; that is why their results are polled with QTRY_ macros and a long limit.
class SftpBrowserTest : public QObject {
    Q_OBJECT

    SshServer* server_ = nullptr;
    QTemporaryDir tmp_;

    // Key login as root on the loopback server. The stored fingerprint is computed from the
    // running server's own key, so the two match; this also means `server_` must exist before the
    // call.
    xSftpParams rootParams() const {
        xSftpParams p;
        p.host = u"127.0.0.1";
        p.port = server_->port();
        p.userName = u"root";
        p.login.loginOrder = u"1";
        p.login.privateKey = U16(SshServer::Ed25519Key().privateKey);
        p.storedHostKey = HostKeyFingerprint(server_->hostKeySha1());
        return p;
    }
    // The name is joined with a slash in between, so at("") is the temporary folder with a
    // trailing slash, which the refusal test below relies on.
    std::string at(const std::string& name) const { return tmp_.path().toStdString() + "/" + name; }

private slots:
    void initTestCase() {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
        server_ = new SshServer();
        // A failed check here makes Qt Test skip the test functions, so none of them runs against
        // a server that did not start.
        QVERIFY(server_->ok());
    }
    void cleanupTestCase() {
        delete server_;
        xSessionInfo::ResetStatics();
    }

    void remoteColumnsAndTheirOrder() {
        // Names and sizes sort differently: by name a, b, c, by size a (5), c (7), b (100). Sizes
        // compared as text would put "100" first, so the size check below also shows that they are
        // compared as numbers.
        WriteFile(at("list/b.bin"), std::string(100, 'b'), 1700000300);
        WriteFile(at("list/a.txt"), "12345", 1700000100);
        WriteFile(at("list/c.log"), std::string(7, 'c'), 1700000200);
        fs::create_directories(at("list/zdir"));
        fs::create_directories(at("list/adir"));
        ScriptedPrompter prompter;
        xFrmSftp browser(rootParams(), u"127.0.0.1", prompter, xFrmSftp::kNoFollow, U16(at("")), U16(at("list")));
        QCOMPARE(browser.windowTitle(), QStringLiteral("sftp>127.0.0.1"));
        QTreeWidget* list = browser.remoteList();
        // Seven rows: "/", "..", two folders and three files.
        QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 7, 20000);
        QCOMPARE(Headers(list), (QStringList{"名称", "大小", "日期"}));
        // A size of 10 digits and a whole date show uncut.
        QVERIFY(list->header()->sectionSize(1) > list->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));
        QVERIFY(list->header()->sectionSize(2) > list->fontMetrics().horizontalAdvance(QStringLiteral("0000/00/00 00:00:00")));
        QCOMPARE(Column(list, 0), (QStringList{"/", "..", "adir", "zdir", "a.txt", "b.bin", "c.log"}));
        QCOMPARE(Column(list, 1), (QStringList{"", "", "<dir>", "<dir>", "5", "100", "7"}));
        // The expected text goes through local time like the shown one, so the test does not
        // depend on the machine's time zone.
        QDateTime when = QDateTime::fromSecsSinceEpoch(1700000100);
        QCOMPARE(list->topLevelItem(4)->text(2), when.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")));

        // Clicking a header toggles its order and marks it; "/" and ".." stay on top.
        emit list->header()->sectionClicked(0);
        QCOMPARE(Headers(list), (QStringList{"名称  /\\", "大小", "日期"}));
        QCOMPARE(Column(list, 0), (QStringList{"/", "..", "adir", "zdir", "a.txt", "b.bin", "c.log"}));
        emit list->header()->sectionClicked(0);
        QCOMPARE(Headers(list), (QStringList{"名称  \\/", "大小", "日期"}));
        QCOMPARE(Column(list, 0), (QStringList{"/", "..", "zdir", "adir", "c.log", "b.bin", "a.txt"}));
        // Sorting by another column takes the mark off the name header and starts in ascending
        // order, although the name column was left descending.
        emit list->header()->sectionClicked(1);
        QCOMPARE(Headers(list), (QStringList{"名称", "大小  /\\", "日期"}));
        QCOMPARE(Column(list, 0), (QStringList{"/", "..", "adir", "zdir", "a.txt", "c.log", "b.bin"}));
        emit list->header()->sectionClicked(2);
        emit list->header()->sectionClicked(2);
        QCOMPARE(Headers(list), (QStringList{"名称", "大小", "日期  \\/"}));
        // mid(4) leaves out "/", ".." and the two folders, whose times were not set. Descending by
        // date gives b (…300), c (…200), a (…100).
        QCOMPARE(Column(list, 0).mid(4), (QStringList{"b.bin", "c.log", "a.txt"}));

        // Down into a folder and up again: the folder left is selected, the headers are plain.
        browser.listRemote(U16(at("list/adir")));
        QTRY_COMPARE_WITH_TIMEOUT(browser.remotePathEdit()->text(), QString::fromStdString(at("list/adir")), 20000);
        // An empty folder still has "/" and "..". The count is compared without waiting, so the
        // rows must be in place by the time the path is shown.
        QCOMPARE(list->topLevelItemCount(), 2);
        browser.remoteUp();
        QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 7, 20000);
        QVERIFY(list->currentItem());
        QCOMPARE(list->currentItem()->text(0), QStringLiteral("adir"));
        QCOMPARE(Headers(list), (QStringList{"名称", "大小", "日期"}));

        // Nothing selected to download, and a folder that is not there.
        list->clearSelection();
        browser.downloadSelected();
        QVERIFY(Saw(prompter, u"请选择需要下载的文件！"));
        browser.listRemote(U16(at("list/none")));
        QTRY_VERIFY_WITH_TIMEOUT(Saw(prompter, U16(at("list/none")) + u"\n无法打开目录\n"), 20000);
        // The failed listing leaves the browser in the last folder that could be read.
        QCOMPARE(browser.remoteFolder(), U16(at("list")));
    }

    void atMostThreeTasksRunAndTheRestFollow() {
        // Each file has its own letter and its own length (200000 to 200004), so contents or sizes
        // swapped between tasks would be noticed.
        for (int i = 0; i < 5; ++i) WriteFile(at("q/f" + std::to_string(i)), std::string(200000 + i, char('a' + i)));
        fs::create_directories(at("qdst"));
        ScriptedPrompter prompter;
        xFrmSftp browser(rootParams(), u"127.0.0.1", prompter, xFrmSftp::kNoFollow, U16(at("qdst")), U16(at("q")));
        QTreeWidget* list = browser.remoteList();
        QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 7, 20000);
        // The server takes no new connections for a while: the started tasks stay in their login.
        ::kill(server_->pid(), SIGSTOP);
        // A failing check returns from the test function at once, and this guard then still wakes
        // the server. It is declared after `browser` and so is destroyed before it, which means
        // the browser is torn down against a running server. A second SIGCONT to a process already
        // running does no harm.
        struct Continue {
            pid_t pid;
            ~Continue() { ::kill(pid, SIGCONT); }
        } cont{server_->pid()};
        // This selects the "/" and ".." rows too; the five tasks below show that these two are not
        // downloaded.
        list->selectAll();
        browser.downloadSelected();
        QCOMPARE(browser.taskList()->topLevelItemCount(), 5);
        QCOMPARE(Column(browser.taskList(), 1), QStringList(5, QStringLiteral("下载")));
        QTRY_COMPARE(browser.runningTasks(), 3);
        // Gives a fourth task time to start wrongly before the count is compared again.
        QTest::qWait(300);
        QCOMPARE(browser.runningTasks(), 3);
        // The sign before the percentage is the state: ">" for a started task and "~" for one
        // waiting in the queue. Further down "=" marks a finished task and "?" one with an open
        // question.
        QCOMPARE(Column(browser.taskList(), 2), (QStringList{">0%", ">0%", ">0%", "~0%", "~0%"}));
        ::kill(server_->pid(), SIGCONT);
        int most = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Sampled at each poll while the queue drains, so that starting the waiting tasks
                // must not lift the count above three.
                most = std::max(most, browser.runningTasks());
                const QStringList s = Column(browser.taskList(), 2);
                return s == QStringList(5, QStringLiteral("=100%"));
            },
            60000));
        QCOMPARE(most, 3);
        for (int i = 0; i < 5; ++i) {
            const std::string name = "f" + std::to_string(i);
            QVERIFY(ReadFile(at("qdst/" + name)) == ReadFile(at("q/" + name)));
            // The local list shows what the task wrote once it has ended.
            QTRY_COMPARE(LocalRow(browser.localList(), QString::fromStdString(name)).value(1),
                         QString::number(200000 + i));
        }
        // "开始" with nothing selected starts only what has not reached 100 %.
        browser.startSelectedTasks();
        QCOMPARE(Column(browser.taskList(), 2), QStringList(5, QStringLiteral("=100%")));
        // The answer is laid ready before the call, since the question is answered from this list
        // while clearTasks() runs.
        prompter.answers = {xAnswer::Yes};
        browser.clearTasks();
        QCOMPARE(browser.taskList()->topLevelItemCount(), 0);
    }

    void theLocalListShowsTheFolderAsItIsNow() {
        WriteFile(at("loc/a.txt"), "12345", 1700000100);
        WriteFile(at("loc/grow"), "");
        fs::create_directories(at("loc/sub"));
        ScriptedPrompter prompter;
        xFrmSftp browser(rootParams(), u"127.0.0.1", prompter, xFrmSftp::kNoFollow, U16(at("loc")), U16(at("")));
        QTreeView* list = browser.localList();
        QStringList headers;
        for (int c = 0; c < list->model()->columnCount(list->rootIndex()); ++c)
            headers << list->model()->headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"名称", "大小", "类型", "修改日期"}));
        // The remote list's formats, Chinese type names; folders first.
        QTRY_COMPARE(LocalRow(list, QStringLiteral("sub")).mid(1, 2), (QStringList{"<dir>", "文件夹"}));
        QCOMPARE(LocalRow(list, QStringLiteral("a.txt")),
                 (QStringList{"a.txt", "5", "TXT 文件",
                              QDateTime::fromSecsSinceEpoch(1700000100).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"))}));
        QCOMPARE(LocalRow(list, QStringLiteral("grow")).mid(1, 2), (QStringList{"0", "文件"}));
        // "a.txt" comes before "sub" by name, so "sub" in the first row shows that folders are put
        // first.
        QCOMPARE(list->model()->index(0, 0, list->rootIndex()).data().toString(), QStringLiteral("sub"));
        QVERIFY(list->header()->sectionSize(1) > list->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));

        // A file that only grows: "刷新" reads the folder again, and so does coming back to it.
        std::ofstream(at("loc/grow"), std::ios::binary | std::ios::app) << std::string(4096, 'g');
        QTest::qWait(200);
        // The file had 0 bytes when first listed, so 4096 can only come from a fresh reading; the
        // 4 bytes added next make 4100.
        browser.listLocal(U16(at("loc")), false);  // what "刷新" does
        QTRY_COMPARE(LocalRow(list, QStringLiteral("grow")).value(1), QStringLiteral("4096"));
        std::ofstream(at("loc/grow"), std::ios::binary | std::ios::app) << std::string(4, 'g');
        browser.listLocal(U16(at("loc/sub")));
        browser.listLocal(U16(at("loc")));
        QTRY_COMPARE(LocalRow(list, QStringLiteral("grow")).value(1), QStringLiteral("4100"));
        // A file made in the folder shows by itself.
        WriteFile(at("loc/new.bin"), "xy");
        QTRY_COMPARE(LocalRow(list, QStringLiteral("new.bin")).value(1), QStringLiteral("2"));
    }

    // The window's questions open over it, not over the main window behind it.
    void questionsOpenOverTheBrowser() {
        QWidget main;
        main.show();
        xQtPrompter appPrompter(&main);
        xFrmSftp browser(rootParams(), u"127.0.0.1", appPrompter, xFrmSftp::kNoFollow, U16(at("")), U16(at("")));
        browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&browser));
        QPointer<QWidget> owner;
        QString text;
        QTimer poll;
        poll.setInterval(20);
        // downloadSelected() does not return while its message box is open, so the box has to be
        // inspected and closed from inside the box's own event loop. This timer does that; without
        // it the test would hang. The parent and text are copied before done() closes the box.
        connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            owner = box->parentWidget();
            text = box->text();
            box->done(QMessageBox::Accepted);
        });
        poll.start();
        browser.remoteList()->clearSelection();
        browser.downloadSelected();
        QCOMPARE(text, QStringLiteral("请选择需要下载的文件！"));
        QCOMPARE(owner.data(), static_cast<QWidget*>(&browser));
        poll.stop();
    }

    void aHiddenDialogsQuestionWaitsUntilItIsShown() {
        WriteFile(at("h/f"), "new content");
        WriteFile(at("hdst/f"), "old content");
        ScriptedPrompter prompter;
        xFrmSftp browser(rootParams(), u"127.0.0.1", prompter, xFrmSftp::kNoFollow, U16(at("hdst")), U16(at("h")));
        browser.show();
        QTRY_COMPARE_WITH_TIMEOUT(browser.remoteList()->topLevelItemCount(), 3, 20000);
        browser.download({U16(at("h/f"))});
        // The target file exists already, so the task stops at its question, with nothing
        // transferred.
        QTRY_COMPARE_WITH_TIMEOUT(browser.taskList()->topLevelItem(0)->text(2), QStringLiteral("?0%"), 20000);
        QTest::qWait(300);
        // The question must not have reached the prompter yet; the wait before this gives it time
        // to come too early.
        QVERIFY(!Saw(prompter, u"文件:\n" + U16(at("hdst/f")) + u"\n已存在！是否覆盖？"));
        prompter.answers = {xAnswer::Yes};
        // Making the row current brings up the task's dialog, and the waiting question is then
        // asked. The Yes has to be in place before this line.
        browser.taskList()->setCurrentItem(browser.taskList()->topLevelItem(0));
        QTRY_COMPARE_WITH_TIMEOUT(browser.taskList()->topLevelItem(0)->text(2), QStringLiteral("=100%"), 20000);
        QVERIFY(Saw(prompter, u"文件:\n" + U16(at("hdst/f")) + u"\n已存在！是否覆盖？"));
        QCOMPARE(ReadFile(at("hdst/f")), std::string("new content"));
        xFrmSftpTransfer* dialog = browser.taskDialog(0);
        dialog->flushLog();
        QVERIFY(dialog->logView()->toPlainText().contains(QStringLiteral("下载任务结束")));
        // "new content" is 11 bytes, which is 0 in whole kilobytes.
        QVERIFY(dialog->logView()->toPlainText().contains(QStringLiteral("  源文件大小:11(0K)")));
        QCOMPARE(dialog->progressBar()->value(), 100);
        QCOMPARE(dialog->button()->text(), QStringLiteral("开始下载"));
    }

    void aNewRemoteFolderIsNamedInTheList() {
        fs::create_directories(at("mk"));
        ScriptedPrompter prompter;
        xFrmSftp browser(rootParams(), u"127.0.0.1", prompter, xFrmSftp::kNoFollow, U16(at("")), u"/");
        browser.show();
        // What "/" holds depends on the machine, so the test only waits for more than the two
        // fixed rows.
        QTRY_VERIFY_WITH_TIMEOUT(browser.remoteList()->topLevelItemCount() > 2, 20000);
        browser.newRemoteFolder();
        QVERIFY(Saw(prompter, u"当前目录不能创建文件夹"));

        browser.listRemote(U16(at("mk")));
        QTRY_COMPARE_WITH_TIMEOUT(browser.remoteFolder(), U16(at("mk")), 20000);
        browser.newRemoteFolder();
        // The new row is there at once, before a name is settled: "/", ".." and the row being
        // edited.
        QCOMPARE(browser.remoteList()->topLevelItemCount(), 3);
        // Item views place their editors in the viewport, so that is where the line edit is found.
        auto* editor = browser.remoteList()->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("newfolder"));
        // The name has a space and Chinese characters, so it also checks that such names reach the
        // server's disk unchanged.
        editor->setText(QStringLiteral("新 目录"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::is_directory(at("mk/新 目录")), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(Column(browser.remoteList(), 0), (QStringList{"/", "..", "新 目录"}), 20000);

        // An edit left empty takes the row away and makes nothing.
        browser.newRemoteFolder();
        editor = browser.remoteList()->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        editor->clear();
        QTest::keyClick(editor, Qt::Key_Return);
        // The edit made a fourth row beside "/", ".." and the folder from before; three means that
        // it is gone.
        QTRY_COMPARE(browser.remoteList()->topLevelItemCount(), 3);
        // Time for a folder made by mistake to reach the disk before the entries are counted.
        QTest::qWait(300);
        QCOMPARE(std::distance(fs::directory_iterator(at("mk")), fs::directory_iterator()), 1);
    }

    // A path ending in a slash has no file name. start() then returns false, the message repeats
    // the path as it was given, and the button keeps its starting label.
    void theDialogsRefuseAPathWithoutAName() {
        ScriptedPrompter prompter;
        xFrm_sFTP_DOWNLOAD down(rootParams(), prompter);
        down.setValues(u"/var/log/", U16(at("")), u"");
        QVERIFY(!down.start());
        QVERIFY(Saw(prompter, u"请选择正确的远程文件名和路径。\n/var/log/"));
        QCOMPARE(down.button()->text(), QStringLiteral("开始下载"));
        xFrm_sFTP_UPLOAD up(rootParams(), prompter);
        up.setValues(U16(at("")) + u"/", u"/tmp", u"");
        QVERIFY(!up.start());
        QVERIFY(Saw(prompter, u"请选择正确的本地文件名和路径。\n" + U16(at("")) + u"/"));
    }

    void openedFromASessionWindowItFollowsTheTerminal() {
        QTemporaryDir root;
        ScriptedPrompter prompter;
        CMainFrame frame(nullptr, &prompter, U16s(root.path()));
        // Not connected, then a Telnet session.
        auto* telnet = new CTalikoView(prompter);
        telnet->loadSession(u"", false);
        // The Telnet session talks to a recording transport, so it can be connected without a
        // server.
        UseRecordingTransport(*telnet);
        frame.AddSessionWindow(telnet);
        QVERIFY(!OpenSftpBrowser(*telnet, prompter, &frame));
        QVERIFY(Saw(prompter, u"未连接"));
        telnet->connectSession();
        QTRY_VERIFY(telnet->session().isConnected());
        QVERIFY(!OpenSftpBrowser(*telnet, prompter, &frame));
        QVERIFY(Saw(prompter, u"当前版本仅支持SSH2协议的SFTP"));

        // A real SSH-2 session.
        auto* ssh = new CTalikoView(prompter);
        ssh->loadSession(u"", false);
        // A reference to the window's live settings, not a copy: the values set here are used by
        // connectSession(), and the last check reads the local folder back through it.
        xSessionInfo& s = ssh->settings();
        s.SetValue(u"会话配置/连接配置/协议", u"SSH");
        s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(server_->port()));
        s.SetValue(u"会话配置/连接配置/UserName", U16(SshServer::TestUser()));
        s.SetPassword(U16(SshServer::TestPassword()));
        s.SetValue(u"会话配置/SSH/HOSTKEY", HostKeyFingerprint(server_->hostKeySha1()));
        frame.AddSessionWindow(ssh);
        ssh->connectSession();
        QTRY_VERIFY_WITH_TIMEOUT(ssh->session().isConnected(), 20000);
        xFrmSftp* browser = OpenSftpBrowser(*ssh, prompter, &frame);
        QVERIFY(browser);
        QCOMPARE(browser->followBox()->currentText(), QStringLiteral("跟随终端目录"));
        // One browser per session window unless the setting says otherwise.
        QCOMPARE(OpenSftpBrowser(*ssh, prompter, &frame), browser);
        QCOMPARE(SftpBrowsersOf(*ssh).size(), 1);

        // The shell runs as the account TestUser() names, while QTemporaryDir makes its folder for
        // the owner only. The chmod calls below let that account pass through both levels; without
        // them its cd could fail.
        fs::create_directories(at("follow/这里 有空格"));
        WriteFile(at("follow/这里 有空格/x"), "x");
        ::chmod(at("follow").c_str(), 0755);
        ::chmod(tmp_.path().toLocal8Bit().constData(), 0755);
        // The shell's own prompt shows the directory once it is told to.
        QTRY_VERIFY_WITH_TIMEOUT(ScreenText(*ssh).find(u"$") != std::u16string::npos, 20000);
        // The single quotes keep $PWD unexpanded until the shell draws each prompt, so every
        // prompt shows the current directory. The path is quoted because of its space. The wait
        // for "$" above keeps the line from being sent before the shell is ready.
        ssh->session().sendText(u"PS1='u@h:$PWD$ '; cd '" + U16(at("follow/这里 有空格")) + u"'", true);
        QTRY_COMPARE_WITH_TIMEOUT(browser->remotePathEdit()->text(), QString::fromStdString(at("follow/这里 有空格")),
                                  20000);
        QTRY_COMPARE(browser->remoteList()->topLevelItemCount(), 3);
        // In "不跟随目录改变" the pane stays.
        browser->followBox()->setCurrentIndex(xFrmSftp::kNoFollow);
        ssh->session().sendText(u"cd /", true);
        // "/$" right after "u@h:" matches only a prompt in the root directory, not the earlier
        // ones with a longer path. It shows that the shell has moved, so the pane had a change to
        // ignore.
        QTRY_VERIFY(ScreenText(*ssh).find(u"u@h:/$") != std::u16string::npos);
        // Without this pause the comparison would pass before a pane that still followed had time
        // to move.
        QTest::qWait(800);
        QCOMPARE(browser->remotePathEdit()->text(), QString::fromStdString(at("follow/这里 有空格")));

        // The local folder reaches the session's settings.
        browser->listLocal(U16(at("follow")));
        QCOMPARE(s.GetSftpLastLocalFolder(), U16(at("follow")));
        browser->close();
        // `browser` must not be used after close(); the window's list of browsers empties only
        // once the event loop has run.
        QTRY_VERIFY(SftpBrowsersOf(*ssh).isEmpty());
    }
};

// The Q_OBJECT class is defined in this .cpp, so the moc output has to be included here, after the
// class.
QTEST_MAIN(SftpBrowserTest)
#include "sftp_browser_test.moc"
