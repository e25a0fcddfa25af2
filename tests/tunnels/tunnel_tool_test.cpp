// taliko-tool tunnel against a loopback sshd: data through each kind of tunnel, half-close and
// back-pressure, SOCKS requests of every shape, refusals, a dying server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnels/tunnel_fixture.h"

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `count` bytes came or the peer closed or `ms` passed.
std::string ReadSome(int fd, std::size_t count, int ms = 10000) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// True when the peer closes the connection within `ms`.
bool ClosedByPeer(int fd, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

std::string SocksRequest(int port, const std::string& address, const std::string& user, const std::string& host = "") {
    std::string r = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 255)};
    r += address;
    r += user;
    r.push_back('\0');
    if (!host.empty()) {
        r += host;
        r.push_back('\0');
    }
    return r;
}

const std::string kLoopback("\x7f\0\0\x01", 4);

class TunnelToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        ::chmod(tmp.path().c_str(), 0755);
    }
    std::string Session(const std::vector<TunnelRecord>& tunnels, const std::u16string& key = u"") {
        return TunnelSessionFile(tmp, "s" + std::to_string(++files) + ".XML", server.port(),
                                 key.empty() ? HostKeyFingerprint(server.hostKeySha1()) : key, tunnels);
    }
    SshServer server{[] {
        SshServer::Options o;
        o.extraConfig = "GatewayPorts clientspecified\n";
        return o;
    }()};
    TempDir tmp;
    int files = 0;
};

