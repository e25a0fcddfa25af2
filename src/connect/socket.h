// xSocket: the plain TCP transport of Telnet and MUD sessions.
//
// It connects (names resolved for IPv4 and IPv6), hands every received byte unchanged to the
// window's receive entry in blocks of up to 4096 bytes and writes the window's outgoing bytes
// unchanged. Telnet negotiation is answered by the window's parser; the window-size report is
// queued by the connection thread's send pump. A peer close ends the connection through a quit
// request. Connection thread only.
#pragma once

#include <functional>
#include <string>

#include "connect/transport.h"

class xCThread;

class xSocket : public ConnectionTransport {
public:
    explicit xSocket(xCThread& thread);
    ~xSocket() override;

    OpenResult Open() override;
    std::size_t Write(const char* data, std::size_t length) override;
    bool ReadReady() override;
    void Resize(int, int) override {}
    void Close() override;
    int PollDescriptor() const override { return fd_; }
    bool PeerClosed() const override { return peerClosed_; }
    std::u16string EndReason() const override { return failure_; }
    // Bytes the kernel still held unsent or unacknowledged (a reset connection keeps the count),
    // or a reset by the peer after something was written: a host resets a connection when it
    // closes it with input it never read.
    bool InputLost() const override;

    static constexpr std::size_t kBlock = 4096;

private:
    void Failed(int error);

    xCThread& thread_;
    int fd_ = -1;
    bool peerClosed_ = false;
    bool wrote_ = false;
    int error_ = 0;
    std::u16string failure_;
};

// What the status and the terminal say of a connection that broke, from the system's error number.
std::u16string ConnectionBrokenText(int error);

// Connects a TCP socket to host:port, trying every address the name resolves to. Gives the
// descriptor (blocking mode) or −1; `abort` is polled while waiting (the name lookup included)
// and ends the attempt.
int ConnectTcp(const std::string& host, int port, const std::function<bool()>& abort = nullptr,
               int timeoutMs = -1);
