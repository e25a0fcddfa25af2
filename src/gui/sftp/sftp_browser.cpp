/*
 * Runs a file-transfer window with a local folder list, a remote folder list and a list of
 * transfer tasks. Local folders are read directly on the user-interface thread; remote listings go
 * through listRemote() to a worker, whose answers arrive on its own thread and are queued to
 * showListing(), so remote_ changes only when a listing has succeeded. Each pane keeps a back and
 * a forward stack beside its current folder. Double clicks, drops and the context menus turn paths
 * into tasks, and a timer starts the queued ones. On destruction the worker must end before the
 * widgets it reports to.
 */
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

namespace {

// Indexed by kName, kSize and kDate in sortRemote(), so the order must match these column
// constants.
const QString kPlainHeaders[] = {QStringLiteral("名称"), QStringLiteral("大小"), QStringLiteral("日期")};

// Trailing slashes are dropped first, then the text is cut at the last slash: "/home/a/" gives
// "/home" and puts "a" in `left`, "/etc" gives "/" with "etc". For "/", an empty path or one
// without a slash the result is "/" and `left` is not touched.
std::u16string ParentOf(const std::u16string& path, std::u16string* left = nullptr) {
    std::u16string p = path;
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    const std::size_t slash = p.find_last_of(u'/');
    if (slash == std::u16string::npos || p == u"/") return u"/";
    if (left) *left = p.substr(slash + 1);
    return slash == 0 ? u"/" : p.substr(0, slash);
}

// Adds a slash only when needed, so "/" and "etc" make "/etc" and not "//etc". An empty folder
// gives the bare name.
std::u16string Join(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty() || folder.back() == u'/') return folder + name;
    return folder + u"/" + name;
}

// A size of 10 digits, and a whole date and time, show without being cut.
int SizeColumnWidth(const QWidget& list) { return list.fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) + 24; }
int DateColumnWidth(const QWidget& list) {
    return list.fontMetrics().horizontalAdvance(QStringLiteral("0000/00/00 00:00:00")) + 24;
}

QPushButton* SmallButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setMaximumWidth(std::max(28, b->fontMetrics().horizontalAdvance(text) + 16));
    return b;
}

}  // namespace
// The window's questions and messages (its own and its transfer dialogs') open over this window,
// not over the main window, which would then cover it.
std::unique_ptr<xQtPrompter> xFrmSftp::OwnPrompterFor(xPrompter& given, QWidget* window) {
    if (!dynamic_cast<xQtPrompter*>(&given)) return nullptr;  // a test's or a script's prompter stays
    return std::make_unique<xQtPrompter>(window);
}

// ---- the window

std::u16string& xFrmSftp::SharedFolder() {
    // A function-level static, so all SFTP windows of the process see the same folder; it starts
    // empty, which sharedToggled() reads as nothing shared yet.
    static std::u16string shared;
    return shared;
}

// `prompter_` is bound to `ownPrompter_` when there is one, so `ownPrompter_` has to be declared
// first in the class: members are initialised in order of declaration. The panes are built before
// any listing starts, because the listing code writes into their widgets.
xFrmSftp::xFrmSftp(const xSftpParams& params, const std::u16string& host, xPrompter& prompter, int follow,
                   const std::u16string& local, const std::u16string& remote, QWidget* parent)
    : QWidget(parent, Qt::Window), params_(params), ownPrompter_(OwnPrompterFor(prompter, this)),
      prompter_(ownPrompter_ ? *ownPrompter_ : prompter) {
    setWindowTitle(QStringLiteral("sftp>") + Qs(host));
    // Closing deletes the object, so it must be created with new, and a bare pointer to it must
    // not be used after the close.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* panes = new QSplitter(Qt::Horizontal, this);
    panesSplitter_ = panes;
    panes->addWidget(buildLocalPane());
    panes->addWidget(buildRemotePane());
    keepOnTop_ = new QCheckBox(QStringLiteral("窗口置前"), this);
    // Changing a window flag hides a visible window in Qt, hence the show();
    // WA_ShowWithoutActivating keeps that second show from taking the focus.
    connect(keepOnTop_, &QCheckBox::toggled, this, [this](bool on) {
        setWindowFlag(Qt::WindowStaysOnTopHint, on);
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        show();
    });
    auto* vertical = new QSplitter(Qt::Vertical, this);
    tasksSplitter_ = vertical;
    vertical->addWidget(panes);
    vertical->addWidget(buildTaskPane());
    vertical->setStretchFactor(0, 3);
    vertical->setStretchFactor(1, 2);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(vertical, 1);
    layout->addWidget(keepOnTop_);

    followBox_->setCurrentIndex(std::clamp(follow, 0, 2));

    // startQueuedTasks() gets a chance to run ten times a second; the follow timer is given its
    // interval and started only in setLineSource().
    queueTimer_.setInterval(100);
    connect(&queueTimer_, &QTimer::timeout, this, &xFrmSftp::startQueuedTasks);
    queueTimer_.start();
    connect(&followTimer_, &QTimer::timeout, this, &xFrmSftp::followTick);

    // The right 30 % of the screen, from 5 % to 90 % of its height; on a small screen as wide as
    // its panes need, still inside the screen.
    if (QScreen* screen = QApplication::primaryScreen()) {
        // With an available area of 1920 by 1040 at the origin this gives 576 by 884 at (1344,
        // 52). If the panes need 700 pixels, the width becomes 700 and x moves left to 1220, so
        // the right edge stays on the screen.
        const QRect r = screen->availableGeometry();
        const int width = std::min(r.width(), std::max(r.width() * 30 / 100, minimumSizeHint().width()));
        const int height = std::min(r.height(), std::max(r.height() * 85 / 100, minimumSizeHint().height()));
        const int x = std::min(r.x() + r.width() * 70 / 100, r.x() + r.width() - width);
        const int y = std::min(r.y() + r.height() * 5 / 100, r.y() + r.height() - height);
        setGeometry(x, y, width, height);
    }

    // Comes after setGeometry(), so a remembered position replaces the default one.
    restoreLayout();

    std::u16string start = local;
    // A missing or vanished start folder falls back to the home folder, so the window does not
    // open with an error message from listLocal().
    if (start.empty() || !QFileInfo(Qs(start)).isDir()) start = U16s(QDir::homePath());
    listLocal(start);
    // The worker has to exist before listRemote(), which calls it without a null check.
    worker_ = std::make_unique<xSftpListWorker>(params_, static_cast<xSftpListSink&>(*this));
    listRemote(remote.empty() ? u"~" : remote);
}

