// Peers that are slow, stuck or gone: what the user sent is never dropped while the connection
// lives, a stuck write never makes the session deaf to disconnect and close, and a connection that
// dies under a write says so. Telnet over loopback (and busybox telnetd in a network of its own
// with tiny TCP buffers), the serial line over a socat pty pair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "connect/cthread.h"
#include "connect/headless_session.h"
#include "connect/socket.h"
#include "fake_window.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace {

// Text that shows where a loss happened: numbered lines.
std::string Numbered(std::size_t size) {
    std::string data;
    for (int i = 0; data.size() < size; ++i) data += std::to_string(i) + ":ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghij\n";
    return data;
}

// Reads `fd` until `want` bytes came or it closed, serving the window meanwhile.
std::string ReadAll(int fd, std::size_t want, FakeWindow& window, int ms = 30000) {
    std::string out;
    window.runUntil(
        [&] {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
            return out.size() >= want || n == 0;
        },
        ms);
    return out;
}

}  // namespace

// A Telnet session connected to a host that the test plays itself.
class SlowTelnetHost : public ::testing::Test {
protected:
    void SetUp() override {
        thread = std::make_unique<xCThread>(window, selector, TelnetParams(listener.port()));
        thread->Start();
        peer = AcceptServing(listener, window);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(window.runUntil([&] { return window.count(EV_CONNECTED) == 1; }));
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
        thread.reset();
    }
    // The text the session ended with (the thread's result text, sent just before 1027).
    std::u16string endText() const {
        return window.events.size() >= 2 ? window.events[window.events.size() - 2].text : u"<no end>";
    }

    Listener listener;
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    std::unique_ptr<xCThread> thread;
    int peer = -1;
};

TEST_F(SlowTelnetHost, AHostThatReadsLateGetsEverything) {
    // Far more than the socket buffers hold: the write has to wait for the host.
    const std::string data = Numbered(8u << 20);
    window.send(*thread, data);
    window.send(*thread, "END\n");
    window.run(3000);  // the host reads nothing for a while
    ::send(peer, "still there\r\n", 13, MSG_NOSIGNAL);  // and talks meanwhile
    const std::string got = ReadAll(peer, data.size() + 4, window);
    EXPECT_EQ(got.size(), data.size() + 4);
    EXPECT_TRUE(got == data + "END\n");
    EXPECT_TRUE(window.runUntil([&] { return window.received().find("still there") != std::string::npos; }));
    EXPECT_FALSE(window.disconnected());
    thread->RequestQuit();
    EXPECT_TRUE(window.runUntil([&] { return window.disconnected(); }));
}

TEST_F(SlowTelnetHost, DisconnectEndsAWriteToAHostThatNeverReads) {
    window.send(*thread, Numbered(16u << 20));
    window.run(500);  // the write is stuck now
    thread->RequestQuit(true);
    const bool ended = window.runUntil([&] { return window.disconnected(); }, 10000);
    EXPECT_TRUE(ended) << "the connection thread is stuck in its write";
    ::close(peer);  // lets a stuck thread go, so the test ends either way
    peer = -1;
    window.runUntil([&] { return window.disconnected(); }, 10000);
    thread.reset();
    // A user's disconnect is no failure: the session ends without a text.
    EXPECT_EQ(endText(), u"");
}

TEST_F(SlowTelnetHost, AHostThatDiesUnderAWriteEndsTheSessionWithAText) {
    window.send(*thread, Numbered(16u << 20));
    window.run(500);
    // Closing with unread data resets the connection.
    ::close(peer);
    peer = -1;
    ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }, 10000));
    EXPECT_EQ(endText(), u"\n" + ConnectionBrokenText(ECONNRESET) + kWriteFailedText);
}

