// xKnownHosts: the host keys the user's OpenSSH client already trusts, read from
// ~/.ssh/known_hosts, so that a session meeting such a host for the first time needs no question.
//
// The SSH-2 logins (terminal, SFTP, tunnels) read the file once per connection, before the
// handshake, on their own thread. Entries are read through libssh2's known-host interface: plain
// and hashed ("|1|salt|hash") host names, several names on one line, the "[host]:port" form. A
// host on port 22 is looked up by its name, any other port as "[host]:port" only, as OpenSSH
// writes them (an entry for the bare name says nothing about another port). Names are compared in
// lower case. Lines the library cannot read are skipped one by one, never the rest of the file.
//
// "@revoked" lines name keys that must never be accepted; such a key is refused whatever host
// pattern its line names. "@cert-authority" lines are skipped (certificates are not used).
//
// The file is only ever read: nothing here writes it.
#pragma once

#include <string>
#include <vector>

struct _LIBSSH2_SESSION;
struct _LIBSSH2_KNOWNHOSTS;

class xKnownHosts {
public:
    enum class Status {
        NotListed,  // no entry for this host
        Match,      // an entry for this host holds this key
        Changed,    // the host is listed, but with other keys only
        Revoked,    // the key is marked "@revoked"
    };

    // The user's file: $HOME/.ssh/known_hosts (the home folder of the account when HOME is unset).
    static std::string UserFile();

    // An empty list (no file read yet).
    xKnownHosts();
    ~xKnownHosts();
    xKnownHosts(const xKnownHosts&) = delete;
    xKnownHosts& operator=(const xKnownHosts&) = delete;

    // Reads a known_hosts file; a missing or unreadable file lists nothing. The number of entries
    // taken (revoked keys included).
    int Read(const std::string& path);
    // Reads UserFile().
    int ReadUserFile() { return Read(UserFile()); }

    // The host-key algorithms (libssh2's names, e.g. "ssh-ed25519") of the entries for host:port, in
    // the library's order of preference.
    std::vector<std::string> Algorithms(const std::string& host, int port) const;
    // The host-key algorithm list a first connection to host:port should offer: those of the
    // listed keys first, so that the server shows one of them, then the others the library knows.
    // Empty when the host is not listed (the library's own order then stays).
    std::string Preference(const std::string& host, int port) const;
    // Checks the server's key (`keyBlob` as the server sent it, `hostKeyType` libssh2's
    // LIBSSH2_HOSTKEY_TYPE_*) against the entries for host:port.
    Status Check(const std::string& host, int port, const std::string& keyBlob, int hostKeyType) const;

    // The name a host is listed under: "host" for port 22, else "[host]:port", in lower case.
    static std::string LookupName(const std::string& host, int port);

private:
    _LIBSSH2_SESSION* session_ = nullptr;  // owns the list's memory; never connected
    _LIBSSH2_KNOWNHOSTS* hosts_ = nullptr;
    std::vector<std::string> revoked_;     // key blobs
};
