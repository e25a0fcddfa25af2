// taliko-tool import: a folder of ".ini" files imported headless into the data root, with the log.
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

TEST(ToolImport, ImportsAFolderIntoTheDataRootAndPrintsTheLog) {
    TempDir docs, source;
    source.write("a.ini", "S:\"Protocol Name\"=SSH2\r\nS:\"Hostname\"=10.9.8.7\r\nD:\"[SSH2] Port\"=00000016\r\n");
    source.write("sub/b.ini", "S:\"Protocol Name\"=TELNET\r\nS:\"Hostname\"=h\r\nD:\"Port\"=00000017\r\n");
    source.write("sub/lf.ini", "S:\"Protocol Name\"=TELNET\n");
    const std::string env = "XDG_DOCUMENTS_DIR='" + docs.path() + "'";
    ToolRun r = RunTool("import '" + source.path() + "'", env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/a.ini 已导入。\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/sub/b.ini 已导入。\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/sub/lf.ini 配置文件无法识别！\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("导入完成。\n"), std::string::npos) << r.out;
    const std::string target = docs.path() + "/Taliko文件/会话/_导入的会话";
    EXPECT_TRUE(FileExists(U16(target + "/a.xml")));
    EXPECT_TRUE(FileExists(U16(target + "/sub/b.xml")));
    // A second run makes a fresh folder.
    r = RunTool("import '" + source.path() + "'", env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(FileExists(U16(target + "1/a.xml")));

    r = RunTool("import '" + source.path() + "/none'", env);
    EXPECT_EQ(r.status, 1);
}

TEST(ToolImport, AMegabyteOfBlankLinesIsDoneWithAtOnce) {
    // Each expression once rescanned the rest of the file from every line start; a file like this
    // took minutes. The outer time limit only keeps a relapse from hanging the test run.
    TempDir docs, source;
    std::string blanks;
    while (blanks.size() < (1u << 20)) blanks += "  \t\r\n";
    source.write("blank.ini", blanks);
    source.write("late.ini", blanks + "S:\"Protocol Name\"=TELNET\r\nS:\"Hostname\"=h\r\n" + blanks);
    const std::string env = "XDG_DOCUMENTS_DIR='" + docs.path() + "' timeout -s KILL 120";
    ToolRun r = RunTool("import '" + source.path() + "'", env);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/blank.ini 配置文件无法识别！\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/late.ini 已导入。\n"), std::string::npos) << r.out;
}

TEST(ToolImport, EachLogLineIsWrittenAsItHappens) {
    // Into a pipe, each line must be out before the next file is imported: once the second
    // session file is on disk, the first line can be read. (Held back by the stream, nothing could
    // be read before some hundred lines.)
    TempDir docs, source;
    for (int i = 0; i < 300; ++i) {
        source.write("s" + std::to_string(i) + ".ini", "S:\"Protocol Name\"=TELNET\r\nS:\"Hostname\"=h\r\n");
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("XDG_DOCUMENTS_DIR", docs.path().c_str(), 1);
        ::execl(TALIKO_TOOL_PATH, TALIKO_TOOL_PATH, "import", source.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    const std::string target = docs.path() + "/Taliko文件/会话/_导入的会话";
    auto sessionsWritten = [&] {
        int n = 0;
        if (DIR* d = ::opendir(target.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) ++n;
            }
            ::closedir(d);
        }
        return n;
    };
    std::string seen;
    bool finished = false;
    while (sessionsWritten() < 2) {
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            finished = true;
            break;
        }
        ::usleep(200);
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
    if (!finished) {
        ::kill(pid, SIGKILL);  // the rest of the import is of no interest
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    ASSERT_FALSE(finished) << "the import ended before two sessions were seen";
    EXPECT_NE(seen.find(" 已导入。\n"), std::string::npos) << seen;
}
