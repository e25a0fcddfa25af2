/*
 * Moves, copies and looks up entries on the native file system without replacing a target. A move
 * first tries one atomic rename; only when source and target lie on different file systems does it
 * fall back to copying and then deleting the source. That order matters: the source is touched
 * only once the copy has fully succeeded, and a failed copy is cleared away only if this code
 * created it. No state is shared between calls; errno carries the reason for a failure from the
 * system calls up to the status returned.
 */
#include "base/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "base/text.h"

namespace {

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data: if 40000 of 65536 bytes go out, the next round
        // starts at byte 40000 with 25536 left.
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies one regular file (native paths) to a target that is created exclusively.
xMoveStatus CopyNative(const std::string& from, const std::string& to, mode_t mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return xMoveStatus::Failed;
    // O_EXCL makes the existence check and the creation one step, so a file that appears at the
    // last moment is reported as Exists and not overwritten.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (out < 0) {
        // Read errno before close, which may change it.
        const bool exists = errno == EEXIST;
        ::close(in);
        return exists ? xMoveStatus::Exists : xMoveStatus::Failed;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // A move deletes the source after this returns Ok, so the data must have reached the disk
    // first.
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    ::close(in);
    // Reached only after the exclusive create, so the file removed here is the one made above.
    if (!ok) ::unlink(to.c_str());
    return ok ? xMoveStatus::Ok : xMoveStatus::Failed;
}

// Removes `path` and everything below it (links are removed, never followed). False when
// anything stayed.
bool RemoveTree(const std::string& path) {
    struct stat st;
    // An entry that is already gone counts as removed.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    if (DIR* d = ::opendir(path.c_str())) {
        // Names are collected and the folder closed before anything is deleted, so the listing is
        // not changed while being read and open descriptors do not pile up with depth.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        // Results can be ignored: whatever stays behind makes the rmdir below fail.
        for (const std::string& n : names) RemoveTree(path + "/" + n);
    }
    return ::rmdir(path.c_str()) == 0;
}

// Copies a folder with everything in it; symbolic links are copied as links. `made` (when given)
// tells whether `to` itself was created here: a folder that appeared there meanwhile is someone
// else's and must survive a failed copy.
bool CopyTreeNative(const std::string& from, const std::string& to, bool* made = nullptr) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        // One spare byte reveals a link that grew since lstat: with size 5 the buffer holds 6, and
        // a result of 6 may be cut short, so it is refused.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        return ::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode)) return CopyNative(from, to, st.st_mode) == xMoveStatus::Ok;
    if (!S_ISDIR(st.st_mode)) return false;
    // Owner rights are added so that the children can be created: a 0555 folder is copied as 0755.
    if (::mkdir(to.c_str(), (st.st_mode & 0777) | 0700) != 0) return false;
    if (made) *made = true;
    DIR* d = ::opendir(from.c_str());
    if (!d) return false;
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (!CopyTreeNative(from + "/" + n, to + "/" + n)) {
            ok = false;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

xMoveStatus MoveNoReplace(const std::u16string& from, const std::u16string& to) {
    const std::string src = NativePath(from);
    const std::string dst = NativePath(to);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return xMoveStatus::Ok;
    if (errno == EEXIST) return xMoveStatus::Exists;
    if (errno != EXDEV) return xMoveStatus::Failed;
    // Another file system: copy completely, then remove the source.
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return xMoveStatus::Failed;
    struct stat there;
    // lstat also finds a dangling link, which occupies the name too.
    if (::lstat(dst.c_str(), &there) == 0) return xMoveStatus::Exists;
    if (S_ISDIR(st.st_mode)) {
        bool made = false;
        if (!CopyTreeNative(src, dst, &made)) {
            if (made) RemoveTree(dst);
            // With `made` false no cleanup ran, so errno is still that of the failed copy; EEXIST
            // means the target appeared after the check above.
            return made || errno != EEXIST ? xMoveStatus::Failed : xMoveStatus::Exists;
        }
        // Part of the source may already be deleted, so the copy must stay.
        return RemoveTree(src) ? xMoveStatus::Ok : xMoveStatus::SourceKept;
    }
    if (!S_ISREG(st.st_mode)) return xMoveStatus::Failed;
    xMoveStatus copied = CopyNative(src, dst, st.st_mode);
    if (copied != xMoveStatus::Ok) return copied;
    // The source is still whole, so dropping the copy restores the starting state.
    if (::unlink(src.c_str()) != 0) {
        ::unlink(dst.c_str());
        return xMoveStatus::Failed;
    }
    return xMoveStatus::Ok;
}

xMoveStatus CopyFileNoReplace(const std::u16string& from, const std::u16string& to) {
    struct stat st;
    const std::string src = NativePath(from);
    if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return xMoveStatus::Failed;
    return CopyNative(src, NativePath(to), st.st_mode);
}

bool NameTakenIgnoringCase(const std::u16string& folder, const std::u16string& fileName,
                           const std::u16string& except) {
    DIR* d = ::opendir(NativePath(folder).c_str());
    if (!d) return false;
    const std::u16string wanted = UpperLatin(fileName);
    const std::string own = except.empty() ? std::string() : NativePath(except);
    bool taken = false;
    while (dirent* e = ::readdir(d)) {
        // Matches the exact spelling only: with `except` "a.xml", renaming to "A.xml" is allowed,
        // but a separate "A.XML" still takes the name.
        if (!own.empty() && own == e->d_name) continue;
        if (UpperLatin(FileNameText(e->d_name)) == wanted) {
            taken = true;
            break;
        }
    }
    ::closedir(d);
    return taken;
}

bool IsRealFolder(const std::u16string& path) {
    struct stat st;
    return ::lstat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
