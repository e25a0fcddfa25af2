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

namespace {

using Clock = std::chrono::steady_clock;

// Bytes moved per call: large reads keep the number of library calls low on fast links.
constexpr std::size_t kIoBlock = 256 * 1024;
// Passes over one connection's local side per round, so that one busy connection leaves room for
// the others.
constexpr int kRoundsPerClient = 8;

std::string Local(const std::u16string& text) { return ToCodePage(DefaultCodePage(), text); }

void Wipe(std::string& s) {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Results of the library that mean the SSH connection itself is gone.
bool SessionDead(long rc) {
    switch (rc) {
        case LIBSSH2_ERROR_SOCKET_NONE:
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT:
        case LIBSSH2_ERROR_DECRYPT:
        case LIBSSH2_ERROR_PROTO:
        case LIBSSH2_ERROR_INVALID_MAC:
        case LIBSSH2_ERROR_KEX_FAILURE:
        case LIBSSH2_ERROR_ALLOC:
            return true;
        default: return false;
    }
}

// The host-key check of a tunnel: nobody is there to answer a question, so only the stored key
// passes (in its whole or its older cut form).
class xRefusingPrompter : public xPrompter {
public:
    void Message(const std::u16string&, const std::u16string&) override {}
    xAnswer Ask(const std::u16string&, xButtons, const std::u16string&) override { return xAnswer::No; }
    int Choose(const std::u16string&, const std::vector<std::u16string>&, const std::u16string&) override { return -1; }
};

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

// ---- the service: everything of one running tunnel, on its thread

class xCThreadForTunnel::Service {
public:
    Service(xCThreadForTunnel& owner) : o_(owner), spec_(owner.spec_), keepAlive_(xSocketForSSH::CurrentKeepAlive()) {}
    ~Service() { Teardown(); }

    bool Open(std::u16string& text);
    // Serves until a quit request or the end of the SSH connection (then `text` says so).
    void Loop(std::u16string& text);

private:
    struct Link;
    struct Client {
        int fd = -1;
        LIBSSH2_CHANNEL* channel = nullptr;
        Link* link = nullptr;  // the SSH connection of the channel (or of its opening)
        enum class State { Socks, Queued, Connecting, Open } state = State::Open;
        xSocks4Request socks;
        std::string host;
        int port = 0;
        Clock::time_point since = Clock::now();
        std::string toChannel;  // from the local side, not yet taken by the channel
        std::size_t toChannelAt = 0;
        std::string toLocal;  // from the channel, not yet taken by the local socket
        std::size_t toLocalAt = 0;
        bool localEof = false;      // the local side sent its end
        bool eofSent = false;       // the channel was told
        bool channelEof = false;    // the channel's end arrived
        bool localShut = false;     // the local socket's sending direction is shut
        bool dead = false;
        bool ToChannelPending() const { return toChannelAt < toChannel.size(); }
        bool ToLocalPending() const { return toLocalAt < toLocal.size(); }
    };
    using ClientList = std::list<Client>;

    // One SSH connection of the tunnel. The first is the tunnel's own: it lives as long as the
    // tunnel, and its end ends the tunnel. The library opens one channel at a time per connection,
    // and the server answers an opening only once its connect to the target has ended; so when an
    // opening waits on a slow target while other connections queue behind it, the tunnel logs in
    // once more (on a helper thread, so nothing waits for the login) and opens the next channels
    // there. Such an extra connection is closed once it has carried nothing for a while.
    struct Link {
        enum class State { LoggingIn, Ready, Failed };
        std::atomic<State> state{State::Ready};
        std::thread login;
        std::atomic<int> loginFd{-1};  // so that a teardown can cut a login short
        std::atomic<bool> abandon{false};
        sshconnect ssh;
        int fd = -1;
        // A "session" channel that never runs anything: reading it makes the library take in what
        // the server sent when no other channel is there to read (OpenSSH sends a global request
        // right after the login; unread, it would keep the socket readable for ever).
        LIBSSH2_CHANNEL* pump = nullptr;
        bool openInProgress = false;  // the library is in the middle of a channel opening
        Client* opening = nullptr;    // whose channel it is (null: the client gave up)
        Clock::time_point openingSince;
        std::vector<LIBSSH2_CHANNEL*> closing;  // channels being closed
        Clock::time_point idleSince = Clock::now();
        bool closed = false;  // the server closed the socket: what the library holds is read once more
        bool dead = false;    // no more library calls that would wait for the server
        // Keep-alives: sent after a quiet interval; the server counts as gone when too many in a
        // row go unanswered.
        Clock::time_point heard = Clock::now();
        Clock::time_point nextKeepAlive;
        int unanswered = 0;
        bool silent = false;
        bool reader = false;  // something reads what the server sends (else its socket is only watched for its end)
        bool Usable() const { return state.load() == State::Ready && !dead; }
    };

    bool LogIn(Link& link, std::u16string& text);  // any thread; touches only `link`
    bool Authenticate(sshconnect& ssh, int& code);
    bool Listen(std::u16string& text);
    bool ListenOnServer(std::u16string& text);
    void AcceptLocal();
    void AcceptForwarded();
    void OpenChannels();
    void AddLinkWhenHeldUp();
    void AdoptLinks();
    void DropLink(std::list<Link>::iterator it);
    // Ends a link's SSH session (its channels go with it) and closes its socket.
    void CloseLinkSession(Link& l);
    void KeepAlive(Link& l);
    void Heard(Link& l);
    void Serve(Client& c);
    void Close(Client& c);
    void Refuse(Client& c);  // a connection whose channel could not be opened
    void ToLocal(Client& c);
    void FromLocal(Client& c);
    void FinishConnect(Client& c, short revents);
    void FreeClosing(Link& l);
    bool WorkWaiting() const;
    void Teardown();
    Link& Main() { return links_.front(); }
    // The SSH connection is gone: no more library calls that would wait for it.
    static void Dead(Link& l, long rc) {
        if (SessionDead(rc)) l.dead = true;
    }
    // Calls the library; when the call left a packet half-sent, waits for the SSH socket and
    // repeats the same call (the library wants the same arguments until the packet is out).
    template <class F>
    long Call(Link& l, F f);

    xCThreadForTunnel& o_;
    const xTunnelSpec& spec_;
    const xSocketForSSH::KeepAlive keepAlive_;
    std::list<Link> links_;  // never empty after Open; the first is the tunnel's own
    Clock::time_point noLinkBefore_;  // after a failed extra login, the next waits a while
    int listenFd_ = -1;
    Clock::time_point listenPausedUntil_;
    sockaddr_storage target_{};
    socklen_t targetLength_ = 0;
    bool targetResolved_ = false;
    ClientList clients_;
    std::deque<Client*> queue_;  // waiting for their channel, oldest first
    std::vector<char> buffer_ = std::vector<char>(kIoBlock);
};

template <class F>
long xCThreadForTunnel::Service::Call(Link& l, F f) {
    const Clock::time_point start = Clock::now();
    while (true) {
        const long rc = f();
        if (rc != LIBSSH2_ERROR_EAGAIN || l.dead) return rc;
        if (!(libssh2_session_block_directions(l.ssh.Session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) return rc;
        if (Clock::now() - start > std::chrono::milliseconds(kLoginTimeoutMs)) {
            l.dead = true;  // the server takes nothing for this long: the connection is as good as gone
            return LIBSSH2_ERROR_SOCKET_SEND;
        }
        pollfd p{l.fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

bool xCThreadForTunnel::Service::LogIn(Link& link, std::u16string& text) {
    const xTunnelLogin& l = o_.login_;
    const std::u16string where = l.host + u":" + ToDecimal(l.port);
    errno = 0;
    link.fd = ConnectTcp(U8(l.host), l.port, [&] { return o_.quit_.load() || link.abandon.load(); },
                         static_cast<int>(kLoginTimeoutMs));
    if (link.fd < 0) {
        const int e = errno;
        text = (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ? u"\n程序错误，无法连接!\n"
                                                                           : u"\n无法连接到:" + where;
        return false;
    }
    link.loginFd = link.fd;
    if (link.abandon.load()) return false;
    const int one = 1;
    ::setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!link.ssh.Connect(link.fd, kLoginTimeoutMs, true, l.login.kex, l.login.cipher, l.login.mac, nullptr,
                          U8(where))) {
        text = U16(link.ssh.Message());
        return false;
    }
    // A tunnel asks nobody: a server without a stored key, or with another key, is refused.
    if (Trim(l.storedHostKey).empty()) {
        text = u"会话中没有保存服务器的签名(HOSTKEY)，拒绝建立隧道。请先用终端窗口连接此会话并确认签名。";
        return false;
    }
    const std::string digest = link.ssh.HostKeyHash();
    xRefusingPrompter nobody;
    if (CheckHostKey(l.storedHostKey, HostKeyFingerprint(digest), LegacyHostKeyFingerprint(digest), nobody) ==
        xHostKeyVerdict::Reject) {
        text = u"由于签名不一致，拒绝登录。";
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
    libssh2_keepalive_config(main.ssh.Session(), 1, static_cast<unsigned>(keepAlive_.intervalSeconds));
    if (spec_.kind == 1) return ListenOnServer(text);
    main.pump = libssh2_channel_open_session(main.ssh.Session());
    main.ssh.SetBlocking(false);
    return Listen(text);
}

bool xCThreadForTunnel::Service::Authenticate(sshconnect& ssh, int& code) {
    const xTunnelLogin& l = o_.login_;
    const std::string user = Local(l.userName);
    std::string password = Local(l.password);
    std::string key = Local(l.login.privateKey);
    std::string passphrase = Local(l.login.passphrase);
    const bool orderHasKey = l.login.loginOrder.find(u'1') != std::u16string::npos;
    bool keyTried = false, ok = false;
    code = 0;
    for (char16_t c : l.login.loginOrder) {
        if (c == u'1') {
            if (keyTried) continue;
            keyTried = true;
            if ((ok = (code = ssh.AuthKey(user, key, passphrase)) == 0)) break;
        } else if (c == u'2') {
            if (password.empty() && !keyTried && orderHasKey) {
                keyTried = true;
                if (!key.empty() && (ok = (code = ssh.AuthKey(user, key, passphrase)) == 0)) break;
            }
            if ((ok = (code = ssh.AuthPassword(user, password)) == 0)) break;
        }
    }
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
    const int bound = ok ? LocalPortOf(listenFd_) : port;
    text = u"打开端口:" + ip + u":" + ToDecimal(bound) + (ok ? u"成功" : u"失败");
    if (ok) o_.sink_({xTunnelEvent::Port, u"", bound, false});
    return ok;
}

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
    if (bound == 0) bound = spec_.listenPort;
    text = u"服务已启动于:" + ip + u":" + ToDecimal(bound);
    o_.sink_({xTunnelEvent::Port, u"", bound, false});
    Main().ssh.SetBlocking(false);
    return true;
}


void xCThreadForTunnel::Service::AcceptLocal() {
    while (listenFd_ >= 0) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the connection stays in the listen queue, and the listener stays
            // readable. It is left alone for a moment (closing connections free descriptors)
            // instead of being asked again at once, round after round.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listenPausedUntil_ = Clock::now() + std::chrono::milliseconds(kListenPauseMs);
            }
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Client& c = clients_.emplace_back();
        c.fd = fd;
        if (spec_.kind == 2) {
            c.state = Client::State::Socks;
        } else {
            c.state = Client::State::Queued;
            c.host = Local(Trim(spec_.targetIp));
            c.port = spec_.targetPort;
            queue_.push_back(&c);
        }
    }
}

void xCThreadForTunnel::Service::AcceptForwarded() {
    Link& main = Main();
    while (!main.dead) {
        LIBSSH2_CHANNEL* channel = nullptr;
        const long rc = Call(main, [&]() -> long {
            channel = main.ssh.AcceptForward();
            return channel ? 0 : main.ssh.LastCode();
        });
        if (!channel) {
            Dead(main, rc);
            return;
        }
        // Every forwarded connection gets its own non-blocking connect to the local target.
        Client& c = clients_.emplace_back();
        c.channel = channel;
        c.link = &main;
        c.state = Client::State::Connecting;
        if (targetResolved_) c.fd = ::socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0 ||
            (::connect(c.fd, reinterpret_cast<sockaddr*>(&target_), targetLength_) != 0 && errno != EINPROGRESS)) {
            Close(c);
            continue;
        }
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

void xCThreadForTunnel::Service::FinishConnect(Client& c, short revents) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) {
        if (Clock::now() - c.since > std::chrono::milliseconds(kOpenTimeoutMs)) Close(c);
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Close(c);  // the local target is down: the server's side of the connection is closed
        return;
    }
    c.state = Client::State::Open;
}

void xCThreadForTunnel::Service::OpenChannels() {
    for (Link& l : links_) {
        while (l.Usable() && (l.openInProgress || !queue_.empty())) {
            if (!l.openInProgress) {
                l.opening = queue_.front();
                queue_.pop_front();
                l.opening->link = &l;
                l.openInProgress = true;
                l.openingSince = Clock::now();
            }
            // While the library finishes an opening, it ignores the arguments of the repeated call.
            const std::string host = l.opening ? l.opening->host : std::string("127.0.0.1");
            const int port = l.opening ? l.opening->port : 1;
            int error = 0;
            LIBSSH2_CHANNEL* channel = nullptr;
            const long rc = Call(l, [&]() -> long {
                channel = l.ssh.OpenDirectTcpip(host, port, error);
                return channel ? 0 : error;
            });
            if (!channel && rc == LIBSSH2_ERROR_EAGAIN) {
                if (l.opening && Clock::now() - l.opening->since > std::chrono::milliseconds(kOpenTimeoutMs)) {
                    Refuse(*l.opening);  // the opening goes on inside the library; its channel is closed when it comes
                }
                break;
            }
            Dead(l, rc);
            l.openInProgress = false;
            Client* c = l.opening;
            l.opening = nullptr;
            if (!c) {
                if (channel) l.closing.push_back(channel);
                continue;
            }
            if (!channel) {
                Refuse(*c);
                continue;
            }
            c->channel = channel;
            c->state = Client::State::Open;
            if (spec_.kind == 2) {
                // The granted reply goes first, before any byte of the target.
                const std::string reply = c->socks.Reply(true);
                c->toLocal = reply + c->toLocal;
                c->toLocalAt = 0;
            }
        }
    }
    // Connections still waiting behind slow openings give up after the same time (Close takes
    // them off the queue, so the queue is walked on a copy).
    for (Client* c : std::vector<Client*>(queue_.begin(), queue_.end())) {
        if (!c->dead && Clock::now() - c->since > std::chrono::milliseconds(kOpenTimeoutMs)) Refuse(*c);
    }
    AddLinkWhenHeldUp();
}

void xCThreadForTunnel::Service::AddLinkWhenHeldUp() {
    if (queue_.empty() || spec_.kind == 1 || o_.quit_.load()) return;
    const Clock::time_point now = Clock::now();
    int usable = 0;
    for (const Link& l : links_) {
        if (l.state.load() == Link::State::LoggingIn) return;  // one login at a time
        if (!l.Usable()) continue;
        ++usable;
        // A connection that is free, or whose opening is still young, takes the queue soon.
        if (!l.openInProgress || now - l.openingSince < std::chrono::milliseconds(kHeldUpMs)) return;
    }
    if (usable == 0 || static_cast<int>(links_.size()) >= kMaxLinks || now < noLinkBefore_) return;
    Link& l = links_.emplace_back();
    l.state = Link::State::LoggingIn;
    l.login = std::thread([this, &l] {
        std::u16string text;
        const bool ok = LogIn(l, text);
        if (ok) {
            l.pump = libssh2_channel_open_session(l.ssh.Session());
            l.ssh.SetBlocking(false);
        }
        l.state = ok ? Link::State::Ready : Link::State::Failed;
        const std::uint64_t one = 1;
        (void)!::write(o_.wakeFd_, &one, sizeof one);
    });
}

// Takes in the extra connections whose login ended; drops the failed ones, the dead ones and those
// idle for a while.
void xCThreadForTunnel::Service::AdoptLinks() {
    const Clock::time_point now = Clock::now();
    for (auto it = std::next(links_.begin()); it != links_.end();) {
        Link& l = *it;
        const Link::State state = l.state.load();
        if (state == Link::State::LoggingIn) {
            ++it;
            continue;
        }
        if (l.login.joinable()) {
            l.login.join();
            if (state == Link::State::Ready) {
                l.heard = l.idleSince = now;
                l.nextKeepAlive = now + std::chrono::seconds(keepAlive_.intervalSeconds);
                libssh2_keepalive_config(l.ssh.Session(), 1, static_cast<unsigned>(keepAlive_.intervalSeconds));
            }
        }
        if (state == Link::State::Failed) noLinkBefore_ = now + std::chrono::milliseconds(kLinkRetryMs);
        bool busy = l.openInProgress || !l.closing.empty();
        for (const Client& c : clients_) busy = busy || (!c.dead && c.link == &l);
        if (busy) l.idleSince = now;
        if (state == Link::State::Failed || l.dead || now - l.idleSince > std::chrono::milliseconds(kLinkIdleMs)) {
            const auto next = std::next(it);
            DropLink(it);
            it = next;
        } else {
            ++it;
        }
    }
}

void xCThreadForTunnel::Service::DropLink(std::list<Link>::iterator it) {
    Link& l = *it;
    for (Client& c : clients_) {
        if (!c.dead && c.link == &l) (c.state == Client::State::Open ? Close(c) : Refuse(c));
    }
    for (Client* c : queue_) {
        if (c->link == &l) c->link = nullptr;
    }
    l.abandon = true;
    const int fd = l.loginFd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (l.login.joinable()) l.login.join();
    CloseLinkSession(l);
    links_.erase(it);
}

void xCThreadForTunnel::Service::CloseLinkSession(Link& l) {
    // The session takes its channels with it.
    l.closing.clear();
    if (l.fd >= 0) {
        if (l.dead || l.state.load() != Link::State::Ready) ::shutdown(l.fd, SHUT_RDWR);
        l.ssh.SetTimeout(2000);
        l.ssh.Shutdown();
        ::close(l.fd);
        l.fd = -1;
    }
}

void xCThreadForTunnel::Service::Heard(Link& l) {
    l.heard = Clock::now();
    l.unanswered = 0;
    l.nextKeepAlive = l.heard + std::chrono::seconds(keepAlive_.intervalSeconds);
}

void xCThreadForTunnel::Service::KeepAlive(Link& l) {
    if (!l.Usable()) return;
    const Clock::time_point now = Clock::now();
    if (now < l.nextKeepAlive) return;
    if (l.unanswered >= keepAlive_.missedLimit) {
        l.dead = l.silent = true;  // nothing from the server through all of them: it is gone
        return;
    }
    // The library sends one packet at a time; a keep-alive cut short by a full socket would stand
    // in the way of the next packet. Send it only when the socket has room (a writable TCP socket
    // takes a small packet whole) and the library is not in the middle of a packet.
    pollfd p{l.fd, POLLOUT, 0};
    const bool room = ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
                      !(libssh2_session_block_directions(l.ssh.Session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND);
    if (!room) {
        l.nextKeepAlive = now + std::chrono::seconds(1);
        return;
    }
    int next = 0;
    const int rc = libssh2_keepalive_send(l.ssh.Session(), &next);
    if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) {
        // The library decides by whole seconds of the clock; it sent when it asks for a full interval.
        if (next >= keepAlive_.intervalSeconds) ++l.unanswered;
        l.nextKeepAlive = now + std::chrono::seconds(std::max(1, rc == 0 ? next : 1));
        return;
    }
    if (rc == LIBSSH2_ERROR_BAD_USE) {  // a packet is still on its way: later
        l.nextKeepAlive = now + std::chrono::seconds(1);
        return;
    }
    l.dead = true;
}

void xCThreadForTunnel::Service::Refuse(Client& c) {
    // A SOCKS client waiting for its channel hears why it is closed.
    if (spec_.kind == 2 && c.state == Client::State::Queued && !c.dead) {
        const std::string reply = c.socks.Reply(false);
        (void)!::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Close(c);
}

void xCThreadForTunnel::Service::Close(Client& c) {
    if (c.dead) return;
    c.dead = true;
    if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
    }
    if (c.channel) {
        if (c.link) c.link->closing.push_back(c.channel);
        c.channel = nullptr;
    }
    if (c.link && c.link->opening == &c) c.link->opening = nullptr;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &c), queue_.end());
}

void xCThreadForTunnel::Service::FreeClosing(Link& l) {
    for (auto it = l.closing.begin(); it != l.closing.end();) {
        long rc = l.dead ? 0 : Call(l, [&]() -> long { return l.ssh.CloseChannel(*it); });
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            ++it;
            continue;
        }
        // Freed (the library frees a channel even when its close fails); after the connection died,
        // the session takes the channel with it.
        Dead(l, rc);
        it = l.closing.erase(it);
    }
}

// Channel → local socket.
void xCThreadForTunnel::Service::ToLocal(Client& c) {
    while (!c.dead) {
        if (c.ToLocalPending()) {
            const ssize_t n = ::send(c.fd, c.toLocal.data() + c.toLocalAt, c.toLocal.size() - c.toLocalAt,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (!WouldBlock(errno)) Close(c);
                return;  // the local reader is slow: the channel waits (its window fills)
            }
            c.toLocalAt += static_cast<std::size_t>(n);
            if (c.ToLocalPending()) return;
            std::string().swap(c.toLocal);  // a connection at rest holds no buffer
            c.toLocalAt = 0;
        }
        if (c.channelEof || !c.channel) break;
        const long n = Call(*c.link, [&]() -> long { return c.link->ssh.ReadChannel(c.channel, buffer_.data(), buffer_.size()); });
        if (n > 0) {
            // Straight on to the local socket; only what it does not take now is kept.
            const ssize_t sent = ::send(c.fd, buffer_.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && !WouldBlock(errno)) {
                Close(c);
                return;
            }
            const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            if (taken < static_cast<std::size_t>(n)) {
                c.toLocal.assign(buffer_.data() + taken, static_cast<std::size_t>(n) - taken);
                c.toLocalAt = 0;
                return;  // the local reader is slow: the channel waits (its window fills)
            }
            continue;
        }
        if (n == LIBSSH2_ERROR_EAGAIN || n == 0) {
            if (libssh2_channel_eof(c.channel)) c.channelEof = true;
            if (n == LIBSSH2_ERROR_EAGAIN || !c.channelEof) break;
            continue;
        }
        Dead(*c.link, n);
        Close(c);
        return;
    }
    if (!c.dead && c.channelEof && !c.ToLocalPending() && !c.localShut) {
        ::shutdown(c.fd, SHUT_WR);
        c.localShut = true;
    }
}

// Local socket → channel (or, for a Socks connection, into its request first).
void xCThreadForTunnel::Service::FromLocal(Client& c) {
    for (int round = 0; round < kRoundsPerClient && !c.dead; ++round) {
        if (c.ToChannelPending()) {
            if (c.state != Client::State::Open) return;
            const long n = Call(*c.link, [&]() -> long {
                return c.link->ssh.WriteChannel(c.channel, c.toChannel.data() + c.toChannelAt, c.toChannel.size() - c.toChannelAt);
            });
            if (n == LIBSSH2_ERROR_EAGAIN) return;  // the channel's window is full: the local side waits
            if (n < 0) {
                Dead(*c.link, n);
                Close(c);
                return;
            }
            c.toChannelAt += static_cast<std::size_t>(n);
            if (c.ToChannelPending()) continue;
            std::string().swap(c.toChannel);
            c.toChannelAt = 0;
        }
        if (c.localEof) break;
        const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (!WouldBlock(errno)) Close(c);
            return;
        }
        if (n == 0) {
            c.localEof = true;
            if (c.state == Client::State::Socks) {
                Close(c);  // gone before its request was whole
                return;
            }
            break;
        }
        std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
        if (c.state == Client::State::Socks) {
            std::size_t used = 0;
            switch (c.socks.Feed(bytes, used)) {
                case xSocks4Request::Status::NeedMore: continue;
                case xSocks4Request::Status::NotSocks4: Close(c); return;
                case xSocks4Request::Status::Refused: {
                    const std::string reply = c.socks.Reply(false);
                    (void)!::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    Close(c);
                    return;
                }
                case xSocks4Request::Status::Connect:
                    c.host = c.socks.Host();
                    c.port = c.socks.Port();
                    c.state = Client::State::Queued;
                    c.since = Clock::now();
                    queue_.push_back(&c);
                    bytes.remove_prefix(used);
                    break;
            }
        }
        if (c.state == Client::State::Open && !bytes.empty()) {
            // Straight on to the channel; only what it does not take now is kept.
            const long w = Call(*c.link, [&]() -> long { return c.link->ssh.WriteChannel(c.channel, bytes.data(), bytes.size()); });
            if (w < 0 && w != LIBSSH2_ERROR_EAGAIN) {
                Dead(*c.link, w);
                Close(c);
                return;
            }
            if (w > 0) bytes.remove_prefix(static_cast<std::size_t>(w));
        }
        if (!bytes.empty()) {
            c.toChannel.assign(bytes.data(), bytes.size());
            c.toChannelAt = 0;
        }
    }
    if (!c.dead && c.localEof && !c.ToChannelPending() && !c.eofSent && c.state == Client::State::Open) {
        const long rc = Call(*c.link, [&]() -> long { return libssh2_channel_send_eof(c.channel); });
        if (rc == 0) c.eofSent = true;
        else if (rc != LIBSSH2_ERROR_EAGAIN) {
            Dead(*c.link, rc);
            Close(c);
        }
    }
}

