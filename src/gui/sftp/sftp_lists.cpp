// The SFTP window's two file lists: the model of the local folder, and the remote list with its
// drag and drop.
#include "gui/sftp/sftp_browser.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStackedWidget>
#include <QFileIconProvider>
#include <QFileSystemWatcher>
#include <QDateTime>
#include <QSet>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/text.h"
#include "gui/app/layout_state.h"
#include "gui/app/qt_prompter.h"
#include "gui/qt_text.h"
#include "gui/sftp/sftp_roles.h"
#include "gui/sftp/sftp_transfer_dialog.h"

// ---- the local folder

xLocalFolderModel::xLocalFolderModel(QObject* parent) : QAbstractTableModel(parent) {
    watcher_ = new QFileSystemWatcher(this);
    // Files made, removed or renamed in the folder show at once; a file that only grows is read
    // again by "刷新" and when a download into the folder ends.
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { refresh(); });
}

void xLocalFolderModel::setFolder(const QString& folder) {
    if (folder != folder_) {
        // The old watch goes before folder_ is overwritten; left in place, changes in the folder
        // just left would keep resetting the list of the new one. An empty path is neither watched
        // nor unwatched. folder_ must be set before refresh(), because read() takes the folder
        // from it.
        if (!folder_.isEmpty()) watcher_->removePath(folder_);
        folder_ = folder;
        if (!folder_.isEmpty()) watcher_->addPath(folder_);
    }
    refresh();
}

// A full reset: the views drop their selection and every index they hold, so row numbers from
// before the call mean nothing after it. read() leaves the entries in the order the disk gave
// them, hence order() before the reset ends.
void xLocalFolderModel::refresh() {
    beginResetModel();
    read();
    order();
    endResetModel();
}

void xLocalFolderModel::read() {
    entries_.clear();
    // An empty folder name gives an empty list; QDir would take it for the current directory.
    if (folder_.isEmpty()) return;
    const QFileInfoList list =
        QDir(folder_).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    entries_.reserve(static_cast<std::size_t>(list.size()));
    for (const QFileInfo& info : list) {
        Entry e;
        e.name = info.fileName();
        e.path = info.absoluteFilePath();
        e.dir = info.isDir();
        e.link = info.isSymLink();
        e.size = e.dir ? 0 : info.size();
        e.mtime = info.lastModified().toSecsSinceEpoch();
        // isDir() and exists() follow links, so a link to a folder counts as a folder and only a
        // link whose target is gone gets the shortcut type. Other files are named by their last
        // suffix: "a.tar.gz" becomes "GZ 文件", "Makefile" plain "文件".
        if (e.dir) e.type = QStringLiteral("文件夹");
        else if (e.link && !info.exists()) e.type = QStringLiteral("快捷方式");
        else if (!info.suffix().isEmpty()) e.type = info.suffix().toUpper() + QStringLiteral(" 文件");
        else e.type = QStringLiteral("文件");
        entries_.push_back(std::move(e));
    }
}

void xLocalFolderModel::order() {
    // Folders first, then the column's order; names break ties.
    const bool ascending = sortOrder_ == Qt::AscendingOrder;
    const int column = sortColumn_;
    std::stable_sort(entries_.begin(), entries_.end(), [ascending, column](const Entry& a, const Entry& b) {
        // Decided before the direction is looked at, so folders stay on top in descending order
        // too. Sizes 20 and 300 beside a folder sort descending as folder, 300, 20.
        if (a.dir != b.dir) return a.dir;
        int c = 0;
        switch (column) {
            case kSize: c = a.size < b.size ? -1 : a.size > b.size ? 1 : 0; break;
            case kType: c = a.type.compare(b.type, Qt::CaseInsensitive); break;
            case kDate: c = a.mtime < b.mtime ? -1 : a.mtime > b.mtime ? 1 : 0; break;
            default: break;
        }
        // Folders all have size 0, so a sort by size orders them by name here. The second,
        // case-sensitive comparison gives "A.txt" and "a.txt" a fixed order; the direction applies
        // to these ties as well.
        if (c == 0) c = a.name.compare(b.name, Qt::CaseInsensitive);
        if (c == 0) c = a.name.compare(b.name, Qt::CaseSensitive);
        return ascending ? c < 0 : c > 0;
    });
}

// Sorts in place and keeps selection and current row on their files, unlike refresh(). A column
// out of range, such as the -1 of a header without a sort column, leaves the present order alone.
void xLocalFolderModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= kColumns) return;
    emit layoutAboutToBeChanged();
    sortColumn_ = column;
    sortOrder_ = order;
    // Taken after layoutAboutToBeChanged, since views may create persistent indexes in answer to
    // that signal. The paths are saved before order() runs, because afterwards the same row
    // numbers stand for other entries. A file moving from row 2 to row 0 has its index mapped to
    // row 0, same column.
    const QModelIndexList before = persistentIndexList();
    std::vector<QString> paths;
    for (const QModelIndex& i : before) paths.push_back(filePath(i));
    this->order();
    QModelIndexList after;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const QModelIndex found = indexOf(paths[k]);
        after << (found.isValid() ? index(found.row(), before[static_cast<int>(k)].column()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

QModelIndex xLocalFolderModel::indexOf(const QString& path) const {
    // Cleaning drops a trailing slash and resolves "..", so "/home/u/docs/" finds "/home/u/docs".
    // The entries hold absolute paths, so a relative path finds nothing; the comparison is
    // case-sensitive.
    const QString wanted = QDir::cleanPath(path);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].path == wanted) return index(static_cast<int>(i), 0);
    }
    return {};
}

