// Reserving session files: unique names, folders, and names that must not leave their folder.
#include "sessions/session_tree.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

// Each pass leaves its file on disk, so the same request meets a taken name next time: the plain
// name first, then (0), then (1).
TEST(ReserveSessionFile, AddsASuffixUntilTheNameIsFree) {
    TempDir tmp;
    ScriptedPrompter prompter;
    xSessionFolderTree tree(tmp.upath(), prompter);
    const char16_t* expected[] = {u"SSH_10.0.0.1_22", u"SSH_10.0.0.1_22(0)", u"SSH_10.0.0.1_22(1)"};
    for (const char16_t* name : expected) {
        // The padding blanks must be gone from the reserved name, and with no folder given or
        // selected the file lands in 会话.
        xReservation r = tree.ReserveSessionFile(u"  SSH_10.0.0.1_22 ", u"");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.subfolder, u"会话");
        EXPECT_EQ(r.root, tmp.upath());
        EXPECT_TRUE(FileExists(tmp.upath() + u"/会话/" + name + u".XML"));
    }
    EXPECT_TRUE(prompter.seen.empty());
}

TEST(ReserveSessionFile, UsesTheGivenOrSelectedFolderAndAnEmptyNameBecomesNew) {
    TempDir tmp;
    ScriptedPrompter prompter;
    xSessionFolderTree tree(tmp.upath(), prompter);
    xReservation r = tree.ReserveSessionFile(u"x", u"会话/机房/核心");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.subfolder, u"会话/机房/核心");
    EXPECT_TRUE(FileExists(tmp.upath() + u"/会话/机房/核心/x.XML"));
    // The reservation above created this folder on disk; with an empty folder argument, the
    // selection decides the place.
    tree.SelectFolder(u"会话/机房");
    r = tree.ReserveSessionFile(u"   ", u"");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.name, u"新建连接");
    EXPECT_EQ(r.marker, u"会话/机房/新建连接");
}

TEST(ReserveSessionFile, RefusesNamesAndFoldersThatLeaveTheTree) {
    TempDir tmp;
    ScriptedPrompter prompter;
    // The root sits one level below the temporary folder, so ../../escape taken from root/会话 would
    // land in the temporary folder itself, where the check after the loop looks.
    xSessionFolderTree tree(tmp.upath() + u"/root", prompter);
    // The first three cases vary the name alone; the last three keep a valid name, so only the
    // folder can cause the refusal.
    struct Case {
        const char16_t* name;
        const char16_t* folder;
    } cases[] = {
        {u"../../escape", u""}, {u"a/b", u""}, {u"..", u""},
        {u"ok", u"会话/../.."}, {u"ok", u"其它"}, {u"ok", u"会话//x"},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(tree.ReserveSessionFile(c.name, c.folder).ok()) << U8(c.name) << " in " << U8(c.folder);
    }
    EXPECT_FALSE(FileExists(tmp.upath() + u"/escape.XML"));
    // A refused name says so in the program's words.
    ASSERT_FALSE(prompter.seen.empty());
    EXPECT_EQ(prompter.seen[0].text, u"会话文件无法生成！");
}
