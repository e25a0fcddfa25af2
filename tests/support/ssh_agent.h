// OpenSSH's ssh-agent as a real peer for agent logins, and a scoped environment variable for the
// tests that point the program at an agent or at a home folder of their own.
//
// SshAgent runs `ssh-agent -D -a SOCKET` in a temporary folder; keys go in with ssh-add (from a
// private key file of mode 0600 that is removed at once), the agent is locked with `ssh-add -x`
// (the lock password reaches ssh-add through SSH_ASKPASS, never a command line).
#pragma once

#include <string>

#include "support/peers.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

class SshAgent {
public:
    SshAgent();
    bool ok() const { return ok_; }
    const std::string& socket() const { return socket_; }
    // ssh-add of an unprotected key; false when ssh-add failed.
    bool add(const SshServer::KeyPair& key);
    // ssh-add -x with `password`; false when ssh-add failed.
    bool lock(const std::string& password);
    // The keys the agent lists (ssh-add -l): 0 for an empty or a locked agent.
    int listed() const;

private:
    // Runs ssh-add against this agent with `arguments`; gives its exit status.
    int sshAdd(const std::string& arguments, const std::string& environment = "") const;

    TempDir dir_;
    std::string socket_;
    bool ok_ = false;
    int keys_ = 0;
    ChildProcess process_;
};

// Sets (or with a null value, removes) an environment variable until the object goes away, then
// puts the old state back. Child processes started meanwhile inherit it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};
