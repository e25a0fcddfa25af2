// The connection thread over real TCP peers on loopback: open, events, the send pump, resize,
// quit and teardown, and that nothing leaks over many connections.
#include "connect/cthread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "fake_window.h"
#include "support/peers.h"

namespace {

// Collects bytes until `want` have come, the time is up or the peer is gone, and returns what it
// has by then. One recv takes up to 64 KB, so the result can be longer than `want`. The deadline
// is looked at between polls of 50 ms, so a 20 ms call on a silent peer lasts about 50.
std::string ReadFor(int fd, size_t want, int timeoutMs = 5000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the peer closed, a negative value an error. A closed socket stays
            // readable, so going on would spin until the deadline.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    return out;
}

}  // namespace

TEST(ConnectionThread, TelnetSessionRunsACommandAndEndsOnQuit) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    {
        xCThread thread(window, selector, TelnetParams(server.port()));
        thread.Start();
        ASSERT_TRUE(window.runUntil([&] { return window.count(EV_CONNECTED) == 1; }));
        // The shell works out the product, so TALIKO_42 can come only from the command's output;
        // an echo of the typed line would show $((6*7)).
        window.send(thread, "echo TALIKO_$((6*7))\r\n");
        EXPECT_TRUE(window.runUntil([&] { return window.received().find("TALIKO_42") != std::string::npos; }))
            << window.received();
        thread.RequestQuit();
        ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }));
        // Serves the loop a little longer, so that a second disconnected event, if one were sent,
        // is recorded and fails the count below.
        window.run(100);
    }
    ASSERT_GE(window.events.size(), 4u);
    EXPECT_EQ(window.events[0].code, EV_TEXT);
    EXPECT_EQ(window.events[0].text, u"\n开始连接 ... 127.0.0.1:" + ToDecimal(server.port()) + u"\n");
    EXPECT_EQ(window.events[1].code, EV_CONNECTED);
    // A quit empties the result text, so the session ends with an empty text and one 1027.
    EXPECT_EQ(window.events[window.events.size() - 2].code, EV_TEXT);
    EXPECT_EQ(window.events[window.events.size() - 2].text, u"");
    EXPECT_EQ(window.events.back().code, EV_DISCONNECTED);
    EXPECT_EQ(window.count(EV_DISCONNECTED), 1);
}

TEST(ConnectionThread, ARefusedPortReportsTheHostAndPort) {
    const int port = FreeTcpPort();
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    xCThread thread(window, selector, TelnetParams(port));
    thread.Start();
    ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }));
    ASSERT_EQ(window.events.size(), 3u);
    EXPECT_EQ(window.events[1].text, u"\n无法连接 ... 127.0.0.1:" + ToDecimal(port) + u"\n");
    EXPECT_EQ(window.count(EV_CONNECTED), 0);
}

TEST(ConnectionThread, APeerThatClosesEndsTheConnection) {
    Listener listener;
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    xCThread thread(window, selector, TelnetParams(listener.port()));
    thread.Start();
    int peer = AcceptServing(listener, window);
    ASSERT_GE(peer, 0);
    ::send(peer, "bye\r\n", 5, 0);
    ::close(peer);
    // The received bytes are checked as soon as the disconnected event is seen, so data sent just
    // before the close must be delivered ahead of it.
    ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }));
    EXPECT_EQ(window.received(), "bye\r\n");
    EXPECT_EQ(window.count(EV_CONNECTED), 1);
    EXPECT_EQ(window.count(EV_DISCONNECTED), 1);
}

TEST(ConnectionThread, ABusyScreenLockEndsTheOpenStep) {
    Listener listener;
    FakeWindow window;
    // While the test holds this lock, tryLockScreen fails on any other thread. It is given back
    // before the window goes, since a locked mutex must not be destroyed.
    window.screen.lock();
    std::atomic<int> selector{KIND_TELNET};
    xCThread thread(window, selector, TelnetParams(listener.port()));
    thread.Start();
    ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }));
    window.screen.unlock();
    ASSERT_EQ(window.events.size(), 2u);
    EXPECT_EQ(window.events[0].text, u"退出连接!");
    EXPECT_EQ(listener.accept(100), -1);  // nothing was opened
}

