/*
 * Turns the program's 16-bit paths into native bytes and carries out file checks, whole-file reads
 * and atomic replacement with POSIX calls on them. Failures come back as values: false, 0, an
 * empty text or a read status, with errno turned into words only when saving. The second half
 * finds where data lives: the environment, then the user's folder settings, then the home folder
 * give a documents folder, and the executable's folder is the fallback. DataRoot joins these
 * steps, creates the folders as a side effect and keeps the answer for the whole run.
 */
#include "base/file_names.h"
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/text.h"

namespace fs = std::filesystem;

std::string NativePath(const std::u16string& path) { return NativeBytes(path); }

// stat follows symbolic links, so a link to a regular file counts and a dangling link does not.
bool FileExists(const std::u16string& path) {
    struct stat st;
    return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::u16string& path) {
    struct stat st;
    return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolders(const std::u16string& path, unsigned mode) {
    if (path.empty()) return false;
    const std::string native = NativePath(path);
    // Every missing folder from the top down, each with `mode` (the umask may narrow it further).
    for (size_t slash = native.find('/', 1);; slash = native.find('/', slash + 1)) {
        // The search starts at index 1, so a leading "/" is never cut off alone: "/a/b" gives
        // "/a", then, with slash at npos, the whole "/a/b".
        const std::string part = native.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) break;
        if (slash == std::string::npos) break;
    }
    // EEXIST also comes back when a plain file has the name, so only this last check decides
    // success.
    return FolderExists(path);
}

int64_t FileModificationTime(const std::u16string& path) {
    struct stat st;
    if (::stat(NativePath(path).c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

xReadStatus ReadWholeFile(const std::u16string& path, std::string& out, size_t limit, struct stat* opened) {
    out.clear();
    // Only a regular file is read. The type is checked before the file is opened (opening a FIFO
    // waits for a writer, opening a device may act on it), and the file is opened without waiting,
    // so one that is swapped for a FIFO in between is refused too.
    const std::string native = NativePath(path);
    struct stat st;
    if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return xReadStatus::CannotOpen;
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return xReadStatus::CannotOpen;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return xReadStatus::CannotOpen;
    }
    // Filled before the size check, so a caller also gets the status of a file refused as
    // TooLarge.
    if (opened) *opened = st;
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return xReadStatus::TooLarge;
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            out.clear();
            return xReadStatus::CannotRead;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // The size from fstat is only a first test: a file may grow while it is read, and some,
        // such as those under /proc, report size 0. The text can pass the limit by at most one
        // buffer before it is dropped.
        if (out.size() > limit) {
            ::close(fd);
            out.clear();
            return xReadStatus::TooLarge;
        }
    }
    ::close(fd);
    return out.empty() ? xReadStatus::Empty : xReadStatus::Ok;
}

bool WriteFileAtomically(const std::u16string& path, const std::string& data, std::string* error) {
    const std::string target = NativePath(path);
    const std::string dir = fs::path(target).parent_path().string();
    // The temporary file must share the target's folder because rename cannot cross file systems.
    // A bare "a.txt" has no parent, so "." is used.
    std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/.taliko-save-XXXXXX";
    // mkstemp writes the chosen name over the six X characters, so it needs a writable,
    // null-terminated buffer; unlink and rename later use that same buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    auto fail = [&](const char* what, int err) {
        if (error) *error = std::string(what) + ": " + std::strerror(err);
        return false;
    };
    if (fd < 0) return fail("cannot create a temporary file", errno);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(name.data());
            return fail("cannot write", err);
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The file replaced keeps its permissions; a new file is the user's own (0600, as mkstemp
    // made it): session files hold scrambled secrets.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 0777);
    // Flushing must come before the rename; otherwise a crash could leave the target's name on
    // data that never reached the disk.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(name.data());
        return fail("cannot flush", err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.data());
        return fail("cannot close", err);
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(name.data());
        return fail("cannot replace the file", err);
    }
    return true;
}

namespace {
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string();
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
std::string DocumentsFromUserDirs(const std::string& home) {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset. If the file cannot be opened, the loop below never
    // runs and the result is empty.
    std::string file = (cfg && *cfg) ? std::string(cfg) + "/user-dirs.dirs" : home + "/.config/user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // With home "/home/u", the value "$HOME/Docs" loses its quotes above, then its first five
        // characters, and becomes "/home/u/Docs".
        if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
        // A documents folder equal to the home folder means "not configured".
        if (v.empty() || v == home || v == home + "/") return {};
        return v;
    }
    return {};
}
}  // namespace

std::u16string DocumentsFolder() {
    if (const char* env = std::getenv("XDG_DOCUMENTS_DIR"); env && *env) return U16(env);
    std::string home = HomeFolder();
    if (home.empty()) return {};
    std::string docs = DocumentsFromUserDirs(home);
    if (docs.empty()) docs = home + "/Documents";
    return U16(docs);
}

std::u16string ExecutableFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return U16(exe.parent_path().string());
}

std::u16string ResolveDataRoot(const std::u16string& documents, const std::u16string& executable) {
    // Gives the data root under one base, or the empty text when a folder cannot be made, which
    // sends the caller on to the next base.
    auto tryBase = [](const std::u16string& base) -> std::u16string {
        if (base.empty()) return {};
        // A missing documents folder is an ordinary folder; the data folder is the user's own.
        if (!MakeFolders(base, 0777)) return {};
        std::u16string root = base + u"/" + kDataFolderName;
        // One call makes both the data folder and the session folder inside it, with the default
        // mode 0700.
        return MakeFolders(root + u"/" + kSessionFolderName) ? root : std::u16string();
    };
    std::u16string root = tryBase(documents);
    if (root.empty()) root = tryBase(executable);
    return root;
}

const std::u16string& DataRoot() {
    // Initialised once, even when several threads arrive together. An empty result is kept too, so
    // later changes to the environment have no effect.
    static const std::u16string root = ResolveDataRoot(DocumentsFolder(), ExecutableFolder());
    return root;
}