void xCThreadForTunnel::Service::Serve(Client& c) {
    if (c.dead) return;
    if (c.state == Client::State::Open) ToLocal(c);
    if (c.state != Client::State::Connecting) FromLocal(c);
    if (c.state == Client::State::Open && !c.dead) {
        ToLocal(c);
        // Both directions done: the connection has ended normally.
        if (c.localEof && c.eofSent && c.channelEof && !c.ToLocalPending()) Close(c);
    }
}

bool xCThreadForTunnel::Service::WorkWaiting() const {
    for (const Client& c : clients_) {
        if (c.dead || c.state != Client::State::Open || !c.channel) continue;
        // Data the library already took off the socket: the socket will not report it again. (An
        // error is no data.)
        if (!c.ToLocalPending() && !c.channelEof &&
            (libssh2_poll_channel_read(c.channel, 0) > 0 || libssh2_channel_eof(c.channel))) {
            return true;
        }
        // A window adjustment that arrived while another channel was read.
        if (c.ToChannelPending() && libssh2_channel_window_write(c.channel) > 0) return true;
    }
    return false;
}

void xCThreadForTunnel::Service::Loop(std::u16string& text) {
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    std::vector<Link*> linkAt;
    while (!o_.quit_.load()) {
        AdoptLinks();
        fds.clear();
        owners.clear();
        linkAt.clear();
        Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(1);
        fds.push_back({o_.wakeFd_, POLLIN, 0});
        // Without a channel to read it by, what the server sends stays unread: the socket is then
        // only looked at for its end, now and then.
        for (Link& l : links_) l.reader = l.pump || (spec_.kind == 1 && &l == &Main()) || l.openInProgress;
        for (const Client& c : clients_) {
            if (c.link && c.channel && !c.dead) c.link->reader = true;
        }
        bool quietLink = false, opening = !queue_.empty();
        for (Link& l : links_) {
            if (!l.Usable()) continue;
            const bool wantsOut = libssh2_session_block_directions(l.ssh.Session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND;
            fds.push_back({l.fd, static_cast<short>((l.reader ? POLLIN : 0) | (wantsOut ? POLLOUT : 0)), 0});
            linkAt.push_back(&l);
            quietLink = quietLink || !l.reader;
            opening = opening || l.openInProgress || !l.closing.empty();
            if (l.reader) wake = std::min(wake, l.nextKeepAlive);
        }
        std::size_t listenAt = 0;
        if (listenFd_ >= 0) {
            if (now >= listenPausedUntil_) {
                listenAt = fds.size();
                fds.push_back({listenFd_, POLLIN, 0});
            } else {
                wake = std::min(wake, listenPausedUntil_);
            }
        }
        const std::size_t firstClient = fds.size();
        for (Client& c : clients_) {
            if (c.dead) continue;
            short events = 0;
            if (c.state == Client::State::Connecting) events = POLLOUT;
            else {
                if (!c.ToChannelPending() && !c.localEof) events |= POLLIN;
                if (c.ToLocalPending()) events |= POLLOUT;
            }
            fds.push_back({c.fd, events, 0});
            owners.push_back(&c);
        }
        int timeout = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1, 0, 1000));
        if (WorkWaiting()) timeout = 0;
        else if (quietLink) timeout = std::min(timeout, 200);
        else if (opening) timeout = std::min(timeout, 50);
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(o_.wakeFd_, &v, sizeof v);
        }
        if (o_.quit_.load()) break;
        for (std::size_t i = 0; i < linkAt.size(); ++i) {
            Link& l = *linkAt[i];
            const short revents = fds[1 + i].revents;
            if (revents & POLLIN) Heard(l);  // the server spoke: it is alive
            if (!l.reader || (revents & (POLLIN | POLLHUP | POLLERR))) {
                // A closed SSH socket: what the library still holds is delivered below, then the
                // connection ends.
                char byte;
                const ssize_t n = ::recv(l.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n == 0 || (n < 0 && !WouldBlock(errno))) l.closed = true;
            }
            if (l.pump && (revents & POLLIN)) {
                char none[64];
                Dead(l, Call(l, [&]() -> long { return l.ssh.ReadChannel(l.pump, none, sizeof none); }));
            }
        }
        if (listenAt && (fds[listenAt].revents & POLLIN)) AcceptLocal();
        if (spec_.kind == 1) AcceptForwarded();
        for (std::size_t i = 0; i < owners.size(); ++i) {
            Client& c = *owners[i];
            if (!c.dead && c.state == Client::State::Connecting) FinishConnect(c, fds[firstClient + i].revents);
        }
        // Any library call may take in the answer to a channel opening or data of any channel:
        // the opening comes last, and WorkWaiting() below sees what was left for the channels.
        for (Link& l : links_) {
            if (l.state.load() == Link::State::Ready) FreeClosing(l);
        }
        OpenChannels();
        for (Client& c : clients_) Serve(c);
        OpenChannels();
        // Forwarded connections that arrived while the others were served are taken in at once.
        if (spec_.kind == 1) AcceptForwarded();
        now = Clock::now();
        for (Client& c : clients_) {
            // A SOCKS request that is not whole in time holds a descriptor for nothing.
            if (!c.dead && c.state == Client::State::Socks &&
                now - c.since > std::chrono::milliseconds(kSocksRequestTimeoutMs)) {
                Close(c);
            }
        }
        clients_.remove_if([](const Client& c) { return c.dead; });
        for (Link& l : links_) {
            if (!l.closed || !l.Usable()) continue;
            // Read what the library still holds once more, then stop.
            for (Client& c : clients_) {
                if (c.link == &l) Serve(c);
            }
            l.dead = true;
        }
        for (Link& l : links_) {
            if (l.reader) KeepAlive(l);
        }
        Link& main = Main();
        if (main.dead) {
            text = u"与服务器的SSH连接已断开";
            if (main.silent) {
                const long long quiet = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - main.heard).count();
                text += u"：服务器在" + ToDecimal(static_cast<int>(quiet)) + u"秒内没有响应";
            }
            // Give the local readers what already arrived, for a short while.
            const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
            for (Client& c : clients_) {
                while (!c.dead && c.ToLocalPending() && Clock::now() < until && !o_.quit_.load()) {
                    pollfd p{c.fd, POLLOUT, 0};
                    ::poll(&p, 1, 50);
                    const ssize_t n = ::send(c.fd, c.toLocal.data() + c.toLocalAt, c.toLocal.size() - c.toLocalAt,
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) c.toLocalAt += static_cast<std::size_t>(n);
                    else if (n < 0 && !WouldBlock(errno)) break;
                }
            }
            return;
        }
    }
}

