// taliko-tool connect and script run the session's triggers as the window does: the built-in
// login triggers answer the real prompts of inetutils telnetd (behind socat) with a password that
// holds script brackets, and a user's connection triggers run on connect and disconnect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "base/codepage.h"
#include "base/text.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

constexpr char kUser[] = "talikotrig";

// The login user of these tests, with a fresh password that holds "[x]{y}" (set once per run of
// the program; only this file uses the user).
const std::string& Password() {
    static const std::string password = [] {
        RunCommand(std::string("id ") + kUser + " >/dev/null 2>&1 || useradd -m -s /bin/sh " + kUser +
                   " >/dev/null 2>&1");
        std::random_device random;
        std::string p = "T[x]{y}";
        for (int i = 0; i < 10; ++i) p += "0123456789abcdef"[random() % 16];
        if (FILE* f = ::popen("chpasswd >/dev/null 2>&1", "w")) {
            std::fprintf(f, "%s:%s\n", kUser, p.c_str());
            ::pclose(f);
        }
        return p;
    }();
    return password;
}

class TelnetLogin {
public:
    TelnetLogin()
        : port_(FreeTcpPort()),
          socat_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",reuseaddr,fork,bind=127.0.0.1",
                  "EXEC:/usr/sbin/telnetd,nofork"}) {}
    int port() const { return port_; }

private:
    int port_;
    ChildProcess socat_;
};

}  // namespace

TEST(ToolTriggers, TheBuiltInTriggersLogInHeadless) {
    const std::string& pass = Password();
    TelnetLogin server;
    ASSERT_TRUE(WaitForTcpPort(server.port()));
    TempDir tmp;
    // Two user triggers on the connection events; the stored user name comes from the file, the
    // password from standard input.
    const std::u16string triggers =
        u"<触发器><版本>1.0</版本><列表>"
        u"<up><标识>up</标识><描述>连上</描述><触发字符串>^Connected$</触发字符串><发送字符串>sh 连接事件:[$Connected]"
        u"</发送字符串><会话打开时启用>1</会话打开时启用><触发时机>8</触发时机><触发后关闭>0</触发后关闭></up>"
        u"<down><标识>down</标识><描述>断开</描述><触发字符串>^Disconnected$</触发字符串><发送字符串>sh 断开事件"
        u"</发送字符串><会话打开时启用>1</会话打开时启用><触发时机>8</触发时机><触发后关闭>0</触发后关闭></down>"
        u"</列表></触发器>";
    const std::string file = tmp.write(
        "t.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                       u"</PORT><协议>TELNET</协议><USERNAME>" + U16(kUser) + u"</USERNAME></连接配置>" + triggers +
                       u"</会话配置>"));
    const std::string password = tmp.write("p", pass + "\n");

    ToolRun r = RunTool("connect " + Quote(file) + " --password-stdin --wait 4000 --send 'echo res=$((40+2)),\\n' < " +
                        Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("res=42,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("触发匹配:<Sock连接成功后出现Password:提示行时触发>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]连接事件:1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]断开事件"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(pass), std::string::npos) << "the password was shown";

    // A script run headless finds itself logged in by the same triggers.
    const std::string script = tmp.write("s.txt",
                                         "var tries = 0\n"
                                         "loop {\n"
                                         "  compstr [$CurrentLine]\n"
                                         "  ifmatch [$#] $\n"
                                         "  iftrue break\n"
                                         "  add tries\n"
                                         "  if tries > 100\n"
                                         "  iftrue end\n"
                                         "  wait 100\n"
                                         "}\n"
                                         "sh 已登录\n"
                                         "sendln exit\n");
    r = RunTool("script " + Quote(file) + " " + Quote(script) + " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("]已登录\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(pass), std::string::npos) << "the password was shown";
}
