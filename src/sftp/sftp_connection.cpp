/*
 * Opens an SSH connection with an SFTP channel and decides which file names may pass between the
 * two sides. Open connects, shakes hands, judges the host key, logs in and starts the channel in
 * that order, so no password or key is used before the host key is accepted. An early return
 * leaves what was built for the next Close to free. After a failed call the owner asks
 * InStepAfterFailure, which may cut the socket, and then calls Close. Names are converted there
 * and back, and one that comes out changed is refused.
 */
#include "sftp/sftp_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/codepage.h"
#include "base/text.h"
#include "connect/socket.h"
#include "settings/session_info.h"

xSftpParams SftpParamsOf(xSessionInfo& session) {
    xSftpParams p;
    // Assigns only the login part of p; the character set is filled in separately.
    static_cast<xSshServerLogin&>(p) = SshServerLoginOf(session);
    p.charset = session.GetPeerEncoding();
    return p;
}

unsigned SftpCodePage(const xSftpParams& params) {
    return params.charset == u"DEFAULT" ? DefaultCodePage() : EffectiveCodePage(LookupCodePage(U8(params.charset)));
}

// Dots count only as the whole name: "..a" passes, ".." does not.
bool SafeFileName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." && name.find(u'/') == std::u16string_view::npos &&
           name.find(u'\0') == std::u16string_view::npos;
}

namespace {
// The same rule on bytes, needed because a conversion can yield a "/" or NUL that the other form
// does not show.
bool SafeBytes(std::string_view raw) {
    return !raw.empty() && raw != "." && raw != ".." && raw.find('/') == std::string_view::npos &&
           raw.find('\0') == std::string_view::npos;
}
}  // namespace

bool DecodeListedName(unsigned codePage, std::string_view raw, std::u16string& name) {
    // Filled even when the name is then refused, so callers must check the result first.
    name = FromCodePage(codePage, raw);
    // The local name is the UTF-8 form of the decoded one.
    const std::string local = U8(name);
    return SafeBytes(raw) && SafeFileName(name) && SafeBytes(local) && ToCodePage(codePage, name) == raw &&
           U16(local) == name;
}

bool EncodeLocalName(unsigned codePage, std::u16string_view name, std::string& raw) {
    raw = ToCodePage(codePage, name);
    return SafeFileName(name) && SafeBytes(raw) && FromCodePage(codePage, raw) == name;
}

// Empty components survive: "/a//b/" splits into "", "a", "", "b", "" and is joined to the same
// shape.
std::string RemotePathBytes(unsigned codePage, std::u16string_view path) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = path.find(u'/', pos);
        out += ToCodePage(codePage, path.substr(pos, slash == std::u16string_view::npos ? slash : slash - pos));
        if (slash == std::u16string_view::npos) break;
        out += '/';
        pos = slash + 1;
    }
    return out;
}


