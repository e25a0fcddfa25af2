#include "connect/sshconnect.h"

#include "connect/rsa_sha2.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The SSH library allocates every incoming packet (about 32 KB) on its own and frees it once it has
// been read; a channel read takes in everything that has arrived, so a bulk transfer builds up and
// frees a few hundred KB per read. With the allocator's default rules that freed top of the heap
// goes back to the system each time and the next packets fault their pages in anew, which costs a
// transfer (SFTP, a tunnel) about a tenth of its time: freed memory up to this much is kept for
// reuse instead. This holds for the whole process.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
        libssh2_init(0);
    });
}

// Private key text as pasted on Windows may carry CR LF, and stored text is trimmed; the key
// readers want LF line ends and a line end after the last line.
std::string WithUnixLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    return out;
}

// Sets a method preference with only the names the library knows. libssh2 1.10 strips unknown
// names itself with an overlapping memcpy (libssh2 issue 611, fixed in 1.11), which is undefined
// behaviour; the shipped MAC list holds names 1.10 does not know. A list left empty is not set.
void SetPreference(LIBSSH2_SESSION* session, int methodType, const std::string& list) {
    if (list.empty()) return;
    const char** known = nullptr;
    const int count = libssh2_session_supported_algs(session, methodType, &known);
    if (count <= 0) return;
    std::string kept;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        for (int i = 0; i < count; ++i) {
            if (name == known[i]) {
                if (!kept.empty()) kept += ',';
                kept += name;
                break;
            }
        }
        start = end + 1;
    }
    libssh2_free(session, known);
    if (!kept.empty()) libssh2_session_method_pref(session, methodType, kept.c_str());
}

