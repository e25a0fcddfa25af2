// Our own SSH protocol 1.5 server (tests/support/ssh1_server.py) as a peer for the SSH-1 engine:
// Debian 12 has no SSH-1 server. It runs /bin/sh on a pty for any user name with the password
// password(), made at random per server, and can be told to misbehave (see Options).
#pragma once

#include <string>

#include "support/peers.h"
#include "support/temp_dir.h"

class Ssh1Server {
public:
    struct Options {
        bool ignore = false;       // IGNORE and DEBUG before every data packet
        int split = 0;             // output in data packets of at most this many bytes, one write
        bool bytewise = false;     // every packet one byte at a time
        bool badCrc = false;       // the first data packet with a wrong CRC
        bool hugeLength = false;   // the first data packet announcing 300 KiB
        std::string disconnect;    // not empty: DISCONNECT with this text after the first output
        bool newHostKey = false;   // a fresh host key for every connection
    };

    Ssh1Server() : Ssh1Server(Options{}) {}
    explicit Ssh1Server(const Options& options);
    bool ok() const { return ok_; }
    int port() const { return port_; }
    const std::string& password() const { return password_; }
    // The SHA-1 digest (raw) of the modulus and exponent of the host key of the latest connection.
    std::string lastHostKeySha1() const;
    std::string log() const { return dir_.read("server.log"); }

private:
    TempDir dir_;
    std::string password_;
    int port_ = 0;
    bool ok_ = false;
    ChildProcess process_;
};
