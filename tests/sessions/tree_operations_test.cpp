// The session tree on a temporary data root: loading, reservation, copy, move, rename, delete,
// find and the clipboard, each checked on disk and in the prompter's record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/codepage.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/text.h"
#include "base/tree_files.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace {

const std::u16string kNonEmptyFolderTail =
    u"\n删除不成功，当前版本暂不支持非空目录的删除操作。请检查或刷新后再重新操作。\n "
    u"当前版本采用系统目录/文件方式进行会话管理，可能该系统目录下含有会话管理器未能显示的文件信息\n "
    u"当前仅支持删除空目录，所以，请自行删除目录里的文件后再继续。\n 当前版本会话文件保存在 <文档\\Taliko文件> 目录中 ";

struct RecordingOpener : xSessionOpener {
    struct Call {
        std::u16string path, root, subfolder, name;
        bool connect;
    };
    std::vector<Call> calls;
    bool OpenSessionFile(const std::u16string& path, const std::u16string& root, const std::u16string& subfolder,
                         const std::u16string& name, bool connect) override {
        calls.push_back({path, root, subfolder, name, connect});
        return true;
    }
};

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        root = tmp.upath() + u"/Taliko文件";
        ASSERT_TRUE(MakeFolders(root + u"/会话"));
        SetSettingsServices({&prompter, nullptr});
    }
    void TearDown() override {
        SetRealTimeSource(nullptr);
        SetSettingsServices({});
        xSessionInfo::ResetStatics();
    }
    // A session file below "会话" (sub may be empty), in the program's file format.
    void Session(const std::u16string& sub, const std::u16string& fileName, const std::u16string& ip = u"10.0.0.1",
                 const std::u16string& storedName = u"") {
        const std::u16string dir = root + u"/会话" + (sub.empty() ? u"" : u"/" + sub);
        ASSERT_TRUE(MakeFolders(dir));
        std::u16string xml = u"<会话配置><连接配置><协议>SSH</协议><IP>" + ip + u"</IP><PORT>22</PORT>";
        if (!storedName.empty()) xml += u"<会话名称>" + storedName + u"</会话名称>";
        xml += u"</连接配置></会话配置>";
        ASSERT_TRUE(WriteFileAtomically(dir + u"/" + fileName, ToGbk(xml)));
    }
    void Folder(const std::u16string& sub) { ASSERT_TRUE(MakeFolders(root + u"/会话/" + sub)); }
    bool Exists(const std::u16string& rel) const { return FileExists(root + u"/" + rel); }
    bool IsFolder(const std::u16string& rel) const { return FolderExists(root + u"/" + rel); }
    std::string Bytes(const std::u16string& rel) const {
        std::string out;
        ReadWholeFile(root + u"/" + rel, out);
        return out;
    }
    // Every item path of the tree, sorted.
    std::vector<std::u16string> Paths(const xSessionTree& tree) const {
        std::vector<std::u16string> list;
        for (xTreeItem* item : tree.Items()) list.push_back(xSessionTree::PathOf(*item));
        std::sort(list.begin(), list.end());
        return list;
    }

    TempDir tmp;
    std::u16string root;
    ScriptedPrompter prompter;
};

}  // namespace

TEST_F(TreeTest, ListsFoldersAndSessionFilesOnlyAndDoesNotFollowFolderLinks) {
    Session(u"", u"a.XML");
    Session(u"机房", u"x.xml");
    Session(u"机房", u"readme.txt");
    Session(u"", u".XML");  // nothing but the extension: no session name
    Folder(u"机房/空");
    // A link back up the tree would make the walk endless if it were followed.
    ASSERT_EQ(::symlink(U8(root + u"/会话").c_str(), U8(root + u"/会话/机房/loop").c_str()), 0);
    // A link to a session file is a session like any other.
    ASSERT_EQ(::symlink(U8(root + u"/会话/a.XML").c_str(), U8(root + u"/会话/link.XML").c_str()), 0);

    xSessionTree tree(root, prompter);
    EXPECT_EQ(Paths(tree), (std::vector<std::u16string>{u"会话", u"会话/a", u"会话/link", u"会话/机房",
                                                         u"会话/机房/x", u"会话/机房/空"}));
    xTreeItem* x = tree.Item(u"会话/机房/X");  // compared ignoring case
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->fileName, u"x.xml");
    EXPECT_EQ(tree.FileSystemPath(*x), root + u"/会话/机房/x.xml");
    EXPECT_TRUE(tree.Item(u"会话")->root);
    EXPECT_TRUE(prompter.seen.empty());
}

