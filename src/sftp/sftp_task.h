// xCThreadForSFTPTask: one SFTP transfer task (a file or a whole folder tree, one direction) on a
// worker thread of its own over an SSH-2 connection of its own.
//
// The transfer dialog (or taliko-tool) creates the task with the session's connection parameters
// and an xSftpTaskWindow that receives the task's status lines, progress and questions; Start runs
// the task on its own thread, Run on the caller's. Abort may come from any thread.
//
// Rules it keeps:
// - Every connection checks the server's host key against the session's stored fingerprint; a
//   different key is asked about and, unless the user accepts it, refused.
// - Names from the server are outside input, checked after decoding from the session's character
//   set (and as the local file name they become): an entry that is empty, ".", "..", holds "/" or
//   NUL, or does not convert back to its own bytes is skipped with a status line and never becomes
//   part of a path. Uploaded names get the same check in the server's character set.
// - Only regular files and folders are opened, on both sides: FIFOs, devices and sockets are
//   skipped by their attributes before any open (a FIFO would block the reader for good).
// - A listing holds at most kSftpMaxFolderEntries entries and folders nest at most kSftpMaxDepth
//   deep; beyond either the folder fails with a message.
// - A file made by a transfer gets the source's permission bits (less the umask on this side, the
//   server's on the other); a target that was there keeps its own bits but never more than the
//   source's.
// - Questions carry their kind (xSftpQuestion), so callers answer by kind, never by the words.
// - Recursion never follows links to folders: a link found in a listing is transferred as the file
//   it points to when it points to a file and skipped otherwise.
// - Sizes come from the open handle; a file whose size the server does not say is read to its end.
//   A 0-byte file is complete at once. Reads that the server answers short are asked again for
//   the rest.
// - A file is never replaced without the question "是否覆盖？" (or the resume option).
// - An item that failed, was skipped after an error or was cut short keeps the task from ending
//   with "全部下载结束。"/"全部上传结束。"; it ends with kIncompleteText instead.
// - A call the server has not answered (a timeout, a broken connection) ends the connection, and
//   the next step makes a new one: the library would otherwise hand the late answer to the next
//   request of its kind (another file's handle, another folder's names).
// - "~" at the start of a remote path stands for the server's home folder (realpath of ".").
// - Texts handed to the window are copies; passwords and keys never reach a text.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/prompter.h"
#include "sftp/sftp_connection.h"

// What a task asks its window, so that an answer can follow from what is asked (a headless caller
// answers by these, never by the words of the question).
enum class xSftpQuestion {
    HostKey,             // the server's key differs from the stored one: go on?
    Overwrite,           // the target exists: replace it?
    ContinueRemaining,   // an item failed: go on with the rest of the task?
    ReadTimeoutRetry,    // reads timed out again and again: read on?
    ReadTimeoutResume,   // then: reopen the source and resume?
    ReadErrorResume,     // a read failed: reconnect and resume?
    SizeChangedRestart,  // the source's size changed while resuming: download it again?
    ConnectRetry,        // no connection could be made: try again?
    OpenTargetRetry,     // the remote target cannot be opened: try again?
    WriteTimeoutRetry,   // writes timed out again and again: write on?
    WriteErrorResume,    // a write failed: reconnect and resume?
};

// The dialog side of a task. Calls come on the task's thread and wait for their answer; a window
// that keeps a text past the call (to show it on another thread) keeps its own copy.
class xSftpTaskWindow {
public:
    virtual ~xSftpTaskWindow() = default;
    virtual void TaskStatus(const std::u16string& text, int direction) = 0;
    // A new file of `size` bytes starts; progress restarts at 0.
    virtual void TaskNewItem(std::int64_t size) = 0;
    // `bytes` more were moved since the last report.
    virtual void TaskProgress(std::int64_t bytes) = 0;
    virtual xAnswer TaskAsk(xSftpQuestion question, const std::u16string& text, xButtons buttons) = 0;
    virtual void TaskMessage(const std::u16string& text) = 0;
    // The task has ended with its last text.
    virtual void TaskEnded(const std::u16string& lastText) = 0;
};

class xCThreadForSFTPTask {
public:
    enum Direction { kDownload = 1, kUpload = 2 };
    static constexpr long kCallTimeoutMs = 13000;
    static constexpr std::size_t kReadSize = 655360;
    // A read of this size keeps one request of the library's block size in flight, no more.
    static constexpr std::size_t kProbeSize = 7500;
    // The library asks for at most this many bytes per request.
    static constexpr std::int64_t kLibraryBlock = 30000;
    // A read of this size keeps two requests in flight: a small file and the end of it in one go.
    static constexpr std::size_t kSmallRead = 15000;
    // Uploads hand blocks of this size to the library, which keeps many write requests in flight.
    static constexpr std::size_t kBlockSize = 2 * 1024 * 1024;
    static constexpr int kTimeoutRetries = 5;
    static inline const std::u16string kIncompleteText = u"传送结束，但有文件未能完整传送。";

