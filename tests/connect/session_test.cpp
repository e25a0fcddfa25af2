// The session window's connection side, headless, against busybox telnetd and loopback sockets:
// the connect dispatch, events, status texts, title, disconnect, reconnect and close.
#include "connect/headless_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"
#include "fake_window.h"
#include "support/peers.h"
#include "sessions/session_tree.h"
#include "settings/settings_pane.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace {

// Connects a session inside a headless window to local servers, then compares what the window
// recorded with what is expected: status texts, terminal text, title, and requests to close or to
// open the options. A test fills the settings, calls the session's command and then lets the
// window run until a condition holds or time is up. The connection has a thread of its own, so its
// progress has to be waited for, not read straight after the call.
class SessionTest : public ::testing::Test {
protected:
    // xSessionInfo keeps static state that outlives a fixture, so it is reset on both sides of a
    // test: no test inherits it and none leaves it behind.
    void SetUp() override { xSessionInfo::ResetStatics(); }
    void TearDown() override { xSessionInfo::ResetStatics(); }

    // Stores the protocol exactly as given, so a test can hand the dispatch odd case or blanks.
    // The port is stored as decimal text. The session name is fixed because the title checks
    // expect it: "+测试会话*" while connected, "-测试会话*" after the end.
    void Configure(const std::u16string& protocol, const std::u16string& host, int port) {
        auto& s = window.session().settings();
        s.SetValue(u"会话配置/连接配置/协议", protocol);
        s.SetValue(u"会话配置/连接配置/IP", host);
        s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(port));
        s.SetValue(u"会话配置/连接配置/会话名称", u"测试会话");
    }
    // Returns as soon as the condition holds, or false once `ms` has passed, so the limit costs
    // time only when a test fails.
    bool WaitConnected(int ms = 5000) {
        return window.run(ms, [&] { return window.session().isConnected(); });
    }
    // Searches the whole terminal text, so text that is already there satisfies it at once, the
    // echo of a typed command included. Wait for something that only the answer can contain.
    bool WaitScreen(const std::u16string& text, int ms = 5000) {
        return window.run(ms, [&] { return window.documentText().find(text) != std::u16string::npos; });
    }
    bool WaitNoThread(int ms = 5000) {
        return window.run(ms, [&] { return !window.session().hasThread(); });
    }
    // The statuses shown since `from`, in order, without the "a chunk is being received" ones
    // that data arriving meanwhile adds.
    std::vector<std::u16string> StatusesFrom(size_t from) {
        std::vector<std::u16string> out;
        // `from` is the size of the list taken before an action, which makes it the index of the
        // first status shown after it.
        for (size_t i = from; i < window.statuses().size(); ++i) {
            if (window.statuses()[i] != xSessionWindowCore::kReceivingStatus) out.push_back(window.statuses()[i]);
        }
        return out;
    }
    // Looks through every status since the window was made, so a text from an earlier connection
    // matches too. Where order or recency matters, use a mark with StatusesFrom.
    bool Shown(const std::u16string& status) {
        auto& s = window.statuses();
        return std::find(s.begin(), s.end(), status) != s.end();
    }

    // Must stay declared before the window, which is built with a reference to it: members are
    // built in this order and destroyed in reverse.
    ScriptedPrompter prompter;
    xHeadlessSession window{prompter};
};

}  // namespace

