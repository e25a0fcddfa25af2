// The tunnel control of a session, in process: checks of identifiers and ports, the log and the
// running state by identifier while the record list changes, and start/stop rounds that leave no
// thread or descriptor behind.
#include "tunnels/tunnel_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "base/loop_link.h"
#include "settings/session_info.h"
#include "tunnels/tunnel_fixture.h"

namespace {

TEST(TunnelChecks, IdentifiersThatWouldVanishOrMergeAreRefused) {
    std::vector<TunnelRecord> list(2);
    list[0].id = u"TD001";
    list[1].id = u"FD001";
    struct Case {
        std::u16string id;
        const TunnelRecord* self;
        bool ok;
    } const cases[] = {
        {u"TD002", nullptr, true},   {u"隧道一", nullptr, true},    {u"td001", nullptr, false},
        {u"TD001", &list[0], true},  {u"fd001", &list[0], false},  {u"", nullptr, false},
        {u"TD 3", nullptr, false},   {u"TD\t3", nullptr, false},   {u"TD\n3", nullptr, false},
        {u"TD/3", nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(TunnelIdProblem(list, c.id, c.self).empty(), c.ok) << U8(c.id);
}

TEST(TunnelChecks, PortsOutsideOneTo65535AreRefusedNotCut) {
    struct Case {
        std::u16string text;
        int port;  // 0: refused
    } const cases[] = {{u"1", 1},   {u" 8080 ", 8080}, {u"65535", 65535}, {u"0", 0},   {u"65536", 0},
                       {u"70000", 0}, {u"abc", 0},     {u"-22", 0},       {u"22x", 0}, {u"", 0}};
    for (const Case& c : cases) {
        int port = 0;
        EXPECT_EQ(ParseTunnelPort(c.text, port), c.port != 0) << U8(c.text);
        if (c.port) EXPECT_EQ(port, c.port);
    }
}

// The keep-alive rule of sessions opened while it lives (tests shorten the interval).
class ShortKeepAlive {
public:
    explicit ShortKeepAlive(xSocketForSSH::KeepAlive rule) { xSocketForSSH::SetKeepAlive(rule); }
    ~ShortKeepAlive() { xSocketForSSH::SetKeepAlive(saved_); }

private:
    xSocketForSSH::KeepAlive saved_ = xSocketForSSH::CurrentKeepAlive();
};

class TunnelControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        session.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        session.SetValue(u"会话配置/连接配置/PORT", ToDecimal(server.port()));
        session.SetValue(u"会话配置/连接配置/协议", u"SSH");
        session.SetValue(u"会话配置/连接配置/USERNAME", U16(SshServer::TestUser()));
        session.SetPassword(U16(SshServer::TestPassword()), false);
        StoreHostKeyIn(session, HostKeyFingerprint(server.hostKeySha1()));
    }
    bool RunUntil(const std::function<bool()>& until, int ms = 20000) { return loop.runFor(ms, until); }
    TunnelRecord* Record(const std::u16string& id) {
        for (auto& t : session.Tunnels()) {
            if (t.id == id) return &t;
        }
        return nullptr;
    }

    SshServer server;
    xSessionInfo session;
    xLoopWindowLink loop;
    xTunnelControl control{session, [this](std::function<void()> call) { loop.postCall(std::move(call)); }};
};

// Records are found by identifier: a list that grows, shrinks and reorders under a running
// tunnel keeps its log and state with the right record; deleting a running record joins it.
TEST_F(TunnelControlTest, LogAndStateFollowTheIdentifierNotThePlace) {
    session.Tunnels().push_back(Socks("SK001", 0));
    ASSERT_TRUE(control.Start(u"sk001"));
    EXPECT_EQ(control.StateOf(u"SK001"), xTunnelState::Starting);
    // The list is rebuilt while the thread logs in: the record moves to another place and memory.
    for (int i = 0; i < 40; ++i) session.Tunnels().insert(session.Tunnels().begin(), Direct(("TD" + std::to_string(i)).c_str(), 0, 80));
    ASSERT_TRUE(RunUntil([&] { return control.StateOf(u"SK001") == xTunnelState::Running; })) << U8(Record(u"SK001")->log);
    TunnelRecord* sk = Record(u"SK001");
    EXPECT_EQ(sk->log.rfind(u"打开端口:127.0.0.1:", 0), 0u) << U8(sk->log);
    EXPECT_GT(sk->boundRemotePort, 0);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(Record(U16("TD" + std::to_string(i)))->log.empty());

    // A second start only adds the refusal; the newest text comes first.
    EXPECT_FALSE(control.Start(u"SK001"));
    EXPECT_EQ(Record(u"SK001")->log.rfind(u"隧道已启动，如需要重启，请先停止后再继续\n", 0), 0u);
    EXPECT_EQ(control.ThreadCount(), 1u);

    // Stopping one that does not run says so.
    EXPECT_TRUE(control.Stop(u"TD0"));
    EXPECT_EQ(Record(u"TD0")->log, u"此任务未在运行\n用户操作停止\n");

    // The record is deleted while it runs: the thread is gone when Forget returns, no end text.
    const int threadsBefore = ThreadCount();
    control.Forget(u"SK001");
    EXPECT_EQ(control.ThreadCount(), 0u);
    EXPECT_EQ(ThreadCount(), threadsBefore - 1);
    session.Tunnels().erase(session.Tunnels().begin() + 40);
    loop.runFor(200);
    for (const auto& e : control.List()) EXPECT_EQ(e.state, xTunnelState::Stopped);
}

// 100 rounds of start and stop leave no descriptor and no thread behind; every round ends with
// the stop text and "服务已停止".
TEST_F(TunnelControlTest, HundredStartStopRoundsLeakNothing) {
    session.Tunnels().push_back(Socks("SK001", 0));
    auto round = [&] {
        ASSERT_TRUE(control.Start(u"SK001"));
        ASSERT_TRUE(RunUntil([&] { return control.StateOf(u"SK001") == xTunnelState::Running; }))
            << U8(Record(u"SK001")->log);
        control.Stop(u"SK001");
        ASSERT_TRUE(RunUntil([&] { return control.ThreadCount() == 0; }));
        EXPECT_EQ(Record(u"SK001")->log.rfind(u"服务已停止\n用户操作停止\n打开端口:", 0), 0u) << U8(Record(u"SK001")->log);
    };
    round();  // the library's one-time set-up happens here
    const int descriptors = OpenDescriptorCount();
    const int threads = ThreadCount();
    for (int i = 0; i < 100 && !HasFatalFailure(); ++i) round();
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(ThreadCount(), threads);
}

// Tunnels without connections wait in poll: what OpenSSH sends right after the login (a global
// request) must not leave the SSH socket readable and the thread spinning on it.
TEST_F(TunnelControlTest, IdleTunnelsDoNotSpin) {
    session.Tunnels() = {Socks("SK001", 0), Direct("TD001", FreeTcpPort(), 9), Forward("FD001", 0, 9)};
    for (const auto& t : std::vector<TunnelRecord>(session.Tunnels())) ASSERT_TRUE(control.Start(t.id));
    ASSERT_TRUE(RunUntil([&] {
        for (const auto& e : control.List()) {
            if (e.state != xTunnelState::Running) return false;
        }
        return true;
    }));
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    loop.runFor(300);  // the server's first messages arrive
    const double before = cpu();
    loop.runFor(3000);
    // Three threads spinning would burn close to the whole 3 s; waiting costs next to nothing.
    EXPECT_LT(cpu() - before, 0.6);
}

// The server's answers to keep-alives stay queued in the SSH library. A connection at rest
// through a tunnel must not take them for data waiting: the tunnel then waits in poll, as
// without a connection, instead of going round its loop without end.
TEST_F(TunnelControlTest, ConnectionAtRestDoesNotSpinAfterKeepAlives) {
    const ShortKeepAlive rule({2, 3});
    SocatService echo("PIPE");
    ASSERT_TRUE(echo.ok());
    const int port = FreeTcpPort();
    session.Tunnels() = {Direct("TD001", port, echo.port())};
    ASSERT_TRUE(control.Start(u"TD001"));
    ASSERT_TRUE(RunUntil([&] { return control.StateOf(u"TD001") == xTunnelState::Running; })) << U8(Record(u"TD001")->log);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto echoed = [&](const std::string& text) {
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
        std::string got;
        while (got.size() < text.size()) {
            pollfd p{fd, POLLIN, 0};
            char buffer[64];
            if (::poll(&p, 1, 10000) != 1) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got == text;
    };
    EXPECT_TRUE(echoed("before\n"));
    loop.runFor(5000);  // two intervals: keep-alives sent and answered while the connection rests
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double before = cpu();
    loop.runFor(3000);
    // Spinning took 0.6 to 0.9 s of the 3 s with the machine's load at 17 to 19; waiting took
    // 0.03 s.
    EXPECT_LT(cpu() - before, 0.2);
    EXPECT_TRUE(echoed("after\n")) << U8(Record(u"TD001")->log);
    ::close(fd);
    EXPECT_EQ(control.StateOf(u"TD001"), xTunnelState::Running) << U8(Record(u"TD001")->log);
}

// Tunnels send the keep-alives of terminal sessions: idle tunnels whose server answers stay up
// through several intervals; when the server freezes (its connection processes stopped), each
// kind notices and ends with the disconnect text.
TEST_F(TunnelControlTest, FrozenServerEndsTheTunnelsAnsweringOnesStay) {
    const ShortKeepAlive rule({2, 2});
    session.Tunnels() = {Socks("SK001", 0), Direct("TD001", FreeTcpPort(), 9), Forward("FD001", 0, 9)};
    for (const auto& t : std::vector<TunnelRecord>(session.Tunnels())) ASSERT_TRUE(control.Start(t.id));
    auto all = [&](xTunnelState state) {
        for (const auto& e : control.List()) {
            if (e.state != state) return false;
        }
        return true;
    };
    ASSERT_TRUE(RunUntil([&] { return all(xTunnelState::Running); }));
    loop.runFor(8000);  // four intervals, every keep-alive answered
    for (const auto& e : control.List()) EXPECT_EQ(e.state, xTunnelState::Running) << U8(e.id);

    const std::vector<pid_t> pids = server.connectionPids();
    ASSERT_FALSE(pids.empty());
    for (pid_t p : pids) ::kill(p, SIGSTOP);
    const bool ended = RunUntil([&] { return all(xTunnelState::Stopped); }, 30000);
    for (pid_t p : pids) ::kill(p, SIGCONT);
    EXPECT_TRUE(ended);
    for (const char16_t* id : {u"SK001", u"TD001", u"FD001"}) {
        const std::u16string& log = Record(id)->log;
        EXPECT_NE(log.find(u"与服务器的SSH连接已断开：服务器在"), std::u16string::npos) << U8(log);
        EXPECT_EQ(log.rfind(u"服务已停止\n", 0), 0u) << U8(log);
    }
}

}  // namespace
