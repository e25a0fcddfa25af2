// The SSH transport and its libssh2 wrapper against OpenSSH's sshd on loopback (and against small
// fake servers for what sshd will not do): the open steps and their texts, version detection from
// the identification line, the host-key fingerprint rule and question, the authentication walk
// with its prompts, the shell's bytes both ways in bulk, resize, and the end of a session.
//
// Passwords and passphrases are compared with EXPECT_TRUE(a == b) so that a failure never prints them.
#include "connect/ssh_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/loop_link.h"
#include "base/text.h"
#include "connect/cthread.h"
#include "connect/socket.h"
#include "settings/schema.h"
#include "settings/session_info.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/uppity.h"

namespace {

// A headless SSH session window: serves its link on the test's thread, keeps the outgoing queue,
// records events, entered names and passwords, read-watchdog posts and interrupt probes, and keeps
// the session's settings (algorithm lists, login order, key, host-key fingerprint).
class SshWindow : public xConnectionWindow, public xSshSessionWindow {
public:
    struct Event {
        int code;
        std::u16string text;
    };
    struct Entered {
        unsigned id;
        std::u16string text;
        bool save;
    };

    SshWindow() {
        link_.setHandler([this](xWindowMessage& m) { handle(m); });
    }
    ~SshWindow() override { link_.close(); }

    // ---- xConnectionWindow
    xWindowLink& link() override { return link_; }
    bool receiveChunk(const char* data, std::size_t length, std::size_t) override {
        // A screen that takes its time over each chunk: a flood then outruns the reader.
        if (const int us = chunkWorkUs.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(data, length);
        return true;
    }
    bool tryLockScreen() override { return screen_.try_lock(); }
    void unlockScreen() override { screen_.unlock(); }
    xPrompter& prompter() override { return prompts; }

    // ---- xSshSessionWindow
    xSshLoginSettings SshLoginSettings() override { return SshLoginSettingsOf(session); }
    std::u16string StoredHostKey() override { return StoredHostKeyOf(session); }
    void StoreHostKey(const std::u16string& fingerprint) override { StoreHostKeyIn(session, fingerprint); }
    void ShowMainStatus(const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        statusLines.push_back(text);
    }

    bool runUntil(const std::function<bool()>& until, int ms = 15000) { return link_.runFor(ms, until); }
    void run(int ms) { link_.runFor(ms); }

    std::size_t receivedSize() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }
    // Whether `text` occurs in what arrived from byte `from` on.
    bool receivedHas(const std::string& text, std::size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        return from <= received_.size() && received_.find(text, from) != std::string::npos;
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int count(int code) const {
        int n = 0;
        for (auto& e : events) n += e.code == code;
        return n;
    }
    bool disconnected() const { return count(EV_DISCONNECTED) > 0; }
    // The text the thread reported when it ended (the event before the disconnected one).
    std::u16string endText() const {
        for (std::size_t i = events.size(); i-- > 1;) {
            if (events[i].code == EV_DISCONNECTED) return events[i - 1].text;
        }
        return u"(not ended)";
    }

    xSessionInfo session;
    ScriptedPrompter prompts;
    std::vector<Event> events;
    std::vector<Entered> entered;
    std::vector<std::u16string> statusLines;
    int watchdogStarts = 0, watchdogCancels = 0;
    int probes = 0;
    int probeAnswer = 1;
    std::atomic<int> chunkWorkUs{0};

private:
    void handle(xWindowMessage& m) {
        switch (m.id) {
            case WM_CONNECTION_EVENT: events.push_back({static_cast<int>(m.wparam), m.text}); break;
            case WM_QUEUE_OUTPUT: outgoing_.push_back(*static_cast<const std::string*>(m.data)); break;
            case WM_TAKE_OUTPUT:
                if (outgoing_.empty()) {
                    m.result = 1;
                } else {
                    *static_cast<std::string*>(m.data) = std::move(outgoing_.front());
                    outgoing_.pop_front();
                    m.result = 0;
                }
                break;
            case WM_USER_NAME_ENTERED:
            case WM_PASSWORD_ENTERED: entered.push_back({m.id, m.text, m.wparam != 0}); break;
            case WM_READ_WATCHDOG: ++(m.wparam ? watchdogStarts : watchdogCancels); break;
            case WM_INTERRUPT_PROBE:
                ++probes;
                *static_cast<int*>(m.data) = probeAnswer;
                break;
            default: break;
        }
    }

    xLoopWindowLink link_;
    std::mutex mutex_;
    std::mutex screen_;
    std::string received_;
    std::deque<std::string> outgoing_;
};

struct Login {
    std::string user = SshServer::TestUser();
    std::string password = SshServer::TestPassword();
    std::u16string order;  // empty: the default
    std::string key;
    std::string passphrase;
    std::u16string hostKey;
    std::u16string backspace;  // the Backspace key's bytes; empty: the default
    // Answers of the window's prompter, given before the thread starts.
    std::deque<ScriptedPrompter::LoginAnswer> logins;
    std::deque<xAnswer> answers;
    int kind = KIND_SSH;
    int columns = 80, rows = 24;
    std::u16string host = u"127.0.0.1";
};

// One connection thread with its window.
class Connection {
public:
    Connection(int port, const Login& login) : selector(login.kind) {
        if (!login.order.empty()) window.session.SetValue(u"会话配置/SSH/高级/登录验证方法", login.order);
        window.session.SetPrivateKey(U16(login.key));
        window.session.SetKeyPassphrase(U16(login.passphrase));
        if (!login.hostKey.empty()) StoreHostKeyIn(window.session, login.hostKey);
        if (!login.backspace.empty()) window.session.SetValue(u"会话配置/选项/键盘/BACK", login.backspace);
        window.prompts.logins = login.logins;
        window.prompts.answers = login.answers;
        xConnectParams p;
        p.kind = login.kind;
        p.host = login.host;
        p.port = port;
        p.userName = U16(login.user);
        p.password = U16(login.password);
        p.columns = login.columns;
        p.rows = login.rows;
        thread = std::make_unique<xCThread>(window, selector, p);
        thread->Start();
    }
    ~Connection() { finish(); }
    // Ends the connection (if it still runs) and joins its thread.
    void finish() {
        if (thread && !window.disconnected()) {
            thread->RequestQuit(true);
            window.runUntil([&] { return window.disconnected(); });
        }
        thread.reset();
    }
    // Waits for the end of the open step; true when it connected.
    bool opened() {
        window.runUntil([&] { return window.count(EV_CONNECTED) > 0 || window.disconnected(); }, 30000);
        return window.count(EV_CONNECTED) > 0;
    }
    // Waits until the connection has ended; gives its result text.
    std::u16string ended(int ms = 30000) {
        window.runUntil([&] { return window.disconnected(); }, ms);
        return window.endText();
    }
    void send(const std::string& bytes) { thread->QueueAndWake(bytes); }
    bool waitFor(const std::string& text, std::size_t from = 0, int ms = 15000) {
        return window.runUntil([&] { return window.receivedHas(text, from); }, ms);
    }

