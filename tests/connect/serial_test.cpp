// The serial transport against a socat pty pair: line settings, both directions, the hand-over
// rules of the reader, and a missing device.
#include "connect/serial_port.h"
#include "connect/serial_speed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "connect/headless_session.h"
#include "fake_window.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace {

// Fields not set here keep the defaults of xConnectParams; tests of the line settings overwrite
// them before opening.
xConnectParams SerialParams(const std::string& device) {
    xConnectParams p;
    p.kind = KIND_SERIAL;
    p.portName = U16(device);
    return p;
}

// A received piece with the time it arrived.
class TimedWindow : public FakeWindow {
public:
    // The piece is stored with its time before the base class adds the bytes to received(). A test
    // that has seen the bytes there therefore finds their piece in `pieces`.
    bool receiveChunk(const char* data, std::size_t length, std::size_t capacity) override {
        {
            std::lock_guard<std::mutex> lock(times);
            pieces.emplace_back(std::string(data, length), std::chrono::steady_clock::now());
        }
        return FakeWindow::receiveChunk(data, length, capacity);
    }
    std::mutex times;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pieces;
};

// The member order matters: the pty pair is made in `dir`, and the thread refers to `window` and
// `selector`, so they come before it and are destroyed after it.
struct SerialRig {
    TempDir dir;
    PtyPair pair{dir.path()};
    TimedWindow window;
    std::atomic<int> selector{KIND_SERIAL};
    std::unique_ptr<xCThread> thread;
    int far = -1;

    // Borrowed from the thread, which owns the port; set by the factory in open().
    xSerialPort* port = nullptr;

    bool open(xConnectParams p) {
        if (!pair.ok()) return false;
        // The test plays the device on this end. O_NOCTTY keeps the pty from becoming the
        // controlling terminal of the test process.
        far = ::open(pair.b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        thread = std::make_unique<xCThread>(window, selector, std::move(p), [this](xCThread& t) {
            auto made = std::make_unique<xSerialPort>(t);
            port = made.get();
            return made;
        });
        thread->Start();
        // A disconnect ends the wait too, so a failed open returns at once instead of using up the
        // time; the second check then makes the result false.
        return window.runUntil([&] { return window.count(EV_CONNECTED) == 1 || window.disconnected(); }) &&
               window.count(EV_CONNECTED) == 1;
    }
    // The window is served until the thread reports its end, and only then is the thread
    // destroyed. There is no thread if open() gave up on the pty pair.
    ~SerialRig() {
        if (thread) {
            thread->RequestQuit(true);
            window.runUntil([&] { return window.disconnected(); });
            thread.reset();
        }
        if (far >= 0) ::close(far);
    }
};

}  // namespace

