// xCThreadForTunnel: one running tunnel (Direct, Forward or Socks) on a thread of its own.
//
// The thread makes its own SSH-2 connection from the session's host, port, user name and password
// (no prompts; the server's host key must equal the session's stored one), then serves the
// tunnel until it is asked to quit or its SSH connection dies:
// - Direct and Socks: a local listening socket; every accepted connection gets a "direct-tcpip"
//   channel through the one SSH session (Direct to the fixed target, Socks to the target its
//   SOCKS4/4a request names, answered 90 once the channel is open and 91 when it fails).
// - Forward: the server listens (tcpip-forward); every forwarded channel is connected to the
//   local target with a non-blocking connect.
//
// One thread owns the SSH sessions and every socket of the tunnel (a helper thread only logs an
// extra connection in before handing it over), so the library is never used by two threads on
// one session and no lock is held while data moves. The loop waits in poll() on the
// SSH socket, the listening socket, every local socket and its own wake descriptor.
//
// Rules it keeps:
// - Nothing is dropped on a full channel window or a slow local reader: bytes not yet written
//   stay with their connection, and that connection's other side is not read until they are
//   gone (the channel's window and the socket buffer bound what is held in between).
// - Every channel is read until the library has nothing left for it; before waiting, the loop
//   checks whether data already taken off the SSH socket waits inside the library.
// - End of data from the local side sends channel EOF and the channel is still read to its end;
//   the channel's EOF shuts the local socket's sending direction. A connection closes when both
//   directions are done or either side fails.
// - Channels are opened without waiting, polled in the loop. The library opens one at a time per
//   SSH connection and the server answers only when its connect to the target has ended, so an
//   opening held up by a silent target for kHeldUpMs while others queue makes the tunnel log in
//   once more (on a helper thread) and open the next channels there (at most kMaxLinks
//   connections; an extra one is closed after kLinkIdleMs without channels). Every opening is
//   bounded by kOpenTimeoutMs; a connection still waiting then is refused.
// - A SOCKS request not whole after kSocksRequestTimeoutMs is closed. When accept fails for lack
//   of descriptors, the listener is left alone for kListenPauseMs instead of being asked again.
// - Every SSH connection sends the keep-alives of terminal sessions (xSocketForSSH's rule) after
//   a quiet interval; when too many go unanswered, the server counts as gone and the tunnel ends
//   with the disconnect text.
// - Forwarded connections are taken in before and after every pass over the others, and the
//   library's queue of them is unbounded, so a burst is never refused for want of room.
// - The owner hears of the tunnel only through its event sink, called on this thread: log lines,
//   the listening or bound port, "running", and the end. It never touches a settings record.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "connect/ssh_socket.h"

// The tunnel's own fields (copied from its record when it starts).
struct xTunnelSpec {
    int kind = 0;  // 0 Direct, 1 Forward, 2 Socks
    std::u16string listenIp;  // Direct, Socks: local; Forward: on the server
    int listenPort = 0;
    std::u16string targetIp;  // Direct: reached by the server; Forward: local
    int targetPort = 0;
};

struct xTunnelEvent {
    enum Kind { Log, Running, Port, Ended } kind = Log;
    std::u16string text;      // Log: the text to insert (ends with a line feed)
    int port = 0;             // Port: the local listening port, or the port the server bound
    bool fromOutside = false;  // Ended: the quit came from the owner with "from outside"
};

class xCThreadForTunnel {
public:
    using Sink = std::function<void(const xTunnelEvent&)>;
    static constexpr long kLoginTimeoutMs = 12000;
    static constexpr long kOpenTimeoutMs = 12000;
    static constexpr long kHeldUpMs = 300;
    static constexpr int kMaxLinks = 8;
    static constexpr long kLinkIdleMs = 10000;
    static constexpr long kLinkRetryMs = 5000;  // after a failed extra login
    static constexpr long kSocksRequestTimeoutMs = 30000;
    static constexpr long kListenPauseMs = 250;
    // The library keeps every forwarded connection the server announces until it is taken (0 is
    // its "no limit"); with a limit, those beyond it are refused with "resource shortage".
    static constexpr int kForwardQueue = 0;

    xCThreadForTunnel(xSshServerLogin login, xTunnelSpec spec, Sink sink);
    ~xCThreadForTunnel();  // quits from outside and joins
    xCThreadForTunnel(const xCThreadForTunnel&) = delete;
    xCThreadForTunnel& operator=(const xCThreadForTunnel&) = delete;

    void Start();
    // Any thread. `fromOutside`: the tunnel is going away with its record; no end text is wanted.
    void RequestQuit(bool fromOutside);
    void Join();

private:
    class Service;
    void Run();

    xSshServerLogin login_;
    xTunnelSpec spec_;
    Sink sink_;
    int wakeFd_ = -1;
    std::atomic<bool> quit_{false};
    std::atomic<bool> fromOutside_{false};
    std::thread thread_;
};

// The listen address a tunnel uses for an empty one: loopback for a local listener (as OpenSSH
// binds local forwards), "localhost" on the server (as ssh -R asks).
std::u16string EffectiveLocalListenIp(const std::u16string& ip);
std::u16string EffectiveRemoteListenIp(const std::u16string& ip);
