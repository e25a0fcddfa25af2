#include "connect/known_hosts.h"

#include <libssh2.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"

namespace {

// The key kinds of known_hosts entries with the host-key algorithm each stands for, in libssh2's
// order of preference.
struct KeyKind {
    int knownHostType;  // LIBSSH2_KNOWNHOST_KEY_*
    int hostKeyType;    // LIBSSH2_HOSTKEY_TYPE_*
    const char* algorithm;
};
constexpr KeyKind kKinds[] = {
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, LIBSSH2_HOSTKEY_TYPE_ECDSA_256, "ecdsa-sha2-nistp256"},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, LIBSSH2_HOSTKEY_TYPE_ECDSA_384, "ecdsa-sha2-nistp384"},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, LIBSSH2_HOSTKEY_TYPE_ECDSA_521, "ecdsa-sha2-nistp521"},
    {LIBSSH2_KNOWNHOST_KEY_ED25519, LIBSSH2_HOSTKEY_TYPE_ED25519, "ssh-ed25519"},
    {LIBSSH2_KNOWNHOST_KEY_SSHRSA, LIBSSH2_HOSTKEY_TYPE_RSA, "ssh-rsa"},
    {LIBSSH2_KNOWNHOST_KEY_SSHDSS, LIBSSH2_HOSTKEY_TYPE_DSS, "ssh-dss"},
};

constexpr std::size_t kMaxFileSize = 16u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of `line` from `pos` on.
std::string NextField(const std::string& line, std::size_t& pos) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

}  // namespace

std::string xKnownHosts::UserFile() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.ssh/known_hosts";
}

std::string xKnownHosts::LookupName(const std::string& host, int port) {
    std::string name;
    for (char c : host) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

xKnownHosts::xKnownHosts() {
    // A session that never connects only lends its allocator and error slot to the list.
    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (session_) hosts_ = libssh2_knownhost_init(session_);
}

xKnownHosts::~xKnownHosts() {
    if (hosts_) libssh2_knownhost_free(hosts_);
    if (session_) libssh2_session_free(session_);
}

int xKnownHosts::Read(const std::string& path) {
    if (!hosts_ || path.empty()) return 0;
    std::string text;
    if (ReadWholeFile(U16(path), text, kMaxFileSize) != xReadStatus::Ok) return 0;
    int taken = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t pos = 0;
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        if (pos == line.size() || line[pos] == '#') continue;
        if (line[pos] == '@') {
            // "@revoked hosts keytype base64 [comment]": the key, whatever the hosts.
            if (NextField(line, pos) != "@revoked") continue;
            NextField(line, pos);  // the host patterns
            NextField(line, pos);  // the key type (the blob names it again)
            if (auto blob = Base64Decode(NextField(line, pos)); blob && !blob->empty()) {
                revoked_.push_back(std::move(*blob));
                ++taken;
            }
            continue;
        }
        // The library stops reading a file at its first bad line; one line at a time, a bad
        // line costs only itself.
        if (libssh2_knownhost_readline(hosts_, line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) == 0) {
            ++taken;
        }
    }
    return taken;
}

std::vector<std::string> xKnownHosts::Algorithms(const std::string& host, int port) const {
    std::vector<std::string> out;
    if (!hosts_) return out;
    const std::string name = LookupName(host, port);
    // An entry of a kind for this host holds some other key than this one byte: the library then
    // reports a mismatch, which is all that is asked here.
    static const char kNoKey[] = "-";
    for (const KeyKind& kind : kKinds) {
        const int rc = libssh2_knownhost_checkp(hosts_, name.c_str(), -1, kNoKey, 1,
                                                LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                                    kind.knownHostType,
                                                nullptr);
        if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH || rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
            out.push_back(kind.algorithm);
        }
    }
    return out;
}

std::string xKnownHosts::Preference(const std::string& host, int port) const {
    const std::vector<std::string> listed = Algorithms(host, port);
    if (listed.empty()) return {};
    std::string list;
    auto add = [&list](const std::string& name) {
        if (!list.empty()) list += ',';
        list += name;
    };
    for (const std::string& a : listed) add(a);
    for (const KeyKind& kind : kKinds) {
        if (std::find(listed.begin(), listed.end(), kind.algorithm) == listed.end()) add(kind.algorithm);
    }
    return list;
}

xKnownHosts::Status xKnownHosts::Check(const std::string& host, int port, const std::string& keyBlob,
                                       int hostKeyType) const {
    if (std::find(revoked_.begin(), revoked_.end(), keyBlob) != revoked_.end()) return Status::Revoked;
    if (!hosts_ || keyBlob.empty()) return Status::NotListed;
    const std::string name = LookupName(host, port);
    auto check = [&](int knownHostType) {
        // Passed as the host's port -1, the name is taken as it is: the library would otherwise
        // fall back from "[host]:port" to entries of the bare name, which belong to port 22.
        return libssh2_knownhost_checkp(hosts_, name.c_str(), -1, keyBlob.data(), keyBlob.size(),
                                        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | knownHostType,
                                        nullptr);
    };
    for (const KeyKind& kind : kKinds) {
        if (kind.hostKeyType == hostKeyType && check(kind.knownHostType) == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
            return Status::Match;
        }
    }
    // Listed with other keys (of this kind or another): the host's key is not the one the user
    // trusted.
    for (const KeyKind& kind : kKinds) {
        if (check(kind.knownHostType) == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) return Status::Changed;
    }
    return Status::NotListed;
}
