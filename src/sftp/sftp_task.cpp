#include "sftp/sftp_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/codepage.h"
#include "base/text.h"
#include "connect/socket.h"
#include "settings/session_info.h"

namespace fs = std::filesystem;

namespace {

const std::u16string kAborted = u"任务请求中止...";


std::u16string LastComponent(const std::u16string& path) {
    std::u16string p = path;
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    const std::size_t slash = p.find_last_of(u'/');
    std::u16string last = slash == std::u16string::npos ? p : p.substr(slash + 1);
    return last == u"/" ? std::u16string() : last;
}

std::u16string WithoutTrailingSlash(std::u16string p) {
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    return p;
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty()) return name;
    return folder.back() == u'/' ? folder + name : folder + u"/" + name;
}

fs::path LocalPath(const std::u16string& path) { return fs::path(U8(path)); }

// Opens a local file without ever waiting on a FIFO or a device: only a regular file is kept
// (anything else is closed again, with errno EINVAL). `st` receives the file's status.
std::FILE* OpenRegular(const fs::path& path, int flags, mode_t mode, const char* fmode, struct stat& st) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, fmode);
    if (!f) ::close(fd);
    return f;
}

// Asks the task's window the host-key question.
class xWindowPrompter : public xPrompter {
public:
    explicit xWindowPrompter(xSftpTaskWindow& w) : w_(w) {}
    void Message(const std::u16string& text, const std::u16string&) override { w_.TaskMessage(text); }
    xAnswer Ask(const std::u16string& text, xButtons buttons, const std::u16string&) override {
        return w_.TaskAsk(xSftpQuestion::HostKey, text, buttons);
    }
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
    codePage_ = SftpCodePage(params_);
}

xCThreadForSFTPTask::~xCThreadForSFTPTask() {
    Abort();
    Join();
    Drop();
    std::fill(params_.password.begin(), params_.password.end(), u'\0');
}

void xCThreadForSFTPTask::Start() { thread_ = std::thread([this] { Run(); }); }

void xCThreadForSFTPTask::Abort() { abort_ = true; }

void xCThreadForSFTPTask::Join() {
    if (thread_.joinable()) thread_.join();
}

// ---- window

void xCThreadForSFTPTask::Status(const std::u16string& text) {
    lastText_ = text;
    window_.TaskStatus(text, direction_);
}

xAnswer xCThreadForSFTPTask::Ask(xSftpQuestion question, const std::u16string& text, xButtons buttons) {
    if (abort_) return xAnswer::No;
    const xAnswer a = window_.TaskAsk(question, text, buttons);
    return abort_ ? xAnswer::No : a;
}

void xCThreadForSFTPTask::NewItem(std::int64_t size) {
    size_ = size;
    step_ = std::max<std::int64_t>(1, size / 100);
    if (size < 0) step_ = 1024 * 1024;
    sinceReport_ = 0;
    done_ = 0;
    window_.TaskNewItem(std::max<std::int64_t>(size, 0));  // an unknown size is shown as 0
}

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

std::u16string xCThreadForSFTPTask::Expand(const std::u16string& path) const {
    if (path == u"~") return home_;
    if (path.rfind(u"~/", 0) == 0) return JoinPath(home_, path.substr(2));
    return path;
}

// ---- connection

bool xCThreadForSFTPTask::Connect() {
    if (sftp_) return true;
    if (hostKeyRefused_) return false;  // a refused server is never asked again
    Status(u"正在与远程服务器建立连接");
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
    ReapCloses();
    if (handle_) {
        conn_.CloseHandle(handle_);
        handle_ = nullptr;
    }
    sftp_ = nullptr;
    conn_.Close();
}

bool xCThreadForSFTPTask::DropIfOutOfStep() {
    if (!sftp_ || conn_.InStepAfterFailure()) return false;
    Drop();
    return true;
}