void Wipe(std::string& secret) {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

// The library's callbacks. The session's abstract pointer is the wrapper.
struct xSshCallbacks {
    static void Prompts(const char* name, int nameLength, const char* instruction, int instructionLength, int count,
                        const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts, LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                        void** abstract);
    // The server's SSH_MSG_DISCONNECT: its reason and description are kept for the failure texts.
    static void Disconnect(LIBSSH2_SESSION* session, int reason, const char* message, int messageLength,
                           const char* language, int languageLength, void** abstract);
};

sshconnect::sshconnect() { InitLibrary(); }

sshconnect::~sshconnect() { Shutdown(); }

void sshconnect::Append(const std::string& text) {
    constexpr std::size_t kCapacity = 1023;
    if (message_.size() < kCapacity) message_.append(text, 0, kCapacity - message_.size());
}

bool sshconnect::Expired(Clock::time_point start) const {
    if (timeoutMs_ < 0) return false;
    const long limit = timeoutMs_ == 0 ? 30000 : timeoutMs_;
    return Clock::now() - start >= std::chrono::milliseconds(limit);
}

void sshconnect::WaitSocket(int ms) const {
    short events = 0;
    if (session_) {
        int dir = libssh2_session_block_directions(session_);
        if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
        if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    }
    if (protocol_ == 1) events = POLLIN | POLLOUT;
    if (events == 0 || socket_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    pollfd p{socket_, events, 0};
    ::poll(&p, 1, ms);
}

template <class Attempt>
int sshconnect::Retry(Clock::time_point start, Attempt attempt) {
    while (true) {
        int rc = attempt();
        if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
        if (Expired(start)) return LIBSSH2_ERROR_TIMEOUT;
        WaitSocket(10);
    }
}

int sshconnect::VersionFromLine(const std::string& line) {
    if (line.size() < 5 || line.compare(0, 4, "SSH-") != 0) return 1;
    if (line[4] > '1') return 2;
    if (line[4] == '1' && line.size() > 6 && line[6] == '9') return 2;
    return 1;
}

int sshconnect::ReadServerLine(Clock::time_point start) {
    // Lines before the identification line (a relay's greeting, a long notice) are taken off the
    // socket as they come, whatever their length, so the server is never left waiting for us to
    // read. The identification line itself is only looked at: the library reads it again.
    serverLine_.clear();
    serverLineBytes_ = 0;
    static constexpr std::size_t kMaxLine = 4096;
    char buffer[kMaxLine];
    bool inOtherLine = false;  // the bytes that come next continue a line that is not the server's
    while (true) {
        ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return LIBSSH2_ERROR_SOCKET_DISCONNECT;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return LIBSSH2_ERROR_SOCKET_RECV;
        if (n > 0) {
            const std::size_t have = static_cast<std::size_t>(n);
            const char* end = static_cast<const char*>(std::memchr(buffer, '\n', have));
            const bool identification = !inOtherLine && std::memcmp(buffer, "SSH-", std::min<std::size_t>(have, 4)) == 0;
            if (identification) {
                if (end && have >= 4) {
                    const std::size_t length = static_cast<std::size_t>(end - buffer) + 1;
                    serverLineBytes_ = length;
                    std::size_t text = length - 1;
                    if (text > 0 && buffer[text - 1] == '\r') --text;
                    serverLine_.assign(buffer, text);
                    return 0;
                }
                if (have == sizeof buffer) return LIBSSH2_ERROR_BANNER_RECV;  // no such line is this long
            } else {
                // Another line, or more of one: take it off the socket up to its end.
                const std::size_t take = end ? static_cast<std::size_t>(end - buffer) + 1 : have;
                if (::recv(socket_, buffer, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return LIBSSH2_ERROR_SOCKET_RECV;
                inOtherLine = end == nullptr;
                continue;
            }
        }
        if (Expired(start)) return LIBSSH2_ERROR_TIMEOUT;
        if (n > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the rest of the line is on its way
        } else {
            pollfd p{socket_, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }
}

bool sshconnect::Connect(int socket, long timeoutMs, bool blocking, const std::string& kex,
                         const std::string& cipher, const std::string& mac, std::atomic<int>* selector,
                         const std::string& hostPort) {
    Shutdown();
    socket_ = socket;
    timeoutMs_ = timeoutMs;
    blocking_ = blocking;
    disconnectReason_ = 0;
    disconnectText_.clear();
    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!session_) {
        Append("SSH init Error.");
        lastCode_ = LIBSSH2_ERROR_ALLOC;
        return false;
    }
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_DISCONNECT,
                                 reinterpret_cast<void*>(&xSshCallbacks::Disconnect));
    message_.clear();
    libssh2_session_set_timeout(session_, timeoutMs_);
    libssh2_session_set_blocking(session_, blocking_ ? 1 : 0);
    // A list the library cannot use leaves its own order in place.
    SetPreference(session_, LIBSSH2_METHOD_KEX, kex);
    SetPreference(session_, LIBSSH2_METHOD_CRYPT_CS, cipher);
    SetPreference(session_, LIBSSH2_METHOD_MAC_CS, mac);
    SetPreference(session_, LIBSSH2_METHOD_HOSTKEY, hostKeyPreference_);
    hostKey_.clear();

    const Clock::time_point start = Clock::now();
    int rc = ReadServerLine(start);
    int version = 2;
    if (rc == 0 && selector) {
        const int asked = selector->load();
        version = asked == 1 ? 1 : VersionFromLine(serverLine_);
        if (asked == 2 && version == 1) {
            // A session set to SSH-2 never falls back to protocol 1; nothing has been sent yet.
            lastCode_ = LIBSSH2_ERROR_PROTO;
            Append(kSsh1OnlyServer);
            return false;
        }
        selector->store(version);
    }
    if (rc == 0 && version == 2) {
        libssh2_session_banner_set(session_, kIdentification);
        rc = Retry(start, [&] { return libssh2_session_handshake(session_, socket_); });
        handshaken_ = rc == 0;
    }
    if (rc != 0) {
        lastCode_ = rc;
        Append("SSH Connect Error. " + std::to_string(rc));
        return false;
    }
    lastCode_ = 0;

    if (version == 1) {
        // The engine takes the socket with the server's line already read.
        std::string line(serverLineBytes_, '\0');
        if (::recv(socket_, line.data(), line.size(), MSG_WAITALL) != static_cast<ssize_t>(line.size())) {
            lastCode_ = LIBSSH2_ERROR_SOCKET_RECV;
            Append("SSH Connect Error. " + std::to_string(lastCode_));
            return false;
        }
        protocol_ = 1;
        ssh1_ = MakeSsh1Engine();
        if (!ssh1_) {
            lastCode_ = -1;
            return false;
        }
        lastCode_ = ssh1_->Connect(socket_, serverLine_, hostPort, timeoutMs_);
        hostKeyHash_ = ssh1_->HostKeyHash();
        if (lastCode_ != 0) Append("SSH Connect Error. " + std::to_string(lastCode_) + ssh1_->ErrorText());
        return lastCode_ == 0;
    }

    std::size_t keyLength = 0;
    const char* key = libssh2_session_hostkey(session_, &keyLength, &hostKeyType_);
    hostKey_.assign(key ? key : "", key ? keyLength : 0);
    struct {
        int kind;
        std::size_t length;
    } const hashes[] = {{LIBSSH2_HOSTKEY_HASH_SHA1, 20}, {LIBSSH2_HOSTKEY_HASH_SHA256, 32}, {LIBSSH2_HOSTKEY_HASH_MD5, 16}};
    hostKeyHash_.clear();
    for (const auto& h : hashes) {
        if (const char* digest = libssh2_hostkey_hash(session_, h.kind)) {
            hostKeyHash_.assign(digest, h.length);
            break;
        }
    }
    return true;
}

int sshconnect::AuthPassword(const std::string& user, const std::string& password) {
    if (protocol_ == 1) return Done(ssh1_ ? ssh1_->AuthPassword(user, password) : -1);
    if (!session_) return Done(LIBSSH2_ERROR_BAD_USE);
    return Done(Retry(Clock::now(), [&] {
        return libssh2_userauth_password_ex(session_, user.data(), static_cast<unsigned>(user.size()), password.data(),
                                            static_cast<unsigned>(password.size()), nullptr);
    }));
}

namespace {

// Repeats a key authentication step while it would block, like Retry, but counts only the time
// spent waiting for the server against the timeout (with a backstop of four times the timeout in
// all). Reading an encrypted private key derives its key with bcrypt, which takes seconds on a busy
// machine, and the library counts the whole time of a blocking call against its timeout; run
// without blocking, the library returns whenever it would wait, so its own work is not counted.
template <class Attempt>
int RetryWaitingOnly(LIBSSH2_SESSION* session, bool blocking, long timeoutMs, const sshconnect& ssh, Attempt attempt) {
    using Clock = std::chrono::steady_clock;
    if (blocking) libssh2_session_set_blocking(session, 0);
    const Clock::time_point start = Clock::now();
    Clock::duration waited{};
    int rc;
    while (true) {
        rc = attempt();
        if (rc != LIBSSH2_ERROR_EAGAIN) break;
        if (timeoutMs >= 0) {
            const auto limit = std::chrono::milliseconds(timeoutMs == 0 ? 30000 : timeoutMs);
            if (waited >= limit || Clock::now() - start >= 4 * limit) {
                rc = LIBSSH2_ERROR_TIMEOUT;
                break;
            }
        }
        const Clock::time_point before = Clock::now();
        ssh.WaitSocket(10);
        waited += Clock::now() - before;
    }
    if (blocking) libssh2_session_set_blocking(session, 1);
    return rc;
}

// The library's signing callback for rsa-sha2-256 and -512; the signature goes back in memory the library
// frees with free() (the session has the default allocator).
int SignRsaSha2(LIBSSH2_SESSION*, unsigned char** sig, size_t* sigLength, const unsigned char* data, size_t length,
                void** abstract) {
    const auto* key = static_cast<const xRsaSha2Key*>(*abstract);
    std::string signature;
    if (!key || !key->Sign(data, length, signature)) return -1;
    *sig = static_cast<unsigned char*>(std::malloc(signature.size()));
    if (!*sig) return -1;
    std::memcpy(*sig, signature.data(), signature.size());
    *sigLength = signature.size();
    return 0;
}

}  // namespace

int sshconnect::AuthKey(const std::string& user, const std::string& privateKey, const std::string& passphrase) {
    if (protocol_ == 1 || !session_) return Done(LIBSSH2_ERROR_BAD_USE);
    std::string key = WithUnixLineEnds(privateKey);
    rsaSha2Tried_ = false;
    int rc = LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED;
    // RSA keys sign with SHA-256 first: servers from OpenSSH 8.8 on refuse "ssh-rsa" (SHA-1). A
    // server that takes only SHA-512 refuses that key, and is asked again with it. (The library
    // does not read the server's list of signature algorithms, so the two are simply tried.)
    if (std::unique_ptr<xRsaSha2Key> rsa = xRsaSha2Key::Load(key, passphrase)) {
        for (xRsaSha2Key::Hash hash : xRsaSha2Key::kHashes) {
            rsa->SetHash(hash);
            const std::string blob = rsa->PublicBlob();
            if (blob.empty()) break;
            rsaSha2Tried_ = true;
            void* abstract = rsa.get();
            rc = RetryWaitingOnly(session_, blocking_, timeoutMs_, *this, [&] {
                return libssh2_userauth_publickey(session_, user.c_str(),
                                                  reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                                                  &SignRsaSha2, &abstract);
            });
            if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) break;
        }
    }
    // Other keys, and RSA keys on servers that know only "ssh-rsa", go the library's own way.
    if (rc != 0 && (!rsaSha2Tried_ || rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED ||
                    rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED)) {
        rc = RetryWaitingOnly(session_, blocking_, timeoutMs_, *this, [&] {
            return libssh2_userauth_publickey_frommemory(session_, user.data(), user.size(), nullptr, 0, key.data(),
                                                         key.size(), passphrase.c_str());
        });
    }
    Wipe(key);
    return Done(rc);
}

namespace {

// ---- the SSH agent's signatures for RSA keys
//
// libssh2 1.10 asks the agent for RSA signatures without flags, which gives "ssh-rsa" (SHA-1)
// signatures that OpenSSH 8.8 and later refuse. For an RSA key of the agent the request is made
// here instead, with the flag SSH_AGENT_RSA_SHA2_256, and the library is handed the key under the
// name "rsa-sha2-256" (see rsa_sha2.h for why that name makes the request and the signature carry
// it). The agent is reached on a connection of its own for each signature.

constexpr unsigned char kAgentFailure = 5;
constexpr unsigned char kAgentSignRequest = 13;
constexpr unsigned char kAgentSignResponse = 14;
constexpr std::uint32_t kAgentRsaSha2_256 = 2;
constexpr std::size_t kAgentMaxAnswer = 256 * 1024;
// An agent may ask its user before it signs (keys added with ssh-add -c).
constexpr int kAgentTimeoutMs = 60000;

void PutU32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void PutString(std::string& out, std::string_view text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads one SSH "string" at `pos`.
bool TakeString(std::string_view data, std::size_t& pos, std::string_view& out) {
    if (pos > data.size() || data.size() - pos < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    const std::size_t length = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
    pos += 4;
    if (length > data.size() - pos) return false;
    out = data.substr(pos, length);
    pos += length;
    return true;
}

// The key kind a public key blob names ("ssh-rsa", "ssh-ed25519", ...).
std::string BlobKind(std::string_view blob) {
    std::size_t pos = 0;
    std::string_view kind;
    return TakeString(blob, pos, kind) ? std::string(kind) : std::string();
}

// Waits until `fd` is ready for `events` or the deadline has passed.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// One request to the agent at `path` and its answer (without the length in front).
bool AgentTransact(const std::string& path, const std::string& request, std::string& answer) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAgentTimeoutMs);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    std::string out;
    PutString(out, request);
    for (std::size_t sent = 0; ok && sent < out.size();) {
        if (!WaitReady(fd, POLLOUT, deadline)) {
            ok = false;
            break;
        }
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ok = false;
    }
    std::string in;
    std::size_t want = 4;
    while (ok && in.size() < want) {
        if (!WaitReady(fd, POLLIN, deadline)) {
            ok = false;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - in.size()), MSG_DONTWAIT);
        if (n == 0) ok = false;
        if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ok = false;
        if (ok && want == 4 && in.size() == 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(in.data());
            const std::size_t body = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
            if (body == 0 || body > kAgentMaxAnswer) ok = false;
            want = 4 + body;
        }
    }
    ::close(fd);
    if (ok) answer = in.substr(4);
    return ok;
}

struct AgentRsaSigner {
    std::string socketPath;
    std::string blob;  // the key as the agent knows it (named "ssh-rsa")
};

// The library's signing callback for an RSA key of the agent; the signature goes back in memory the
// library frees with free() (the session has the default allocator).
int SignWithAgent(LIBSSH2_SESSION*, unsigned char** sig, size_t* sigLength, const unsigned char* data, size_t length,
                  void** abstract) {
    const auto* signer = static_cast<const AgentRsaSigner*>(*abstract);
    if (!signer) return -1;
    std::string request;
    request.push_back(static_cast<char>(kAgentSignRequest));
    PutString(request, signer->blob);
    PutString(request, std::string_view(reinterpret_cast<const char*>(data), length));
    PutU32(request, kAgentRsaSha2_256);
    std::string answer;
    // A locked agent, or one whose user said no, answers SSH_AGENT_FAILURE.
    if (!AgentTransact(signer->socketPath, request, answer) || answer.empty() ||
        static_cast<unsigned char>(answer[0]) == kAgentFailure ||
        static_cast<unsigned char>(answer[0]) != kAgentSignResponse) {
        return -1;
    }
    std::size_t pos = 1;
    std::string_view signature, algorithm, bytes;
    if (!TakeString(answer, pos, signature)) return -1;
    std::size_t inner = 0;
    // An agent that does not know the flag signs with SHA-1 under "ssh-rsa": not what was named.
    if (!TakeString(signature, inner, algorithm) || algorithm != "rsa-sha2-256" || !TakeString(signature, inner, bytes) ||
        bytes.empty()) {
        return -1;
    }
    *sig = static_cast<unsigned char*>(std::malloc(bytes.size()));
    if (!*sig) return -1;
    std::memcpy(*sig, bytes.data(), bytes.size());
    *sigLength = bytes.size();
    return 0;
}

}  // namespace

int sshconnect::AuthAgent(const std::string& user, AgentOutcome* outcome) {
    AgentOutcome o;
    auto finish = [&](int rc) {
        if (outcome) *outcome = o;
        return Done(rc);
    };
    if (protocol_ == 1 || !session_) return finish(LIBSSH2_ERROR_BAD_USE);
    const char* socketPath = std::getenv("SSH_AUTH_SOCK");
    if (!socketPath || !*socketPath) return finish(LIBSSH2_ERROR_AGENT_PROTOCOL);
    const std::string path = socketPath;
    LIBSSH2_AGENT* agent = libssh2_agent_init(session_);
    if (!agent) return finish(LIBSSH2_ERROR_ALLOC);
    libssh2_agent_set_identity_path(agent, path.c_str());
    int rc = LIBSSH2_ERROR_AGENT_PROTOCOL;
    if (libssh2_agent_connect(agent) == 0) {
        o.reached = true;
        if (libssh2_agent_list_identities(agent) == 0) {
            libssh2_agent_publickey* identity = nullptr;
            libssh2_agent_publickey* previous = nullptr;
            while (libssh2_agent_get_identity(agent, &identity, previous) == 0) {
                previous = identity;
                ++o.keys;
                ++o.offered;
                const std::string blob(reinterpret_cast<const char*>(identity->blob), identity->blob_len);
                if (BlobKind(blob) == "ssh-rsa") {
                    AgentRsaSigner signer{path, blob};
                    std::string named;
                    PutString(named, "rsa-sha2-256");
                    named.append(blob, 4 + std::string_view("ssh-rsa").size());
                    void* abstract = &signer;
                    rc = Retry(Clock::now(), [&] {
                        return libssh2_userauth_publickey(session_, user.c_str(),
                                                          reinterpret_cast<const unsigned char*>(named.data()),
                                                          named.size(), &SignWithAgent, &abstract);
                    });
                } else {
                    rc = Retry(Clock::now(), [&] { return libssh2_agent_userauth(agent, user.c_str(), identity); });
                }
                if (rc == 0) break;
                // A key the server refused, or one the agent would not sign with: the next one.
                if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) break;
            }
        }
        libssh2_agent_disconnect(agent);
    }
    libssh2_agent_free(agent);
    return finish(rc);
}

char* sshconnect::ListMethods(const std::string& user) {
    // The library keeps only the latest list for the session to free; an earlier one would be lost.
    if (authList_) libssh2_free(session_, authList_);
    authList_ = nullptr;
    lastCode_ = Retry(Clock::now(), [&] {
        authList_ = libssh2_userauth_list(session_, user.data(), static_cast<unsigned>(user.size()));
        if (authList_) return 0;
        const int e = libssh2_session_last_errno(session_);
        return e == LIBSSH2_ERROR_EAGAIN ? e : (e == 0 ? -1 : e);
    });
    return authList_;
}

std::string sshconnect::AuthMethods(const std::string& user) {
    if (protocol_ == 1 || !session_) return {};
    const char* methods = ListMethods(user);
    return methods ? std::string(methods) : std::string();
}

bool sshconnect::Authenticated() const { return session_ && libssh2_userauth_authenticated(session_) != 0; }

namespace {

// What the library's prompt callback reaches through the wrapper.
struct KbdRound {
    const sshconnect::KbdResponder* respond = nullptr;
    bool gaveUp = false;
};

char* CopyForLibrary(const std::string& text) {
    // The library frees every answer with free() (the session has the default allocator).
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    return out;
}

void AnswerPrompts(KbdRound* round, const char* name, int nameLength, const char* instruction, int instructionLength,
                   int count, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                   LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses) {
    std::vector<sshconnect::KbdPrompt> asked;
    for (int i = 0; i < count; ++i) {
        asked.push_back({std::string(prompts[i].text ? prompts[i].text : "", prompts[i].length), prompts[i].echo != 0});
    }
    std::vector<std::string> answers;
    if (round && !round->gaveUp && round->respond) {
        if (!(*round->respond)(std::string(name ? name : "", nameLength > 0 ? nameLength : 0),
                               std::string(instruction ? instruction : "", instructionLength > 0 ? instructionLength : 0),
                               asked, answers)) {
            round->gaveUp = true;
        }
    }
    if (!round || round->gaveUp) answers.clear();
    answers.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        std::string& a = answers[static_cast<std::size_t>(i)];
        responses[i].text = CopyForLibrary(a);
        responses[i].length = responses[i].text ? static_cast<unsigned>(a.size()) : 0;
        Wipe(a);
    }
}

}  // namespace

