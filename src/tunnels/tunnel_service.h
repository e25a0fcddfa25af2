// The service of one running tunnel, shared by the source files of the tunnel thread
// (tunnel_thread.cpp: logging in, listening and the thread; tunnel_channels.cpp: accepting
// connections and opening their channels; tunnel_relay.cpp: moving the bytes and the service
// loop). Private to them; tunnel thread only.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "base/codepage.h"
#include "tunnels/socks4.h"
#include "tunnels/tunnel_thread.h"

namespace xTunnelService {

using Clock = std::chrono::steady_clock;

// Bytes moved per call: large reads keep the number of library calls low on fast links.
constexpr std::size_t kIoBlock = 256 * 1024;
// Passes over one connection's local side per round, so that one busy connection leaves room for
// the others.
constexpr int kRoundsPerClient = 8;

inline std::string Local(const std::u16string& text) { return ToCodePage(DefaultCodePage(), text); }

inline bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Results of the library that mean the SSH connection itself is gone.
inline bool SessionDead(long rc) {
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

}  // namespace xTunnelService
using namespace xTunnelService;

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