TEST_F(SessionTest, TelnetReachesAShellThroughTheNegotiation) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    Configure(u"TELNET", u"127.0.0.1", server.port());
    window.session().Connect();
    ASSERT_TRUE(WaitConnected());
    window.run(300);  // the window's loop answers the server's negotiation on its 50 ms timer
    EXPECT_EQ(window.session().variable(u"$Connected"), u"1");
    EXPECT_EQ(window.session().variable(u"$IP"), u"127.0.0.1");
    EXPECT_EQ(window.session().variable(u"$Port"), ToDecimal(server.port()));
    EXPECT_TRUE(Shown(u"已连接 127.0.0.1"));
    EXPECT_EQ(window.title(), u"+测试会话*");
    // The typed line contains "TALIKO_$((6*7))"; "TALIKO_42" appears only when the shell has
    // worked it out. The echo of the input therefore cannot pass the check.
    window.session().sendText(u"echo TALIKO_$((6*7))", true);
    EXPECT_TRUE(WaitScreen(u"TALIKO_42")) << U8(window.documentText());

    // A resize with negotiation on reaches the shell's terminal size.
    xWindowMessage resize;
    resize.id = WM_SCREEN_SIZE_CHANGED;
    // The message carries columns in wparam and lines in lparam. `stty size` prints lines first,
    // so 100 and 40 come back as "40 100".
    resize.wparam = 100;
    resize.lparam = 40;
    window.session().handleMessage(resize);
    EXPECT_EQ(window.session().variable(u"$ScreenWidth"), u"100");
    // The variable changes within the call, but the new size still has to travel to the host.
    // Asking the shell at once could read the old size.
    window.run(300);
    window.session().sendText(u"stty size", true);
    EXPECT_TRUE(WaitScreen(u"40 100")) << U8(window.documentText());

    // Taken just before the disconnect, so the comparison below covers the whole ending and
    // nothing from the connect. An additional or missing status fails it as much as a wrong order.
    size_t mark = window.statuses().size();
    window.session().Disconnect();
    ASSERT_TRUE(WaitNoThread());
    auto after = StatusesFrom(mark);
    std::vector<std::u16string> expected = {u"请求断开...", u"释放会话连接线程...", u"连接已断开..."};
    EXPECT_EQ(after, expected);
    EXPECT_EQ(window.session().variable(u"$Connected"), u"0");
    EXPECT_EQ(window.title(), u"-测试会话*");
}

// A host whose option requests and greeting reach the window in one read: the answers, the
// window size among them, still reach it.
TEST_F(SessionTest, TheHostKnowsTheWindowSizeWhenNegotiationAndGreetingComeTogether) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    // A relay that holds the server's first 300 ms of output and passes it on in one write.
    Relay relay(server.port(), [](int client, int upstream) {
        std::string first;
        // The steady clock is immune to changes of the system time. Each poll waits 10 ms at most,
        // so the loop ends close to the deadline even if the server falls silent.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        char buf[16384];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{upstream, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
                // When the server closes or the read fails, the relay stops gathering early and
                // still passes on what it has.
                if (n <= 0) break;
                first.append(buf, static_cast<size_t>(n));
            }
        }
        ::send(client, first.data(), first.size(), MSG_NOSIGNAL);
    });
    // The session connects to the relay's port, not the server's; otherwise the output would
    // arrive in pieces as usual.
    Configure(u"TELNET", u"127.0.0.1", relay.port());
    window.session().Connect();
    ASSERT_TRUE(WaitConnected());
    // The prompt shows that the held block has arrived and that the shell is ready for a command.
    ASSERT_TRUE(WaitScreen(u"# "));
    window.run(200);
    window.session().sendText(u"echo SIZE=$(stty size)", true);
    const auto& screen = window.session().core().screen();
    // The expected size comes from the session's own screen, lines before columns as `stty size`
    // prints them. The typed command holds "SIZE=$(", so its echo does not match.
    const std::u16string expected = u"SIZE=" + ToDecimal(screen.rows()) + u" " + ToDecimal(screen.cols());
    EXPECT_TRUE(WaitScreen(expected)) << U8(window.documentText());
    window.session().Disconnect();
    WaitNoThread();
}

TEST_F(SessionTest, ARefusedPortAndAClosingServerEndWithDisconnected) {
    const int refused = FreeTcpPort();
    Configure(u"TELNET", u"127.0.0.1", refused);
    window.session().Connect();
    // A refused connection never becomes connected, so the end of the thread is the thing to wait
    // for.
    ASSERT_TRUE(WaitNoThread());
    // The status is compared exactly, with its line breaks. The terminal is searched for the text
    // alone, because there the breaks become separate lines.
    const std::u16string failure = u"\n无法连接 ... 127.0.0.1:" + ToDecimal(refused) + u"\n";
    EXPECT_TRUE(Shown(failure));
    EXPECT_NE(window.documentText().find(u"无法连接 ... 127.0.0.1:" + ToDecimal(refused)), std::u16string::npos);
    EXPECT_EQ(window.statuses().back(), u"连接已断开...");

    // A server that accepts and closes at once.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system choose a free one. getsockname writes the choice
    // back into `a`, where the Configure call below reads it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ::listen(listener, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread closer([&] {
        pollfd p{listener, POLLIN, 0};
        // The poll is limited to 5 seconds, so this thread ends by itself even if nobody connects.
        // An accepted socket is closed at once, without a byte sent.
        if (::poll(&p, 1, 5000) > 0) ::close(::accept(listener, nullptr, nullptr));
    });
    Configure(u"TELNET", u"127.0.0.1", ntohs(a.sin_port));
    // The refused attempt above already left "连接已断开..." in the list, so the final check must look
    // only at what follows.
    size_t mark = window.statuses().size();
    window.session().Connect();
    // The connected state may be over before the window looks, so the lasting status stands for
    // it. The missing thread then shows that the connection has also ended.
    ASSERT_TRUE(window.run(5000, [&] { return Shown(u"已连接 127.0.0.1") && !window.session().hasThread(); }));
    closer.join();
    ::close(listener);
    auto after = StatusesFrom(mark);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), u"连接已断开...");
}