void xSshCallbacks::Prompts(const char* name, int nameLength, const char* instruction, int instructionLength,
                            int count, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                            LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    auto* self = static_cast<sshconnect*>(*abstract);
    AnswerPrompts(self ? static_cast<KbdRound*>(self->kbdRound_) : nullptr, name, nameLength, instruction,
                  instructionLength, count, prompts, responses);
}

void xSshCallbacks::Disconnect(LIBSSH2_SESSION*, int reason, const char* message, int messageLength, const char*, int,
                               void** abstract) {
    auto* self = static_cast<sshconnect*>(*abstract);
    if (!self) return;
    self->disconnectReason_ = reason != 0 ? reason : -1;
    self->disconnectText_.assign(message ? message : "", message && messageLength > 0 ? messageLength : 0);
}


int sshconnect::AuthKeyboardInteractive(const std::string& user, const KbdResponder& respond) {
    if (protocol_ == 1 || !session_) return Done(LIBSSH2_ERROR_BAD_USE);
    KbdRound round;
    round.respond = &respond;
    kbdRound_ = &round;
    // The login runs in blocking mode, where the time a person takes over the prompts (inside the
    // callback) does not count against the library's timeout.
    const int rc = Retry(Clock::now(), [&] {
        return libssh2_userauth_keyboard_interactive_ex(session_, user.data(), static_cast<unsigned>(user.size()),
                                                        &xSshCallbacks::Prompts);
    });
    kbdRound_ = nullptr;
    return Done(rc);
}

