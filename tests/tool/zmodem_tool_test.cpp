// taliko-tool zmodem: sz and rz run through a session's terminal, over SSH-2 (loopback sshd), SSH-1
// (uppity), Telnet (busybox telnetd) and a serial line (a socat pty pair with a shell on the far
// end); and a script's ZMODEM commands run by taliko-tool script over SSH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/codepage.h"
#include "base/text.h"
#include "connect/ssh_socket.h"
#include "settings/session_info.h"
#include "support/peers.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/uppity.h"
#include "support/zmodem_pump.h"

namespace {

namespace fs = std::filesystem;

// The contents range from no bytes at all to 1 << 20 (1048576), and the last name needs quoting
// and encoding. RoundTrip expects the text "4 个文件" in both directions, so adding or removing an
// entry means changing those two checks.
struct Files {
    std::vector<std::pair<std::string, std::string>> list = {
        {"empty", ""}, {"one", "1"}, {"hard.bin", HardBytes(1 << 20)}, {"名字 with spaces.bin", RandomBytes(200000, 3)}};
};

// The screen part of the tool's output.
std::string Screen(const std::string& out) {
    // Returns everything from the marker to the end of the output, the marker included, or an
    // empty string when there is no marker. A check that something is absent therefore passes on
    // output without a screen part.
    const auto at = out.find("[屏幕]");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// Gives each test three folders and the round trip they share. A test starts its server, writes a
// session file for it and passes the path to RoundTrip, together with whatever must follow on the
// command line.
class ZmodemToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        // Skipping in SetUp also keeps the test body from running, so the folders below need not
        // exist in that case.
        if (!fs::exists("/usr/bin/sz")) GTEST_SKIP() << "lrzsz is not installed";
        ::chmod(tmp.path().c_str(), 0777);
        fs::create_directories(remote());
        fs::create_directories(local());
        fs::create_directories(back());
        ::chmod(remote().c_str(), 0777);
    }
    // Files travel from remote to local with sz and from local to back with rz. The separate third
    // folder keeps the returned copies from being confused with the originals.
    std::string remote() const { return tmp.path() + "/remote"; }
    std::string local() const { return tmp.path() + "/local"; }
    std::string back() const { return tmp.path() + "/back"; }

    // Fetches every file with sz, then sends them back with rz; both copies equal the originals,
    // and no byte of either transfer is on the screen.
    void RoundTrip(const std::string& session, const std::string& extra) {
        Files files;
        std::string names;
        for (const auto& [name, data] : files.list) {
            const std::string path = tmp.write("remote/" + name, data);
            ::chmod(path.c_str(), 0644);
            // Double quotes are for the shell at the far end. The whole command is quoted once
            // more for the local shell, so a name with spaces has to pass through both.
            names += " \"" + name + "\"";
        }
        // extra goes last because it can hold the input redirection for the password; over Telnet
        // and the serial line it is empty.
        ToolRun r = RunTool("zmodem recv " + Quote(session) + " " + Quote("cd " + remote() + " && sz -b" + names) + " " +
                         Quote(local()) + extra);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("[结果] 接收完成：4 个文件"), std::string::npos) << r.out;
        for (const auto& [name, data] : files.list) EXPECT_TRUE(tmp.read("local/" + name) == data) << name;
        const std::string screen = Screen(r.out);
        // A ZMODEM hex header is "**", the byte 0x18, "B" and then two hex digits of frame type,
        // so "B00" or 0x18 on the screen would be protocol data that leaked into the terminal.
        EXPECT_EQ(screen.find("B00"), std::string::npos) << screen;
        EXPECT_EQ(screen.find('\x18'), std::string::npos);
        // Also proves that the screen part was found, as the two checks above would pass on an
        // empty string.
        EXPECT_NE(screen.find("接收完成"), std::string::npos) << screen;

