// An SSH-2 session through the whole session window (settings, terminal, connection thread and the
// SSH transport), headless, against OpenSSH's sshd on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>

#include "base/text.h"
#include "connect/ssh_socket.h"
#include "connect/headless_session.h"
#include "settings/schema.h"
#include "support/scripted_prompter.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

class SshSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    }
    void TearDown() override {
        xSessionInfo::ResetStatics();
        xSocketForSSH::SetKeepAlive({60, 3});
    }

    void Configure(xSession& session, int port) {
        auto& s = session.settings();
        s.SetValue(u"会话配置/连接配置/协议", u"SSH");
        s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(port));
        s.SetValue(u"会话配置/连接配置/UserName", U16(SshServer::TestUser()));
        s.SetValue(u"会话配置/连接配置/会话名称", u"ssh会话");
    }
};

}  // namespace

TEST_F(SshSessionTest, PasswordLoginStoresTheHostKeyAndRunsCommands) {
    SshServer server;
    ASSERT_TRUE(server.ok());
    ScriptedPrompter prompter;
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.settings().SetPassword(U16(SshServer::TestPassword()));
    session.Connect();
    ASSERT_TRUE(window.run(15000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());
    EXPECT_EQ(session.selector().load(), KIND_SSH);
    EXPECT_EQ(prompter.questions(), 0);
    // The first connection stores the fingerprint silently, in the session's settings.
    const std::u16string stored = session.settings().GetValue(u"会话配置/SSH/HOSTKEY");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);

    session.sendText(u"echo TALIKO_$((6*7)) 中文输出", true);
    EXPECT_TRUE(window.run(10000, [&] { return window.documentText().find(u"TALIKO_42 中文输出") != std::u16string::npos; }))
        << U8(window.documentText());

    session.sendText(u"exit", true);
    ASSERT_TRUE(window.run(10000, [&] { return !session.hasThread(); }));
    EXPECT_EQ(window.statuses().back(), u"连接已断开...");
    EXPECT_EQ(session.variable(u"$Connected"), u"0");
}

