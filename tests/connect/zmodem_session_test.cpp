// ZMODEM inside a session window (headless) against busybox telnetd running lrzsz: the transfer
// runs in the terminal and the terminal carries on afterwards; Ctrl+C cancels; the session setting
// turns detection off; a cut connection keeps the part for a resume with sz -r; bytes damaged on
// the network are sent again; a peer that stops answering ends the transfer in bounded time; a
// script's transfer reports why it failed and a stop cancels it.
#include "connect/headless_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "base/codepage.h"
#include "base/text.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"
#include "support/zmodem_pump.h"
#include "script/script_task.h"

namespace {

namespace fs = std::filesystem;

class ZmodemSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        if (!fs::exists("/usr/bin/sz")) GTEST_SKIP() << "lrzsz is not installed";
        ASSERT_TRUE(server.ok());
        fs::create_directories(local());
        window.zmodemFolder = U16(local());
    }
    void TearDown() override { xSessionInfo::ResetStatics(); }
    std::string local() const { return tmp.path() + "/local"; }

    void Connect(xHeadlessSession& w, int port) {
        auto& s = w.session().settings();
        s.SetValue(u"会话配置/连接配置/协议", u"TELNET");
        s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(port));
        w.session().Connect();
        ASSERT_TRUE(w.run(5000, [&] { return w.session().isConnected(); }));
        w.run(300);
        w.session().sendText(U16("cd " + tmp.path()), true);
    }
    bool WaitScreen(xHeadlessSession& w, const std::u16string& text, int ms = 10000) {
        return w.run(ms, [&] { return w.documentText().find(text) != std::u16string::npos; });
    }
    bool WaitEnded(xHeadlessSession& w, int ms = 60000) {
        return w.run(ms, [&] { return w.zmodemEnded; });
    }
    // The terminal works as before: a command's answer appears.
    void ExpectTerminalCarriesOn(xHeadlessSession& w, const std::string& marker) {
        w.session().sendText(U16("echo " + marker + "_$((20+22))"), true);
        EXPECT_TRUE(WaitScreen(w, U16(marker + "_42"))) << U8(w.documentText());
    }

    TempDir tmp;
    TelnetServer server;
    ScriptedPrompter prompter;
    xHeadlessSession window{prompter};
};

TEST_F(ZmodemSessionTest, ATransferRunsInTheTerminalAndCtrlCCancelsTheNext) {
    const std::string hard = HardBytes(1 << 20);
    tmp.write("hard.bin", hard);
    tmp.write("big.bin", RandomBytes(40 << 20, 1));
    Connect(window, server.port());
    window.session().sendText(u"sz -b hard.bin", true);
    ASSERT_TRUE(WaitEnded(window)) << U8(window.documentText());
    EXPECT_TRUE(window.zmodemOk) << U8(window.zmodemMessage);
    EXPECT_TRUE(tmp.read("local/hard.bin") == hard);
    ExpectTerminalCarriesOn(window, "AFTER");
    const std::u16string screen = window.documentText();
    EXPECT_EQ(screen.find(u"B00"), std::u16string::npos) << U8(screen);
    // Nor the end of sz's last header line (CR, LF with the high bit) and its "OO".
    EXPECT_EQ(screen.find(u'\uFFFD'), std::u16string::npos) << U8(screen);
    EXPECT_EQ(screen.find(u"OO"), std::u16string::npos) << U8(screen);
    EXPECT_NE(screen.find(u"接收完成：1 个文件，共 1048576 字节"), std::u16string::npos) << U8(screen);

    // Ctrl+C typed while a transfer runs cancels it; sz is told and gives up.
    window.zmodemEnded = false;
    uint64_t moved = 0;
    window.onZmodemProgress = [&](const xZmodemProgress& p) { moved = p.transferred; };
    window.session().sendText(u"sz -b big.bin", true);
    ASSERT_TRUE(window.run(30000, [&] { return moved >= (1u << 20); }));
    window.session().sendText(u"\x03", false);
    ASSERT_TRUE(WaitEnded(window, 10000));
    EXPECT_FALSE(window.zmodemOk);
    EXPECT_EQ(window.zmodemMessage.rfind(u"传输已取消", 0), 0u) << U8(window.zmodemMessage);
    EXPECT_FALSE(window.session().zmodemActive());
    EXPECT_TRUE(fs::exists(local() + "/big.bin.part"));
    EXPECT_FALSE(fs::exists(local() + "/big.bin"));
    // What sz still had on its way is dropped (never shown) until it has gone quiet; what is typed
    // meanwhile waits and follows.
    EXPECT_TRUE(window.session().zmodemPresent());
    ExpectTerminalCarriesOn(window, "AGAIN");
    EXPECT_FALSE(window.session().zmodemPresent());
}