        std::string locals;
        // Sends the copies just received, not the originals, so damage from the first half shows
        // up again in the second.
        for (const auto& [name, data] : files.list) locals += " " + Quote(local() + "/" + name);
        const std::string backRemote = back();
        ::chmod(backRemote.c_str(), 0777);
        r = RunTool("zmodem send " + Quote(session) + locals + " --command " + Quote("cd " + backRemote + " && rz -b") + extra);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("[结果] 发送完成：4 个文件"), std::string::npos) << r.out;
        for (const auto& [name, data] : files.list) EXPECT_TRUE(tmp.read("back/" + name) == data) << name;
        EXPECT_EQ(Screen(r.out).find('\x18'), std::string::npos);
    }

    // googletest builds a new fixture object for each test, so each has its own folder, and names
    // such as s.XML can be used again.
    TempDir tmp;
};

TEST_F(ZmodemToolTest, FilesGoBothWaysOverSsh) {
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string session =
        tmp.write("s.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                 u"</PORT><协议>SSH</协议><USERNAME>" + U16(SshServer::TestUser()) +
                                 u"</USERNAME></连接配置><SSH><HOSTKEY>" + HostKeyFingerprint(server.hostKeySha1()) +
                                 u"</HOSTKEY></SSH></会话配置>"));
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");
    RoundTrip(session, " --password-stdin < " + Quote(password));
}

// SSH-1 against an independent server (uppity, from Debian's putty source).
TEST_F(ZmodemToolTest, FilesGoBothWaysOverSsh1) {
    UppityServer server(UppityServer::Protocol::Ssh1);
    // unavailable() gives the reason as text, and an empty string means the server can be used.
    if (!server.unavailable().empty()) GTEST_SKIP() << "NOTICE: " << server.unavailable();
    // Unlike the SSH-2 sessions, this one stores no host key.
    const std::string session =
        tmp.write("s1.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                  u"</PORT><协议>SSH1</协议><USERNAME>tester</USERNAME></连接配置></会话配置>"));
    const std::string password = tmp.write("p1", UppityServer::Password() + "\n");
    RoundTrip(session, " --password-stdin < " + Quote(password));
}

// A script fetches files by ZMODEM and sends them back (the Latin and the Chinese command words),
// each command's result in the comparison register; a folder that is not there ends the script
// with its Chinese message before anything is sent.
TEST_F(ZmodemToolTest, AScriptFetchesAndSendsFilesOverSsh) {
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string session =
        tmp.write("s.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                 u"</PORT><协议>SSH</协议><USERNAME>" + U16(SshServer::TestUser()) +
                                 u"</USERNAME></连接配置><SSH><HOSTKEY>" + HostKeyFingerprint(server.hostKeySha1()) +
                                 u"</HOSTKEY></SSH></会话配置>"));
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");
    const std::string config = "hostname router-7\ninterface ge-0/0/1\n mtu 9000\n";
    const std::string blob = HardBytes(300000);
    // The pairs hold the name as a plain char pointer, hence the std::string around "remote/"
    // before the name is appended.
    for (const auto& [name, data] : {std::pair{"router.conf", config}, std::pair{"名字 with spaces.bin", blob}}) {
        ::chmod(tmp.write(std::string("remote/") + name, data).c_str(), 0644);
    }
    ::chmod(back().c_str(), 0777);
    // A comma parts the folder or file list from the remote command, and " | " parts the files to
    // send. The name with spaces is quoted where the remote shell reads it but stands bare in the
    // file list. The iftrue lines print just when the transfer before them set the comparison to
    // true.
    const std::string script = tmp.write(
        "fetch.txt", "ZmodemRecv " + local() + ",cd " + remote() + " && sz -b router.conf '名字 with spaces.bin'\n"
                     "iftrue sh 取回成功\n"
                     "发送文件 " + local() + "/router.conf | " + local() + "/名字 with spaces.bin,cd " + back() + " && rz -b\n"
                     "iftrue sh 送回成功\n"
                     "ZMODEM接收 " + tmp.path() + "/nowhere,sz -b router.conf\n"
                     "sh 不应运行到这里\n");
    const ToolRun r = RunTool("script " + Quote(session) + " " + Quote(script) + " --password-stdin < " + Quote(password));
    // Both transfers succeed, yet the status is 1, because the script breaks off at the missing
    // folder.
    EXPECT_EQ(r.status, 1) << r.out;
    // The leading "]" keeps a match from falling on the command text itself, such as "sh 取回成功".
    // The byte count is the sum of both files, 47 bytes of config plus the blob.
    const std::string lines[] = {"]接收完成：2 个文件，共 " + std::to_string(config.size() + blob.size()) + " 字节\n",
                                 "]取回成功\n",
                                 "]发送完成：2 个文件，共 " + std::to_string(config.size() + blob.size()) + " 字节\n",
                                 "]送回成功\n",
                                 "]脚本运行中断 -99:接收文件夹不存在:" + tmp.path() + "/nowhere\n"};
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = r.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << r.out;
        // The next search starts here, so the lines must appear in this order. After a missing
        // line the position stays, and the remaining lines are still checked.
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r.out.find("不应运行到这里"), std::string::npos) << r.out;
    EXPECT_TRUE(tmp.read("local/router.conf") == config);
    EXPECT_TRUE(tmp.read("local/名字 with spaces.bin") == blob);
    EXPECT_TRUE(tmp.read("back/router.conf") == config);
    EXPECT_TRUE(tmp.read("back/名字 with spaces.bin") == blob);
}

