// The SFTP transfer task: its thread, its window, its connection and the walk over the items of a
// task and the folders it holds. One file's download is in sftp_download.cpp, its upload in
// sftp_upload.cpp.
#include "sftp/sftp_task.h"

#include <cstring>
#include <system_error>

#include "base/codepage.h"
#include "base/text.h"
#include "connect/socket.h"
#include "settings/session_info.h"
#include "sftp/sftp_task_shared.h"

using namespace xSftpTaskShared;

namespace {

// Trailing slashes go first, so "/a/b/" gives "b"; a path with no slash is returned whole, and "/"
// gives an empty string.
std::u16string LastComponent(const std::u16string& path) {
    std::u16string p = path;
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    const std::size_t slash = p.find_last_of(u'/');
    std::u16string last = slash == std::u16string::npos ? p : p.substr(slash + 1);
    return last == u"/" ? std::u16string() : last;
}

// Asks the task's window the host-key question.
class xWindowPrompter : public xPrompter {
public:
    explicit xWindowPrompter(xSftpTaskWindow& w) : w_(w) {}
    void Message(const std::u16string& text, const std::u16string&) override { w_.TaskMessage(text); }
    // Whatever the connection asks while it opens reaches the window under the HostKey kind, so a
    // headless caller can answer it by kind.
    xAnswer Ask(const std::u16string& text, xButtons buttons, const std::u16string&) override {
        return w_.TaskAsk(xSftpQuestion::HostKey, text, buttons);
    }
    // No choice is put to the window; -1 comes back whatever the list holds.
    int Choose(const std::u16string&, const std::vector<std::u16string>&, const std::u16string&) override { return -1; }

private:
    xSftpTaskWindow& w_;
};

}  // namespace

xCThreadForSFTPTask::xCThreadForSFTPTask(xSftpParams params, int direction, std::u16string source,
                                         std::u16string targetFolder, std::u16string targetName,
                                         xSftpTaskWindow& window)
    : params_(std::move(params)), direction_(direction), window_(window) {
    start_.source = std::move(source);
    start_.targetFolder = std::move(targetFolder);
    start_.targetName = std::move(targetName);
    // Reads the member, not the parameter, which has already been moved from.
    codePage_ = SftpCodePage(params_);
}

// The order matters: the flag lets the worker stop, Join waits until it no longer uses the
// connection, and only then is the connection dropped and the password overwritten, since Run
// reads both. If Run was called directly there is no thread and Join does nothing.
xCThreadForSFTPTask::~xCThreadForSFTPTask() {
    Abort();
    Join();
    Drop();
    std::fill(params_.password.begin(), params_.password.end(), u'\0');
}

// The thread works on this object, which must outlive it; the destructor's Join sees to that. Call
// it once per task: assigning over a thread that is still joinable terminates the program.
void xCThreadForSFTPTask::Start() { thread_ = std::thread([this] { Run(); }); }

// Only sets a flag, which the steps look at between calls. A question already on show is not taken
// away, but Ask discards its answer.
void xCThreadForSFTPTask::Abort() { abort_ = true; }

void xCThreadForSFTPTask::Join() {
    if (thread_.joinable()) thread_.join();
}

// ---- window

void xCThreadForSFTPTask::Status(const std::u16string& text) {
    // Kept so that Run does not show its closing text twice, and as the text handed over by
    // TaskEnded and LastText.
    lastText_ = text;
    window_.TaskStatus(text, direction_);
}

xAnswer xCThreadForSFTPTask::Ask(xSftpQuestion question, const std::u16string& text, xButtons buttons) {
    if (abort_) return xAnswer::No;
    const xAnswer a = window_.TaskAsk(question, text, buttons);
    // The window may hold the call for a long time, so the flag is read again: a Yes given after
    // an abort still counts as No.
    return abort_ ? xAnswer::No : a;
}

// Resets the counters and sets how many bytes make one report, about a hundredth of the file:
// 1,000,000 bytes report every 10,000, while a 50-byte file would give 0 and is raised to 1. With
// an unknown (negative) size a report comes every 1 MiB.
void xCThreadForSFTPTask::NewItem(std::int64_t size) {
    size_ = size;
    step_ = std::max<std::int64_t>(1, size / 100);
    if (size < 0) step_ = 1024 * 1024;
    sinceReport_ = 0;
    done_ = 0;
    window_.TaskNewItem(std::max<std::int64_t>(size, 0));  // an unknown size is shown as 0
}