TEST_F(ZmodemSessionTest, WithDetectionOffTheStartIsShownAsText) {
    tmp.write("f.txt", "data");
    window.session().settings().SetValue(u"会话配置/ZMODEM/启用", u"否");
    Connect(window, server.port());
    window.session().sendText(u"sz -b f.txt", true);
    EXPECT_TRUE(WaitScreen(window, u"B00000000000000")) << U8(window.documentText());
    EXPECT_EQ(window.zmodemStarts, 0);
    EXPECT_FALSE(fs::exists(local() + "/f.txt"));
    // The user stops sz the usual way: the abort sequence.
    window.session().sendText(u"\x18\x18\x18\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08\x08\x08\x08", false);
    window.run(500);
    ExpectTerminalCarriesOn(window, "PLAIN");
}

TEST_F(ZmodemSessionTest, ACutConnectionKeepsThePartAndSzRResumesIt) {
    const std::string data = RandomBytes(8 << 20, 2);
    tmp.write("big.bin", data);
    {
        // A relay that lets the first 3 MB from the host through and then cuts both ways.
        Relay relay(server.port(), [](int client, int upstream) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            char buf[16384];
            std::size_t fromHost = 0;
            while (fromHost < (3u << 20)) {
                if (::poll(fds, 2, 50) <= 0) continue;
                for (int i = 0; i < 2; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n <= 0) return;
                    if (i == 1) fromHost += static_cast<std::size_t>(n);
                    ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
            }
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(upstream, SHUT_RDWR);
        });
        ScriptedPrompter p;
        xHeadlessSession cut(p);
        cut.zmodemFolder = U16(local());
        Connect(cut, relay.port());
        cut.session().sendText(u"sz -b big.bin", true);
        ASSERT_TRUE(WaitEnded(cut)) << U8(cut.documentText());
        EXPECT_FALSE(cut.zmodemOk);
        EXPECT_EQ(cut.zmodemMessage.rfind(u"连接已断开，传输中止，未完成的文件保留为“big.bin.part”", 0), 0u)
            << U8(cut.zmodemMessage);
        cut.run(5000, [&] { return !cut.session().hasThread(); });
    }
    ASSERT_TRUE(fs::exists(local() + "/big.bin.part"));
    const auto part = fs::file_size(local() + "/big.bin.part");
    EXPECT_GT(part, 0u);
    EXPECT_FALSE(fs::exists(local() + "/big.bin"));

    Connect(window, server.port());
    uint64_t moved = 0;
    window.onZmodemProgress = [&](const xZmodemProgress& p) { moved = p.transferred; };
    window.session().sendText(u"sz -b -r big.bin", true);
    ASSERT_TRUE(WaitEnded(window)) << U8(window.documentText());
    EXPECT_TRUE(window.zmodemOk) << U8(window.zmodemMessage);
    EXPECT_TRUE(tmp.read("local/big.bin") == data);
    EXPECT_EQ(moved, data.size() - part);
    EXPECT_FALSE(fs::exists(local() + "/big.bin.part"));
}

// A relay that flips a bit in every 100001st byte each way (never making or breaking a Telnet
// IAC): what the transfer carries is damaged on the network path. Each damaged frame is asked for
// again (ZRPOS), both when sz sends to us and when we send to rz, and the copies are whole.
TEST_F(ZmodemSessionTest, BytesDamagedOnTheNetworkAreSentAgainBothWays) {
    const std::string data = RandomBytes(3 << 20, 8);
    tmp.write("d.bin", data);
    std::atomic<int> flipped{0};
    uint64_t seen[2] = {0, 0};
    Relay relay(server.port(), nullptr, [&](std::string& piece, bool fromServer) {
        for (char& ch : piece) {
            const auto c = static_cast<unsigned char>(ch);
            if (++seen[fromServer] < 100001 || c == 0xFF || c == (0xFF ^ 0x08)) continue;
            seen[fromServer] = 0;
            ch = static_cast<char>(c ^ 0x08);
            ++flipped;
        }
    });
    ScriptedPrompter p;
    xHeadlessSession w(p);
    w.zmodemFolder = U16(local());
    Connect(w, relay.port());
    w.session().sendText(u"sz -b d.bin", true);
    ASSERT_TRUE(WaitEnded(w, 120000)) << U8(w.documentText());
    EXPECT_TRUE(w.zmodemOk) << U8(w.zmodemMessage);
    EXPECT_GE(flipped.load(), 10);
    EXPECT_TRUE(tmp.read("local/d.bin") == data);

    const int before = flipped;
    fs::create_directories(tmp.path() + "/up");
    w.zmodemEnded = false;
    w.zmodemFiles = {U16(local() + "/d.bin")};
    ASSERT_TRUE(w.run(10000, [&] { return !w.session().zmodemPresent(); }));
    w.session().sendText(u"cd up && rz -b", true);
    ASSERT_TRUE(WaitEnded(w, 120000)) << U8(w.documentText());
    EXPECT_TRUE(w.zmodemOk) << U8(w.zmodemMessage);
    EXPECT_GE(flipped - before, 10);
    EXPECT_TRUE(tmp.read("up/d.bin") == data);
    ExpectTerminalCarriesOn(w, "DAMAGED");
}