// `closing_` is set before the worker is reset, because AskHostKey() may be waiting on the
// worker's thread for an answer that this blocked thread can no longer give; the flag lets it
// return. The dialogs are deleted here since QWidget's own destructor would only reach them after
// this class's members are gone.
xFrmSftp::~xFrmSftp() {
    rememberLayout();
    closing_ = true;
    worker_.reset();  // its thread ends before the window goes
    for (TaskRow& row : rows_) delete row.dialog;
    rows_.clear();
}

void xFrmSftp::restoreLayout() {
    // Each piece comes back only when it reads; otherwise the default stays.
    const QByteArray geometry = xLayoutState::Value(QStringLiteral("SFTP/窗口")).toByteArray();
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    const QByteArray panes = xLayoutState::Value(QStringLiteral("SFTP/左右")).toByteArray();
    if (!panes.isEmpty()) panesSplitter_->restoreState(panes);
    const QByteArray tasks = xLayoutState::Value(QStringLiteral("SFTP/上下")).toByteArray();
    if (!tasks.isEmpty()) tasksSplitter_->restoreState(tasks);
    const QByteArray local = xLayoutState::Value(QStringLiteral("SFTP/本地列")).toByteArray();
    if (!local.isEmpty()) localList_->header()->restoreState(local);
    const QByteArray remote = xLayoutState::Value(QStringLiteral("SFTP/远程列")).toByteArray();
    if (!remote.isEmpty()) {
        // Widths only: the remote list keeps its own order and header texts.
        QHeaderView probe(Qt::Horizontal);
        // The model gives the probe its sections, one for each column of the remote list. The
        // probe is its parent and deletes it.
        auto* model = new QStandardItemModel(0, remoteList_->columnCount(), &probe);
        probe.setModel(model);
        // A state with another number of columns is ignored whole. A hidden section reports size 0
        // and is passed over, so its column keeps the default width.
        if (probe.restoreState(remote) && probe.count() == remoteList_->columnCount()) {
            for (int c = 0; c < probe.count(); ++c)
                if (probe.sectionSize(c) > 0) remoteList_->header()->resizeSection(c, probe.sectionSize(c));
        }
    }
}

// Without a layout file nothing is written. The keys must stay the same as those in
// restoreLayout().
void xFrmSftp::rememberLayout() const {
    if (xLayoutState::File().isEmpty()) return;
    xLayoutState::SetValue(QStringLiteral("SFTP/窗口"), saveGeometry());
    xLayoutState::SetValue(QStringLiteral("SFTP/左右"), panesSplitter_->saveState());
    xLayoutState::SetValue(QStringLiteral("SFTP/上下"), tasksSplitter_->saveState());
    xLayoutState::SetValue(QStringLiteral("SFTP/本地列"), localList_->header()->saveState());
    xLayoutState::SetValue(QStringLiteral("SFTP/远程列"), remoteList_->header()->saveState());
}

// The question appears only while tasks run; any answer but Yes ignores the event, which keeps the
// window open. An accepted close leads to deletion and so to the destructor's clean-up.
void xFrmSftp::closeEvent(QCloseEvent* event) {
    if (runningTasks() > 0 &&
        prompter_.Ask(u"有正在运行的传输任务，关闭窗口将会停止这些任务，是否确认关闭？", xButtons::YesNo) != xAnswer::Yes) {
        event->ignore();
        return;
    }
    event->accept();
}

