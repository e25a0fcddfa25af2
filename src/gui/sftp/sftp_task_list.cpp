// The SFTP window's operations: downloads and uploads of the selection, and the task list that
// queues, starts, stops and removes the transfers.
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

// ---- operations

void xFrmSftp::downloadSelected() {
    const std::vector<std::u16string> paths = selectedRemotePaths();
    if (paths.empty()) {
        prompter_.Message(u"请选择需要下载的文件！");
        return;
    }
    download(paths);
}

void xFrmSftp::uploadSelected() {
    const std::vector<std::u16string> paths = selectedLocalPaths();
    if (paths.empty()) {
        prompter_.Message(u"请选择需要上传的文件！");
        return;
    }
    upload(paths);
}

void xFrmSftp::download(const std::vector<std::u16string>& remotePaths) {
    if (local_.empty()) {
        prompter_.Message(u"请选择合适的本地目录..");
        return;
    }
    if (askBeforeAdding_->isChecked() &&
        prompter_.Ask(u"是否将:" + ToDecimal(static_cast<long long>(remotePaths.size())) + u" 项加入任务列表，并开始执行？",
                      xButtons::YesNo) != xAnswer::Yes)
        return;
    // Each task copies the local folder of this moment, so changing the pane later does not
    // redirect it.
    for (const auto& p : remotePaths) addTask(xCThreadForSFTPTask::kDownload, p, local_);
}

void xFrmSftp::upload(const std::vector<std::u16string>& localPaths) {
    if (remote_.empty()) {
        prompter_.Message(u"请选择合适的远程目录..");
        return;
    }
    if (askBeforeAdding_->isChecked() &&
        prompter_.Ask(u"是否将:" + ToDecimal(static_cast<long long>(localPaths.size())) + u" 项加入任务列表，并开始执行？",
                      xButtons::YesNo) != xAnswer::Yes)
        return;
    for (const auto& p : localPaths) addTask(xCThreadForSFTPTask::kUpload, p, remote_);
}

// Builds the dialog that runs the transfer, adds its row and ties the two with signals. Nothing
// starts here: with queue set the row waits for startQueuedTasks, otherwise it stays idle until it
// is queued or its dialog's button is pressed. The empty name makes start() use the last part of
// the source.
xFrmSftpTransfer* xFrmSftp::addTask(int direction, const std::u16string& source, const std::u16string& folder,
                                    bool queue) {
    xFrmSftpTransfer* dialog = direction == xCThreadForSFTPTask::kDownload
                                   ? static_cast<xFrmSftpTransfer*>(new xFrm_sFTP_DOWNLOAD(params_, prompter_, dialogArea_))
                                   : new xFrm_sFTP_UPLOAD(params_, prompter_, dialogArea_);
    dialog->setValues(source, folder, u"");
    dialogArea_->addWidget(dialog);
    TaskRow row;
    row.id = nextId_++;
    row.direction = direction;
    row.dialog = dialog;
    row.targetFolder = folder;
    row.state.queued = queue;
    // For display only: "/var/log/" is shown as "log", and "/" alone is kept. The dialog still
    // gets the full source.
    std::u16string name = source;
    while (name.size() > 1 && name.back() == u'/') name.pop_back();
    const std::size_t slash = name.find_last_of(u'/');
    if (slash != std::u16string::npos && name.size() > 1) name = name.substr(slash + 1);
    row.item = new QTreeWidgetItem(taskList_, {QString::number(row.id),
                                               direction == xCThreadForSFTPTask::kDownload ? QStringLiteral("下载")
                                                                                           : QStringLiteral("上传"),
                                               QString(), Qs(name)});
    row.item->setToolTip(3, Qs(source));
    rows_.push_back(row);
    refreshRow(rows_.back());
    // The slots capture the dialog and look its row up each time, because push_back and erase on
    // rows_ can move the rows and would break a stored index or reference. A result below 0 means
    // the row is already gone.
    connect(dialog, &xFrmSftpTransfer::taskStarted, this, [this, dialog] {
        const int i = rowOf(dialog);
        if (i < 0) return;
        TaskRow& r = rows_[static_cast<std::size_t>(i)];
        r.state.running = r.state.started = true;
        r.state.queued = false;
        refreshRow(r);
    });
    connect(dialog, &xFrmSftpTransfer::taskEnded, this, [this, dialog] { taskEnded(dialog); });
    connect(dialog, &xFrmSftpTransfer::questionWaiting, this, [this, dialog] {
        const int i = rowOf(dialog);
        if (i < 0) return;
        rows_[static_cast<std::size_t>(i)].state.waiting = true;
        refreshRow(rows_[static_cast<std::size_t>(i)]);
    });
    connect(dialog, &xFrmSftpTransfer::questionAnswered, this, [this, dialog] {
        const int i = rowOf(dialog);
        if (i < 0) return;
        rows_[static_cast<std::size_t>(i)].state.waiting = false;
        refreshRow(rows_[static_cast<std::size_t>(i)]);
    });
    connect(dialog, &xFrmSftpTransfer::percentChanged, this, [this, dialog](int percent) {
        const int i = rowOf(dialog);
        if (i < 0 || rows_[static_cast<std::size_t>(i)].state.percent == percent) return;
        rows_[static_cast<std::size_t>(i)].state.percent = percent;
        refreshRow(rows_[static_cast<std::size_t>(i)]);
    });
    return dialog;
}

