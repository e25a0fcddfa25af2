// xSsh1Engine: what the SSH session wrapper asks of the SSH-1 engine.
//
// When the server's identification line (or the session's protocol "SSH1") decides for protocol
// version 1, the wrapper (sshconnect) hands the connected socket to this engine and from then on
// routes password authentication, the shell and its reads and writes through it. The engine works
// on a socket whose server line has already been read: it sends its own line
// "SSH-1.5-Taliko-1.0" CR LF and runs the protocol-1 key exchange with 3DES. The caller checks
// the host key (HostKeyHash) before it authenticates. No public-key authentication, no pty.
// Used by one thread at a time (the wrapper's).
//
// Rules it keeps:
// - Connect, AuthPassword and OpenShell wait for the server, each at most the connect timeout.
// - Read and Write never wait: Read gives the shell bytes already received, else kWouldBlock;
//   Write takes the bytes, sends what the socket takes and keeps the rest for the next call
//   (WritePending); a write of 0 bytes only sends what is kept.
// - HasBufferedData tells whether Read has something to give without the socket saying so: shell
//   bytes already decoded, or a whole packet already taken off the socket.
// - Packets the protocol allows anywhere (IGNORE, DEBUG) are skipped; the exit status is
//   confirmed; DISCONNECT ends the connection with the server's text in ErrorText.
// - A CRC mismatch or a packet longer than 256 KiB ends the connection.
// - The session key and all padding come from OpenSSL's cryptographic random generator.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class xSsh1Engine {
public:
    static constexpr int kTimeout = -9;       // the connect timeout ran out
    static constexpr int kWouldBlock = -37;   // nothing to read now

    virtual ~xSsh1Engine() = default;

    // Takes over `socket` (connected, the server line `serverLine` already read, without its line
    // end), with the fixed placeholder user and the host option `hostPort` (bookkeeping only),
    // protocol 1 allowed and 2 not, bounded by `timeoutMs`. 0 on success, a negative code else.
    virtual int Connect(int socket, const std::string& serverLine, const std::string& hostPort, long timeoutMs) = 0;
    // The SHA-1 digest (raw bytes) of the server's host key: its modulus, then its exponent, each
    // big-endian without leading zero bytes. Empty before Connect has read the key.
    virtual std::string HostKeyHash() const = 0;
    // Password authentication; 0 on success.
    virtual int AuthPassword(const std::string& user, const std::string& password) = 0;
    // Opens a session channel and asks for "shell" (no pty); 0 or more on success.
    virtual int OpenShell() = 0;
    // Channel read: a count of bytes, kWouldBlock, 0 at the end of the session, or a negative code.
    virtual long Read(char* buffer, std::size_t capacity) = 0;
    // Channel write: the count taken, kWouldBlock while earlier bytes still wait for the socket,
    // or a negative code when the connection is dead.
    virtual long Write(const char* data, std::size_t length) = 0;
    virtual bool HasBufferedData() const = 0;
    virtual bool WritePending() const = 0;
    // The reason of the last failure (or the server's DISCONNECT text), UTF-8, beginning with a
    // line feed, for the wrapper's failure text; never holds secrets. Empty when there is none.
    virtual std::string ErrorText() const = 0;
};

// The SSH-1 engine of this build.
std::unique_ptr<xSsh1Engine> MakeSsh1Engine();
