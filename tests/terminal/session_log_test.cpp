/*
 * Checks the log classes against real files in a temporary directory, reading back what reached
 * the disk. Writes count only between a successful open and the next close or open; outside that
 * span they are dropped without an error. The later tests cover truncation, permission bits, the
 * message for a failed open, and the pair of logs in one session, which open independently of each
 * other.
 */
#include "terminal/session_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/text.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

TEST(LogFile, WritesExactlyTheBytesGivenAndNothingElse) {
    TempDir tmp;
    const std::u16string path = tmp.upath() + u"/会话日志.txt";
    xLogFile log;
    EXPECT_FALSE(log.isOpen());
    log.write("before open");  // dropped: no file yet

    ASSERT_TRUE(log.open(path));
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(log.path(), path);
    // The s suffix keeps the embedded NUL: the string has 12 bytes, where a plain literal would
    // stop after the 4 bytes before it.
    const std::string bytes = "a\r\nb\x00\xFF\x1b[0m\t\n"s;
    log.write(bytes);
    log.write("");
    log.flush();
    EXPECT_EQ(tmp.read("会话日志.txt"), bytes);  // readable while still open
    log.close();
    log.write("after close");
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(tmp.read("会话日志.txt"), bytes);
}

TEST(LogFile, OpeningEmptiesAnExistingFile) {
    TempDir tmp;
    tmp.write("raw.log", "old content");
    xLogFile log;
    ASSERT_TRUE(log.open(tmp.upath() + u"/raw.log"));
    log.write("new");
    log.close();
    EXPECT_EQ(tmp.read("raw.log"), "new");

    // Reopening without writing leaves an empty file.
    ASSERT_TRUE(log.open(tmp.upath() + u"/raw.log"));
    log.close();
    EXPECT_EQ(tmp.read("raw.log"), "");
}

TEST(LogFile, ANewLogIsTheUsersOwnAndAnExistingOneKeepsItsMode) {
    // With umask 022 a file created with the usual 0666 would get 0644, so the 0600 expected below
    // must come from the log itself.
    const mode_t umaskBefore = ::umask(022);
    TempDir tmp;
    auto mode = [&](const char* name) {
        struct stat st;
        // A failed stat gives 0, which matches neither expected mode, so a missing file fails the
        // comparison.
        return ::stat((tmp.path() + "/" + name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    xLogFile log;
    ASSERT_TRUE(log.open(tmp.upath() + u"/new.log"));
    log.close();
    EXPECT_EQ(mode("new.log"), 0600u);
    tmp.write("old.log", "x");
    ASSERT_EQ(::chmod((tmp.path() + "/old.log").c_str(), 0640), 0);
    ASSERT_TRUE(log.open(tmp.upath() + u"/old.log"));
    log.close();
    EXPECT_EQ(mode("old.log"), 0640u);
    ::umask(umaskBefore);
}

TEST(LogFile, FailureToOpenGivesTheUserMessage) {
    TempDir tmp;
    // The parent folder does not exist, so creating the file fails whatever the user's
    // permissions.
    const std::u16string path = tmp.upath() + u"/no such folder/x.txt";
    xLogFile log;
    std::u16string message;
    EXPECT_FALSE(log.open(path, &message));
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(U8(message), "文件:\n" + U8(path) + "\n无法生成/打开，请检查相关权限后再继续。");
    EXPECT_EQ(U8(LogOverwriteQuestion(u"/a/b.txt")), "文件:\n/a/b.txt\n已存在，是否覆盖？");

    // A failed open of an open log closes the old file first; nothing more reaches it.
    ASSERT_TRUE(log.open(tmp.upath() + u"/ok.txt"));
    log.write("1");
    EXPECT_FALSE(log.open(path));
    log.write("2");
    EXPECT_EQ(tmp.read("ok.txt"), "1");
}

TEST(SessionLogs, TextAndRawGoToTheirOwnFiles) {
    TempDir tmp;
    xSessionLogs logs;
    logs.logText("dropped");
    logs.logRaw("dropped");
    ASSERT_TRUE(logs.sessionLog().open(tmp.upath() + u"/s.txt"));
    logs.logText("ls\n");
    logs.logRaw("\x1b[1mls\r\n");  // raw log still closed
    ASSERT_TRUE(logs.rawLog().open(tmp.upath() + u"/r.log"));
    logs.logRaw("\xff\xfb\x01");
    logs.flush();
    // Only the text logged after the open appears; the earlier "dropped" was not kept for later.
    EXPECT_EQ(tmp.read("s.txt"), "ls\n");
    EXPECT_EQ(tmp.read("r.log"), "\xff\xfb\x01");
}

}  // namespace
