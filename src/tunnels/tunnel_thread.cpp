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
    Service(xCThreadForTunnel& owner) : o_(owner), spec_(owner.spec_) {}
    ~Service() { Teardown(); }

    bool Open(std::u16string& text);
    // Serves until a quit request or the end of the SSH connection (then `text` says so).
    void Loop(std::u16string& text);

private:
    struct Client {
        int fd = -1;
        LIBSSH2_CHANNEL* channel = nullptr;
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

    bool Authenticate(int& code);
    bool Listen(std::u16string& text);
    bool ListenOnServer(std::u16string& text);
    void AcceptLocal();
    void AcceptForwarded();
    void OpenChannels();
    void Serve(Client& c);
    void Close(Client& c);
    void Refuse(Client& c);  // a connection whose channel could not be opened
    void ToLocal(Client& c);
    void FromLocal(Client& c);
    void FinishConnect(Client& c, short revents);
    void FreeClosing();
    bool WorkWaiting() const;
    void Teardown();
    // The SSH connection is gone: no more library calls that would wait for it.
    void Dead(long rc) {
        if (SessionDead(rc)) dead_ = true;
    }
    // Calls the library; when the call left a packet half-sent, waits for the SSH socket and
    // repeats the same call (the library wants the same arguments until the packet is out).
    template <class F>
    long Call(F f);

    xCThreadForTunnel& o_;
    const xTunnelSpec& spec_;
    sshconnect ssh_;
    int fd_ = -1;
    int listenFd_ = -1;
    sockaddr_storage target_{};
    socklen_t targetLength_ = 0;
    bool targetResolved_ = false;
    ClientList clients_;
    std::deque<Client*> queue_;            // waiting for their channel, oldest first
    // A "session" channel that never runs anything: reading it makes the library take in what
    // the server sent when no other channel is there to read (OpenSSH sends a global request
    // right after the login; unread, it would keep the socket readable for ever).
    LIBSSH2_CHANNEL* pump_ = nullptr;
    bool openInProgress_ = false;          // the library is in the middle of a channel opening
    Client* opening_ = nullptr;            // whose channel it is (null: the client gave up)
    std::vector<LIBSSH2_CHANNEL*> closing_;  // channels being closed
    bool dead_ = false;
    std::vector<char> buffer_ = std::vector<char>(kIoBlock);
};