// sz that says it will send and then says nothing more (the peer is a printf with a silent cat
// behind it, on a raw terminal like sz's): our requests are repeated, and after the last one the
// transfer ends with a message in bounded time; the terminal then works as before.
TEST_F(ZmodemSessionTest, APeerThatStopsAnsweringEndsTheTransferInBoundedTime) {
    window.session().core().setZmodemTimeouts(1000, 2);
    Connect(window, server.port());
    const auto start = std::chrono::steady_clock::now();
    window.session().sendText(
        u"stty raw -echo; printf '**\\030B00000000000000\\r\\n'; timeout 5 cat >/dev/null; stty -raw echo; echo PEER_$((1+1))_GONE", true);
    ASSERT_TRUE(WaitEnded(window, 20000)) << U8(window.documentText());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(window.zmodemOk);
    EXPECT_EQ(window.zmodemMessage, u"对方在3秒内没有响应，传输中止");
    EXPECT_LT(seconds, 7.0);
    EXPECT_TRUE(WaitScreen(window, u"对方在3秒内没有响应，传输中止"));
    ASSERT_TRUE(WaitScreen(window, u"PEER_2_GONE")) << U8(window.documentText());
    ExpectTerminalCarriesOn(window, "SILENT");
}

// A script's ZMODEM commands: a command that starts no transfer, or one that starts the other
// direction, ends the command with the reason in the comparison register and the console; a
// transfer that works fills the register's flag; a stop cancels a running transfer and keeps the part.
TEST_F(ZmodemSessionTest, AScriptsTransferSaysWhyItFailedAndAStopCancelsIt) {
    tmp.write("small.txt", "config\n");
    tmp.write("big.bin", RandomBytes(40 << 20, 9));
    Connect(window, server.port());
    std::vector<std::u16string> lines;
    xScriptManager scripts(window.session());
    scripts.setConsole([&](const std::u16string& line) { lines.push_back(line); });
    scripts.setZmodemStartWait(2000);
    const std::u16string folder = U16(local());
    auto task = scripts.StartTask(u"ZmodemRecv " + folder + u",echo nothing\niffalse sh 没有开始\n" +
                                  u"ZmodemSend " + U16(tmp.path()) + u"/small.txt,sz -b small.txt\niffalse sh 方向不符\n" +
                                  u"接收文件 " + folder + u",sz -b small.txt\niftrue sh 取回成功");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(window.run(60000, [&] { return task->finished(); }));
    EXPECT_EQ(task->errorCode(), 0) << U8(task->errorMessage());
    const std::u16string n = u"[" + ToDecimal(task->number()) + u"]";
    std::vector<std::u16string> expected = {
        n + u"远端命令没有开始 ZMODEM 传输", n + u"没有开始",
        n + u"远端运行的是 sz（要发来文件），与脚本要求的发送不符，传输已取消", n + u"方向不符",
        n + u"接收完成：1 个文件，共 7 字节", n + u"取回成功", n + u"===脚本结束==="};
    lines.erase(lines.begin());  // the announcement
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(tmp.read("local/small.txt"), "config\n");

    // A stop while the transfer runs cancels it: the part stays, the terminal carries on.
    uint64_t moved = 0;
    window.onZmodemProgress = [&](const xZmodemProgress& p) { moved = p.transferred; };
    lines.clear();
    task = scripts.StartTask(u"ZmodemRecv " + folder + u",sz -b big.bin\nsh 不应运行到这里");
    ASSERT_TRUE(window.run(30000, [&] { return moved >= (1u << 20); })) << U8(window.documentText());
    scripts.StopAll();
    ASSERT_TRUE(window.run(20000, [&] { return task->finished(); }));
    EXPECT_EQ(task->errorCode(), -1);
    EXPECT_EQ(window.zmodemMessage.rfind(u"传输已取消", 0), 0u) << U8(window.zmodemMessage);
    EXPECT_TRUE(fs::exists(local() + "/big.bin.part"));
    EXPECT_FALSE(fs::exists(local() + "/big.bin"));
    for (const auto& line : lines) EXPECT_EQ(line.find(u"不应运行到这里"), std::u16string::npos);
    ASSERT_TRUE(window.run(20000, [&] { return !window.session().zmodemPresent(); }));
    ExpectTerminalCarriesOn(window, "STOPPED");
}

}  // namespace