int xCThreadForSFTPTask::ProbeRemote(const std::string& remote, bool& folder, std::int64_t& size, const Item* listed) {
    if (!Connect()) return -1;
    auto failure = [&] {
        if (DropIfOutOfStep()) return -1;
        return libssh2_sftp_last_error(sftp_) == LIBSSH2_FX_PERMISSION_DENIED ? -2 : -3;
    };
    const auto sizeOf = [](const LIBSSH2_SFTP_ATTRIBUTES& a) {
        // A size the server does not say (or one no file can have) is unknown: the file is read to its end.
        return (a.flags & LIBSSH2_SFTP_ATTR_SIZE) && a.filesize <= static_cast<libssh2_uint64_t>(INT64_MAX)
                   ? static_cast<std::int64_t>(a.filesize)
                   : -1;
    };
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (listed && listed->mode >= 0) {
        attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        attrs.permissions = LIBSSH2_SFTP_S_IFREG | static_cast<unsigned long>(listed->mode);
        if (listed->size >= 0) {
            attrs.flags |= LIBSSH2_SFTP_ATTR_SIZE;
            attrs.filesize = static_cast<libssh2_uint64_t>(listed->size);
        }
    } else if (libssh2_sftp_stat_ex(sftp_, remote.data(), static_cast<unsigned>(remote.size()), LIBSSH2_SFTP_STAT,
                                    &attrs) != 0) {
        return failure();
    }
    folder = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
    sourceMode_ = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ? static_cast<int>(attrs.permissions & 0777) : -1;
    size = 0;
    if (folder) return 0;
    // A FIFO or a device is never opened: the server would wait on it for good.
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && !LIBSSH2_SFTP_S_ISREG(attrs.permissions)) return -4;
    handle_ = libssh2_sftp_open_ex(sftp_, remote.data(), static_cast<unsigned>(remote.size()), LIBSSH2_FXF_READ, 0,
                                   LIBSSH2_SFTP_OPENFILE);
    if (!handle_) {
        const int r = failure();
        ReapCloses();
        return r;
    }
    if (!ReapCloses()) {
        Drop();
        return -1;
    }
    size = sizeOf(attrs);
    if (size < 0) {
        LIBSSH2_SFTP_ATTRIBUTES open{};
        if (libssh2_sftp_fstat_ex(handle_, &open, 0) != 0) return failure();
        size = sizeOf(open);
    }
    return 0;
}