int xFrmSftp::rowOf(const xFrmSftpTransfer* dialog) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].dialog == dialog) return static_cast<int>(i);
    return -1;
}

void xFrmSftp::refreshRow(TaskRow& row) { row.item->setText(2, Qs(TaskStatusText(row.state))); }

// Reached after the dialog has joined its thread, so the same dialog can be started again at once.
// started and percent are kept, since startSelectedTasks uses them to skip finished rows.
void xFrmSftp::taskEnded(xFrmSftpTransfer* dialog) {
    const int i = rowOf(dialog);
    if (i < 0) return;
    TaskRow& row = rows_[static_cast<std::size_t>(i)];
    row.state.running = row.state.queued = row.state.waiting = false;
    refreshRow(row);
    // The pane the task wrote into shows the result half a second later.
    const int direction = row.direction;
    // Copied because the row may be removed before the timer fires. The lambda compares with the
    // folder shown at that time, so a pane that has moved on is left alone, and with this as
    // context the call is dropped if the window is destroyed.
    const std::u16string target = row.targetFolder;
    QTimer::singleShot(500, this, [this, direction, target] {
        if (direction == xCThreadForSFTPTask::kUpload && target == remote_)
            listRemote(remote_, xSftpListing::kQuiet, false);
        if (direction == xCThreadForSFTPTask::kDownload && target == local_) localModel_->refresh();
    });
    startQueuedTasks();
}

int xFrmSftp::runningTasks() const {
    int n = 0;
    for (const TaskRow& r : rows_) n += r.state.running ? 1 : 0;
    return n;
}

// Hands a snapshot of the row states to TasksToStart and starts the rows whose indexes come back.
// The shared-folder check stands before the re-entry guard, so it runs on nested calls too.
void xFrmSftp::startQueuedTasks() {
    if (shared_->isChecked() && !SharedFolder().empty() && SharedFolder() != local_ &&
        QFileInfo(Qs(SharedFolder())).isDir())
        listLocal(SharedFolder());
    // start() can put up a message; a call arriving meanwhile must not walk the same queue from a
    // second snapshot.
    if (startingTasks_) return;
    startingTasks_ = true;
    std::vector<xSftpTaskState> states;
    for (const TaskRow& r : rows_) states.push_back(r.state);
    for (std::size_t i : TasksToStart(states)) {
        if (i >= rows_.size()) break;
        xFrmSftpTransfer* dialog = rows_[i].dialog;
        if (!dialog->start()) {
            // A refused start, such as a source ending in a slash, loses its queued mark, or the
            // next call could try it and show the message again. The row is looked up by dialog in
            // case the list changed while start() ran.
            const int j = rowOf(dialog);
            if (j >= 0) {
                rows_[static_cast<std::size_t>(j)].state.queued = false;
                refreshRow(rows_[static_cast<std::size_t>(j)]);
            }
        }
    }
    startingTasks_ = false;
}