TEST_F(SshSessionTest, APromptedPasswordIsKeptOnlyWhenAsked) {
    SshServer server;
    ASSERT_TRUE(server.ok());
    ScriptedPrompter prompter;
    prompter.logins.push_back({true, U16(SshServer::TestPassword()), false});
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.Connect();
    ASSERT_TRUE(window.run(15000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());
    ASSERT_EQ(prompter.loginsAsked.size(), 1u);
    EXPECT_TRUE(prompter.loginsAsked[0].secret);
    // Typed without "保存密码": the window logs in with it, the file never sees it.
    EXPECT_TRUE(session.settings().GetPassword() == U16(SshServer::TestPassword()));
    EXPECT_TRUE(session.settings().GetValue(u"会话配置/连接配置/PASSWORD").empty());
    session.Disconnect();
    ASSERT_TRUE(window.run(10000, [&] { return !session.hasThread(); }));
}

TEST_F(SshSessionTest, ASelectionPausesALongListingAndClearingItLetsItFinish) {
    SshServer server;
    ASSERT_TRUE(server.ok());
    ScriptedPrompter prompter;
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.settings().SetPassword(U16(SshServer::TestPassword()));
    session.Connect();
    ASSERT_TRUE(window.run(15000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());
    xSessionWindowCore& core = session.core();

    // The largest number on the screen so far.
    auto reached = [&] {
        auto& screen = core.screen();
        std::lock_guard<ScreenLock> lock(screen.lock());
        long most = 0;
        for (std::size_t i = screen.lineCount() >= 5 ? screen.lineCount() - 5 : 0; i < screen.lineCount(); ++i) {
            const std::u16string line = screen.lineText(i);
            if (!line.empty() && line.find_first_not_of(u"0123456789") == std::u16string::npos)
                most = std::max(most, static_cast<long>(std::stol(U8(line))));
        }
        return most;
    };
    session.sendText(u"seq 1 1000000", true);
    ASSERT_TRUE(window.run(15000, [&] { return reached() >= 20000; }));
    // The user selects a word: the receive path stops at the next chunk boundary and waits.
    core.setSelectionActive(true);
    ASSERT_TRUE(window.run(10000, [&] { return core.isReceiveWaiting(); }));
    const std::u16string paused = window.documentText();
    window.run(500);
    EXPECT_EQ(window.documentText(), paused);
    EXPECT_EQ(paused.find(u"\n1000000\n"), std::u16string::npos);
    EXPECT_NE(std::find(window.statuses().begin(), window.statuses().end(), u"屏幕内容被选择，暂停中..."),
              window.statuses().end());
    // Cleared, the listing goes on to its end.
    core.setSelectionActive(false);
    EXPECT_TRUE(window.run(120000, [&] { return reached() == 1000000; }));
    session.Disconnect();
    ASSERT_TRUE(window.run(10000, [&] { return !session.hasThread(); }));
}

TEST_F(SshSessionTest, TheSessionLogHasLfLineEndsAndTheRawLogTheBytesAsReceived) {
    SshServer server;
    ASSERT_TRUE(server.ok());
    TempDir tmp;
    ScriptedPrompter prompter;
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.settings().SetPassword(U16(SshServer::TestPassword()));
    xSessionWindowCore& core = session.core();
    bool opened = false;
    std::u16string message;
    ASSERT_TRUE(core.tryOpenLog(xLogKind::Session, tmp.upath() + u"/session.txt", opened, message));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(core.tryOpenLog(xLogKind::Raw, tmp.upath() + u"/raw.log", opened, message));
    ASSERT_TRUE(opened);
    session.Connect();
    ASSERT_TRUE(window.run(15000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());

    session.sendText(u"printf 'A%sZ\\t%s\\n' 1 2 3 4; printf '\\033[1mBOLD\\033[0m\\n'", true);
    ASSERT_TRUE(window.run(10000, [&] { return window.documentText().find(u"BOLD\n") != std::u16string::npos; }));
    session.Disconnect();
    ASSERT_TRUE(window.run(10000, [&] { return !session.hasThread(); }));
    ASSERT_TRUE(core.tryCloseLog(xLogKind::Session));
    ASSERT_TRUE(core.tryCloseLog(xLogKind::Raw));

    const std::string text = tmp.read("session.txt");
    const std::string raw = tmp.read("raw.log");
    EXPECT_NE(text.find("\nA1Z\t2\nA3Z\t4\nBOLD\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // The raw log: the pty's CR LF pairs and the escape sequences, as they came.
    EXPECT_NE(raw.find("A1Z\t2\r\nA3Z\t4\r\n\x1b[1mBOLD\x1b[0m\r\n"), std::string::npos);
}

// Servers that log in only through their own prompts (PAM behind keyboard-interactive), as many
// network devices and one-time-code setups do.
TEST_F(SshSessionTest, APromptsOnlyServerTakesTheStoredOrTypedPassword) {
    SshServer::Options options;
    options.promptsOnly = true;
    SshServer server(options);
    ASSERT_TRUE(server.ok());
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored password" : "typed password");
        ScriptedPrompter prompter;
        if (!stored) prompter.logins.push_back({true, U16(SshServer::TestPassword()), false});
        xHeadlessSession window(prompter);
        xSession& session = window.session();
        Configure(session, server.port());
        if (stored) session.settings().SetPassword(U16(SshServer::TestPassword()));
        session.Connect();
        ASSERT_TRUE(window.run(20000, [&] { return session.isConnected() || !session.hasThread(); }));
        ASSERT_TRUE(session.isConnected()) << U8(window.documentText()) << server.log();
        if (stored) {
            EXPECT_TRUE(prompter.loginsAsked.empty());
        } else {
            // The usual password prompt, with its offer to keep the password.
            ASSERT_EQ(prompter.loginsAsked.size(), 1u);
            EXPECT_EQ(prompter.loginsAsked[0].caption, u"请输入密码");
            EXPECT_TRUE(prompter.loginsAsked[0].secret);
            EXPECT_TRUE(prompter.loginsAsked[0].offerSave);
        }
        session.sendText(u"echo KBD_$((6*7))", true);
        EXPECT_TRUE(window.run(10000, [&] { return window.documentText().find(u"KBD_42") != std::u16string::npos; }));
        session.Disconnect();
        ASSERT_TRUE(window.run(10000, [&] { return !session.hasThread(); }));
    }
    EXPECT_NE(server.log().find("Accepted keyboard-interactive/pam"), std::string::npos) << server.log();
}

TEST_F(SshSessionTest, AWrongStoredPasswordBringsUpTheServersOwnPrompt) {
    SshServer::Options options;
    options.promptsOnly = true;
    SshServer server(options);
    ASSERT_TRUE(server.ok());
    ScriptedPrompter prompter;
    // The server's own prompt, shown because the stored password was refused: the user types the
    // right one there.
    prompter.logins.push_back({true, U16(SshServer::TestPassword()), false});
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.settings().SetPassword(u"wrong-password");
    session.Connect();
    ASSERT_TRUE(window.run(30000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());
    ASSERT_EQ(prompter.loginsAsked.size(), 1u);
    const xLoginRequest& asked = prompter.loginsAsked[0];
    EXPECT_NE(asked.label.find(u"assword"), std::u16string::npos) << U8(asked.label);
    EXPECT_TRUE(asked.secret);
    EXPECT_FALSE(asked.offerSave);
    session.Disconnect();
    ASSERT_TRUE(window.run(10000, [&] { return !session.hasThread(); }));
}

// An idle session sends keep-alives the server answers, and ends when the server stops answering.
TEST_F(SshSessionTest, KeepAlivesHoldAnIdleSessionAndFindADeadServer) {
    xSocketForSSH::SetKeepAlive({2, 2});
    SshServer server;
    ASSERT_TRUE(server.ok());
    ScriptedPrompter prompter;
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.settings().SetPassword(U16(SshServer::TestPassword()));
    session.Connect();
    ASSERT_TRUE(window.run(15000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());

    auto keepAlives = [&] {
        const std::string log = server.log();
        std::size_t n = 0;
        for (std::size_t at = log.find("rtype keepalive@"); at != std::string::npos; at = log.find("rtype keepalive@", at + 1))
            ++n;
        return n;
    };
    // Idle for several intervals: answered keep-alives, and the session stays.
    EXPECT_TRUE(window.run(15000, [&] { return keepAlives() >= 3; })) << server.log();
    EXPECT_TRUE(session.isConnected());
    session.sendText(u"echo STILL_$((6*7))", true);
    EXPECT_TRUE(window.run(10000, [&] { return window.documentText().find(u"STILL_42") != std::u16string::npos; }));

    // The server stops (its TCP stack still acknowledges): two unanswered keep-alives end the session.
    const std::vector<pid_t> pids = server.connectionPids();
    ASSERT_FALSE(pids.empty());
    for (pid_t p : pids) ::kill(p, SIGSTOP);
    const bool ended = window.run(30000, [&] { return !session.hasThread(); });
    for (pid_t p : pids) ::kill(p, SIGCONT);
    ASSERT_TRUE(ended);
    // The status says why.
    EXPECT_TRUE(std::regex_match(U8(window.statuses().back()), std::regex("服务器在[0-9]+秒内没有响应，连接已断开")))
        << U8(window.statuses().back());
    EXPECT_EQ(session.variable(u"$Connected"), u"0");
}

// A paste into a server that has stopped: the write waits for it only as long as the keep-alives
// allow, then the session ends saying why and that the paste did not go out whole.
TEST_F(SshSessionTest, APasteIntoAStoppedServerEndsWithTheReasonAndTheLostInput) {
    xSocketForSSH::SetKeepAlive({2, 2});
    SshServer server;
    ASSERT_TRUE(server.ok());
    ScriptedPrompter prompter;
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.settings().SetPassword(U16(SshServer::TestPassword()));
    session.Connect();
    ASSERT_TRUE(window.run(15000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());

    // More than the server's window and the sockets' buffers hold.
    std::u16string paste;
    while (paste.size() < (8u << 20)) paste += u"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n";
    const std::vector<pid_t> pids = server.connectionPids();
    ASSERT_FALSE(pids.empty());
    for (pid_t p : pids) ::kill(p, SIGSTOP);
    session.sendText(paste, false);
    const bool ended = window.run(30000, [&] { return !session.hasThread(); });
    for (pid_t p : pids) ::kill(p, SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::regex_match(U8(window.statuses().back()), std::regex("服务器在[0-9]+秒内没有响应，连接已断开")))
        << U8(window.statuses().back());
    // (A text that finds the screen busy is written by the window's retry timer.)
    EXPECT_TRUE(window.run(5000, [&] {
        return window.documentText().find(u"连接已中断，未能发送全部数据！") != std::u16string::npos;
    })) << U8(window.documentText());
}

// A server that goes away (killed, as in a crash) ends the session with the library's fault in
// our words and its code.
TEST_F(SshSessionTest, AKilledServerEndsTheSessionWithTheReason) {
    SshServer server;
    ASSERT_TRUE(server.ok());
    ScriptedPrompter prompter;
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    Configure(session, server.port());
    session.settings().SetPassword(U16(SshServer::TestPassword()));
    session.Connect();
    ASSERT_TRUE(window.run(15000, [&] { return session.isConnected() || !session.hasThread(); }));
    ASSERT_TRUE(session.isConnected()) << U8(window.documentText());
    server.kill();
    ASSERT_TRUE(window.run(15000, [&] { return !session.hasThread(); }));
    EXPECT_EQ(window.statuses().back(), u"连接已断开：服务器关闭了连接或网络中断（-43）");
}
