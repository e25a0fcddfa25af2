// The tunnel service's relay: moving the bytes between each local socket and its channel, and the
// loop that serves them all until the tunnel ends.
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
