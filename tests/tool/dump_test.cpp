// taliko-tool dump: prints files as the program reads them, and fails in the program's words.
#include <gtest/gtest.h>

#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"
#include "support/scripted_prompter.h"
#include "support/peers.h"
#include "support/ssh1d.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

// Drives the taliko-tool binary through command lines and judges it by exit status and by
// fragments of its printed text. The dump tests write a file into a TempDir, sometimes through the
// session classes and sometimes by hand, and look for the lines the tool should print. The connect
// tests first start a server on loopback, put its port into a hand-written session file, and let
// the tool log in and run one command. Fragments are searched for anywhere in the output, so other
// lines may surround them.
TEST(ToolDump, PrintsAFileTheProgramWrote) {
    TempDir tmp;
    ScriptedPrompter prompter;
    xSessionFolderTree tree(tmp.upath(), prompter);
    SetSettingsServices({&prompter, &tree});
    xSessionInfo::ResetStatics();
    {
        // The inner scope ends the session before the services are cleared below, so it never
        // outlives the prompter and tree it was set up with.
        xSessionInfo s;
        s.SetValue(u"会话配置/连接配置/IP", u"10.0.0.1");
        s.SetValue(u"会话配置/连接配置/会话名称", u"核心交换机");
        // Holds a real line feed; the dump is expected to show it as a backslash and an n, which
        // keeps each value on one line.
        s.SetValue(u"会话配置/连接配置/信息", u"两行\n说明");
        s.SetValue(u"会话配置/连接配置/Password", u"////AAAA");
        xTriggerItem t;
        t.id = u"T1";
        t.pattern = u"#$";
        s.Triggers().push_back(t);
        TunnelRecord tun;
        tun.id = u"TD001";
        tun.localListenPort = 8080;
        s.Tunnels().push_back(tun);
        // The button gets no id here, yet the dump is expected to head it with B0.
        xQuickCmdItem b;
        b.title = u"show";
        b.content = u"show run\n";
        s.QuickCommands().push_back(b);
        ASSERT_TRUE(s.Save(false).ok);
    }
    SetSettingsServices({});
    // The file name comes from the session name set above, 核心交换机, in the folder 会话 under the
    // temporary root.
    ToolRun r = RunTool("dump " + Quote(tmp.path() + "/会话/核心交换机.XML"));
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* expected : {
             "会话配置/连接配置/IP = 10.0.0.1\n",
             "会话配置/连接配置/PASSWORD = ////AAAA\n",
             "会话配置/连接配置/信息 = 两行\\n说明\n",
             "会话配置/触发器/版本 = 1.0\n",
             "[触发器] Sys-Login-UserName (内置)\n",
             "[触发器] T1\n    标识 = T1\n    分类名 = \n",
             "    触发字符串 = #$\n",
             "[隧道] TD001\n    标识 = TD001\n    类型 = 0\n",
             "    本地监听端口 = 8080\n",
             "[快捷按钮] B0\n    标题 = show\n    内容 = show run\\n\n",
             "[KEX] (默认顺序)\n",
         }) {
        // Proving each fragment present matters for the order check below too: a missing PASSWORD
        // would give npos, the largest value, and pass that comparison.
        EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << r.out;
    }
    // Keys come in table order.
    EXPECT_LT(r.out.find("会话配置/连接配置/IP"), r.out.find("会话配置/连接配置/PASSWORD"));
}