// Gives ascending indexes into rows_, valid only until a row is removed.
std::vector<int> xFrmSftp::selectedRows() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].item->isSelected()) out.push_back(static_cast<int>(i));
    return out;
}

// Only marks rows as queued; startQueuedTasks does the starting. Without a selection it applies to
// the whole list.
void xFrmSftp::startSelectedTasks() {
    std::vector<int> rows = selectedRows();
    if (rows.empty())
        for (std::size_t i = 0; i < rows_.size(); ++i) rows.push_back(static_cast<int>(i));
    for (int i : rows) {
        TaskRow& r = rows_[static_cast<std::size_t>(i)];
        if (r.state.running) continue;
        // With the box ticked, a started row at 100 is skipped and one at 60 is queued again; a
        // row never started is queued whatever its percent.
        if (onlyUnfinished_->isChecked() && r.state.started && r.state.percent >= 100) continue;
        r.state.queued = true;
        refreshRow(r);
    }
}

// Acts on the whole list when nothing is selected. Stopping only requests an abort: a running row
// keeps that mark until the dialog's end reaches taskEnded.
void xFrmSftp::stopSelectedTasks() {
    std::vector<int> rows = selectedRows();
    if (rows.empty())
        for (std::size_t i = 0; i < rows_.size(); ++i) rows.push_back(static_cast<int>(i));
    for (int i : rows) {
        TaskRow& r = rows_[static_cast<std::size_t>(i)];
        // Cleared before any task ends, since taskEnded calls startQueuedTasks and a row still
        // marked could be started then.
        r.state.queued = false;
        r.dialog->stop(false);
        refreshRow(r);
    }
}

// Takes indexes but works by dialog, because each erase shifts the rows behind it: removing 0 and
// 1 of three by index would hit the third row after the first erase.
void xFrmSftp::removeRows(const std::vector<int>& rows) {
    std::vector<xFrmSftpTransfer*> dialogs;
    for (int i : rows) dialogs.push_back(rows_[static_cast<std::size_t>(i)].dialog);
    for (xFrmSftpTransfer* dialog : dialogs) {
        const int i = rowOf(dialog);
        if (i < 0) continue;
        // Copied so the item can be reached after the erase. The row leaves rows_ first, so no
        // lookup finds it while its item and dialog are being deleted.
        TaskRow row = rows_[static_cast<std::size_t>(i)];
        rows_.erase(rows_.begin() + i);
        delete row.item;
        delete dialog;  // stops its task and waits for its thread
    }
}

void xFrmSftp::deleteSelectedTasks() {
    const std::vector<int> rows = selectedRows();
    // Unlike starting and stopping, no selection means no rows here; clearTasks is the way to
    // remove the whole list.
    if (rows.empty()) return;
    if (prompter_.Ask(u"将要删除" + ToDecimal(static_cast<long long>(rows.size())) +
                          u"项任务，删除将会停止该正在运行的任务，是否确认？",
                      xButtons::YesNo) != xAnswer::Yes)
        return;
    removeRows(rows);
}

void xFrmSftp::clearTasks() {
    if (rows_.empty()) return;
    if (prompter_.Ask(u"是否确认清空任务列表？", xButtons::YesNo) != xAnswer::Yes) return;
    std::vector<int> all;
    for (std::size_t i = 0; i < rows_.size(); ++i) all.push_back(static_cast<int>(i));
    removeRows(all);
}
