// The toolkit-free side of the SFTP browser window: the remote listing worker, the entries it
// hands over, the prompt-line rule by which the remote pane follows the terminal's directory, and
// the state rules of the task list.
//
// xSftpListWorker runs on a thread of its own with its own SSH-2 connection (xSftpConnection,
// connected as a transfer task connects: two attempts, the same host-key check). The window asks
// it from the user-interface thread (List, MakeFolder); it answers through xSftpListSink on its
// own thread, with values the window keeps as copies. Requests are carried out one at a time in
// the order given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sftp/sftp_connection.h"

struct xSftpRemoteEntry {
    enum Type { kFile, kFolder, kLink };
    std::u16string name;
    std::uint64_t size = 0;
    Type type = kFile;
    std::int64_t mtime = 0;  // seconds since 1970, UTC
};

// The size column: "<dir>", "<symlink>" or the size in bytes.
std::u16string RemoteSizeText(const xSftpRemoteEntry& entry);
// The date column: "%Y/%m/%d %H:%M:%S" in local time.
std::u16string RemoteDateText(std::int64_t mtime);

// Reads the cursor line of the terminal as a shell prompt: the directory it shows, or nothing when
// the line is no prompt. "~" stands for `home`, the server's home folder.
std::optional<std::u16string> PromptDirectory(std::u16string_view line, const std::u16string& home);

struct xSftpListing {
    enum Mode { kNavigate = 1, kQuiet = 2, kProbe = 3 };
    int mode = kNavigate;
    std::u16string path;   // the folder listed (after a fallback: the previous one)
    bool ok = false;
    std::u16string text;   // the failure text
    std::vector<xSftpRemoteEntry> entries;
    std::u16string home;   // the server's home folder, once known
    unsigned long serial = 0;  // the request's number
};

class xSftpListSink {
public:
    virtual ~xSftpListSink() = default;
    virtual void ListingDone(const xSftpListing& listing) = 0;
    virtual void FolderMade(const std::u16string& path, bool ok, const std::u16string& text) = 0;
    // The host-key question; the worker waits for the answer.
    virtual xAnswer AskHostKey(const std::u16string& text) = 0;
};

class xSftpListWorker {
public:
    static inline const std::u16string kNoConnection = u"无法连接sFTP\n";
    static constexpr long kCallTimeoutMs = 13000;

    xSftpListWorker(xSftpParams params, xSftpListSink& sink);
    ~xSftpListWorker();
    xSftpListWorker(const xSftpListWorker&) = delete;
    xSftpListWorker& operator=(const xSftpListWorker&) = delete;

    // Lists `path` ("~" and "~/…" stand for the home folder). In kNavigate mode a folder that
    // cannot be opened makes the worker list `previous` once instead. Gives the request's number.
    unsigned long List(const std::u16string& path, int mode, const std::u16string& previous = u"");
    void MakeFolder(const std::u16string& path);
    // Stops the worker: a pending request is dropped, a running one ends at its next call.
    void Stop();

private:
    struct Request {
        bool mkdir = false;
        std::u16string path, previous;
        int mode = 1;
        unsigned long serial = 0;
    };
    void Run();
    bool Connect();
    xSftpListing DoList(const Request& r);
    bool ReadFolder(const std::u16string& path, std::vector<xSftpRemoteEntry>& entries);
    std::u16string Expand(const std::u16string& path) const;

    xSftpParams params_;
    xSftpListSink& sink_;
    unsigned codePage_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> requests_;
    unsigned long serial_ = 0;
    std::atomic<bool> stop_{false};
    xSftpConnection conn_;
    std::u16string home_;
    std::thread thread_;
};

// One row of the task list as far as the queue is concerned.
struct xSftpTaskState {
    bool queued = false;
    bool running = false;
    bool waiting = false;  // a question waits while the row's dialog is hidden
    bool started = false;  // it has run at least once
    int percent = 0;
};
// The "状态" column: a marker and the percent ("%s%d%%"): "?" a question waits, ">" running, "~"
// queued, "=" ran and ended, blank never started.
std::u16string TaskStatusText(const xSftpTaskState& state);
// The queued rows to start now so that at most `limit` run, in row order.
std::vector<std::size_t> TasksToStart(const std::vector<xSftpTaskState>& rows, int limit = 3);