TEST_F(ZmodemToolTest, FilesGoBothWaysOverTelnet) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    // The session has no user name and no password is passed to the tool, so the commands must
    // work without a login.
    const std::string session = tmp.write(
        "t.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                       u"</PORT><协议>TELNET</协议></连接配置></会话配置>"));
    RoundTrip(session, "");
}

TEST_F(ZmodemToolTest, FilesGoBothWaysOverASerialLine) {
    // The far end of the line is a shell on a pty of its own.
    const std::string line = tmp.path() + "/ttyS";
    // socat joins two ptys and makes the first reachable under the link name. raw and echo=0 on
    // both sides matter: a terminal in its normal mode would translate or act on control bytes and
    // echo the transfer back.
    ChildProcess socat({"socat", "pty,raw,echo=0,link=" + line, "exec:/bin/sh,pty,setsid,ctty,raw,echo=0,stderr"});
    // The link appears some time after socat starts. 250 tries of 20 ms wait about 5 seconds at
    // most.
    for (int i = 0; i < 250 && !fs::exists(line); ++i) ::usleep(20000);
    ASSERT_TRUE(fs::exists(line));
    const std::string session = tmp.write(
        "c.XML", ToGbk(u"<会话配置><连接配置><协议>Serial</协议><通信口><名称>" + U16(line) +
                       u"</名称><波特率>115200</波特率></通信口></连接配置></会话配置>"));
    RoundTrip(session, "");
}

TEST_F(ZmodemToolTest, ACommandThatStartsNoTransferSaysSo) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    const std::string session = tmp.write(
        "t.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                       u"</PORT><协议>TELNET</协议></连接配置></会话配置>"));
    // The command prints "**", the first two characters of a ZMODEM header, without the rest. It
    // must be treated as plain text and not as the start of a transfer.
    const ToolRun r = RunTool("zmodem recv " + Quote(session) + " " + Quote("echo '**' nothing") + " " + Quote(local()) + " --timeout 3");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("[结果] 远端命令没有开始 ZMODEM 传输"), std::string::npos) << r.out;
    // An echo of the typed command reads "'**' nothing", with a quote before the space, so this
    // text can match just the command's own output.
    EXPECT_NE(Screen(r.out).find("** nothing"), std::string::npos) << r.out;
}

}  // namespace
