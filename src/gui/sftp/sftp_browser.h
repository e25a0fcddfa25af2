// The SFTP browser (xFrmSftp): a window of its own, opened from a connected SSH-2 session window,
// with the local folder on the left, the remote folder of the session's server on the right and
// the list of transfer tasks below, the transfer dialog of the selected task beside it.
//
// Threads. The window and every widget in it live on the user-interface thread. The remote
// listing runs on xSftpListWorker's thread (its own SSH-2 connection) and each transfer task on a
// thread of its own (its own connection, owned by its dialog); both hand their results to the
// window through queued calls carrying copies, and their questions wait for the window's answer.
//
// The task list starts queued tasks on a 100 ms timer while fewer than 3 run. In the follow mode
// "跟随终端目录" a timer reads the session window's cursor line (through the line source the
// opener gives) as a shell prompt and lists the directory it shows, quietly.
#pragma once

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/prompter.h"
#include "sftp/sftp_browse.h"

class QComboBox;
class xQtPrompter;
class QFileSystemWatcher;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTreeView;
class xFrmSftpTransfer;
class xFrmSftp;

// The remote list: takes local files dropped on it and starts drags of its rows.
// The local list's folder: its entries as read from the disk when the folder is listed, refreshed
// or changed (a watcher on the folder), shown in the remote list's formats (sizes in bytes,
// "<dir>" for folders, dates "YYYY/MM/DD hh:mm:ss") with Chinese type names. Rows drag as file
// URLs. User-interface thread.
class xLocalFolderModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kName, kSize, kType, kDate, kColumns };
    explicit xLocalFolderModel(QObject* parent = nullptr);

    // Lists `folder` (read anew even when it is the folder shown).
    void setFolder(const QString& folder);
    void refresh();
    QString folder() const { return folder_; }
    QModelIndex indexOf(const QString& path) const;
    QString filePath(const QModelIndex& index) const;
    bool isDir(const QModelIndex& index) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    void sort(int column, Qt::SortOrder order) override;

private:
    struct Entry {
        QString name;
        QString path;
        bool dir = false;
        bool link = false;
        qint64 size = 0;
        qint64 mtime = 0;
        QString type;
    };
    void read();
    void order();

    QString folder_;
    std::vector<Entry> entries_;
    int sortColumn_ = kName;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    QFileSystemWatcher* watcher_ = nullptr;
};

class xSftpRemoteList : public QTreeWidget {
    Q_OBJECT
public:
    explicit xSftpRemoteList(xFrmSftp& owner);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;
    QStringList mimeTypes() const override;

private:
    xFrmSftp& owner_;
};

class xFrmSftp : public QWidget, private xSftpListSink {
    Q_OBJECT
public:
    enum Follow { kNoFollow = 0, kFollowTerminal = 1, kFollowOtherSftp = 2 };
    // Columns of the remote list and of the task list.
    enum { kName = 0, kSize = 1, kDate = 2 };
    static inline const char* kRemoteMime = "application/x-taliko-sftp-remote";

    // `host` names the window ("sftp>" + host). The worker connects at once and lists `remote`
    // ("~" when empty); the local pane starts in `local` (the home folder when empty or gone).
    xFrmSftp(const xSftpParams& params, const std::u16string& host, xPrompter& prompter, int follow,
             const std::u16string& local = u"", const std::u16string& remote = u"", QWidget* parent = nullptr);
    ~xFrmSftp() override;

    // The cursor line of the session window (nothing when it cannot be read now), read every
    // `intervalMs` while following the terminal.
    void setLineSource(std::function<std::optional<std::u16string>()> source, int intervalMs = 300);
    // Told the local folder whenever it changes (the session window stores it).
    void setLocalFolderSink(std::function<void(const std::u16string&)> sink) { localSink_ = std::move(sink); }

    // ---- panes
    std::u16string localFolder() const { return local_; }
    std::u16string remoteFolder() const { return remote_; }
    void listLocal(const std::u16string& folder, bool addToHistory = true);
    void listRemote(const std::u16string& folder, int mode = xSftpListing::kNavigate, bool addToHistory = true);
    // Shows a listing as the worker would hand it over (also the worker's own path in).
    void showListing(const xSftpListing& listing);
    void sortRemote(int column);
    void remoteUp();
    void localUp();
    void newRemoteFolder();
    void newLocalFolder();

    // ---- operations
    void downloadSelected();
    void uploadSelected();
    void download(const std::vector<std::u16string>& remotePaths);
    void upload(const std::vector<std::u16string>& localPaths);
    // Adds one task row with its dialog (queued unless `queue` is false).
    xFrmSftpTransfer* addTask(int direction, const std::u16string& source, const std::u16string& folder,
                              bool queue = true);

