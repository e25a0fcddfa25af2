// SSH-1 sessions against our own protocol 1.5 server (tests/support/ssh1_server.py): the engine on
// its own, then the whole SSH transport on a connection thread: login, the server's misbehaviour
// switches, bulk data both ways, the version chosen for "SSH", "SSH1" and "SSH2", and the host-key
// questions.
//
// Passwords are compared with EXPECT_TRUE(a == b) so that a failure never prints them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/loop_link.h"
#include "base/text.h"
#include "connect/cthread.h"
#include "connect/headless_session.h"
#include "connect/socket.h"
#include "connect/ssh1_engine.h"
#include "connect/ssh_socket.h"
#include "settings/schema.h"
#include "settings/session_info.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"
#include "support/ssh1d.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/uppity.h"

namespace {

// The digest comes out as lowercase hex, the form that sha256sum prints, so one result serves both
// to compare two strings here and to look for the far side's answer in received text. EVP_Digest
// sets length to 32 for SHA-256, which gives 64 characters.
std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// Printable text in lines of 64 characters (nothing a terminal's line discipline would act on).
std::string PrintableLines(std::size_t size) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string raw(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(size));
    // Index 64, 129, 194 and so on become line ends, so a full line is 64 characters plus its
    // '\n'. A random byte is reduced modulo 64, the number of characters in kChars, and since 256
    // is a multiple of 64 each character is equally likely.
    for (std::size_t i = 0; i < size; ++i) raw[i] = (i % 65 == 64) ? '\n' : kChars[static_cast<unsigned char>(raw[i]) % 64];
    // The text has to end with a line end even when size is no multiple of 65, because the tests
    // look for "\n#END#" right behind it. For 5 << 20 bytes the last line is cut to 44 characters
    // and this '\n'. A size of 0 is not allowed: back() needs a character.
    raw.back() = '\n';
    return raw;
}

// A headless SSH session window: serves its link on the test's thread, keeps the outgoing queue,
// records events and what arrived, keeps the session's settings (host-key fingerprint).
class Ssh1Window : public xConnectionWindow, public xSshSessionWindow {
public:
    struct Event {
        int code;
        std::u16string text;
    };

    // The handler and the test's own code both touch events, outgoing_ and enteredPasswords
    // without a lock, which holds only as long as messages are handled on the test's thread. What
    // the connection thread may call directly, such as receiveChunk, takes mutex_ instead.
    Ssh1Window() {
        link_.setHandler([this](xWindowMessage& m) { handle(m); });
    }
    ~Ssh1Window() override { link_.close(); }

    xWindowLink& link() override { return link_; }
    // Chunks are appended in the order they come and every one is accepted; the last argument
    // plays no part here. The lock is needed because tests read received_ while the session is
    // still running.
    bool receiveChunk(const char* data, std::size_t length, std::size_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(data, length);
        return true;
    }
    // The screen has a mutex of its own, so whoever holds the screen lock can still call
    // receiveChunk or ShowMainStatus, which lock mutex_, without locking one mutex twice.
    bool tryLockScreen() override { return screen_.try_lock(); }
    void unlockScreen() override { screen_.unlock(); }
    xPrompter& prompter() override { return prompts; }

    xSshLoginSettings SshLoginSettings() override { return SshLoginSettingsOf(session); }
    std::u16string StoredHostKey() override { return StoredHostKeyOf(session); }
    void StoreHostKey(const std::u16string& fingerprint) override { StoreHostKeyIn(session, fingerprint); }
    void ShowMainStatus(const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        statusLines_.push_back(text);
    }
    std::vector<std::u16string> statusLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statusLines_;
    }

    // Waiting has to go through the link: events are recorded only while its messages are served,
    // so a test that merely slept would not see a connection open or end. The wait stops when the
    // condition holds or after ms milliseconds.
    bool runUntil(const std::function<bool()>& until, int ms = 20000) { return link_.runFor(ms, until); }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // The from offset lets a test skip what had arrived before its command, so an old match can't
    // satisfy a new wait. An offset past the end counts as not found.
    bool receivedHas(const std::string& text, std::size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        return from <= received_.size() && received_.find(text, from) != std::string::npos;
    }
    int count(int code) const {
        int n = 0;
        for (auto& e : events) n += e.code == code;
        return n;
    }
    bool disconnected() const { return count(EV_DISCONNECTED) > 0; }
    // Gives the text of the event recorded just before the newest EV_DISCONNECTED. With three
    // events, the last being EV_DISCONNECTED, i is 2 and the text of events[1] is returned. The
    // loop stops at index 1, so events[i - 1] stays in range; a disconnect that is the very first
    // event therefore also gives "(not ended)".
    std::u16string endText() const {
        for (std::size_t i = events.size(); i-- > 1;) {
            if (events[i].code == EV_DISCONNECTED) return events[i - 1].text;
        }
        return u"(not ended)";
    }
    // Every text event, joined.
    std::u16string texts() const {
        std::u16string all;
        for (auto& e : events) {
            if (e.code == EV_TEXT) all += e.text;
        }
        return all;
    }

    xSessionInfo session;
    ScriptedPrompter prompts;
    std::vector<Event> events;
    std::vector<std::u16string> enteredPasswords;

