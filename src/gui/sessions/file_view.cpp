#include "gui/sessions/file_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "base/prompter.h"
#include "base/file_names.h"
#include "base/text.h"
#include "gui/qt_text.h"
#include "gui/sessions/import_dialog.h"

namespace {

constexpr int kPathRole = Qt::UserRole + 1;
// The item's key in the session tree: its place on disk, which tells apart names that differ only
// in letter case.
constexpr int kKeyRole = Qt::UserRole + 2;
// The control finishes its own double-click handling before a session opens.
constexpr int kOpenDelayMs = 15;
// The live search gives the window back after this long, then goes on.
constexpr auto kSearchSlice = std::chrono::milliseconds(8);

// In-place editing hands the typed name to the pane; the pane renames on disk and rebuilds, so
// the item's text is never written here.
class xRenameDelegate : public QStyledItemDelegate {
public:
    explicit xRenameDelegate(CViewTree* tree) : QStyledItemDelegate(tree), tree_(tree) {}
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
        auto* edit = qobject_cast<QLineEdit*>(editor);
        if (!edit) return;
        const QString path = index.data(kKeyRole).toString();
        const QString text = edit->text();
        if (text == index.data(Qt::DisplayRole).toString()) return;
        QMetaObject::invokeMethod(tree_, [tree = tree_, path, text] { emit tree->renamed(path, text); },
                                  Qt::QueuedConnection);
    }

private:
    CViewTree* tree_;
};

// Watches the application's events while a drag runs and cancels it on a key other than Shift
// or Ctrl, or on a right or middle button press.
class xDragCanceller : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key != Qt::Key_Shift && key != Qt::Key_Control) QDrag::cancel();
        } else if (event->type() == QEvent::MouseButtonPress) {
            const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
            if (button == Qt::RightButton || button == Qt::MiddleButton) QDrag::cancel();
        }
        return false;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// CViewTree

CViewTree::CViewTree(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    // Every row is one line of text with an icon: the view need not measure each of a large
    // library's rows to place one.
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setItemDelegate(new xRenameDelegate(this));
    // A long session name is shown whole: the column is as wide as its longest name and the pane
    // scrolls sideways.
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

QString CViewTree::PathOf(const QTreeWidgetItem* item) { return item ? item->data(0, kPathRole).toString() : QString(); }

QString CViewTree::KeyOf(const QTreeWidgetItem* item) { return item ? item->data(0, kKeyRole).toString() : QString(); }

void CViewTree::keyPressEvent(QKeyEvent* event) {
    // While a name is edited in place the pane's own keys wait: the Enter that ends the edit (the
    // editor lets it through) must not open the session too.
    if (state() == QAbstractItemView::EditingState) {
        QTreeWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: emit openRequested(true); return;
        case Qt::Key_Delete: emit deleteRequested(); return;
        case Qt::Key_F5: emit refreshRequested(); return;
        default: QTreeWidget::keyPressEvent(event);
    }
}

void CViewTree::startDrag(Qt::DropActions) {
    QTreeWidgetItem* item = currentItem();
    if (!item || !item->parent()) return;  // the root item stays
    const QString path = KeyOf(item);
    emit dragStarted(path);
    item->setExpanded(false);
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kSessionItemMime), path.toUtf8());
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    // Any key but Shift and Ctrl, and the right or middle button, cancel the drag. The watcher goes
    // in once the drag's own event loop runs, so it sees the events before the drag does.
    xDragCanceller canceller;
    QTimer::singleShot(0, &canceller, [&canceller] { qApp->installEventFilter(&canceller); });
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}

void CViewTree::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(QString::fromLatin1(kSessionItemMime))) event->acceptProposedAction();
    else event->ignore();
}

void CViewTree::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData()->hasFormat(QString::fromLatin1(kSessionItemMime))) {
        event->ignore();
        return;
    }
    QTreeWidgetItem* item = itemAt(event->position().toPoint());
    if (!item) {
        event->ignore();
        return;
    }
    // The item under the pointer is highlighted; a folder opens.
    setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    viewport()->update();
    if (item->childCount() > 0) item->setExpanded(true);
    event->setDropAction((event->modifiers() & Qt::ControlModifier) ? Qt::CopyAction : Qt::MoveAction);
    event->accept();
}