void xCThreadForSFTPTask::CloseLater() {
    LIBSSH2_SFTP_HANDLE* handle = handle_;
    handle_ = nullptr;
    LIBSSH2_SESSION* session = conn_.Session();
    libssh2_session_set_blocking(session, 0);
    const int rc = libssh2_sftp_close_handle(handle);
    libssh2_session_set_blocking(session, 1);
    if (rc == LIBSSH2_ERROR_EAGAIN && (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) {
        // The close is not all sent: the library would send the next request's bytes as the rest
        // of it (and count them as sent), so the server would read both wrong. It is finished now.
        if (conn_.CloseHandle(handle) != 0) DropIfOutOfStep();
    } else if (rc == LIBSSH2_ERROR_EAGAIN) {
        closing_.push_back(handle);
    } else if (rc != 0) {
        DropIfOutOfStep();
    }
}

bool xCThreadForSFTPTask::ReapCloses() {
    bool inStep = true;
    for (LIBSSH2_SFTP_HANDLE* h : closing_) {
        if (conn_.CloseHandle(h) != 0 && inStep) inStep = conn_.InStepAfterFailure();
    }
    closing_.clear();
    return inStep;
}

bool xCThreadForSFTPTask::RemoteMkdirs(const std::u16string& folder) {
    std::u16string path;
    std::size_t pos = 0;
    bool ok = true;
    while (pos <= folder.size()) {
        std::size_t slash = folder.find(u'/', pos);
        if (slash == std::u16string::npos) slash = folder.size();
        path = folder.substr(0, slash);
        pos = slash + 1;
        if (path.empty()) continue;
        const std::string r = Remote(path);
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (libssh2_sftp_stat_ex(sftp_, r.data(), static_cast<unsigned>(r.size()), LIBSSH2_SFTP_STAT, &attrs) == 0)
            continue;
        if (DropIfOutOfStep()) return false;
        ok = libssh2_sftp_mkdir_ex(sftp_, r.data(), static_cast<unsigned>(r.size()), 0755) == 0;
        if (!ok && DropIfOutOfStep()) return false;
    }
    return ok;
}

// ---- the task

void xCThreadForSFTPTask::Run() {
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
        if (hostKeyRefused_) o = {1, u"由于签名不一致，拒绝登录。"};
        if (abort_) o = {5, kAborted};
        bool next = false;
        switch (o.code) {
            case 0:
            case 2:
                complete_ = false;
                if (o.code == 0) Status(o.text);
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
        item = Item{JoinPath(level.source, entry.name), level.target, std::u16string(), entry.kind, entry.size, entry.mode};
    }
    if (end.text != lastText_) Status(end.text);
    if (end.code == 1) window_.TaskMessage(end.text);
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
            const bool ok = libssh2_sftp_stat_ex(sftp_, remote.data(), static_cast<unsigned>(remote.size()),
                                                 LIBSSH2_SFTP_STAT, &attrs) == 0;
            if (!ok && DropIfOutOfStep()) return {0, item.source + u"\n错误:打开源文件失败，可能是网络错误或关闭了连接"};
            if (!ok || !(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || !LIBSSH2_SFTP_S_ISREG(attrs.permissions))
                return {4, u"跳过链接（不指向文件）:" + item.source};
        }
        if (!folder) {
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
    if (item.kind != 0 && fs::is_symlink(link) && !fs::is_regular_file(status))
        return {4, u"跳过链接（不指向文件）:" + item.source};
    if (fs::is_directory(status)) {
        Status(u"    已成功打开源文件...");
        return ListDirectory(item, targetName);
    }
    return Upload(item, targetName);
}

xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::ListDirectory(const Item& item, const std::u16string& targetName) {
    const bool download = direction_ == kDownload;
    Level level;
    level.source = WithoutTrailingSlash(item.source);
    if (targetName.empty()) return {1, item.source + u"\n错误的源路径或文件名。"};
    level.target = JoinPath(WithoutTrailingSlash(item.targetFolder), targetName);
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
            if (level.names.size() >= maxEntries_) return tooMany;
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
            if (kind == 1 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) &&
                attrs.filesize <= static_cast<libssh2_uint64_t>(INT64_MAX))
                entry.size = static_cast<std::int64_t>(attrs.filesize);
            if (kind == 1) entry.mode = static_cast<int>(attrs.permissions & 0777);
            level.names.push_back(std::move(entry));
        }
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
            if (U8(name) != local || !EncodeLocalName(codePage_, name, remote)) {
                Status(u"跳过不安全的文件名:" + JoinPath(level.source, name));
                continue;
            }
            const int kind = fs::is_symlink(st) ? 3 : fs::is_directory(st) ? 2 : fs::is_regular_file(st) ? 1 : 0;
            if (kind == 0) {
                Status(u"跳过特殊文件:" + JoinPath(level.source, name));
                continue;
            }
            level.names.push_back({name, kind});
        }
        if (ec) return failed;
    }
    if (!level.names.empty()) {
        const std::u16string text = level.source + u"\n目录下找到：" + ToDecimal(static_cast<long long>(level.names.size())) +
                                    u" 个文件（目录）";
        levels_.push_back(std::move(level));
        return {4, text};
    }
    const std::u16string text = level.source + u"\n目录为空";
    if (download) {
        std::error_code ec;
        fs::create_directories(LocalPath(level.target), ec);
        if (ec) return {0, u"目录:\n" + level.target + u"\n无法创建，请检查相关权限及设置后再继续"};
        return {4, text};
    }
    return CreateRemoteFolder(level.target, text);
}

xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::CreateRemoteFolder(const std::u16string& folder,
                                                                     const std::u16string& text) {
    const Outcome failed{0, u"远程目录:\n" + folder + u"\n无法创建，请检查相关权限及设置后再继续"};
    if (!Connect()) return failed;
    const std::string r = Remote(folder);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat_ex(sftp_, r.data(), static_cast<unsigned>(r.size()), LIBSSH2_SFTP_STAT, &attrs) == 0) {
        if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) return {4, text};
    } else if (DropIfOutOfStep()) {
        return failed;
    }
    return RemoteMkdirs(folder) ? Outcome{4, text} : failed;
}

