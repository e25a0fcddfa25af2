// Scripts manage the session's tunnels through the same control as the tunnel manager window:
// TunnelStart, TunnelList and TunnelStop run by taliko-tool script against sshd, with a client
// that uses the tunnel while the script waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnel_fixture.h"

namespace {

// Connects to 127.0.0.1:port, sends `text` and reads as many bytes back; empty when it cannot.
std::string EchoThrough(int port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.size() < text.size() && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

TEST(ScriptTunnels, AScriptStartsListsAndStopsADirectTunnel) {
    SshServer server;
    ASSERT_TRUE(server.ok());
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    SocatService echo("PIPE");
    ASSERT_TRUE(echo.ok());
    const int listen = FreeTcpPort();
    const std::string file = TunnelSessionFile(tmp, "s.XML", server.port(), HostKeyFingerprint(server.hostKeySha1()),
                                               {Direct("TD1", listen, echo.port()), Socks("SK1", FreeTcpPort())});
    // The script starts both (SOCKS is not started from scripts), lets the client use the direct
    // tunnel for a while, then stops it.
    const std::string script = tmp.write("t.txt",
                                         "TunnelStart ALL\n"
                                         "wait 12000\n"
                                         "TunnelList TD1\n"
                                         "TunnelStop TD1\n"
                                         "wait 1000\n"
                                         "sh 停止以后\n"
                                         "TunnelList Run\n"
                                         "sh 列表结束\n");
    const std::string password = tmp.write("p", SshServer::TestPassword() + "\n");
    const std::string out = tmp.path() + "/out.txt";
    ChildProcess tool({"/bin/sh", "-c",
                       "exec " + std::string(TALIKO_TOOL_PATH) + " script '" + file + "' '" + script +
                           "' --password-stdin < '" + password + "'"},
                      out);
    auto output = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Through the tunnel as soon as it listens.
    std::string echoed;
    for (int i = 0; i < 200 && echoed.empty(); ++i) {
        echoed = EchoThrough(listen, "through the tunnel\n");
        if (echoed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(echoed, "through the tunnel\n") << output();
    EXPECT_EQ(tool.wait(60000), 0) << output();
    const std::string text = output();
    EXPECT_NE(text.find("TD1 已提交运行。其运行状态可用TunnelList TD1 查看。"), std::string::npos) << text;
    EXPECT_NE(text.find("暂不支持此隧道方式：SK1"), std::string::npos) << text;
    EXPECT_NE(text.find(">>正在运行\t\t:是"), std::string::npos) << text;
    // After TunnelStop nothing runs any more: the list of running tunnels is empty, and the port
    // is closed.
    const std::size_t after = text.find("停止以后");
    const std::size_t end = text.find("列表结束");
    ASSERT_NE(after, std::string::npos) << text;
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_EQ(text.substr(after, end - after).find(">>标识"), std::string::npos) << text;
    EXPECT_EQ(EchoThrough(listen, "x"), "");
}