TEST(ConnectionThread, ResizeQueuesTheWindowSizeReportInOrder) {
    // The length is given because the report holds zero bytes, at which a plain literal would end.
    // Each size is two bytes, high byte first: 80 is 00 50 and 24 is 00 18. In the 13-byte report
    // below, 255 is 00 FF with the FF sent twice, and 300 is 01 2C.
    EXPECT_EQ(xCThread::WindowSizeReport(80, 24), std::string("\xFF\xFB\x1F\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0", 12));
    // 255 inside the size is doubled.
    EXPECT_EQ(xCThread::WindowSizeReport(255, 300),
              std::string("\xFF\xFB\x1F\xFF\xFA\x1F\x00\xFF\xFF\x01\x2C\xFF\xF0", 13));

    Listener listener;
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    xCThread thread(window, selector, TelnetParams(listener.port()));
    thread.Start();
    int peer = AcceptServing(listener, window);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(window.runUntil([&] { return window.count(EV_CONNECTED) == 1; }));
    window.send(thread, "before;");
    thread.RequestResize(20, 5);  // clamped to 32 x 10
    std::string got;
    // The thread takes its output from the window, which answers in the loop served here. So the
    // socket is read in short slices inside the condition; one long read would hold up the very
    // bytes it waits for. "before;" is 7 bytes and the report 12.
    window.runUntil([&] {
        got += ReadFor(peer, 1, 20);
        return got.size() >= 7 + 12;
    });
    window.send(thread, "after");
    window.runUntil([&] {
        got += ReadFor(peer, 1, 20);
        return got.size() >= 7 + 12 + 5;
    });
    EXPECT_EQ(got, "before;" + xCThread::WindowSizeReport(32, 10) + "after");
    thread.RequestResize(600, 400);
    window.runUntil([&] {
        got += ReadFor(peer, 1, 20);
        return got.size() >= 7 + 12 + 5 + 12;
    });
    // The first 24 bytes are the 7 + 12 + 5 already checked. 600 x 400 is cut to 500 x 300, which
    // is 01 F4 and 01 2C: no byte is doubled, so this report is 12 bytes too.
    EXPECT_EQ(got.substr(24), xCThread::WindowSizeReport(500, 300));
    ::close(peer);
    window.runUntil([&] { return window.disconnected(); });
}

TEST(ConnectionThread, OutputQueuedWhileWritingIsWrittenInOrder) {
    Listener listener;
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    xCThread thread(window, selector, TelnetParams(listener.port()));
    thread.Start();
    int peer = AcceptServing(listener, window);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(window.runUntil([&] { return window.count(EV_CONNECTED) == 1; }));
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        // The number and the changing length make a lost, repeated or swapped chunk show up in the
        // whole text. Chunk 2 is "<2xx>"; all 2000 come to about 300 KB.
        std::string chunk = "<" + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x') + ">";
        expected += chunk;
        window.send(thread, chunk);
        // Serving the loop now and then lets writing start while later chunks are still to be
        // queued, which is the case under test.
        if (i % 50 == 0) window.run(1);
    }
    std::string got;
    window.runUntil([&] {
        got += ReadFor(peer, 1, 10);
        return got.size() >= expected.size();
    }, 20000);
    // Compared with == so that a failure prints two sizes rather than both long texts.
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
    ::close(peer);
    window.runUntil([&] { return window.disconnected(); });
}


TEST(ConnectionThread, AQuitDuringTheOpenStepFailsItAtItsEnd) {
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    std::atomic<bool> release{false};
    // The factory supplies a WaitingTransport, so port 1 is not dialled. That transport refers to
    // `release`, which is declared before the thread so that it outlives it.
    xCThread thread(window, selector, TelnetParams(1),
                    [&](xCThread&) { return std::make_unique<WaitingTransport>(release); });
    thread.Start();
    while (!thread.IsOpening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread.RequestQuit();
    window.run(50);
    EXPECT_FALSE(window.disconnected());  // the open step runs on
    // Open has no time limit of its own and returns only now, with success; the earlier quit must
    // still win over it.
    release = true;
    ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }));
    EXPECT_EQ(window.count(EV_CONNECTED), 0);
    EXPECT_EQ(window.count(EV_DISCONNECTED), 1);
}

