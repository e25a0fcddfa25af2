// taliko-tool script: a script runs as a task against a session headless, against busybox telnetd
// and OpenSSH's sshd on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/codepage.h"
#include "base/text.h"
#include "settings/session_info.h"
#include "support/peers.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (at most about 10 s) until the cursor line matches the pattern; ends the script when
// it never does.
const char kWaitFor[] =
    "fun waitfor = {\n"
    "  var tries = 0\n"
    "  loop {\n"
    "    compstr [$CurrentLine]\n"
    "    ifmatch [pattern]\n"
    "    iftrue break\n"
    "    add tries\n"
    "    if tries > 100\n"
    "    iftrue {\n"
    "      sh 等待超时:[pattern] <[$CurrentLine]>\n"
    "      end\n"
    "    }\n"
    "    wait 100\n"
    "  }\n"
    "}\n";

// Runs a command whose output ends on the prompt line, checks it and branches on it.
// The output is tagged, so that a line left on the screen by an earlier run never answers.
std::string CheckOutput(int a, int b, int expected, const std::string& tag = "res") {
    return "str pattern=\\[$#\\] $\n"
           "waitfor\n"
           "sendln printf '" + tag + "=%s,' $((" + std::to_string(a) + "+" + std::to_string(b) + "))\n"
           "str pattern=" + tag + "=(\\d+),\n"
           "waitfor\n"
           "compstr [$CurrentLine]\n"
           "ifmatch " + tag + "=(\\d+),\n"
           "compstr [%1]\n"
           "ifeq " + std::to_string(expected) + "\n"
           "iftrue sh 结果正确:[%1]\n"
           "iffalse {\n"
           "  sh 结果错误:[%1]\n"
           "  end\n"
           "}\n";
}

}  // namespace

TEST(ToolScript, SendsWaitsComparesAndReconnectsOverTelnet) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    TempDir tmp;
    const std::string file = tmp.write("t.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                                      u"</PORT><协议>TELNET</协议></连接配置>"
                                                      u"<选项><屏幕><宽度>100</宽度><高度>30</高度></屏幕></选项></会话配置>"));
    const std::string script = tmp.write(
        "s.txt", std::string(kWaitFor) + CheckOutput(40, 2, 42) +
                     "disconnect\n"
                     "str pattern=x\n"
                     "var tries = 0\n"
                     "loop {\n  if [$Connected] = 0\n  iftrue break\n  add tries\n  if tries > 100\n  iftrue end\n  wait 100\n}\n"
                     "sh 已断开:[$Connected]\n"
                     "sendln echo lost\n"
                     "connect\n"
                     "loop {\n  if [$Connected] = 1\n  iftrue break\n  wait 100\n}\n"
                     "sh 已重新连接:[$Connected]\n" +
                     CheckOutput(50, 5, 55, "again"));
    ToolRun r = RunTool("script " + Quote(file) + " " + Quote(script));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("启动脚本任务:["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]结果正确:42\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]已断开:0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]会话未连接，未能发送脚本的数据\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]已重新连接:1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]结果正确:55\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]===脚本结束==="), std::string::npos) << r.out;
    // The only tasks cut short are those of the built-in connection trigger, which stop with
    // their connection.
    EXPECT_EQ(Count(r.out, "脚本运行中断"), Count(r.out, "脚本运行中断 -1:用户中断")) << r.out;
    EXPECT_EQ(Count(r.out, "脚本运行中断"), Count(r.out, "触发匹配:<Sock连接到IP:Port成功时触发>")) << r.out;

    // A script error: its line and a failing exit.
    // The screen's size is known from the start, before any change of it.
    const std::string bad = tmp.write("b.txt", "sh before [$ScreenWidth]x[$ScreenHeight]\nnosuchcommand [$password]\nsh after\n");
    r = RunTool("script " + Quote(file) + " " + Quote(bad));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("]before 100x30\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]脚本运行中断 -5:nosuchcommand [$password] 不能在此处运行，未找到此定义的函数或访问方法\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("after"), std::string::npos) << r.out;

    // A missing script file and a wrong command line.
    r = RunTool("script " + Quote(file) + " " + Quote(tmp.path() + "/none.txt"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("无法打开脚本文件:"), std::string::npos) << r.out;
    r = RunTool("script " + Quote(file));
    EXPECT_EQ(r.status, 2) << r.out;
}

// The file the code tab runs in the window's test (tests/gui/script_console_test.cpp).
TEST(ToolScript, RunsACommandOverSshAndBranchesOnItsOutput) {
    xSessionInfo::ResetStatics();
    SshServer server;
    ASSERT_TRUE(server.ok());
    TempDir tmp;
    const std::string file = tmp.write("s.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                                      u"</PORT><协议>SSH</协议><USERNAME>" + U16(SshServer::TestUser()) +
                                                      u"</USERNAME></连接配置></会话配置>"));
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");
    const std::string script = std::string(TALIKO_SOURCE_DIR) + "/tests/script/data/run_and_check.txt";
    ToolRun r = RunTool("script " + Quote(file) + " " + Quote(script) + " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("]结果正确:42\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]用户:" + SshServer::TestUser() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(SshServer::TestPassword()), std::string::npos);

    // The same script in GBK, ending the shell itself.
    const std::string gbk = tmp.write("gbk.txt", ToGbk(U16(ReadFile(script)) + u"显示 再见\nsendln exit\n"));
    r = RunTool("script " + Quote(file) + " " + Quote(gbk) + " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("]结果正确:42\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]再见\n"), std::string::npos) << r.out;
}

// A script logs in through the real login prompts of inetutils telnetd (as the built-in login
// triggers do, which are switched off here), runs a command, checks its output and branches on it.
TEST(ToolScript, LogsInThroughTheTelnetLoginPrompts) {
    const std::string& user = SshServer::TestUser();
    const std::string& pass = SshServer::TestPassword();
    const int port = FreeTcpPort();
    ChildProcess socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork,bind=127.0.0.1",
                        "EXEC:/usr/sbin/telnetd,nofork"});
    ASSERT_TRUE(WaitForTcpPort(port));
    TempDir tmp;
    const std::string file = tmp.write("t.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(port) +
                                                      u"</PORT><协议>TELNET</协议><USERNAME>" + U16(user) +
                                                      u"</USERNAME></连接配置><脚本><启用触发器>否</启用触发器></脚本></会话配置>"));
    const std::string password = tmp.write("p", pass + "\n");
    const std::string script = tmp.write(
        "s.txt", std::string(kWaitFor) +
                     "str pattern=login: $\nwaitfor\n"
                     "CompStr [$username@trim]\ncomp!=\niftrue Sendln [$username]\n"
                     "str pattern=Password: $\nwaitfor\n"
                     "CompStr [$password@trim]\ncomp!= \niftrue Sendln [$password]\n" +
                     CheckOutput(40, 2, 42) + "sendln exit\n");
    ToolRun r = RunTool("script " + Quote(file) + " " + Quote(script) + " --password-stdin < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("]结果正确:42\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(pass), std::string::npos);
}
