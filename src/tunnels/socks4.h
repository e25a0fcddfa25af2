// xSocks4Request: the SOCKS version 4 and 4a request reader of the Socks tunnels.
//
// A local client opens with one request: version 4, command, port (2 bytes, high first), IPv4
// address (4 bytes), a user ID ended by a 0 byte and, for SOCKS4a (address 0.0.0.x, x not 0), a
// host name ended by a 0 byte. The reader takes the bytes as they come, in pieces of any size,
// and says when the request is whole; the bytes that followed it in the same piece belong to the
// connection and are handed back. The user ID and the host name are bounded (kMaxField bytes
// each): a longer one ends the request as refused, so nothing a client sends can grow a buffer.
// Used on the tunnel's thread; pure code, no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class xSocks4Request {
public:
    static constexpr std::size_t kMaxField = 255;
    enum class Status {
        NeedMore,     // the request is not whole yet
        Connect,      // a CONNECT request is whole: Host() and Port() name the target
        Refused,      // a SOCKS4 request that must be answered 91 (BIND, a field too long, no host)
        NotSocks4,    // the first byte is not 4 (a SOCKS5 greeting, HTTP, ...): close without reply
    };

    // Takes more bytes of the request. `used` gets how many of them belong to the request; the rest
    // (when the request became whole) are the first bytes of the connection.
    Status Feed(std::string_view bytes, std::size_t& used);
    Status status() const { return status_; }

    // For a whole request: the target, as dotted text or (SOCKS4a) as the host name sent.
    const std::string& Host() const { return host_; }
    int Port() const { return port_; }
    const std::string& UserId() const { return userId_; }
    // The 8-byte reply: 0, code (90 granted, 91 refused), then the port and address as received.
    std::string Reply(bool granted) const;

private:
    enum class Step { Version, Header, UserId, HostName, Done };
    Step step_ = Step::Version;
    Status status_ = Status::NeedMore;
    unsigned char header_[8] = {};
    std::size_t headerLength_ = 0;
    std::string userId_;
    std::string host_;
    int port_ = 0;
};