bool sshconnect::CanStillAuthenticate(const std::string& user) {
    if (protocol_ == 1 || !session_) return true;
    // A refusal leaves the session able to ask again; a message the library could not read (it
    // takes packets of up to 256 KB) leaves it unable to read anything more.
    return ListMethods(user) != nullptr || libssh2_userauth_authenticated(session_);
}

std::string sshconnect::TerminalModes(unsigned char erase) {
    constexpr char kVerase = 3;     // opcode, then the value as a 32-bit number, high byte first
    constexpr char kTtyOpEnd = 0;
    std::string modes;
    modes.push_back(kVerase);
    modes.append(3, '\0');
    modes.push_back(static_cast<char>(erase));
    modes.push_back(kTtyOpEnd);
    return modes;
}

int sshconnect::OpenShell(const std::string& terminalType, unsigned char erase) {
    if (protocol_ == 1) return Done(ssh1_ ? ssh1_->OpenShell() : -1);
    if (!session_) return Done(1);
    if (channel_) FreeChannel(channel_);
    int rc = Retry(Clock::now(), [&] {
        channel_ = libssh2_channel_open_ex(session_, "session", 7, kShellWindow, kShellPacket, nullptr, 0);
        return channel_ ? 0 : libssh2_session_last_errno(session_);
    });
    if (!channel_) return Done(rc == LIBSSH2_ERROR_TIMEOUT ? rc : 1);
    const std::string modes = TerminalModes(erase);
    rc = Retry(Clock::now(), [&] {
        return libssh2_channel_request_pty_ex(channel_, terminalType.data(), static_cast<unsigned>(terminalType.size()),
                                              modes.data(), static_cast<unsigned>(modes.size()), 80, 24, 0, 0);
    });
    if (rc != 0) return Done(rc);
    return Done(Retry(Clock::now(), [&] { return libssh2_channel_process_startup(channel_, "shell", 5, nullptr, 0); }));
}