private:
    // This is the window's half of the output queue: QueueAndWake's bytes are kept here and handed
    // back one string at a time, first in, first out, so typed input keeps its order.
    void handle(xWindowMessage& m) {
        switch (m.id) {
            case WM_CONNECTION_EVENT: events.push_back({static_cast<int>(m.wparam), m.text}); break;
            // The string belongs to the sender of the message, so the queue keeps a copy of it.
            case WM_QUEUE_OUTPUT: outgoing_.push_back(*static_cast<const std::string*>(m.data)); break;
            case WM_TAKE_OUTPUT:
                if (outgoing_.empty()) {
                    // A result of 1 says that nothing is queued and leaves the caller's string
                    // alone; 0 says that the front string was moved into it.
                    m.result = 1;
                } else {
                    *static_cast<std::string*>(m.data) = std::move(outgoing_.front());
                    outgoing_.pop_front();
                    m.result = 0;
                }
                break;
            case WM_PASSWORD_ENTERED: enteredPasswords.push_back(m.text); break;
            default: break;
        }
    }

    xLoopWindowLink link_;
    // Guards received_ and statusLines_, and nothing else in this class.
    std::mutex mutex_;
    std::mutex screen_;
    std::string received_;
    std::deque<std::string> outgoing_;
    std::vector<std::u16string> statusLines_;
};

// What a test varies about a connection. The answers and logins are scripted replies, which are
// copied into the window's prompter before the connection thread starts.
struct Login {
    std::string user = "tester";
    std::string password;
    int kind = KIND_SSH;
    bool ssh2Only = false;
    std::u16string hostKey;  // stored fingerprint before the connection
    std::deque<xAnswer> answers;
    std::deque<ScriptedPrompter::LoginAnswer> logins;
};

class Connection {
public:
    // The selector starts as the requested kind and the handshake may change it, so tests read it
    // afterwards to see which version was chosen. The stored fingerprint and the scripted replies
    // must be in place before Start(), since the thread may ask for them at once.
    Connection(int port, const Login& login) : selector(login.kind) {
        if (!login.hostKey.empty()) StoreHostKeyIn(window.session, login.hostKey);
        window.prompts.answers = login.answers;
        window.prompts.logins = login.logins;
        xConnectParams p;
        p.kind = login.kind;
        p.ssh2Only = login.ssh2Only;
        p.host = u"127.0.0.1";
        p.port = port;
        p.userName = U16(login.user);
        p.password = U16(login.password);
        thread = std::make_unique<xCThread>(window, selector, p);
        thread->Start();
    }
    // A session that is still running is asked to quit, and the window goes on serving messages
    // until the disconnect is recorded or runUntil's 20 seconds are over. The thread is destroyed
    // here, while the window and the selector it was given still exist.
    ~Connection() {
        if (thread && !window.disconnected()) {
            thread->RequestQuit(true);
            window.runUntil([&] { return window.disconnected(); });
        }
        thread.reset();
    }
    // Waits for either outcome, so a refused login returns at once instead of using up the 30
    // seconds. The result depends on EV_CONNECTED alone: a session that connected and has already
    // ended still counts as opened.
    bool opened() {
        window.runUntil([&] { return window.count(EV_CONNECTED) > 0 || window.disconnected(); }, 30000);
        return window.count(EV_CONNECTED) > 0;
    }
    // On a timeout this returns "(not ended)" and fails nothing by itself, so a caller has to
    // compare the text or check disconnected().
    std::u16string ended(int ms = 30000) {
        window.runUntil([&] { return window.disconnected(); }, ms);
        return window.endText();
    }
    void send(const std::string& bytes) { thread->QueueAndWake(bytes); }
    bool waitFor(const std::string& text, std::size_t from = 0, int ms = 20000) {
        return window.runUntil([&] { return window.receivedHas(text, from); }, ms);
    }