void CViewTree::dropEvent(QDropEvent* event) {
    QTreeWidgetItem* item = itemAt(event->position().toPoint());
    if (!item || !event->mimeData()->hasFormat(QString::fromLatin1(kSessionItemMime))) {
        event->ignore();
        return;
    }
    const bool copy = event->modifiers() & Qt::ControlModifier;
    // The pane moves or copies on disk and rebuilds the control; nothing is moved here.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    const QString target = KeyOf(item);
    QMetaObject::invokeMethod(this, [this, target, copy] { emit dropped(target, copy); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// CFileView

CFileView::CFileView(std::u16string root, xPrompter& prompter, QWidget* parent)
    : QWidget(parent), tree_(std::move(root), prompter), prompter_(prompter) {
    view_ = new CViewTree(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);

    tree_.SetFolderBrowser([](const std::u16string& folder) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(Qs(folder)));
    });
    tree_.SetChanged([this] {
        if (selectingFromView_) {
            updateSummary();
            return;
        }
        rebuild();
    });
    tree_.SetSelectionChanged([this] {
        if (selectingFromView_) updateSummary();
        else followSelection();
    });

    connect(view_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) { currentChanged(item); });
    connect(view_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (!item || item->data(0, Qt::UserRole).toBool()) return;  // folders: the control expands them
        const QString path = CViewTree::KeyOf(item);
        QTimer::singleShot(kOpenDelayMs, this, [this, path] { tree_.OpenSession(U16s(path), true); });
    });
    connect(view_, &CViewTree::openRequested, this, [this](bool connect) {
        QTreeWidgetItem* item = view_->currentItem();
        if (item && item->data(0, Qt::UserRole).toBool()) item->setExpanded(true);
        else tree_.OpenSelected(connect);
    });
    connect(view_, &CViewTree::deleteRequested, this, [this] { tree_.DeleteSelected(); });
    connect(view_, &CViewTree::refreshRequested, this, [this] { Refresh(); });
    connect(view_, &CViewTree::dragStarted, this, [this](const QString& path) { beginDrag(path); });
    connect(view_, &CViewTree::dropped, this, [this](const QString& target, bool copy) {
        if (tree_.HasSource()) tree_.Transfer(tree_.SourceKey(), U16s(target), !copy);
    });
    connect(view_, &CViewTree::renamed, this, [this](const QString& path, const QString& text) {
        if (!tree_.Rename(U16s(path), U16s(text))) rebuild();  // the old text comes back
    });
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QTreeWidgetItem* item = view_->itemAt(pos)) view_->setCurrentItem(item);
        QMenu* menu = buildContextMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(view_->viewport()->mapToGlobal(pos));
    });
    rebuild();
}

CFileView::~CFileView() {
    tree_.SetChanged({});
    tree_.SetSelectionChanged({});
}

void CFileView::followSelection() {
    QTreeWidgetItem* item = byKey_.value(Qs(tree_.SelectedKey()));
    rebuilding_ = true;
    if (item) {
        view_->setCurrentItem(item);
        view_->scrollToItem(item);
    } else {
        view_->setCurrentItem(nullptr);
    }
    rebuilding_ = false;
    updateSummary();
}

bool CFileView::FindLive(const std::u16string& text) {
    // The first slice runs now; the listing of the items the search starts with counts against it.
    const auto start = std::chrono::steady_clock::now();
    search_ = std::make_unique<xSessionSearch>(tree_, text);
    const std::u16string before = tree_.SelectedKey();
    searchSlice(kSearchSlice - (std::chrono::steady_clock::now() - start));
    return tree_.SelectedKey() != before;
}

void CFileView::searchSlice(std::chrono::steady_clock::duration budget) {
    if (!search_) return;
    if (search_->Run(budget) != xSessionSearch::Result::Going) {
        search_.reset();
        return;
    }
    // The window's own events run before the next slice.
    QTimer::singleShot(0, this, [this, s = search_.get()] {
        if (search_.get() == s) searchSlice(kSearchSlice);
    });
}

