/*
 * Brings up one tunnel and runs it on its own thread. Run builds a Service and calls its Open,
 * which logs in over SSH and then starts listening, locally through Listen or on the server
 * through ListenOnServer; only when that succeeds does Run enter Loop. LogIn checks the server's
 * key before Authenticate, so no password or key is offered to a server that was refused. Other
 * threads reach the running one through the quit flag and the wake descriptor, and it answers
 * through the sink, with Ended as its last event.
 */
#include "tunnels/tunnel_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include "base/codepage.h"
#include "base/prompter.h"
#include "base/text.h"
#include "connect/socket.h"
#include "tunnels/socks4.h"
#include "tunnels/tunnel_service.h"

namespace {

// explicit_bzero is a clearing the compiler may not drop as a dead store. It has to run before
// clear(), which sets the size to 0.
void Wipe(std::string& s) {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

// The host-key check of a tunnel: nobody is there to answer a question, so only the stored key
// passes (in its whole or its older cut form).
class xRefusingPrompter : public xPrompter {
public:
    void Message(const std::u16string&, const std::u16string&) override {}
    xAnswer Ask(const std::u16string&, xButtons, const std::u16string&) override { return xAnswer::No; }
    int Choose(const std::u16string&, const std::vector<std::u16string>&, const std::u16string&) override { return -1; }
};

// Takes only the first address the lookup returns. On failure `out` and `length` stay untouched,
// so the caller must test the result before using them.
bool Resolve(const std::string& host, int port, bool passive, sockaddr_storage& out, socklen_t& length) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) {
        return false;
    }
    std::memcpy(&out, list->ai_addr, list->ai_addrlen);
    length = list->ai_addrlen;
    ::freeaddrinfo(list);
    return true;
}

// Reads back the port the kernel assigned, which is the only way to learn it after binding to port
// 0. Returns 0 on failure or for a family other than IPv4 and IPv6.
int LocalPortOf(int fd) {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

}  // namespace

std::u16string EffectiveLocalListenIp(const std::u16string& ip) {
    const std::u16string t = Trim(ip);
    return t.empty() ? u"127.0.0.1" : t;
}

std::u16string EffectiveRemoteListenIp(const std::u16string& ip) {
    const std::u16string t = Trim(ip);
    return t.empty() ? u"localhost" : t;
}