// 50 MB through each kind of tunnel arrives whole, over HTTP with curl; SOCKS4, SOCKS4a and a
// user name; 50 requests at once; SIGINT stops everything cleanly.
TEST_F(TunnelToolTest, EachKindCarriesFiftyMegabytesWhole) {
    TempDir www;
    ::chmod(www.path().c_str(), 0755);
    const std::string sum = RandomFile(www.path() + "/big.bin", 50 * 1024 * 1024, 7);
    for (int i = 0; i < 50; ++i) www.write("small" + std::to_string(i) + ".txt", "小文件" + std::to_string(i) + "\n");
    HttpServer http(www.path());
    ASSERT_TRUE(http.ok());
    const int direct = FreeTcpPort(), socks = FreeTcpPort();
    TunnelTool tool(tmp, Session({Direct("TD001", direct, http.port()), Socks("SK001", socks),
                                  Forward("FD001", 0, http.port())}));
    ASSERT_TRUE(tool.waitFor("[TD001] 打开端口:127.0.0.1:" + std::to_string(direct) + "成功")) << tool.output();
    ASSERT_TRUE(tool.waitFor("[SK001] 打开端口:127.0.0.1:" + std::to_string(socks) + "成功")) << tool.output();
    ASSERT_TRUE(tool.waitFor("[FD001] 服务已启动于:localhost:")) << tool.output();
    const int bound = tool.numberAfter("[FD001] 服务已启动于:localhost:");
    ASSERT_GT(bound, 0) << tool.output();

    const std::string file = "/big.bin";
    const std::string target = "http://127.0.0.1:" + std::to_string(http.port());
    const std::string socksAt = "127.0.0.1:" + std::to_string(socks);
    struct Case {
        const char* name;
        std::string curl;
    } const cases[] = {
        {"direct", "http://127.0.0.1:" + std::to_string(direct) + file},
        {"socks4", "--socks4 " + socksAt + " " + target + file},
        {"socks4a", "--socks4a " + socksAt + " http://localhost:" + std::to_string(http.port()) + file},
        {"socks4 user", "-x socks4://someone@" + socksAt + " " + target + file},
        {"forward", "http://127.0.0.1:" + std::to_string(bound) + file},
    };
    for (const Case& c : cases) {
        const std::string got = RunCommand("curl -s --max-time 120 " + c.curl + " | sha256sum");
        EXPECT_EQ(got.substr(0, 64), sum) << c.name << "\n" << tool.output();
    }

    // 50 requests at once through the SOCKS tunnel, each answered with its own file.
    const std::string many = RunCommand(
        "seq 0 49 | xargs -P 50 -I N sh -c 'curl -s --max-time 60 --socks4 " + socksAt + " " + target +
        "/smallN.txt'");
    for (int i = 0; i < 50; ++i) {
        EXPECT_NE(many.find("小文件" + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << many;
    }

    // 30 at once through the Forward tunnel: every waiting connection is taken in.
    const std::string forwarded = RunCommand("seq 0 29 | xargs -P 30 -I N sh -c 'curl -s --max-time 60 http://127.0.0.1:" +
                                             std::to_string(bound) + "/smallN.txt'");
    for (int i = 0; i < 30; ++i) {
        EXPECT_NE(forwarded.find("小文件" + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << forwarded;
    }
    // Local listeners without an address listen on loopback only, not on every interface.
    for (int port : {direct, socks}) {
        const std::string listening = RunCommand("ss -Hltn 'sport = :" + std::to_string(port) + "'");
        EXPECT_NE(listening.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << listening;
        EXPECT_EQ(listening.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << listening;
    }

    EXPECT_EQ(tool.interrupt(), 0) << tool.output();
    const std::string out = tool.output();
    for (const char* id : {"TD001", "SK001", "FD001"}) {
        EXPECT_NE(out.find(std::string("[") + id + "] 用户操作停止"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("[") + id + "] 服务已停止"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find(SshServer::TestPassword()), std::string::npos);
}

// A client that half-closes gets its whole reply, and a target that does not read for a while
// loses nothing: 50 MB go to "sleep 2; sha256sum" through each kind, which answers with the sum
// only after the tunnel passed the end of data on.
TEST_F(TunnelToolTest, HalfCloseAndSlowTargetLoseNothing) {
    const std::string data = tmp.path() + "/data.bin";
    const std::string sum = RandomFile(data, 50 * 1024 * 1024, 11);
    SocatService slow("SYSTEM:'sleep 2; sha256sum'");
    ASSERT_TRUE(slow.ok());
    const int direct = FreeTcpPort(), socks = FreeTcpPort();
    TunnelTool tool(tmp, Session({Direct("TD001", direct, slow.port()), Socks("SK001", socks),
                                  Forward("FD001", 0, slow.port())}));
    ASSERT_TRUE(tool.waitFor("[TD001] 打开端口")) << tool.output();
    ASSERT_TRUE(tool.waitFor("[SK001] 打开端口")) << tool.output();
    ASSERT_TRUE(tool.waitFor("[FD001] 服务已启动于:localhost:")) << tool.output();
    const int bound = tool.numberAfter("[FD001] 服务已启动于:localhost:");
    struct Case {
        const char* name;
        std::string address;
    } const cases[] = {
        {"direct", "TCP:127.0.0.1:" + std::to_string(direct)},
        {"socks", "SOCKS4:127.0.0.1:127.0.0.1:" + std::to_string(slow.port()) + ",socksport=" + std::to_string(socks)},
        {"forward", "TCP:127.0.0.1:" + std::to_string(bound)},
    };
    for (const Case& c : cases) {
        const std::string got = RunCommand("socat -t 60 -T 60 - " + Q(c.address) + " < " + Q(data));
        EXPECT_EQ(got.substr(0, 64), sum) << c.name << ": " << got << "\n" << tool.output();
    }
    EXPECT_EQ(tool.interrupt(), 0);
}

// SOCKS requests of every shape on one tunnel: a request one byte at a time with data behind it,
// SOCKS4a by name, a user ID too long, BIND, a SOCKS5 greeting, a target the server may not open.
TEST_F(TunnelToolTest, SocksRequestsOfEveryShape) {
    SocatService echo("PIPE");
    ASSERT_TRUE(echo.ok());
    SshServer limited([&] {
        SshServer::Options o;
        o.extraConfig = "PermitOpen 127.0.0.1:" + std::to_string(echo.port()) + " localhost:" +
                        std::to_string(echo.port()) + "\n";
        return o;
    }());
    ASSERT_TRUE(limited.ok());
    const int socks = FreeTcpPort();
    TunnelTool tool(tmp, TunnelSessionFile(tmp, "limited.XML", limited.port(), HostKeyFingerprint(limited.hostKeySha1()),
                                           {Socks("SK001", socks)}));
    ASSERT_TRUE(tool.waitFor("[SK001] 打开端口:127.0.0.1:" + std::to_string(socks) + "成功")) << tool.output();
    const std::string port = {static_cast<char>(echo.port() >> 8), static_cast<char>(echo.port() & 255)};

    {  // one byte at a time, with bytes for the target right behind the request
        const int fd = ConnectLoopback(socks);
        const std::string request = SocksRequest(echo.port(), kLoopback, "user") + "ping";
        for (char c : request) {
            ASSERT_EQ(::send(fd, &c, 1, 0), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(ReadSome(fd, 12), std::string("\0\x5a", 2) + port + kLoopback + "ping");
        ::close(fd);
    }
    {  // SOCKS4a: the server resolves the name
        const int fd = ConnectLoopback(socks);
        const std::string request = SocksRequest(echo.port(), std::string("\0\0\0\x01", 4), "", "localhost") + "名字";
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(ReadSome(fd, 8 + 6), std::string("\0\x5a", 2) + port + std::string("\0\0\0\x01", 4) + "名字");
        ::close(fd);
    }
    struct Refusal {
        const char* name;
        std::string request;
        bool answered;  // 91 before the close (else closed without a reply)
    } const refusals[] = {
        {"user ID of 300 bytes", SocksRequest(echo.port(), kLoopback, std::string(300, 'u')), true},
        {"BIND", std::string("\x04\x02", 2) + port + kLoopback + std::string(1, '\0'), true},
        {"target not permitted", SocksRequest(echo.port() + 1, kLoopback, ""), true},
        {"SOCKS5 greeting", std::string("\x05\x01\x00", 3), false},
        {"HTTP", "GET / HTTP/1.0\r\n\r\n", false},
    };
    for (const Refusal& r : refusals) {
        const int fd = ConnectLoopback(socks);
        ASSERT_EQ(::send(fd, r.request.data(), r.request.size(), 0), static_cast<ssize_t>(r.request.size()));
        if (r.answered) {
            const std::string reply = ReadSome(fd, 8);
            ASSERT_EQ(reply.size(), 8u) << r.name;
            EXPECT_EQ(reply[1], 91) << r.name;
        }
        EXPECT_TRUE(ClosedByPeer(fd)) << r.name;
        ::close(fd);
    }
    // The tunnel still serves after all that.
    const int fd = ConnectLoopback(socks);
    const std::string request = SocksRequest(echo.port(), kLoopback, "") + "again";
    ::send(fd, request.data(), request.size(), 0);
    EXPECT_EQ(ReadSome(fd, 13).substr(8), "again");
    ::close(fd);
    EXPECT_EQ(tool.interrupt(), 0) << tool.output();
}

// What the server or the session refuses ends the tunnel with its reason in the log; the tool
// ends with 1 when nothing is left running.
TEST_F(TunnelToolTest, RefusalsEndTheTunnelWithTheirReason) {
    SshServer noListen([] {
        SshServer::Options o;
        o.extraConfig = "PermitListen none\n";
        return o;
    }());
    ASSERT_TRUE(noListen.ok());
    Listener busy;  // a local port already taken
    struct Case {
        const char* name;
        int sshPort;
        std::u16string key;
        TunnelRecord tunnel;
        std::string expected;
    } const cases[] = {
        {"listen refused", noListen.port(), HostKeyFingerprint(noListen.hostKeySha1()), Forward("FD001", 0, 1),
         "[FD001] 无法启动SSH 反向 代理，可能已启动，或者是端口被占用"},
        {"port in use", server.port(), HostKeyFingerprint(server.hostKeySha1()), Direct("TD001", busy.port(), 80),
         "[TD001] 打开端口:127.0.0.1:" + std::to_string(busy.port()) + "失败"},
        {"other host key", server.port(), u"00112233445566778899AABBCCDDEEFF00112233", Socks("SK001", FreeTcpPort()),
         "[SK001] 由于签名不一致，拒绝登录。"},
        {"no host key", server.port(), u" ", Socks("SK002", FreeTcpPort()), "[SK002] 会话中没有保存服务器的签名"},
        {"port out of range", server.port(), HostKeyFingerprint(server.hostKeySha1()), Direct("TD002", 70000, 80),
         "[TD002] 隧道端口不正确"},
        {"unknown kind", server.port(), HostKeyFingerprint(server.hostKeySha1()), [] {
             TunnelRecord t = Socks("XX001", FreeTcpPort());
             t.kind = 7;
             return t;
         }(),
         "[XX001] 隧道类型不正确"},
    };
    for (const Case& c : cases) {
        TunnelTool tool(tmp, TunnelSessionFile(tmp, std::string("r") + std::to_string(++files) + ".XML", c.sshPort, c.key,
                                               {c.tunnel}));
        EXPECT_EQ(tool.wait(30000), 1) << c.name << "\n" << tool.output();
        EXPECT_NE(tool.output().find(c.expected), std::string::npos) << c.name << "\n" << tool.output();
    }
}

// A forwarded connection whose local target is down is closed at once; the tunnel and its other
// connections go on.
TEST_F(TunnelToolTest, ForwardedConnectionToADeadTargetClosesAlone) {
    SocatService echo("PIPE");
    const int deadPort = FreeTcpPort();
    TunnelTool tool(tmp, Session({Forward("FD001", 0, echo.port()), Forward("FD002", 0, deadPort)}));
    ASSERT_TRUE(tool.waitFor("[FD001] 服务已启动于:localhost:")) << tool.output();
    ASSERT_TRUE(tool.waitFor("[FD002] 服务已启动于:localhost:")) << tool.output();
    const int live = tool.numberAfter("[FD001] 服务已启动于:localhost:");
    const int dead = tool.numberAfter("[FD002] 服务已启动于:localhost:");
    const int a = ConnectLoopback(live);
    ASSERT_GE(a, 0);
    ::send(a, "one", 3, 0);
    EXPECT_EQ(ReadSome(a, 3), "one");
    for (int i = 0; i < 3; ++i) {
        const int d = ConnectLoopback(dead);
        ASSERT_GE(d, 0);
        EXPECT_TRUE(ClosedByPeer(d, 5000));
        ::close(d);
    }
    const int b = ConnectLoopback(live);
    ::send(b, "two", 3, 0);
    ::send(a, "three", 5, 0);
    EXPECT_EQ(ReadSome(b, 3), "two");
    EXPECT_EQ(ReadSome(a, 5), "three");
    ::close(b);  // closing one leaves the other open
    ::send(a, "four", 4, 0);
    EXPECT_EQ(ReadSome(a, 4), "four");
    ::close(a);
    EXPECT_EQ(tool.interrupt(), 0);
    EXPECT_EQ(tool.output().find("[FD002] 服务已停止\n[FD002] 用户操作停止"), std::string::npos);
}

// 200 connections reach the server's port at once while the tunnel is held (SIGSTOP), so their
// channel openings all wait in one read: every one is taken in and carries its data.
TEST_F(TunnelToolTest, ForwardBurstIsTakenInWhole) {
    SocatService echo("PIPE");
    TunnelTool tool(tmp, Session({Forward("FD001", 0, echo.port())}));
    ASSERT_TRUE(tool.waitFor("[FD001] 服务已启动于:localhost:")) << tool.output();
    const int bound = tool.numberAfter("[FD001] 服务已启动于:localhost:");
    constexpr int kCount = 200;
    ::kill(tool.pid(), SIGSTOP);
    std::vector<int> fds;
    for (int i = 0; i < kCount; ++i) {
        fds.push_back(ConnectLoopback(bound));
        ASSERT_GE(fds.back(), 0) << i;
        const std::string text = "burst " + std::to_string(i) + "\n";
        ::send(fds.back(), text.data(), text.size(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server announces them all
    ::kill(tool.pid(), SIGCONT);
    std::vector<int> lost;
    for (int i = 0; i < kCount; ++i) {
        const std::string text = "burst " + std::to_string(i) + "\n";
        if (ReadSome(fds[i], text.size(), 20000) != text) lost.push_back(i);
        ::close(fds[i]);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kCount << " lost, the first " << lost[0] << "\n"
                              << tool.output();
    EXPECT_EQ(tool.interrupt(), 0);
}

// A SOCKS tunnel short of descriptors (ulimit -n 40) under 60 clients that send one byte of a
// request and no more: while accept fails, the tunnel waits instead of spinning on its listener;
// after 30 s the incomplete requests are closed, and a whole request is served again.
TEST_F(TunnelToolTest, IncompleteSocksRequestsTimeOutAndAcceptFailuresDoNotSpin) {
    SocatService echo("PIPE");
    const int socks = FreeTcpPort();
    TunnelTool tool(tmp, Session({Socks("SK001", socks)}), "", "ulimit -n 40; ");
    ASSERT_TRUE(tool.waitFor("[SK001] 打开端口")) << tool.output();
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(ConnectLoopback(socks));
        ASSERT_GE(idle.back(), 0);
        ::send(idle.back(), "\x04", 1, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = tool.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Spinning takes a second and more of the 3 s even on a busy machine; waiting takes next to
    // nothing (0.05 s measured).
    EXPECT_LT(tool.cpuSeconds() - before, 0.4);
    // The first clients were accepted at once; their requests are given up after 30 s.
    EXPECT_TRUE(ClosedByPeer(idle[0], 40000)) << tool.output();
    for (int fd : idle) ::close(fd);
    const int fd = ConnectLoopback(socks);
    const std::string request = SocksRequest(echo.port(), kLoopback, "") + "served";
    ::send(fd, request.data(), request.size(), 0);
    const std::string reply = ReadSome(fd, 14, 10000);
    EXPECT_EQ(reply.substr(std::min<std::size_t>(reply.size(), 8)), "served") << tool.output();
    ::close(fd);
    EXPECT_EQ(tool.interrupt(), 0);
}

// A loopback port whose connections never complete: its listen queue is full and nobody accepts,
// so a connect to it waits (the kernel drops its SYNs) until the caller gives up.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 3; ++i) {  // never accepted: the queue stays full
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(f);
        }
    }
    ~SilentPort() {
        for (int f : fillers_) ::close(f);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    std::vector<int> fillers_;
};

// A target that never answers holds up only the connections that asked for it: requests through
// the same SOCKS tunnel to a live server, one after the other, are served at once (long before the
// silent ones are given up), and so is another tunnel. The silent ones get 91 once the opening
// time is up.
TEST_F(TunnelToolTest, SilentTargetHoldsUpNoOtherRequest) {
    SilentPort silent;
    SocatService echo("PIPE");
    const int socks = FreeTcpPort(), direct = FreeTcpPort();
    TunnelTool tool(tmp, Session({Socks("SK001", socks), Direct("TD001", direct, echo.port())}));
    ASSERT_TRUE(tool.waitFor("[SK001] 打开端口")) << tool.output();
    ASSERT_TRUE(tool.waitFor("[TD001] 打开端口")) << tool.output();
    const std::string echoPort = {static_cast<char>(echo.port() >> 8), static_cast<char>(echo.port() & 255)};

    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {  // two of them, so that more than one opening is held up
        waiting.push_back(ConnectLoopback(socks));
        const std::string request = SocksRequest(silent.port(), kLoopback, "");
        ::send(waiting.back(), request.data(), request.size(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 3; ++i) {
        const int live = ConnectLoopback(socks);
        const std::string text = "live " + std::to_string(i);
        const std::string request = SocksRequest(echo.port(), kLoopback, "") + text;
        ::send(live, request.data(), request.size(), 0);
        EXPECT_EQ(ReadSome(live, 8 + text.size(), 4000), std::string("\0\x5a", 2) + echoPort + kLoopback + text)
            << i << "\n" << tool.output();
        ::close(live);
    }
    // Meanwhile the other tunnel carries data at once.
    const int other = ConnectLoopback(direct);
    ::send(other, "still here", 10, 0);
    EXPECT_EQ(ReadSome(other, 10, 4000), "still here");
    ::close(other);
    for (int w : waiting) {
        const std::string reply = ReadSome(w, 8, 30000);
        ASSERT_EQ(reply.size(), 8u) << tool.output();
        EXPECT_EQ(reply[1], 91);
        EXPECT_TRUE(ClosedByPeer(w));
        ::close(w);
    }
    EXPECT_EQ(tool.interrupt(), 0);
}

// The server killed under running tunnels: each ends, says so, and closes its connections.
TEST_F(TunnelToolTest, ServerThatDiesEndsTheTunnels) {
    SocatService echo("PIPE");
    const int direct = FreeTcpPort();
    TunnelTool tool(tmp, Session({Direct("TD001", direct, echo.port()), Forward("FD001", 0, echo.port())}));
    ASSERT_TRUE(tool.waitFor("[TD001] 打开端口")) << tool.output();
    ASSERT_TRUE(tool.waitFor("[FD001] 服务已启动于")) << tool.output();
    const int open = ConnectLoopback(direct);  // a connection in use when the server goes
    ::send(open, "x", 1, 0);
    EXPECT_EQ(ReadSome(open, 1), "x");
    server.kill();
    EXPECT_EQ(tool.wait(30000), 1) << tool.output();
    const std::string out = tool.output();
    for (const char* id : {"TD001", "FD001"}) {
        EXPECT_NE(out.find(std::string("[") + id + "] 与服务器的SSH连接已断开"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("[") + id + "] 服务已停止"), std::string::npos) << out;
    }
    EXPECT_TRUE(ClosedByPeer(open));
    ::close(open);
}

}  // namespace
