#include "sessions/session_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"

bool IsSafeSessionName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    return name.find(u'/') == std::u16string::npos && name.find(u'\0') == std::u16string::npos;
}

bool IsSafeSubfolder(const std::u16string& subfolder) {
    if (subfolder != u"会话" && subfolder.rfind(u"会话/", 0) != 0) return false;
    size_t start = 0;
    while (start <= subfolder.size()) {
        size_t end = subfolder.find(u'/', start);
        if (end == std::u16string::npos) end = subfolder.size();
        std::u16string part = subfolder.substr(start, end - start);
        if (part.empty() || part == u"." || part == u".." || part.find(u'\0') != std::u16string::npos) return false;
        start = end + 1;
    }
    return true;
}

xReservation xSessionFolderTree::ReserveSessionFile(const std::u16string& rawName, const std::u16string& subfolder) {
    xReservation r;
    std::u16string name = Trim(rawName);
    if (name.empty()) name = u"新建连接";
    const std::u16string folder = subfolder.empty() ? selected_ : subfolder;
    if (root_.empty() || !IsSafeSubfolder(folder)) return r;
    if (!IsSafeSessionName(name)) {
        prompter_.Message(u"会话文件无法生成！");
        return r;
    }
    const std::u16string dir = root_ + u"/" + folder;
    if (!MakeFolders(dir)) return r;

    std::u16string finalName = name;
    for (long k = -1;; ++k) {
        if (k >= 0) finalName = name + u"(" + ToDecimal(k) + u")";
        int fd = ::open(NativePath(dir + u"/" + finalName + u".XML").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        0666);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        if (errno != EEXIST || k >= 100000) {
            prompter_.Message(u"会话文件无法生成！");
            return r;
        }
    }
    r.root = root_;
    r.subfolder = folder;
    r.name = finalName;
    r.marker = folder + u"/" + finalName;
    return r;
}