bool xSftpConnection::Open(const xSftpParams& params, const std::atomic<bool>& abort, xPrompter& prompter,
                           long callTimeoutMs, std::u16string& why) {
    // Lets the same object be opened again after a failure or a lost connection.
    Close();
    // abort is handed to the TCP connect alone; a stop during the later steps shows once they
    // return.
    fd_ = ConnectTcp(U8(params.host), params.port, [&abort] { return abort.load(); }, static_cast<int>(kLoginTimeoutMs));
    if (fd_ < 0) {
        why = u"无法连接到:" + params.host + u":" + ToDecimal(params.port);
        return false;
    }
    const std::string hostPort = U8(params.host) + ":" + std::to_string(params.port);
    xKnownHostCheck known;
    known.Prepare(ssh_, U8(params.host), params.port, params.storedHostKey);
    if (!ssh_.Connect(fd_, kLoginTimeoutMs, true, params.login.kex, params.login.cipher, params.login.mac, nullptr,
                      hostPort)) {
        why = U16(ssh_.Message());
        return false;
    }
    const std::string digest = ssh_.HostKeyHash();
    switch (CheckHostKey(params.storedHostKey, HostKeyFingerprint(digest), LegacyHostKeyFingerprint(digest), prompter,
                         known.Status(ssh_))) {
        case xHostKeyVerdict::Reject:
            // Neither Close nor a new Open clears this, so callers can use it to end their
            // retries.
            hostKeyRefused_ = true;
            why = kHostKeyRefused;
            return false;
        case xHostKeyVerdict::Revoked:
            hostKeyRefused_ = true;
            why = kHostKeyRevokedText;
            return false;
        default: break;
    }
    // Login texts use the default code page; the session's character set applies to remote names.
    const std::string user = ToCodePage(DefaultCodePage(), params.userName);
    std::string password = ToCodePage(DefaultCodePage(), params.password);
    std::string key = ToCodePage(DefaultCodePage(), params.login.privateKey);
    std::string passphrase = ToCodePage(DefaultCodePage(), params.login.passphrase);
    bool ok = false;
    bool agentTried = false;
    // Holds the error of the last method that counted, and stays 0 when none was tried.
    int code = 0;
    // Methods run in the order given until one succeeds, and one without its key or password is
    // skipped. For "312" without a key, that means the agent, then the password.
    for (char16_t c : LoginMethods(params.login.loginOrder, params.login.useAgent)) {
        if (c == u'3' && !agentTried) {
            // An agent without keys (or none at all) is passed over without a word.
            agentTried = true;
            sshconnect::AgentOutcome agent;
            const int rc = ssh_.AuthAgent(user, &agent);
            // Only an agent that offered keys may change code, so an earlier method's error is not
            // overwritten.
            if (agent.offered > 0) ok = (code = rc) == 0;
        } else if (c == u'1' && !key.empty()) {
            ok = (code = ssh_.AuthKey(user, key, passphrase)) == 0;
        } else if (c == u'2' && !password.empty()) {
            ok = (code = ssh_.AuthPassword(user, password)) == 0;
        }
        if (ok) break;
    }
    // Done before the result is looked at, so both outcomes wipe these copies. explicit_bzero is
    // used because an optimiser may drop a plain memset on memory that is not read again.
    for (std::string* s : {&password, &key, &passphrase}) {
        if (!s->empty()) ::explicit_bzero(s->data(), s->size());
    }
    if (!ok) {
        why = u"登录验证错误！" + ToDecimal(code);
        return false;
    }
    ssh_.SetTimeout(kLoginTimeoutMs);
    sftp_ = libssh2_sftp_init(ssh_.Session());
    if (!sftp_) {
        why = u"无法启动SFTP子系统";
        return false;
    }
    char real[4096];
    const int n = libssh2_sftp_realpath(sftp_, ".", real, sizeof real - 1);
    // A server that does not resolve "." still counts as open; home_ is then just empty.
    home_ = n > 0 ? std::string(real, static_cast<std::size_t>(n)) : std::string();
    ssh_.SetTimeout(callTimeoutMs);
    callTimeoutMs_ = callTimeoutMs;
    return true;
}

bool xSftpConnection::InStepAfterFailure() {
    if (!sftp_) return false;
    // Reads the session's last error, so no other library call may come between the failure and
    // this question.
    if (libssh2_session_last_errno(ssh_.Session()) == LIBSSH2_ERROR_SFTP_PROTOCOL) return true;
    Cut();
    return false;
}

void xSftpConnection::Cut() {
    // Shuts down without closing: the descriptor stays reserved for the library until Close, and
    // its number cannot go to another socket meanwhile.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int xSftpConnection::CloseHandle(LIBSSH2_SFTP_HANDLE* handle) {
    // Without blocking, the library gives the handle up exactly when it answers something other
    // than "again".
    LIBSSH2_SESSION* session = ssh_.Session();
    libssh2_session_set_blocking(session, 0);
    // One deadline for the whole loop, not for each wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(callTimeoutMs_);
    int rc;
    int afterCut = 0;
    while ((rc = libssh2_sftp_close_handle(handle)) == LIBSSH2_ERROR_EAGAIN) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // With the connection cut every call fails at once; the bound only guards against a
            // library that would not see it.
            if (afterCut++ == 0) Cut();
            // The first pass after the deadline cuts the connection; the 101st gives up.
            if (afterCut > 100) break;
            continue;
        }
        const int dir = libssh2_session_block_directions(session);
        short events = 0;
        if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
        if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
        // If the library names no direction, wait for input. Each wait is capped at a second: with
        // 1300 ms left, it polls for 1000 and then for about 300.
        pollfd p{fd_, events ? events : static_cast<short>(POLLIN), 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    // Other calls on this session expect blocking mode and do not handle "again".
    libssh2_session_set_blocking(session, 1);
    return rc;
}

// Goes from the top layer down, since ending the channel and the session may still use the socket.
// Cleared members make a second call harmless.
void xSftpConnection::Close() {
    if (sftp_) {
        libssh2_sftp_shutdown(sftp_);
        sftp_ = nullptr;
    }
    ssh_.Shutdown();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
