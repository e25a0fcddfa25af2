// The session manager pane (CFileView) with its tree control (CViewTree) and the "会话属性"
// window that shows the selected session's summary.
//
// The pane owns the session tree (xSessionTree, sessions/session_tree.h), which does every
// operation on disk and keeps the selection and the clipboard source; the tree control only shows
// it and is rebuilt after every change. Commands: the context menu in its order and texts, Enter
// (open and connect), Delete, F5 (refresh), a double click on a session (opened 15 ms later, after
// the control's own handling), in-place rename (the root item is not editable), drag and drop
// (Ctrl copies). The pane is also the quick-connect bar's session finder. User-interface thread.
#pragma once

#include <QPlainTextEdit>
#include <QHash>
#include <QPointer>
#include <QTreeWidget>

#include <chrono>
#include <memory>
#include <string>

#include "gui/app/main_frame.h"
#include "sessions/session_tree.h"

class QMenu;
class xPrompter;

// The MIME type of a dragged tree item: its path.
inline const char* const kSessionItemMime = "application/x-taliko-session-item";

class CViewTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit CViewTree(QWidget* parent = nullptr);
    // The path of an item (the texts from "会话" down, joined with "/").
    static QString PathOf(const QTreeWidgetItem* item);
    // The item's key in the session tree (xSessionTree::KeyOf): what the pane's commands act on.
    static QString KeyOf(const QTreeWidgetItem* item);

signals:
    void openRequested(bool connect);
    void deleteRequested();
    void refreshRequested();
    void dragStarted(const QString& path);
    // A drop on the item `targetPath`; `copy` when Ctrl was held.
    void dropped(const QString& targetPath, bool copy);
    void renamed(const QString& path, const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

class CFileView : public QWidget, public xSessionFinder {
    Q_OBJECT
public:
    CFileView(std::u16string root, xPrompter& prompter, QWidget* parent = nullptr);
    ~CFileView() override;

    xSessionTree& sessionTree() { return tree_; }
    CViewTree* treeControl() const { return view_; }
    // The item shown for `path` (ignoring case), or null.
    QTreeWidgetItem* itemFor(const QString& path) const;
    // The context menu for the selected item: the commands in their order, paste enabled only
    // with a source, rename not for the root item.
    QMenu* buildContextMenu(QWidget* parent);
    // The read-only "会话属性" window; it follows the selection.
    QPlainTextEdit* propertiesWindow(QWidget* parent);
    QString summaryText() const { return summary_; }

    // Commands.
    void Refresh();
    void NewFolder();
    void Rename();
    void Import();
    // Starts a drag from `path` as the control does (tests start it here).
    void beginDrag(const QString& path);

    // xSessionFinder. The live search runs in slices between the window's events (a large library
    // never holds the window up); it answers false while it goes on, and the match is selected
    // when it is found. A new search or a reload ends the one before.
    bool FindLive(const std::u16string& text) override;
    bool FindNext(const std::u16string& text) override {
        search_.reset();
        return tree_.FindSession(text, false);
    }

signals:
    void summaryChanged(const QString& text);

private:
    void rebuild();
    void followSelection();
    // One slice of the live search, ending after `budget`.
    void searchSlice(std::chrono::steady_clock::duration budget);
    void currentChanged(QTreeWidgetItem* item);
    void updateSummary();

    xSessionTree tree_;
    xPrompter& prompter_;
    CViewTree* view_ = nullptr;
    QPointer<QPlainTextEdit> properties_;
    QString summary_;
    QHash<QString, QTreeWidgetItem*> byKey_;
    std::unique_ptr<xSessionSearch> search_;
    bool rebuilding_ = false;
    bool selectingFromView_ = false;
};