TEST_F(TreeTest, SummaryAndFindWalkTheTreeAndOfferToStartAgain) {
    Session(u"", u"a.XML", u"10.0.0.1");
    Session(u"b组", u"b1.XML", u"192.168.1.5");
    Session(u"b组", u"b2.XML", u"172.16.0.9");
    Session(u"c组", u"c1.xml", u"192.168.7.7");
    xSessionTree tree(root, prompter);
    EXPECT_EQ(tree.SummaryText(u"会话/b组/b1"), u"名称:b1\r\n协议:SSH\r\n地址:192.168.1.5\r\n端口:22");

    // Live: the first match after the selection, silently; nothing found selects nothing new.
    ASSERT_TRUE(tree.FindSession(u"192.168", true));
    const std::u16string first = tree.SelectedPath();
    ASSERT_TRUE(tree.FindSession(u"192.168", true));
    const std::u16string second = tree.SelectedPath();
    EXPECT_NE(first, second);
    EXPECT_EQ((std::vector<std::u16string>{std::min(first, second), std::max(first, second)}),
              (std::vector<std::u16string>{u"会话/b组/b1", u"会话/c组/c1"}));
    EXPECT_FALSE(tree.FindSession(u"192.168", true));
    EXPECT_FALSE(tree.FindSession(u"no-such-host", true));
    EXPECT_EQ(tree.SelectedPath(), second);
    EXPECT_TRUE(prompter.seen.empty());

    // Find next past the last match asks to start again; Yes finds the first match.
    prompter.answers = {xAnswer::No, xAnswer::Yes};
    EXPECT_FALSE(tree.FindSession(u"192.168", false));
    EXPECT_EQ(prompter.last(), u"未找到会话，是否从头开始？");
    EXPECT_TRUE(tree.FindSession(u"192.168", false));
    EXPECT_EQ(tree.SelectedPath(), first);
    // Folders match by their text, upper-cased.
    tree.Select(u"");
    EXPECT_TRUE(tree.FindSession(u"C组", false));
    EXPECT_EQ(tree.SelectedPath(), u"会话/c组");
    // From the top with nothing found: a plain message.
    tree.Select(u"");
    prompter.seen.clear();
    EXPECT_FALSE(tree.FindSession(u"nothing", false));
    ASSERT_EQ(prompter.seen.size(), 1u);
    EXPECT_EQ(prompter.last(), u"未找到会话。");
}

TEST_F(TreeTest, ReservationTakesTheSelectedFolderAndNeverReusesANameInAnyCase) {
    Session(u"机房", u"SSH_10.0.0.1_22.xml");
    xSessionTree tree(root, prompter);
    tree.Select(u"会话/机房/SSH_10.0.0.1_22");  // a session: its folder is the target
    const char16_t* expected[] = {u"SSH_10.0.0.1_22(0)", u"SSH_10.0.0.1_22(1)"};
    for (const char16_t* name : expected) {
        xReservation r = tree.ReserveSessionFile(u"SSH_10.0.0.1_22", u"");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.subfolder, u"会话/机房");
        EXPECT_EQ(tree.SelectedPath(), u"会话/机房/" + std::u16string(name));
    }
    EXPECT_EQ(Bytes(u"会话/机房/SSH_10.0.0.1_22.xml").find("10.0.0.1") != std::string::npos, true);
    // A given subfolder that has no item yet is made and reported as out of step.
    xReservation r = tree.ReserveSessionFile(u"n", u"会话/新");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(Exists(u"会话/新/n.XML"));
    EXPECT_EQ(prompter.last(), u"会话管理界面数据不一致！\n请在保存完成后重新刷新会话管理器！");
    EXPECT_NE(tree.Item(u"会话/新/n"), nullptr);
}