// Watches the local list's viewport, because a scroll area receives drag and drop events there.
// Returning true ends the event here, so the view's own drop handling does not see it; other
// events pass through.
bool xFrmSftp::eventFilter(QObject* watched, QEvent* event) {
    if (watched != localList_->viewport()) return QWidget::eventFilter(watched, event);
    const QString mime = QString::fromLatin1(kRemoteMime);
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* e = static_cast<QDragMoveEvent*>(event);
            if (e->mimeData()->hasFormat(mime)) e->acceptProposedAction();
            else e->ignore();  // the local list never moves files itself
            return true;
        }
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(event);
            if (!e->mimeData()->hasFormat(mime)) {
                e->ignore();
                return true;
            }
            e->acceptProposedAction();
            // The data is UTF-8 text with one remote path per line; empty lines are dropped.
            // Without a path or a local folder the drop ends with no question.
            const QStringList paths = QString::fromUtf8(e->mimeData()->data(mime)).split(u'\n', Qt::SkipEmptyParts);
            if (paths.isEmpty() || local_.empty()) return true;
            if (prompter_.Ask(u"是否把:" + U16s(paths.join(u'\n')) + u"\n添加到任务并开始？", xButtons::YesNo) ==
                xAnswer::Yes) {
                for (const QString& p : paths) addTask(xCThreadForSFTPTask::kDownload, U16s(p), local_);
            }
            return true;
        }
        default: return QWidget::eventFilter(watched, event);
    }
}

QWidget* xFrmSftp::buildLocalPane() {
    auto* pane = new QWidget(this);
    auto* back = SmallButton(QStringLiteral("<"), pane);
    auto* forward = SmallButton(QStringLiteral(">"), pane);
    auto* up = SmallButton(QStringLiteral("↑"), pane);
    localPath_ = new QLineEdit(pane);
    auto* go = SmallButton(QStringLiteral("转到"), pane);
    auto* top = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(back), static_cast<QWidget*>(forward), static_cast<QWidget*>(up)})
        top->addWidget(w);
    top->addWidget(localPath_, 1);
    top->addWidget(go);

    localModel_ = new xLocalFolderModel(this);
    localList_ = new QTreeView(pane);
    localList_->setModel(localModel_);
    localList_->setRootIsDecorated(false);
    localList_->setItemsExpandable(false);
    localList_->setSortingEnabled(true);
    localList_->sortByColumn(0, Qt::AscendingOrder);
    localList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    localList_->setDragEnabled(true);
    localList_->setDragDropMode(QAbstractItemView::DragDrop);
    localList_->setAcceptDrops(true);
    localList_->viewport()->installEventFilter(this);
    localList_->header()->resizeSection(xLocalFolderModel::kName, 180);
    localList_->header()->resizeSection(xLocalFolderModel::kSize, SizeColumnWidth(*localList_));
    localList_->header()->resizeSection(xLocalFolderModel::kType, 80);
    localList_->header()->resizeSection(xLocalFolderModel::kDate, DateColumnWidth(*localList_));
    localList_->setContextMenuPolicy(Qt::CustomContextMenu);

    auto* refresh = new QPushButton(QStringLiteral("刷新"), pane);
    auto* mkdir = new QPushButton(QStringLiteral("新建目录"), pane);
    auto* upload = new QPushButton(QStringLiteral("上传"), pane);
    shared_ = new QCheckBox(QStringLiteral("共用目录"), pane);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(refresh);
    bottom->addWidget(mkdir);
    bottom->addWidget(upload);
    bottom->addWidget(shared_);
    bottom->addStretch(1);

    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(localList_, 1);
    layout->addLayout(bottom);

    // The current folder moves to the forward stack, and `false` keeps listLocal() from recording
    // this step, which would clear that stack. The forward button mirrors it.
    connect(back, &QPushButton::clicked, this, [this] {
        if (localBack_.empty()) return;
        localForward_.push_back(local_);
        const std::u16string to = localBack_.back();
        localBack_.pop_back();
        listLocal(to, false);
    });
    connect(forward, &QPushButton::clicked, this, [this] {
        if (localForward_.empty()) return;
        localBack_.push_back(local_);
        const std::u16string to = localForward_.back();
        localForward_.pop_back();
        listLocal(to, false);
    });
    connect(up, &QPushButton::clicked, this, &xFrmSftp::localUp);
    connect(go, &QPushButton::clicked, this, [this] { listLocal(U16s(localPath_->text().trimmed())); });
    // Return in the path field clicks the button, so both ways share one handler.
    connect(localPath_, &QLineEdit::returnPressed, go, &QPushButton::click);
    connect(refresh, &QPushButton::clicked, this, [this] { listLocal(local_, false); });
    connect(mkdir, &QPushButton::clicked, this, &xFrmSftp::newLocalFolder);
    connect(upload, &QPushButton::clicked, this, &xFrmSftp::uploadSelected);
    connect(shared_, &QCheckBox::toggled, this, &xFrmSftp::sharedToggled);
    connect(localList_, &QTreeView::doubleClicked, this, &xFrmSftp::localActivated);
    connect(localList_, &QTreeView::customContextMenuRequested, this, &xFrmSftp::localContextMenu);
    return pane;
}