template <class F>
long xCThreadForTunnel::Service::Call(F f) {
    const Clock::time_point start = Clock::now();
    while (true) {
        const long rc = f();
        if (rc != LIBSSH2_ERROR_EAGAIN || dead_) return rc;
        if (!(libssh2_session_block_directions(ssh_.Session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) return rc;
        if (Clock::now() - start > std::chrono::milliseconds(kLoginTimeoutMs)) {
            dead_ = true;  // the server takes nothing for this long: the connection is as good as gone
            return LIBSSH2_ERROR_SOCKET_SEND;
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

bool xCThreadForTunnel::Service::Open(std::u16string& text) {
    const xTunnelLogin& l = o_.login_;
    const std::u16string where = l.host + u":" + ToDecimal(l.port);
    errno = 0;
    fd_ = ConnectTcp(U8(l.host), l.port, [this] { return o_.quit_.load(); }, static_cast<int>(kLoginTimeoutMs));
    if (fd_ < 0) {
        const int e = errno;
        text = (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ? u"\n程序错误，无法连接!\n"
                                                                           : u"\n无法连接到:" + where;
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!ssh_.Connect(fd_, kLoginTimeoutMs, true, l.login.kex, l.login.cipher, l.login.mac, nullptr,
                      U8(where))) {
        text = U16(ssh_.Message());
        return false;
    }
    // A tunnel asks nobody: a server without a stored key, or with another key, is refused.
    if (Trim(l.storedHostKey).empty()) {
        text = u"会话中没有保存服务器的签名(HOSTKEY)，拒绝建立隧道。请先用终端窗口连接此会话并确认签名。";
        return false;
    }
    const std::string digest = ssh_.HostKeyHash();
    xRefusingPrompter nobody;
    if (CheckHostKey(l.storedHostKey, HostKeyFingerprint(digest), LegacyHostKeyFingerprint(digest), nobody) ==
        xHostKeyVerdict::Reject) {
        text = u"由于签名不一致，拒绝登录。";
        return false;
    }
    int code = 0;
    if (!Authenticate(code)) {
        text = u"\n登录验证错误！" + ToDecimal(code);
        return false;
    }
    if (spec_.kind == 1) return ListenOnServer(text);
    pump_ = libssh2_channel_open_session(ssh_.Session());
    ssh_.SetBlocking(false);
    return Listen(text);
}

bool xCThreadForTunnel::Service::Authenticate(int& code) {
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
            if ((ok = (code = ssh_.AuthKey(user, key, passphrase)) == 0)) break;
        } else if (c == u'2') {
            if (password.empty() && !keyTried && orderHasKey) {
                keyTried = true;
                if (!key.empty() && (ok = (code = ssh_.AuthKey(user, key, passphrase)) == 0)) break;
            }
            if ((ok = (code = ssh_.AuthPassword(user, password)) == 0)) break;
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
    const int rc = ssh_.ListenForward(Local(ip), spec_.listenPort, &bound, kForwardQueue);
    if (rc != 0) {
        text = u"无法启动SSH 反向 代理，可能已启动，或者是端口被占用";
        return false;
    }
    if (bound == 0) bound = spec_.listenPort;
    text = u"服务已启动于:" + ip + u":" + ToDecimal(bound);
    o_.sink_({xTunnelEvent::Port, u"", bound, false});
    ssh_.SetBlocking(false);
    return true;
}

void xCThreadForTunnel::Service::AcceptLocal() {
    while (listenFd_ >= 0) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // nothing more waiting (or out of descriptors: the rest stay queued)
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
    while (!dead_) {
        LIBSSH2_CHANNEL* channel = nullptr;
        const long rc = Call([&]() -> long {
            channel = ssh_.AcceptForward();
            return channel ? 0 : ssh_.LastCode();
        });
        if (!channel) {
            Dead(rc);
            return;
        }
        // Every forwarded connection gets its own non-blocking connect to the local target.
        Client& c = clients_.emplace_back();
        c.channel = channel;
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
    while (!dead_ && (openInProgress_ || !queue_.empty())) {
        if (!openInProgress_) {
            opening_ = queue_.front();
            queue_.pop_front();
            openInProgress_ = true;
        }
        // While the library finishes an opening, it ignores the arguments of the repeated call.
        const std::string host = opening_ ? opening_->host : std::string("127.0.0.1");
        const int port = opening_ ? opening_->port : 1;
        int error = 0;
        LIBSSH2_CHANNEL* channel = nullptr;
        const long rc = Call([&]() -> long {
            channel = ssh_.OpenDirectTcpip(host, port, error);
            return channel ? 0 : error;
        });
        if (!channel && rc == LIBSSH2_ERROR_EAGAIN) {
            if (opening_ && Clock::now() - opening_->since > std::chrono::milliseconds(kOpenTimeoutMs)) {
                Refuse(*opening_);  // the opening goes on inside the library; its channel is closed when it comes
            }
            break;
        }
        Dead(rc);
        openInProgress_ = false;
        Client* c = opening_;
        opening_ = nullptr;
        if (!c) {
            if (channel) closing_.push_back(channel);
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
    // Connections still waiting behind a slow opening give up after the same time (Close takes
    // them off the queue, so the queue is walked on a copy).
    for (Client* c : std::vector<Client*>(queue_.begin(), queue_.end())) {
        if (!c->dead && Clock::now() - c->since > std::chrono::milliseconds(kOpenTimeoutMs)) Refuse(*c);
    }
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
        closing_.push_back(c.channel);
        c.channel = nullptr;
    }
    if (opening_ == &c) opening_ = nullptr;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &c), queue_.end());
}

void xCThreadForTunnel::Service::FreeClosing() {
    for (auto it = closing_.begin(); it != closing_.end();) {
        long rc = dead_ ? 0 : Call([&]() -> long { return ssh_.CloseChannel(*it); });
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            ++it;
            continue;
        }
        // Freed (the library frees a channel even when its close fails); after the connection died,
        // the session takes the channel with it.
        Dead(rc);
        it = closing_.erase(it);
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
            c.toLocal.clear();
            c.toLocalAt = 0;
        }
        if (c.channelEof || !c.channel) break;
        const long n = Call([&]() -> long { return ssh_.ReadChannel(c.channel, buffer_.data(), buffer_.size()); });
        if (n > 0) {
            c.toLocal.assign(buffer_.data(), static_cast<std::size_t>(n));
            c.toLocalAt = 0;
            continue;
        }
        if (n == LIBSSH2_ERROR_EAGAIN || n == 0) {
            if (libssh2_channel_eof(c.channel)) c.channelEof = true;
            if (n == LIBSSH2_ERROR_EAGAIN || !c.channelEof) break;
            continue;
        }
        Dead(n);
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
            const long n = Call([&]() -> long {
                return ssh_.WriteChannel(c.channel, c.toChannel.data() + c.toChannelAt, c.toChannel.size() - c.toChannelAt);
            });
            if (n == LIBSSH2_ERROR_EAGAIN) return;  // the channel's window is full: the local side waits
            if (n < 0) {
                Dead(n);
                Close(c);
                return;
            }
            c.toChannelAt += static_cast<std::size_t>(n);
            if (c.ToChannelPending()) continue;
            c.toChannel.clear();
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
        c.toChannel.assign(bytes.data(), bytes.size());
        c.toChannelAt = 0;
    }
    if (!c.dead && c.localEof && !c.ToChannelPending() && !c.eofSent && c.state == Client::State::Open) {
        const long rc = Call([&]() -> long { return libssh2_channel_send_eof(c.channel); });
        if (rc == 0) c.eofSent = true;
        else if (rc != LIBSSH2_ERROR_EAGAIN) {
            Dead(rc);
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
        // Data the library already took off the socket: the socket will not report it again.
        if (!c.ToLocalPending() && !c.channelEof &&
            (libssh2_poll_channel_read(c.channel, 0) || libssh2_channel_eof(c.channel))) {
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
    bool sshClosed = false;
    while (!o_.quit_.load()) {
        fds.clear();
        owners.clear();
        const bool sshWantsOut = libssh2_session_block_directions(ssh_.Session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND;
        // Without a channel to read it by, what the server sends stays unread: the socket is then
        // only looked at for its end, now and then.
        bool reader = pump_ || spec_.kind == 1 || openInProgress_;
        for (const Client& c : clients_) reader = reader || (c.channel && !c.dead);
        fds.push_back({o_.wakeFd_, POLLIN, 0});
        fds.push_back({fd_, static_cast<short>((reader ? POLLIN : 0) | (sshWantsOut ? POLLOUT : 0)), 0});
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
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
        int timeout = 1000;
        if (WorkWaiting()) timeout = 0;
        else if (!reader) timeout = 200;
        else if (openInProgress_ || !queue_.empty() || !closing_.empty()) timeout = 50;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(o_.wakeFd_, &v, sizeof v);
        }
        if (o_.quit_.load()) break;
        if (!reader || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // A closed SSH socket: what the library still holds is delivered below, then the tunnel ends.
            char byte;
            const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && !WouldBlock(errno))) sshClosed = true;
        }
        if (pump_ && (fds[1].revents & POLLIN)) {
            char none[64];
            Dead(Call([&]() -> long { return ssh_.ReadChannel(pump_, none, sizeof none); }));
        }
        if (listenFd_ >= 0 && (fds[2].revents & POLLIN)) AcceptLocal();
        if (spec_.kind == 1) AcceptForwarded();
        for (std::size_t i = 0; i < owners.size(); ++i) {
            Client& c = *owners[i];
            if (!c.dead && c.state == Client::State::Connecting) FinishConnect(c, fds[firstClient + i].revents);
        }
        // Any library call may take in the answer to a channel opening or data of any channel:
        // the opening comes last, and WorkWaiting() below sees what was left for the channels.
        FreeClosing();
        OpenChannels();
        for (Client& c : clients_) Serve(c);
        OpenChannels();
        clients_.remove_if([](const Client& c) { return c.dead; });
        if (sshClosed && !dead_) {
            // Read what the library still holds once more, then stop.
            for (Client& c : clients_) Serve(c);
            dead_ = true;
        }
        if (dead_) {
            text = u"与服务器的SSH连接已断开";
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
    for (Client& c : clients_) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    }
    clients_.clear();
    queue_.clear();
    // The session takes its channels with it.
    closing_.clear();
    if (fd_ >= 0) {
        if (dead_) ::shutdown(fd_, SHUT_RDWR);
        ssh_.SetTimeout(2000);
        ssh_.Shutdown();
        ::close(fd_);
        fd_ = -1;
    }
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