TEST_F(TreeTest, CopyIntoItsOwnFolderMakesNumberedCopiesWithTheSameExtension) {
    Session(u"", u"a.XML");
    Session(u"", u"x.xml");
    xSessionTree tree(root, prompter);
    struct Case {
        const char16_t* source;
        const char16_t* expected;
    } cases[] = {
        {u"会话/a", u"会话/a(0).XML"}, {u"会话/a", u"会话/a(1).XML"}, {u"会话/x", u"会话/x(0).xml"},
    };
    for (const Case& c : cases) {
        tree.Select(c.source);
        tree.CopySelected();
        ASSERT_TRUE(tree.Paste()) << U8(c.source);
        EXPECT_TRUE(Exists(c.expected)) << U8(c.expected);
    }
    EXPECT_EQ(Bytes(u"会话/a(1).XML"), Bytes(u"会话/a.XML"));
    EXPECT_TRUE(prompter.seen.empty());
    // Folders are not copied.
    Folder(u"f");
    tree.Refresh(u"会话/f");
    tree.CopySelected();
    EXPECT_EQ(tree.SourcePath(), u"会话/x");
    EXPECT_EQ(prompter.last(), u"当前版本暂无法对目录进行复制。\n请打开系统文件夹浏览器进行操作，完成后在本会话管理器刷新。");
}

TEST_F(TreeTest, CopyWithAUniqueNameGivesUpAfterAHundredNames) {
    Session(u"", u"s.XML");
    Folder(u"t");
    const std::u16string source = root + u"/会话/s.XML";
    const std::u16string target = root + u"/会话/t";
    xCopyResult r = CopyWithUniqueName(source, target, u"s", u".XML");
    EXPECT_EQ(r.message, u"复制成功！");
    r = CopyWithUniqueName(source, target, u"s", u".XML");
    EXPECT_EQ(r.message, u"复制成功！目标会话名为:\ns(0)");
    for (int k = 1; k < 100; ++k) ASSERT_TRUE(CopyWithUniqueName(source, target, u"s", u".XML").ok);
    r = CopyWithUniqueName(source, target, u"s", u".XML");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, u"复制失败！\n目标会话文件无法创建，可能已存在该文件，或者文件夹权限限制！");
    r = CopyWithUniqueName(source, target, u"s", u".XML", false);
    EXPECT_EQ(r.message, u"复制失败！\n目标文件无法创建，可能已存在该文件，或者文件夹权限限制！");
    r = CopyWithUniqueName(root + u"/会话/none.XML", target, u"none", u".XML");
    EXPECT_EQ(r.message, u"原始文件:\n" + root + u"/会话/none.XML\n不存在！");
}

TEST_F(TreeTest, MovesGoIntoTheTargetFolderAndNeverReplaceAnything) {
    Session(u"", u"a.XML", u"1.1.1.1");
    Session(u"目标", u"b.XML");
    Session(u"目标", u"dup.XML", u"2.2.2.2");
    Session(u"", u"dup.xml", u"3.3.3.3");
    Session(u"f", u"inner.XML");
    Session(u"目标/f", u"other.XML");
    xSessionTree tree(root, prompter);

    // A session dropped on another session item goes into that item's folder.
    EXPECT_TRUE(tree.Transfer(u"会话/a", u"会话/目标/b", true));
    EXPECT_TRUE(Exists(u"会话/目标/a.XML"));
    EXPECT_FALSE(Exists(u"会话/a.XML"));
    EXPECT_EQ(tree.SelectedPath(), u"会话/目标/a");

    struct Case {
        const char16_t* source;
        const char16_t* target;
    } refused[] = {
        {u"会话/dup", u"会话/目标"},  // dup.XML is there already (another letter case)
        {u"会话/f", u"会话/目标"},    // a folder f is there already
    };
    for (const Case& c : refused) {
        prompter.seen.clear();
        EXPECT_FALSE(tree.Transfer(c.source, c.target, true)) << U8(c.source);
        EXPECT_EQ(prompter.last(), u"移动失败。");
    }
    EXPECT_NE(Bytes(u"会话/目标/dup.XML").find("2.2.2.2"), std::string::npos);
    EXPECT_NE(Bytes(u"会话/dup.xml").find("3.3.3.3"), std::string::npos);
    EXPECT_TRUE(Exists(u"会话/f/inner.XML"));
    EXPECT_TRUE(Exists(u"会话/目标/f/other.XML"));

    // A folder into itself or below itself fails; into its own parent nothing happens.
    prompter.seen.clear();
    EXPECT_FALSE(tree.Transfer(u"会话/f", u"会话/f", true));
    EXPECT_FALSE(tree.Transfer(u"会话/目标", u"会话/目标/f", true));
    EXPECT_EQ(prompter.last(), u"移动失败。");
    prompter.seen.clear();
    EXPECT_FALSE(tree.Transfer(u"会话/f", u"会话", true));
    EXPECT_FALSE(tree.Transfer(u"会话", u"会话/f", true));
    EXPECT_TRUE(prompter.seen.empty());
    // A folder moves whole; copying one is refused.
    Folder(u"g");
    tree.Refresh();
    EXPECT_TRUE(tree.Transfer(u"会话/f", u"会话/g", true));
    EXPECT_TRUE(Exists(u"会话/g/f/inner.XML"));
    EXPECT_FALSE(tree.Transfer(u"会话/g/f", u"会话", false));
    EXPECT_EQ(prompter.last().rfind(u"复制失败。\n当前版本暂不支持目录复制", 0), 0u);
    // A source that went away under the tree.
    ASSERT_EQ(::unlink(U8(root + u"/会话/目标/b.XML").c_str()), 0);
    EXPECT_FALSE(tree.Transfer(u"会话/目标/b", u"会话", true));
    EXPECT_EQ(prompter.last(), u"会话/目标/b\n已不存在，不能复制/移动操作。");
}

