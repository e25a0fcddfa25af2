// Session and raw data log files; see session_log.h.
#include "terminal/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

xLogFile::~xLogFile() { close(); }

bool xLogFile::open(const std::u16string& path, std::u16string* message) {
    close();
    // Binary mode: bytes go to the file exactly as given, line ends included. A new log is the
    // user's own (0600); an existing one is emptied and keeps its permissions.
    const int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    file_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!file_ && fd >= 0) ::close(fd);
    if (!file_) {
        if (message) *message = LogOpenFailedMessage(path);
        return false;
    }
    path_ = path;
    failed_ = false;
    struct stat st {};
    if (::fstat(fileno(file_), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    open_ = true;
    return true;
}

void xLogFile::close() {
    if (!file_) return;
    open_ = false;
    std::fclose(file_);
    file_ = nullptr;
    path_.clear();
}

void xLogFile::write(std::string_view bytes) {
    if (!file_ || bytes.empty() || failed_) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
}

void xLogFile::flush() {
    if (!file_ || failed_) return;
    if (std::fflush(file_) != 0) {
        failed_ = true;
        return;
    }
    // A removed or replaced file takes writes without complaint, but they reach no one.
    struct stat st {};
    if (::stat(NativePath(path_).c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) failed_ = true;
}

std::u16string LogOverwriteQuestion(const std::u16string& path) {
    return u"文件:\n" + path + u"\n已存在，是否覆盖？";
}

std::u16string LogOpenFailedMessage(const std::u16string& path) {
    return u"文件:\n" + path + u"\n无法生成/打开，请检查相关权限后再继续。";
}

std::u16string LogWriteFailedMessage(const std::u16string& path) {
    return u"文件:\n" + path + u"\n写入失败（磁盘已满或文件已被删除），已停止记录此日志。";
}