// ---- download

xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::Download(const Item& item, const std::u16string& targetName) {
    const std::int64_t size = size_;
    NewItem(size);
    const std::u16string folder = WithoutTrailingSlash(item.targetFolder);
    const std::u16string path = JoinPath(folder, targetName);
    std::error_code ec;
    const fs::path local = LocalPath(path);
    std::int64_t resumeAt = 0;
    const bool existed = fs::exists(fs::symlink_status(local, ec));
    if (existed) {
        const auto have = static_cast<std::int64_t>(fs::is_regular_file(local, ec) ? fs::file_size(local, ec) : 0);
        if (resumeExisting_ && !ec && have > 0 && have < size) {
            resumeAt = have;
        } else if (resumeExisting_ && !ec && have == size && size > 0 && fs::is_regular_file(local, ec)) {
            return {4, u"文件已完整，无需续传:" + path};
        } else if (Ask(xSftpQuestion::Overwrite, u"文件:\n" + path + u"\n已存在！" + u"是否覆盖？") != xAnswer::Yes) {
            return {0, u"已跳过该文件。"};
        }
    }
    fs::create_directories(LocalPath(folder), ec);
    if (ec) return {0, u"目录:\n" + folder + u"\n无法创建，请检查相关权限及设置后再继续"};
    if (!OpenLocalTarget(local, resumeAt > 0)) return {0, u"无法写入文件:" + path};
    if (resumeAt > 0) {
        libssh2_sftp_seek64(handle_, static_cast<libssh2_uint64_t>(resumeAt));
        done_ = resumeAt;
        Progress(resumeAt);
        Status(u"正在继续接收...");
    } else {
        Status(u"    开始下载...");
    }
    return ReadLoop(Remote(item.source), path);
}

// A new file gets the source's permission bits (less the umask); a file that was there keeps its
// own, but never more than the source's. A FIFO or a device in its place is never opened.
bool xCThreadForSFTPTask::OpenLocalTarget(const fs::path& local, bool append) {
    const mode_t mode = sourceMode_ >= 0 ? static_cast<mode_t>(sourceMode_) : 0666;
    struct stat st {};
    local_ = OpenRegular(local, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), mode, append ? "ab" : "wb", st);
    if (!local_) return false;
    const mode_t have = st.st_mode & 07777;
    if (sourceMode_ >= 0 && (have & ~mode) != 0) ::fchmod(::fileno(local_), have & mode);
    return true;
}

