// The session manager pane: its context menu, keys, double click, in-place rename, drag and drop,
// the import dialog, and the main frame's use of it (opening sessions, the quick-connect search).
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QMimeData>
#include <QDockWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QHeaderView>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>

#include "../support/scripted_prompter.h"
#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"
#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/app/taliko_app.h"
#include "gui/qt_text.h"
#include "gui/sessions/file_view.h"
#include "gui/sessions/import_dialog.h"
#include "gui/terminal/talikoview.h"
#include "settings/session_info.h"

namespace {

// Exercises the session pane against session files in a temporary folder. A test writes files with
// session(), builds a CFileView that lists them, sends it menu commands, keys, mouse or drop
// events, and then compares the disk, the tree items, the prompter's texts and the opener's
// record. Requests to open go to the recording opener, which notes the path with "connect" or
// "options" and opens no window. Files written after the view exists need a refresh before the
// tree has items for them. The last two tests run the pane inside the main frame.
struct RecordingOpener : xSessionOpener {
    QStringList opened;  // "path connect"
    bool OpenSessionFile(const std::u16string& path, const std::u16string&, const std::u16string&,
                         const std::u16string&, bool connect) override {
        opened << Qs(path) + (connect ? QStringLiteral(" connect") : QStringLiteral(" options"));
        return true;
    }
};

QStringList ActionTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions()) {
        if (!a->isSeparator()) texts << a->text();
    }
    return texts;
}

// What a drop delivers: the drag enters the control, moves over the target and is dropped there.
void Drop(CViewTree* tree, QPoint at, QMimeData& mime, Qt::KeyboardModifiers modifiers) {
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, modifiers);
    // Events go to the viewport, where an item view receives its drags, and the positions are
    // viewport coordinates as well. sendEvent delivers at once, so the events and the caller's
    // mime data may live on the stack.
    QApplication::sendEvent(tree->viewport(), &enter);
    QDragMoveEvent move(at, actions, &mime, Qt::LeftButton, modifiers);
    QApplication::sendEvent(tree->viewport(), &move);
    QDropEvent drop(QPointF(at), actions, &mime, Qt::LeftButton, modifiers);
    QApplication::sendEvent(tree->viewport(), &drop);
}

// Matches the whole text, with the & of the shortcut and any trailing blank. Callers use the
// result without testing it, so the text given must be one the menu has.
QAction* MenuAction(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

}  // namespace

