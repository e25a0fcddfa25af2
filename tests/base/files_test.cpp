// Files: the data root with its fallback, and atomic replacement.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "support/temp_dir.h"

TEST(DataRoot, LivesInTheDocumentsFolderAndCreatesTheSessionFolder) {
    TempDir tmp;
    std::u16string docs = tmp.upath() + u"/文档";
    // Neither the documents folder nor anything below it exists yet, so the call has to create the
    // whole chain.
    std::u16string root = ResolveDataRoot(docs, tmp.upath() + u"/exe");
    EXPECT_EQ(root, docs + u"/Taliko文件");
    EXPECT_TRUE(FolderExists(root + u"/会话"));
}

TEST(DataRoot, FallsBackToTheExecutableFolder) {
    TempDir tmp;
    // A documents "folder" that is a file cannot hold the data root.
    tmp.write("docs", "not a folder");
    std::u16string exe = tmp.upath() + u"/bin";
    EXPECT_EQ(ResolveDataRoot(tmp.upath() + u"/docs", exe), exe + u"/Taliko文件");
    // An empty documents path goes to the fallback as well.
    EXPECT_EQ(ResolveDataRoot(u"", exe), exe + u"/Taliko文件");
    // Both candidates lie beneath the regular file "docs", so neither can be created and the
    // result is an empty path.
    EXPECT_EQ(ResolveDataRoot(tmp.upath() + u"/docs", tmp.upath() + u"/docs/x"), u"");
}

TEST(DocumentsFolder, FollowsTheUserDirectoryConfiguration) {
    TempDir tmp;
    tmp.write(".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/我的文档\"\n");
    // The values are copied into strings before the environment changes, because setenv and
    // unsetenv may invalidate the pointers getenv returned.
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    const char* oldXdg = getenv("XDG_DOCUMENTS_DIR");
    std::string savedXdg = oldXdg ? oldXdg : "";
    // With these two cleared, the runner's own settings cannot steer the lookup away from the
    // .config file under the temporary HOME.
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", tmp.path().c_str(), 1);
    EXPECT_EQ(DocumentsFolder(), tmp.upath() + u"/我的文档");
    // An entry that names the home directory itself does not count as a documents folder, so the
    // default name is used.
    tmp.write(".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    EXPECT_EQ(DocumentsFolder(), tmp.upath() + u"/Documents");
    setenv("HOME", oldHome.c_str(), 1);
    // Here oldXdg only tells whether the variable was set; its text comes from the saved copy.
    if (oldXdg) setenv("XDG_DOCUMENTS_DIR", savedXdg.c_str(), 1);
}

TEST(AtomicWrite, ReplacesTheWholeFileAndKeepsItsMode) {
    TempDir tmp;
    std::u16string path = U16(tmp.write("f.XML", "old contents"));
    ASSERT_EQ(0, chmod(U8(path).c_str(), 0600));
    ASSERT_TRUE(WriteFileAtomically(path, "new"));
    std::string data;
    EXPECT_EQ(ReadWholeFile(path, data), xReadStatus::Ok);
    EXPECT_EQ(data, "new");
    struct stat st;
    ASSERT_EQ(0, stat(U8(path).c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A target that cannot be replaced fails and leaves no temporary file.
    std::filesystem::create_directories(tmp.path() + "/dir.XML/inner");
    std::string error;
    // A directory that is not empty cannot be replaced by renaming a file over it.
    EXPECT_FALSE(WriteFileAtomically(tmp.upath() + u"/dir.XML", "x", &error));
    EXPECT_FALSE(error.empty());
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    // The iterator does not descend, so only f.XML and dir.XML count; a leftover temporary file
    // would make three.
    EXPECT_EQ(entries, 2);
}

TEST(ReadWholeFile, ReportsEachKindOfFailure) {
    TempDir tmp;
    std::string out;
    EXPECT_EQ(ReadWholeFile(tmp.upath() + u"/missing", out), xReadStatus::CannotOpen);
    EXPECT_EQ(ReadWholeFile(tmp.upath(), out), xReadStatus::CannotOpen);
    EXPECT_EQ(ReadWholeFile(U16(tmp.write("empty", "")), out), xReadStatus::Empty);
    EXPECT_EQ(ReadWholeFile(U16(tmp.write("big", std::string(2000, 'x'))), out, 1000), xReadStatus::TooLarge);
    // All four calls share this string, so it also shows that the oversized read left no partial
    // data.
    EXPECT_TRUE(out.empty());
}

namespace {
// Returns 0 when stat fails, which matches none of the modes expected below.
unsigned ModeOf(const std::u16string& path) {
    struct stat st;
    return ::stat(U8(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
}  // namespace

TEST(FileModes, NewFilesAndTheDataFolderAreTheUsersOwnAndRewritesKeepTheMode) {
    // Session files hold scrambled secrets: nobody else may read them, whatever the umask.
    const mode_t umaskBefore = ::umask(022);
    TempDir tmp;
    const std::u16string root = ResolveDataRoot(tmp.upath() + u"/docs", u"");
    ASSERT_EQ(root, tmp.upath() + u"/docs/Taliko文件");
    // 0777 with the umask 022 taken away gives 0755.
    EXPECT_EQ(ModeOf(tmp.upath() + u"/docs"), 0755u);  // not ours: an ordinary folder
    EXPECT_EQ(ModeOf(root), 0700u);
    EXPECT_EQ(ModeOf(root + u"/会话"), 0700u);

    const std::u16string file = root + u"/会话/新.XML";
    ASSERT_TRUE(WriteFileAtomically(file, "first"));
    EXPECT_EQ(ModeOf(file), 0600u);
    // 0640 and 0644 differ from the 0600 of a new file, so the mode must come from the file being
    // replaced. 0400 shows that a read-only target can still be replaced.
    for (unsigned mode : {0640u, 0644u, 0400u}) {
        ASSERT_EQ(::chmod(U8(file).c_str(), mode), 0);
        ASSERT_TRUE(WriteFileAtomically(file, "again"));
        EXPECT_EQ(ModeOf(file), mode);
    }
    ::umask(umaskBefore);
}