TEST(ConnectionThread, TwoHundredConnectionsLeakNoDescriptorOrThread) {
    Listener listener;
    std::atomic<bool> stop{false};
    // Closes each connection as soon as it is accepted, so a round may find itself connected,
    // already ended or both. The 50 ms limit lets the loop notice `stop`.
    std::thread acceptor([&] {
        while (!stop) {
            int fd = listener.accept(50);
            if (fd >= 0) ::close(fd);
        }
    });
    // One round first, so lazily created process-wide descriptors do not count.
    auto round = [&] {
        FakeWindow window;
        std::atomic<int> selector{KIND_TELNET};
        auto thread = std::make_unique<xCThread>(window, selector, TelnetParams(listener.port()));
        thread->Start();
        window.runUntil([&] { return window.disconnected() || window.count(EV_CONNECTED) == 1; });
        thread->RequestQuit(true);
        window.runUntil([&] { return window.disconnected(); });
        thread.reset();
    };
    round();
    // The listener and the acceptor thread exist at this count and at the last one, so they cancel
    // out.
    const int fds = OpenDescriptorCount();
    const int threads = ThreadCount();
    for (int i = 0; i < 200; ++i) round();
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(ThreadCount(), threads);
    // Stopped only after the counts, because the baseline includes the acceptor. The join is
    // needed: destroying a joinable std::thread ends the program.
    stop = true;
    acceptor.join();
}

TEST(ConnectionThread, DestroyingTheThreadWhileConnectedJoinsIt) {
    Listener listener;
    FakeWindow window;
    std::atomic<int> selector{KIND_TELNET};
    auto thread = std::make_unique<xCThread>(window, selector, TelnetParams(listener.port()));
    thread->Start();
    int peer = AcceptServing(listener, window);
    ASSERT_TRUE(window.runUntil([&] { return window.count(EV_CONNECTED) == 1; }));
    window.link().post({});  // keep something queued
    // From here on no one serves the loop, as this thread goes into the destructor. A connection
    // thread that waited for an answer would make the join hang.
    static_cast<xLoopWindowLink&>(window.link()).close();
    thread.reset();  // quits and joins; nothing it sends waits for the closed link
    ::close(peer);
    SUCCEED();
}

namespace {

// A transport on one end of a socket pair whose read fails: when the test writes to the other end,
// its ReadReady first lets the user type (as a window does while a block is being read), when
// asked, and then reports the connection dead with a reason.
class DyingTransport : public ConnectionTransport {
public:
    // The connection thread watches fds_[0] and the test keeps fds_[1]; a byte written there makes
    // the first end readable.
    DyingTransport(xCThread& thread, bool typeDuringRead) : thread_(thread), typeDuringRead_(typeDuringRead) {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    }
    ~DyingTransport() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    OpenResult Open() override { return {true, u""}; }
    std::size_t Write(const char*, std::size_t n) override { return n; }
    // The input is queued before false is returned, so it is already waiting when the thread
    // learns that the connection is dead.
    bool ReadReady() override {
        if (typeDuringRead_) thread_.QueueAndWake("typed while reading\r");
        return false;
    }
    void Resize(int, int) override {}
    void Close() override {}
    int PollDescriptor() const override { return fds_[0]; }
    std::u16string EndReason() const override { return u"连接已断开：服务器关闭了连接（-43）"; }
    int peer() const { return fds_[1]; }

private:
    xCThread& thread_;
    bool typeDuringRead_;
    int fds_[2] = {-1, -1};
};

}  // namespace

// A connection that dies under a read says why, in the terminal's last words and in its
// disconnected event, and, when typed input was still waiting, that it was not sent.
TEST(ConnectionThread, AReadThatFailsSaysWhyAndWhetherInputWasLost) {
    for (bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "input waiting" : "nothing waiting");
        FakeWindow window;
        std::atomic<int> selector{KIND_TELNET};
        // Borrowed from the thread, which owns the transport. It is read only after the connected
        // event, when the factory has long run.
        DyingTransport* transport = nullptr;
        xCThread thread(window, selector, TelnetParams(1), [&](xCThread& t) {
            auto made = std::make_unique<DyingTransport>(t, typed);
            transport = made.get();
            return made;
        });
        thread.Start();
        ASSERT_TRUE(window.runUntil([&] { return window.count(EV_CONNECTED) == 1; }));
        ASSERT_EQ(::write(transport->peer(), "x", 1), 1);
        ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }));
        ASSERT_GE(window.events.size(), 2u);
        const auto& end = window.events[window.events.size() - 2];
        EXPECT_EQ(end.code, EV_TEXT);
        // With nothing waiting, the reason stands on a line of its own; with input waiting,
        // kWriteFailedText follows it in place of the line break. The disconnected event carries
        // the bare reason both times.
        EXPECT_EQ(end.text, u"\n连接已断开：服务器关闭了连接（-43）" + (typed ? kWriteFailedText : u"\n"));
        EXPECT_EQ(window.events.back().text, u"连接已断开：服务器关闭了连接（-43）");
        // The rest of the input is not kept for a later connection.
        EXPECT_TRUE(window.outgoing.empty());
    }
}