QWidget* xFrmSftp::buildRemotePane() {
    auto* pane = new QWidget(this);
    auto* back = SmallButton(QStringLiteral("<"), pane);
    auto* forward = SmallButton(QStringLiteral(">"), pane);
    auto* up = SmallButton(QStringLiteral("↑"), pane);
    remotePath_ = new QLineEdit(pane);
    auto* go = SmallButton(QStringLiteral("转到"), pane);
    auto* top = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(back), static_cast<QWidget*>(forward), static_cast<QWidget*>(up)})
        top->addWidget(w);
    top->addWidget(remotePath_, 1);
    top->addWidget(go);

    remoteList_ = new xSftpRemoteList(*this);
    remoteList_->setColumnCount(3);
    remoteList_->setHeaderLabels({kPlainHeaders[0], kPlainHeaders[1], kPlainHeaders[2]});
    remoteList_->setRootIsDecorated(false);
    remoteList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Qt's own sorting stays off, since it would mix "/" and ".." with the entries; the header
    // only reports clicks, and sortRemote() does the ordering and writes the marker into the
    // header text.
    remoteList_->header()->setSectionsClickable(true);
    remoteList_->header()->setSortIndicatorShown(false);
    remoteList_->header()->resizeSection(kName, 160);
    remoteList_->header()->resizeSection(kSize, SizeColumnWidth(*remoteList_));
    remoteList_->header()->resizeSection(kDate, DateColumnWidth(*remoteList_));
    // No user action opens an editor; newRemoteFolder() does so in code for its one row.
    remoteList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    remoteList_->setContextMenuPolicy(Qt::CustomContextMenu);

    auto* refresh = new QPushButton(QStringLiteral("刷新"), pane);
    auto* download = new QPushButton(QStringLiteral("下载"), pane);
    followBox_ = new QComboBox(pane);
    followBox_->addItems({QStringLiteral("不跟随目录改变"), QStringLiteral("跟随终端目录"), QStringLiteral("跟随其它SFTP窗口")});
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(refresh);
    bottom->addWidget(download);
    bottom->addWidget(followBox_);
    bottom->addStretch(1);

    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(remoteList_, 1);
    layout->addLayout(bottom);

    // The stacks work as on the local side, but the answer comes later, so `remote_` still names
    // the old folder until showListing() runs.
    connect(back, &QPushButton::clicked, this, [this] {
        if (remoteBack_.empty()) return;
        remoteForward_.push_back(remote_);
        const std::u16string to = remoteBack_.back();
        remoteBack_.pop_back();
        listRemote(to, xSftpListing::kNavigate, false);
    });
    connect(forward, &QPushButton::clicked, this, [this] {
        if (remoteForward_.empty()) return;
        remoteBack_.push_back(remote_);
        const std::u16string to = remoteForward_.back();
        remoteForward_.pop_back();
        listRemote(to, xSftpListing::kNavigate, false);
    });
    connect(up, &QPushButton::clicked, this, &xFrmSftp::remoteUp);
    connect(go, &QPushButton::clicked, this, [this] { listRemote(U16s(remotePath_->text().trimmed())); });
    connect(remotePath_, &QLineEdit::returnPressed, go, &QPushButton::click);
    connect(refresh, &QPushButton::clicked, this, [this] { listRemote(remote_, xSftpListing::kNavigate, false); });
    connect(download, &QPushButton::clicked, this, &xFrmSftp::downloadSelected);
    connect(remoteList_->header(), &QHeaderView::sectionClicked, this, &xFrmSftp::sortRemote);
    connect(remoteList_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { remoteActivated(item); });
    connect(remoteList_, &QTreeWidget::customContextMenuRequested, this, &xFrmSftp::remoteContextMenu);
    // closeEditor follows a commit as well as a cancel, so the temporary row is dealt with either
    // way; after a cancel it still reads "newfolder", and that name is used.
    connect(remoteList_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        if (newFolderItem_) remoteItemEdited(newFolderItem_, kName);
    });
    return pane;
}

QWidget* xFrmSftp::buildTaskPane() {
    auto* pane = new QWidget(this);
    taskList_ = new QTreeWidget(pane);
    taskList_->setColumnCount(4);
    taskList_->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("方向"), QStringLiteral("状态"), QStringLiteral("名称")});
    taskList_->setRootIsDecorated(false);
    taskList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    const int widths[] = {40, 50, 80, 140};
    for (int i = 0; i < 4; ++i) taskList_->header()->resizeSection(i, widths[i]);

    auto* buttons = new QVBoxLayout;
    const std::pair<QString, void (xFrmSftp::*)()> commands[] = {
        {QStringLiteral("开始(&S)"), &xFrmSftp::startSelectedTasks},
        {QStringLiteral("停止(&P)"), &xFrmSftp::stopSelectedTasks},
        {QStringLiteral("删除(&D)"), &xFrmSftp::deleteSelectedTasks},
        {QStringLiteral("清空(&C)"), &xFrmSftp::clearTasks},
    };
    for (const auto& [caption, method] : commands) {
        auto* b = new QPushButton(caption, pane);
        connect(b, &QPushButton::clicked, this, method);
        buttons->addWidget(b);
    }
    auto* refresh = new QPushButton(QStringLiteral("刷新(&R)"), pane);
    connect(refresh, &QPushButton::clicked, this, [this] {
        for (TaskRow& row : rows_) refreshRow(row);
    });
    buttons->addWidget(refresh);
    auto* all = new QPushButton(QStringLiteral("全选(&A)"), pane);
    connect(all, &QPushButton::clicked, taskList_, &QTreeWidget::selectAll);
    buttons->addWidget(all);
    buttons->addStretch(1);

    onlyUnfinished_ = new QCheckBox(QStringLiteral("仅开始进度未达100%的任务"), pane);
    onlyUnfinished_->setChecked(true);
    askBeforeAdding_ = new QCheckBox(QStringLiteral("添加任务前提示"), pane);
    auto* listSide = new QVBoxLayout;
    listSide->addWidget(taskList_, 1);
    listSide->addWidget(onlyUnfinished_);
    listSide->addWidget(askBeforeAdding_);

    dialogArea_ = new QStackedWidget(pane);
    dialogArea_->addWidget(new QLabel(QStringLiteral("选择任务以查看其传输详情"), dialogArea_));
    // The dialog page is found through the row that owns the item. When no row matches, the page
    // already shown stays.
    connect(taskList_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        for (TaskRow& row : rows_) {
            if (row.item == item) dialogArea_->setCurrentWidget(row.dialog);
        }
    });

    auto* layout = new QHBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(listSide, 3);
    layout->addLayout(buttons);
    layout->addWidget(dialogArea_, 4);
    return pane;
}

