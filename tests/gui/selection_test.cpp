// Selecting, copying, pasting, finding and logging in a session window as a person does it with
// the mouse and the commands: right click copies and reception resumes, the long right press
// pastes and six moves cancel it, automatic copy, held buttons released when the display loses
// the focus, multi-line pastes never sent unasked, the find dialog, and the log commands with
// their check marks.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <future>
#include <thread>

#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/qt_text.h"
#include "gui/terminal/command_bar.h"
#include "gui/terminal/find_dialog.h"
#include "gui_fixtures.h"
#include "settings/session_info.h"

namespace {

void Mouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPoint at) {
    QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Closes the context menu when it opens (it would wait for the user) and tells whether it did.
struct MenuWatch {
    bool opened = false;
    QTimer timer;
    MenuWatch() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                opened = true;
                menu->close();
            }
        });
        timer.start();
    }
};

}  // namespace

class SelectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    ScriptedPrompter* prompter_ = nullptr;
    CMainFrame* frame_ = nullptr;

    CTalikoView* connectedView(std::shared_ptr<TransportRecord>& record) {
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        record = UseRecordingTransport(*view);
        frame_->AddSessionWindow(view);
        view->connectSession();
        [&] { QTRY_VERIFY(view->session().isConnected()); }();
        QTest::qWait(100);  // the Telnet reply timer and the first repaint
        view->clearScreen();
        record->clear();
        return view;
    }
    QWidget* viewport(CTalikoView* view) { return view->display()->viewport(); }
    // The middle of a cell (line relative to the top of the display), or its left edge.
    QPoint cell(CTalikoView* view, int line, int column, bool leftEdge = false) {
        const int x = int(std::lround(4 * view->zoom())) + column * view->cellWidth() - view->display()->horizontalScrollBar()->value();
        return QPoint(leftEdge ? x + 1 : x + view->cellWidth() / 2, line * view->lineHeight() + view->lineHeight() / 2);
    }
    // A left-button drag over the display from one cell boundary to another.
    void drag(CTalikoView* view, QPoint from, QPoint to) {
        Mouse(viewport(view), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, from);
        Mouse(viewport(view), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, to);
        Mouse(viewport(view), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, to);
    }
    void rightPress(CTalikoView* view, QPoint at) {
        Mouse(viewport(view), QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, at);
    }
    void rightRelease(CTalikoView* view, QPoint at) {
        Mouse(viewport(view), QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, at);
    }
    QAction* toolbarCommand(const QString& text) {
        for (QAction* a : frame_->standardBar()->actions()) {
            if (a->text() == text) return a;
        }
        return nullptr;
    }