bool xCThreadForTunnel::Service::LogIn(Link& link, std::u16string& text) {
    const xSshServerLogin& l = o_.login_;
    const std::u16string where = l.host + u":" + ToDecimal(l.port);
    // Cleared so that a failure which sets no errno is not reported with a value left by an
    // earlier call.
    errno = 0;
    link.fd = ConnectTcp(U8(l.host), l.port, [&] { return o_.quit_.load() || link.abandon.load(); },
                         static_cast<int>(kLoginTimeoutMs));
    if (link.fd < 0) {
        // Saved at once, since building the text below may change errno. Running out of
        // descriptors or memory is a local problem and gets a different text from an unreachable
        // host.
        const int e = errno;
        text = (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ? u"\n程序错误，无法连接!\n"
                                                                           : u"\n无法连接到:" + where;
        return false;
    }
    link.loginFd = link.fd;
    // Catches an abandon that arrived while the connect was under way; `text` is left as it was.
    if (link.abandon.load()) return false;
    const int one = 1;
    ::setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    xKnownHostCheck known;
    known.Prepare(link.ssh, U8(l.host), l.port, l.storedHostKey);
    if (!link.ssh.Connect(link.fd, kLoginTimeoutMs, true, l.login.kex, l.login.cipher, l.login.mac, nullptr,
                          U8(where))) {
        text = U16(link.ssh.Message());
        return false;
    }
    // A tunnel asks nobody: the server's key must be the stored one, or, for a session that has
    // none, one the user's known_hosts lists for this host. Anything else is refused.
    const xKnownHosts::Status listed = known.Status(link.ssh);
    // Tested before the stored key is looked at, so a revoked key is refused even when the session
    // has that same key stored.
    if (listed == xKnownHosts::Status::Revoked) {
        text = kHostKeyRevokedText;
        return false;
    }
    if (Trim(l.storedHostKey).empty() && listed != xKnownHosts::Status::Match) {
        text = listed == xKnownHosts::Status::Changed
                   ? kHostKeyRefusedText
                   : u"会话中没有保存服务器的签名(HOSTKEY)，拒绝建立隧道。请先用终端窗口连接此会话并确认签名。";
        return false;
    }
    const std::string digest = link.ssh.HostKeyHash();
    xRefusingPrompter nobody;
    const xHostKeyVerdict verdict =
        CheckHostKey(l.storedHostKey, HostKeyFingerprint(digest), LegacyHostKeyFingerprint(digest), nobody, listed);
    if (verdict == xHostKeyVerdict::Reject || verdict == xHostKeyVerdict::Revoked) {
        text = kHostKeyRefusedText;
        return false;
    }
    int code = 0;
    if (!Authenticate(link.ssh, code)) {
        text = u"\n登录验证错误！" + ToDecimal(code);
        return false;
    }
    return true;
}

bool xCThreadForTunnel::Service::Open(std::u16string& text) {
    Link& main = links_.emplace_back();
    if (!LogIn(main, text)) return false;
    main.nextKeepAlive = Clock::now() + std::chrono::seconds(keepAlive_.intervalSeconds);
    // The 1 asks the server to reply to each keep-alive; without replies a dead connection could
    // not be told from a quiet one.
    libssh2_keepalive_config(main.ssh.Session(), 1, static_cast<unsigned>(keepAlive_.intervalSeconds));
    if (spec_.kind == 1) return ListenOnServer(text);
    // Opened while the session still blocks, so the call finishes here instead of returning "try
    // again". A null result does not stop the tunnel: Listen runs either way.
    main.pump = libssh2_channel_open_session(main.ssh.Session());
    main.ssh.SetBlocking(false);
    return Listen(text);
}

// Walks the method digits (1 key, 2 password, 3 agent) until one succeeds; `code` keeps the result
// of the last real attempt. With an empty password, '2' first tries the agent and key if they are
// listed anywhere. For order "213" with a key set, '2' runs agent, key, then the empty password;
// the later '1' and '3' are skipped as already tried.
bool xCThreadForTunnel::Service::Authenticate(sshconnect& ssh, int& code) {
    const xSshServerLogin& l = o_.login_;
    const std::string user = Local(l.userName);
    std::string password = Local(l.password);
    std::string key = Local(l.login.privateKey);
    std::string passphrase = Local(l.login.passphrase);
    const std::u16string order = LoginMethods(l.login.loginOrder, l.login.useAgent);
    const bool orderHasKey = order.find(u'1') != std::u16string::npos;
    const bool orderHasAgent = order.find(u'3') != std::u16string::npos;
    bool keyTried = false, agentTried = false, ok = false;
    code = 0;
    // The agent's keys, once; an agent without keys (or none at all) is passed over.
    auto tryAgent = [&] {
        if (agentTried) return false;
        agentTried = true;
        sshconnect::AgentOutcome agent;
        const int rc = ssh.AuthAgent(user, &agent);
        // An agent that offered nothing leaves `code` alone, so the error of an earlier method is
        // still the one shown.
        if (agent.offered > 0) code = rc;
        return agent.offered > 0 && rc == 0;
    };
    for (char16_t c : order) {
        if (c == u'3') {
            if ((ok = tryAgent())) break;
        } else if (c == u'1') {
            if (keyTried) continue;
            keyTried = true;
            if ((ok = (code = ssh.AuthKey(user, key, passphrase)) == 0)) break;
        } else if (c == u'2') {
            if (password.empty() && orderHasAgent && (ok = tryAgent())) break;
            if (password.empty() && !keyTried && orderHasKey) {
                // Set even when the key text is empty, so a later '1' is skipped as well.
                keyTried = true;
                if (!key.empty() && (ok = (code = ssh.AuthKey(user, key, passphrase)) == 0)) break;
            }
            if ((ok = (code = ssh.AuthPassword(user, password)) == 0)) break;
        }
    }
    // The loop leaves by break, never by return, so these local copies are wiped on success and
    // failure alike.
    Wipe(password);
    Wipe(key);
    Wipe(passphrase);
    return ok;
}

bool xCThreadForTunnel::Service::Listen(std::u16string& text) {
    const std::u16string ip = EffectiveLocalListenIp(spec_.listenIp);
    // A Direct tunnel without a listening port listens on its target's port; a Socks tunnel
    // without one takes any free port.
    const int port = spec_.listenPort != 0 ? spec_.listenPort : (spec_.kind == 0 ? spec_.targetPort : 0);
    sockaddr_storage a{};
    socklen_t length = 0;
    bool ok = Resolve(U8(ip), port, true, a, length);
    if (ok) {
        listenFd_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ok = listenFd_ >= 0 && ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
             ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), length) == 0 && ::listen(listenFd_, SOMAXCONN) == 0;
    }
    // With port 0 the real port is known only after bind: if the kernel picks 40123, the text and
    // the Port event both say 40123. On failure the requested port is shown.
    const int bound = ok ? LocalPortOf(listenFd_) : port;
    text = u"打开端口:" + ip + u":" + ToDecimal(bound) + (ok ? u"成功" : u"失败");
    if (ok) o_.sink_({xTunnelEvent::Port, u"", bound, false});
    return ok;
}