// Bytes below the step stay in sinceReport_, so the tail of a file reaches the window only through
// a direct call of Flush.
void xCThreadForSFTPTask::Progress(std::int64_t n) {
    sinceReport_ += n;
    if (sinceReport_ >= step_) Flush();
}

void xCThreadForSFTPTask::Flush() {
    if (sinceReport_ > 0) window_.TaskProgress(sinceReport_);
    sinceReport_ = 0;
}

// ---- names

std::string xCThreadForSFTPTask::Remote(const std::u16string& path) const { return RemotePathBytes(codePage_, path); }

std::u16string xCThreadForSFTPTask::FromRemote(std::string_view bytes) const { return FromCodePage(codePage_, bytes); }

// Only "~" and "~/..." are replaced: "~/x" becomes x inside home_, while "~bob/x" stays as it is.
// home_ is filled by Connect, so a connection must have been made first.
std::u16string xCThreadForSFTPTask::Expand(const std::u16string& path) const {
    if (path == u"~") return home_;
    if (path.rfind(u"~/", 0) == 0) return JoinPath(home_, path.substr(2));
    return path;
}

// ---- connection

bool xCThreadForSFTPTask::Connect() {
    // A non-null sftp_ is the sign of a live connection, so steps can call this freely before they
    // need the server; Drop clears it, and the next call then connects anew.
    if (sftp_) return true;
    if (hostKeyRefused_) return false;  // a refused server is never asked again
    Status(u"正在与远程服务器建立连接");
    // At most two attempts, each starting from a dropped connection; an abort or a refused host
    // key prevents the second.
    for (int attempt = 0; attempt < 2 && !abort_; ++attempt) {
        std::u16string why;
        xWindowPrompter prompter(window_);
        if (conn_.Open(params_, abort_, prompter, callTimeoutMs_, why)) {
            sftp_ = conn_.Sftp();
            home_ = FromRemote(conn_.Home());
            return true;
        }
        hostKeyRefused_ = conn_.HostKeyRefused();
        Drop();
        if (!why.empty()) Status(why);
        if (hostKeyRefused_) break;
    }
    return false;
}

// Run calls this after each item, whatever its outcome, so a step may return early with handle_ or
// local_ still open. A download's close does not wait for its answer; an upload's goes through
// CloseHandle.
void xCThreadForSFTPTask::CloseHandles() {
    if (handle_ && direction_ == kDownload && sftp_) {
        CloseLater();
    } else if (handle_) {
        conn_.CloseHandle(handle_);
        handle_ = nullptr;
    }
    if (local_) {
        std::fclose(local_);
        local_ = nullptr;
    }
}

void xCThreadForSFTPTask::Drop() {
    // The waiting closes and handle_ belong to the session, so they are finished before conn_ is
    // closed. The result is ignored because the connection goes either way.
    ReapCloses();
    if (handle_) {
        conn_.CloseHandle(handle_);
        handle_ = nullptr;
    }
    sftp_ = nullptr;
    conn_.Close();
}

// True also means that handle_ and sftp_ are now null. BeginItem uses the result to tell a lost
// connection from a link that merely cannot be resolved.
bool xCThreadForSFTPTask::DropIfOutOfStep() {
    if (!sftp_ || conn_.InStepAfterFailure()) return false;
    Drop();
    return true;
}