QString xLocalFolderModel::filePath(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= static_cast<int>(entries_.size())) return {};
    return entries_[static_cast<std::size_t>(index.row())].path;
}

bool xLocalFolderModel::isDir(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= static_cast<int>(entries_.size())) return false;
    return entries_[static_cast<std::size_t>(index.row())].dir;
}

int xLocalFolderModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this flat table and has no children; without the 0 a tree view
    // would show the whole list again under each row.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int xLocalFolderModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant xLocalFolderModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(entries_.size())) return {};
    const Entry& e = entries_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
            case kName: return e.name;
            case kSize:
                if (e.dir) return QStringLiteral("<dir>");
                return QString::number(e.size);
            case kType: return e.type;
            case kDate: return Qs(RemoteDateText(e.mtime));
            default: return {};
        }
    }
    if (role == Qt::DecorationRole && index.column() == kName) {
        // One provider serves all models, made at the first request. Icons go by kind, folder or
        // file, not by the file's own type.
        static QFileIconProvider icons;
        return icons.icon(e.dir ? QFileIconProvider::Folder : QFileIconProvider::File);
    }
    if (role == Qt::TextAlignmentRole && index.column() == kSize)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    return {};
}

QVariant xLocalFolderModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
        case kName: return QStringLiteral("名称");
        case kSize: return QStringLiteral("大小");
        case kType: return QStringLiteral("类型");
        case kDate: return QStringLiteral("修改日期");
        default: return {};
    }
}

Qt::ItemFlags xLocalFolderModel::flags(const QModelIndex& index) const {
    // The invalid index is the empty area outside the rows. Drops are enabled only there, so no
    // row becomes a drop target of its own.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList xLocalFolderModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

QMimeData* xLocalFolderModel::mimeData(const QModelIndexList& indexes) const {
    QList<QUrl> urls;
    // A selected row arrives as one index per column; the set reduces its four cells to one URL.
    QSet<int> rows;
    for (const QModelIndex& i : indexes) {
        if (!i.isValid() || rows.contains(i.row())) continue;
        rows.insert(i.row());
        urls << QUrl::fromLocalFile(filePath(i));
    }
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    return mime;
}

// ---- the remote list

xSftpRemoteList::xSftpRemoteList(xFrmSftp& owner) : QTreeWidget(&owner), owner_(owner) {
    setAcceptDrops(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    // With copy as the default, a finished drag leaves the rows in place; after a move the view
    // would remove them.
    setDefaultDropAction(Qt::CopyAction);
}

QStringList xSftpRemoteList::mimeTypes() const { return {QString::fromLatin1(xFrmSftp::kRemoteMime)}; }

QMimeData* xSftpRemoteList::mimeData(const QList<QTreeWidgetItem*>& items) const {
    QStringList paths;
    for (QTreeWidgetItem* item : items) {
        // Rows with a negative kTypeRole are not dragged. A row without that value reads as 0 and
        // goes along.
        if (item->data(0, kTypeRole).toInt() < 0) continue;
        paths << Qs(owner_.remoteChild(U16s(item->text(0))));
    }
    auto* mime = new QMimeData;
    // The paths travel as UTF-8 text, one per line: "/srv/a" and "/srv/b" become "/srv/a\n/srv/b".
    // Under this private type the drag carries no URLs, so the list's own drop handlers turn it
    // down.
    mime->setData(QString::fromLatin1(xFrmSftp::kRemoteMime), paths.join(u'\n').toUtf8());
    return mime;
}

// The base class is not called: it checks against mimeTypes(), which names only the remote type,
// and would refuse files.
void xSftpRemoteList::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls() && event->source() != this) event->acceptProposedAction();
    else event->ignore();
}

// Qt asks again at each move, so the test of dragEnterEvent has to be repeated here.
void xSftpRemoteList::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls() && event->source() != this) event->acceptProposedAction();
    else event->ignore();
}

void xSftpRemoteList::dropEvent(QDropEvent* event) {
    std::vector<std::u16string> paths;
    QStringList shown;
    for (const QUrl& url : event->mimeData()->urls()) {
        // URLs of other schemes, such as http, are skipped; a drop holding nothing else ends below
        // without a question.
        if (!url.isLocalFile()) continue;
        paths.push_back(U16s(url.toLocalFile()));
        shown << url.toLocalFile();
    }
    event->acceptProposedAction();
    // While no remote folder is known there is no target for an upload, so nothing is asked.
    if (paths.empty() || owner_.remote_.empty()) return;
    if (owner_.prompter_.Ask(u"是否把:" + U16s(shown.join(u'\n')) + u"\n添加到任务并开始？", xButtons::YesNo) !=
        xAnswer::Yes)
        return;
    // One task per dropped path, queued by addTask's default; the 100 ms timer starts them. With
    // nothing else running, five paths give three running tasks and two waiting.
    for (const auto& p : paths) owner_.addTask(xCThreadForSFTPTask::kUpload, p, owner_.remote_);
}
