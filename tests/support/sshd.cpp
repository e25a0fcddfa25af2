/*
 * Runs a real OpenSSH server on loopback for a test user, with freshly made keys. The client key
 * pairs live in one static Keys object per process, while the test user and its password are
 * shared between processes through files under /run/taliko-test. The constructor makes sure of
 * both, writes a config file from the options and starts sshd through ChildProcess. The other
 * methods read what it left in the folder or walk the process tree below the listener.
 */
#include "support/sshd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "settings/session_info.h"

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Hex digits need no quoting in a shell or in chpasswd's input; 8 bytes give 16 of them.
std::string RandomHex(std::size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string raw(bytes, '\0');
    in.read(raw.data(), static_cast<std::streamsize>(bytes));
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// The keys of the whole test program, in one folder that lives as long as the program.
struct Keys {
    TempDir dir;
    std::string passphrase = RandomHex(8);
    SshServer::KeyPair ed25519, ed25519Protected, rsa, ecdsa, other;

    // A key pair protected by the passphrase in the file "pass" (read by the shell, so the
    // passphrase never shows in a command line).
    static SshServer::KeyPair Make(const std::string& folder, const std::string& name, const std::string& type) {
        const std::string path = folder + "/" + name;
        // type goes into the command unquoted, so "rsa -b 2048" becomes a type and a size. A
        // failed ssh-keygen shows up as empty key texts.
        RunCommand("ssh-keygen -q -t " + type + " -C taliko-test -f " + path + " -N \"$(cat " + folder +
                   "/pass)\" </dev/null >/dev/null 2>&1");
        return {ReadText(path), ReadText(path + ".pub")};
    }

    // The file "pass" decides the protection: it is empty for the first four keys and holds the
    // passphrase for the last one, so the order of these steps matters.
    Keys() {
        const std::string folder = dir.path();
        {
            std::ofstream(folder + "/pass") << "";
        }
        ed25519 = Make(folder, "id_ed25519", "ed25519");
        rsa = Make(folder, "id_rsa", "rsa -b 2048");
        ecdsa = Make(folder, "id_ecdsa", "ecdsa -b 256");
        other = Make(folder, "id_other", "ed25519");
        {
            std::ofstream(folder + "/pass") << passphrase;
        }
        ed25519Protected = Make(folder, "id_ed25519_pass", "ed25519");
        std::remove((folder + "/pass").c_str());
    }
};

Keys& TheKeys() {
    static Keys keys;
    return keys;
}

// Makes the test user and its random password. CTest runs every test in a process of its own, in
// parallel, so all of them share one password: the first process that finds none sets it and
// keeps it in a root-only file; the others read it under the same lock.
const std::string& PrepareTestUser() {
    static std::string password;
    static std::once_flag once;
    // call_once keeps the threads of this process apart, the file lock other processes.
    std::call_once(once, [] {
        ::mkdir("/run/taliko-test", 0700);
        int lock = ::open("/run/taliko-test/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        const std::string file = "/run/taliko-test/password";
        const bool userExists = !RunCommand("id -u talikotest 2>/dev/null").empty();
        if (userExists) password = ReadText(file);
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        // The stored password is read only when the user exists, so a file left over from a
        // deleted account is replaced. An account without a stored password gets a new one.
        if (!userExists || password.empty()) {
            if (!userExists) RunCommand("useradd -m -s /bin/bash talikotest >/dev/null 2>&1");
            password = RandomHex(12);
            // chpasswd takes the password on its input, which keeps it off the command line.
            if (FILE* p = ::popen("chpasswd >/dev/null 2>&1", "w")) {
                std::fprintf(p, "talikotest:%s\n", password.c_str());
                ::pclose(p);
            }
            // Written while the lock is held, so the next process to get the lock finds account
            // and password together.
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)!::write(fd, password.data(), password.size());
                ::close(fd);
            }
        }
        if (lock >= 0) {
            ::flock(lock, LOCK_UN);
            ::close(lock);
        }
    });
    return password;
}

}  // namespace

const std::string& SshServer::TestUser() {
    static const std::string user = "talikotest";
    return user;
}

const std::string& SshServer::TestPassword() { return PrepareTestUser(); }
const SshServer::KeyPair& SshServer::Ed25519Key() { return TheKeys().ed25519; }
const SshServer::KeyPair& SshServer::Ed25519KeyWithPassphrase() { return TheKeys().ed25519Protected; }
const std::string& SshServer::KeyPassphrase() { return TheKeys().passphrase; }
const SshServer::KeyPair& SshServer::RsaKey() { return TheKeys().rsa; }
const SshServer::KeyPair& SshServer::EcdsaKey() { return TheKeys().ecdsa; }
const SshServer::KeyPair& SshServer::OtherKey() { return TheKeys().other; }

