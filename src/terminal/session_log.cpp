// Session and raw data log files; see session_log.h.
#include "terminal/session_log.h"

#include "base/files.h"

xLogFile::~xLogFile() { close(); }

bool xLogFile::open(const std::u16string& path, std::u16string* message) {
    close();
    // Binary mode: bytes go to the file exactly as given, line ends included.
    file_ = std::fopen(NativePath(path).c_str(), "wb");
    if (!file_) {
        if (message) *message = LogOpenFailedMessage(path);
        return false;
    }
    path_ = path;
    return true;
}

void xLogFile::close() {
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
    path_.clear();
}

void xLogFile::write(std::string_view bytes) {
    if (file_ && !bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
}

void xLogFile::flush() {
    if (file_) std::fflush(file_);
}

std::u16string LogOverwriteQuestion(const std::u16string& path) {
    return u"文件:\n" + path + u"\n已存在，是否覆盖？";
}

std::u16string LogOpenFailedMessage(const std::u16string& path) {
    return u"文件:\n" + path + u"\n无法生成/打开，请检查相关权限后再继续。";
}