TEST_F(TreeTest, RenameKeepsTheStoredNameAndRefusesTakenAndUnsafeNames) {
    Session(u"", u"a.XML", u"1.1.1.1", u"旧名称");
    Session(u"", u"b.XML", u"2.2.2.2");
    Session(u"", u"c.xml", u"3.3.3.3");
    Folder(u"f");
    xSessionTree tree(root, prompter);

    struct Case {
        const char16_t* path;
        const char16_t* text;
    } refused[] = {
        {u"会话/a", u"b"}, {u"会话/a", u"B"}, {u"会话/a", u"C"}, {u"会话/a", u".."},
        {u"会话/a", u"../x"}, {u"会话/a", u"x/y"}, {u"会话/a", u""}, {u"会话/f", u"."},
    };
    for (const Case& c : refused) {
        prompter.seen.clear();
        EXPECT_FALSE(tree.Rename(c.path, c.text)) << U8(c.text);
        const std::u16string old = c.path == std::u16string(u"会话/f") ? u"f" : u"a";
        EXPECT_EQ(prompter.last(), u"没有成功改名:" + old + u"->" + c.text) << U8(c.text);
    }
    EXPECT_NE(Bytes(u"会话/a.XML").find("1.1.1.1"), std::string::npos);
    EXPECT_NE(Bytes(u"会话/b.XML").find("2.2.2.2"), std::string::npos);
    EXPECT_NE(Bytes(u"会话/c.xml").find("3.3.3.3"), std::string::npos);

    // The file's contents, its stored name included, stay as they were.
    const std::string before = Bytes(u"会话/a.XML");
    tree.Select(u"会话/a");
    EXPECT_TRUE(tree.Rename(u"会话/a", u"新名"));
    EXPECT_EQ(Bytes(u"会话/新名.XML"), before);
    EXPECT_EQ(tree.SelectedPath(), u"会话/新名");
    // A lower-case extension is kept; a folder renames too; only the letter case may change.
    EXPECT_TRUE(tree.Rename(u"会话/c", u"d"));
    EXPECT_TRUE(Exists(u"会话/d.xml"));
    EXPECT_TRUE(tree.Rename(u"会话/f", u"g"));
    EXPECT_TRUE(IsFolder(u"会话/g"));
    EXPECT_TRUE(tree.Rename(u"会话/b", u"B"));
    EXPECT_TRUE(Exists(u"会话/B.XML"));
    // Gone under the tree.
    ASSERT_EQ(::unlink(U8(root + u"/会话/d.xml").c_str()), 0);
    EXPECT_FALSE(tree.Rename(u"会话/d", u"e"));
    EXPECT_EQ(prompter.last(), u"会话/d\n已不存在，不能重命名操作。");
}