// A failed target lookup is only recorded in targetResolved_; the server is still asked to listen.
bool xCThreadForTunnel::Service::ListenOnServer(std::u16string& text) {
    const std::u16string ip = EffectiveRemoteListenIp(spec_.listenIp);
    // Where forwarded connections go, looked up once.
    targetResolved_ = Resolve(U8(Trim(spec_.targetIp).empty() ? u"127.0.0.1" : Trim(spec_.targetIp)),
                              spec_.targetPort, false, target_, targetLength_);
    int bound = 0;
    const int rc = Main().ssh.ListenForward(Local(ip), spec_.listenPort, &bound, kForwardQueue);
    if (rc != 0) {
        text = u"无法启动SSH 反向 代理，可能已启动，或者是端口被占用";
        return false;
    }
    // A bound port of 0 means none was reported, so the requested one stands: asking for 8080 and
    // getting 0 back shows 8080.
    if (bound == 0) bound = spec_.listenPort;
    text = u"服务已启动于:" + ip + u":" + ToDecimal(bound);
    o_.sink_({xTunnelEvent::Port, u"", bound, false});
    // Switched only after ListenForward, which needs a blocking session to return its final
    // result.
    Main().ssh.SetBlocking(false);
    return true;
}

// ---- the thread

xCThreadForTunnel::xCThreadForTunnel(xSshServerLogin login, xTunnelSpec spec, Sink sink)
    : login_(std::move(login)), spec_(std::move(spec)), sink_(std::move(sink)) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The order matters: the thread polls wakeFd_ and reads login_ through the Service, so both must
// outlive the join.
xCThreadForTunnel::~xCThreadForTunnel() {
    RequestQuit(true);
    Join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    std::fill(login_.password.begin(), login_.password.end(), u'\0');
    std::fill(login_.login.privateKey.begin(), login_.login.privateKey.end(), u'\0');
    std::fill(login_.login.passphrase.begin(), login_.login.passphrase.end(), u'\0');
}

// Call once per object: assigning over a thread that is still joinable terminates the program.
void xCThreadForTunnel::Start() { thread_ = std::thread([this] { Run(); }); }

// fromOutside_ is stored before quit_, so a thread that sees the quit also reads the right origin
// for Ended. It is never reset, so a later call with false does not undo it. The write comes last,
// so the woken loop finds quit_ already set.
void xCThreadForTunnel::RequestQuit(bool fromOutside) {
    if (fromOutside) fromOutside_ = true;
    quit_ = true;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

// Does nothing before Start or after an earlier join. It must not be called from the sink, which
// runs on this very thread and cannot join itself.
void xCThreadForTunnel::Join() {
    if (thread_.joinable()) thread_.join();
}

void xCThreadForTunnel::Run() {
    {
        // The inner scope destroys the Service before Ended is sent, so its teardown is over when
        // the owner hears of the end.
        Service service(*this);
        std::u16string text;
        const bool open = service.Open(text);
        sink_({xTunnelEvent::Log, text + u"\n", 0, false});
        if (open) {
            sink_({xTunnelEvent::Running, u"", 0, false});
            // Emptied because Open's text is already logged; whatever is in it afterwards came
            // from Loop.
            text.clear();
            service.Loop(text);
            if (!text.empty()) sink_({xTunnelEvent::Log, text + u"\n", 0, false});
        }
    }
    sink_({xTunnelEvent::Ended, u"", 0, fromOutside_.load()});
}
