/*
 * Runs an ssh-agent on a socket in a temporary folder and drives it with the ssh-add tool. sshAdd
 * builds the shell command for add() and lock(), while listed() runs its own because it needs the
 * output rather than the exit status. ScopedEnv stands apart: it saves one variable when made and
 * restores it when destroyed, so nested objects for the same variable must go away in reverse
 * order.
 */
#include "support/ssh_agent.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

SshAgent::SshAgent() {
    socket_ = dir_.path() + "/agent.sock";
    process_ = ChildProcess({"ssh-agent", "-D", "-a", socket_}, dir_.path() + "/agent.out");
    // The socket appears once the agent listens; a busy machine may take a while to start it.
    for (int waited = 0; waited < 30000; waited += 20) {
        struct stat st;
        if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ok_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int SshAgent::sshAdd(const std::string& arguments, const std::string& environment) const {
    // Both strings are pasted in as shell text, so callers do their own quoting. The folder's path
    // stands in single quotes and must not contain one.
    const std::string command = environment + " SSH_AUTH_SOCK='" + socket_ + "' ssh-add " + arguments +
                                " </dev/null >>'" + dir_.path() + "/ssh-add.out' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SshAgent::add(const SshServer::KeyPair& key) {
    const std::string file = dir_.path() + "/key" + std::to_string(++keys_);
    dir_.write("key" + std::to_string(keys_), key.privateKey);
    ::chmod(file.c_str(), 0600);
    // ssh-add refuses a private key file that others can read, hence the mode set before this
    // call. The agent keeps the key in memory, so the file can go afterwards.
    const int rc = sshAdd("'" + file + "'");
    ::unlink(file.c_str());
    return rc == 0;
}

bool SshAgent::lock(const std::string& password) {
    dir_.write("lock-password", password);
    // ssh-add -x asks for the password twice; the script prints the same file each time, so both
    // answers match.
    const std::string askpass = dir_.write("askpass", "#!/bin/sh\ncat '" + dir_.path() + "/lock-password'\n");
    ::chmod(askpass.c_str(), 0700);
    const int rc = sshAdd("-x", "SSH_ASKPASS='" + askpass + "' SSH_ASKPASS_REQUIRE=force DISPLAY=none");
    ::unlink((dir_.path() + "/lock-password").c_str());
    return rc == 0;
}

int SshAgent::listed() const {
    const std::string out = RunCommand("SSH_AUTH_SOCK='" + socket_ + "' ssh-add -l 2>/dev/null");
    int n = 0;
    for (std::size_t at = out.find("SHA256:"); at != std::string::npos; at = out.find("SHA256:", at + 1)) ++n;
    return n;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        // Copied, because setenv may invalidate the pointer getenv gave. had_ tells an unset
        // variable from an empty one.
        old_ = old;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}
