// What the source files of the SFTP transfer task share (sftp_task.cpp: the task's steps, its
// connection and its window; sftp_download.cpp: reading remote files into local ones;
// sftp_upload.cpp: writing local files to the server): the text of an aborted task, remote and
// local paths, and opening a local file. Private to them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/text.h"

namespace fs = std::filesystem;

namespace xSftpTaskShared {

inline const std::u16string kAborted = u"任务请求中止...";

inline std::u16string WithoutTrailingSlash(std::u16string p) {
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    return p;
}

inline std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty()) return name;
    return folder.back() == u'/' ? folder + name : folder + u"/" + name;
}

inline fs::path LocalPath(const std::u16string& path) { return fs::path(U8(path)); }

// Opens a local file without ever waiting on a FIFO or a device: only a regular file is kept
// (anything else is closed again, with errno EINVAL). `st` receives the file's status.
inline std::FILE* OpenRegular(const fs::path& path, int flags, mode_t mode, const char* fmode, struct stat& st) {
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

}  // namespace xSftpTaskShared