TEST_F(SessionTest, TheDispatchChecksHostProtocolAndState) {
    // No host: the options open instead, except for a serial session.
    Configure(u"TELNET", u"", 23);
    window.session().Connect();
    EXPECT_TRUE(window.optionsAsked());
    EXPECT_FALSE(window.session().hasThread());
    // The protocol in lower case and an empty host: the serial session still passes the host check
    // and starts a thread.
    Configure(u"serial", u"", 0);
    window.session().settings().SetValue(u"会话配置/连接配置/通信口/名称", u"/dev/taliko-missing");
    window.session().Connect();
    // True straight after Connect, before the window has run, even though the device cannot be
    // opened. The failure is reported afterwards, while the window runs.
    EXPECT_TRUE(window.session().hasThread());
    ASSERT_TRUE(WaitNoThread());
    EXPECT_NE(window.documentText().find(u"无法连接:/dev/taliko-missing"), std::u16string::npos);

    // An unknown protocol is refused in the terminal.
    Configure(u"RLOGIN", u"h", 513);
    window.session().Connect();
    // The refusal happens inside Connect itself, so there is nothing to wait for.
    EXPECT_FALSE(window.session().hasThread());
    EXPECT_NE(window.documentText().find(u"暂不支持：RLOGIN方式！"), std::u16string::npos);

    // " ssh " is read upper-cased and trimmed; the connection fails on a refused port here.
    const int refused = FreeTcpPort();
    Configure(u" ssh ", u"127.0.0.1", refused);
    window.session().Connect();
    EXPECT_EQ(window.session().keptKind(), KIND_SSH);
    WaitNoThread();
}

TEST_F(SessionTest, ReconnectDisconnectsThenConnectsAgain) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    Configure(u"TELNET", u"127.0.0.1", server.port());
    window.session().Connect();
    ASSERT_TRUE(WaitConnected());
    size_t mark = window.statuses().size();
    window.session().Reconnect();
    // isConnected alone could still be true for the old connection. The reconnecting status comes
    // after its end, so both together mean the second connection.
    ASSERT_TRUE(window.run(5000, [&] { return Shown(u"正在重新连接...") && window.session().isConnected(); }));
    auto after = StatusesFrom(mark);
    // Later statuses depend on timing, so the first seven are compared. The min keeps the range
    // inside a shorter list, which then fails the comparison instead of being read past its end.
    std::vector<std::u16string> head(after.begin(), after.begin() + std::min<size_t>(after.size(), 7));
    // "请求连接..." belongs to the connect command; the reconnect runs the dispatch alone.
    std::vector<std::u16string> expected = {u"请求重新连接...", u"请求断开...", u"释放会话连接线程...", u"连接已断开...",
                                            u"正在重新连接...", u"会话初始化...", u"开始连接..."};
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(window.session().isConnected());
    // The connection's own text lands before the host's first bytes, on connect and on reconnect.
    // (The first connection's prompt is on the screen already: wait for the second opening.)
    const std::u16string opening = u"开始连接 ... 127.0.0.1:" + ToDecimal(server.port());
    ASSERT_TRUE(window.run(10000, [&] {
        const std::u16string d = window.documentText();
        const size_t l = d.rfind(opening);
        // Different first and last positions prove that there are two openings. With just one,
        // rfind and find give the same index and the wait goes on.
        return l != std::u16string::npos && l != d.find(opening) && d.find(u"# ", l) != std::u16string::npos;
    })) << U8(window.documentText());
    const std::u16string doc = window.documentText();
    const size_t first = doc.find(opening), last = doc.rfind(opening);
    ASSERT_NE(first, std::u16string::npos) << U8(doc);
    EXPECT_NE(first, last) << U8(doc);
    // The wait above made sure that a prompt exists. Without it find would return npos, the
    // largest value, and this comparison would pass for nothing.
    EXPECT_LT(first, doc.find(u"# ")) << U8(doc);
    EXPECT_NE(doc.find(u"# ", last), std::u16string::npos) << U8(doc);
    window.session().Disconnect();
    WaitNoThread();
}