// init gives each test its own folder. Views from makeView are locals of a test, so they are
// destroyed before the members they borrow, the prompter and the opener.
class FileViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    std::u16string root_;
    ScriptedPrompter prompter_;
    RecordingOpener opener_;

    // Writes a small SSH session on port 22. rel is relative to the 会话 folder and carries the
    // extension in the letter case wanted: "f/s.XML" makes the folder f and the file s.XML in it.
    // Apart from the name only the address varies, which lets a test tell files apart by it.
    void session(const std::u16string& rel, const std::u16string& ip = u"10.0.0.1") {
        const std::u16string path = root_ + u"/会话/" + rel;
        QVERIFY(MakeFolders(path.substr(0, path.rfind(u'/'))));
        QVERIFY(WriteFileAtomically(
            path, ToGbk(u"<会话配置><连接配置><协议>SSH</协议><IP>" + ip + u"</IP><PORT>22</PORT></连接配置></会话配置>")));
    }
    bool exists(const std::u16string& rel) { return FileExists(root_ + u"/会话/" + rel); }
    std::unique_ptr<CFileView> makeView() {
        auto view = std::make_unique<CFileView>(root_, prompter_);
        view->sessionTree().SetOpener(&opener_);
        view->resize(300, 400);
        // Shown and exposed before use, because the tests rely on laid-out item rectangles and on
        // keyboard focus.
        view->show();
        // QVERIFY returns without a value, which would not compile in a function that has a
        // result; the lambda gives it a void function to leave. After a failure the view is still
        // returned.
        [&] { QVERIFY(QTest::qWaitForWindowExposed(view.get())); }();
        return view;
    }
    // Gives viewport coordinates, as the mouse and drop events need. The item must exist and be
    // visible, so the folders above it have to be open.
    QPoint centre(CFileView& view, const QString& path) {
        return view.treeControl()->visualItemRect(view.itemFor(path)).center();
    }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        root_ = U16s(dir_->path());
        prompter_.seen.clear();
        prompter_.answers.clear();
        opener_.opened.clear();
        // Statics outlive a test, so settings from an earlier one would otherwise carry over.
        xSessionInfo::ResetStatics();
    }

    void contextMenuHasTheCommandsInOrder() {
        session(u"a.XML");
        auto view = makeView();
        view->sessionTree().Select(u"会话");
        // The caller owns the menu. It is built anew after the selection changes or something is
        // copied, and the checks look at the new one.
        std::unique_ptr<QMenu> menu(view->buildContextMenu(nullptr));
        QCOMPARE(ActionTexts(menu.get()),
                 (QStringList{u"连接(&T)"_qs, u"刷新(F5)...."_qs, u"新建目录(&N) "_qs, u"删除(&D) "_qs, u"重新命名(&R)"_qs,
                              u"粘贴(&V)"_qs, u"复制(&C)"_qs, u"剪切(&X)"_qs, u"导入其它会话文件"_qs,
                              u"编辑选项(&P)..."_qs, u"打开会话文件夹"_qs}));
        QVERIFY(!MenuAction(menu.get(), u"粘贴(&V)"_qs)->isEnabled());
        QVERIFY(!MenuAction(menu.get(), u"重新命名(&R)"_qs)->isEnabled());  // the root item
        // Copy a session, then paste is offered and makes a numbered copy.
        view->sessionTree().Select(u"会话/a");
        menu.reset(view->buildContextMenu(nullptr));
        MenuAction(menu.get(), u"复制(&C)"_qs)->trigger();
        menu.reset(view->buildContextMenu(nullptr));
        QVERIFY(MenuAction(menu.get(), u"重新命名(&R)"_qs)->isEnabled());
        QAction* paste = MenuAction(menu.get(), u"粘贴(&V)"_qs);
        QVERIFY(paste->isEnabled());
        paste->trigger();
        // Pasted beside its own source, the copy finds the name a taken and becomes a(0).
        QVERIFY(exists(u"a(0).XML"));
        QVERIFY(view->itemFor(u"会话/a(0)"_qs));
        QCOMPARE(view->treeControl()->currentItem(), view->itemFor(u"会话/a(0)"_qs));
        // Importing needs a folder.
        menu.reset(view->buildContextMenu(nullptr));
        // The paste left the session a(0) selected, and a session is no folder, so the import is
        // refused with a message.
        MenuAction(menu.get(), u"导入其它会话文件"_qs)->trigger();
        QCOMPARE(prompter_.last(), u"请选择一个目录再导入。");
    }

    void keysOpenDeleteAndRefresh() {
        session(u"机房/x.xml", u"192.168.3.4");
        auto view = makeView();
        CViewTree* tree = view->treeControl();
        tree->setFocus();
        tree->setCurrentItem(view->itemFor(u"会话/机房/x"_qs));
        QCOMPARE(view->summaryText(), u"名称:x\n协议:SSH\n地址:192.168.3.4\n端口:22"_qs);
        QTest::keyClick(tree, Qt::Key_Return);
        QCOMPARE(opener_.opened, QStringList{Qs(root_) + u"/会话/机房/x.xml connect"_qs});
        // F5 shows what appeared on disk, keeping the selection.
        session(u"机房/y.XML");
        // Checked before F5 to show that the new file is not in the tree yet, so it is the refresh
        // that adds y.
        QVERIFY(!view->itemFor(u"会话/机房/y"_qs));
        QTest::keyClick(tree, Qt::Key_F5);
        QVERIFY(view->itemFor(u"会话/机房/y"_qs));
        QCOMPARE(CViewTree::PathOf(tree->currentItem()), u"会话/机房/x"_qs);
        prompter_.answers = {xAnswer::Yes};
        QTest::keyClick(tree, Qt::Key_Delete);
        QCOMPARE(prompter_.last(), u"是否确定要删除会话文件:\n会话/机房/x");
        QVERIFY(!exists(u"机房/x.xml"));
        QVERIFY(!view->itemFor(u"会话/机房/x"_qs));
        // After the deletion the parent folder is selected, although y is still there beside the
        // deleted item.
        QCOMPARE(CViewTree::PathOf(tree->currentItem()), u"会话/机房"_qs);
    }

    // Names that differ only in letter case (or only in the case of ".xml"): each item of the
    // control shows, opens and deletes the file it was listed from.
    void caseTwinsActOnTheirOwnFile() {
        // These are four distinct files only on a file system that tells letter case apart. Each
        // has its own address, so the summary shows which file an item really reads.
        const std::map<QString, std::u16string> files = {
            {u"a.xml"_qs, u"10.0.0.1"}, {u"A.XML"_qs, u"10.0.0.2"}, {u"b.xml"_qs, u"10.0.0.3"}, {u"b.XML"_qs, u"10.0.0.4"}};
        for (const auto& [name, ip] : files) session(u"dup/" + U16s(name), ip);
        auto view = makeView();
        CViewTree* tree = view->treeControl();
        tree->setFocus();
        QTreeWidgetItem* folder = view->itemFor(u"会话/dup"_qs);
        QCOMPARE(folder->childCount(), 4);
        std::map<QString, QTreeWidgetItem*> byFile;
        for (int i = 0; i < folder->childCount(); ++i) {
            QTreeWidgetItem* item = folder->child(i);
            // KeyOf keeps the file name with its extension, while PathOf drops the extension and
            // would give b.xml and b.XML the same path. The part after the last slash is the key
            // into files.
            const QString name = CViewTree::KeyOf(item).section(u'/', -1);
            byFile[name] = item;
            tree->setCurrentItem(item);
            QVERIFY2(view->summaryText().contains(Qs(files.at(name))), qPrintable(name));
        }
        tree->setCurrentItem(byFile.at(u"b.XML"_qs));
        QTest::keyClick(tree, Qt::Key_Return);
        QCOMPARE(opener_.opened, QStringList{Qs(root_) + u"/会话/dup/b.XML connect"_qs});
        tree->setCurrentItem(byFile.at(u"a.xml"_qs));
        prompter_.answers = {xAnswer::Yes};
        QTest::keyClick(tree, Qt::Key_Delete);
        // The question names the session without its extension, so the checks on disk below are
        // what show which file went.
        QCOMPARE(prompter_.last(), u"是否确定要删除会话文件:\n会话/dup/a");
        QVERIFY(!exists(u"dup/a.xml"));
        QVERIFY(exists(u"dup/A.XML"));
        QVERIFY(exists(u"dup/b.xml"));
        QVERIFY(exists(u"dup/b.XML"));
    }

    void doubleClickOpensSessionsOnly() {
        session(u"f/s.XML");
        auto view = makeView();
        CViewTree* tree = view->treeControl();
        // A double click is a click followed by the double-click event. The folder's come first
        // (closing and opening it again): had they asked to open anything, that would be listed first.
        for (const QString& path : {u"会话/f"_qs, u"会话/f"_qs, u"会话/f/s"_qs}) {
            // The position is computed again for each event, since opening or closing a folder
            // moves or hides the items below it.
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, centre(*view, path));
            QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, centre(*view, path));
        }
        QTRY_COMPARE(opener_.opened, QStringList{Qs(root_) + u"/会话/f/s.XML connect"_qs});
        // Two double clicks toggled the folder twice, which leaves it open.
        QVERIFY(view->itemFor(u"会话/f"_qs)->isExpanded());
    }

    void aLongSessionNameShowsWhole() {
        const std::u16string name = u"机房一号楼三层网络设备管理交换机核心区域备用线路SSH2会话";
        session(name + u".XML");
        auto view = makeView();
        view->resize(200, 400);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        CViewTree* tree = view->treeControl();
        QTreeWidgetItem* item = view->itemFor(u"会话/"_qs + Qs(name));
        QVERIFY(item);
        // The column takes the whole name; the pane scrolls sideways to it.
        QTRY_VERIFY(tree->header()->sectionSize(0) >= tree->fontMetrics().horizontalAdvance(Qs(name)));
        QVERIFY(tree->horizontalScrollBar()->maximum() > 0);
    }

    void renameInPlaceGoesThroughTheNameCheck() {
        session(u"a.XML");
        auto view = makeView();
        CViewTree* tree = view->treeControl();
        // The order matters: the refused name leaves a in place for the second case, which renames
        // it to b.
        struct Case {
            QString typed;
            bool renamed;
        } cases[] = {{u"../x"_qs, false}, {u"b"_qs, true}};
        QString current = u"会话/a"_qs;
        for (const Case& c : cases) {
            tree->setCurrentItem(view->itemFor(current));
            view->Rename();
            // The item editor is a child of the viewport, created when an edit starts.
            auto* edit = tree->viewport()->findChild<QLineEdit*>();
            QVERIFY(edit);
            edit->selectAll();
            QTest::keyClicks(edit, c.typed);
            QTest::keyClick(edit, Qt::Key_Return);
            if (c.renamed) {
                QTRY_VERIFY(view->itemFor(u"会话/"_qs + c.typed));
                current = u"会话/"_qs + c.typed;
                QVERIFY(exists(U16s(c.typed) + u".XML"));
            } else {
                QTRY_COMPARE(prompter_.last(), u"没有成功改名:a->" + U16s(c.typed));
                QTRY_COMPARE(view->itemFor(current)->text(0), u"a"_qs);
                QVERIFY(exists(u"a.XML"));
            }
        }
        // The Enter that ends an edit belongs to the edit: nothing was opened.
        QTest::qWait(50);
        QCOMPARE(opener_.opened, QStringList());
        // While a name is edited the pane's keys wait: F5 does not end the edit by a refresh.
        tree->setCurrentItem(view->itemFor(current));
        view->Rename();
        // The view may delete the editor once editing ends. QPointer turns null then, and the
        // check after Escape accepts that as well as a hidden editor.
        QPointer<QLineEdit> edit = tree->viewport()->findChild<QLineEdit*>();
        QVERIFY(edit);
        QTest::keyClick(edit, Qt::Key_F5);
        QTest::qWait(50);
        QVERIFY(edit && edit->isVisible());
        QTest::keyClick(edit, Qt::Key_Escape);
        QTRY_VERIFY(!edit || !edit->isVisible());
        QCOMPARE(opener_.opened, QStringList());
        // The root item is not editable.
        tree->setCurrentItem(view->itemFor(u"会话"_qs));
        view->Rename();
        // Passes with no editor, or with one left over from the edits above and hidden.
        QVERIFY(!tree->viewport()->findChild<QLineEdit*>() || !tree->viewport()->findChild<QLineEdit*>()->isVisible());
    }

    void dropMovesAndCtrlDropCopies() {
        session(u"a.XML");
        session(u"t/other.XML");
        auto view = makeView();
        CViewTree* tree = view->treeControl();
        struct Case {
            Qt::KeyboardModifiers modifiers;
            const char16_t* source;
            const char16_t* target;
            // For the copy this file must appear; for the refused move it is the numbered name
            // that must not appear.
            const char16_t* expectedFile;
            bool sourceStays;
        } cases[] = {
            {Qt::ControlModifier, u"会话/a", u"会话/t/other", u"t/a.XML", true},  // a copy, next to "other"
            {Qt::NoModifier, u"会话/a", u"会话/t", u"t/a(0).XML", false},         // a move, never replacing t/a
        };
        // The second case depends on the first: the copy has put a.XML into t, and that file is
        // what makes the move fail.
        for (const Case& c : cases) {
            // The pane is told of the source before the events arrive, and the mime data carries
            // the same path in UTF-8.
            view->beginDrag(Qs(c.source));
            QMimeData mime;
            mime.setData(QString::fromLatin1(kSessionItemMime), Qs(c.source).toUtf8());
            Drop(tree, centre(*view, Qs(c.target)), mime, c.modifiers);
            if (c.sourceStays) {
                // Waits, because the drop may be carried out after its event has returned.
                QTRY_VERIFY(exists(c.expectedFile));
                QVERIFY(exists(u"a.XML"));
            } else {
                // The move is refused: t/a.XML exists. Both files stay.
                QTRY_COMPARE(prompter_.last(), u"移动失败。");
                QVERIFY(exists(u"a.XML"));
                QVERIFY(exists(u"t/a.XML"));
                QVERIFY(!exists(c.expectedFile));
            }
        }
        // A move onto a session item of another folder goes into that folder.
        prompter_.seen.clear();
        view->beginDrag(u"会话/t/a"_qs);
        QMimeData mime;
        mime.setData(QString::fromLatin1(kSessionItemMime), QByteArray("会话/t/a"));
        session(u"u/s.XML");
        // Brings u and s into the tree, since centre needs an item to aim at.
        view->Refresh();
        Drop(tree, centre(*view, u"会话/u/s"_qs), mime, Qt::NoModifier);
        QTRY_VERIFY(exists(u"u/a.XML"));
        QVERIFY(!exists(u"t/a.XML"));
        // The list was cleared before this drop, so an empty one means that the move raised no
        // question and no message.
        QVERIFY(prompter_.seen.empty());
        QCOMPARE(CViewTree::PathOf(tree->currentItem()), u"会话/u/a"_qs);
    }

    void importDialogLogsAndFillsAFreshFolder() {
        QTemporaryDir source;
        auto write = [&](const QString& name, const std::string& bytes) {
            QVERIFY(WriteFileAtomically(U16s(source.path() + u"/"_qs + name), bytes));
        };
        write(u"one.ini"_qs, "S:\"Protocol Name\"=SSH2\r\nS:\"Hostname\"=h1\r\nD:\"[SSH2] Port\"=00000016\r\n");
        write(u"two.ini"_qs, "S:\"Protocol Name\"=RDP\r\n");
        auto view = makeView();
        view->sessionTree().Select(u"会话");
        // Works on the view's own tree, so imported sessions show up in the view and the selected
        // folder decides where they go.
        xFrmImport dialog(view->sessionTree(), prompter_);
        QCOMPARE(dialog.windowTitle(), u"会话导入"_qs);
        QVERIFY(dialog.includeSubfolders()->isChecked());
        QVERIFY(!dialog.confirmEach()->isChecked());
        dialog.folderPath()->setText(source.path());
        QTest::mouseClick(dialog.importFolderButton(), Qt::LeftButton);
        QStringList lines = dialog.logText().split(u'\n');
        // One line for each of the two files and the closing line. The file lines are searched for
        // rather than compared by position, so the order in which the folder is read does not
        // matter.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.last(), u"导入完成。"_qs);
        QVERIFY(lines.contains(source.path() + u"/one.ini 已导入。"_qs));
        QVERIFY(lines.contains(source.path() + u"/two.ini 协议:RDP 不支持"_qs));
        QVERIFY(view->itemFor(u"会话/_导入的会话/one"_qs));
        QCOMPARE(CViewTree::PathOf(view->treeControl()->currentItem()), u"会话/_导入的会话"_qs);
        // The file button: the log starts again; the new folder is made inside the selected one.
        dialog.filePath()->setText(source.path() + u"/one.ini"_qs);
        QTest::mouseClick(dialog.importFileButton(), Qt::LeftButton);
        QCOMPARE(dialog.logText(), source.path() + u"/one.ini 已导入。\n导入完成。"_qs);
        // The folder name appears twice because the first import left its new folder selected and
        // the second one started from there. The imported file ends in .xml in small letters.
        QVERIFY(exists(u"_导入的会话/_导入的会话/one.xml"));
    }

    void mainFrameOpensFromTheTreeAndFindsFromTheBar() {
        session(u"机房/核心.XML", u"192.168.9.9");
        session(u"b.XML", u"10.1.1.1");
        CMainFrame frame(nullptr, &prompter_, root_);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        CFileView* view = frame.fileView();
        QVERIFY(view);
        // Typing in the address field searches live after a pause, without questions.
        frame.quickAddress()->setFocus();
        QTest::keyClicks(frame.quickAddress(), u"192.168.9"_qs);
        QTRY_COMPARE(CViewTree::PathOf(view->treeControl()->currentItem()), u"会话/机房/核心"_qs);
        QVERIFY(prompter_.seen.empty());
        // F3 past the last match asks to start again.
        prompter_.answers = {xAnswer::Yes};
        // There is a single match, so after the Yes the search goes round and ends on the same
        // item.
        frame.FindNext();
        QCOMPARE(prompter_.last(), u"未找到会话，是否从头开始？");
        QCOMPARE(CViewTree::PathOf(view->treeControl()->currentItem()), u"会话/机房/核心"_qs);
        // Opening from the tree: the window carries the file's place, and its name is the session's.
        view->sessionTree().SetOpener(nullptr);
        frame.fileView()->sessionTree().SetOpener(nullptr);
        // The values are the file, the data root, the folder's path in the tree and the session
        // name; the checks below read the folder and the name back.
        CChildFrame* child = frame.OpenSessionFile(root_ + u"/会话/机房/核心.XML", root_, u"会话/机房", u"核心", false);
        QVERIFY(child);
        const xSessionInfo& s = child->view()->settings();
        QCOMPARE(s.Subfolder(), std::u16string(u"会话/机房"));
        QCOMPARE(s.GetValue(u"会话配置/连接配置/会话名称"), std::u16string(u"核心"));
        QVERIFY(!s.IsModified());
        QTRY_COMPARE(child->windowTitle(), u"-核心"_qs);
        // The "会话属性" window shows the selected session's summary.
        auto* propertiesDock = frame.findChild<QDockWidget*>(u"sessionProperties"_qs);
        QVERIFY(propertiesDock);
        auto* properties = propertiesDock->findChild<QPlainTextEdit*>();
        QVERIFY(properties);
        QCOMPARE(properties->toPlainText(), u"名称:核心\n协议:SSH\n地址:192.168.9.9\n端口:22"_qs);
        // Lets the window close without a question when the frame is destroyed at the end of the
        // test. The modified flag is cleared last, after the setting was changed.
        child->view()->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
        child->view()->settings().SetModified(false);
    }

    // The program reserves new session files in the pane's tree: a new session goes into the
    // selected folder and is selected there.
    void aNewSessionIsSavedIntoTheSelectedFolder() {
        session(u"机房/x.XML");
        xAppOptions o;
        o.prompter = &prompter_;
        o.dataRoot = root_;
        // Without this InitInstance would wait on the modal agreement page, as nothing is accepted
        // in a fresh folder and no step is arranged to answer it.
        o.skipAgreementGate = true;
        CTalikoApp app(o);
        QVERIFY(app.InitInstance());
        CFileView* view = app.mainFrame()->fileView();
        // Selected before NewSession, because the selection decides the folder of the new file.
        view->sessionTree().Select(u"会话/机房");
        CChildFrame* child = app.mainFrame()->NewSession();
        xSessionInfo& s = child->view()->settings();
        s.SetValue(u"会话配置/连接配置/IP", u"10.2.2.2");
        s.SetValue(u"会话配置/连接配置/会话名称", u"新会话");
        QVERIFY(s.Save(false).ok);
        QVERIFY(exists(u"机房/新会话.XML"));
        QCOMPARE(CViewTree::PathOf(view->treeControl()->currentItem()), u"会话/机房/新会话"_qs);
        s.SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
        s.SetModified(false);
    }
};

QTEST_MAIN(FileViewTest)
#include "file_view_test.moc"