void xCThreadForSFTPTask::CloseLater() {
    LIBSSH2_SFTP_HANDLE* handle = handle_;
    // Cleared before anything can fail, since DropIfOutOfStep may call Drop, which would otherwise
    // close the same handle a second time.
    handle_ = nullptr;
    LIBSSH2_SESSION* session = conn_.Session();
    // Non-blocking for this single call, then switched back, because the other calls on the
    // session expect to wait for their answers.
    libssh2_session_set_blocking(session, 0);
    const int rc = libssh2_sftp_close_handle(handle);
    libssh2_session_set_blocking(session, 1);
    if (rc == LIBSSH2_ERROR_EAGAIN && (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) {
        // The close is not all sent: the library would send the next request's bytes as the rest
        // of it (and count them as sent), so the server would read both wrong. It is finished now.
        if (conn_.CloseHandle(handle) != 0) DropIfOutOfStep();
    } else if (rc == LIBSSH2_ERROR_EAGAIN) {
        // The request has gone out and only the answer is missing; ReapCloses calls close on the
        // handle again to collect it.
        closing_.push_back(handle);
    } else if (rc != 0) {
        DropIfOutOfStep();
    }
}

// Each waiting handle is closed even after one has failed, but once the connection is found out of
// step it is not asked about again. Drop calls this method, so the loss is only reported by the
// result and not acted on here.
bool xCThreadForSFTPTask::ReapCloses() {
    bool inStep = true;
    for (LIBSSH2_SFTP_HANDLE* h : closing_) {
        if (conn_.CloseHandle(h) != 0 && inStep) inStep = conn_.InStepAfterFailure();
    }
    closing_.clear();
    return inStep;
}

// ---- the task

void xCThreadForSFTPTask::Run() {
    // One buffer serves both directions, so it takes the larger size: 2,097,152 bytes rather than
    // 655,360.
    buffer_.resize(std::max(kReadSize, kBlockSize));
    const bool download = direction_ == kDownload;
    Outcome end{5, u""};
    bool finished = false;
    if (start_.targetName.empty()) start_.targetName = LastComponent(start_.source);
    if (!SafeFileName(start_.targetName)) {
        end = {1, u"错误的目标文件名"};
        finished = true;
    }
    const std::u16string& remotePath = download ? start_.source : start_.targetFolder;
    // Home is known only after login, so a path that is "~" or starts with "~/" needs the
    // connection before the first item. The remote side is the source of a download and the target
    // folder of an upload; a name such as "~bob" is left alone.
    if (!finished && remotePath.rfind(u"~", 0) == 0 && (remotePath.size() == 1 || remotePath[1] == u'/')) {
        if (!Connect()) {
            end = {1, hostKeyRefused_ ? u"由于签名不一致，拒绝登录。" : u"无法与SFTP服务端建立连接"};
            finished = true;
        } else if (download) {
            start_.source = Expand(start_.source);
        } else {
            start_.targetFolder = Expand(start_.targetFolder);
        }
    }
    Item item = start_;
    while (!finished) {
        Outcome o = abort_ ? Outcome{5, kAborted} : BeginItem(item);
        CloseHandles();
        // A refusal replaces the item's own outcome with code 1, which ends the task, as Connect
        // would fail for each later item too. The abort check comes after it, so a stop by the
        // user wins over both.
        if (hostKeyRefused_) o = {1, u"由于签名不一致，拒绝登录。"};
        if (abort_) o = {5, kAborted};
        bool next = false;
        // Outcome codes: 0 failed and 2 incomplete ask whether to go on, 1 ends the task with a
        // message box text, 4 moves on to the next item, and the rest, such as 5, end the task
        // with their text.
        switch (o.code) {
            case 0:
            case 2:
                complete_ = false;
                if (o.code == 0) Status(o.text);
                // With no level on the stack the task was a single item and nothing remains, so no
                // question is put.
                next = !levels_.empty() &&
                       Ask(xSftpQuestion::ContinueRemaining, o.code == 0 ? o.text + u"\n是否继续传送当前任务中的剩余的文件？"
                                       : u"是否继续传送当前任务中的剩余的文件？") == xAnswer::Yes;
                if (!next) end = {5, o.code == 0 ? o.text : kIncompleteText};
                break;
            case 1:
                complete_ = false;
                end = o;
                break;
            case 4:
                if (!o.text.empty()) Status(o.text);
                next = true;
                break;
            default:
                if (o.text == kAborted) complete_ = false;
                end = o;
                break;
        }
        if (!next) break;
        // Several folders can finish at once: after the last file of the last subfolder, both that
        // subfolder and its parent are popped. next counts entries already taken, so reaching the
        // size means none is left.
        while (!levels_.empty() && levels_.back().next >= levels_.back().names.size()) {
            Status(u"当前列表结束.." + levels_.back().source);
            levels_.pop_back();
        }
        if (levels_.empty()) {
            end = {5, complete_ ? (download ? u"全部下载结束。" : u"全部上传结束。") : kIncompleteText};
            break;
        }
        Level& level = levels_.back();
        const Entry& entry = level.names[level.next++];
        // Copies the strings, because opening this item may push a level and move the storage that
        // level and entry refer to. The empty target name makes BeginItem take it from the source:
        // entry "b" of "/a" becomes source "/a/b" with name "b" in the level's target.
        item = Item{JoinPath(level.source, entry.name), level.target, std::u16string(), entry.kind, entry.size, entry.mode};
    }
    if (end.text != lastText_) Status(end.text);
    if (end.code == 1) window_.TaskMessage(end.text);
    // The connection is gone before the window hears of the end.
    Drop();
    window_.TaskEnded(lastText_);
}

xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::BeginItem(const Item& item) {
    Status(u"----正在打开源文件:" + item.source);
    const std::u16string targetName = item.targetName.empty() ? LastComponent(item.source) : item.targetName;
    if (direction_ == kDownload) {
        const std::string remote = Remote(item.source);
        bool folder = item.kind == 2;
        std::int64_t size = 0;
        if (item.kind == 3) {
            // A link from a listing: its target decides; a link to a folder is never followed.
            if (!Connect()) return {0, item.source + u"\n错误:打开源文件失败，可能是网络错误或关闭了连接"};
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            // This stat follows the link, so the permissions are those of its target. Without
            // permission bits the type is unknown and the entry is skipped as well.
            const bool ok = libssh2_sftp_stat_ex(sftp_, remote.data(), static_cast<unsigned>(remote.size()),
                                                 LIBSSH2_SFTP_STAT, &attrs) == 0;
            if (!ok && DropIfOutOfStep()) return {0, item.source + u"\n错误:打开源文件失败，可能是网络错误或关闭了连接"};
            if (!ok || !(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || !LIBSSH2_SFTP_S_ISREG(attrs.permissions))
                return {4, u"跳过链接（不指向文件）:" + item.source};
        }
        if (!folder) {
            // Only a plain file passes its listing attributes on; for a link they would describe
            // the link itself. A start item has kind 0, so the probe also finds out whether it is
            // a folder.
            const int r = ProbeRemote(remote, folder, size, item.kind == 1 ? &item : nullptr);
            if (r == -1) return {0, item.source + u"\n错误:打开源文件失败，可能是网络错误或关闭了连接"};
            if (r == -2) return {0, item.source + u"\n错误:打开源文件失败，可能源文件不可读"};
            if (r == -4) return {0, u"跳过特殊文件:" + item.source};
            if (r != 0) return {0, item.source + u"\n错误:发生未知错误，无法读取源文件信息"};
        }
        Status(u"    已成功打开源文件...");
        if (folder) return ListDirectory(item, targetName);
        size_ = size;
        return Download(item, targetName);
    }
    std::error_code ec;
    const fs::path source = LocalPath(item.source);
    const fs::file_status link = fs::symlink_status(source, ec);
    const fs::file_status status = fs::status(source, ec);
    // link describes the entry itself and status what it points to. Only links found in a listing
    // are held to regular files; a link the task was started with (kind 0) may lead to a folder. A
    // broken link has no regular target and is skipped.
    if (item.kind != 0 && fs::is_symlink(link) && !fs::is_regular_file(status))
        return {4, u"跳过链接（不指向文件）:" + item.source};
    if (fs::is_directory(status)) {
        Status(u"    已成功打开源文件...");
        return ListDirectory(item, targetName);
    }
    return Upload(item, targetName);
}

// Gathers the names in a local Level and pushes it onto levels_ only when the listing is complete
// and not empty, so a failure leaves the stack untouched. Run then takes the new top level first,
// which makes the walk depth-first.
xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::ListDirectory(const Item& item, const std::u16string& targetName) {
    const bool download = direction_ == kDownload;
    Level level;
    level.source = WithoutTrailingSlash(item.source);
    if (targetName.empty()) return {1, item.source + u"\n错误的源路径或文件名。"};
    level.target = JoinPath(WithoutTrailingSlash(item.targetFolder), targetName);
    // The stack size is the depth: with a limit of 3 and three levels open, a fourth folder is
    // refused. Code 0 lets the user carry on with the other items.
    if (levels_.size() >= maxDepth_)
        return {0, u"目录层次超过 " + ToDecimal(static_cast<long long>(maxDepth_)) + u" 层，不再进入:" + level.source};
    Status(u"查找目录:" + level.source + u" 下的文件列表");
    const Outcome failed{0, u"准备查找源目录时失败！\n" + level.source};
    const Outcome tooMany{0, level.source + u"\n目录下的文件（目录）超过 " +
                                 ToDecimal(static_cast<long long>(maxEntries_)) + u" 个，不再列出。"};
    if (download) {
        if (!Connect()) return failed;
        const std::string remote = Remote(level.source);
        handle_ = libssh2_sftp_open_ex(sftp_, remote.data(), static_cast<unsigned>(remote.size()), 0, 0,
                                       LIBSSH2_SFTP_OPENDIR);
        if (!handle_) {
            DropIfOutOfStep();
            return failed;
        }
        char name[1024];
        char longEntry[1024];
        for (;;) {
            if (abort_) return {5, kAborted};
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            // The library fills the attributes of every entry, so an entry with an empty name is told
            // apart from the end of the listing by them.
            attrs.flags = kSftpNoEntry;
            const int n = libssh2_sftp_readdir_ex(handle_, name, sizeof name, longEntry, sizeof longEntry, &attrs);
            if (n == 0 && attrs.flags == kSftpNoEntry) break;
            if (n < 0) {
                DropIfOutOfStep();
                return failed;
            }
            // Checked before the entry is looked at, so once the limit is reached any further
            // entry fails the folder, even one that would have been skipped.
            if (level.names.size() >= maxEntries_) return tooMany;
            // The length comes from the call, not from a terminator, so a NUL inside the name
            // stays visible to the check below; the status line shows only the part before it.
            const std::string_view raw(name, static_cast<std::size_t>(n));
            if (raw == "." || raw == "..") continue;
            std::u16string decoded;
            if (!DecodeListedName(codePage_, raw, decoded)) {
                Status(u"跳过不安全的文件名:" + FromRemote(raw.substr(0, raw.find('\0'))));
                continue;
            }
            int kind = 0;
            if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
                if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) kind = 2;
                else if (LIBSSH2_SFTP_S_ISLNK(attrs.permissions)) kind = 3;
                else if (LIBSSH2_SFTP_S_ISREG(attrs.permissions)) kind = 1;
                else {
                    Status(u"跳过特殊文件:" + JoinPath(level.source, decoded));
                    continue;
                }
            } else {
                kind = 3;  // unknown: decided by the target, as for a link
            }
            Entry entry{std::move(decoded), kind};
            // The server's size is unsigned; one above INT64_MAX would turn negative, so it is
            // left at -1, unknown.
            if (kind == 1 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) &&
                attrs.filesize <= static_cast<libssh2_uint64_t>(INT64_MAX))
                entry.size = static_cast<std::int64_t>(attrs.filesize);
            // Drops the file type and the set-id bits: 0104755 becomes 0755.
            if (kind == 1) entry.mode = static_cast<int>(attrs.permissions & 0777);
            level.names.push_back(std::move(entry));
        }
        // The names are all in by now, so a failed close does not fail the folder; at most the
        // connection is dropped, and the next step that needs it connects again.
        const int closed = conn_.CloseHandle(handle_);
        handle_ = nullptr;
        if (closed != 0) DropIfOutOfStep();
    } else {
        std::error_code ec;
        fs::directory_iterator it(LocalPath(level.source), ec), end;
        if (ec) return failed;
        for (; it != end; it.increment(ec)) {
            if (ec) return failed;
            if (level.names.size() >= maxEntries_) return tooMany;
            const fs::file_status st = it->symlink_status(ec);
            const std::string local = it->path().filename().string();
            const std::u16string name = U16(local);
            std::string remote;
            // A name must survive the trip to UTF-16 and back unchanged, or the path built from it
            // would not find the file. The encoded bytes in remote serve only as the test.
            if (U8(name) != local || !EncodeLocalName(codePage_, name, remote)) {
                Status(u"跳过不安全的文件名:" + JoinPath(level.source, name));
                continue;
            }
            // The status does not follow links, so a link to a folder is kind 3 here and BeginItem
            // later decides by its target.
            const int kind = fs::is_symlink(st) ? 3 : fs::is_directory(st) ? 2 : fs::is_regular_file(st) ? 1 : 0;
            if (kind == 0) {
                Status(u"跳过特殊文件:" + JoinPath(level.source, name));
                continue;
            }
            level.names.push_back({name, kind});
        }
        // A failing increment leaves the iterator equal to end, so a listing cut short leaves the
        // loop and is caught here.
        if (ec) return failed;
    }
    if (!level.names.empty()) {
        // Built before the move, which empties level.
        const std::u16string text = level.source + u"\n目录下找到：" + ToDecimal(static_cast<long long>(level.names.size())) +
                                    u" 个文件（目录）";
        levels_.push_back(std::move(level));
        return {4, text};
    }
    // Also reached when each entry was skipped. No items will follow for this folder, so its
    // target is created here; a local target that already exists is no error.
    const std::u16string text = level.source + u"\n目录为空";
    if (download) {
        std::error_code ec;
        fs::create_directories(LocalPath(level.target), ec);
        if (ec) return {0, u"目录:\n" + level.target + u"\n无法创建，请检查相关权限及设置后再继续"};
        return {4, text};
    }
    return CreateRemoteFolder(level.target, text);
}