private slots:
    void init() {
        xSessionInfo::ResetStatics();
        prompter_ = new ScriptedPrompter;
        frame_ = new CMainFrame(nullptr, prompter_, U16s(root_.path()));
        frame_->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame_));
        QApplication::clipboard()->clear();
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

    void aDragSelectsAndARightClickCopiesAndLetsReceptionGoOn() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        Receive(*view, "hello 中文 world\r\nsecond line");
        QTRY_VERIFY(view->isVisible());
        view->refresh();
        auto& core = view->session().core();

        // From the left edge of "h" to the left edge of "w": the wide characters are taken whole.
        drag(view, cell(view, 0, 0, true), cell(view, 0, 11, true));
        QCOMPARE(view->selectedText(), std::u16string(u"hello 中文 "));
        QVERIFY(core.receptionPaused());
        QCOMPARE(view->statusText(), QStringLiteral("选择文字后，单击右键可复制到粘贴板，长按右键松开可粘贴。"));

        rightPress(view, cell(view, 0, 3));
        rightRelease(view, cell(view, 0, 3));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("hello 中文 "));
        QCOMPARE(view->statusText(), QStringLiteral("已复制文字到粘贴板。"));
        QVERIFY(view->selectedText().empty());
        QVERIFY(!core.receptionPaused());
        Receive(*view, "\r\nmore");  // would wait for ever if reception were still paused
        QVERIFY(ScreenText(*view).find(u"more") != std::u16string::npos);

        // Across lines, by a double click (word) and a drag into the next line.
        Mouse(viewport(view), QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton, cell(view, 0, 13));
        Mouse(viewport(view), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, cell(view, 1, 3));
        Mouse(viewport(view), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, cell(view, 1, 3));
        QCOMPARE(view->selectedText(), std::u16string(u"world\nsecond"));
        view->runCommand(xKeyCommand::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("world\nsecond"));

        // Without a selection the right click opens the menu, and reception is not held either.
        view->clearScreen();
        QVERIFY(!core.receptionPaused());
        MenuWatch watch;
        rightPress(view, cell(view, 0, 1));
        QVERIFY(core.receptionPaused());
        rightRelease(view, cell(view, 0, 1));
        QVERIFY(watch.opened);
        QVERIFY(!core.receptionPaused());
    }

    void draggingPastTheTopScrollsAndExtendsTheSelection() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        std::string stream;
        for (int i = 0; i < 300; ++i) stream += "row " + std::to_string(i) + "\r\n";
        Receive(*view, stream);
        view->refresh();
        QScrollBar* v = view->display()->verticalScrollBar();
        const int top = v->value();
        QVERIFY(top > 50);
        Mouse(viewport(view), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, cell(view, 3, 0, true));
        Mouse(viewport(view), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(20, -20));
        QTRY_VERIFY(v->value() <= top - 5);
        Mouse(viewport(view), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(20, -20));
        const int reached = v->value();
        QTest::qWait(150);
        QCOMPARE(v->value(), reached);  // the release ends the scrolling
        const std::u16string text = view->selectedText();
        QVERIFY(text.size() > 5 * 6);
        QVERIFY(text.rfind(u"\nrow " + ToDecimal(top + 2) + u"\n") != std::u16string::npos);
        QVERIFY(text.substr(text.size() - 1) == u"\n");  // up to the start of the pressed line
    }

    void theLongRightPressPastesAndSixMovesCancelIt() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        const QPoint at = cell(view, 0, 2);
        rightPress(view, at);
        QTRY_VERIFY(view->mouseRules().longPressArmed());
        QCOMPARE(view->statusText(), QStringLiteral("松开右键会执行粘贴。如不希望粘贴，可在不松开右键的情况下移动鼠标即可解除。"));
        rightRelease(view, at);
        QTRY_COMPARE(record->bytes(), std::string("pasted"));
        QCOMPARE(view->statusText(), QStringLiteral("已自动粘贴内容到会话中，如不希望使用此功能，请在选项里进行设置"));
        QVERIFY(!view->session().core().receptionPaused());

        record->clear();
        rightPress(view, at);
        QTRY_VERIFY(view->mouseRules().longPressArmed());
        for (int i = 1; i <= 6; ++i) {
            Mouse(viewport(view), QEvent::MouseMove, Qt::NoButton, Qt::RightButton, at + QPoint(i, 0));
        }
        QCOMPARE(view->statusText(), QStringLiteral("由于移动鼠标，当前右键粘贴功能取消。"));
        QVERIFY(!view->session().core().receptionPaused());
        MenuWatch watch;
        rightRelease(view, at);
        QTest::qWait(50);
        QCOMPARE(record->bytes(), std::string());
        QVERIFY(!watch.opened);
    }

    void aSelectionIsCopiedAutomaticallyOnceItRests() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        Receive(*view, "copy me please");
        QTRY_VERIFY(view->mouseRules().displaySettled());  // the caret was placed after the chunk
        drag(view, cell(view, 0, 0, true), cell(view, 0, 7, true));
        QCOMPARE(view->selectedText(), std::u16string(u"copy me"));
        QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("copy me"));
        QCOMPARE(view->statusText(), QStringLiteral("已自动复制内容到粘贴板，如不希望使用此功能，请在选项里进行设置..."));
    }

    void losingTheFocusReleasesEveryHeldButton() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        auto& core = view->session().core();
        view->display()->setFocus();
        QTRY_VERIFY(view->display()->hasFocus());
        Mouse(viewport(view), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, cell(view, 0, 0));
        rightPress(view, cell(view, 0, 0));
        Mouse(viewport(view), QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton | Qt::LeftButton, cell(view, 0, 0));
        QVERIFY(core.receptionPaused());
        // The releases go to another window (a dialog opened, the user switched applications).
        view->inputBox()->setFocus();
        QTRY_VERIFY(!view->display()->hasFocus());
        QVERIFY(!core.receptionPaused());
        Receive(*view, "still receiving");
        QVERIFY(ScreenText(*view).find(u"still receiving") != std::u16string::npos);
    }

    void pastesWithLineBreaksAreNeverSentUnasked() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        // Linux clipboards end lines with LF alone; Enter is CR LF in this session.
        view->settings().SetValue(u"会话配置/选项/键盘/回车", u"CRLF");
        view->session().applySettings();
        QApplication::clipboard()->setText(QStringLiteral("rm -rf tmp\nls\n"));
        view->paste();
        // The lines wait in the command window, in its multi-line form, for the user to check.
        QCOMPARE(prompter_->last(), std::u16string(kPastedToCommandWindow));
        QVERIFY(view->commandDock()->isVisible());
        xMyCmdBar* bar = view->commandDock()->bar();
        QVERIFY(bar->multiLine());
        QCOMPARE(bar->editText(), std::u16string(u"rm -rf tmp\nls\n"));
        QTest::qWait(50);
        QCOMPARE(record->bytes(), std::string());
        QTest::mouseClick(bar->sendButton(), Qt::LeftButton);
        QTRY_COMPARE(record->bytes(), std::string("rm -rf tmp\r\nls\r\n"));
        // Set to the main window, the lines go at once.
        record->clear();
        view->settings().SetValue(u"会话配置/选项/粘贴/多行文本", u"主窗口");
        view->paste();
        QTRY_COMPARE(record->bytes(), std::string("rm -rf tmp\r\nls\r\n"));
        QCOMPARE(prompter_->questions(), 0);

        // A selection in the display is pasted rather than the clipboard; the middle button pastes
        // while "鼠标中键粘贴" is on.
        record->clear();
        Receive(*view, "echo picked");
        view->refresh();
        drag(view, cell(view, 0, 0, true), cell(view, 0, 11, true));
        view->toggleMiddleButtonPaste();
        Mouse(viewport(view), QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, cell(view, 0, 2));
        Mouse(viewport(view), QEvent::MouseButtonRelease, Qt::MiddleButton, Qt::NoButton, cell(view, 0, 2));
        QTRY_COMPARE(record->bytes(), std::string("echo picked"));
        QVERIFY(!view->session().core().receptionPaused());  // sending ended the selection
    }

    void theFindDialogWalksThroughTheWholeDocument() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        std::string stream;
        for (int i = 0; i < 200; ++i) stream += (i == 3 || i == 150 ? "a Needle here " : "hay ") + std::to_string(i) + "\r\n";
        Receive(*view, stream);
        view->refresh();
        view->runCommand(xKeyCommand::Find);
        xFrmFind* find = view->findDialog();
        QVERIFY(find && find->isVisible());
        QCOMPARE(find->windowTitle(), QStringLiteral("Taliko会话内容查找"));
        QVERIFY(find->fromStartChoice()->isChecked());
        QVERIFY(find->wrapBox()->isChecked());

        find->find();
        QCOMPARE(find->statusText(), QStringLiteral("请输入要查找的字符！"));

        QScrollBar* v = view->display()->verticalScrollBar();
        const int visible = view->display()->viewport()->height() / view->lineHeight();
        find->textBox()->setEditText(QStringLiteral("needle"));
        for (int line : {3, 150}) {
            find->find();
            QCOMPARE(find->statusText(), QStringLiteral("已找到，再次查询将查询下一个。"));
            QVERIFY(find->nextChoice()->isChecked());
            QCOMPARE(view->selectedText(), std::u16string(u"Needle"));
            QVERIFY2(v->value() <= line && line < v->value() + visible, qPrintable(QString::number(v->value())));
        }
        find->find();
        QCOMPARE(find->statusText(), QStringLiteral("未找到！再次点查询将从头开始。"));
        QVERIFY(find->fromStartChoice()->isChecked());
        find->find();
        QVERIFY(v->value() <= 3);
        QCOMPARE(find->textBox()->count(), 1);  // the same text is kept once in the history

        // Case respected: "needle" is not there.
        find->matchCaseBox()->setChecked(true);
        find->fromStartChoice()->setChecked(true);
        find->find();
        QCOMPARE(find->statusText(), QStringLiteral("未找到！再次点查询将从头开始。"));
        // A new text goes on top of the history and searches from the top.
        find->textBox()->setEditText(QStringLiteral("hay 199"));
        QVERIFY(find->fromStartChoice()->isChecked());
        find->find();
        QCOMPARE(find->textBox()->itemText(0), QStringLiteral("hay 199"));
        QCOMPARE(view->selectedText(), std::u16string(u"hay 199"));
    }

    void aRepaintThatFindsAChunkInProgressShowsDots() {
        // The display repaints while the connection thread is inside a chunk: "........" stands
        // for the status text until a repaint finds the screen free again.
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        struct Holding : xTermScreenObserver {
            std::promise<void> inside, release;
            bool first = true;
            void realTimeLine(const std::u16string&) override {
                if (!first) return;
                first = false;
                inside.set_value();
                release.get_future().wait();
            }
        } holding;
        auto& core = view->session().core();
        xSessionWindowSettings options = core.settings();
        options.term.realTimeTriggers = true;  // the screen reports each piece to its observer
        core.applySettings(options);
        core.screen().setObserver(&holding);
        const QString status = view->statusText();
        std::thread chunk([&] { core.receiveChunk("text", 4, 4096); });
        holding.inside.get_future().wait();
        view->refresh();
        QCOMPARE(view->shownStatusText(), QStringLiteral("........"));
        QCOMPARE(view->statusText(), status);
        holding.release.set_value();
        chunk.join();
        QTRY_COMPARE(view->shownStatusText(), status);
        core.screen().setObserver(nullptr);
    }

    void theLogCommandsAreCheckedWhileTheirFilesAreOpen() {
        QTemporaryDir dir;
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        QAction* sessionLog = toolbarCommand(QStringLiteral("会话日志"));
        QAction* rawLog = toolbarCommand(QStringLiteral("原始数据日志"));
        QVERIFY(sessionLog && rawLog);
        QCOMPARE(rawLog->toolTip(), QStringLiteral("记录会话日志\n原始数据日志"));
        QVERIFY(!sessionLog->isChecked());

        const std::u16string path = U16s(dir.path()) + u"/会话.txt";
        prompter_->savePaths = {path};
        QMenu menu;
        view->fillContextMenu(menu);
        for (QAction* a : menu.actions()) {
            if (a->text() == QStringLiteral("会话日志")) a->trigger();
        }
        QVERIFY(view->isLogOpen(xLogKind::Session));
        QTRY_VERIFY(sessionLog->isChecked());
        QMenu again;
        view->fillContextMenu(again);
        bool checkedInMenu = false;
        for (QAction* a : again.actions()) checkedInMenu |= a->text() == QStringLiteral("会话日志") && a->isChecked();
        QVERIFY(checkedInMenu);

        // A raw log on a full disk: closed at the first write, unchecked, said once.
        prompter_->savePaths = {u"/dev/full"};
        rawLog->trigger();
        QVERIFY(rawLog->isChecked());
        Receive(*view, "line\r\n");
        QTRY_VERIFY(!rawLog->isChecked());
        QVERIFY(!view->isLogOpen(xLogKind::Raw));
        QTRY_COMPARE(prompter_->last(), LogWriteFailedMessage(u"/dev/full"));
        Receive(*view, "next\r\n");
        QTest::qWait(50);
        QCOMPARE(prompter_->seen.size(), std::size_t(1));
        QVERIFY(sessionLog->isChecked());

        sessionLog->trigger();
        QVERIFY(!view->isLogOpen(xLogKind::Session));
        QVERIFY(!sessionLog->isChecked());
        QFile file(Qs(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("line\nnext\n"));
    }
};

QTEST_MAIN(SelectionTest)
#include "selection_test.moc"