TEST_F(SessionTest, ReconnectWhileOpeningDoesNothing) {
    std::atomic<bool> release{false};
    // The transport stays in its opening phase until `release` is set, which holds the session in
    // that state for as long as needed. It refers to a local variable, so the thread must be gone
    // before the test returns.
    window.session().setTransportFactory([&](xCThread&) { return std::make_unique<WaitingTransport>(release); });
    Configure(u"TELNET", u"h", 23);
    window.session().Connect();
    while (!window.session().thread()->IsOpening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t mark = window.statuses().size();
    window.session().Reconnect();
    // Compared without running the window: the request is noted, but no disconnect status follows.
    EXPECT_EQ(StatusesFrom(mark), std::vector<std::u16string>{u"请求重新连接..."});
    release = true;
    // The opening that was under way still succeeds, so the ignored reconnect did not disturb it.
    ASSERT_TRUE(WaitConnected());
    window.session().Disconnect();
    ASSERT_TRUE(WaitNoThread());
    EXPECT_EQ(window.statuses().back(), u"连接已断开...");
}

TEST_F(SessionTest, ClosingWhileConnectedClosesOnTheDisconnectedEvent) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    Configure(u"TELNET", u"127.0.0.1", server.port());
    EXPECT_TRUE(window.session().RequestClose());  // not connected: closes at once
    window.session().Connect();
    ASSERT_TRUE(WaitConnected());
    // False means that closing is put off: the session starts to disconnect, and the window is
    // asked to close once the connection has ended. That is why closeAsked is still false on the
    // next line.
    EXPECT_FALSE(window.session().RequestClose());
    EXPECT_FALSE(window.closeAsked());
    ASSERT_TRUE(window.run(5000, [&] { return window.closeAsked(); }));
    EXPECT_EQ(window.statuses().back(), u"正在关闭会话...");
    EXPECT_FALSE(window.session().hasThread());
}

TEST_F(SessionTest, EventCodeZeroIsAnError) {
    xWindowMessage m;
    m.id = WM_CONNECTION_EVENT;
    m.wparam = EV_FORGOTTEN;
    window.session().handleMessage(m);
    EXPECT_EQ(prompter.last(), u"不应出现此提示！");
    // A code with no meaning of its own, but with a text: the text goes to the status unchanged
    // and to the terminal.
    m.wparam = 4242;
    m.text = u"\n某条消息\n";
    window.session().handleMessage(m);
    EXPECT_EQ(window.session().statusText(), u"\n某条消息\n");
    EXPECT_NE(window.documentText().find(u"某条消息"), std::u16string::npos);
}

TEST_F(SessionTest, TheModifiedStateFollowsTheCloseConfirmation) {
    auto& s = window.session().settings();
    // Setting a value marks the settings as modified, so the mark is cleared after each change.
    // What documentModified returns then depends on the close option alone. Nothing is connected
    // here, so "已连接时确认" gives false.
    s.SetModified(false);
    s.SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
    s.SetModified(false);
    EXPECT_FALSE(window.session().documentModified());
    s.SetValue(u"会话配置/选项/关闭前确认", u"关闭前确认");
    s.SetModified(false);
    EXPECT_TRUE(window.session().documentModified());
    s.SetValue(u"会话配置/选项/关闭前确认", u"已连接时确认");
    s.SetModified(false);
    EXPECT_FALSE(window.session().documentModified());
}

namespace {

// A session window saving into a session tree in a temporary folder.
class SessionSaveTest : public SessionTest {
protected:
    // The order matters: the tree needs the root path, and the services are registered last, when
    // the prompter and the tree they point to both exist.
    void SetUp() override {
        SessionTest::SetUp();
        root = tmp.upath() + u"/Taliko文件";
        tree = std::make_unique<xSessionFolderTree>(root, prompter);
        ASSERT_TRUE(MakeFolders(root + u"/会话"));
        SetSettingsServices({&prompter, tree.get()});
    }
    void TearDown() override {
        // The services hold plain pointers to this fixture's prompter and tree, so they are
        // cleared before those objects are destroyed.
        SetSettingsServices({});
        SessionTest::TearDown();
    }
    std::u16string Path(const std::u16string& name) const { return root + u"/会话/" + name + u".XML"; }
    // Writes the text as GBK, loads it and clears the modified mark, as if the user had just
    // opened the file. It returns a value, so it uses EXPECT: the ASSERT macros need a void
    // function.
    std::u16string Open(const std::u16string& name, const std::u16string& gbkText) {
        EXPECT_TRUE(WriteFileAtomically(Path(name), ToGbk(gbkText)));
        EXPECT_TRUE(window.session().settings().LoadSessionFile(Path(name)));
        window.session().settings().SetModified(false);
        return Path(name);
    }
    std::string Bytes(const std::u16string& path) const {
        std::string out;
        ReadWholeFile(path, out);
        return out;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(U8(root + u"/会话"))) names.push_back(e.path().filename());
        // The order of a directory listing is not specified, so the names are sorted to make the
        // comparisons stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before the tree, so the folder is removed only after the tree is destroyed.
    TempDir tmp;
    std::u16string root;
    std::unique_ptr<xSessionFolderTree> tree;
};

}  // namespace