int sshconnect::ResizePty(int columns, int rows) {
    if (protocol_ == 1) return Done(0);
    if (!channel_) return Done(LIBSSH2_ERROR_BAD_USE);
    return Done(Retry(Clock::now(), [&] { return libssh2_channel_request_pty_size_ex(channel_, columns, rows, 0, 0); }));
}

bool sshconnect::ReadShell(char* buffer, std::size_t capacity, long& result) {
    if (protocol_ == 1) {
        result = ssh1_ ? ssh1_->Read(buffer, capacity) : -1;
    } else if (channel_) {
        result = static_cast<long>(libssh2_channel_read_ex(channel_, 0, buffer, capacity));
    } else {
        result = LIBSSH2_ERROR_BAD_USE;
    }
    lastCode_ = result < 0 ? static_cast<int>(result) : 0;
    return result > 0 || result == LIBSSH2_ERROR_EAGAIN || result == LIBSSH2_ERROR_TIMEOUT;
}

long sshconnect::WriteShell(const char* data, std::size_t length) {
    long n;
    if (protocol_ == 1) {
        n = ssh1_ ? ssh1_->Write(data, length) : -1;
    } else if (channel_) {
        n = static_cast<long>(libssh2_channel_write_ex(channel_, 0, data, length));
    } else {
        n = LIBSSH2_ERROR_BAD_USE;
    }
    lastCode_ = n < 0 ? static_cast<int>(n) : 0;
    return n;
}