// Reads go through the library's read-ahead, which asks for many blocks at once. A server may send
// fewer bytes than asked (the protocol allows it), and the library then fails the read that follows
// ("Read Packet At Unexpected Offset") after it has placed what it got in the buffer. So the first
// read of a file asks for one block only: a short answer there means a server that answers short,
// and the file is read one block at a time. A short answer met later is taken up where it happened:
// what the library placed is kept, and reading goes on from the first byte not received.
xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::ReadLoop(const std::string& remote, const std::u16string& localPath) {
    readTimeouts_ = 0;
    bool first = true;
    bool oneBlock = false;
    bool endChecked = false;
    for (;;) {
        if (abort_) return {5, kAborted};
        // A file that fits in one request of the library is read with its end in one go.
        const bool small = first && size_ >= 0 && size_ - done_ < kLibraryBlock;
        const std::size_t want = small ? kSmallRead : first || oneBlock ? kProbeSize : kReadSize;
        const libssh2_uint64_t before = libssh2_sftp_tell64(handle_);
        ssize_t n = libssh2_sftp_read(handle_, buffer_.data(), want);
        if (n == 0 && size_ >= 0 && done_ < size_ && !endChecked) {
            // The end came before the size: either the file shrank, or a short answer was taken for
            // the end by the read-ahead. Ask once more, one block at a time.
            endChecked = oneBlock = true;
            libssh2_sftp_seek64(handle_, static_cast<libssh2_uint64_t>(done_));
            continue;
        }
        if (n == 0) {
            Flush();
            if (std::fflush(local_) != 0) return {0, u"本地文件写入错误"};
            return {4, u"****当前文件下载结束"};
        }
        if (n == LIBSSH2_ERROR_TIMEOUT) {
            Status(u"读取超时 ... " + ToDecimal(readTimeouts_));
            if (++readTimeouts_ <= kTimeoutRetries) continue;
            Status(u"读取远程数据超时！");
            readTimeouts_ = 0;
            if (Ask(xSftpQuestion::ReadTimeoutRetry, u"读取远程数据超时！\n是否尝试再次继续读取数据？选择否后可以尝试重新连接后续传。") == xAnswer::Yes) {
                Status(u"继续尝试...");
                continue;
            }
            if (Ask(xSftpQuestion::ReadTimeoutResume, u"是否重新打开源文件并尝试“续传”功能？选择否将会跳过当前文件。") != xAnswer::Yes) {
                DropIfOutOfStep();
                complete_ = false;
                return {4, u"读取超时后用户中止！"};
            }
        } else if (n < 0) {
            const libssh2_uint64_t after = libssh2_sftp_tell64(handle_);
            if (after > before && after - before <= want) {
                // A short answer inside the read-ahead: keep what arrived, ask again for the rest.
                n = static_cast<ssize_t>(after - before);
                oneBlock = true;
                if (std::fwrite(buffer_.data(), 1, static_cast<std::size_t>(n), local_) != static_cast<std::size_t>(n))
                    return {0, u"本地文件写入错误"};
                done_ += n;
                Progress(n);
                libssh2_sftp_seek64(handle_, static_cast<libssh2_uint64_t>(done_));
                continue;
            }
        }
        if (n < 0) {
            Outcome o = ReadError(remote, localPath);
            if (o.code >= 0) return o;
            first = true;
            continue;
        }
        readTimeouts_ = 0;
        if (first && want == kProbeSize && static_cast<std::size_t>(n) < kProbeSize && (size_ < 0 || done_ + n < size_))
            oneBlock = true;
        first = false;
        if (std::fwrite(buffer_.data(), 1, static_cast<std::size_t>(n), local_) != static_cast<std::size_t>(n))
            return {0, u"本地文件写入错误"};
        done_ += n;
        Progress(n);
    }
}

// Code −1: reading goes on.
xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::ReadError(const std::string& remote, const std::u16string& localPath) {
    const std::u16string text = u"读取远程文件出现错误.";
    DropIfOutOfStep();
    Status(text);
    if (Ask(xSftpQuestion::ReadErrorResume, text + u"\n是否重新连接并尝试续传？") != xAnswer::Yes) return {2, u""};
    Status(u"正在重新连接...");
    Drop();
    bool folder = false;
    std::int64_t size = 0;
    Status(u"----正在打开源文件:" + FromRemote(remote));
    if (ProbeRemote(remote, folder, size) != 0) return {0, u"无法连接或打开远程源文件"};
    Status(u"    已成功打开源文件...");
    if (folder) return {0, u"远程源文件类型已不一致，当前文件无法继续下载。"};
    if (std::fflush(local_) != 0) return {0, u"本地文件写入错误"};
    if (size == size_) {
        libssh2_sftp_seek64(handle_, static_cast<libssh2_uint64_t>(done_));
        Status(u"正在继续接收...");
        return {-1, u""};
    }
    const std::u16string changed = u"当前读取到的远程文件大小与出现错误之前的文件大小不一致。\n是否重新开始下载此文件？";
    if (Ask(xSftpQuestion::SizeChangedRestart, changed) != xAnswer::Yes) return {0, changed + u"\n跳过当前文件。\n"};
    NewItem(size);
    std::fclose(local_);
    Status(u"重新打开本地文件...");
    if (!OpenLocalTarget(LocalPath(localPath), false)) local_ = nullptr;
    if (!local_) return {0, u"无法打开本地文件"};
    Status(u"重新开始下载...");
    return {-1, u""};
}

// ---- upload

xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::Upload(const Item& item, const std::u16string& targetName) {
    struct stat st {};
    local_ = OpenRegular(LocalPath(item.source), O_RDONLY, 0, "rb", st);
    if (!local_) {
        if (errno == EINVAL) return {0, u"跳过特殊文件:" + item.source};
        return {0, item.source + u"\n错误:打开源文件失败，可能源文件不可读"};
    }
    Status(u"    已成功打开源文件...");
    NewItem(static_cast<std::int64_t>(st.st_size));
    const std::u16string path = JoinPath(WithoutTrailingSlash(item.targetFolder), targetName);
    Outcome fail{0, u""};
    // A file already there is replaced only when the user says so (or continued with the option).
    std::int64_t resumeAt = 0;
    int existingMode = -1;
    sourceMode_ = static_cast<int>(st.st_mode & 0777);
    // A new file is made at once (an exclusive create fails when something is there, and only then
    // is the target looked at).
    bool fresh = false;
    if (Connect()) {
        const std::string r = Remote(path);
        handle_ = libssh2_sftp_open_ex(sftp_, r.data(), static_cast<unsigned>(r.size()),
                                       LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL,
                                       static_cast<long>(sourceMode_), LIBSSH2_SFTP_OPENFILE);
        fresh = handle_ != nullptr;
        // An open the server has not answered may still make the file: it is looked at anew.
        if (!fresh && DropIfOutOfStep() && !Connect()) return {0, u"无法与SFTP服务端建立连接"};
    }
    if (!fresh && sftp_) {
        const std::string r = Remote(path);
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        const bool found =
            libssh2_sftp_stat_ex(sftp_, r.data(), static_cast<unsigned>(r.size()), LIBSSH2_SFTP_STAT, &attrs) == 0;
        // Whether the target is there must be known before it is replaced.
        if (!found && DropIfOutOfStep()) return {0, path + u"\n无法与打开远程目标文件用于写入"};
        if (found) {
            const std::int64_t have = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? static_cast<std::int64_t>(attrs.filesize) : 0;
            if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) existingMode = static_cast<int>(attrs.permissions & 07777);
            if (resumeExisting_ && LIBSSH2_SFTP_S_ISREG(attrs.permissions) && have > 0 && have < size_) {
                resumeAt = have;
            } else if (resumeExisting_ && LIBSSH2_SFTP_S_ISREG(attrs.permissions) && have == size_ && have > 0) {
                return {4, u"文件已完整，无需续传:" + path};
            } else if (Ask(xSftpQuestion::Overwrite, u"文件:\n" + path + u"\n已存在！" + u"是否覆盖？") != xAnswer::Yes) {
                return {0, u"已跳过该文件。"};
            }
        }
    }
    blockOffset_ = blockLeft_ = 0;
    if (resumeAt > 0) {
        if (::fseeko(local_, resumeAt, SEEK_SET) != 0) return {0, item.source + u"\n错误:打开源文件失败，可能源文件不可读"};
        done_ = resumeAt;
        Progress(resumeAt);
    }
    if (fresh) {
        Status(u"    开始上传...");
    } else if (!OpenRemoteTarget(path, resumeAt > 0, fail)) {
        return fail;
    }
    // A file that was there keeps its own permission bits, but never more than the source's.
    if (existingMode >= 0 && (existingMode & ~sourceMode_) != 0) {
        LIBSSH2_SFTP_ATTRIBUTES narrow{};
        narrow.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        narrow.permissions = static_cast<unsigned long>(existingMode & sourceMode_);
        if (libssh2_sftp_fsetstat(handle_, &narrow) != 0 && DropIfOutOfStep())
            return {0, path + u"\n无法与打开远程目标文件用于写入"};
    }
    Outcome o = WriteLoop(path);
    if (o.code == 4 && o.text == u"****当前文件上传完毕") {
        const int rc = conn_.CloseHandle(handle_);
        handle_ = nullptr;
        if (rc != 0) {
            DropIfOutOfStep();
            complete_ = false;
            return {4, path + u"\n上传失败。"};
        }
    }
    return o;
}

