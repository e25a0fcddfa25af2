// What a session window keeps in the user's data folder between runs: the triggers of a file
// saved here, and the layout of the windows and panes. The data root of this test is a folder of
// its own (XDG_DOCUMENTS_DIR is set before anything asks for it).
#include <QApplication>
#include <QDockWidget>
#include <QFile>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdlib>

#include "../support/scripted_prompter.h"
#include "base/files.h"
#include "base/text.h"
#include "gui/app/child_frame.h"
#include "gui/app/layout_state.h"
#include "gui/app/main_frame.h"
#include "gui/qt_text.h"
#include "gui/terminal/command_bar.h"
#include "gui/terminal/talikoview.h"
#include "settings/schema.h"
#include "settings/session_info.h"

class SessionWindowTest : public QObject {
    Q_OBJECT

    std::u16string root_;

    static bool Asked(const ScriptedPrompter& p, std::u16string_view part) {
        for (const auto& e : p.seen)
            if (e.text.find(part) != std::u16string::npos) return true;
        return false;
    }

private slots:
    void initTestCase() {
        root_ = DataRoot();
        QVERIFY(!root_.empty());
        QVERIFY(Qs(root_).startsWith(QString::fromLocal8Bit(qgetenv("XDG_DOCUMENTS_DIR"))));
    }
    void init() {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    }

    // A trigger added here and saved is this user's own: the next opening of the file runs it
    // without asking whether to keep it off.
    void triggersOfAFileSavedHereAreKnownHere() {
        const std::u16string path = root_ + u"/会话/mine.XML";
        ScriptedPrompter prompter;
        {
            CTalikoView view(prompter);
            QVERIFY(view.loadSession(path, false));
            xTriggerItem mine;
            mine.id = u"mine";
            mine.pattern = u"# $";
            mine.sendString = u"sendln uptime";
            mine.timing = 1;
            view.settings().Triggers().push_back(mine);
            view.settings().SetModified(true);
            view.saveSession();
            QVERIFY(FileExists(path));
        }
        prompter.seen.clear();
        prompter.answers = {xAnswer::Yes};  // were it asked: keep them off
        CTalikoView again(prompter);
        QVERIFY(again.loadSession(path, false));
        QVERIFY(!Asked(prompter, u"这是本机第一次打开该文件"));
        bool found = false;
        for (const xTriggerItem& t : again.settings().Triggers()) {
            if (EqualsIgnoreCase(t.id, u"mine")) {  // setting keys keep Latin letters in upper case
                found = true;
                QVERIFY(t.enabled);
            }
        }
        QVERIFY(found);

        // A file whose triggers were changed elsewhere is still asked about.
        std::string bytes;
        QVERIFY(ReadWholeFile(path, bytes) == xReadStatus::Ok);
        const std::size_t at = bytes.find("uptime");
        QVERIFY(at != std::string::npos);
        bytes.replace(at, 6, "whoami");
        QVERIFY(WriteFileAtomically(path, bytes));
        prompter.seen.clear();
        prompter.answers = {xAnswer::Yes};
        CTalikoView third(prompter);
        QVERIFY(third.loadSession(path, false));
        QVERIFY(Asked(prompter, u"这是本机第一次打开该文件"));
    }

    // The layout of the windows and panes comes back in the next run, from a file beside the
    // global configuration; a broken or missing file gives the default layout without a word.
    void theLayoutIsKeptBetweenRuns() {
        const QString file = Qs(root_ + u"/") + xLayoutState::kFileName;
        xLayoutState::SetFile(file);
        QFile::remove(file);
        ScriptedPrompter prompter;
        QSize defaultSize;
        {
            CMainFrame frame(nullptr, &prompter, root_);
            defaultSize = frame.size();
            frame.restoreLayout();  // no file yet: the default layout
            QCOMPARE(frame.size(), defaultSize);
            frame.show();
            QVERIFY(QTest::qWaitForWindowExposed(&frame));
            frame.resize(880, 610);
            frame.findChild<QDockWidget*>(QStringLiteral("globalQuickCommands"))->show();
            auto* view = new CTalikoView(prompter);
            view->loadSession(u"", false);
            frame.AddSessionWindow(view);
            view->showCommandWindow(true);
            view->showSessionOptions();
            auto* splitter = view->findChild<QSplitter*>();
            splitter->setSizes({splitter->width() - 300, 300});
            view->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            view->settings().SetModified(false);
            QTest::qWait(50);
            QVERIFY(frame.close());
            QTRY_VERIFY(!frame.isVisible());
        }
        QVERIFY(QFile::exists(file));
        QVERIFY(!QFile::exists(Qs(root_) + QStringLiteral("/会话/窗口布局.ini")));
        {
            CMainFrame frame(nullptr, &prompter, root_);
            frame.restoreLayout();
            frame.show();
            QVERIFY(QTest::qWaitForWindowExposed(&frame));
            QCOMPARE(frame.size(), QSize(880, 610));
            QVERIFY(frame.findChild<QDockWidget*>(QStringLiteral("globalQuickCommands"))->isVisible());
            auto* view = new CTalikoView(prompter);
            view->loadSession(u"", false);
            frame.AddSessionWindow(view);
            QTRY_VERIFY(view->commandDock()->isVisible());
            view->showSessionOptions();
            auto* splitter = view->findChild<QSplitter*>();
            QTRY_VERIFY(std::abs(splitter->sizes().value(1) - 300) <= 2);
            view->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            view->settings().SetModified(false);
        }
        // A broken file: the default layout, no message, and the next close writes a good file.
        QVERIFY(WriteFileAtomically(U16s(file), std::string("[\x01\xff garbage\n@ByteArray(((\n=\n", 26)));
        {
            CMainFrame frame(nullptr, &prompter, root_);
            frame.restoreLayout();
            QCOMPARE(frame.size(), defaultSize);
            QVERIFY(prompter.seen.empty());
            frame.show();
            QVERIFY(QTest::qWaitForWindowExposed(&frame));
            frame.resize(700, 500);
            QVERIFY(frame.close());
        }
        {
            CMainFrame frame(nullptr, &prompter, root_);
            frame.restoreLayout();
            QCOMPARE(frame.size(), QSize(700, 500));
        }
        xLayoutState::SetFile(QString());
    }
};

int main(int argc, char** argv) {
    QTemporaryDir documents;
    if (!documents.isValid()) return 1;
    ::setenv("XDG_DOCUMENTS_DIR", documents.path().toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    SessionWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "session_window_test.moc"