TEST_F(SessionSaveTest, AnOpenedFileIsSavedInPlaceAndACopyOnlyUnderANewName) {
    xSession& session = window.session();
    Open(u"cc2", u"<会话配置><连接配置><IP>h</IP></连接配置></会话配置>");
    EXPECT_EQ(session.settings().BaseName(), u"cc2");
    // Two rounds, because the second save starts from a session that has already been saved once:
    // it must again update cc2.XML and not create another file.
    for (const char16_t* value : {u"first", u"second"}) {
        session.settings().SetValue(u"会话配置/X", value);
        const size_t from = window.statuses().size();
        auto r = session.SaveSettings();
        ASSERT_TRUE(r.ok) << U8(r.message);
        EXPECT_EQ(StatusesFrom(from),
                  (std::vector<std::u16string>{u"正在保存会话配置...", u"已成功保存:会话：cc2 已保存！"}));
        // The values are plain ASCII, so their UTF-8 bytes are the same in the GBK file.
        EXPECT_NE(Bytes(Path(u"cc2")).find(U8(value)), std::string::npos);
        EXPECT_EQ(Files(), std::vector<std::string>{"cc2.XML"});
        // The session is called by the name it was saved under.
        EXPECT_EQ(session.settings().GetValue(u"会话配置/连接配置/会话名称"), u"cc2");
        // Gives the window time to renew its title. The "*" is gone because the settings are
        // saved.
        window.run(50);
        EXPECT_EQ(window.title(), u"-cc2");
    }
    // A new name makes one copy, which later saves update.
    session.settings().SetValue(u"会话配置/连接配置/会话名称", u"cc3");
    // Holds the file as last saved, with "second" in it. Both saves under the new name must leave
    // these bytes alone.
    const std::string before = Bytes(Path(u"cc2"));
    ASSERT_TRUE(session.SaveSettings().ok);
    session.settings().SetValue(u"会话配置/X", u"third");
    ASSERT_TRUE(session.SaveSettings().ok);
    EXPECT_EQ(Files(), (std::vector<std::string>{"cc2.XML", "cc3.XML"}));
    EXPECT_EQ(Bytes(Path(u"cc2")), before);
    EXPECT_NE(Bytes(Path(u"cc3")).find("third"), std::string::npos);
}

TEST_F(SessionSaveTest, AChangedAddressOfAnOpenedFileIsAskedAbout) {
    xSession& session = window.session();
    const std::u16string original =
        Open(u"SSH_10.0.0.1_22", u"<会话配置><连接配置><IP>10.0.0.1</IP><PORT>22</PORT></连接配置></会话配置>");
    // The address is remembered from loading. The save compares it with the current one and finds
    // it inside the session name, which leads to the question.
    EXPECT_EQ(session.settings().OldIp(), u"10.0.0.1");
    const std::string before = Bytes(original);
    session.settings().SetValue(u"会话配置/连接配置/IP", u"10.0.0.2");
    prompter.answers = {xAnswer::Yes};
    ASSERT_TRUE(session.SaveSettings().ok);
    ASSERT_EQ(prompter.questions(), 1);
    EXPECT_EQ(prompter.seen[0].text,
              u"IP地址已更改！\n会话名称:SSH_10.0.0.1_22\n包含有旧的IP:10.0.0.1\n是否将该名称中的IP改为新的IP地址:"
              u"10.0.0.2\n选择更改后，将会生成一个新的副本，原配置文件保留。");
    EXPECT_EQ(Bytes(original), before);
    EXPECT_NE(Bytes(Path(u"SSH_10.0.0.2_22")).find("10.0.0.2"), std::string::npos);
    EXPECT_EQ(session.settings().BaseName(), u"SSH_10.0.0.2_22");
}

