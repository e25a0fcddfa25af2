// The session tree: the settings store's xSessionTreeService (settings/session_tree_service.h) and
// its file-system implementation. xSessionTree (below) implements the interface for the session
// manager pane (it also selects the new item); xSessionFolderTree is the plain file-system version
// used by headless callers. User-interface thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sessions/summary_index.h"
#include "sessions/summary_worker.h"
#include "settings/session_tree_service.h"

class xPrompter;

class xSessionFolderTree : public xSessionTreeService {
public:
    xSessionFolderTree(std::u16string root, xPrompter& prompter) : root_(std::move(root)), prompter_(prompter) {}

    std::u16string RootFolder() override { return root_; }
    xReservation ReserveSessionFile(const std::u16string& name, const std::u16string& subfolder) override;

    // The folder a new session goes to ("会话" unless chosen otherwise).
    void SelectFolder(const std::u16string& subfolder) { selected_ = subfolder; }

private:
    std::u16string root_;
    xPrompter& prompter_;
    std::u16string selected_ = u"会话";
};

// True when `subfolder` is "会话" or below it, without empty, "." or ".." components.
bool IsSafeSubfolder(const std::u16string& subfolder);

// ---------------------------------------------------------------------------------------------
// The session tree: the folder "会话" of the data root with its subfolders and session files, as
// the session manager pane shows it, and every operation of the pane.
//
// Each operation acts on the file system first, reports failures through the prompter in the
// system's words and then reloads the tree; the tree keeps nothing that is not on disk apart from
// the summary read from each session file. After each load a worker thread reads the summaries
// the tree does not have yet and writes the summary index (sessions/summary_worker.h); a summary
// is taken from it when it is first needed. Items are addressed by their path: the texts from the
// root item "会话" down to the item joined with "/" ("会话/机房/核心"). A session item's text is its
// file name without the last four characters; the real name of every entry as it was listed
// ("x.XML" or "x.xml") is kept and used for every file operation, so two entries whose names
// differ only in letter case ("a.xml" and "A.XML", both listed) are never mistaken for each
// other. An item's key is its real place below the data root ("会话/机房/核心.XML"): the selection
// and the clipboard source are kept by key, and the window addresses items by key. Nothing here
// ever replaces an existing file or folder. The walk does not follow symbolic links to folders.
// User-interface thread only.

struct xTreeItem {
    std::u16string text;
    std::u16string fileName;   // the name on disk, exactly as listed (folders: equal to the text)
    bool root = false;
    bool folder = false;
    xTreeItem* parent = nullptr;
    std::vector<std::unique_ptr<xTreeItem>> children;
    std::optional<std::map<std::u16string, std::u16string>> summary;  // read on demand
    // Sessions: the file's stamp when listed. A reload, and the next run through the summary
    // index, keep a settled summary (read well after the file last changed) of a file whose key
    // and stamp are unchanged.
    xFileStamp stamp;
    bool settled = false;
    // Sessions without a summary when listed: the number of the job that reads it.
    size_t job = SIZE_MAX;
};

// What the tree asks of the application to open a session window.
class xSessionOpener {
public:
    virtual ~xSessionOpener() = default;
    // Opens `path` as a session window located at root, subfolder and name; connects or shows its
    // options. False when the user declined after a read failure (the window is gone again).
    virtual bool OpenSessionFile(const std::u16string& path, const std::u16string& root,
                                 const std::u16string& subfolder, const std::u16string& name, bool connect) = 0;
};

struct xCopyResult {
    bool ok = false;
    std::u16string message;
    std::u16string finalName;
};

// Copies a session file into `targetFolder` as name + extension without overwriting anything;
// with `renaming` the names "name(0)" … "name(99)" are tried next. A name counts as taken when
// any entry of the folder has it, compared ignoring case.
xCopyResult CopyWithUniqueName(const std::u16string& source, const std::u16string& targetFolder,
                               const std::u16string& name, const std::u16string& extension, bool renaming = true);

class xSessionTree : public xSessionTreeService {
public:
    enum class Mode { Copy, Move };

    xSessionTree(std::u16string root, xPrompter& prompter);
    ~xSessionTree() override;

    std::u16string RootFolder() override { return root_; }
    xReservation ReserveSessionFile(const std::u16string& name, const std::u16string& subfolder) override;

    void SetOpener(xSessionOpener* opener) { opener_ = opener; }
    // Opens a folder in the desktop's file browser; true on success.
    void SetFolderBrowser(std::function<bool(const std::u16string&)> browser) { browser_ = std::move(browser); }
    // Called after every reload and change of the clipboard source, and after a change of the
    // selection when no selection callback is set, so a view can follow.
    void SetChanged(std::function<void()> changed) { changed_ = std::move(changed); }
    // Called when only the selection changed (the items are the same): a view moves its current
    // item and need not rebuild.
    void SetSelectionChanged(std::function<void()> selected) { selectionChanged_ = std::move(selected); }
    // Counts the reloads: items from before a reload are gone.
    uint64_t Generation() const { return generation_; }

    // ---- the items
    // Reloads from disk and selects `selectPath` (empty: the item selected before); the clipboard
    // source is kept by path while it exists.
    void Refresh(const std::u16string& selectPath = u"");
    const xTreeItem& Root() const { return *rootItem_; }
    // The item at `path`: a key (names on disk, compared exactly) first; else the texts of a path,
    // each compared exactly and, when no text is equal, ignoring case. Null when there is none.
    xTreeItem* Item(const std::u16string& path) const;
    static std::u16string PathOf(const xTreeItem& item);
    // "会话" for the root item, else the key of the parent, "/" and the item's name on disk.
    static std::u16string KeyOf(const xTreeItem& item);
    // The folder itself, or the session file under its real name.
    std::u16string FileSystemPath(const xTreeItem& item) const;
    // Every item in depth-first order, the root item first.
    std::vector<xTreeItem*> Items() const;

