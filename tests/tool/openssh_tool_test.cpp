// taliko-tool beside the user's OpenSSH set-up: the SSH agent and ~/.ssh/known_hosts serve every
// headless path (connect, sftp, script, tunnel), and `connect --save` keeps the fingerprint of a
// first connection in the session file, so that tunnels, which ask nobody, start afterwards.
// Against sshd that takes keys only, so that every login here goes through the agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/ssh_agent.h"
#include "support/tool_run.h"
#include "tunnels/tunnel_fixture.h"

namespace {

int Mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

SshServer::Options KeysOnly(std::vector<std::string> hostKeys = {"ed25519"}) {
    SshServer::Options o;
    o.publicKeyOnly = true;
    o.hostKeyKinds = std::move(hostKeys);
    return o;
}

class OpenSshToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(tmp.path().c_str(), 0755);
        ::chmod(folder.path().c_str(), 0755);  // the test user reads the page over SFTP
        ASSERT_TRUE(agent.ok());
        ASSERT_TRUE(www.ok());
        ASSERT_EQ(RandomFile(folder.path() + "/page.bin", 300 * 1024, 3).size(), 64u);
        ::chmod((folder.path() + "/page.bin").c_str(), 0644);
        sum = RunCommand("sha256sum < " + Quote(folder.path() + "/page.bin")).substr(0, 64);
    }
    // A session file without a fingerprint, with a Direct tunnel to the web server.
    std::string Session(const SshServer& server, const std::string& name) {
        directPort = FreeTcpPort();
        return TunnelSessionFile(tmp, name, server.port(), u"", {Direct("TD001", directPort, www.port())});
    }
    // Starts the session's tunnel and fetches the page through it.
    void ExpectTunnelCarries(const std::string& file) {
        TunnelTool tunnel(tmp, file);
        ASSERT_TRUE(tunnel.waitFor("[TD001] 打开端口:127.0.0.1:" + std::to_string(directPort) + "成功")) << tunnel.output();
        const std::string got =
            RunCommand("curl -s --max-time 60 http://127.0.0.1:" + std::to_string(directPort) + "/page.bin | sha256sum");
        EXPECT_EQ(got.substr(0, 64), sum) << tunnel.output();
        EXPECT_EQ(tunnel.interrupt(), 0) << tunnel.output();
    }

    TempDir tmp;
    TempDir home;
    TempDir folder;
    ScopedEnv homeEnv{"HOME", home.path().c_str()};
    SshAgent agent;
    ScopedEnv agentEnv{"SSH_AUTH_SOCK", agent.socket().c_str()};
    HttpServer www{folder.path()};
    std::string sum;
    int directPort = 0;
};

}  // namespace

// A tunnel refuses a session that never met the window; `connect --save` stores what the window
// would have stored (the fingerprint, and nothing of the run besides), and the tunnel then starts.
TEST_F(OpenSshToolTest, ConnectSaveKeepsTheFingerprintSoTunnelsStart) {
    SshServer server(KeysOnly());
    ASSERT_TRUE(server.ok()) << server.log();
    ASSERT_TRUE(agent.add(SshServer::Ed25519Key()));
    const std::string file = Session(server, "s.XML");
    ::chmod(file.c_str(), 0640);

    {
        TunnelTool tunnel(tmp, file);
        EXPECT_TRUE(tunnel.waitFor("会话中没有保存服务器的签名(HOSTKEY)，拒绝建立隧道")) << tunnel.output();
        EXPECT_EQ(tunnel.wait(30000), 1) << tunnel.output();
    }

    const std::string password = tmp.write("password", "a password kept for this run only\n");
    ToolRun r = RunTool("connect " + Quote(file) + " --save --password-stdin --send 'echo SAVED_$((6*7))\\n' < " + Quote(password));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("SAVED_42"), std::string::npos) << r.out;
    const std::u16string fingerprint = HostKeyFingerprint(server.hostKeySha1());
    EXPECT_NE(r.out.find("[保存] 服务器的签名(HOSTKEY)已保存到会话文件: " + U8(fingerprint)), std::string::npos) << r.out;
    EXPECT_EQ(Mode(file), 0640);
    ToolRun dump = RunTool("dump " + Quote(file));
    EXPECT_NE(dump.out.find("会话配置/SSH/HOSTKEY = " + U8(fingerprint)), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("[隧道] TD001"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("PASSWORD"), std::string::npos) << dump.out;

    ExpectTunnelCarries(file);

    // Nothing new to keep: the file is left as it is.
    const std::string before = tmp.read("s.XML");
    r = RunTool("connect " + Quote(file) + " --save");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("[保存]"), std::string::npos) << r.out;
    EXPECT_EQ(tmp.read("s.XML"), before);
}

// A host listed in known_hosts needs no stored fingerprint on any headless path, and the agent's
// RSA key logs each of them in; a changed or revoked key is refused on every one of them, and
// --save then keeps nothing.
TEST_F(OpenSshToolTest, KnownHostsAndTheAgentServeEveryHeadlessPath) {
    SshServer server(KeysOnly({"ecdsa", "ed25519"}));
    ASSERT_TRUE(server.ok()) << server.log();
    ASSERT_TRUE(agent.add(SshServer::RsaKey()));
    const std::string bracketed = "[127.0.0.1]:" + std::to_string(server.port());
    home.write(".ssh/known_hosts", bracketed + " " + server.hostPublicKey("ed25519") + "\n");
    const std::string file = Session(server, "s.XML");
    const std::string remote = folder.path() + "/page.bin";

    ToolRun r = RunTool("sftp get " + Quote(file) + " " + Quote(remote) + " " + Quote(tmp.path() + "/got.bin"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(RunCommand("sha256sum < " + Quote(tmp.path() + "/got.bin")).substr(0, 64), sum);

    const std::string script = tmp.write("s.txt", "sh 脚本已连接\n");
    r = RunTool("script " + Quote(file) + " " + Quote(script));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("脚本已连接"), std::string::npos) << r.out;

    ExpectTunnelCarries(file);

    r = RunTool("connect " + Quote(file) + " --save");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(RunTool("dump " + Quote(file)).out.find("HOSTKEY = " + U8(HostKeyFingerprint(server.hostKeySha1("ed25519")))),
              std::string::npos);
    EXPECT_NE(server.log().find("pkalg rsa-sha2-256 "), std::string::npos);

    struct Case {
        const char* name;
        std::string knownHosts;
        std::string refusal;
    } const cases[] = {
        {"changed", bracketed + " " + SshServer::OtherKey().publicKey, U8(kHostKeyRefusedText)},
        {"revoked", "@revoked * " + server.hostPublicKey("ed25519") + "\n" + bracketed + " " +
                        server.hostPublicKey("ed25519") + "\n",
         U8(kHostKeyRevokedText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home.write(".ssh/known_hosts", c.knownHosts);
        const std::string fresh = Session(server, std::string(c.name) + ".XML");
        const std::string content = tmp.read(std::string(c.name) + ".XML");
        r = RunTool("sftp get " + Quote(fresh) + " " + Quote(remote) + " " + Quote(tmp.path() + "/not.bin"));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        r = RunTool("connect " + Quote(fresh) + " --save --answer no");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        EXPECT_EQ(tmp.read(std::string(c.name) + ".XML"), content);
        TunnelTool tunnel(tmp, fresh);
        EXPECT_TRUE(tunnel.waitFor(c.refusal)) << tunnel.output();
        EXPECT_EQ(tunnel.wait(30000), 1) << tunnel.output();
    }
}
