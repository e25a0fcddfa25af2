// The user's ~/.ssh/known_hosts in the host-key check of a first connection, through the whole
// session window headless, against OpenSSH's sshd with an ECDSA and an ed25519 host key: plain,
// hashed and bracketed entries, an entry of another port, a changed key, a revoked key, and a
// session that has a fingerprint of its own. The file is only ever read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/text.h"
#include "connect/headless_session.h"
#include "connect/known_hosts.h"
#include "connect/ssh_socket.h"
#include "settings/schema.h"
#include "support/scripted_prompter.h"
#include "support/ssh_agent.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

struct Outcome {
    bool connected = false;
    int questions = 0;
    std::u16string stored;  // the session's fingerprint afterwards
    std::u16string screen;
};

class KnownHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
        ASSERT_TRUE(server.ok()) << server.log();
    }
    void TearDown() override { xSessionInfo::ResetStatics(); }

    std::string Bracketed() const { return "[127.0.0.1]:" + std::to_string(server.port()); }
    std::u16string Fingerprint(const char* kind) const { return HostKeyFingerprint(server.hostKeySha1(kind)); }
    // A key the server does not have, as a host key entry of the ed25519 kind.
    static std::string OtherKey() {
        const std::string& line = SshServer::OtherKey().publicKey;
        return line.substr(0, line.find(' ', line.find(' ') + 1));
    }

    Outcome Connect(const std::u16string& storedFingerprint, std::deque<xAnswer> answers = {}) {
        ScriptedPrompter prompter;
        prompter.answers = std::move(answers);
        xHeadlessSession window(prompter);
        xSession& session = window.session();
        auto& s = session.settings();
        server.configure(s);
        s.SetPassword(U16(SshServer::TestPassword()));
        if (!storedFingerprint.empty()) StoreHostKeyIn(s, storedFingerprint);
        session.Connect();
        window.run(30000, [&] { return session.isConnected() || !session.hasThread(); });
        Outcome o;
        o.connected = session.isConnected();
        if (session.hasThread()) session.Disconnect();
        window.run(15000, [&] { return !session.hasThread(); });
        o.questions = prompter.questions();
        for (const auto& e : prompter.seen) EXPECT_EQ(e.text, kHostKeyChangedQuestion);
        o.stored = StoredHostKeyOf(s);
        o.screen = window.documentText();
        return o;
    }

    SshServer server{[] {
        SshServer::Options o;
        o.hostKeyKinds = {"ecdsa", "ed25519"};
        return o;
    }()};
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().c_str()};
    ScopedEnv noAgent{"SSH_AUTH_SOCK", nullptr};
};

}  // namespace

// What each form of entry makes of a first connection. The library by itself picks the ECDSA key;
// an entry of the ed25519 key makes the connection ask for that one and take it without a question.
TEST_F(KnownHostsTest, FirstConnectionsFollowTheUsersKnownHosts) {
    const std::string ed25519 = server.hostPublicKey("ed25519");
    const std::string ecdsa = server.hostPublicKey("ecdsa");
    struct Case {
        const char* name;
        std::string file;  // known_hosts; empty: none
        bool hash;         // hashed with ssh-keygen -H
        std::deque<xAnswer> answers;
        bool connected;
        int questions;
        std::u16string stored;
    } const cases[] = {
        {"no file", "", false, {}, true, 0, Fingerprint("ecdsa")},
        {"plain", "# comment\n\n" + Bracketed() + " " + ed25519 + "\n", false, {}, true, 0, Fingerprint("ed25519")},
        {"hashed", Bracketed() + " " + ed25519 + "\n", true, {}, true, 0, Fingerprint("ed25519")},
        {"several names and kinds", "otherhost," + Bracketed() + " " + ecdsa + "\n" + Bracketed() + " " + ed25519 + "\n",
         false, {}, true, 0, Fingerprint("ecdsa")},
        {"a bad line before it", "garbage\n" + Bracketed() + " ssh-ed25519 AAAA\n" + Bracketed() + " " + ed25519 + "\n",
         false, {}, true, 0, Fingerprint("ed25519")},
        // An entry of the bare address belongs to port 22, not to this port.
        {"port 22 entry", "127.0.0.1 " + OtherKey() + "\n", false, {}, true, 0, Fingerprint("ecdsa")},
        {"changed key, refused", Bracketed() + " " + OtherKey() + "\n", false, {xAnswer::No}, false, 1, u""},
        {"changed key, accepted", Bracketed() + " " + OtherKey() + "\n", false, {xAnswer::Yes}, true, 1,
         Fingerprint("ed25519")},
        {"revoked", "@revoked * " + ed25519 + "\n" + Bracketed() + " " + ed25519 + "\n", false, {xAnswer::Yes}, false, 0,
         u""},
        {"certificate authority skipped", "@cert-authority * " + OtherKey() + "\n", false, {}, true, 0,
         Fingerprint("ecdsa")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home.path() + "/.ssh/known_hosts";
        std::remove(path.c_str());
        if (!c.file.empty()) {
            home.write(".ssh/known_hosts", c.file);
            if (c.hash) RunCommand("ssh-keygen -H -f '" + path + "' >/dev/null 2>&1; rm -f '" + path + ".old'");
            if (c.hash) ASSERT_EQ(home.read(".ssh/known_hosts").rfind("|1|", 0), 0u) << home.read(".ssh/known_hosts");
        }
        const std::string before = home.read(".ssh/known_hosts");
        struct stat st{};
        ::stat(path.c_str(), &st);
        const Outcome o = Connect(u"", c.answers);
        EXPECT_EQ(o.connected, c.connected) << U8(o.screen);
        EXPECT_EQ(o.questions, c.questions);
        EXPECT_EQ(o.stored, c.stored);
        if (std::string(c.name) == "changed key, refused") {
            EXPECT_NE(o.screen.find(kHostKeyRefusedText), std::u16string::npos) << U8(o.screen);
        }
        if (std::string(c.name) == "revoked") {
            EXPECT_NE(o.screen.find(kHostKeyRevokedText), std::u16string::npos) << U8(o.screen);
        }
        // Never written.
        EXPECT_EQ(home.read(".ssh/known_hosts"), before);
        struct stat after{};
        ::stat(path.c_str(), &after);
        EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    }
}

// A session's own fingerprint decides without known_hosts: the user answered for this session
// already. Only a revoked key is refused whatever the session holds.
TEST_F(KnownHostsTest, AStoredFingerprintDecidesAloneButARevokedKeyNeverPasses) {
    home.write(".ssh/known_hosts", Bracketed() + " " + OtherKey() + "\n");
    Outcome o = Connect(Fingerprint("ecdsa"));
    EXPECT_TRUE(o.connected) << U8(o.screen);
    EXPECT_EQ(o.questions, 0);
    EXPECT_EQ(o.stored, Fingerprint("ecdsa"));

    home.write(".ssh/known_hosts", "@revoked " + Bracketed() + " " + server.hostPublicKey("ecdsa") + "\n");
    o = Connect(Fingerprint("ecdsa"));
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.questions, 0);
    EXPECT_NE(o.screen.find(kHostKeyRevokedText), std::u16string::npos) << U8(o.screen);
}

TEST(KnownHostsNames, PortTwentyTwoIsTheBareNameInLowerCase) {
    EXPECT_EQ(xKnownHosts::LookupName("Example.ORG", 22), "example.org");
    EXPECT_EQ(xKnownHosts::LookupName("127.0.0.1", 2222), "[127.0.0.1]:2222");
    EXPECT_EQ(xKnownHosts::LookupName("::1", 2222), "[::1]:2222");
}
