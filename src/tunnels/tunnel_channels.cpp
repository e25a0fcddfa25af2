// The tunnel service's connections: accepting them, opening their channels over the tunnel's SSH
// connections (and extra ones when openings are held up), keep-alives, and closing.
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
