// OpenSSH's sshd as a real peer for SSH tests.
//
// SshServer starts `/usr/sbin/sshd -D -f CONFIG -E LOG` on a free port of 127.0.0.1 with an
// ed25519 host key of its own (made by ssh-keygen in a temporary folder), UsePAM no, StrictModes
// no, the internal SFTP server, TCP forwarding allowed and PermitTTY as asked. Password login works
// for the test user; root may log in with a key. The user, its password and the key pairs are
// made once per test program; the password and the passphrase are never printed. The log is kept
// at DEBUG1, where every authentication request shows its method ("method publickey").
#pragma once

#include <string>
#include <vector>

#include "support/peers.h"
#include "support/temp_dir.h"

class xSessionInfo;

class SshServer {
public:
    struct Options {
        bool permitTty = true;
        std::string banner;  // shown before authentication when not empty (sshd's Banner)
        std::string sftpSubsystem = "internal-sftp";  // the command of the "sftp" subsystem
        // Logins only through the server's prompts: PAM on (the test user's password), password
        // authentication off, keyboard-interactive on.
        bool promptsOnly = false;
        std::string extraConfig;  // more sshd_config lines (PermitOpen, PermitListen, GatewayPorts, ...)
        // Logins with a key only: password and keyboard-interactive authentication off.
        bool publicKeyOnly = false;
        // The kinds of host key the server has ("ed25519", "ecdsa", "rsa"), in sshd's order.
        std::vector<std::string> hostKeyKinds = {"ed25519"};
    };
    struct KeyPair {
        std::string privateKey;  // OpenSSH or PEM text
        std::string publicKey;   // one authorized_keys line
    };

    SshServer() : SshServer(Options{}) {}
    explicit SshServer(const Options& options);
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // The listening sshd; each connection is served by processes below it.
    pid_t pid() const { return process_.pid(); }
    const std::string& folder() const { return dir_.path(); }
    // Kills the server and every connection it serves, as a crash or a power cut would.
    void kill();
    // The server's log (sshd -E).
    std::string log() const;
    // The processes serving the connections (everything below the listening sshd), for tests that
    // stop and continue a server in the middle of a session.
    std::vector<pid_t> connectionPids() const;
    // The SHA-1 digest (raw bytes) of the server's host key blob, worked out from its public key file
    // (the ed25519 key, or the host key of the kind named).
    std::string hostKeySha1(const std::string& kind = "ed25519") const;
    // The public host key of a kind as known_hosts writes it: "ssh-ed25519 AAAA...".
    std::string hostPublicKey(const std::string& kind = "ed25519") const;

    // The test user "talikotest" with a random password, set once per test program.
    static const std::string& TestUser();
    static const std::string& TestPassword();
    // Keys made once per test program. Authorized for root and the test user: an ed25519 key, an
    // ed25519 key with KeyPassphrase(), an RSA key, an ECDSA key. Not authorized: OtherKey().
    static const KeyPair& Ed25519Key();
    static const KeyPair& EcdsaKey();
    static const KeyPair& Ed25519KeyWithPassphrase();
    static const std::string& KeyPassphrase();
    static const KeyPair& RsaKey();
    static const KeyPair& OtherKey();

    // Points a session at this server: protocol SSH, 127.0.0.1, the port and the test user.
    void configure(xSessionInfo& session) const;

private:
    TempDir dir_;
    int port_ = 0;
    bool ok_ = false;
    ChildProcess process_;
};