// ---- the local pane

void xFrmSftp::listLocal(const std::u16string& folder, bool addToHistory) {
    // The path is cleaned first, so "/a/../b/" and "/b" compare equal in the history check below.
    QString path = QDir::cleanPath(Qs(folder));
    if (path.isEmpty() || !QFileInfo(path).isDir()) {
        prompter_.Message(folder + u"\n无法打开目录\n");
        localPath_->setText(Qs(local_));
        return;
    }
    const std::u16string now = U16s(path);
    // Only a real move is recorded: the first listing has no old folder, and listing the same
    // folder again adds nothing. A new move clears the forward stack, as its folders no longer
    // follow from here.
    if (addToHistory && !local_.empty() && now != local_) {
        localBack_.push_back(local_);
        localForward_.clear();
    }
    local_ = now;
    localPath_->setText(path);
    localModel_->setFolder(path);
    // While the box is ticked, this window's moves set the shared folder.
    if (shared_ && shared_->isChecked()) SharedFolder() = local_;
    if (localSink_) localSink_(local_);
}

void xFrmSftp::localUp() {
    QDir dir(Qs(local_));
    // The name is taken before cdUp(), which changes `dir`; below, `dir.filePath(left)` is then
    // the folder just left, so going up from /home/a selects "a" in /home.
    const QString left = dir.dirName();
    if (!dir.cdUp()) return;
    listLocal(U16s(dir.path()));
    const QModelIndex index = localModel_->indexOf(dir.filePath(left));
    if (index.isValid()) {
        localList_->setCurrentIndex(index);
        localList_->scrollTo(index);
    }
}

void xFrmSftp::localActivated(const QModelIndex& index) {
    const QString path = localModel_->filePath(index);
    if (localModel_->isDir(index)) listLocal(U16s(path));
    else upload({U16s(path)});
}

void xFrmSftp::newLocalFolder() {
    if (local_.empty()) {
        prompter_.Message(u"当前目录不能创建文件夹");
        return;
    }
    QDir dir(Qs(local_));
    QString name = QStringLiteral("新建文件夹");
    // Tries 新建文件夹, then 新建文件夹(1), 新建文件夹(2) and so on until a name is free.
    for (int n = 1; dir.exists(name); ++n) name = QStringLiteral("新建文件夹(%1)").arg(n);
    if (!dir.mkdir(name)) {
        prompter_.Message(u"未成功创建文件夹");
        return;
    }
    // The model has to reread the folder before indexOf() can find the new entry.
    localModel_->refresh();
    const QModelIndex index = localModel_->indexOf(dir.filePath(name));
    localList_->setCurrentIndex(index);
    localList_->scrollTo(index);
}

std::vector<std::u16string> xFrmSftp::selectedLocalPaths() const {
    std::vector<std::u16string> out;
    // selectedRows(0) gives one index for each selected row, so a path is not repeated for every
    // column.
    for (const QModelIndex& index : localList_->selectionModel()->selectedRows(0))
        out.push_back(U16s(localModel_->filePath(index)));
    return out;
}

// With a shared folder already set, the user chooses whether to move there. Either way the last
// line then publishes this window's folder, so after a No the earlier shared folder is replaced by
// this one. Unticking leaves the shared value as it is.
void xFrmSftp::sharedToggled(bool on) {
    if (!on) return;
    const std::u16string shared = SharedFolder();
    if (!shared.empty() && shared != local_ &&
        prompter_.Ask(u"是否切换到共用目录:" + shared, xButtons::YesNo) == xAnswer::Yes)
        listLocal(shared);
    SharedFolder() = local_;
}

// ---- the remote pane

void xFrmSftp::listRemote(const std::u16string& folder, int mode, bool addToHistory) {
    // Only sends the request; the list, the path field and the history change when showListing()
    // gets the answer. `requestedRemote_` keeps the path for a probe that turns out not to be a
    // folder.
    if (folder.empty()) return;
    requestedRemote_ = folder;
    remoteHistoryPending_ = addToHistory;
    worker_->List(folder, mode, remote_);
}

