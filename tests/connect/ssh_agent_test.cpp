// Logins with the keys of an SSH agent, through the whole session window headless, against
// OpenSSH's ssh-agent and sshd on loopback: each kind of key (RSA signing with rsa-sha2-256), the
// agent's place in the login order, a server that takes keys only, and agents that have nothing
// to give (empty, locked, gone), which the login passes over without a word.
#include <gtest/gtest.h>

#include "base/text.h"
#include "connect/headless_session.h"
#include "connect/ssh_socket.h"
#include "settings/schema.h"
#include "support/scripted_prompter.h"
#include "support/ssh_agent.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

// One session window and what its login showed.
struct Outcome {
    bool connected = false;
    std::u16string screen;
    int questions = 0;
    int messages = 0;
    int loginPrompts = 0;
    std::string log;  // what sshd logged during this connection
};

class SshAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    }
    void TearDown() override { xSessionInfo::ResetStatics(); }

    struct Login {
        std::u16string order;      // empty: the default
        std::u16string useAgent;   // empty: the default
        std::string password;
        std::string key;           // the session's private key text
        std::deque<ScriptedPrompter::LoginAnswer> prompts;
    };

    // Connects a session to `server`, sends a command when it is up, and disconnects.
    Outcome Run(SshServer& server, const Login& login) {
        const std::size_t logFrom = server.log().size();
        ScriptedPrompter prompter;
        prompter.logins = login.prompts;
        xHeadlessSession window(prompter);
        xSession& session = window.session();
        auto& s = session.settings();
        server.configure(s);
        if (!login.order.empty()) s.SetValue(u"会话配置/SSH/高级/登录验证方法", login.order);
        if (!login.useAgent.empty()) s.SetValue(u"会话配置/SSH/高级/使用SSH Agent", login.useAgent);
        if (!login.password.empty()) s.SetPassword(U16(login.password));
        if (!login.key.empty()) s.SetPrivateKey(U16(login.key));
        session.Connect();
        window.run(30000, [&] { return session.isConnected() || !session.hasThread(); });
        Outcome o;
        o.connected = session.isConnected();
        if (o.connected) {
            session.sendText(u"echo AGENT_$((6*7))", true);
            window.run(10000, [&] { return window.documentText().find(u"AGENT_42") != std::u16string::npos; });
            session.Disconnect();
        }
        window.run(15000, [&] { return !session.hasThread(); });
        o.screen = window.documentText();
        o.questions = prompter.questions();
        o.messages = static_cast<int>(prompter.seen.size()) - o.questions;
        o.loginPrompts = static_cast<int>(prompter.loginsAsked.size());
        o.log = server.log().substr(logFrom);
        return o;
    }

    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    TempDir home;  // no known_hosts: every first connection is silent
    ScopedEnv homeEnv{"HOME", home.path().c_str()};
};

}  // namespace

TEST(SshLoginOrder, TheAgentTakesItsPlaceInTheOrder) {
    struct Case {
        const char16_t* order;
        bool useAgent;
        const char16_t* methods;
    } const cases[] = {
        {u"21", true, u"321"},          // the default: the agent before the password and the key file
        {u"12", true, u"312"},
        {u"1-Public Key", true, u"31"},
        {u"2-用户名密码", true, u"2"},   // the password alone never uses the agent
        {u"123", true, u"123"},         // placed by the order: last
        {u"213", true, u"213"},
        {u"3-SSH Agent", true, u"3"},
        {u"21", false, u"21"},
        {u"123", false, u"12"},
        {u"3-SSH Agent", false, u""},
        {u"", true, u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoginMethods(c.order, c.useAgent), c.methods) << U8(c.order) << " " << c.useAgent;
    }
}

// Each kind of key in the agent logs in alone, without a key file, a password or any question.
// OpenSSH 9.2 refuses "ssh-rsa" (SHA-1) signatures, so the RSA login proves rsa-sha2-256.
TEST_F(SshAgentTest, EveryKindOfKeyInTheAgentLogsIn) {
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    struct Case {
        const char* name;
        const SshServer::KeyPair& key;
        const char* logged;  // sshd's words for the algorithm the key was offered with
    } const cases[] = {
        {"ed25519", SshServer::Ed25519Key(), "pkalg ssh-ed25519 "},
        {"ecdsa", SshServer::EcdsaKey(), "pkalg ecdsa-sha2-nistp256 "},
        {"rsa", SshServer::RsaKey(), "pkalg rsa-sha2-256 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshAgent agent;
        ASSERT_TRUE(agent.ok());
        ASSERT_TRUE(agent.add(c.key));
        ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().c_str());
        const Outcome o = Run(server, {});
        EXPECT_TRUE(o.connected) << U8(o.screen) << o.log;
        EXPECT_NE(o.screen.find(u"AGENT_42"), std::u16string::npos) << U8(o.screen);
        EXPECT_EQ(o.questions + o.messages + o.loginPrompts, 0);
        EXPECT_EQ(Count(o.log, "Accepted publickey for " + SshServer::TestUser()), 1) << o.log;
        EXPECT_NE(o.log.find(c.logged), std::string::npos) << o.log;
        EXPECT_EQ(o.log.find("Accepted password"), std::string::npos) << o.log;
    }
}