TEST_F(TreeTest, DeleteRemovesEmptyFoldersAndSessionsOnlyAfterYes) {
    Session(u"", u"x.xml");
    Folder(u"空");
    Session(u"满", u".hidden");  // a foreign file keeps the folder
    xSessionTree tree(root, prompter);

    tree.Select(u"会话/满");
    prompter.answers = {xAnswer::Yes};
    EXPECT_FALSE(tree.DeleteSelected());
    EXPECT_EQ(prompter.last(), u"会话/满" + kNonEmptyFolderTail);
    EXPECT_TRUE(Exists(u"会话/满/.hidden"));

    tree.Select(u"会话/x");
    prompter.answers = {xAnswer::No};
    EXPECT_FALSE(tree.DeleteSelected());
    EXPECT_EQ(prompter.last(), u"是否确定要删除会话文件:\n会话/x");
    EXPECT_TRUE(Exists(u"会话/x.xml"));
    prompter.answers = {xAnswer::Yes};
    EXPECT_TRUE(tree.DeleteSelected());
    EXPECT_FALSE(Exists(u"会话/x.xml"));
    EXPECT_EQ(tree.SelectedPath(), u"会话");

    tree.Select(u"会话/空");
    prompter.answers = {xAnswer::Yes};
    EXPECT_TRUE(tree.DeleteSelected());
    EXPECT_FALSE(IsFolder(u"会话/空"));
    // The root item stays.
    tree.Select(u"会话");
    EXPECT_FALSE(tree.DeleteSelected());
    EXPECT_TRUE(IsFolder(u"会话"));
}

TEST_F(TreeTest, RefreshKeepsSelectionAndSourceByPathWhileTheyExist) {
    Session(u"Ab", u"s.XML");
    Session(u"", u"t.XML");
    xSessionTree tree(root, prompter);
    tree.Select(u"会话/Ab/s");
    tree.CutSelected();
    tree.Refresh(u"会话/ab/S");  // compared ignoring case
    EXPECT_EQ(tree.SelectedPath(), u"会话/Ab/s");
    EXPECT_EQ(tree.SourcePath(), u"会话/Ab/s");
    EXPECT_EQ(tree.SourceMode(), xSessionTree::Mode::Move);
    // Pasting a move: the source has gone from its place and is dropped.
    tree.Select(u"会话/t");
    EXPECT_TRUE(tree.Paste());
    EXPECT_TRUE(Exists(u"会话/s.XML"));
    EXPECT_FALSE(tree.HasSource());
    // Cutting the root item clears the source.
    tree.Select(u"会话/t");
    tree.CutSelected();
    EXPECT_TRUE(tree.HasSource());
    tree.Select(u"会话");
    tree.CutSelected();
    EXPECT_FALSE(tree.HasSource());
}

TEST_F(TreeTest, NewFoldersTakeTheNextFreeSuffix) {
    Session(u"", u"新建目录1");  // a file takes the name too
    Folder(u"新建目录");
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    EXPECT_EQ(tree.NewFolder(), u"会话/新建目录2");
    EXPECT_EQ(tree.SelectedPath(), u"会话/新建目录2");
    EXPECT_EQ(tree.NewFolder(), u"会话/新建目录2/新建目录");
    tree.Select(u"");
    EXPECT_EQ(tree.NewFolder(), u"");
    EXPECT_EQ(prompter.last(), u"无法在此处创建目录，请选择一个目录，或者检查系统目录权限。");
}

