// taliko-tool sftp: one transfer task of a session file, headless, against a loopback sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/codepage.h"
#include "base/text.h"
#include "connect/ssh_socket.h"
#include "settings/session_info.h"
#include "support/peers.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

// Writes a minimal SSH session file into tmp, converted from UTF-16 to GBK, and returns the path
// that the tests hand to the tool. The host key is a parameter so that a test can store the
// server's real fingerprint or a wrong one. The values go into the XML as they are, so they must
// not hold markup characters.
std::string SessionFile(const TempDir& tmp, const char* name, int port, const std::u16string& hostKey) {
    return tmp.write(name, ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(port) +
                                 u"</PORT><协议>SSH</协议><USERNAME>" + U16(SshServer::TestUser()) +
                                 u"</USERNAME></连接配置><SSH><HOSTKEY>" + hostKey +
                                 u"</HOSTKEY></SSH></会话配置>"));
}

}  // namespace

TEST(ToolSftp, GetsAndPutsAFileThroughTheSession) {
    xSessionInfo::ResetStatics();
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);  // the test user reads and writes here
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(5);
    // 3 * 1024 * 1024 + 5 is 3145733, the number that the progress line below must show on both
    // sides of the slash. Change the size and that expected text has to change with it.
    std::string data(3 * 1024 * 1024 + 5, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    // The name holds a space and Chinese characters on purpose, so it also tests the quoting and
    // encoding of paths. sshd runs on this machine, so the remote file lies in the same temp
    // folder as the local one.
    const std::string remote = tmp.write("remote 文件.bin", data);
    ::chmod(remote.c_str(), 0644);
    const std::string file = SessionFile(tmp, "s.XML", server.port(), HostKeyFingerprint(server.hostKeySha1()));
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");

    // The password comes from a file by redirection, so it is not part of the command line.
    ToolRun r = RunTool("sftp get " + Quote(file) + " " + Quote(remote) + " " + Quote(tmp.path() + "/local.bin") +
                        " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 3 MB strings on a mismatch.
    EXPECT_TRUE(tmp.read("local.bin") == data);
    EXPECT_NE(r.out.find("进度: 3145733/3145733 字节 (100%)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[结果] 全部下载结束。"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(SshServer::TestPassword()), std::string::npos);

    // Sends back the file that the get above fetched, so a failed get makes this part fail too.
    // The test does not create the folder up beforehand; the upload has to work without it.
    r = RunTool("sftp put " + Quote(file) + " " + Quote(tmp.path() + "/up/") + " " + Quote(tmp.path() + "/local.bin") +
                " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(tmp.read("up/local.bin") == data);
    EXPECT_NE(r.out.find("[结果] 全部上传结束。"), std::string::npos) << r.out;

    // A server whose key differs from the stored one is refused; nothing is written.
    const std::string wrong = SessionFile(tmp, "w.XML", server.port(), u"00112233445566778899AABBCCDDEEFF00112233");
    // The target is a new name because local.bin already holds data from the first get and could
    // not show that nothing was written.
    r = RunTool("sftp get " + Quote(wrong) + " " + Quote(remote) + " " + Quote(tmp.path() + "/other.bin") +
                " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("[结果] 由于签名不一致，拒绝登录。"), std::string::npos) << r.out;
    EXPECT_TRUE(tmp.read("other.bin").empty());

    // Both paths are left out here. Such a call ends with 2, apart from the 1 of a transfer that
    // was refused.
    EXPECT_EQ(RunTool("sftp get " + Quote(file)).status, 2);
}

namespace {
// Counts the places where part begins, overlapping ones included, because the search goes on one
// character after each hit: "aa" is found twice in "aaa". An empty part matches at each position
// and at the end, so "ab" gives 3, and the loop still stops.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
}  // namespace

// --resume answers the questions about resuming, and only while resuming moves the transfer on;
// every other question (try again, overwrite, go on) is answered No, so nothing retries for ever.
TEST(ToolSftp, ResumeAnswersOnlyTheResumeQuestionsAndEnds) {
    xSessionInfo::ResetStatics();
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    SshServer::Options options;
    // sshd still does the login and the encryption; the script takes the place of the SFTP server
    // behind it, so that reads can be made to fail.
    options.sftpSubsystem = std::string("/usr/bin/python3 ") + TALIKO_SOURCE_DIR + "/tests/support/fake_sftp.py";
    SshServer fake(options);
    ASSERT_TRUE(fake.ok()) << fake.log();
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    const std::string local = tmp.write("local.bin", "some bytes");
    ::chmod(local.c_str(), 0644);
    ::mkdir((tmp.path() + "/closed").c_str(), 0755);  // root's: the test user cannot write here
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");
    const std::string file = SessionFile(tmp, "s.XML", server.port(), HostKeyFingerprint(server.hostKeySha1()));
    // This test starts no server on the port, so the connection itself fails and the stored host
    // key plays no part.
    const std::string down = SessionFile(tmp, "d.XML", FreeTcpPort(), HostKeyFingerprint(server.hostKeySha1()));
    const std::string lying = SessionFile(tmp, "f.XML", fake.port(), HostKeyFingerprint(fake.hostKeySha1()));
    struct Case {
        const char* name;
        std::string args;
        std::string question;
        // An exact count, so a question that is missing fails the case as much as one repeated too
        // often. The two questions answered No are expected once, the resume question answered Yes
        // five times.
        std::size_t asked;  // how often it is asked
    };
    const Case cases[] = {
        {"a folder the user cannot write", "put " + Quote(file) + " " + Quote(tmp.path() + "/closed/") + " " + Quote(local),
         "无法与打开远程目标文件用于写入，是否继续尝试？ -> 否", 1},
        {"a server that is down", "put " + Quote(down) + " " + Quote(tmp.path() + "/up/") + " " + Quote(local),
         "无法与SFTP服务端建立连接，是否继续尝试？ -> 否", 1},
        {"a file whose reads always fail", "get " + Quote(lying) + " /fake/failing/data " + Quote(tmp.path() + "/x"),
         "是否重新连接并尝试续传？ -> 是", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A run that would not end is cut after a minute (status 124).
        const std::string log = tmp.path() + "/run.log";
        // Each case overwrites run.log, so the counts below see the output of one run.
        const int status = std::system(("timeout 60 " + std::string(TALIKO_TOOL_PATH) + " sftp " + c.args +
                                        " --resume --password-stdin < " + Quote(password) + " > " + Quote(log) + " 2>&1")
                                           .c_str());
        // A run ended by a signal has no exit code and becomes -1. The output is cut to 20000
        // bytes to keep a runaway log out of the failure message, and the questions are counted
        // within that part.
        const ToolRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, tmp.read("run.log").substr(0, 20000)};
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(Count(r.out, c.question), c.asked) << r.out;
    }
}

// Progress lines stay true to what was moved: no negative sizes or percentages past 100, a last line
// that shows the end; and "--" ends the options, for paths that begin with "-".
TEST(ToolSftp, ProgressLinesAndPathsThatLookLikeOptions) {
    xSessionInfo::ResetStatics();
    SshServer::Options options;
    options.sftpSubsystem = std::string("/usr/bin/python3 ") + TALIKO_SOURCE_DIR + "/tests/support/fake_sftp.py";
    SshServer fake(options);
    ASSERT_TRUE(fake.ok()) << fake.log();
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");
    const std::string lying = SessionFile(tmp, "f.XML", fake.port(), HostKeyFingerprint(fake.hostKeySha1()));
    // Two sources without a usable size must give the same result: the whole content arrives and
    // the total is shown as 0.
    for (const char* source : {"/fake/huge/data", "/fake/nosize/data"}) {
        SCOPED_TRACE(source);
        ToolRun r = RunTool("sftp get " + Quote(lying) + " " + source + " " + Quote(tmp.path() + "/got") +
                            " --password-stdin < " + Quote(password));
        EXPECT_EQ(r.status, 0) << r.out;
        // 13 is the length of "good content\n". The pattern runs on into the next line, so it
        // proves that this is the last progress line before the end of the file is reported.
        EXPECT_NE(r.out.find("进度: 13/0 字节 (无法计算实际比例)\n****当前文件下载结束"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("-1"), std::string::npos) << r.out;
        EXPECT_EQ(tmp.read("got"), "good content\n");
        // Clears the target so that the second source starts without an existing file, as the
        // first did.
        std::remove((tmp.path() + "/got").c_str());
    }

    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string file = SessionFile(tmp, "s.XML", server.port(), HostKeyFingerprint(server.hostKeySha1()));
    tmp.write("--local", "dashes");
    // The shell changes into the temp folder first, so that the file can be named by the bare
    // relative path --local. The password option stands before "--", since what follows it is
    // taken as a path.
    const int status = std::system(("cd " + Quote(tmp.path()) + " && " + TALIKO_TOOL_PATH +
                                    " sftp --password-stdin put -- " + Quote(file) + " " + Quote(tmp.path() + "/up/") +
                                    " --local < " + Quote(password) + " > /dev/null 2>&1")
                                       .c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(tmp.read("up/--local"), "dashes");
}