bool xCThreadForSFTPTask::OpenRemoteTarget(const std::u16string& path, bool resume, Outcome& fail) {
    for (;;) {
        if (abort_) {
            fail = {5, kAborted};
            return false;
        }
        if (!Connect()) {
            if (!hostKeyRefused_ && Ask(xSftpQuestion::ConnectRetry, u"无法与SFTP服务端建立连接，是否继续尝试？") == xAnswer::Yes) continue;
            fail = {0, u"无法与SFTP服务端建立连接"};
            return false;
        }
        const std::string r = Remote(path);
        const auto open = [&](unsigned long flags) {
            return libssh2_sftp_open_ex(sftp_, r.data(), static_cast<unsigned>(r.size()), flags,
                                        static_cast<long>(sourceMode_ >= 0 ? sourceMode_ : 0644),
                                        LIBSSH2_SFTP_OPENFILE);
        };
        if (!resume) {
            handle_ = open(LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC);
            if (!handle_ && !DropIfOutOfStep()) {
                const std::size_t slash = path.find_last_of(u'/');
                if (slash != std::u16string::npos && slash > 0) RemoteMkdirs(path.substr(0, slash));
                if (sftp_) handle_ = open(LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC);
            }
            if (!handle_) {
                DropIfOutOfStep();
                if (Ask(xSftpQuestion::OpenTargetRetry, path + u"\n无法与打开远程目标文件用于写入，是否继续尝试？") == xAnswer::Yes) continue;
                fail = {0, path + u"\n无法与打开远程目标文件用于写入"};
                return false;
            }
            Status(u"    开始上传...");
            return true;
        }
        handle_ = open(LIBSSH2_FXF_WRITE);
        if (!handle_) {
            DropIfOutOfStep();
            if (Ask(xSftpQuestion::OpenTargetRetry, path + u"\n连接已建立，但无法打开远程文件用于上传" + u"\n是否继续尝试？") == xAnswer::Yes) continue;
            fail = {0, path + u"\n连接已建立，但无法打开远程文件用于上传"};
            return false;
        }
        libssh2_sftp_seek64(handle_, static_cast<libssh2_uint64_t>(done_));
        Status(u"正在续传...");
        return true;
    }
}

xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::WriteLoop(const std::u16string& path) {
    writeTimeouts_ = 0;
    for (;;) {
        if (abort_) return {5, kAborted};
        if (blockLeft_ == 0) {
            const std::size_t n = std::fread(buffer_.data(), 1, kBlockSize, local_);
            if (n == 0) {
                if (std::ferror(local_)) return {0, u"本地文件读取错误"};
                Flush();
                return {4, u"****当前文件上传完毕"};
            }
            blockOffset_ = 0;
            blockLeft_ = n;
        }
        const ssize_t n = libssh2_sftp_write(handle_, buffer_.data() + blockOffset_, blockLeft_);
        if (n == LIBSSH2_ERROR_TIMEOUT) {
            if (++writeTimeouts_ <= kTimeoutRetries) continue;
            writeTimeouts_ = 0;
            Status(path + u" 写入超时");
            if (Ask(xSftpQuestion::WriteTimeoutRetry, path + u"\n写入超时,是否继续尝试？") == xAnswer::Yes) {
                Status(u"正在继续尝试...");
                continue;
            }
        }
        if (n < 0) {
            writeTimeouts_ = 0;
            if (Ask(xSftpQuestion::WriteErrorResume, path +
                    u"\n上传出错，是否重新连接并尝试续传？\n请注意:程序无法确认续传时目标文件的现存状态，无法保证续传后文件是否完整。\n请在传输完成后自行确认。") !=
                xAnswer::Yes) {
                DropIfOutOfStep();
                complete_ = false;
                return {4, path + u"\n上传失败。"};
            }
            Drop();
            Outcome fail{0, u""};
            if (!OpenRemoteTarget(path, true, fail)) return fail;
            continue;
        }
        writeTimeouts_ = 0;
        blockOffset_ += static_cast<std::size_t>(n);
        blockLeft_ -= static_cast<std::size_t>(n);
        done_ += n;
        Progress(n);
    }
}