void CFileView::rebuild() {
    rebuilding_ = true;
    search_.reset();
    byKey_.clear();
    view_->clear();
    QTreeWidgetItem* selected = nullptr;
    const QIcon folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon sessionIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
    const std::u16string selectedKey = tree_.SelectedKey();
    std::function<void(const xTreeItem&, QTreeWidgetItem*)> add = [&](const xTreeItem& item, QTreeWidgetItem* into) {
        auto* w = into ? new QTreeWidgetItem(into) : new QTreeWidgetItem(view_);
        const std::u16string key = xSessionTree::KeyOf(item);
        w->setText(0, Qs(DisplayName(item.text)));
        w->setData(0, kPathRole, Qs(xSessionTree::PathOf(item)));
        w->setData(0, kKeyRole, Qs(key));
        byKey_.insert(Qs(key), w);
        w->setData(0, Qt::UserRole, item.folder);
        w->setIcon(0, item.folder ? folderIcon : sessionIcon);
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
        if (!item.root) flags |= Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
        w->setFlags(flags);
        if (key == selectedKey) selected = w;
        for (const auto& child : item.children) add(*child, w);
    };
    add(tree_.Root(), nullptr);
    view_->expandAll();
    if (selected) {
        view_->setCurrentItem(selected);
        view_->scrollToItem(selected);
    }
    rebuilding_ = false;
    updateSummary();
}

QTreeWidgetItem* CFileView::itemFor(const QString& path) const {
    for (QTreeWidgetItemIterator it(view_); *it; ++it) {
        if (CViewTree::PathOf(*it).compare(path, Qt::CaseInsensitive) == 0) return *it;
    }
    return nullptr;
}

void CFileView::currentChanged(QTreeWidgetItem* item) {
    if (rebuilding_) return;
    selectingFromView_ = true;
    tree_.Select(U16s(CViewTree::KeyOf(item)));
    selectingFromView_ = false;
    updateSummary();
}

void CFileView::updateSummary() {
    QString text;
    if (xTreeItem* item = tree_.Selected(); item && !item->folder) {
        auto it = tree_.Summary(*item).find(u"MSG");
        if (it != tree_.Summary(*item).end()) text = Qs(it->second);
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    }
    if (text == summary_) return;
    summary_ = text;
    if (properties_) properties_->setPlainText(text);
    emit summaryChanged(text);
}

QPlainTextEdit* CFileView::propertiesWindow(QWidget* parent) {
    if (!properties_) {
        properties_ = new QPlainTextEdit(parent);
        properties_->setReadOnly(true);
        properties_->setPlainText(summary_);
    }
    return properties_;
}

QMenu* CFileView::buildContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    xTreeItem* sel = tree_.Selected();
    menu->addAction(QStringLiteral("连接(&T)"), this, [this] { tree_.OpenSelected(true); });
    menu->addAction(QStringLiteral("刷新(F5)...."), this, [this] { Refresh(); });
    menu->addAction(QStringLiteral("新建目录(&N) "), this, [this] { NewFolder(); });
    menu->addAction(QStringLiteral("删除(&D) "), this, [this] { tree_.DeleteSelected(); });
    QAction* rename = menu->addAction(QStringLiteral("重新命名(&R)"), this, [this] { Rename(); });
    rename->setEnabled(sel && !sel->root);
    QAction* paste = menu->addAction(QStringLiteral("粘贴(&V)"), this, [this] { tree_.Paste(); });
    paste->setEnabled(tree_.HasSource());
    menu->addAction(QStringLiteral("复制(&C)"), this, [this] { tree_.CopySelected(); });
    menu->addAction(QStringLiteral("剪切(&X)"), this, [this] { tree_.CutSelected(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("导入其它会话文件"), this, [this] { Import(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("编辑选项(&P)..."), this, [this] { tree_.OpenSelected(false); });
    menu->addAction(QStringLiteral("打开会话文件夹"), this, [this] { tree_.OpenFolderInBrowser(); });
    return menu;
}

void CFileView::Refresh() { tree_.Refresh(); }

void CFileView::NewFolder() {
    if (tree_.NewFolder().empty()) return;
    if (QTreeWidgetItem* item = view_->currentItem()) view_->editItem(item);
}

void CFileView::Rename() {
    QTreeWidgetItem* item = view_->currentItem();
    if (item && item->parent()) view_->editItem(item);
}

void CFileView::Import() {
    xTreeItem* sel = tree_.Selected();
    if (!sel || !sel->folder) {
        prompter_.Message(u"请选择一个目录再导入。");
        return;
    }
    xFrmImport dialog(tree_, prompter_, this);
    dialog.exec();
}

void CFileView::beginDrag(const QString& path) { tree_.SetDragSource(U16s(path)); }