    // The order of these members matters: the thread is built from the window and the selector,
    // and members are destroyed in reverse order, so it has to stay last.
    Ssh1Window window;
    std::atomic<int> selector;
    std::unique_ptr<xCThread> thread;
};

Login As(const Ssh1Server& server) {
    Login l;
    l.password = server.password();
    return l;
}

class Ssh1Test : public ::testing::Test {
protected:
    // The settings' defaults are static and shared by all tests in the process. They are cleared
    // and filled again for each test, so that nothing set by an earlier one shows through.
    void SetUp() override {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    }
    void TearDown() override { xSessionInfo::ResetStatics(); }
};

// The server's line, read off the socket as the wrapper does before it hands the socket over.
std::string ReadServerLine(int fd) {
    std::string line;
    char c;
    // One byte is read at a time so that nothing behind the line end is taken from the socket: the
    // server's first packet may follow directly, and the engine has to find it there. The line is
    // cut at 255 characters.
    while (line.size() < 255) {
        pollfd p{fd, POLLIN, 0};
        // Silence for 10 seconds, an error or the end of the stream all stop the reading, and the
        // caller gets what has arrived so far, possibly an empty line.
        if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

// ---- the engine on its own

TEST_F(Ssh1Test, EngineLogsInAfterARefusedPasswordAndNeverBlocksARead) {
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    const int fd = ConnectTcp("127.0.0.1", server.port(), nullptr, 10000);
    ASSERT_GE(fd, 0);
    auto engine = MakeSsh1Engine();
    EXPECT_TRUE(engine->HostKeyHash().empty());
    const std::string line = ReadServerLine(fd);
    EXPECT_EQ(line, "SSH-1.5-TalikoTest");
    // The version line is passed in because it has already been read off the socket; the engine
    // can't read it a second time.
    ASSERT_EQ(engine->Connect(fd, line, "127.0.0.1:" + std::to_string(server.port()), 20000), 0)
        << engine->ErrorText() << server.log();
    EXPECT_EQ(engine->HostKeyHash(), server.lastHostKeySha1());
    // A refusal is -1 and leaves the connection usable: the next call tries the right password on
    // the same engine, with no new Connect.
    EXPECT_EQ(engine->AuthPassword("tester", "not the password"), -1);
    EXPECT_EQ(engine->AuthPassword("tester", server.password()), 0) << server.log();
    EXPECT_GE(engine->OpenShell(), 0);

    // Nothing typed yet and the prompt may or may not be here: a read gives bytes or "would
    // block", never waits.
    const std::string command = "echo TALIKO_$((6*7))\n";
    ASSERT_EQ(engine->Write(command.data(), command.size()), static_cast<long>(command.size()));
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The terminal may echo the typed command, but that echo contains "$((6*7))". Only the shell's
    // own output contains "TALIKO_42", so finding it proves that the command ran.
    while (got.find("TALIKO_42") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        const long n = engine->Read(buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else {
            ASSERT_EQ(n, xSsh1Engine::kWouldBlock) << engine->ErrorText();
            // When a read would block, no decoded bytes may be left inside the engine. Otherwise
            // the poll below would sleep although there was something to show, as the socket knows
            // nothing of bytes already taken from it.
            EXPECT_FALSE(engine->HasBufferedData());
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    EXPECT_NE(got.find("TALIKO_42"), std::string::npos) << got;
    // The engine works on fd but this test opened it, so the engine goes first and the descriptor
    // is closed after it.
    engine.reset();
    ::close(fd);
    const std::string log = server.log();
    ASSERT_NE(log.find("password refused"), std::string::npos) << log;
    // The first and the last match are at the same place, so there is exactly one.
    EXPECT_EQ(log.find("password refused"), log.rfind("password refused"));  // refused once
}

TEST_F(Ssh1Test, EngineRefusesAServerThatSpeaksOnlyProtocol2) {
    // Forced to protocol 1 against an SSH-2 server: refused before anything is sent.
    int sv[2];
    // A socket pair stands in for the server, so that the test holds the far end and can look for
    // bytes the engine may have sent.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto engine = MakeSsh1Engine();
    EXPECT_NE(engine->Connect(sv[0], "SSH-2.0-OpenSSH_9.2", "h:22", 2000), 0);
    EXPECT_NE(engine->ErrorText().find("服务器不支持SSH-1协议"), std::string::npos) << engine->ErrorText();
    char byte;
    // With MSG_DONTWAIT, -1 means that the connection is still open and nothing is waiting. A byte
    // sent by the engine would give 1, and an end it had closed would give 0.
    EXPECT_EQ(::recv(sv[1], &byte, 1, MSG_DONTWAIT), -1);
    ::close(sv[0]);
    ::close(sv[1]);
}

// ---- the whole transport

TEST_F(Ssh1Test, APersonLogsInRunsCommandsAndTheExitIsConfirmed) {
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    Connection c(server.port(), As(server));
    ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << server.log();
    EXPECT_EQ(c.selector.load(), 1);
    EXPECT_EQ(c.window.statusLines(), (std::vector<std::u16string>{u"正在验证用户...", u"用户验证成功..."}));
    // The first connection stores the host key's fingerprint silently.
    EXPECT_EQ(StoredHostKeyOf(c.window.session), HostKeyFingerprint(server.lastHostKeySha1()));
    EXPECT_TRUE(c.window.prompts.seen.empty());

    c.send("echo TALIKO_$((6*7))\n");
    EXPECT_TRUE(c.waitFor("TALIKO_42")) << c.window.received();
    // A resize sends nothing on SSH-1 (the session goes on as before).
    c.thread->RequestResize(120, 40);
    c.send("echo AGAIN_$((7*7))\n");
    EXPECT_TRUE(c.waitFor("AGAIN_49")) << c.window.received();
    c.send("exit 3\n");
    // The shell's exit status of 3 is not reported as an error: a session ended by its shell has
    // an empty end text.
    EXPECT_EQ(c.ended(), u"");
    // The server notes the confirmation when it reads it, which may be after our side has ended.
    for (int i = 0; i < 200 && server.log().find("exit confirmed") == std::string::npos; ++i) {
        // 200 rounds of 50 ms allow the server about 10 seconds to write its note; the check after
        // the loop decides.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(server.log().find("exit confirmed"), std::string::npos) << server.log();
}

TEST_F(Ssh1Test, AServerThatVanishesEndsTheSession) {
    // The server process dies without a word (no exit status, no DISCONNECT): the socket's end is
    // the end of the session, found at once and without spinning.
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    Connection c(server.port(), As(server));
    ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << server.log();
    // The shell joins RE''ADY to READY, while an echo of the typed line still has the quotes, so
    // the wait below can only be met by the command's output.
    c.send("echo RE''ADY\n");
    ASSERT_TRUE(c.waitFor("READY"));
    // The shell's parent is the server process, and signal 9 leaves it no chance to say goodbye.
    c.send("kill -9 $PPID\n");
    c.ended(20000);
    // ended() also returns when its 20 seconds are over, so this is the line that tells an ended
    // session from a hanging one. The end text is left open.
    EXPECT_TRUE(c.window.disconnected());
}

TEST_F(Ssh1Test, PasswordsAreCheckedAndAnEmptyOneIsAskedFor) {
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    struct Case {
        const char* name;
        std::string stored;
        std::deque<ScriptedPrompter::LoginAnswer> prompted;
        bool connects;
    } const cases[] = {
        {"wrong stored password", "wrong", {}, false},
        {"empty password prompted", "", {{true, U16(server.password()), false}}, true},
        {"empty password, prompt cancelled", "", {{false, u"", false}}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Login login = As(server);
        login.password = k.stored;
        login.logins = k.prompted;
        Connection c(server.port(), login);
        EXPECT_EQ(c.opened(), k.connects);
        // The user is asked once when no password is stored and not at all otherwise: a wrong
        // stored password is refused without a second chance at a prompt.
        EXPECT_EQ(c.window.prompts.loginsAsked.size(), k.stored.empty() ? 1u : 0u);
        if (!k.connects) {
            // A refused password and a cancelled prompt end with the same text, so the cancelled
            // case can't be told apart by it.
            EXPECT_EQ(c.ended(), u"\n登录验证错误！-1");
        }
    }
}

TEST_F(Ssh1Test, OutputIsShownWhateverWayTheServerSendsIt) {
    // Several packets in one write, IGNORE and DEBUG between data packets, a packet in one-byte
    // writes: every byte of the answer is shown, without waiting for more traffic.
    struct Case {
        const char* name;
        Ssh1Server::Options options;
    };
    Case cases[3] = {{"several packets in one write", {}}, {"ignore and debug between data", {}},
                     {"one byte at a time", {}}};
    cases[0].options.split = 3;
    cases[1].options.ignore = true;
    cases[1].options.split = 5;
    cases[2].options.bytewise = true;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Ssh1Server server(k.options);
        ASSERT_TRUE(server.ok()) << server.log();
        Connection c(server.port(), As(server));
        ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << server.log();
        c.send("echo TALIKO_$((6*7))_END\n");
        // The pty turns the line end into CR LF, and "$ " is the shell's next prompt. After it the
        // server has nothing more to send until something is typed, so a client that held back the
        // last packet would run into the 15 seconds.
        EXPECT_TRUE(c.waitFor("TALIKO_42_END\r\n$ ", 0, 15000)) << c.window.received();
    }
}

TEST_F(Ssh1Test, ADamagedOrRefusingServerEndsTheSessionWithAText) {
    struct Case {
        const char* name;
        Ssh1Server::Options options;
        std::u16string text;
    };
    Case cases[3] = {{"bad CRC", {}, u"\nSSH-1数据校验错误（CRC不符），连接已断开。"},
                     {"huge length", {}, u"\nSSH-1数据包长度异常（超过256KB），连接已断开。"},
                     {"DISCONNECT", {}, u"\n服务器断开了连接：maintenance window, bye"}};
    cases[0].options.badCrc = true;
    cases[1].options.hugeLength = true;
    cases[2].options.disconnect = "maintenance window, bye";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Ssh1Server server(k.options);
        ASSERT_TRUE(server.ok()) << server.log();
        Connection c(server.port(), As(server));
        // The prompt may already be here when the login ends: then the session ends at once.
        c.ended();
        EXPECT_TRUE(c.window.disconnected());
        const auto status = c.window.statusLines();
        // The login has to succeed first, so that the text checked below comes from the running
        // session and not from a failed handshake.
        EXPECT_EQ(std::count(status.begin(), status.end(), u"用户验证成功..."), 1) << server.log();
        // All text events are searched, joined together, because endText() would give only the one
        // directly before the disconnect.
        EXPECT_NE(c.window.texts().find(k.text), std::u16string::npos) << U8(c.window.texts());
    }
}

TEST_F(Ssh1Test, FiveMegabytesOfOutputArriveIntact) {
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    TempDir dir;
    // "BEGIN-" marks where the file's content starts in the stream. The '-' is not among the
    // characters of PrintableLines, so the marker can't turn up inside the content.
    const std::string content = "BEGIN-" + PrintableLines(5u << 20);
    const std::string file = dir.write("big.txt", content);
    Connection c(server.port(), As(server));
    ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << server.log();
    // Raw output: the pty leaves line ends alone.
    c.send("stty raw -echo; echo RE''ADY\n");
    ASSERT_TRUE(c.waitFor("READY")) << c.window.received();
    // Everything received up to here, the answer READY included, is left out of the searches
    // below.
    const std::size_t from = c.window.received().size();
    c.send("cat " + file + "; echo '#E''ND#'\n");  // '#' never occurs in the content
    // The line end in front of "#END#" is the last byte of the content, so the marker is found
    // only once the whole file has gone by.
    ASSERT_TRUE(c.waitFor("\n#END#", from, 120000));
    const std::string got = c.window.received();
    const std::size_t begin = got.find("BEGIN-", from);
    const std::size_t end = got.find("\n#END#", from);
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(end + 1 - begin, content.size());  // the content's own last line end precedes "#END#"
    // Comparing digests keeps a failure readable: it prints two lines of 64 characters instead of
    // megabytes of text.
    EXPECT_EQ(Sha256Hex(got.substr(begin, end + 1 - begin)), Sha256Hex(content));
}

TEST_F(Ssh1Test, OneMegabyteTypedArrivesIntact) {
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    // The pty stays in its line mode in this test, where Linux holds at most 4096 characters of an
    // unfinished line. Lines of 64 characters stay far below that; one long line would lose bytes.
    const std::string typed = PrintableLines(1u << 20);
    Connection c(server.port(), As(server));
    ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << server.log();
    c.send("stty -echo; echo RE''ADY\n");
    ASSERT_TRUE(c.waitFor("READY")) << c.window.received();
    // head stops after exactly 1048576 bytes, so the far side needs no end-of-file character to
    // finish its sum.
    c.send("head -c " + std::to_string(typed.size()) + " | sha256sum\n");
    // As a paste arrives: in window-sized chunks, all queued at once.
    for (std::size_t at = 0; at < typed.size(); at += 4096) c.send(typed.substr(at, 4096));
    // sha256sum prints the digest, two spaces and "-" for standard input. A single lost, doubled
    // or swapped byte changes the digest, and the wait then times out.
    EXPECT_TRUE(c.waitFor(Sha256Hex(typed) + "  -", 0, 120000)) << c.window.received().substr(0, 2000);
}

// ---- the version chosen

TEST_F(Ssh1Test, TheSessionsProtocolChoosesTheVersion) {
    Ssh1Server ssh1;
    SshServer ssh2;
    ASSERT_TRUE(ssh1.ok()) << ssh1.log();
    ASSERT_TRUE(ssh2.ok()) << ssh2.log();
    const std::u16string refused = U16(sshconnect::kSsh1OnlyServer);
    struct Case {
        const char* name;
        bool againstSsh1;
        int kind;
        // "SSH2" has no kind of its own here: it is KIND_SSH with this switch set, while "SSH1" is
        // a separate kind.
        bool ssh2Only;
        // A connected session leaves 1 or 2 here. When SSH2 is refused by the 1.5 server no
        // version has been chosen, so the selector keeps its starting value KIND_SSH.
        int selector;       // after the handshake
        std::u16string text;  // the end text when it does not connect
    } const cases[] = {
        {"SSH against 1.5", true, KIND_SSH, false, 1, u""},
        {"SSH1 against 1.5", true, KIND_SSH1, false, 1, u""},
        {"SSH2 against 1.5 is refused", true, KIND_SSH, true, KIND_SSH, refused},
        {"SSH against OpenSSH", false, KIND_SSH, false, 2, u""},
        {"SSH2 against OpenSSH", false, KIND_SSH, true, 2, u""},
        {"SSH1 against OpenSSH is refused", false, KIND_SSH1, false, 1, u"服务器不支持SSH-1协议"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Login login;
        if (k.againstSsh1) {
            login = As(ssh1);
        } else {
            login.user = SshServer::TestUser();
            login.password = SshServer::TestPassword();
        }
        login.kind = k.kind;
        login.ssh2Only = k.ssh2Only;
        Connection c(k.againstSsh1 ? ssh1.port() : ssh2.port(), login);
        // An empty text in the table means that the case connects.
        EXPECT_EQ(c.opened(), k.text.empty()) << U8(c.window.endText());
        EXPECT_EQ(c.selector.load(), k.selector);
        if (!k.text.empty()) {
            EXPECT_NE(c.ended().find(k.text), std::u16string::npos) << U8(c.window.endText());
        }
    }
}

TEST_F(Ssh1Test, ASessionSetToSsh2NeverSpeaksProtocol1) {
    // Through the session window: the protocol "SSH2" refuses a 1.5 server before anything is
    // sent, and "SSH1" logs in.
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    for (const std::u16string protocol : {u"SSH2", u"SSH1"}) {
        SCOPED_TRACE(U8(protocol));
        ScriptedPrompter prompter;
        xHeadlessSession window(prompter);
        xSession& session = window.session();
        auto& s = session.settings();
        s.SetValue(u"会话配置/连接配置/协议", protocol);
        s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(server.port()));
        s.SetValue(u"会话配置/连接配置/UserName", u"tester");
        s.SetPassword(U16(server.password()));
        session.Connect();
        // A refused session loses its thread without ever being connected, so both outcomes end
        // the wait early.
        ASSERT_TRUE(window.run(30000, [&] { return session.isConnected() || !session.hasThread(); }));
        if (protocol == u"SSH2") {
            EXPECT_FALSE(session.isConnected());
            EXPECT_NE(window.documentText().find(u"服务器只支持SSH-1协议"), std::u16string::npos)
                << U8(window.documentText());
            // The refusal has to come before our side names itself, so the server's log may hold
            // no line from a client.
            EXPECT_EQ(server.log().find("client line b"), std::string::npos) << server.log();
        } else {
            ASSERT_TRUE(session.isConnected()) << U8(window.documentText());
            session.sendText(u"echo TALIKO_$((6*7))", true);
            EXPECT_TRUE(window.run(15000, [&] { return window.documentText().find(u"TALIKO_42") != std::u16string::npos; }))
                << U8(window.documentText());
            session.Disconnect();
            // The thread has to be gone before this round's window and prompter are destroyed.
            window.run(10000, [&] { return !session.hasThread(); });
        }
    }
}

// ---- the host key

TEST_F(Ssh1Test, AChangedHostKeyIsAskedAboutBeforeThePasswordGoesOut) {
    Ssh1Server::Options options;
    options.newHostKey = true;
    Ssh1Server server(options);
    ASSERT_TRUE(server.ok()) << server.log();
    SshServer ssh2;
    ASSERT_TRUE(ssh2.ok());
    // A fingerprint in the stored form, 40 hex digits for the 20 bytes of a SHA-1, that does not
    // match the server's key.
    const std::u16string old = u"00112233445566778899AABBCCDDEEFF00112233";
    const std::u16string ssh2Key = HostKeyFingerprint(ssh2.hostKeySha1());
    struct Case {
        const char* name;
        std::u16string stored;
        xAnswer answer;
        bool connects;
    } const cases[] = {
        {"changed, the user says no", old, xAnswer::No, false},
        {"changed, the user says yes", old, xAnswer::Yes, true},
        {"an SSH-2 key stored for the host", ssh2Key, xAnswer::No, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Login login = As(server);
        login.hostKey = k.stored;
        login.answers = {k.answer};
        // One server serves all the cases and its log keeps growing. The accepted login of the
        // second case leaves its user in the log, so the third case may only search what was added
        // after this point.
        std::string logBefore = server.log();
        std::unique_ptr<Connection> c;
        c = std::make_unique<Connection>(server.port(), login);
        EXPECT_EQ(c->opened(), k.connects) << U8(c->window.endText());
        const std::u16string current = HostKeyFingerprint(server.lastHostKeySha1());
        // Exactly one question in each case: a changed key is neither let through silently nor
        // asked about twice.
        ASSERT_EQ(c->window.prompts.seen.size(), 1u);
        EXPECT_EQ(c->window.prompts.seen[0].text, kHostKeyChangedQuestion);
        if (k.connects) {
            EXPECT_EQ(StoredHostKeyOf(c->window.session), current);
        } else {
            EXPECT_EQ(c->ended(), u"由于签名不一致，拒绝登录。");
            // Saying no keeps the old fingerprint, so the next connection would ask again; saying
            // yes replaces it with the current one.
            EXPECT_EQ(StoredHostKeyOf(c->window.session), k.stored);
            // The user and the password never went out.
            const std::string log = server.log().substr(logBefore.size());
            EXPECT_EQ(log.find("user"), std::string::npos) << log;
        }
    }
}

TEST_F(Ssh1Test, TheSameHostKeyIsAcceptedSilentlyInAnyCase) {
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    std::u16string stored;
    {
        // The inner scope ends the first connection before the second starts; its window has its
        // own settings, so the fingerprint is carried over by hand.
        Connection first(server.port(), As(server));
        ASSERT_TRUE(first.opened()) << U8(first.window.endText());
        stored = StoredHostKeyOf(first.window.session);
    }
    ASSERT_EQ(stored.size(), 40u);
    for (auto& ch : stored) ch = static_cast<char16_t>(std::tolower(ch));
    Login login = As(server);
    // Lower case and a blank at each end: the comparison has to ignore both, or the user would be
    // asked about a key that has not changed.
    login.hostKey = u" " + stored + u" ";
    Connection second(server.port(), login);
    EXPECT_TRUE(second.opened()) << U8(second.window.endText());
    EXPECT_TRUE(second.window.prompts.seen.empty());
}

// ---- independent peers

// OpenSSH's own SSH-1 client (7.5, Debian's openssh-client-ssh1) logs in to our test server and
// runs a command: the server reads the password as SSH-1 servers do, up to its first zero byte
// (that client pads it with zeros to a multiple of 32 bytes).
TEST_F(Ssh1Test, OpenSshsSsh1ClientLogsInToTheTestServer) {
    if (::access("/usr/bin/ssh1", X_OK) != 0) GTEST_SKIP() << "NOTICE: /usr/bin/ssh1 (openssh-client-ssh1) is not installed";
    Ssh1Server server;
    ASSERT_TRUE(server.ok()) << server.log();
    TempDir dir;
    dir.write("password", server.password());
    // ssh has no option for a password. Without a terminal and with DISPLAY set it runs the
    // SSH_ASKPASS program and takes what that prints, so this script prints the password file.
    const std::string askpass = dir.write("askpass", "#!/bin/sh\ncat '" + dir.path() + "/password'\n");
    ::chmod(askpass.c_str(), 0700);
    // Its single-DES layers of "3des" need OpenSSL's legacy provider.
    const std::string conf = dir.write("openssl.cnf",
                                       "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                                       "default = on\nlegacy = on\n[on]\nactivate = 1\n");
    // setsid takes the client away from the test's terminal, so that it uses the askpass script
    // instead of asking there. The two commands come through standard input, and 2>&1 puts the
    // client's own messages into the output shown on a failure.
    const std::string out = RunCommand(
        "printf 'echo SSH1_$((6*7))\\nexit\\n' | OPENSSL_CONF='" + conf + "' DISPLAY=:0 SSH_ASKPASS='" + askpass +
        "' timeout 60 setsid -w /usr/bin/ssh1 -1 -T -F /dev/null -p " + std::to_string(server.port()) +
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o NumberOfPasswordPrompts=1 "
        "tester@127.0.0.1 2>&1");
    EXPECT_NE(out.find("SSH1_42"), std::string::npos) << out << server.log();
    EXPECT_EQ(server.log().find("password refused"), std::string::npos) << server.log();
}

// Our SSH-1 client against an independent SSH-1 server: login, the host key, output and typed
// input intact both ways, and a clean end.
TEST_F(Ssh1Test, UppityAsAnSsh1Server) {
    UppityServer server(UppityServer::Protocol::Ssh1);
    if (!server.unavailable().empty()) GTEST_SKIP() << "NOTICE: " << server.unavailable();
    Login login;
    login.password = UppityServer::Password();
    Connection c(server.port(), login);
    ASSERT_TRUE(c.opened()) << U8(c.window.endText()) << server.log();
    EXPECT_EQ(c.selector.load(), 1);
    // Only the presence of a fingerprint is checked, as this test has no key hash from the server
    // to compare it with.
    EXPECT_FALSE(StoredHostKeyOf(c.window.session).empty());

    c.send("echo UP_$((6*7))\n");
    ASSERT_TRUE(c.waitFor("UP_42")) << c.window.received();
    TempDir dir;
    const std::string content = "BEGIN-" + PrintableLines(2u << 20);
    const std::string file = dir.write("big.txt", content);
    std::size_t from = c.window.received().size();
    c.send("cat " + file + "; echo '#E''ND#'\n");
    // No stty is sent here, unlike in the test against our own server. The marker and the size
    // check below both rely on this session passing '\n' on unchanged, without a CR in front of
    // it.
    ASSERT_TRUE(c.waitFor("\n#END#", from, 120000));
    std::string got = c.window.received();
    const std::size_t begin = got.find("BEGIN-", from);
    const std::size_t end = got.find("\n#END#", from);
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(end + 1 - begin, content.size());
    EXPECT_EQ(Sha256Hex(got.substr(begin, end + 1 - begin)), Sha256Hex(content));

    const std::string typed = PrintableLines(512u << 10);
    c.send("head -c " + std::to_string(typed.size()) + " | sha256sum\n");
    // The chunks are queued without waiting for the command to start; the session has to keep them
    // in order behind it.
    for (std::size_t at = 0; at < typed.size(); at += 4096) c.send(typed.substr(at, 4096));
    EXPECT_TRUE(c.waitFor(Sha256Hex(typed) + "  -", 0, 120000)) << c.window.received().substr(0, 2000);
    c.send("exit\n");
    // The empty end text shows that the shell's exit was taken as a normal end and not as a lost
    // connection.
    EXPECT_EQ(c.ended(), u"");
}
