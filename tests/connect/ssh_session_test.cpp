// An SSH-2 session through the whole session window (settings, terminal, connection thread and the
// SSH transport), headless, against OpenSSH's sshd on loopback.
#include <gtest/gtest.h>

#include "base/text.h"
#include "connect/headless_session.h"
#include "settings/schema.h"
#include "support/scripted_prompter.h"
#include "support/sshd.h"

namespace {

class SshSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    }
    void TearDown() override { xSessionInfo::ResetStatics(); }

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