SshServer::SshServer(const Options& options) {
    PrepareTestUser();
    Keys& keys = TheKeys();
    const std::string folder = dir_.path();
    // The test user reads authorized_keys as itself.
    ::chmod(folder.c_str(), 0755);
    ::mkdir("/run/sshd", 0755);
    // The empty passphrase lets sshd load the host keys unattended.
    for (const std::string& kind : options.hostKeyKinds) {
        RunCommand("ssh-keygen -q -t " + kind + " -N '' -C taliko-host -f " + folder + "/host_" + kind +
                   " </dev/null >/dev/null 2>&1");
    }
    // The key of OtherKey() is left out, so this file does not admit it. The texts can be joined
    // as they are because ssh-keygen ends a .pub file with a newline.
    dir_.write("authorized_keys",
               keys.ed25519.publicKey + keys.ed25519Protected.publicKey + keys.rsa.publicKey + keys.ecdsa.publicKey);
    ::chmod((folder + "/authorized_keys").c_str(), 0644);

    // Taken after the slow key generation: the port stays free only until some program binds it,
    // and sshd starts soon after this.
    port_ = FreeTcpPort();
    std::ostringstream config;
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n";
    for (const std::string& kind : options.hostKeyKinds) config << "HostKey " << folder << "/host_" << kind << "\n";
    // publicKeyOnly wins over promptsOnly: with both set, password and keyboard-interactive logins
    // are both off.
    const bool passwords = !options.promptsOnly && !options.publicKeyOnly;
    config << "PidFile none\n"
           << "UsePAM " << (options.promptsOnly ? "yes" : "no") << "\n"
           << "StrictModes no\n"
           << "Subsystem sftp " << options.sftpSubsystem << "\n"
           << "AllowTcpForwarding yes\n"
           << "PermitTTY " << (options.permitTty ? "yes" : "no") << "\n"
           << "PasswordAuthentication " << (passwords ? "yes" : "no") << "\n"
           << "KbdInteractiveAuthentication " << (options.promptsOnly && !options.publicKeyOnly ? "yes" : "no") << "\n"
           << "PubkeyAuthentication yes\n"
           << "AuthorizedKeysFile " << folder << "/authorized_keys\n"
           << "PermitRootLogin prohibit-password\n"
           << "MaxAuthTries 20\n"
           << "MaxStartups 100\n"
           << "LogLevel DEBUG1\n";
    // sshd keeps the first value it reads for a setting such as MaxAuthTries, so a plain line
    // added here does not replace the one above. The text has to end with a newline, since a
    // Banner line may follow.
    config << options.extraConfig;
    if (!options.banner.empty()) config << "Banner " << dir_.write("banner", options.banner) << "\n";
    const std::string configPath = dir_.write("sshd_config", config.str());
    // -D keeps sshd in the foreground, so the pid in process_ is the listener's, where kill()
    // starts its walk.
    process_ = ChildProcess({"/usr/sbin/sshd", "-D", "-f", configPath, "-E", folder + "/sshd.log"},
                            folder + "/sshd.out");
    ok_ = WaitForTcpPort(port_);
}

void SshServer::kill() {
    const pid_t listener = process_.pid();
    if (listener <= 0) return;
    // Each connection is served by processes of its own (a privileged monitor and the user's
    // process below it), in a session of their own: stop them all, then kill them.
    std::vector<pid_t> all{listener};
    // The vector grows while it is walked, so each process found is searched for children in turn.
    // Stopping a process before listing its children keeps it from forking one that the list would
    // miss.
    for (std::size_t i = 0; i < all.size(); ++i) {
        ::kill(all[i], SIGSTOP);
        const std::string children = RunCommand("pgrep -P " + std::to_string(all[i]));
        std::size_t at = 0;
        while (at < children.size()) {
            const std::size_t end = children.find('\n', at);
            // For "41\n57\n" the first pass takes 41 with at = 0 and end = 2, the next 57 with at
            // = 3 and end = 5. Without a final newline, substr runs to the end of the text.
            const pid_t child = static_cast<pid_t>(std::atol(children.substr(at, end - at).c_str()));
            if (child > 0) all.push_back(child);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    for (pid_t p : all) ::kill(p, SIGKILL);
    // Reaps the listener and clears its pid; the processes below it are not direct children of
    // this program.
    process_.stop();
}

std::string SshServer::log() const { return dir_.read("sshd.log"); }

// Nothing is stopped here, so processes may start or end during the walk. The listener itself is
// not in the result.
std::vector<pid_t> SshServer::connectionPids() const {
    std::vector<pid_t> out;
    std::vector<pid_t> parents{pid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::istringstream children(RunCommand("pgrep -P " + std::to_string(parent)));
        for (pid_t child; children >> child;) {
            out.push_back(child);
            parents.push_back(child);
        }
    }
    return out;
}

std::string SshServer::hostPublicKey(const std::string& kind) const {
    std::string line = dir_.read("host_" + kind + ".pub");
    // "type base64 comment": the comment is left out.
    const std::size_t type = line.find(' ');
    // With "ssh-ed25519 AAAA taliko-host" the first space is at 11 and end is 16. Without a space,
    // end is npos and the whole text is returned.
    const std::size_t end = type == std::string::npos ? std::string::npos : line.find_first_of(" \n", type + 1);
    return line.substr(0, end);
}

std::string SshServer::hostKeySha1(const std::string& kind) const {
    // "ssh-keygen -l -E sha1" prints "SHA1:<base64 without padding>".
    std::string out = RunCommand("ssh-keygen -l -E sha1 -f " + dir_.path() + "/host_" + kind + ".pub");
    const std::size_t at = out.find("SHA1:");
    if (at == std::string::npos) return {};
    // Skips the 5 characters of "SHA1:" and stops at the next space. The 20 digest bytes print as
    // 27 base64 characters, so the loop below adds one '=' to reach 28.
    std::string b64 = out.substr(at + 5, out.find(' ', at) - at - 5);
    while (b64.size() % 4) b64.push_back('=');
    return Base64Decode(b64).value_or("");
}

// Sets protocol, address, port and user but no password or key, so the login method is still open.
void SshServer::configure(xSessionInfo& session) const {
    session.SetValue(u"会话配置/连接配置/协议", u"SSH");
    session.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
    session.SetValue(u"会话配置/连接配置/PORT", ToDecimal(port_));
    session.SetValue(u"会话配置/连接配置/UserName", U16(TestUser()));
}