    xTreeItem* Selected() const;
    std::u16string SelectedPath() const;
    const std::u16string& SelectedKey() const { return selected_; }
    // Selects the item at `path` (a key or a path, as Item() finds it); empty selects nothing.
    bool Select(const std::u16string& path);
    void SelectItem(const xTreeItem* item);

    // ---- summary: the "MSG" entry and the values read from the session file
    const std::map<std::u16string, std::u16string>& Summary(xTreeItem& item);
    std::u16string SummaryText(const std::u16string& path);
    // True once the worker has read every summary of this load and written the index (or there
    // was nothing to read).
    bool SummariesReady() const { return !work_ || work_->Finished(); }
    // Waits until the worker of this load has ended (headless callers and tests).
    void WaitForSummaries() {
        if (work_) work_->Wait();
    }

    // ---- clipboard
    void CopySelected();
    void CutSelected();
    bool HasSource() const { return !source_.empty(); }
    std::u16string SourcePath() const;
    const std::u16string& SourceKey() const { return source_; }
    Mode SourceMode() const { return mode_; }
    // Makes `path` the source in move mode (the start of a drag).
    void SetDragSource(const std::u16string& path);
    bool Paste();

    // ---- operations
    bool OpenSession(const std::u16string& path, bool connect);
    bool OpenSelected(bool connect);
    // A new folder "新建目录", "新建目录1", … in the selected folder; gives its path (empty on failure).
    std::u16string NewFolder();
    bool DeleteSelected();
    bool Rename(const std::u16string& path, const std::u16string& newText);
    bool Transfer(const std::u16string& sourcePath, const std::u16string& targetPath, bool move);
    bool OpenFolderInBrowser();
    bool FindSession(const std::u16string& text, bool live);
    // The first item in `items` [from, to) that the find text (upper-cased) matches: a folder by
    // its text, a session by its summary (read when needed). With a deadline the walk stops there,
    // and before a summary the worker is reading at that moment; `*stoppedAt` tells where to go
    // on. `to` when there is none.
    size_t FindIn(const std::vector<xTreeItem*>& items, size_t from, size_t to, const std::u16string& upperText,
                  const std::chrono::steady_clock::time_point* deadline = nullptr, size_t* stoppedAt = nullptr);
    // A new folder "_导入的会话", "_导入的会话1", … in the selected folder for an import; gives its
    // path, empty when no folder is selected or it cannot be made.
    std::u16string MakeImportFolder();

private:
    // Settled summaries by key, from the items before a reload or from the summary index.
    using SummaryCache = xSummaryIndex;
    // Lists `folder` into `item`. A session whose key and stamp are in `cache` takes its summary
    // from there; any other is given a job in `jobs`.
    void Load(xTreeItem& item, const std::string& folder, const std::u16string& key, SummaryCache& cache,
              std::vector<xSummaryJob>& jobs);
    // Gives the item its summary; false, with nothing done, when only the worker can give it now
    // and `wait` is false.
    bool FillSummary(xTreeItem& item, bool wait);
    // Calls `each` for every session of this load with a settled summary: its key, its item and
    // the summary's protocol and "MSG", which it may take (the items go next).
    void TakeSettled(const std::function<void(const std::u16string&, const xTreeItem&, std::u16string&,
                                              std::u16string&)>& each);
    // Starts the work that reads the summaries `jobs` of this load and writes the index; with no
    // jobs only when `unwritten` (settled summaries are not yet in the index).
    void StartWork(std::vector<xSummaryJob> jobs, bool unwritten);
    // Stops the work of this load without waiting and keeps it until its thread has ended.
    void RetireWork();
    // Writes the summary index from this load when its work did not (it had no thread); the work
    // has ended.
    void SaveIndex();
    void NotifyChanged();
    std::u16string MakeFolderWithSuffix(const std::u16string& base);
    xTreeItem* TargetFolder() const;

    std::u16string root_;
    xPrompter& prompter_;
    xSessionOpener* opener_ = nullptr;
    std::function<bool(const std::u16string&)> browser_;
    std::function<void()> changed_;
    std::function<void()> selectionChanged_;
    uint64_t generation_ = 0;
    std::unique_ptr<xTreeItem> rootItem_;
    std::u16string selected_;  // key
    xTreeItem* selectedItem_ = nullptr;  // the item of selected_ (a folder of many items is slow to search)
    std::u16string source_;    // key
    Mode mode_ = Mode::Copy;
    bool indexRead_ = false;
    std::mutex indexLock_;  // the index writes of the works
    std::unique_ptr<xSummaryWork> work_;  // this load's
    std::vector<std::unique_ptr<xSummaryWork>> retired_;  // stopped, their threads not yet joined
};

// A live search (the quick-connect bar while typing) run in slices, so that the window is never
// kept waiting: each Run goes on where the last one stopped and returns after about `budget`.
// It starts after the selected item and ends silently at the end of the tree; a match is
// selected. A reload of the tree ends it (NotFound). User-interface thread only.
class xSessionSearch {
public:
    enum class Result { Found, NotFound, Going };
    xSessionSearch(xSessionTree& tree, const std::u16string& text);
    Result Run(std::chrono::steady_clock::duration budget);

private:
    xSessionTree& tree_;
    std::u16string text_;
    std::vector<xTreeItem*> items_;
    size_t next_ = 0;
    uint64_t generation_;
};