// A host that resets the connection after the whole paste went into the socket buffers (the
// connection thread is back in its loop, not in a write): the receive error ends the session
// with the reason and, when typed input went down with the connection, says so too.
TEST_F(SlowTelnetHost, AResetAfterThePasteWasWrittenEndsWithTheReason) {
    struct Case {
        const char* name;
        std::size_t paste;
        bool lost;
    } const cases[] = {{"a paste the host read 1000 bytes of", 200000, true}, {"nothing typed", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!thread) SetUp();
        std::string got;
        if (c.paste > 0) {
            window.send(*thread, Numbered(c.paste));
            ASSERT_TRUE(window.runUntil([&] {
                char buf[1000];
                const ssize_t n = ::recv(peer, buf, sizeof buf - got.size(), MSG_DONTWAIT);
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                return got.size() == sizeof buf;
            }));
            window.run(300);  // the rest waits in the buffers, the write has long returned
        }
        const linger abort{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(peer);
        peer = -1;
        ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }, 10000));
        EXPECT_EQ(endText(), u"\n" + ConnectionBrokenText(ECONNRESET) + (c.lost ? kWriteFailedText : u"\n"))
            << U8(endText());
        thread.reset();
        window.events.clear();
    }
}

// busybox telnetd echoes what `cat` receives; with TCP buffers of 4 KB a pasted 120 KB fills
// both directions at once. The paste must arrive whole, and the session must stay able to end.
TEST(SlowPeer, APasteIntoAnEchoingHostWithTinyBuffersArrivesWhole) {
    TempDir dir;
    const std::string target = dir.path() + "/pasted";
    const std::string data = Numbered(120u << 10);
    const int rc = RunInOwnNetwork(
        [&]() -> int {
            for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
                if (!SetKernelValue(name, "4096 4096 4096")) return 10;
            }
            TelnetServer server;
            if (!server.ok()) return 11;
            FakeWindow window;
            std::atomic<int> selector{KIND_TELNET};
            xCThread thread(window, selector, TelnetParams(server.port()));
            thread.Start();
            if (!window.runUntil([&] { return window.received().find("# ") != std::string::npos; }, 10000)) return 12;
            window.send(thread, "cat > " + target + "\n");
            window.run(300);
            window.send(thread, data);
            window.send(thread, "\x04");
            const std::string lastLine = data.substr(data.rfind('\n', data.size() - 2) + 1, 20);
            window.runUntil([&] { return window.received().find(lastLine) != std::string::npos; }, 60000);
            std::fprintf(stderr, "received %zu bytes\n", window.received().size());
            window.send(thread, "echo DO$((1))NE\n");
            if (!window.runUntil([&] { return window.received().find("DO1NE") != std::string::npos; }, 60000)) {
                std::fprintf(stderr, "no prompt after the paste; %zu bytes received\n", window.received().size());
                thread.RequestQuit(true);
                return window.runUntil([&] { return window.disconnected(); }, 10000) ? 13 : 14;
            }
            thread.RequestQuit(true);
            return window.runUntil([&] { return window.disconnected(); }, 10000) ? 0 : 15;
        },
        120000);
    ASSERT_EQ(rc, 0) << "13: the paste stalled; 14: and the session could not even be ended; -2: hung";
    std::ifstream in(target, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str().size(), data.size());
    EXPECT_TRUE(got.str() == data);
}

// A host that echoes each block before it reads the next (as a busy network device does). With
// small TCP buffers, a client that stops reading while it writes leaves both sides waiting.
TEST(SlowPeer, AHostThatEchoesBeforeItReadsOnGetsThePasteWhole) {
    const std::string data = Numbered(256u << 10);
    const int rc = RunInOwnNetwork(
        [&]() -> int {
            for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
                if (!SetKernelValue(name, "4096 4096 4096")) return 10;
            }
            Listener listener;
            std::string hostGot;
            std::thread host([&] {
                const int fd = listener.accept(10000);
                if (fd < 0) return;
                char buf[4096];
                while (hostGot.size() < data.size()) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    hostGot.append(buf, static_cast<std::size_t>(n));
                    for (ssize_t sent = 0; sent < n;) {
                        ssize_t m = ::send(fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                        if (m <= 0) break;
                        sent += m;
                    }
                }
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            });
            int result = 0;
            {
                FakeWindow window;
                std::atomic<int> selector{KIND_TELNET};
                xCThread thread(window, selector, TelnetParams(listener.port()));
                thread.Start();
                if (!window.runUntil([&] { return window.count(EV_CONNECTED) == 1; })) result = 11;
                window.send(thread, data);
                if (!window.runUntil([&] { return window.received().size() >= data.size(); }, 30000)) {
                    std::fprintf(stderr, "echo stalled at %zu of %zu bytes\n", window.received().size(), data.size());
                    result = 12;
                } else if (window.received() != data) {
                    result = 13;
                }
                thread.RequestQuit(true);
                if (!window.runUntil([&] { return window.disconnected(); }, 10000)) result = result ? result : 14;
            }
            host.join();
            if (result == 0 && hostGot != data) result = 15;
            return result;
        },
        90000);
    EXPECT_EQ(rc, 0) << "12: the paste stalled; 14: the session could not be ended; -2: hung";
}