void xCThreadForTunnel::Service::Teardown() {
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    // Logins of extra connections still under way are cut short.
    for (Link& l : links_) {
        l.abandon = true;
        const int fd = l.loginFd.load();
        if (fd >= 0 && l.state.load() == Link::State::LoggingIn) ::shutdown(fd, SHUT_RDWR);
    }
    for (Link& l : links_) {
        if (l.login.joinable()) l.login.join();
    }
    for (Client& c : clients_) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    }
    clients_.clear();
    queue_.clear();
    for (Link& l : links_) CloseLinkSession(l);
    links_.clear();
}

// ---- the thread

xCThreadForTunnel::xCThreadForTunnel(xTunnelLogin login, xTunnelSpec spec, Sink sink)
    : login_(std::move(login)), spec_(std::move(spec)), sink_(std::move(sink)) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

xCThreadForTunnel::~xCThreadForTunnel() {
    RequestQuit(true);
    Join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    std::fill(login_.password.begin(), login_.password.end(), u'\0');
    std::fill(login_.login.privateKey.begin(), login_.login.privateKey.end(), u'\0');
    std::fill(login_.login.passphrase.begin(), login_.login.passphrase.end(), u'\0');
}

void xCThreadForTunnel::Start() { thread_ = std::thread([this] { Run(); }); }

void xCThreadForTunnel::RequestQuit(bool fromOutside) {
    if (fromOutside) fromOutside_ = true;
    quit_ = true;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void xCThreadForTunnel::Join() {
    if (thread_.joinable()) thread_.join();
}

void xCThreadForTunnel::Run() {
    {
        Service service(*this);
        std::u16string text;
        const bool open = service.Open(text);
        sink_({xTunnelEvent::Log, text + u"\n", 0, false});
        if (open) {
            sink_({xTunnelEvent::Running, u"", 0, false});
            text.clear();
            service.Loop(text);
            if (!text.empty()) sink_({xTunnelEvent::Log, text + u"\n", 0, false});
        }
    }
    sink_({xTunnelEvent::Ended, u"", 0, fromOutside_.load()});
}