// Called on the worker's thread. The listing is copied into a queued call, so widgets are touched
// only on the window's thread; Qt drops the call if the window is destroyed first.
void xFrmSftp::ListingDone(const xSftpListing& listing) {
    QMetaObject::invokeMethod(this, [this, listing] { showListing(listing); }, Qt::QueuedConnection);
}

// Runs on the worker's thread like ListingDone(). The folder is listed again after a failure too;
// the quiet mode keeps that listing's text from adding a second message.
void xFrmSftp::FolderMade(const std::u16string& path, bool ok, const std::u16string& text) {
    QMetaObject::invokeMethod(
        this,
        [this, path, ok, text] {
            if (!ok) prompter_.Message(text);
            listRemote(remote_, xSftpListing::kQuiet, false);
            (void)path;
        },
        Qt::QueuedConnection);
}

// Called on the worker's thread, which waits while the question is shown on the window's thread.
// The promise is shared, so an answer that comes after the wait was given up still has a valid
// place to go.
xAnswer xFrmSftp::AskHostKey(const std::u16string& text) {
    auto answer = std::make_shared<std::promise<xAnswer>>();
    std::future<xAnswer> future = answer->get_future();
    QMetaObject::invokeMethod(
        this, [this, text, answer] { answer->set_value(prompter_.Ask(text, xButtons::YesNo)); }, Qt::QueuedConnection);
    // A window that is closing answers No: its destructor waits for this thread.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (closing_) return xAnswer::No;
    }
    return future.get();
}

// Applies an answer in a fixed order: home folder, failed probe, message, history, list. A failed
// listing returns before `remote_` changes, so the old folder stays on screen.
void xFrmSftp::showListing(const xSftpListing& l) {
    if (!l.home.empty()) home_ = l.home;
    if (l.mode == xSftpListing::kProbe && !l.ok) {
        // Not a folder: the link names a file, which is downloaded.
        download({requestedRemote_});
        return;
    }
    if (!l.text.empty() && l.mode != xSftpListing::kQuiet) prompter_.Message(l.text);
    if (!l.ok) return;
    // The old folder is pushed only now, so a failed request leaves no entry. Moving from /a to /b
    // puts /a on the back stack and empties the forward stack; a listing of the same folder
    // records nothing.
    if (remoteHistoryPending_ && !remote_.empty() && l.path != remote_) {
        remoteBack_.push_back(remote_);
        remoteForward_.clear();
    }
    remoteHistoryPending_ = false;
    remote_ = l.path;
    remotePath_->setText(Qs(remote_));
    fillRemote(l.entries);
}

// Rebuilds the list from a copy of the entries, because the rows hold indexes into `entries_` that
// sortRemote() looks up later. `entries_` and the rows must therefore be replaced together.
void xFrmSftp::fillRemote(const std::vector<xSftpRemoteEntry>& entries) {
    entries_ = entries;
    // Reset before clear() deletes the row it points to, so a closing editor does not reach
    // remoteItemEdited() with a dead item.
    newFolderItem_ = nullptr;
    remoteList_->clear();
    remoteList_->setHeaderLabels({kPlainHeaders[0], kPlainHeaders[1], kPlainHeaders[2]});
    sortColumn_ = kName;
    sortAscending_ = true;
    for (const char16_t* special : {u"/", u".."}) {
        auto* item = new QTreeWidgetItem(remoteList_, {Qs(special), QString(), QString()});
        // Type -1 marks the two navigation rows; tests for a negative type keep them apart from
        // real entries when sorting, selecting and downloading.
        item->setData(0, kTypeRole, -1);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const xSftpRemoteEntry& e = entries_[i];
        auto* item = new QTreeWidgetItem(remoteList_, {Qs(e.name), Qs(RemoteSizeText(e)), Qs(RemoteDateText(e.mtime))});
        item->setData(0, kTypeRole, static_cast<int>(e.type));
        item->setData(0, kIndexRole, static_cast<int>(i));
        item->setTextAlignment(kSize, Qt::AlignRight | Qt::AlignVCenter);
    }
    // Name order, ascending, without a marker in the header.
    sortColumn_ = -1;
    sortAscending_ = false;
    // With `sortColumn_` at -1, kName counts as a new column and sorts ascending. The plain labels
    // and the -1 set afterwards make the first click on the name header sort ascending again
    // instead of reversing the list.
    sortRemote(kName);
    remoteList_->setHeaderLabels({kPlainHeaders[0], kPlainHeaders[1], kPlainHeaders[2]});
    sortColumn_ = -1;
    // Set by remoteUp(): the folder just left is selected in its parent. The name is forgotten
    // after one listing, found or not.
    if (!rememberName_.empty()) {
        const QString name = Qs(rememberName_);
        for (int i = 0; i < remoteList_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = remoteList_->topLevelItem(i);
            if (item->data(0, kTypeRole).toInt() >= 0 && item->text(0) == name) {
                remoteList_->setCurrentItem(item);
                remoteList_->scrollToItem(item);
                break;
            }
        }
        rememberName_.clear();
    }
}

