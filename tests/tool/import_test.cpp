// taliko-tool import: a folder of ".ini" files imported headless into the data root, with the log.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "base/files.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace {
struct ToolRun {
    int status;
    std::string out;
};

ToolRun Tool(const std::string& env, const std::string& args) {
    std::string cmd = env + " " + std::string(TALIKO_TOOL_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
}  // namespace

TEST(ToolImport, ImportsAFolderIntoTheDataRootAndPrintsTheLog) {
    TempDir docs, source;
    source.write("a.ini", "S:\"Protocol Name\"=SSH2\r\nS:\"Hostname\"=10.9.8.7\r\nD:\"[SSH2] Port\"=00000016\r\n");
    source.write("sub/b.ini", "S:\"Protocol Name\"=TELNET\r\nS:\"Hostname\"=h\r\nD:\"Port\"=00000017\r\n");
    source.write("sub/lf.ini", "S:\"Protocol Name\"=TELNET\n");
    const std::string env = "XDG_DOCUMENTS_DIR='" + docs.path() + "'";
    ToolRun r = Tool(env, "import '" + source.path() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/a.ini 已导入。\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/sub/b.ini 已导入。\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(source.path() + "/sub/lf.ini 配置文件无法识别！\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("导入完成。\n"), std::string::npos) << r.out;
    const std::string target = docs.path() + "/Taliko文件/会话/_导入的会话";
    EXPECT_TRUE(FileExists(U16(target + "/a.xml")));
    EXPECT_TRUE(FileExists(U16(target + "/sub/b.xml")));
    // A second run makes a fresh folder.
    r = Tool(env, "import '" + source.path() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(FileExists(U16(target + "1/a.xml")));

    r = Tool(env, "import '" + source.path() + "/none'");
    EXPECT_EQ(r.status, 1);
}