    xCThreadForSFTPTask(xSftpParams params, int direction, std::u16string source, std::u16string targetFolder,
                        std::u16string targetName, xSftpTaskWindow& window);
    ~xCThreadForSFTPTask();
    xCThreadForSFTPTask(const xCThreadForSFTPTask&) = delete;
    xCThreadForSFTPTask& operator=(const xCThreadForSFTPTask&) = delete;

    // When set before the start, an existing target shorter than its source is continued from its
    // length instead of being asked about, and one as long as its source counts as transferred.
    void SetResumeExisting(bool on) { resumeExisting_ = on; }
    // The limit of every server call once logged in (kCallTimeoutMs unless set before the start;
    // connecting and logging in always allow kCallTimeoutMs).
    void SetCallTimeout(long ms) { callTimeoutMs_ = ms; }
    // Bounds on a folder's entries and on the depth of folders (kSftpMaxFolderEntries and
    // kSftpMaxDepth unless set before the start).
    void SetListBounds(std::size_t entries, std::size_t depth) { maxEntries_ = entries, maxDepth_ = depth; }

    void Start();
    void Run();
    void Abort();
    void Join();

    // After the end: the last text, and whether every item arrived whole.
    std::u16string LastText() const { return lastText_; }
    bool Complete() const { return complete_; }

private:
    struct Outcome {
        int code;
        std::u16string text;
    };
    struct Entry {
        std::u16string name;
        int kind;  // 0 unknown, 1 file, 2 folder, 3 link
        std::int64_t size = -1;  // from the listing, −1 when it did not say
        int mode = -1;           // permission bits from the listing, −1 when it did not say
    };
    struct Level {
        std::u16string source, target;
        std::vector<Entry> names;
        std::size_t next = 0;
    };
    struct Item {
        std::u16string source, targetFolder, targetName;
        int kind = 0;  // the entry kind from the listing, 0 for a start item
        std::int64_t size = -1;
        int mode = -1;
    };

    Outcome BeginItem(const Item& item);
    Outcome ListDirectory(const Item& item, const std::u16string& targetName);
    Outcome Download(const Item& item, const std::u16string& targetName);
    Outcome ReadLoop(const std::string& remote, const std::u16string& localPath);
    Outcome ReadError(const std::string& remote, const std::u16string& localPath);
    Outcome Upload(const Item& item, const std::u16string& targetName);
    Outcome WriteLoop(const std::u16string& remotePath);
    bool OpenRemoteTarget(const std::u16string& path, bool resume, Outcome& fail);
    bool OpenLocalTarget(const std::filesystem::path& local, bool append);
    Outcome CreateRemoteFolder(const std::u16string& folder, const std::u16string& text);

    // Connect as the task's steps need it: true when a usable connection is up.
    bool Connect();
    void Drop();
    void CloseHandles();
    // Opens the remote path for reading: 0, or −1 not reachable, −2 not readable, −3 other.
    // `listed`, when given, is what the listing said of a regular file: its attributes stand in for
    // a stat of its own.
    int ProbeRemote(const std::string& remote, bool& folder, std::int64_t& size, const Item* listed = nullptr);
    // After a call failed: a connection out of step with its server goes (see
    // xSftpConnection::InStepAfterFailure). True when it went.
    bool DropIfOutOfStep();
    // Downloads close their remote file without waiting for the answer; the answer is taken up
    // while the next file opens (or when the connection goes).
    void CloseLater();
    // False when a close went unanswered and the connection was cut.
    bool ReapCloses();
    bool RemoteMkdirs(const std::u16string& folder);

    std::string Remote(const std::u16string& path) const;
    std::u16string FromRemote(std::string_view bytes) const;
    std::u16string Expand(const std::u16string& remotePath) const;
    void Status(const std::u16string& text);
    xAnswer Ask(xSftpQuestion question, const std::u16string& text, xButtons buttons = xButtons::YesNo);
    void NewItem(std::int64_t size);
    void Progress(std::int64_t n);
    void Flush();

    xSftpParams params_;
    int direction_;
    Item start_;
    xSftpTaskWindow& window_;
    std::thread thread_;
    std::atomic<bool> abort_{false};
    bool resumeExisting_ = false;
    long callTimeoutMs_ = kCallTimeoutMs;
    std::size_t maxEntries_ = kSftpMaxFolderEntries;
    std::size_t maxDepth_ = kSftpMaxDepth;

    unsigned codePage_ = 65001;
    xSftpConnection conn_;
    LIBSSH2_SFTP* sftp_ = nullptr;  // conn_'s channel while it is open
    LIBSSH2_SFTP_HANDLE* handle_ = nullptr;
    std::vector<LIBSSH2_SFTP_HANDLE*> closing_;
    std::FILE* local_ = nullptr;
    bool hostKeyRefused_ = false;
    std::u16string home_;

    std::int64_t size_ = 0;
    int sourceMode_ = -1;  // the source's permission bits, −1 when the server did not say
    std::int64_t done_ = 0;
    std::int64_t step_ = 1;
    std::int64_t sinceReport_ = 0;
    int readTimeouts_ = 0;
    int writeTimeouts_ = 0;
    std::vector<char> buffer_;
    std::size_t blockOffset_ = 0;
    std::size_t blockLeft_ = 0;

    std::vector<Level> levels_;
    bool complete_ = true;
    std::u16string lastText_;
};