TEST_F(TreeTest, OpenHandsTheRealFileAndItsPlaceToTheApplication) {
    Session(u"机房", u"x.xml");
    xSessionTree tree(root, prompter);
    RecordingOpener opener;
    tree.SetOpener(&opener);
    EXPECT_TRUE(tree.OpenSession(u"会话/机房/x", true));
    ASSERT_EQ(opener.calls.size(), 1u);
    EXPECT_EQ(opener.calls[0].path, root + u"/会话/机房/x.xml");
    EXPECT_EQ(opener.calls[0].root, root);
    EXPECT_EQ(opener.calls[0].subfolder, u"会话/机房");
    EXPECT_EQ(opener.calls[0].name, u"x");
    EXPECT_TRUE(opener.calls[0].connect);
    EXPECT_FALSE(tree.OpenSession(u"会话/机房", true));  // a folder only expands
    ASSERT_EQ(::unlink(U8(root + u"/会话/机房/x.xml").c_str()), 0);
    EXPECT_FALSE(tree.OpenSession(u"会话/机房/x", false));
    EXPECT_EQ(prompter.last(), u"会话文件<x>未找到，请刷新会话目录后再继续！");
    EXPECT_EQ(opener.calls.size(), 1u);

    // The file browser gets the folder of the selected item.
    std::u16string opened;
    tree.SetFolderBrowser([&](const std::u16string& folder) {
        opened = folder;
        return false;
    });
    tree.Select(u"会话/机房");
    EXPECT_FALSE(tree.OpenFolderInBrowser());
    EXPECT_EQ(opened, root + u"/会话/机房");
    EXPECT_EQ(prompter.last(), u"打开失败，请刷新后再继续。");
}