    SshWindow window;
    std::atomic<int> selector;
    std::unique_ptr<xCThread> thread;
};

// Root logs in with the ed25519 key only.
Login RootWithKey() {
    Login l;
    l.user = "root";
    l.password.clear();
    l.order = u"1";
    l.key = SshServer::Ed25519Key().privateKey;
    return l;
}

// Whatever arrives on `fd` within `ms` (stops early at `enough` bytes).
std::string ReadSome(int fd, int ms, std::size_t enough = 1 << 20) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < enough && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    return out;
}

std::string Sha256Of(const TempDir& dir, const std::string& data) {
    const std::string path = dir.write("sha-input", data);
    return RunCommand("sha256sum < " + path).substr(0, 64);
}

std::string WithoutCr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

}  // namespace

class SshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
        server = new SshServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        xSessionInfo::ResetStatics();
    }
    void SetUp() override { ASSERT_TRUE(server->ok()) << server->log(); }
    int port() const { return server->port(); }
    std::u16string portText() const { return ToDecimal(server->port()); }

    static SshServer* server;
};
SshServer* SshTest::server = nullptr;

// ---- pure rules

TEST(SshRules, VersionFromTheServerLine) {
    struct Case {
        const char* line;
        int version;
    } const cases[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", 2},
        {"SSH-1.99-Cisco-1.25", 2},
        {"SSH-1.5-OldServer", 1},
        {"SSH-1.3-Older", 1},
        {"SSH-3.0-Future", 2},
        {"SSH-", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(sshconnect::VersionFromLine(c.line), c.version) << c.line;
}

TEST(SshRules, FingerprintIsTheWholeDigestInUpperHex) {
    EXPECT_EQ(HostKeyFingerprint(std::string("\x01\xab\xff\x10", 4)), u"01ABFF10");
    // A 0 byte no longer cuts the fingerprint short: a digest starting with 0 would have none.
    EXPECT_EQ(HostKeyFingerprint(std::string("\x12\x34\x00\x56\x78", 5)), u"1234005678");
    EXPECT_EQ(HostKeyFingerprint(std::string("\x00\x12", 2)), u"0012");
    EXPECT_EQ(LegacyHostKeyFingerprint(std::string("\x12\x34\x00\x56\x78", 5)), u"1234");
    EXPECT_EQ(LegacyHostKeyFingerprint(std::string("\x00\x12", 2)), u"");
}

TEST(SshRules, HostKeyCheckUpgradesTheOlderCutForm) {
    ScriptedPrompter prompter;
    struct Case {
        const char16_t* stored;
        const char16_t* current;
        const char16_t* legacy;
        xHostKeyVerdict verdict;
        bool asks;
    } cases[] = {
        {u"", u"0012", u"", xHostKeyVerdict::AcceptAndStore, false},
        {u" 1234005678 ", u"1234005678", u"1234", xHostKeyVerdict::Accept, false},
        {u"abcd", u"ABCD", u"ABCD", xHostKeyVerdict::Accept, false},
        {u"1234", u"1234005678", u"1234", xHostKeyVerdict::AcceptAndStore, false},
        {u"1234", u"1234995678", u"1234995678", xHostKeyVerdict::Reject, true},
    };
    for (auto& c : cases) {
        prompter.seen.clear();
        prompter.answers = {xAnswer::No};
        EXPECT_EQ(CheckHostKey(c.stored, c.current, c.legacy, prompter), c.verdict) << U8(c.stored);
        EXPECT_EQ(prompter.questions(), c.asks ? 1 : 0) << U8(c.stored);
    }
}

TEST(SshRules, RsaKeysAreRecognisedInEveryForm) {
    EXPECT_TRUE(IsRsaPrivateKey(SshServer::RsaKey().privateKey));  // OpenSSH form
    EXPECT_FALSE(IsRsaPrivateKey(SshServer::Ed25519Key().privateKey));
    EXPECT_FALSE(IsRsaPrivateKey(SshServer::Ed25519KeyWithPassphrase().privateKey));
    TempDir dir;
    const std::string pem = dir.path() + "/rsa_pem";
    RunCommand("ssh-keygen -q -t rsa -b 1024 -m PEM -N '' -f " + pem + " >/dev/null 2>&1");
    EXPECT_TRUE(IsRsaPrivateKey(dir.read("rsa_pem")));
    const std::string pkcs8 = dir.path() + "/rsa_pkcs8";
    RunCommand("ssh-keygen -q -t rsa -b 1024 -m PKCS8 -N '' -f " + pkcs8 + " >/dev/null 2>&1");
    EXPECT_TRUE(IsRsaPrivateKey(dir.read("rsa_pkcs8")));
    EXPECT_FALSE(IsRsaPrivateKey("not a key"));
}

// ---- against sshd

TEST_F(SshTest, PasswordLoginRunsTheShellUntilExit) {
    Connection c(port(), Login{});
    ASSERT_TRUE(c.opened()) << U8(c.window.endText());
    ASSERT_GE(c.window.events.size(), 2u);
    EXPECT_EQ(c.window.events[0].code, EV_TEXT);
    EXPECT_EQ(c.window.events[0].text, u"\n正在连接到:127.0.0.1:" + portText() + u"\n");
    EXPECT_EQ(c.window.events[1].code, EV_CONNECTED);
    EXPECT_EQ(c.selector.load(), 2);
    EXPECT_EQ(c.window.statusLines,
              (std::vector<std::u16string>{u"正在验证用户...", u"用户验证成功...", u"打开终端成功..."}));

    // The first connection stores the fingerprint without asking.
    EXPECT_EQ(c.window.prompts.questions(), 0);
    EXPECT_TRUE(c.window.prompts.loginsAsked.empty());
    const std::u16string expected = HostKeyFingerprint(server->hostKeySha1());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(StoredHostKeyOf(c.window.session), expected);

    c.send("echo TALIKO_$((6*7))\r");
    EXPECT_TRUE(c.waitFor("TALIKO_42")) << c.window.received();
    EXPECT_GE(c.window.watchdogStarts, 1);
    EXPECT_GE(c.window.watchdogCancels, 1);

    c.send("exit\r");
    EXPECT_EQ(c.ended(), u"");
    EXPECT_TRUE(c.thread->Ended());
    EXPECT_EQ(c.window.count(EV_DISCONNECTED), 1);
    EXPECT_EQ(c.window.count(EV_CONNECTED), 1);
}

TEST_F(SshTest, TheShippedListsNegotiateWithOpenSsh) {
    xSessionInfo session;
    struct Run {
        std::string kex, cipher, mac;
    } const runs[] = {{session.JoinList(u"KEX"), session.JoinList(u"CIPHER"), session.JoinList(u"MAC")}, {}};
    std::vector<std::string> negotiated;
    for (const auto& run : runs) {
        int fd = ConnectTcp("127.0.0.1", port());
        ASSERT_GE(fd, 0);
        sshconnect ssh;
        ASSERT_TRUE(ssh.Connect(fd, 12000, true, run.kex, run.cipher, run.mac, nullptr, "127.0.0.1"))
            << ssh.Message();
        EXPECT_EQ(ssh.ServerLine().rfind("SSH-2.0-OpenSSH_", 0), 0u) << ssh.ServerLine();
        EXPECT_EQ(ssh.HostKeyHash(), server->hostKeySha1());
        std::string line;
        for (int kind : {LIBSSH2_METHOD_KEX, LIBSSH2_METHOD_HOSTKEY, LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC,
                         LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC}) {
            line += ssh.Negotiated(kind) + " ";
        }
        negotiated.push_back(line);
        ssh.Shutdown();
        ::close(fd);
    }
    std::cout << "negotiated with the shipped lists: " << negotiated[0] << "\n"
              << "negotiated with the library's own orders: " << negotiated[1] << "\n";
    // The first item of each shipped list that both sides know wins; the server-to-client
    // direction keeps the library's order.
    EXPECT_EQ(negotiated[0].substr(0, negotiated[0].find(' ')), "diffie-hellman-group14-sha256");
    EXPECT_NE(negotiated[0].find(" ssh-ed25519 aes256-ctr "), std::string::npos) << negotiated[0];
    EXPECT_NE(negotiated[0].find(" hmac-sha2-256 "), std::string::npos) << negotiated[0];
    EXPECT_NE(negotiated[0], negotiated[1]);
}

TEST_F(SshTest, Ed25519KeysLogInWithAndWithoutPassphrase) {
    struct Case {
        const char* name;
        const SshServer::KeyPair& key;
        std::string passphrase;
        bool ok;
    } const cases[] = {
        {"plain key", SshServer::Ed25519Key(), "", true},
        {"key with its passphrase", SshServer::Ed25519KeyWithPassphrase(), SshServer::KeyPassphrase(), true},
        {"key with a wrong passphrase", SshServer::Ed25519KeyWithPassphrase(), "wrong", false},
        {"key the server does not know", SshServer::OtherKey(), "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Login login = RootWithKey();
        login.key = k.key.privateKey;
        login.passphrase = k.passphrase;
        Connection c(port(), login);
        ASSERT_EQ(c.opened(), k.ok) << U8(c.window.endText());
        EXPECT_TRUE(c.window.prompts.loginsAsked.empty());
        if (k.ok) {
            c.send("echo U$((1))=$(id -un)\r");
            EXPECT_TRUE(c.waitFor("U1=root\r")) << c.window.received();
        } else {
            // What failed, in words, with the library's code after it.
            const std::u16string said = k.key.privateKey == SshServer::OtherKey().privateKey
                                            ? u"\n登录验证错误！服务器拒绝了此私钥，请确认服务器上已登记对应的公钥（"
                                            : u"\n登录验证错误！私钥口令不正确（";
            EXPECT_EQ(c.ended().rfind(said, 0), 0u) << U8(c.ended());
        }
    }
}

TEST_F(SshTest, TheLoginOrderDecidesWhatIsTried) {
    enum KeyUse { NoKey, GoodKey, UnknownKey };
    enum Prompt { NoAnswer, AnswerPassword, Cancel };
    struct Case {
        const char* name;
        std::u16string order;
        KeyUse key;
        std::string password;  // "good": the real one
        Prompt prompt;
        bool ok;
        int prompts;
        bool keyTried;
        bool passwordTried;
        const char16_t* failure = nullptr;  // the whole result text of a failed login, where it matters
    } const cases[] = {
        {"12 tries the key first", u"12", GoodKey, "good", NoAnswer, true, 0, true, false},
        {"21 with a password tries only it", u"21", GoodKey, "good", NoAnswer, true, 0, false, true},
        {"21 with a wrong password falls back to the key", u"21", GoodKey, "wrong", NoAnswer, true, 0, true, true},
        {"21 without a password tries the key first", u"21", GoodKey, "", NoAnswer, true, 0, true, false},
        {"21 prompts when the key fails", u"21", UnknownKey, "", AnswerPassword, true, 1, true, true},
        {"1 never prompts nor uses the password", u"1-Public Key", UnknownKey, "good", NoAnswer, false, 0, true, false},
        {"1 with no key at all fails without a prompt", u"1", NoKey, "", NoAnswer, false, 0, false, false},
        {"2 never tries the key", u"2-用户名密码", GoodKey, "", Cancel, false, 1, false, true},
        {"2 prompts for a missing password", u"2", GoodKey, "", AnswerPassword, true, 1, false, true},
        {"21 with a wrong password and no key says the password was refused", u"21", NoKey, "wrong", NoAnswer, false, 0,
         false, true, u"\n登录验证错误！服务器拒绝了此用户名和密码，请检查密码是否正确（-18）"},
        {"21 with a wrong password and a refused key says so too", u"21", UnknownKey, "wrong", NoAnswer, false, 0, true,
         true, u"\n登录验证错误！服务器拒绝了此用户名和密码，请检查密码是否正确（-18）"},
    };
    int descriptors = 0, threads = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t logStart = server->log().size();
        Login login;
        login.order = k.order;
        login.key = k.key == GoodKey ? SshServer::Ed25519Key().privateKey
                    : k.key == UnknownKey ? SshServer::OtherKey().privateKey
                                          : "";
        login.password = k.password == "good" ? SshServer::TestPassword() : k.password;
        if (k.prompt == AnswerPassword) login.logins.push_back({true, U16(SshServer::TestPassword()), false});
        if (k.prompt == Cancel) login.logins.push_back({false, u"", false});
        Connection c(port(), login);
        EXPECT_EQ(c.opened(), k.ok) << U8(c.window.endText());
        if (!k.ok) {
            EXPECT_EQ(c.ended().rfind(u"\n登录验证错误！", 0), 0u) << U8(c.ended());
            if (k.failure) EXPECT_EQ(c.ended(), k.failure) << U8(c.ended());
        }
        EXPECT_EQ(static_cast<int>(c.window.prompts.loginsAsked.size()), k.prompts);
        // What sshd saw of this connection.
        c.finish();
        const std::string log = server->log().substr(logStart);
        EXPECT_EQ(log.find("method publickey") != std::string::npos, k.keyTried) << log;
        EXPECT_EQ(log.find("method password") != std::string::npos, k.passwordTried) << log;
        // Sessions that log in and sessions that fail leave nothing open behind them (counted
        // from the first, which may open what the libraries keep for the process).
        if (&k == &cases[0]) {
            descriptors = OpenDescriptorCount();
            threads = ThreadCount();
        }
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(ThreadCount(), threads);
}

// A login that fails says what failed, in words, and keeps the library's code after it.
TEST(SshLoginFailure, SaysWhatFailed) {
    xSessionInfo::ResetStatics();
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    SshServer::Options keysOnly;
    // The fixture's own lines come first (sshd keeps the first value); a Match block overrides them.
    keysOnly.extraConfig = "Match all\n  PasswordAuthentication no\n  KbdInteractiveAuthentication no\n";
    SshServer keyServer(keysOnly);
    ASSERT_TRUE(keyServer.ok()) << keyServer.log();
    SshServer::Options oneTry;
    oneTry.extraConfig = "Match all\n  MaxAuthTries 1\n";
    SshServer strictServer(oneTry);
    ASSERT_TRUE(strictServer.ok()) << strictServer.log();
    struct Case {
        const char* name;
        const SshServer* server;
        std::u16string order;
        std::string key;
        std::string passphrase;
        std::string password;
        std::u16string text;  // the start of the result text, up to the code
    } const cases[] = {
        {"password-only session, server takes keys only", &keyServer, u"2-用户名密码", "", "", "secret",
         u"\n登录验证错误！服务器只接受公钥登录，会话没有设置私钥（0）"},
        {"session with a key that it does not use", &keyServer, u"2-用户名密码", SshServer::Ed25519Key().privateKey, "",
         "secret", u"\n登录验证错误！服务器只接受公钥登录，会话的登录验证方法不含公钥（0）"},
        {"protected key without its passphrase", &keyServer, u"1", SshServer::Ed25519KeyWithPassphrase().privateKey,
         "", "", u"\n登录验证错误！私钥有口令保护，会话没有设置私钥口令（"},
        {"protected key with a wrong passphrase", &keyServer, u"1",
         SshServer::Ed25519KeyWithPassphrase().privateKey, "wrong", "", u"\n登录验证错误！私钥口令不正确（"},
        {"text that is no key", &keyServer, u"1", "-----BEGIN OPENSSH PRIVATE KEY-----\nbm9rZXk=\n-----END OPENSSH PRIVATE KEY-----\n",
         "", "", u"\n登录验证错误！无法读取私钥，请检查私钥的内容和格式（"},
        {"key order without a key", &strictServer, u"1", "", "", "", u"\n登录验证错误！会话没有设置私钥（"},
        {"the server hangs up after one wrong password", &strictServer, u"2-用户名密码", "", "", "wrong",
         u"\n登录验证错误！服务器断开了连接：Too many authentication failures（"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Login login;
        login.order = k.order;
        login.key = k.key;
        login.passphrase = k.passphrase;
        login.password = k.password;
        Connection c(k.server->port(), login);
        EXPECT_FALSE(c.opened());
        const std::u16string text = c.ended();
        EXPECT_EQ(text.rfind(k.text, 0), 0u) << U8(text);
        EXPECT_TRUE(c.window.prompts.loginsAsked.empty());
    }
    xSessionInfo::ResetStatics();
}

TEST_F(SshTest, PromptedNameAndPasswordGoBackToTheWindow) {
    {
        Login login;
        login.user.clear();
        login.password.clear();
        login.order = u"2";
        login.logins.push_back({true, U16(SshServer::TestUser()), true});
        login.logins.push_back({true, U16(SshServer::TestPassword()), false});
        Connection c(port(), login);
        ASSERT_TRUE(c.opened()) << U8(c.window.endText());
        const auto& asked = c.window.prompts.loginsAsked;
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].caption, u"请输入用户名");
        EXPECT_EQ(asked[0].label, u"用户名");
        EXPECT_EQ(asked[0].saveLabel, u"保存用户名");
        EXPECT_FALSE(asked[0].secret);
        EXPECT_EQ(asked[1].caption, u"请输入密码");
        EXPECT_EQ(asked[1].label, u"密码");
        EXPECT_EQ(asked[1].saveLabel, u"保存密码");
        EXPECT_TRUE(asked[1].secret);
        const auto& entered = c.window.entered;
        ASSERT_EQ(entered.size(), 2u);
        EXPECT_EQ(entered[0].id, WM_USER_NAME_ENTERED);
        EXPECT_EQ(entered[0].text, U16(SshServer::TestUser()));
        EXPECT_TRUE(entered[0].save);
        EXPECT_EQ(entered[1].id, WM_PASSWORD_ENTERED);
        EXPECT_TRUE(entered[1].text == U16(SshServer::TestPassword()));
        EXPECT_FALSE(entered[1].save);
        c.send("echo U$((1))=$(id -un)\r");
        EXPECT_TRUE(c.waitFor("U1=talikotest\r")) << c.window.received();
    }
    {
        // Cancelling the name prompt is no failure by itself: the login goes on and fails.
        Login login;
        login.user.clear();
        Connection c(port(), login);
        EXPECT_FALSE(c.opened());
        EXPECT_EQ(c.ended().rfind(u"\n登录验证错误！", 0), 0u) << U8(c.ended());
        EXPECT_EQ(c.window.prompts.loginsAsked.size(), 1u);
        EXPECT_TRUE(c.window.entered.empty());
    }
}

TEST_F(SshTest, AChangedHostKeyAsksOnce) {
    const std::u16string current = HostKeyFingerprint(server->hostKeySha1());
    const std::u16string other = u"00112233445566778899AABBCCDDEEFF00112233";
    struct Case {
        const char* name;
        std::u16string stored;
        xAnswer answer;
        bool ok;
        int questions;
        std::u16string storedAfter;
    } const cases[] = {
        {"the same key in lower case", LowerLatin(current), xAnswer::No, true, 0, LowerLatin(current)},
        {"a changed key refused", other, xAnswer::No, false, 1, other},
        {"a changed key accepted", other, xAnswer::Yes, true, 1, current},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Login login;
        login.hostKey = k.stored;
        login.answers.push_back(k.answer);
        Connection c(port(), login);
        EXPECT_EQ(c.opened(), k.ok);
        EXPECT_EQ(c.window.prompts.questions(), k.questions);
        if (k.questions) {
            EXPECT_EQ(c.window.prompts.last(), kHostKeyChangedQuestion);
        }
        if (!k.ok) {
            EXPECT_EQ(c.ended(), u"由于签名不一致，拒绝登录。");
        }
        EXPECT_EQ(StoredHostKeyOf(c.window.session), k.storedAfter);
    }
}

TEST_F(SshTest, ARefusedPtyFailsTheLogin) {
    SshServer noTty(SshServer::Options{false});
    ASSERT_TRUE(noTty.ok()) << noTty.log();
    Connection c(noTty.port(), Login{});
    EXPECT_FALSE(c.opened());
    EXPECT_EQ(c.ended(), u"\n无法获取到pty SHELL");
    EXPECT_EQ(c.window.count(EV_CONNECTED), 0);
}

// OpenSSH 9 refuses "ssh-rsa" (SHA-1) signatures: RSA keys sign with rsa-sha2-256, in every form
// that can be read outside the library. The encrypted OpenSSH form only the library reads, which
// signs with SHA-1: that one is refused, and the text says why and what to do.
TEST_F(SshTest, RsaKeysLogInWithSha256Signatures) {
    TempDir dir;
    struct Form {
        const char* name;
        const char* convert;  // ssh-keygen switches that rewrite the key file ("" keeps it)
        const char* passphrase;
        bool ok;
    } const forms[] = {
        {"OpenSSH form", "", "", true},
        {"PEM with a passphrase", "-m PEM", "pem-pass", true},
        {"PKCS#8 with a passphrase", "-m PKCS8", "p8-pass", true},
        {"PEM without a passphrase", "-m PEM", "", true},
        {"encrypted OpenSSH form", "", "ossh-pass", false},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        // The authorized key, rewritten in the form (ssh-keygen -p keeps the key itself).
        const std::string path = dir.write("key", SshServer::RsaKey().privateKey);
        ::chmod(path.c_str(), 0600);
        dir.write("pass", f.passphrase);
        if (*f.convert || *f.passphrase) {
            RunCommand(std::string("ssh-keygen -q -p ") + f.convert + " -P '' -N \"$(cat " + dir.path() + "/pass)\" -f " +
                       path + " >/dev/null 2>&1");
        }
        Login login = RootWithKey();
        login.key = dir.read("key");
        login.passphrase = f.passphrase;
        ASSERT_NE(login.key, *f.convert || *f.passphrase ? SshServer::RsaKey().privateKey : std::string()) << "not rewritten";
        Connection c(port(), login);
        EXPECT_EQ(c.opened(), f.ok) << U8(c.window.endText());
        if (f.ok) {
            c.send("exit\r");
            c.ended();
        } else {
            const std::u16string text = c.ended();
            EXPECT_EQ(text.rfind(u"\n登录验证错误！服务器拒绝了此私钥（-", 0), 0u) << U8(text);
            EXPECT_NE(text.find(u"RSA"), std::u16string::npos) << U8(text);
            EXPECT_NE(text.find(u"ed25519"), std::u16string::npos) << U8(text);
            EXPECT_NE(text.find(u"ssh-keygen -p -m PEM"), std::u16string::npos) << U8(text);
        }
    }
    const std::string log = server->log();
    EXPECT_NE(log.find("Accepted publickey for root from 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("RSA SHA256:"), std::string::npos) << log;
}

// A server that takes RSA keys only with SHA-512 signatures refuses the SHA-256 one and is asked
// again with SHA-512.
TEST_F(SshTest, AServerThatTakesOnlyRsaSha512LogsInWithIt) {
    SshServer::Options options;
    options.extraConfig = "PubkeyAcceptedAlgorithms rsa-sha2-512\n";
    SshServer strict(options);
    ASSERT_TRUE(strict.ok()) << strict.log();
    Login login = RootWithKey();
    login.key = SshServer::RsaKey().privateKey;
    Connection c(strict.port(), login);
    ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << strict.log();
    c.send("echo R$((5*5))=$(id -un)\r");
    EXPECT_TRUE(c.waitFor("R25=root\r")) << c.window.received();
    EXPECT_NE(strict.log().find("Accepted publickey for root from 127.0.0.1"), std::string::npos) << strict.log();
}

// uppity in SSH-2 mode checks the pty request's terminal modes strictly (it refuses a string
// without the end mark): the shell gets its pty, with the session's erase character.
TEST_F(SshTest, AStrictServerGivesThePtyItsModes) {
    UppityServer strict(UppityServer::Protocol::Ssh2);
    if (!strict.unavailable().empty()) GTEST_SKIP() << "NOTICE: " << strict.unavailable();
    Login login;
    login.user = "tester";
    login.password = UppityServer::Password();
    login.order = u"2";
    Connection c(strict.port(), login);
    ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << strict.log();
    EXPECT_EQ(c.selector.load(), 2);
    c.send("stty -a | tr a-z A-Z\r");
    EXPECT_TRUE(c.waitFor("ERASE = ^H;")) << c.window.received();
    c.send("exit\r");
    EXPECT_EQ(c.ended(), u"");
}

TEST_F(SshTest, TwentyMegabytesOfOutputArriveIntact) {
    Connection c(port(), RootWithKey());
    ASSERT_TRUE(c.opened()) << U8(c.window.endText());
    // The markers are computed by the shell, so the echoed command line never matches them.
    c.send("stty -echo; F=$(mktemp); echo B$((1))EGIN; head -c 20M /dev/urandom | base64 | tee $F; "
           "echo E$((1))ND; sha256sum < $F; rm -f $F\r");
    ASSERT_TRUE(c.window.runUntil(
        [&] {
            const std::size_t size = c.window.receivedSize();
            return c.window.receivedHas("  -\r\n", size > 200 ? size - 200 : 0);
        },
        90000));
    const std::string all = WithoutCr(c.window.received());
    // The end marker is a line of its own: a 76-character base64 line may end in "E1ND" by chance
    // (about once in 50 runs).
    const std::size_t begin = all.find("B1EGIN\n");
    std::size_t end = all.find("\nE1ND\n", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    ++end;
    const std::string body = all.substr(begin + 7, end - begin - 7);
    const std::string remoteSum = all.substr(end + 5, 64);
    EXPECT_GT(body.size(), 27000000u);
    TempDir dir;
    EXPECT_EQ(Sha256Of(dir, body), remoteSum);
}

TEST_F(SshTest, ALargeChunkWrittenDuringAFloodOfOutputArrivesWhole) {
    Connection c(port(), RootWithKey());
    ASSERT_TRUE(c.opened()) << U8(c.window.endText());
    // 3 MB in lines of 76 characters (as the pty's line editing takes them), more than the
    // server's 2 MB channel window. It is typed ahead while the remote writes 5 MB of output and
    // reads nothing, so the write must wait for the window and meanwhile take in that output
    // (the remote cannot go on to read before its output has gone).
    std::string data;
    for (int i = 0; data.size() < (3u << 20); ++i) {
        std::string line = std::to_string(i) + ":";
        while (line.size() < 76) line.push_back(static_cast<char>('A' + (i * 7 + line.size()) % 26));
        data += line + "\n";
    }
    TempDir dir;
    const std::string expected = Sha256Of(dir, data);
    c.send("head -c 4M /dev/urandom | base64; F=$(mktemp); cat > $F\r");
    c.send(data);
    c.send("\x04");
    const std::size_t mark = c.window.receivedSize();
    c.send("sha256sum < $F; rm -f $F\r");
    EXPECT_TRUE(c.waitFor(expected + "  -", mark, 60000));
}

// Every block cipher the library offers carries data whole both ways: a large paste read by the
// remote, and output of several channel windows back. (The packets go through the cipher whole,
// not one block at a time; a fault there shows as a MAC failure that ends the connection.)
TEST_F(SshTest, EachCipherCarriesDataWholeBothWays) {
    std::string data;
    for (int i = 0; data.size() < (400u << 10); ++i) data += std::to_string(i * 7919) + ":abcdefghijklmnopqrstuvwxyz\n";
    TempDir dir;
    const std::string expected = Sha256Of(dir, data);
    for (const char* cipher : {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes256-cbc", "3des-cbc"}) {
        SCOPED_TRACE(cipher);
        SshServer::Options options;
        options.extraConfig = std::string("Ciphers ") + cipher + "\nMACs hmac-sha2-256,hmac-sha1\n";
        SshServer server(options);
        ASSERT_TRUE(server.ok()) << server.log();
        Connection c(server.port(), RootWithKey());
        ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << server.log();
        c.send("stty -echo; F=$(mktemp); cat > $F\r");
        c.send(data);
        c.send("\x04");
        const std::size_t mark = c.window.receivedSize();
        c.send("seq 1 200000; sha256sum < $F; rm -f $F\r");
        EXPECT_TRUE(c.waitFor("\n200000\r", mark, 60000)) << server.log();
        EXPECT_TRUE(c.waitFor(expected + "  -", mark, 60000)) << server.log();
    }
}

TEST_F(SshTest, ResizeReachesTheRemotePty) {
    Login login = RootWithKey();
    login.columns = 90;
    login.rows = 30;
    Connection c(port(), login);
    ASSERT_TRUE(c.opened()) << U8(c.window.endText());
    c.send("echo S$((1))=$(stty size)\r");
    EXPECT_TRUE(c.waitFor("S1=30 90\r")) << c.window.received();
    c.thread->RequestResize(132, 43);
    c.send("echo S$((2))=$(stty size)\r");
    EXPECT_TRUE(c.waitFor("S2=43 132\r")) << c.window.received();
    c.thread->RequestResize(20, 5);  // clamped to 32 × 10
    c.send("echo S$((3))=$(stty size)\r");
    EXPECT_TRUE(c.waitFor("S3=10 32\r")) << c.window.received();
}

// The pty request carries terminal modes: the erase character is the byte the session's Backspace
// key sends, so the remote line editor erases with it.
TEST_F(SshTest, ThePtyErasesWithTheBackspaceKeysByte) {
    struct Case {
        const char16_t* backspace;
        const char* erase;
    } const cases[] = {{u"", "ERASE = ^H;"}, {u"7F", "ERASE = ^?;"}, {u"1B 5B 33 7E", "ERASE = ^?;"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(U8(k.backspace));
        Login login = RootWithKey();
        login.backspace = k.backspace;
        Connection c(port(), login);
        ASSERT_TRUE(c.opened()) << U8(c.window.endText());
        c.send("stty -a | tr a-z A-Z\r");
        EXPECT_TRUE(c.waitFor(k.erase)) << c.window.received();
    }
    EXPECT_EQ(sshconnect::TerminalModes(0x08), std::string("\x03\x00\x00\x00\x08\x00", 6));
}

TEST_F(SshTest, CtrlCAsksTheWindowAndDropsTheFloodWhenAtTheLastLine) {
    Connection c(port(), RootWithKey());
    ASSERT_TRUE(c.opened()) << U8(c.window.endText());
    // The reader is behind the flood, as a busy screen is: every read fills the buffer, the reads
    // on both sides of the interrupt included.
    c.window.chunkWorkUs = 1500;
    c.send("yes TALIKO_FLOOD_LINE_WITH_SOME_LENGTH\r");
    ASSERT_TRUE(c.window.runUntil([&] { return c.window.receivedSize() > (1u << 20); }, 30000));
    EXPECT_EQ(c.window.probes, 0);
    c.window.probeAnswer = 0;
    c.send("\x03");
    // Full blocks keep coming until the interrupt takes effect: the window is asked about them.
    EXPECT_TRUE(c.window.runUntil([&] { return c.window.probes >= 1; }, 10000));
    const std::size_t mark = c.window.receivedSize();
    c.send("echo D$((1+2))ONE\r");
    EXPECT_TRUE(c.waitFor("D3ONE", mark, 30000));
}

TEST_F(SshTest, JunkBeforeTheServerLineIsSkipped) {
    // A relay that greets with two lines of its own, then passes the real server through.
    Relay relay(port(), [](int client, int) {
        const char junk[] = "Welcome to the relay\r\nplease wait\r\n";
        ::send(client, junk, sizeof junk - 1, MSG_NOSIGNAL);
    });
    Connection c(relay.port(), RootWithKey());
    EXPECT_TRUE(c.opened()) << U8(c.window.endText());
    EXPECT_EQ(c.selector.load(), 2);
}

TEST_F(SshTest, ALongNoticeBeforeTheServerLineIsSkipped) {
    // 200 KB of lines, one of them longer than any read, sent at once ahead of the real server.
    std::string junk;
    for (int i = 0; junk.size() < (200u << 10); ++i) {
        junk += "notice " + std::to_string(i) + ": " + std::string(static_cast<std::size_t>(i * 37 % 300), '*') + "\r\n";
        if (i == 40) junk += std::string(10000, '=') + "\r\n";
    }
    Relay relay(port(), [&](int client, int) {
        for (std::size_t sent = 0; sent < junk.size();) {
            ssize_t n = ::send(client, junk.data() + sent, junk.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    });
    Connection c(relay.port(), RootWithKey());
    EXPECT_TRUE(c.opened()) << U8(c.window.endText());
    EXPECT_EQ(c.selector.load(), 2);
}

TEST(SshBanner, ALoginBannerTooLargeForTheLibrarySaysSo) {
    xSessionInfo::ResetStatics();
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    SshServer::Options options;
    // Larger than the 256 KB the library takes (OpenSSH's own limit for what it reads).
    for (int i = 0; options.banner.size() < (300u << 10); ++i) options.banner += "Authorised use only, line " + std::to_string(i) + "\n";
    SshServer server(options);
    ASSERT_TRUE(server.ok()) << server.log();
    Connection c(server.port(), RootWithKey());
    EXPECT_FALSE(c.opened());
    const std::u16string text = c.ended();
    EXPECT_NE(text.find(u"\n登录验证错误！"), std::u16string::npos) << U8(text);
    EXPECT_NE(text.find(u"登录提示Banner"), std::u16string::npos) << U8(text);
    xSessionInfo::ResetStatics();
}

TEST_F(SshTest, TheServerLineDecidesTheVersionBeforeTheClientSpeaks) {
    struct Case {
        const char* name;
        int kind;
        std::string greeting;
        int selector;
        std::string clientLine;  // what the client sends after the server's line
        std::u16string ssh1Text;  // protocol 1: what the end text holds (the fake never answers)
    } const cases[] = {
        {"1.99 is SSH-2", KIND_SSH, "SSH-1.99-Fake\r\n", 2, "SSH-2.0-Taliko_1.0\r\n", u""},
        {"lines before the server line are skipped", KIND_SSH, "hello\r\nworld\nSSH-2.0-Fake\r\n", 2,
         "SSH-2.0-Taliko_1.0\r\n", u""},
        {"1.5 goes to the SSH-1 engine", KIND_SSH, "SSH-1.5-Fake\r\n", 1, "SSH-1.5-Taliko-1.0\r\n",
         u"\n服务器关闭了SSH-1连接。"},
        {"SSH1 forces protocol 1, which an SSH-2 server lacks", KIND_SSH1, "SSH-2.0-Fake\r\n", 1, "",
         u"服务器不支持SSH-1协议"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Listener fake;
        std::string early, late;
        std::thread server([&] {
            int fd = fake.accept();
            if (fd < 0) return;
            early = ReadSome(fd, 300);  // the client must wait for the server's line
            ::send(fd, k.greeting.data(), k.greeting.size(), MSG_NOSIGNAL);
            late = ReadSome(fd, 500, k.clientLine.empty() ? 1 : k.clientLine.size());
            ::close(fd);
        });
        Login login;
        login.kind = k.kind;
        Connection c(fake.port(), login);
        const std::u16string text = c.ended();
        server.join();
        EXPECT_EQ(early, "");
        EXPECT_EQ(c.selector.load(), k.selector);
        if (k.selector == 1) {
            EXPECT_EQ(late, k.clientLine);  // the engine's own line, when the server can speak 1
            EXPECT_NE(text.find(k.ssh1Text), std::u16string::npos) << U8(text);
        } else {
            EXPECT_EQ(late.substr(0, k.clientLine.size()), k.clientLine);  // the key exchange follows
            EXPECT_EQ(text.rfind(u"SSH Connect Error. -", 0), 0u) << U8(text);
        }
    }
}

TEST_F(SshTest, ASilentServerFailsWithTheTimeoutCode) {
    Listener silent;
    int peer = -1;
    std::thread server([&] { peer = silent.accept(); });
    Connection c(silent.port(), Login{});
    EXPECT_EQ(c.ended(20000), u"SSH Connect Error. -9");
    server.join();
    EXPECT_GE(peer, 0);
    if (peer >= 0) ::close(peer);
}

TEST_F(SshTest, AnUnreachablePortSaysWhere) {
    const int closed = FreeTcpPort();
    Connection c(closed, Login{});
    EXPECT_EQ(c.ended(), u"\n无法连接到:127.0.0.1:" + ToDecimal(closed));
}
