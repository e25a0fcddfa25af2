#include "support/uppity.h"

#include <unistd.h>

#include <mutex>
#include <vector>


const std::string& UppityServer::Password() {
    static const std::string password = "weasel";  // the one uppity itself knows
    return password;
}

std::string UppityServer::Program(std::string& why) {
    static std::once_flag once;
    static std::string program, reason;
    std::call_once(once, [] {
        const std::string folder = std::string(TALIKO_BUILD_DIR) + "/uppity";
        const std::string built = folder + "/bin/uppity";
        if (::access(built.c_str(), X_OK) != 0) {
            // Fetching and building take a few minutes the first time; later runs find the program.
            reason = RunCommand("'" + std::string(TALIKO_SOURCE_DIR) + "/scripts/build-uppity' '" + folder +
                                "' 2>&1 >/dev/null | tail -n 5");
        }
        if (::access(built.c_str(), X_OK) == 0) {
            program = built;
            reason.clear();
        } else if (reason.empty()) {
            reason = "scripts/build-uppity gave no program";
        }
    });
    why = reason;
    return program;
}

UppityServer::UppityServer(Protocol protocol) {
    const std::string program = Program(unavailable_);
    if (program.empty()) {
        unavailable_ = "uppity could not be built from Debian's putty source package: " + unavailable_;
        return;
    }
    const std::string folder = dir_.path();
    RunCommand("/usr/bin/python3 '" + std::string(TALIKO_SOURCE_DIR) + "/tests/support/uppity_keys.py' '" + folder +
               "' >>'" + folder + "/server.log' 2>&1");
    const std::string key = folder + (protocol == Protocol::Ssh1 ? "/host_rsa1" : "/host_rsa.ppk");
    if (::access(key.c_str(), R_OK) != 0) {
        unavailable_ = "no host key for uppity: " + log();
        return;
    }
    // The server takes any user with its fixed password, but only from processes of its own user
    // (it looks the peer up in /proc/net): nobody else on the machine can log in with it.
    // A free port can be taken by another test before the server binds it: a few tries.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const int port = FreeTcpPort();
        const std::vector<std::string> command = {program, "--listen", std::to_string(port), "--hostkey", key,
                                                  "--sessiondir", folder};
        process_ = ChildProcess(command, folder + "/server.log");
        if (WaitForTcpPort(port, 10000)) {
            port_ = port;
        } else {
            process_.stop();
        }
    }
    if (port_ == 0) unavailable_ = "uppity did not start: " + log();
}