// A move between file systems copies everything before the source goes. Runs where the temporary
// folder and /dev/shm are different file systems.
TEST(MoveNoReplace, CrossesFileSystemsWithoutReplacing) {
    TempDir a;
    struct stat sa, sb;
    if (::stat("/dev/shm", &sb) != 0 || ::stat(a.path().c_str(), &sa) != 0 || sa.st_dev == sb.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    char pattern[] = "/dev/shm/taliko-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::u16string other = U16(pattern);
    a.write("f/sub/one.XML", "1");
    a.write("f/two.XML", "2");
    ASSERT_EQ(MoveNoReplace(a.upath() + u"/f", other + u"/f"), xMoveStatus::Ok);
    EXPECT_FALSE(FolderExists(a.upath() + u"/f"));
    std::string out;
    ReadWholeFile(other + u"/f/sub/one.XML", out);
    EXPECT_EQ(out, "1");
    a.write("g.XML", "new");
    ASSERT_TRUE(WriteFileAtomically(other + u"/g.XML", "old"));
    EXPECT_EQ(MoveNoReplace(a.upath() + u"/g.XML", other + u"/g.XML"), xMoveStatus::Exists);
    ReadWholeFile(other + u"/g.XML", out);
    EXPECT_EQ(out, "old");
    EXPECT_EQ(a.read("g.XML"), "new");
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

// A folder moved to another file system whose source cannot be removed (here a file that even
// root may not delete) is reported, not taken for a success; the complete copy stays.
TEST(MoveNoReplace, SaysWhenTheSourceOfAFolderMoveCannotBeRemoved) {
    TempDir a;
    struct stat sa, sb;
    if (::stat("/dev/shm", &sb) != 0 || ::stat(a.path().c_str(), &sa) != 0 || sa.st_dev == sb.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    const std::string stuck = a.write("f/sub/one.XML", "1");
    a.write("f/two.XML", "2");
    const int fd = ::open(stuck.c_str(), O_RDONLY);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "files cannot be made immutable here";
    }
    char pattern[] = "/dev/shm/taliko-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::u16string other = U16(pattern);
    const xMoveStatus status = MoveNoReplace(a.upath() + u"/f", other + u"/f");
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_EQ(status, xMoveStatus::SourceKept);
    EXPECT_EQ(a.read("f/sub/one.XML"), "1");
    std::string out;
    ReadWholeFile(other + u"/f/sub/one.XML", out);
    EXPECT_EQ(out, "1");
    ReadWholeFile(other + u"/f/two.XML", out);
    EXPECT_EQ(out, "2");
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

TEST_F(TreeTest, NamesThatDifferOnlyInLetterCaseAreEachTheirOwnFile) {
    // An import of dup.ini and Dup.ini leaves such a pair; so can any copy from another system.
    Session(u"dup", u"a.xml", u"10.0.0.1");
    Session(u"dup", u"A.XML", u"10.0.0.2");
    Session(u"dup", u"b.xml", u"10.0.0.3");
    Session(u"dup", u"b.XML", u"10.0.0.4");  // the same text "b" twice
    Folder(u"dup/f");
    Folder(u"dup/F");
    RecordingOpener opener;
    xSessionTree tree(root, prompter);
    tree.SetOpener(&opener);

    // Each item reads, opens and finds its own file.
    EXPECT_EQ(tree.SummaryText(u"会话/dup/a"), u"名称:a\r\n协议:SSH\r\n地址:10.0.0.1\r\n端口:22");
    EXPECT_EQ(tree.SummaryText(u"会话/dup/A"), u"名称:A\r\n协议:SSH\r\n地址:10.0.0.2\r\n端口:22");
    ASSERT_TRUE(tree.OpenSession(u"会话/dup/A", true));
    EXPECT_EQ(opener.calls.back().path, root + u"/会话/dup/A.XML");
    EXPECT_TRUE(tree.FindSession(u"10.0.0.2", false));
    EXPECT_EQ(tree.SelectedKey(), u"会话/dup/A.XML");
    EXPECT_TRUE(tree.FindSession(u"10.0.0.4", false));
    EXPECT_EQ(tree.SelectedKey(), u"会话/dup/b.XML");
    EXPECT_EQ(tree.SummaryText(tree.SelectedKey()), u"名称:b\r\n协议:SSH\r\n地址:10.0.0.4\r\n端口:22");
    ASSERT_TRUE(tree.OpenSelected(false));
    EXPECT_EQ(opener.calls.back().path, root + u"/会话/dup/b.XML");
    // A refresh keeps the very item selected.
    tree.Refresh();
    EXPECT_EQ(tree.SelectedKey(), u"会话/dup/b.XML");

    // Renaming "a" to "A" would make a third twin: refused; renaming "A" moves only A.XML.
    EXPECT_FALSE(tree.Rename(u"会话/dup/a", u"A"));
    EXPECT_EQ(prompter.last(), u"没有成功改名:a->A");
    ASSERT_TRUE(tree.Rename(u"会话/dup/A", u"c"));
    EXPECT_TRUE(Exists(u"会话/dup/c.XML"));
    EXPECT_FALSE(Exists(u"会话/dup/A.XML"));
    EXPECT_NE(Bytes(u"会话/dup/a.xml").find("10.0.0.1"), std::string::npos);

    // Deleting one twin removes that file only; the question names the item that was chosen.
    ASSERT_TRUE(tree.Select(u"会话/dup/b.xml"));
    prompter.answers = {xAnswer::Yes};
    ASSERT_TRUE(tree.DeleteSelected());
    EXPECT_EQ(prompter.last(), u"是否确定要删除会话文件:\n会话/dup/b");
    EXPECT_FALSE(Exists(u"会话/dup/b.xml"));
    EXPECT_NE(Bytes(u"会话/dup/b.XML").find("10.0.0.4"), std::string::npos);

    // Folders alike: cutting "F" and pasting it into "f" moves "F", never "f" into itself.
    ASSERT_TRUE(tree.Select(u"会话/dup/F"));
    tree.CutSelected();
    EXPECT_EQ(tree.SourceKey(), u"会话/dup/F");
    ASSERT_TRUE(tree.Select(u"会话/dup/f"));
    ASSERT_TRUE(tree.Paste());
    EXPECT_TRUE(IsFolder(u"会话/dup/f/F"));
    EXPECT_FALSE(IsFolder(u"会话/dup/F"));
    EXPECT_EQ(tree.SelectedKey(), u"会话/dup/f/F");
}

TEST_F(TreeTest, ReservedSessionFilesAndNewFoldersAreTheUsersOwn) {
    const mode_t umaskBefore = ::umask(022);
    auto mode = [&](const std::u16string& rel) {
        struct stat st;
        return ::stat(U8(root + u"/" + rel).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    const std::u16string folder = tree.NewFolder();
    ASSERT_EQ(folder, u"会话/新建目录");
    EXPECT_EQ(mode(folder), 0700u);
    ASSERT_TRUE(tree.ReserveSessionFile(u"s", u"会话/新建目录/深").ok());
    EXPECT_EQ(mode(u"会话/新建目录/深"), 0700u);
    EXPECT_EQ(mode(u"会话/新建目录/深/s.XML"), 0600u);
    tree.Select(u"会话");
    EXPECT_EQ(mode(tree.MakeImportFolder()), 0700u);
    ::umask(umaskBefore);
}

TEST_F(TreeTest, TheLiveSearchRunsInSlicesAndAReloadKeepsUnchangedSummaries) {
    for (int i = 0; i < 300; ++i) Session(u"f", u"s" + ToDecimal(i) + u".XML", u"10.0.0." + ToDecimal(i % 200));
    Session(u"g", u"last.XML", u"192.0.2.1");
    // The summaries are read as if long after the files were written, so a reload may keep them.
    SetRealTimeSource([]() -> int64_t {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return (static_cast<int64_t>(ts.tv_sec) + 3600) * 1000000000 + ts.tv_nsec;
    });
    xSessionTree tree(root, prompter);
    int selections = 0, reloads = 0;
    tree.SetSelectionChanged([&] { ++selections; });
    tree.SetChanged([&] { ++reloads; });
    const std::u16string lastKey = tree.Item(u"会话/g/last") ? u"会话/g/last.XML" : u"";
    ASSERT_FALSE(lastKey.empty());

    // A slice with no time left still goes on from where it stopped, and never selects twice.
    xSessionSearch search(tree, u"192.0.2.1");
    int slices = 0;
    xSessionSearch::Result r;
    while ((r = search.Run(std::chrono::nanoseconds(0))) == xSessionSearch::Result::Going) ++slices;
    EXPECT_EQ(r, xSessionSearch::Result::Found);
    EXPECT_GT(slices, 2);
    EXPECT_EQ(tree.SelectedKey(), lastKey);
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(reloads, 0);  // a match moves the selection, it does not reload
    EXPECT_EQ(search.Run(std::chrono::seconds(1)), xSessionSearch::Result::NotFound);

    // Every summary was read; a reload keeps them unless the file changed.
    for (xTreeItem* item : tree.Items()) EXPECT_TRUE(item->folder || item->summary);
    Session(u"f", u"s7.XML", u"198.51.100.7");  // changed on disk
    tree.Refresh();
    for (xTreeItem* item : tree.Items()) {
        if (item->folder) continue;
        EXPECT_EQ(item->summary.has_value(), item->text != u"s7") << U8(item->text);
    }
    // A search started before a reload ends with it.
    tree.Select(u"");
    xSessionSearch stale(tree, u"198.51.100.7");
    tree.Refresh();
    EXPECT_EQ(stale.Run(std::chrono::seconds(1)), xSessionSearch::Result::NotFound);
    EXPECT_TRUE(tree.FindSession(u"198.51.100.7", true));
    EXPECT_EQ(tree.SelectedKey(), u"会话/f/s7.XML");
}

TEST_F(TreeTest, NamesThatAreNotUtf8AreListedAndHandledByTheirBytes) {
    const std::string sessions = U8(root) + "/会话";
    auto write = [](const std::string& path, const std::string& ip) {
        const std::string xml = "<会话配置><连接配置><协议>SSH</协议><IP>" + ip + "</IP></连接配置></会话配置>";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(xml.data(), 1, xml.size(), f);
        std::fclose(f);
    };
    ASSERT_EQ(::mkdir((sessions + "/d\xFE").c_str(), 0700), 0);
    write(sessions + "/d\xFE/s\xB0\xA1.XML", "10.0.0.9");  // GBK bytes, not UTF-8
    xSessionTree tree(root, prompter);
    EXPECT_EQ(Paths(tree), (std::vector<std::u16string>{u"会话", u"会话/d\xDCFE", u"会话/d\xDCFE/s\xDCB0\xDCA1"}));
    EXPECT_EQ(DisplayName(u"会话/d\xDCFE"), u"会话/d\uFFFD");
    EXPECT_EQ(tree.SummaryText(u"会话/d\xDCFE/s\xDCB0\xDCA1"),
              u"名称:s\xDCB0\xDCA1\r\n协议:SSH\r\n地址:10.0.0.9\r\n端口:");
    ASSERT_TRUE(tree.Rename(u"会话/d\xDCFE/s\xDCB0\xDCA1", u"好"));
    EXPECT_TRUE(Exists(u"会话/d\xDCFE/好.XML"));
    ASSERT_TRUE(tree.Rename(u"会话/d\xDCFE", u"目录"));
    EXPECT_TRUE(IsFolder(u"会话/目录"));
    EXPECT_EQ(::access((sessions + "/d\xFE").c_str(), F_OK), -1);
    EXPECT_TRUE(prompter.seen.empty());
}