TEST(ToolDump, PrintsAHandMadeOldFormatFile) {
    TempDir tmp;
    // The old layout has its own root and names: 会话名 must come out as 会话名称, and the 配置方式 value
    // MUD文字游戏 as the protocol MUD.
    std::string file = tmp.write("旧.XML", ToGbk(u"<设置>\n  <会话>\n    <IP>172.16.0.9</IP>\n    <配置方式>MUD文字游戏</配置方式>\n"
                                               u"    <会话名>老会话</会话名>\n  </会话>\n</设置>\n"));
    ToolRun r = RunTool("dump " + Quote(file));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("# 旧格式会话文件\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("会话配置/连接配置/IP = 172.16.0.9\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("会话配置/连接配置/协议 = MUD\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("会话配置/连接配置/会话名称 = 老会话\n"), std::string::npos) << r.out;
}

TEST(ToolDump, PrintsTheGlobalConfiguration) {
    TempDir tmp;
    // A UTF-8 byte order mark stands before GBK bytes, so the mark alone cannot settle the
    // encoding; the text must still be read as GBK.
    std::string file = tmp.write("全局配置.XML", "\xEF\xBB\xBF" + ToGbk(u"<软件><功能提示><保护密码>x</保护密码></功能提示></软件>"));
    ToolRun r = RunTool("dump " + Quote(file));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("软件/功能提示/保护密码 = x\n"), std::string::npos) << r.out;
}

TEST(ToolDump, FailsWithTheProgramsWords) {
    TempDir tmp;
    struct Case {
        std::string file;
        std::string words;
        // Rows that leave this out run plain dump. The file named 全局配置.XML gets the global wording
        // without an option, while the two other global rows need --global.
        const char* options = "";
    } cases[] = {
        {tmp.write("broken.XML", "<会话配置><a>"), " 内容无法解析！"},
        {tmp.write("empty.XML", ""), "为空！"},
        {tmp.path() + "/absent.XML", "未找到"},
        {tmp.write("全局配置.XML", "<<<"), "全局配置文件格式出错，无法解析。"},
        {tmp.write("empty-global.XML", ""), "全局配置文件:" + tmp.path() + "/empty-global.XML为空！", "--global "},
        {tmp.path() + "/absent-global.XML", "无法打开全局配置文件:", "--global "},
    };
    for (auto& c : cases) {
        ToolRun r = RunTool("dump " + std::string(c.options) + Quote(c.file));
        EXPECT_NE(r.status, 0) << c.file;
        EXPECT_NE(r.out.find(c.words), std::string::npos) << c.file << ":\n" << r.out;
    }
    // Command line mistakes have their own status, 2; for unreadable files above, any non-zero
    // status will do.
    EXPECT_EQ(RunTool("").status, 2);
    EXPECT_EQ(RunTool("dump").status, 2);
}

TEST(ToolDump, DefaultsShowWhatAFreshSessionReads) {
    ToolRun r = RunTool("dump --defaults");
    ASSERT_EQ(r.status, 0) << r.out;
    // The CipherList entry has no line end, so only the start of that list is pinned; the other
    // entries fix their value up to the end of the line.
    for (const char* expected : {
             "会话配置/连接配置/协议 = TELNET\n",
             "会话配置/连接配置/PORT = 23\n",
             "会话配置/选项/屏幕/宽度 = 80\n",
             "会话配置/选项/前景颜色 = D8D8D8\n",
             "会话配置/选项/ANSI颜色/A4 = 2020FF\n",
             "会话配置/选项/键盘/CTRL-A = 01\n",
             "会话配置/选项/键盘/回车 = LF\n",
             "会话配置/SSH/SSH算法/CipherList = aes256-ctr,aes192-ctr,aes128-ctr,",
             "会话配置/连接配置/Password = \n",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected;
    }
}

TEST(ToolConnect, RunsATelnetSessionHeadless) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    TempDir tmp;
    std::string file = tmp.write("t.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                                u"</PORT><协议>TELNET</协议></连接配置></会话配置>"));
    // The single quotes keep the local shell from working out the sum. The remote shell does it,
    // so hi42 proves the command ran, whereas an echo of the typed line shows only hi$((40+2)).
    ToolRun r = RunTool("connect " + Quote(file) + " --send 'echo hi$((40+2))\\n' --wait 300");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("已连接 127.0.0.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nhi42\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("连接已断开..."), std::string::npos) << r.out;

    // A refused port: the failure in the program's words and a non-zero exit.
    std::string refused = tmp.write("r.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" +
                                                   ToDecimal(FreeTcpPort()) + u"</PORT></连接配置></会话配置>"));
    // This file names no protocol, so the default, TELNET, applies.
    r = RunTool("connect " + Quote(refused));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("无法连接 ... 127.0.0.1:"), std::string::npos) << r.out;
}

TEST(ToolConnect, RunsAnSshSessionWithThePasswordFromStandardInput) {
    xSessionInfo::ResetStatics();
    SshServer server;
    ASSERT_TRUE(server.ok());
    TempDir tmp;
    std::string file = tmp.write("s.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                                u"</PORT><协议>SSH</协议><USERNAME>" + U16(SshServer::TestUser()) +
                                                u"</USERNAME></连接配置></会话配置>"));
    // The password reaches the tool by redirected standard input, so it appears neither in the
    // session file nor on the command line.
    std::string passwordFile = tmp.write("p", SshServer::TestPassword() + "\n");
    ToolRun r = RunTool("connect " + Quote(file) + " --password-stdin --send 'echo ssh$((40+2))\\n' --wait 500 < " +
                        Quote(passwordFile));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ssh42"), std::string::npos) << r.out;
    // The password must not show up anywhere in what the tool prints.
    EXPECT_EQ(r.out.find(SshServer::TestPassword()), std::string::npos);
}

TEST(ToolConnect, RunsAnSsh1SessionHeadless) {
    xSessionInfo::ResetStatics();
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    TempDir tmp;
    // Same path as the SSH test, but the protocol value SSH1 selects the older protocol, and the
    // expected sum is 40+1, giving ssh41.
    std::string file = tmp.write("s.XML", ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(server.port()) +
                                                u"</PORT><协议>SSH1</协议><USERNAME>tester</USERNAME></连接配置></会话配置>"));
    std::string passwordFile = tmp.write("p", server.password() + "\n");
    ToolRun r = RunTool("connect " + Quote(file) + " --password-stdin --send 'echo ssh$((40+1))\\n' --wait 500 < " +
                        Quote(passwordFile));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ssh41"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(server.password()), std::string::npos);
}
