// The download half of the SFTP transfer task: opening the remote source, the local target and
// reading the one into the other, with resuming after an error.
#include "sftp/sftp_task.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "base/text.h"
#include "sftp/sftp_task_shared.h"

using namespace xSftpTaskShared;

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