void xFrmSftp::sortRemote(int column) {
    if (column < kName || column > kDate) return;
    // A second click on the same column flips the direction; another column starts ascending.
    sortAscending_ = column == sortColumn_ ? !sortAscending_ : true;
    sortColumn_ = column;
    // Taking a row out of the tree hands its ownership to this function, so each one has to go
    // back in below. Rows are taken from the front, which keeps their order for the stable sort.
    std::vector<QTreeWidgetItem*> rows;
    while (remoteList_->topLevelItemCount() > 0) rows.push_back(remoteList_->takeTopLevelItem(0));
    std::vector<QTreeWidgetItem*> special, plain;
    for (QTreeWidgetItem* item : rows) (item->data(0, kTypeRole).toInt() < 0 ? special : plain).push_back(item);
    std::sort(special.begin(), special.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return a->text(0) == QStringLiteral("/") && b->text(0) != QStringLiteral("/");
    });
    const bool ascending = sortAscending_;
    auto entryOf = [this](QTreeWidgetItem* item) -> const xSftpRemoteEntry* {
        const QVariant v = item->data(0, kIndexRole);
        // The new-folder row carries no index, so it gives a null entry and counts as size 0.
        const int i = v.isValid() ? v.toInt() : -1;
        return i >= 0 && static_cast<std::size_t>(i) < entries_.size() ? &entries_[static_cast<std::size_t>(i)] : nullptr;
    };
    std::stable_sort(plain.begin(), plain.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        const bool fa = a->data(0, kTypeRole).toInt() == xSftpRemoteEntry::kFolder;
        const bool fb = b->data(0, kTypeRole).toInt() == xSftpRemoteEntry::kFolder;
        if (fa != fb) return fa;  // folders first, in either direction
        int c = 0;
        if (column == kSize) {
            const xSftpRemoteEntry* ea = entryOf(a);
            const xSftpRemoteEntry* eb = entryOf(b);
            // Sizes are compared as numbers, not as the text shown, where "9" would come after
            // "10".
            const std::uint64_t sa = ea ? ea->size : 0, sb = eb ? eb->size : 0;
            c = sa < sb ? -1 : sa > sb ? 1 : 0;
        } else if (column == kDate) {
            c = a->text(kDate).compare(b->text(kDate));
        }
        // Equal sizes or dates, and the name column itself, are decided by the name in the user's
        // locale.
        if (c == 0) c = QString::localeAwareCompare(a->text(kName), b->text(kName));
        // Two equal rows give false in both directions, which std::stable_sort requires of its
        // comparison; simply negating the ascending test would break this.
        return ascending ? c < 0 : c > 0;
    });
    for (QTreeWidgetItem* item : special) remoteList_->addTopLevelItem(item);
    for (QTreeWidgetItem* item : plain) remoteList_->addTopLevelItem(item);
    QStringList labels;
    for (int i = kName; i <= kDate; ++i) {
        labels << (i == column ? kPlainHeaders[i] + (ascending ? QStringLiteral("  /\\") : QStringLiteral("  \\/"))
                               : kPlainHeaders[i]);
    }
    remoteList_->setHeaderLabels(labels);
}

std::u16string xFrmSftp::remoteChild(const std::u16string& name) const { return Join(remote_, name); }

void xFrmSftp::remoteUp() {
    // Nothing lies above "/", and an empty `remote_` means no listing has succeeded yet.
    if (remote_.empty() || remote_ == u"/") return;
    std::u16string left;
    const std::u16string parent = ParentOf(remote_, &left);
    rememberName_ = left;
    listRemote(parent);
}

void xFrmSftp::remoteActivated(QTreeWidgetItem* item) {
    // The row being named is skipped, as its folder has not been made on the server yet.
    if (!item || item == newFolderItem_) return;
    const int type = item->data(0, kTypeRole).toInt();
    const std::u16string name = U16s(item->text(0));
    if (type < 0) {
        if (name == u"/") listRemote(u"/");
        else remoteUp();
    } else if (type == xSftpRemoteEntry::kFolder) {
        listRemote(remoteChild(name));
    } else if (type == xSftpRemoteEntry::kLink) {
        // The link type does not tell whether the target is a folder, so it is listed as a probe;
        // if that fails, showListing() downloads it.
        listRemote(remoteChild(name), xSftpListing::kProbe);
        requestedRemote_ = remoteChild(name);
    } else {
        download({remoteChild(name)});
    }
}

std::vector<std::u16string> xFrmSftp::selectedRemotePaths() const {
    std::vector<std::u16string> out;
    for (QTreeWidgetItem* item : remoteList_->selectedItems()) {
        if (item->data(0, kTypeRole).toInt() < 0 || item == newFolderItem_) continue;
        out.push_back(remoteChild(U16s(item->text(0))));
    }
    return out;
}

void xFrmSftp::newRemoteFolder() {
    // Stripping slashes turns "/" into an empty string, so the root is refused with the message
    // below, just like a pane that has not been listed yet.
    std::u16string folder = remote_;
    while (!folder.empty() && folder.back() == u'/') folder.pop_back();
    if (folder.empty()) {
        prompter_.Message(u"当前目录不能创建文件夹");
        return;
    }
    if (newFolderItem_) return;
    newFolderItem_ = new QTreeWidgetItem(remoteList_, {QStringLiteral("newfolder"), QString(), QString()});
    newFolderItem_->setData(0, kTypeRole, static_cast<int>(xSftpRemoteEntry::kFolder));
    // Tree items are not editable by default, and editItem() below needs this flag to open its
    // editor.
    newFolderItem_->setFlags(newFolderItem_->flags() | Qt::ItemIsEditable);
    remoteList_->scrollToItem(newFolderItem_);
    remoteList_->setCurrentItem(newFolderItem_);
    remoteList_->editItem(newFolderItem_, kName);
}

