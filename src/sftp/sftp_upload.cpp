// The upload half of the SFTP transfer task: making remote folders, opening the remote target and
// writing the local source into it, with resuming after an error.
#include "sftp/sftp_task.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "base/text.h"
#include "sftp/sftp_task_shared.h"

using namespace xSftpTaskShared;

// Walks the prefixes of `folder` from the top and makes those that stat does not find: "/a/b"
// gives "" (skipped), "/a" and "/a/b". The result is that of the last mkdir tried, or true when
// none was needed.
bool xCThreadForSFTPTask::RemoteMkdirs(const std::u16string& folder) {
    std::u16string path;
    std::size_t pos = 0;
    bool ok = true;
    while (pos <= folder.size()) {
        std::size_t slash = folder.find(u'/', pos);
        if (slash == std::u16string::npos) slash = folder.size();
        path = folder.substr(0, slash);
        // Moving on before the `continue`s keeps the loop going. For the last prefix `slash` is
        // folder.size(), so `pos` passes the end and the loop stops.
        pos = slash + 1;
        if (path.empty()) continue;
        const std::string r = Remote(path);
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (libssh2_sftp_stat_ex(sftp_, r.data(), static_cast<unsigned>(r.size()), LIBSSH2_SFTP_STAT, &attrs) == 0)
            continue;
        // A failed stat can mean a missing folder or a connection that can no longer be used. Only
        // the first may lead to a mkdir, so the second ends the walk here.
        if (DropIfOutOfStep()) return false;
        ok = libssh2_sftp_mkdir_ex(sftp_, r.data(), static_cast<unsigned>(r.size()), 0755) == 0;
        if (!ok && DropIfOutOfStep()) return false;
    }
    return ok;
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

xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::Upload(const Item& item, const std::u16string& targetName) {
    struct stat st {};
    local_ = OpenRegular(LocalPath(item.source), O_RDONLY, 0, "rb", st);
    // OpenRegular() sets EINVAL for anything that is not a regular file, which tells a skipped
    // special file from one that cannot be read. errno must be read before another call can change
    // it.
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
    // Only the nine rwx bits are taken, so set-id and sticky bits of the source do not reach the
    // server. OpenRemoteTarget() creates with the same value.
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
            // A size the server does not report counts as 0, which rules out both resuming and the
            // "already complete" result below.
            const std::int64_t have = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? static_cast<std::int64_t>(attrs.filesize) : 0;
            if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) existingMode = static_cast<int>(attrs.permissions & 07777);
            // With a source of 1000 bytes, a regular target of 400 resumes at 400 and one of 1000
            // is left as complete. An empty or a larger target, or one that is not a regular file,
            // comes to the overwrite question even with the option on.
            if (resumeExisting_ && LIBSSH2_SFTP_S_ISREG(attrs.permissions) && have > 0 && have < size_) {
                resumeAt = have;
            } else if (resumeExisting_ && LIBSSH2_SFTP_S_ISREG(attrs.permissions) && have == size_ && have > 0) {
                return {4, u"文件已完整，无需续传:" + path};
            } else if (Ask(xSftpQuestion::Overwrite, u"文件:\n" + path + u"\n已存在！" + u"是否覆盖？") != xAnswer::Yes) {
                return {0, u"已跳过该文件。"};
            }
        }
    }
    // Empties the block so that WriteLoop() starts with a read. Bytes left from an earlier
    // transfer would otherwise go into this target.
    blockOffset_ = blockLeft_ = 0;
    if (resumeAt > 0) {
        if (::fseeko(local_, resumeAt, SEEK_SET) != 0) return {0, item.source + u"\n错误:打开源文件失败，可能源文件不可读"};
        // Must be set before OpenRemoteTarget(), which seeks the remote file to done_. The local
        // file was moved to the same offset above, so both sides continue at the same byte.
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
        // Existing 0755 with source 0644 has the extra bits 0111 and is narrowed to 0644. Existing
        // 0600 has none and is left alone. It is done before the first write, so the new content
        // is not readable under the wider mode.
        LIBSSH2_SFTP_ATTRIBUTES narrow{};
        narrow.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        narrow.permissions = static_cast<unsigned long>(existingMode & sourceMode_);
        // A server that merely refuses the change does not stop the upload; only a connection that
        // had to be dropped does, because handle_ is then of no use.
        if (libssh2_sftp_fsetstat(handle_, &narrow) != 0 && DropIfOutOfStep())
            return {0, path + u"\n无法与打开远程目标文件用于写入"};
    }
    Outcome o = WriteLoop(path);
    // WriteLoop() returns code 4 for a finished file and for a failed one, so the text tells them
    // apart. It must stay identical to the text returned there, or the checked close below is
    // skipped.
    if (o.code == 4 && o.text == u"****当前文件上传完毕") {
        // The upload counts as done only when the close succeeds too, since a server may report a
        // late write error there. handle_ is cleared whatever the result, so the handle is not
        // closed twice.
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

// Repeats until the target is open, the user declines or the task is aborted; each retry passes
// through Connect() again, as the failed attempt may have cost the connection. `fail` is filled on
// every false return. On success handle_ is open, at offset 0 for a new upload or at done_ for a
// resumed one.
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
            // When the server answered and refused, the parent folder may be missing, so it is
            // made and the open is tried once more before asking. For "/file" the slash is at 0
            // and there is no folder to make.
            if (!handle_ && !DropIfOutOfStep()) {
                const std::size_t slash = path.find_last_of(u'/');
                if (slash != std::u16string::npos && slash > 0) RemoteMkdirs(path.substr(0, slash));
                // RemoteMkdirs() may itself have lost the connection, hence the test of sftp_.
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
        // Neither CREAT nor TRUNC: the bytes already there must survive, and a target that has
        // vanished must fail here instead of being made anew with a gap before done_.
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

// Sends buffer_ block by block and reads the next block only when blockLeft_ is 0. blockOffset_,
// blockLeft_ and done_ move together after each write, which is what makes a repeat or a reconnect
// in mid-block possible.
xCThreadForSFTPTask::Outcome xCThreadForSFTPTask::WriteLoop(const std::u16string& path) {
    writeTimeouts_ = 0;
    for (;;) {
        if (abort_) return {5, kAborted};
        if (blockLeft_ == 0) {
            const std::size_t n = std::fread(buffer_.data(), 1, kBlockSize, local_);
            // An empty source comes here on the first pass and finishes without a write.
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
            // The same bytes are offered again, as the block position has not moved. Were
            // kTimeoutRetries 3, three timeouts in a row would be retried silently and the fourth
            // would ask; any successful write starts the count again.
            if (++writeTimeouts_ <= kTimeoutRetries) continue;
            writeTimeouts_ = 0;
            Status(path + u" 写入超时");
            if (Ask(xSftpQuestion::WriteTimeoutRetry, path + u"\n写入超时,是否继续尝试？") == xAnswer::Yes) {
                Status(u"正在继续尝试...");
                continue;
            }
        }
        // A declined timeout question also arrives here, since n is still negative, and is
        // followed by the offer to reconnect.
        if (n < 0) {
            writeTimeouts_ = 0;
            if (Ask(xSftpQuestion::WriteErrorResume, path +
                    u"\n上传出错，是否重新连接并尝试续传？\n请注意:程序无法确认续传时目标文件的现存状态，无法保证续传后文件是否完整。\n请在传输完成后自行确认。") !=
                xAnswer::Yes) {
                DropIfOutOfStep();
                complete_ = false;
                return {4, path + u"\n上传失败。"};
            }
            // The local file is not repositioned: the unsent rest is still in buffer_. If 300 of
            // 1000 bytes were written, done_ includes those 300, the remote file is sought to that
            // point and the remaining 700 follow.
            Drop();
            Outcome fail{0, u""};
            if (!OpenRemoteTarget(path, true, fail)) return fail;
            continue;
        }
        writeTimeouts_ = 0;
        // A write may take fewer bytes than offered; the rest goes out on the next pass.
        blockOffset_ += static_cast<std::size_t>(n);
        blockLeft_ -= static_cast<std::size_t>(n);
        done_ += n;
        Progress(n);
    }
}