TEST_F(SessionSaveTest, TheSaveCommandAsksBeforeConvertingAnOldFormatFileAndReportsTheResult) {
    xSession& session = window.session();
    const std::u16string path = Open(u"old", u"<设置><会话><IP>h</IP><会话名>old</会话名></会话></设置>");
    ASSERT_TRUE(session.settings().IsOldFormat());
    const std::string before = Bytes(path);
    const std::u16string question =
        u"会话文件:old 可能是TalikoNet版本的会话文件，是否继续保存？\n保存后，由于兼容问题，导致低于2.6版本的TalikoNet将不能读取该"
        u"会话信息。";

    // Refusing stops the save before anything is written: the result is not ok, the file is
    // unchanged, and neither a success nor a failure status follows the first one.
    prompter.answers = {xAnswer::No};
    size_t from = window.statuses().size();
    EXPECT_FALSE(session.SaveSettings().ok);
    ASSERT_EQ(prompter.questions(), 1);
    EXPECT_EQ(prompter.seen[0].text, question);
    EXPECT_EQ(Bytes(path), before);
    EXPECT_EQ(StatusesFrom(from), std::vector<std::u16string>{u"正在保存会话配置..."});

    // The record of questions is emptied so that the count and seen[0] refer to the next save.
    prompter.seen.clear();
    prompter.answers = {xAnswer::Yes};
    from = window.statuses().size();
    ASSERT_TRUE(session.SaveSettings().ok);
    EXPECT_EQ(prompter.questions(), 1);
    EXPECT_EQ(StatusesFrom(from),
              (std::vector<std::u16string>{u"正在保存会话配置...", u"已成功保存:会话：old 已保存！"}));
    EXPECT_FALSE(session.settings().IsOldFormat());
    EXPECT_NE(Bytes(path).find(ToGbk(u"<会话配置>")), std::string::npos);

    // Saved in the current format, the file is not asked about again; a failure is reported.
    prompter.seen.clear();
    // Without its folder the session cannot be written, which forces the failure. No question
    // comes first, since the session left the old format with the save above.
    std::filesystem::remove_all(U8(root + u"/会话"));
    from = window.statuses().size();
    EXPECT_FALSE(session.SaveSettings().ok);
    EXPECT_EQ(prompter.questions(), 0);
    EXPECT_EQ(StatusesFrom(from), (std::vector<std::u16string>{u"正在保存会话配置...",
                                                                u"保存失败:未成功保存会话：old\n因为会话目录不存在！"}));
}

TEST_F(SessionTest, AColourChangeThatFindsTheScreenBusyIsAppliedRightAfter) {
    xSession& session = window.session();
    xTermScreen& screen = session.core().screen();
    {
        // The screen is shared with other threads, so even this short write takes its lock. The
        // text gets the old background, which the last loop needs.
        std::lock_guard<ScreenLock> lock(screen.lock());
        screen.writeText(u"text");
    }
    session.settings().SetValue(u"会话配置/选项/背景颜色", xSessionInfo::StoredColourFromHex(u"102030"));

    // A chunk holds the lock on another thread while the settings pane reports the change.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread chunk([&] {
        // The screen lock is taken before `held` is announced and kept until the thread ends.
        // Waiting on the condition variable gives up `m` only, so the test can set `release` while
        // the screen stays busy.
        std::lock_guard<ScreenLock> lock(screen.lock());
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> g(m);
        // Without this wait the message could arrive before the other thread has the lock, and the
        // colour would be applied at once.
        cv.wait(g, [&] { return held; });
    }
    xWindowMessage colours;
    colours.id = WM_COLOURS_CHANGED;
    // Must return without waiting for the screen lock: this same thread releases the holder
    // further down, so blocking here would hang the test.
    session.handleMessage(colours);
    window.run(50);
    EXPECT_NE(screen.defaultBackground(), 0x102030u);  // not yet: the lock is busy
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    chunk.join();

    // The message is not sent again. The window has to retry by itself while it runs, now that the
    // lock is free.
    ASSERT_TRUE(window.run(2000, [&] { return screen.defaultBackground() == 0x102030u; }));
    std::lock_guard<ScreenLock> lock(screen.lock());
    for (std::size_t i = 0; i < screen.lineCount(); ++i) {
        // The default colour alone is not enough: text written before the change must have been
        // recoloured too.
        for (const auto& run : screen.lineRuns(i)) EXPECT_EQ(run.attr.bg, 0x102030u);
    }
}