// A server that takes keys only: the agent's keys are offered in turn (a key the server does not
// know, then one it knows); without the agent, or with only unknown keys in it, the login fails
// and says why.
TEST_F(SshAgentTest, AServerOfKeysOnlyIsReachedThroughTheAgent) {
    SshServer::Options options;
    options.publicKeyOnly = true;
    SshServer server(options);
    ASSERT_TRUE(server.ok()) << server.log();
    SshAgent agent;
    ASSERT_TRUE(agent.ok());
    ASSERT_TRUE(agent.add(SshServer::OtherKey()));
    ASSERT_TRUE(agent.add(SshServer::RsaKey()));
    ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().c_str());

    Outcome o = Run(server, {u"", u"", "a password the server never asks for", ""});
    EXPECT_TRUE(o.connected) << U8(o.screen) << o.log;
    EXPECT_EQ(o.questions + o.messages + o.loginPrompts, 0);
    EXPECT_NE(o.log.find("pkalg ssh-ed25519 "), std::string::npos) << o.log;  // the unknown key went first
    EXPECT_EQ(Count(o.log, "Accepted publickey for " + SshServer::TestUser()), 1) << o.log;

    o = Run(server, {u"", u"否", "", ""});
    EXPECT_FALSE(o.connected);
    EXPECT_NE(o.screen.find(u"登录验证错误！服务器只接受公钥登录，会话没有设置私钥"), std::u16string::npos) << U8(o.screen);
    EXPECT_EQ(o.log.find("Accepted"), std::string::npos) << o.log;
    EXPECT_EQ(Count(o.log, "method publickey"), 0) << o.log;

    SshAgent stranger;
    ASSERT_TRUE(stranger.ok());
    ASSERT_TRUE(stranger.add(SshServer::OtherKey()));
    ScopedEnv strangerSock("SSH_AUTH_SOCK", stranger.socket().c_str());
    o = Run(server, {u"1-Public Key", u"", "", ""});
    EXPECT_FALSE(o.connected);
    EXPECT_NE(o.screen.find(u"登录验证错误！服务器只接受公钥登录，SSH Agent中的密钥均被拒绝，会话也没有设置私钥"),
              std::u16string::npos)
        << U8(o.screen);
    EXPECT_EQ(o.loginPrompts, 0);
}

// An agent with nothing to give is passed over without a word: the password logs in as it would
// without an agent, and a session of the agent alone says why it could not log in.
TEST_F(SshAgentTest, EmptyLockedAndMissingAgentsFallThroughSilently) {
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    SshAgent empty;
    SshAgent locked;
    ASSERT_TRUE(empty.ok() && locked.ok());
    ASSERT_TRUE(locked.add(SshServer::Ed25519Key()));
    ASSERT_TRUE(locked.lock("lock-word"));
    EXPECT_EQ(locked.listed(), 0);
    const std::string gone = home.path() + "/no-agent.sock";
    struct Case {
        const char* name;
        const char* socket;  // null: SSH_AUTH_SOCK unset
    } const cases[] = {
        {"empty", empty.socket().c_str()},
        {"locked", locked.socket().c_str()},
        {"no socket", gone.c_str()},
        {"unset", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv sock("SSH_AUTH_SOCK", c.socket);
        Outcome o = Run(server, {u"", u"", SshServer::TestPassword(), ""});
        EXPECT_TRUE(o.connected) << U8(o.screen);
        EXPECT_EQ(o.questions + o.messages + o.loginPrompts, 0);
        EXPECT_EQ(Count(o.log, "Accepted password for " + SshServer::TestUser()), 1) << o.log;
        EXPECT_EQ(o.log.find("Accepted publickey"), std::string::npos) << o.log;

        o = Run(server, {u"3-SSH Agent", u"", SshServer::TestPassword(), ""});
        EXPECT_FALSE(o.connected);
        EXPECT_NE(o.screen.find(u"登录验证错误！没有可用的SSH Agent密钥"), std::u16string::npos) << U8(o.screen);
        EXPECT_EQ(o.questions + o.messages + o.loginPrompts, 0);
        EXPECT_EQ(o.log.find("Accepted"), std::string::npos) << o.log;
    }
}

// Where the order puts the agent: after a stored password that logs in, the agent is never asked;
// with no password, the keys go before the password prompt wherever the order puts them.
TEST_F(SshAgentTest, TheOrderDecidesWhenTheAgentIsAsked) {
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    SshAgent agent;
    ASSERT_TRUE(agent.ok());
    ASSERT_TRUE(agent.add(SshServer::Ed25519Key()));
    ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().c_str());
    struct Case {
        const char* name;
        Login login;
        const char* accepted;
        int prompts;
    } const cases[] = {
        {"default order, stored password", {u"", u"", SshServer::TestPassword(), ""}, "Accepted publickey", 0},
        {"agent last, stored password", {u"213", u"", SshServer::TestPassword(), ""}, "Accepted password", 0},
        {"agent last, no password", {u"213", u"", "", ""}, "Accepted publickey", 0},
        {"agent off, no password", {u"21", u"否", "", "", {{true, U16(SshServer::TestPassword()), false}}},
         "Accepted password", 1},
        {"password only", {u"2-用户名密码", u"", SshServer::TestPassword(), ""}, "Accepted password", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Run(server, c.login);
        EXPECT_TRUE(o.connected) << U8(o.screen);
        EXPECT_EQ(Count(o.log, c.accepted), 1) << o.log;
        EXPECT_EQ(o.loginPrompts, c.prompts);
        // A login that did not need the agent never offered its key.
        if (std::string(c.accepted) == "Accepted password") EXPECT_EQ(Count(o.log, "method publickey"), 0) << o.log;
    }
}