    // ---- task list
    void startSelectedTasks();
    void stopSelectedTasks();
    void deleteSelectedTasks();
    void clearTasks();
    void startQueuedTasks();  // the 100 ms timer
    int runningTasks() const;
    xSftpTaskState taskState(int row) const { return rows_.at(static_cast<std::size_t>(row)).state; }
    xFrmSftpTransfer* taskDialog(int row) const { return rows_.at(static_cast<std::size_t>(row)).dialog; }

    // ---- widgets (for tests and pictures)
    QTreeWidget* remoteList() const { return remoteList_; }
    QTreeView* localList() const { return localList_; }
    xLocalFolderModel* localModel() const { return localModel_; }
    QTreeWidget* taskList() const { return taskList_; }
    QLineEdit* remotePathEdit() const { return remotePath_; }
    QLineEdit* localPathEdit() const { return localPath_; }
    QComboBox* followBox() const { return followBox_; }
    QCheckBox* onlyUnfinishedBox() const { return onlyUnfinished_; }
    QCheckBox* askBeforeAddingBox() const { return askBeforeAdding_; }
    QTimer& queueTimer() { return queueTimer_; }
    xPrompter& prompter() { return prompter_; }

    // The program-wide shared local folder ("共用目录").
    static std::u16string& SharedFolder();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Rows of the remote list dropped on the local list become downloads.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TaskRow {
        int id = 0;
        int direction = 0;
        QTreeWidgetItem* item = nullptr;
        xFrmSftpTransfer* dialog = nullptr;
        xSftpTaskState state;
        std::u16string targetFolder;
    };
    // xSftpListSink: the worker's thread.
    void ListingDone(const xSftpListing& listing) override;
    void FolderMade(const std::u16string& path, bool ok, const std::u16string& text) override;
    xAnswer AskHostKey(const std::u16string& text) override;

    // The window's geometry, splitters and list columns as the user left them (layout_state.h).
    void restoreLayout();
    void rememberLayout() const;
    QWidget* buildLocalPane();
    QWidget* buildRemotePane();
    QWidget* buildTaskPane();
    void fillRemote(const std::vector<xSftpRemoteEntry>& entries);
    void remoteActivated(QTreeWidgetItem* item);
    void localActivated(const QModelIndex& index);
    std::vector<std::u16string> selectedRemotePaths() const;
    std::vector<std::u16string> selectedLocalPaths() const;
    std::u16string remoteChild(const std::u16string& name) const;
    int rowOf(const xFrmSftpTransfer* dialog) const;
    void refreshRow(TaskRow& row);
    void taskEnded(xFrmSftpTransfer* dialog);
    void removeRows(const std::vector<int>& rows);
    std::vector<int> selectedRows() const;
    void followTick();
    void sharedToggled(bool on);
    void remoteContextMenu(const QPoint& at);
    void localContextMenu(const QPoint& at);
    void remoteItemEdited(QTreeWidgetItem* item, int column);

    xSftpParams params_;
    static std::unique_ptr<xQtPrompter> OwnPrompterFor(xPrompter& given, QWidget* window);
    std::unique_ptr<xQtPrompter> ownPrompter_;  // goes after everything that asks through it
    xPrompter& prompter_;
    std::unique_ptr<xSftpListWorker> worker_;
    std::u16string home_;
    std::u16string local_, remote_;
    std::u16string rememberName_;   // the folder just left by going up: selected when listed
    std::u16string requestedRemote_;
    std::vector<std::u16string> localBack_, localForward_, remoteBack_, remoteForward_;
    bool remoteHistoryPending_ = false;
    int sortColumn_ = kName;
    bool sortAscending_ = true;
    std::vector<xSftpRemoteEntry> entries_;
    QTreeWidgetItem* newFolderItem_ = nullptr;

    class QSplitter* panesSplitter_ = nullptr;  // local | remote
    class QSplitter* tasksSplitter_ = nullptr;  // lists / tasks
    QLineEdit* localPath_ = nullptr;
    QTreeView* localList_ = nullptr;
    xLocalFolderModel* localModel_ = nullptr;
    QCheckBox* shared_ = nullptr;
    QLineEdit* remotePath_ = nullptr;
    xSftpRemoteList* remoteList_ = nullptr;
    QComboBox* followBox_ = nullptr;
    QCheckBox* keepOnTop_ = nullptr;
    QTreeWidget* taskList_ = nullptr;
    QStackedWidget* dialogArea_ = nullptr;
    QCheckBox* onlyUnfinished_ = nullptr;
    QCheckBox* askBeforeAdding_ = nullptr;

    std::vector<TaskRow> rows_;
    int nextId_ = 1;
    QTimer queueTimer_;
    QTimer followTimer_;
    std::function<std::optional<std::u16string>()> lineSource_;
    std::function<void(const std::u16string&)> localSink_;
    std::u16string lastPromptDir_;
    bool startingTasks_ = false;     // a refusal's message box lets the timer run again meanwhile
    std::atomic<bool> closing_{false};

    friend class xSftpRemoteList;
};