void xFrmSftp::remoteItemEdited(QTreeWidgetItem* item, int) {
    if (item != newFolderItem_) return;
    // Reset first, so a further closeEditor signal finds no item to handle. The name is copied out
    // before the row is deleted; the real row arrives with the listing that FolderMade() starts.
    newFolderItem_ = nullptr;
    const std::u16string name = U16s(item->text(kName).trimmed());
    delete item;
    // A name that could reach another folder is not taken.
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string::npos) return;
    worker_->MakeFolder(remoteChild(name));
}

void xFrmSftp::followTick() {
    if (followBox_->currentIndex() != kFollowTerminal || !lineSource_) return;
    const std::optional<std::u16string> line = lineSource_();
    if (!line) return;
    const std::optional<std::u16string> dir = PromptDirectory(*line, home_);
    // Only a change in the prompt's folder triggers a listing. While the prompt stays at /srv, the
    // user can browse elsewhere in this window without being pulled back on the next tick.
    if (!dir || *dir == lastPromptDir_) return;
    lastPromptDir_ = *dir;
    listRemote(*dir, xSftpListing::kQuiet);
}

// Replaces the source of prompt lines that followTick() reads; intervals below 50 ms are raised to
// 50. An empty function stops the timer.
void xFrmSftp::setLineSource(std::function<std::optional<std::u16string>()> source, int intervalMs) {
    lineSource_ = std::move(source);
    followTimer_.setInterval(std::max(50, intervalMs));
    if (lineSource_) followTimer_.start();
    else followTimer_.stop();
}

// ---- context menus

void xFrmSftp::remoteContextMenu(const QPoint& at) {
    QMenu menu(QStringLiteral("远程目录"), this);
    menu.addAction(QStringLiteral("<- 往后(&B)"), this, [this] {
        if (remoteBack_.empty()) return;
        remoteForward_.push_back(remote_);
        const std::u16string to = remoteBack_.back();
        remoteBack_.pop_back();
        listRemote(to, xSftpListing::kNavigate, false);
    });
    menu.addAction(QStringLiteral("往前(&G) ->"), this, [this] {
        if (remoteForward_.empty()) return;
        remoteBack_.push_back(remote_);
        const std::u16string to = remoteForward_.back();
        remoteForward_.pop_back();
        listRemote(to, xSftpListing::kNavigate, false);
    });
    menu.addAction(QStringLiteral("^ 向上(&U)"), this, &xFrmSftp::remoteUp);
    menu.addAction(QStringLiteral("下载(&D)"), this, &xFrmSftp::downloadSelected);
    menu.addAction(QStringLiteral("以目录方式打开(&O)"), this, [this] {
        QTreeWidgetItem* item = remoteList_->currentItem();
        if (!item || item->data(0, kTypeRole).toInt() < 0) {
            remoteActivated(item);
            return;
        }
        // Lists the current row as a folder whatever its type, where a double click would download
        // a file or probe a link.
        listRemote(remoteChild(U16s(item->text(0))));
    });
    menu.addAction(QStringLiteral("新建目录(&N)"), this, &xFrmSftp::newRemoteFolder);
    menu.addAction(QStringLiteral("刷新(&F)"), this, [this] { listRemote(remote_, xSftpListing::kNavigate, false); });
    // A scroll area reports context menu positions in viewport coordinates, so the viewport does
    // the conversion.
    menu.exec(remoteList_->viewport()->mapToGlobal(at));
}

// Works as the remote menu does, on the local stacks; the steps take effect at once because
// listLocal() does not wait for a worker.
void xFrmSftp::localContextMenu(const QPoint& at) {
    QMenu menu(QStringLiteral("本地目录"), this);
    menu.addAction(QStringLiteral("<- 往后(&B)"), this, [this] {
        if (localBack_.empty()) return;
        localForward_.push_back(local_);
        const std::u16string to = localBack_.back();
        localBack_.pop_back();
        listLocal(to, false);
    });
    menu.addAction(QStringLiteral("往前(&G) ->"), this, [this] {
        if (localForward_.empty()) return;
        localBack_.push_back(local_);
        const std::u16string to = localForward_.back();
        localForward_.pop_back();
        listLocal(to, false);
    });
    menu.addAction(QStringLiteral("^ 向上(&U)"), this, &xFrmSftp::localUp);
    menu.addAction(QStringLiteral("上传(&P)"), this, &xFrmSftp::uploadSelected);
    menu.addAction(QStringLiteral("新建目录(&N)"), this, &xFrmSftp::newLocalFolder);
    menu.addAction(QStringLiteral("刷新(&F)"), this, [this] { listLocal(local_, false); });
    menu.addAction(QStringLiteral("打开系统文件夹(&S)"), this,
                   [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(Qs(local_))); });
    menu.exec(localList_->viewport()->mapToGlobal(at));
}
