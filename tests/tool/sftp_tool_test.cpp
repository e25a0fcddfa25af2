// taliko-tool sftp: one transfer task of a session file, headless, against a loopback sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <random>

#include "base/codepage.h"
#include "base/text.h"
#include "connect/ssh_socket.h"
#include "settings/session_info.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun Tool(const std::string& args) {
    std::string cmd = std::string(TALIKO_TOOL_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Quote(const std::string& path) { return "'" + path + "'"; }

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
    std::mt19937 gen(5);
    std::string data(3 * 1024 * 1024 + 5, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    const std::string remote = tmp.write("remote 文件.bin", data);
    ::chmod(remote.c_str(), 0644);
    const std::string file = SessionFile(tmp, "s.XML", server.port(), HostKeyFingerprint(server.hostKeySha1()));
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");

    ToolRun r = Tool("sftp get " + Quote(file) + " " + Quote(remote) + " " + Quote(tmp.path() + "/local.bin") +
                     " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(tmp.read("local.bin") == data);
    EXPECT_NE(r.out.find("进度: 3145733/3145733 字节 (100%)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[结果] 全部下载结束。"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(SshServer::TestPassword()), std::string::npos);

    r = Tool("sftp put " + Quote(file) + " " + Quote(tmp.path() + "/up/") + " " + Quote(tmp.path() + "/local.bin") +
             " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(tmp.read("up/local.bin") == data);
    EXPECT_NE(r.out.find("[结果] 全部上传结束。"), std::string::npos) << r.out;

    // A server whose key differs from the stored one is refused; nothing is written.
    const std::string wrong = SessionFile(tmp, "w.XML", server.port(), u"00112233445566778899AABBCCDDEEFF00112233");
    r = Tool("sftp get " + Quote(wrong) + " " + Quote(remote) + " " + Quote(tmp.path() + "/other.bin") +
             " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("[结果] 由于签名不一致，拒绝登录。"), std::string::npos) << r.out;
    EXPECT_TRUE(tmp.read("other.bin").empty());

    EXPECT_EQ(Tool("sftp get " + Quote(file)).status, 2);
}
