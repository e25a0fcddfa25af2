// xSsh1Engine: what the SSH session wrapper asks of the SSH-1 engine.
//
// When the server's identification line (or the session's protocol "SSH1") decides for protocol
// version 1, the wrapper (sshconnect) hands the connected socket to this engine and from then on
// routes password authentication, the shell and its reads and writes through it. The engine works
// on a socket whose server line has already been read: it sends its own line
// "SSH-1.5-Taliko-1.0" CR LF and runs the protocol-1 key exchange. There is no host-key check, no
// public-key authentication and no pty. Used by one thread at a time (the wrapper's).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class xSsh1Engine {
public:
    virtual ~xSsh1Engine() = default;

    // Takes over `socket` (connected, the server line `serverLine` already read, without its line
    // end), with the fixed placeholder user and the host option `hostPort` (bookkeeping only),
    // protocol 1 allowed and 2 not, bounded by `timeoutMs`. 0 on success, a negative code else.
    virtual int Connect(int socket, const std::string& serverLine, const std::string& hostPort, long timeoutMs) = 0;
    // Password authentication; 0 on success.
    virtual int AuthPassword(const std::string& user, const std::string& password) = 0;
    // Opens a session channel and asks for "shell" (no pty); 0 or more on success.
    virtual int OpenShell() = 0;
    // Channel read and write: a count of bytes, or a negative code.
    virtual long Read(char* buffer, std::size_t capacity) = 0;
    virtual long Write(const char* data, std::size_t length) = 0;
    // The reason of the last failure, UTF-8, for the wrapper's failure text; never holds secrets.
    virtual std::string ErrorText() const = 0;
};

// The SSH-1 engine of this build.
std::unique_ptr<xSsh1Engine> MakeSsh1Engine();