TEST(SerialPort, SpeedsInRangeAreSetExactly) {
    // Speeds are held between 110 and 921600, so 50 becomes 110 and 2000000 becomes 921600.
    // Uncommon values within the range, such as 31250, are kept and not rounded to a usual one.
    struct Case {
        long asked;
        unsigned got;
    } cases[] = {{50, 110}, {110, 110}, {9600, 9600}, {14400, 14400}, {380400, 380400}, {2000000, 921600},
                 {115200, 115200}, {921600, 921600}, {31250, 31250}};
    for (auto& c : cases) {
        EXPECT_EQ(SerialLineSpeed(c.asked), c.got) << c.asked;
        // What the line itself is set to.
        SerialRig rig;
        xConnectParams p = SerialParams(rig.pair.a());
        p.baud = c.asked;
        ASSERT_TRUE(rig.open(p));
        EXPECT_EQ(rig.port->Line().baud, c.got) << c.asked;
        // The speed belongs to the device and not to one descriptor, so a second descriptor shows
        // what the transport really set.
        const int fd = ::open(rig.pair.a().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(SerialSpeedOf(fd), c.got) << c.asked;
        ::close(fd);
    }
}

TEST(SerialPort, OpensWithTheSessionLineSettings) {
    // A pty keeps the speed, the stop bits and the flow control it is given, but its driver
    // always reports 8 data bits without parity, so those two are checked on what the transport
    // set rather than through stty.
    struct Case {
        long baud;
        int dataBits, parity, stopBits;
        const char* expect[2];  // words stty must report for the program's end
        int lineDataBits, lineParity;
    } cases[] = {
        {50, 9, 0, 1, {"speed 110 baud", "-cstopb"}, 8, 0},
        {19200, 7, 2, 2, {"speed 19200 baud", " cstopb"}, 7, 2},
        {2000000, 8, 1, 3, {"speed 921600 baud", " cstopb"}, 8, 1},
        {9600, 4, 3, 1, {"speed 9600 baud", "-cstopb"}, 5, 3},
        {4800, 8, 4, 1, {"speed 4800 baud", "-cstopb"}, 8, 0},
    };
    // Values out of range are brought to usable ones: 9 data bits become 8, 4 become 5, and parity
    // 4 becomes 0. Stop bits 2 and 3 both turn cstopb on.
    for (auto& c : cases) {
        SerialRig rig;
        xConnectParams p = SerialParams(rig.pair.a());
        p.baud = c.baud;
        p.dataBits = c.dataBits;
        p.parity = c.parity;
        p.stopBits = c.stopBits;
        ASSERT_TRUE(rig.open(p));
        // stty writes "-cstopb" for a setting that is off, so " cstopb" with its space matches
        // only one that is on. The space put in front covers a word at the very start.
        std::string stty = " " + RunCommand("stty -a -F " + rig.pair.a() + " 2>&1");
        for (const char* word : c.expect) EXPECT_NE(stty.find(word), std::string::npos) << word << " in\n" << stty;
        EXPECT_NE(stty.find("-crtscts"), std::string::npos);
        EXPECT_NE(stty.find("-ixon"), std::string::npos);
        ASSERT_NE(rig.port, nullptr);
        EXPECT_EQ(rig.port->Line().dataBits, c.lineDataBits);
        EXPECT_EQ(rig.port->Line().parity, c.lineParity);
    }
}

TEST(SerialPort, BytesFlowBothWays) {
    SerialRig rig;
    ASSERT_TRUE(rig.open(SerialParams(rig.pair.a())));
    rig.window.send(*rig.thread, "show version\r");
    std::string got;
    // Up to 200 rounds of 10 ms, about 2 seconds, for the 13 bytes of the command. The loop must
    // run in between, as the window hands out the queued output there.
    for (int i = 0; i < 200 && got.size() < 13; ++i) {
        rig.window.run(10);
        char buf[64];
        // The far end was opened blocking; without this a read with nothing there would stop the
        // loop that the output depends on.
        fcntl(rig.far, F_SETFL, O_NONBLOCK);
        ssize_t n = ::read(rig.far, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "show version\r");
    ASSERT_EQ(::write(rig.far, "Router#", 7), 7);
    EXPECT_TRUE(rig.window.runUntil([&] { return rig.window.received() == "Router#"; }, 3000)) << rig.window.received();
}

TEST(SerialPort, ReaderHandsOverDuringPauses) {
    SerialRig rig;
    ASSERT_TRUE(rig.open(SerialParams(rig.pair.a())));
    // "AB" then silence arrives on the first idle poll.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(rig.far, "AB", 2), 2);
    ASSERT_TRUE(rig.window.runUntil([&] { return rig.window.received() == "AB"; }, 3000));
    // Measured to the arrival noted in receiveChunk, so the time runUntil takes to notice it does
    // not count.
    auto fast = rig.window.pieces.back().second - start;
    EXPECT_LT(fast, std::chrono::milliseconds(300));

    // A lone 0xB0 waits for a possible second byte: about 60 idle polls of 15 ms.
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(rig.far, "\xB0", 1), 1);
    ASSERT_TRUE(rig.window.runUntil([&] { return rig.window.received() == "AB\xB0"; }, 5000));
    auto slow = rig.window.pieces.back().second - start;
    // 60 polls of 15 ms make about 900 ms; the limit of 700 leaves room for timing differences yet
    // lies far above the quick case.
    EXPECT_GT(slow, std::chrono::milliseconds(700));
    std::printf("serial hand-over: \"AB\" after %lld ms, lone 0xB0 after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fast).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slow).count()));

    // A long burst arrives in pieces of at most 256 bytes.
    std::string burst(1000, 'z');
    ASSERT_EQ(::write(rig.far, burst.data(), burst.size()), 1000);
    // The 3 bytes are "AB" and the lone 0xB0 from before. The 1000 new ones need at least four
    // pieces of 256 or fewer.
    ASSERT_TRUE(rig.window.runUntil([&] { return rig.window.received().size() == 3 + 1000; }, 5000));
    for (auto& [piece, t] : rig.window.pieces) EXPECT_LE(piece.size(), 256u);
}

TEST(SerialPort, AMissingDeviceSaysSo) {
    FakeWindow window;
    std::atomic<int> selector{KIND_SERIAL};
    for (const char* name : {"/dev/taliko-no-such-tty", "COM1"}) {
        // The window is shared by both passes, so the events of the first must go before those of
        // the second are counted.
        window.events.clear();
        xCThread thread(window, selector, SerialParams(name));
        thread.Start();
        ASSERT_TRUE(window.runUntil([&] { return window.disconnected(); }));
        // Just the failure text and the disconnected event: unlike Telnet, a serial line announces
        // no attempt first.
        ASSERT_EQ(window.events.size(), 2u);
        EXPECT_EQ(window.events[0].text, u"\n无法连接:" + U16(name) + u"\n");
    }
}

// A serial line has no host: the connected status names the port instead.
TEST(SerialPort, TheConnectedStatusNamesThePort) {
    TempDir dir;
    PtyPair pair(dir.path());
    ASSERT_TRUE(pair.ok());
    ScriptedPrompter prompter;
    xHeadlessSession window(prompter);
    auto& s = window.session().settings();
    s.SetValue(u"会话配置/连接配置/协议", u"Serial");
    s.SetValue(u"会话配置/连接配置/通信口/名称", U16(pair.a()));
    window.session().Connect();
    ASSERT_TRUE(window.run(10000, [&] { return window.session().isConnected(); }));
    const auto& shown = window.statuses();
    // Searched for in the whole list, since other statuses may come before or after it.
    EXPECT_NE(std::find(shown.begin(), shown.end(), u"已连接 " + U16(pair.a())), shown.end());
    window.session().Disconnect();
    // Waits for the thread to be gone before the window and the pty pair are destroyed.
    EXPECT_TRUE(window.run(10000, [&] { return !window.session().hasThread(); }));
}