// A serial line whose far end takes nothing for longer than any fixed write limit.
TEST(SlowPeer, ASerialWriteWaitsForTheLine) {
    TempDir dir;
    PtyPair pty(dir.path());
    ASSERT_TRUE(pty.ok());
    xConnectParams p;
    p.kind = KIND_SERIAL;
    p.portName = U16(pty.a());
    p.baud = 9600;
    FakeWindow window;
    std::atomic<int> selector{KIND_SERIAL};
    xCThread thread(window, selector, p);
    thread.Start();
    ASSERT_TRUE(window.runUntil([&] { return window.count(EV_CONNECTED) == 1; }));
    const std::string data = Numbered(60u << 10);
    window.send(thread, data);
    window.run(6500);  // nobody reads the far end meanwhile
    const int far = ::open(pty.b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far, 0);
    std::string got;
    window.runUntil(
        [&] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(far, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            return got.size() >= data.size();
        },
        30000);
    ::close(far);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    thread.RequestQuit();
    EXPECT_TRUE(window.runUntil([&] { return window.disconnected(); }));
}

// A name server that never answers: the resolver would wait about 20 s. A disconnect ends the
// wait at once, and a connection's time limit covers the lookup.
TEST(SlowPeer, ANameLookupThatNeverEndsCanBeInterrupted) {
    TempDir dir;
    const std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n");
    const int rc = RunInOwnNetwork(
        [&]() -> int {
            if (!LayFileOver(resolv, "/etc/resolv.conf")) return 10;
            // Takes the questions and never answers them.
            const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 11;
            using Clock = std::chrono::steady_clock;
            int result = 0;
            {
                const auto start = Clock::now();
                const int fd = ConnectTcp("taliko-test.example", 22, nullptr, 500);
                const auto took = Clock::now() - start;
                if (fd >= 0) return 12;
                if (took > std::chrono::seconds(5)) {
                    std::fprintf(stderr, "the time limit did not cover the lookup\n");
                    result = 13;
                }
            }
            {
                ScriptedPrompter prompter;
                xHeadlessSession window(prompter);
                auto& s = window.session().settings();
                s.SetValue(u"会话配置/连接配置/协议", u"TELNET");
                s.SetValue(u"会话配置/连接配置/IP", u"taliko-test.example");
                s.SetValue(u"会话配置/连接配置/PORT", u"23");
                window.session().Connect();
                window.run(300);
                if (!window.session().hasThread()) return 14;
                window.session().Disconnect();
                if (!window.run(5000, [&] { return !window.session().hasThread(); })) {
                    std::fprintf(stderr, "the disconnect waited for the name lookup\n");
                    result = result ? result : 15;
                }
                window.run(30000, [&] { return !window.session().hasThread(); });
                // The user asked for the end: the terminal says the connection was cancelled.
                const std::u16string text = window.documentText();
                if (text.find(u"已取消连接 ... taliko-test.example:23") == std::u16string::npos ||
                    text.find(u"无法连接") != std::u16string::npos) {
                    std::fprintf(stderr, "the terminal says:\n%s\n", U8(text).c_str());
                    result = result ? result : 16;
                }
            }
            ::close(silent);
            return result;
        },
        120000);
    EXPECT_EQ(rc, 0) << "13: a connection's time limit ignores the lookup; 15: disconnect waits for it; "
                        "16: a cancelled connection is not reported as cancelled";
}
