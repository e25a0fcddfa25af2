// "uppity", the SSH test server of Debian 12's own putty source package, as an independent peer:
// it speaks SSH-1 (protocol 1.5) or a strict SSH-2 (it refuses, for one, a pty request whose
// terminal modes lack their end mark). scripts/build-uppity fetches the source package and builds
// the program once, below the build folder; when that cannot be done the server is unavailable
// and says why, and the tests that need it skip with that notice.
//
// The server runs the shell of the user the tests run as, in a temporary folder, on 127.0.0.1
// only; it accepts any user name with its own fixed test password (Password()), from processes of
// that same user only.
#pragma once

#include <string>

#include "support/peers.h"
#include "support/temp_dir.h"

class UppityServer {
public:
    enum class Protocol { Ssh1, Ssh2 };
    explicit UppityServer(Protocol protocol);
    // Empty when the server runs; else why it does not (the program could not be had, or it did
    // not start).
    const std::string& unavailable() const { return unavailable_; }
    int port() const { return port_; }
    std::string log() const { return dir_.read("server.log"); }
    static const std::string& Password();
    // The program, built on first use; empty with the reason in `why` when it cannot be had.
    static std::string Program(std::string& why);

private:
    TempDir dir_;
    int port_ = 0;
    std::string unavailable_;
    ChildProcess process_;
};