bool sshconnect::ShellHasPending() const {
    if (protocol_ == 1) return ssh1_ && ssh1_->HasBufferedData();
    if (!channel_) return false;
    return libssh2_poll_channel_read(channel_, 0) != 0 || libssh2_channel_eof(channel_) != 0;
}

bool sshconnect::WritePending() const { return protocol_ == 1 && ssh1_ && ssh1_->WritePending(); }

std::string sshconnect::LibraryErrorText() const {
    if (!session_) return {};
    char* text = nullptr;
    int length = 0;
    libssh2_session_last_error(session_, &text, &length, 0);
    return text && length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string sshconnect::Ssh1ErrorText() const { return protocol_ == 1 && ssh1_ ? ssh1_->ErrorText() : std::string(); }

void sshconnect::SetBlocking(bool blocking) {
    blocking_ = blocking;
    if (session_) libssh2_session_set_blocking(session_, blocking ? 1 : 0);
}

void sshconnect::SetTimeout(long milliseconds) {
    timeoutMs_ = milliseconds;
    if (session_) libssh2_session_set_timeout(session_, milliseconds);
}

std::string sshconnect::Negotiated(int methodType) const {
    if (!session_ || !handshaken_) return {};
    const char* name = libssh2_session_methods(session_, methodType);
    return name ? name : "";
}

LIBSSH2_CHANNEL* sshconnect::OpenDirectTcpip(const std::string& host, int port, int& error) {
    if (!session_) {
        error = Done(LIBSSH2_ERROR_BAD_USE);
        return nullptr;
    }
    LIBSSH2_CHANNEL* channel = libssh2_channel_direct_tcpip_ex(session_, host.c_str(), port, "127.0.0.1", 22);
    error = Done(channel ? 0 : libssh2_session_last_errno(session_));
    return channel;
}

int sshconnect::ListenForward(const std::string& host, int port, int* boundPort, int queueSize) {
    if (!session_) return Done(LIBSSH2_ERROR_BAD_USE);
    listener_ = libssh2_channel_forward_listen_ex(session_, host.empty() ? nullptr : host.c_str(), port, boundPort,
                                                  queueSize);
    return Done(listener_ ? 0 : libssh2_session_last_errno(session_));
}

LIBSSH2_CHANNEL* sshconnect::AcceptForward() {
    if (!listener_) return nullptr;
    LIBSSH2_CHANNEL* channel = libssh2_channel_forward_accept(listener_);
    Done(channel ? 0 : libssh2_session_last_errno(session_));
    return channel;
}

long sshconnect::ReadChannel(LIBSSH2_CHANNEL* channel, char* buffer, std::size_t capacity) {
    if (!channel) return Done(LIBSSH2_ERROR_BAD_USE);
    long n = static_cast<long>(libssh2_channel_read_ex(channel, 0, buffer, capacity));
    lastCode_ = n < 0 ? static_cast<int>(n) : 0;
    return n;
}

long sshconnect::WriteChannel(LIBSSH2_CHANNEL* channel, const char* data, std::size_t length) {
    if (!channel) return Done(LIBSSH2_ERROR_BAD_USE);
    long n = static_cast<long>(libssh2_channel_write_ex(channel, 0, data, length));
    lastCode_ = n < 0 ? static_cast<int>(n) : 0;
    return n;
}

void sshconnect::FreeChannel(LIBSSH2_CHANNEL* channel) {
    if (!channel) return;
    Retry(Clock::now(), [&] { return libssh2_channel_free(channel); });
    if (channel == channel_) channel_ = nullptr;
}

int sshconnect::CloseChannel(LIBSSH2_CHANNEL* channel) {
    if (!channel) return Done(LIBSSH2_ERROR_BAD_USE);
    const int rc = libssh2_channel_free(channel);
    if (rc != LIBSSH2_ERROR_EAGAIN && channel == channel_) channel_ = nullptr;
    return Done(rc);
}

void sshconnect::Shutdown() {
    if (sftpHandle_) {
        Retry(Clock::now(), [&] { return libssh2_sftp_close_handle(sftpHandle_); });
        sftpHandle_ = nullptr;
    }
    if (sftp_) {
        Retry(Clock::now(), [&] { return libssh2_sftp_shutdown(sftp_); });
        sftp_ = nullptr;
    }
    if (channel_) FreeChannel(channel_);
    if (listener_) {
        Retry(Clock::now(), [&] { return libssh2_channel_forward_cancel(listener_); });
        listener_ = nullptr;
    }
    if (session_) {
        if (handshaken_) {
            Retry(Clock::now(), [&] {
                return libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown", "");
            });
        }
        Retry(Clock::now(), [&] { return libssh2_session_free(session_); });
        session_ = nullptr;
        authList_ = nullptr;  // freed with the session
    }
    ssh1_.reset();
    protocol_ = 0;
    handshaken_ = false;
}
