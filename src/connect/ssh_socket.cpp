#include "connect/ssh_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/codepage.h"
#include "base/prompter.h"
#include "base/text.h"
#include "connect/cthread.h"
#include "connect/messages.h"
#include "connect/socket.h"
#include "connect/ssh_strings.h"
#include "settings/session_info.h"
#include "terminal/keymap.h"

namespace {

const std::u16string kHostKeySetting = u"会话配置/SSH/HOSTKEY";

// RSA keys in the encrypted OpenSSH form are read by libssh2 only, which signs them as "ssh-rsa"
// (SHA-1); OpenSSH 8.8 and later refuse that.
const std::u16string kRsaRefused =
    u"\n服务器不接受此类型的密钥：加密的OpenSSH格式的RSA密钥只能以ssh-rsa（SHA-1）方式签名，OpenSSH 8.8及以后的版本默认拒绝这种签名。"
    u"请改用ed25519或ECDSA密钥，或把此密钥转换为PEM格式（ssh-keygen -p -m PEM -f 密钥文件）后再登录。";

// An agent login that had nothing to offer: no agent, or none with keys (a locked agent lists none).
const std::u16string kNoAgentKeys = u"没有可用的SSH Agent密钥（未设置SSH_AUTH_SOCK、SSH Agent未运行、其中没有密钥或已锁定）";

// Our libssh2 reads packets of up to 256 KB (as OpenSSH does); a longer login banner breaks the login.
const std::u16string kUnreadableServerMessage =
    u"\n服务器在登录时发来的消息过长（通常是登录提示Banner超过256KB），无法读取，登录中止。"
    u"请在服务器上缩短登录提示。";

std::string Local(const std::u16string& text) { return ToCodePage(DefaultCodePage(), text); }

void Wipe(std::string& secret) {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void Wipe(std::u16string& secret) {
    std::fill(secret.begin(), secret.end(), u'\0');
    secret.clear();
}

// The decoded body of the PEM block that follows `header`, or nothing.
std::optional<std::string> PemBody(std::string_view text, std::string_view header) {
    const std::size_t at = text.find(header);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = text.find('\n', at);
    const std::size_t end = text.find("-----END", at + header.size());
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
    std::string base64;
    for (char c : text.substr(begin, end - begin)) {
        if (!std::isspace(static_cast<unsigned char>(c))) base64.push_back(c);
    }
    return Base64Decode(base64);
}

}  // namespace

// ---- settings and host key

xSshLoginSettings SshLoginSettingsOf(xSessionInfo& session) {
    xSshLoginSettings s;
    s.loginOrder = session.GetLoginOrder();
    s.useAgent = session.GetUseSshAgent();
    s.privateKey = session.GetPrivateKey();
    s.passphrase = session.GetKeyPassphrase();
    s.kex = session.JoinList(u"KEX");
    s.cipher = session.JoinList(u"CIPHER");
    s.mac = session.JoinList(u"MAC");
    s.erase = EraseCharacterOf(session);
    return s;
}

unsigned char EraseCharacterOf(const xSessionInfo& session) {
    xSessionKeySettings settings(session);
    xKeyMap keys(settings);
    keys.setEmulation(session.GetEmulation());
    const std::string bytes = ParseKeyBytes(keys.lookupKey(KeyName(xVk::Back)));
    return bytes.size() == 1 ? static_cast<unsigned char>(bytes[0]) : sshconnect::kDefaultErase;
}

std::u16string StoredHostKeyOf(const xSessionInfo& session) { return Trim(session.GetValue(kHostKeySetting)); }

void StoreHostKeyIn(xSessionInfo& session, const std::u16string& fingerprint) {
    session.SetValue(kHostKeySetting, fingerprint);
}

xSshServerLogin SshServerLoginOf(xSessionInfo& session) {
    xSshServerLogin l;
    l.host = session.GetIp();
    l.port = static_cast<int>(session.GetPort());
    l.userName = session.GetUserName();
    l.password = session.GetPassword();
    l.login = SshLoginSettingsOf(session);
    l.storedHostKey = StoredHostKeyOf(session);
    return l;
}

std::u16string HostKeyFingerprint(std::string_view digest) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::u16string LegacyHostKeyFingerprint(std::string_view digest) {
    const size_t zero = digest.find('\0');
    return HostKeyFingerprint(digest.substr(0, zero == std::string_view::npos ? digest.size() : zero));
}

xHostKeyVerdict CheckHostKey(const std::u16string& storedText, const std::u16string& current,
                             const std::u16string& legacy, xPrompter& prompter, xKnownHosts::Status known) {
    if (known == xKnownHosts::Status::Revoked) return xHostKeyVerdict::Revoked;
    const std::u16string stored = Trim(storedText);
    auto ask = [&] {
        return prompter.Ask(kHostKeyChangedQuestion, xButtons::YesNo) == xAnswer::Yes ? xHostKeyVerdict::AcceptAndStore
                                                                                     : xHostKeyVerdict::Reject;
    };
    if (stored.empty()) {
        if (known == xKnownHosts::Status::Changed) return ask();
        return current.empty() ? xHostKeyVerdict::Accept : xHostKeyVerdict::AcceptAndStore;
    }
    if (EqualsIgnoreCase(stored, current)) return xHostKeyVerdict::Accept;
    // A value stored in the older, cut form is replaced by the whole fingerprint.
    if (!legacy.empty() && legacy != current && EqualsIgnoreCase(stored, legacy)) return xHostKeyVerdict::AcceptAndStore;
    return ask();
}

void xKnownHostCheck::Prepare(sshconnect& ssh, const std::string& host, int port, const std::u16string& stored) {
    host_ = host;
    port_ = port;
    hosts_.ReadUserFile();
    // Only a first connection may choose the kind of key: a stored fingerprint is of the kind the
    // library picked when it was stored.
    ssh.SetHostKeyPreference(Trim(stored).empty() ? hosts_.Preference(host, port) : std::string());
}

xKnownHosts::Status xKnownHostCheck::Status(const sshconnect& ssh) const {
    if (ssh.Protocol() == 1) return xKnownHosts::Status::NotListed;
    return hosts_.Check(host_, port_, ssh.HostKey(), ssh.HostKeyType());
}

std::u16string LoginMethods(const std::u16string& order, bool useAgent) {
    std::u16string methods;
    for (char16_t c : order) {
        if (c == u'1' || c == u'2' || (c == u'3' && useAgent)) methods.push_back(c);
    }
    if (useAgent && methods.find(u'3') == std::u16string::npos && methods.find(u'1') != std::u16string::npos) {
        methods.insert(methods.begin(), u'3');
    }
    return methods;
}

bool IsRsaPrivateKey(std::string_view text) {
    if (text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos) return true;
    if (auto der = PemBody(text, "-----BEGIN PRIVATE KEY-----")) {
        static const char kRsaEncryption[] = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
        return der->find(std::string(kRsaEncryption, sizeof kRsaEncryption - 1)) != std::string::npos;
    }
    if (auto body = PemBody(text, "-----BEGIN OPENSSH PRIVATE KEY-----")) {
        static const char kMagic[] = "openssh-key-v1";
        if (body->compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0) return false;
        std::size_t pos = sizeof kMagic;
        std::string cipher, kdf, kdfOptions, publicKey, type;
        if (!ReadSshString(*body, pos, cipher) || !ReadSshString(*body, pos, kdf) ||
            !ReadSshString(*body, pos, kdfOptions) || pos + 4 > body->size()) {
            return false;
        }
        pos += 4;  // number of keys
        std::size_t inner = 0;
        return ReadSshString(*body, pos, publicKey) && ReadSshString(publicKey, inner, type) && type == "ssh-rsa";
    }
    return false;
}

bool IsEncryptedPrivateKey(std::string_view text) {
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
        text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
        return true;
    }
    if (auto body = PemBody(text, "-----BEGIN OPENSSH PRIVATE KEY-----")) {
        static const char kMagic[] = "openssh-key-v1";
        if (body->compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0) return false;
        std::size_t pos = sizeof kMagic;
        std::string cipher;
        return ReadSshString(*body, pos, cipher) && cipher != "none";
    }
    return false;
}

namespace {

bool HasMethod(const std::string& list, std::string_view method) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (std::string_view(list).substr(start, end - start) == method) return true;
        start = end + 1;
    }
    return false;
}

// A server's text as a dialog shows it: UTF-8 decoded, control characters other than line ends
// dropped, and no longer than a dialog can hold.
std::u16string ServerText(const std::string& text) {
    std::u16string out;
    for (char16_t c : U16(text)) {
        if (c == u'\r') continue;
        if (c < 0x20 && c != u'\n' && c != u'\t') continue;
        out.push_back(c);
        if (out.size() >= 512) break;
    }
    while (!out.empty() && (out.back() == u'\n' || out.back() == u' ')) out.pop_back();
    return out;
}

bool LooksLikePasswordPrompt(const std::string& prompt) {
    std::string lower;
    for (char c : prompt) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.find("password") != std::string::npos || prompt.find("密码") != std::string::npos;
}

}  // namespace

// ---- the transport

namespace {
std::atomic<int> gKeepAliveInterval{60};
std::atomic<int> gKeepAliveMissed{3};
}  // namespace

void xSocketForSSH::SetKeepAlive(KeepAlive rule) {
    gKeepAliveInterval = std::max(2, rule.intervalSeconds);
    gKeepAliveMissed = std::max(1, rule.missedLimit);
}

xSocketForSSH::KeepAlive xSocketForSSH::CurrentKeepAlive() { return {gKeepAliveInterval.load(), gKeepAliveMissed.load()}; }

xSocketForSSH::xSocketForSSH(xCThread& thread, xSshSessionWindow* session) : thread_(thread), session_(session) {}

xSocketForSSH::~xSocketForSSH() {
    Close();
    Wipe(password_);
}

void xSocketForSSH::ShowStatus(const std::u16string& text) {
    if (session_) session_->ShowMainStatus(text);
}

void xSocketForSSH::PostWatchdog(int start) {
    xWindowMessage m;
    m.id = WM_READ_WATCHDOG;
    m.wparam = start;
    m.data = &thread_;
    thread_.Window().link().post(m);
}

void xSocketForSSH::AskUserName() {
    xLoginRequest request;
    request.caption = u"请输入用户名";
    request.label = u"用户名";
    request.saveLabel = u"保存用户名";
    if (!thread_.Window().prompter().AskLogin(request)) return;
    userName_ = Local(request.value);
    xWindowMessage m;
    m.id = WM_USER_NAME_ENTERED;
    m.text = request.value;
    m.wparam = request.save ? 1 : 0;
    thread_.Window().link().send(m);
}

void xSocketForSSH::AskPassword() {
    xLoginRequest request;
    request.caption = u"请输入密码";
    request.label = u"密码";
    request.saveLabel = u"保存密码";
    request.secret = true;
    if (!thread_.Window().prompter().AskLogin(request)) return;
    Wipe(password_);
    password_ = Local(request.value);
    xWindowMessage m;
    m.id = WM_PASSWORD_ENTERED;
    m.text = request.value;
    m.wparam = request.save ? 1 : 0;
    thread_.Window().link().send(m);
    Wipe(m.text);
    Wipe(request.value);
}

ConnectionTransport::OpenResult xSocketForSSH::Open() {
    const xConnectParams& p = thread_.Params();
    const std::u16string where = p.host + u":" + ToDecimal(p.port);
    thread_.SendEvent(EV_TEXT, u"\n正在连接到:" + where + u"\n");
    errno = 0;
    fd_ = ConnectTcp(U8(p.host), p.port, [this] { return thread_.AbortRequested(); }, kLoginTimeoutMs);
    if (fd_ < 0) {
        const int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return {false, u"\n程序错误，无法连接!\n"};
        if (thread_.AbortRequested()) return {false, ConnectionCancelledText(where)};
        return {false, u"\n无法连接到:" + where};
    }

    // The selector: "SSH" detects the version, "SSH1" forces protocol 1, "SSH2" allows only 2.
    std::atomic<int>& selector = thread_.Selector();
    selector = selector.load() == KIND_SSH1 ? 1 : (p.ssh2Only ? 2 : 0);
    xSshLoginSettings settings = session_ ? session_->SshLoginSettings() : xSshLoginSettings{};
    const std::string hostPort = U8(p.host) + ":" + std::to_string(p.port);
    const std::u16string stored = session_ ? session_->StoredHostKey() : std::u16string();
    xKnownHostCheck known;
    known.Prepare(ssh_, U8(p.host), p.port, stored);
    if (!ssh_.Connect(fd_, kLoginTimeoutMs, true, settings.kex, settings.cipher, settings.mac, &selector, hostPort)) {
        return {false, U16(ssh_.Message())};
    }
    userName_ = Local(p.userName);
    password_ = Local(p.password);

    // Both protocols: the host key is checked before anything of the user's goes out. An SSH-1 key
    // has a fingerprint of its own, so a server that suddenly speaks protocol 1 is asked about.
    const bool ssh1 = selector.load() == 1;
    const std::string digest = ssh_.HostKeyHash();
    const std::u16string current = HostKeyFingerprint(digest);
    const std::u16string legacy = ssh1 ? std::u16string() : LegacyHostKeyFingerprint(digest);
    switch (CheckHostKey(stored, current, legacy, thread_.Window().prompter(), known.Status(ssh_))) {
        case xHostKeyVerdict::Reject: return {false, kHostKeyRefusedText};
        case xHostKeyVerdict::Revoked: return {false, u"\n" + kHostKeyRevokedText};
        case xHostKeyVerdict::AcceptAndStore:
            if (session_) session_->StoreHostKey(current);
            break;
        case xHostKeyVerdict::Accept: break;
    }
    if (ssh1) return Ssh1Login();

    ShowStatus(u"正在验证用户...");
    if (userName_.empty()) AskUserName();
    AuthOutcome outcome;
    const bool authenticated = Authenticate(settings, outcome);
    Wipe(settings.privateKey);
    Wipe(settings.passphrase);
    if (!authenticated) return {false, LoginFailureText(outcome)};

    ShowStatus(u"用户验证成功...");
    shellResult_ = ssh_.OpenShell(Local(p.terminalType), settings.erase);
    if (shellResult_ != 0) return {false, u"\n无法获取到pty SHELL"};
    ShowStatus(u"打开终端成功...");
    ssh_.SetBlocking(false);
    ssh_.SetTimeout(kSessionTimeoutMs);
    ssh_.ResizePty(p.columns, p.rows);
    keepAlive_ = CurrentKeepAlive();
    libssh2_keepalive_config(ssh_.Session(), 1, static_cast<unsigned>(keepAlive_.intervalSeconds));
    keepAliveOn_ = true;
    unanswered_ = 0;
    lastHeard_ = std::chrono::steady_clock::now();
    nextKeepAlive_ = lastHeard_ + std::chrono::seconds(keepAlive_.intervalSeconds);
    return {true, u""};
}

bool xSocketForSSH::Authenticate(const xSshLoginSettings& settings, AuthOutcome& outcome) {
    std::string key = Local(settings.privateKey);
    std::string passphrase = Local(settings.passphrase);
    const std::u16string order = LoginMethods(settings.loginOrder, settings.useAgent);
    const bool orderHasKey = order.find(u'1') != std::u16string::npos;
    const bool orderHasAgent = order.find(u'3') != std::u16string::npos;
    bool keyConsidered = false;
    bool ok = false;
    int& code = outcome.code;
    code = 0;
    outcome.keyGiven = !key.empty();
    outcome.keyEncrypted = IsEncryptedPrivateKey(key);
    outcome.passphraseGiven = !passphrase.empty();
    auto tryKey = [&] {
        code = ssh_.AuthKey(userName_, key, passphrase);
        outcome.keyTried = true;
        outcome.keyCode = code;
        if ((code == LIBSSH2_ERROR_AUTHENTICATION_FAILED || code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) &&
            !ssh_.RsaSha2Tried() && IsRsaPrivateKey(key)) {
            outcome.rsaRefused = true;
        }
        return code == 0;
    };
    int passwordCode = 0;  // the server's answer to a refused password
    // What the server offers; when it cannot be read, the password is tried as before.
    const std::string methods = ssh_.AuthMethods(userName_);
    outcome.methods = methods;
    outcome.methodsCode = methods.empty() ? ssh_.LastCode() : 0;
    if (ssh_.Authenticated()) return true;  // the server wants no proof at all
    const bool offersPassword = methods.empty() || HasMethod(methods, "password");
    const bool offersPrompts = HasMethod(methods, "keyboard-interactive");
    const bool offersKeys = methods.empty() || HasMethod(methods, "publickey");
    // The agent's keys, once. An agent that is not there, has no keys or is locked is passed over
    // without a word, and so is a server that takes no keys.
    auto tryAgent = [&] {
        if (outcome.agentTried) return false;
        outcome.agentTried = true;
        if (!offersKeys) return false;
        sshconnect::AgentOutcome agent;
        const int rc = ssh_.AuthAgent(userName_, &agent);
        outcome.agentOffered = agent.offered;
        if (agent.offered > 0) code = rc;
        return rc == 0 && agent.offered > 0;
    };
    for (char16_t c : order) {
        if (c == u'3') {
            if ((ok = tryAgent())) break;
        } else if (c == u'1') {
            if (keyConsidered) continue;
            keyConsidered = true;
            if ((ok = tryKey())) break;
        } else if (c == u'2') {
            if (password_.empty() || !offersPassword) {
                // With no password, the keys of this session (agent and key file) go first.
                if (orderHasAgent && (ok = tryAgent())) break;
                if (!keyConsidered && orderHasKey) {
                    keyConsidered = true;
                    if (!key.empty() && (ok = tryKey())) break;
                }
            }
            if (offersPassword) {
                if (password_.empty()) AskPassword();
                code = ssh_.AuthPassword(userName_, password_);
                outcome.passwordTried = true;
                if ((ok = code == 0)) break;
                passwordCode = code;
            }
            // PAM, one-time codes and many network devices log in through the server's own
            // prompts. A password the server just refused is not offered again unasked.
            if (offersPrompts) {
                bool usedPassword = false, cancelled = false;
                outcome.passwordTried = true;
                code = KeyboardInteractive(passwordCode == 0, usedPassword, cancelled);
                if ((ok = code == 0)) break;
                // The session's password was refused there: the user answers the prompts once.
                if (usedPassword && !cancelled) {
                    code = KeyboardInteractive(false, usedPassword, cancelled);
                    if ((ok = code == 0)) break;
                }
                outcome.promptsCancelled = cancelled;
                if (passwordCode == 0) passwordCode = code;
            }
        }
    }
    // A refused password is what the user must hear of, not the error of a key attempt that
    // followed it (with no key configured, that attempt cannot even read a key).
    if (!ok && passwordCode != 0) {
        code = passwordCode;
        outcome.passwordRefused = true;
    }
    Wipe(key);
    Wipe(passphrase);
    return ok;
}

std::u16string xSocketForSSH::LoginFailureText(const AuthOutcome& outcome) {
    const int code = outcome.code;
    auto text = [&](const std::u16string& what, const std::u16string& more = u"") {
        return u"\n登录验证错误！" + what + u"（" + ToDecimal(code) + u"）" + more;
    };
    // The connection itself ended: the server's reason, or what broke.
    if (ssh_.ServerDisconnectReason() != 0) return text(ReasonFor(code));
    if (code == LIBSSH2_ERROR_SOCKET_RECV || code == LIBSSH2_ERROR_SOCKET_DISCONNECT ||
        code == LIBSSH2_ERROR_SOCKET_SEND) {
        return text(u"登录过程中连接中断");
    }
    if (code == LIBSSH2_ERROR_TIMEOUT) return text(u"服务器没有及时回应登录请求");
    // A server message the library could not read (a huge login banner) leaves the session unable
    // to go on, whatever was tried after it.
    if (code == LIBSSH2_ERROR_OUT_OF_BOUNDARY ||
        (outcome.methodsCode != 0 && !ssh_.CanStillAuthenticate(userName_))) {
        return text(u"无法读取服务器发来的消息", kUnreadableServerMessage);
    }
    if (outcome.passwordRefused) return text(u"服务器拒绝了此用户名和密码，请检查密码是否正确");
    const bool keyOnly = HasMethod(outcome.methods, "publickey") && !HasMethod(outcome.methods, "password") &&
                         !HasMethod(outcome.methods, "keyboard-interactive");
    if (outcome.keyTried && outcome.keyGiven) {
        const int k = outcome.keyCode;
        if (outcome.rsaRefused) return text(u"服务器拒绝了此私钥", kRsaRefused);
        if (k == LIBSSH2_ERROR_AUTHENTICATION_FAILED || k == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
            return text(u"服务器拒绝了此私钥，请确认服务器上已登记对应的公钥");
        }
        // Every other failure of a key attempt is the key text itself: it could not be read.
        if (outcome.keyEncrypted) {
            return text(outcome.passphraseGiven ? u"私钥口令不正确" : u"私钥有口令保护，会话没有设置私钥口令");
        }
        return text(u"无法读取私钥，请检查私钥的内容和格式");
    }
    const bool agentRefused = outcome.agentOffered > 0;
    if (outcome.keyTried && !keyOnly) {
        return text(agentRefused ? u"服务器拒绝了SSH Agent中的密钥，会话也没有设置私钥" : u"会话没有设置私钥");
    }
    if (!ssh_.CanStillAuthenticate(userName_)) return text(u"无法读取服务器发来的消息", kUnreadableServerMessage);
    if (keyOnly) {
        if (!outcome.keyGiven) {
            if (agentRefused) return text(u"服务器只接受公钥登录，SSH Agent中的密钥均被拒绝，会话也没有设置私钥");
            if (outcome.agentTried) return text(u"服务器只接受公钥登录，" + kNoAgentKeys + u"，会话也没有设置私钥");
            return text(u"服务器只接受公钥登录，会话没有设置私钥");
        }
        return text(u"服务器只接受公钥登录，会话的登录验证方法不含公钥");
    }
    if (outcome.promptsCancelled) return text(u"登录已取消");
    if (!outcome.passwordTried && !outcome.keyTried) {
        if (agentRefused) return text(u"服务器拒绝了SSH Agent中的密钥");
        if (outcome.agentTried) return text(kNoAgentKeys);
    }
    if (!outcome.methods.empty()) {
        return text(u"服务器不接受本会话的登录方式（服务器接受的方式：" + ServerText(outcome.methods) + u"）");
    }
    return text(u"服务器拒绝了登录");
}

int xSocketForSSH::KeyboardInteractive(bool mayUsePassword, bool& usedPassword, bool& cancelled) {
    bool passwordGiven = !mayUsePassword;
    usedPassword = false;
    cancelled = false;
    auto respond = [&](const std::string& name, const std::string& instruction,
                       const std::vector<sshconnect::KbdPrompt>& prompts, std::vector<std::string>& answers) {
        if (thread_.AbortRequested()) return !(cancelled = true);
        // A single hidden password prompt takes the session's password (asked for when there is
        // none, with the usual offer to keep it), once per attempt.
        if (prompts.size() == 1 && !prompts[0].echo && !passwordGiven && LooksLikePasswordPrompt(prompts[0].text)) {
            passwordGiven = true;
            if (password_.empty()) AskPassword();
            if (password_.empty()) return !(cancelled = true);
            answers.push_back(password_);
            usedPassword = true;
            return true;
        }
        for (const auto& prompt : prompts) {
            xLoginRequest request;
            request.caption = name.empty() ? u"服务器验证" : ServerText(name);
            request.note = ServerText(instruction);
            request.label = ServerText(prompt.text);
            request.secret = !prompt.echo;
            request.offerSave = false;
            if (!thread_.Window().prompter().AskLogin(request)) return !(cancelled = true);
            answers.push_back(U8(request.value));
            Wipe(request.value);
        }
        return true;
    };
    return ssh_.AuthKeyboardInteractive(userName_, respond);
}

ConnectionTransport::OpenResult xSocketForSSH::Ssh1Login() {
    ShowStatus(u"正在验证用户...");
    if (userName_.empty()) AskUserName();
    if (password_.empty()) AskPassword();
    int code = ssh_.AuthPassword(userName_, password_) == 0 ? 0 : -1;
    if (code == 0) {
        const int shell = ssh_.OpenShell("");
        code = shell >= 0 ? 0 : shell;
    }
    // A server that hung up or timed out says so on a line of its own.
    if (code != 0) return {false, u"\n登录验证错误！" + ToDecimal(code) + U16(ssh_.Ssh1ErrorText())};
    ShowStatus(u"用户验证成功...");
    return {true, u""};
}

bool xSocketForSSH::ByteWaiting() const {
    // A byte, or the end of the connection: both are for the engine to read.
    char byte;
    if (fd_ < 0) return false;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool xSocketForSSH::ReadReady() {
    PostWatchdog(0);
    // The server spoke (a keep-alive answer counts): it is alive, and the connection is not idle.
    if (keepAliveOn_) {
        unanswered_ = 0;
        lastHeard_ = std::chrono::steady_clock::now();
        nextKeepAlive_ = lastHeard_ + std::chrono::seconds(keepAlive_.intervalSeconds);
    }
    interrupt_ = false;
    const bool ok = !fatal_ && ReadLoop();
    if (thread_.StopReading()) thread_.ClearStopReading();
    return ok;
}

bool xSocketForSSH::ReadLoop() {
    ++readDepth_;
    bool ok = true;
    while (!thread_.StopReading()) {
        const bool pumped = thread_.SendPump();
        if (fatal_ || (!pumped && !thread_.QuitRequested())) {
            ok = false;  // the connection died under a read or a write
            break;
        }
        if (!pumped) break;  // a quit request waits in the thread's queue
        // SSH-1: the engine never waits; it holds whole packets that the socket no longer reports.
        if (ssh_.Protocol() == 1 && !ByteWaiting() && !ssh_.ShellHasPending()) break;
        const Step step = ReadBlock();
        if (step == Step::WouldBlock) break;
        if (step == Step::Fatal) {
            ok = false;
            break;
        }
    }
    --readDepth_;
    return ok;
}

xSocketForSSH::Step xSocketForSSH::ReadBlock() {
    long n = 0;
    const bool ok = ssh_.ReadShell(buffer_, kBlock, n);
    if (ok && n == LIBSSH2_ERROR_EAGAIN) return Step::WouldBlock;
    if (!ok || n <= 0) {
        fatal_ = true;
        // SSH-1: the server's DISCONNECT text or the fault that ended the connection.
        if (const std::string why = ssh_.Ssh1ErrorText(); !why.empty()) {
            thread_.SendEvent(EV_TEXT, U16(why));
            endReason_ = Trim(U16(why));
        } else if (n < 0 || ssh_.ServerDisconnectReason() != 0) {
            endReason_ = ReasonFor(n);
        }
        // A count of 0 is the end of the shell's data: the remote shell has ended, as asked.
        return Step::Fatal;
    }
    lastHeard_ = std::chrono::steady_clock::now();
    if (interrupt_ && n == static_cast<long>(kBlock) && lastLength_ == static_cast<long>(kBlock)) {
        int cursorOffset = 1;
        xWindowMessage m;
        m.id = WM_INTERRUPT_PROBE;
        m.data = &cursorOffset;
        thread_.Window().link().send(m);
        if (cursorOffset == 0) return Step::Delivered;  // output after Ctrl-C at the last line: dropped
    }
    lastLength_ = n;
    interrupt_ = false;
    if (!thread_.Window().receiveChunk(buffer_, static_cast<std::size_t>(n), kBlock)) {
        fatal_ = true;
        return Step::Fatal;
    }
    return Step::Delivered;
}

std::size_t xSocketForSSH::Write(const char* data, std::size_t length) {
    interrupt_ = length == 1 && data[0] == 3;
    PostWatchdog(1);
    std::size_t done = 0;
    // SSH-1 keeps what the socket did not take; it goes out before the write counts as done.
    while ((done < length || ssh_.WritePending()) && !fatal_) {
        const long n = ssh_.WriteShell(data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            lastHeard_ = std::chrono::steady_clock::now();
            continue;
        }
        if (n != 0 && n != LIBSSH2_ERROR_EAGAIN) {  // a real failure: the connection is dead
            fatal_ = true;
            endReason_ = ReasonFor(n);
            break;
        }
        if (n == 0 && done == length) continue;  // SSH-1: the kept bytes went out
        // A slow server is no failure: the write waits for its window as long as the connection
        // lives, and only a quit or close request ends it early. A server that has gone silent
        // for longer than the keep-alives allow is gone.
        if (thread_.QuitRequested()) break;
        if (TimerMs() == 0 && !Tick()) break;
        // The server's window is full. Take in one block of what has arrived meanwhile (the
        // server may be waiting for our window too), else wait for the socket.
        if (ssh_.ShellHasPending()) {
            if (ReadBlock() == Step::Fatal) break;
        } else {
            ssh_.WaitSocket(10);
        }
    }
    // Writing makes the library take in what the socket holds, so the socket will not report
    // that data again: outside a read loop, read now as if it had.
    if (readDepth_ == 0 && !fatal_ && ssh_.ShellHasPending()) ReadLoop();
    return done;
}

long xSocketForSSH::TimerMs() const {
    if (!keepAliveOn_ || fatal_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive_ -
                                                                           std::chrono::steady_clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

bool xSocketForSSH::Tick() {
    if (!keepAliveOn_ || fatal_) return !fatal_;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextKeepAlive_) return true;
    // The kernel knows when the server last sent anything, whoever took it in: the library reads
    // keep-alive answers and window adjustments inside its writes, which the read loop never sees.
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) {
        const auto sent = now - std::chrono::milliseconds(info.tcpi_last_data_recv);
        if (sent > lastHeard_) {
            lastHeard_ = sent;
            unanswered_ = 0;
        }
    }
    // Nothing from the server through all of them, or for as long (when the socket had no room
    // for a keep-alive): it is gone.
    const auto silent = now - lastHeard_;
    if (unanswered_ >= keepAlive_.missedLimit ||
        silent >= std::chrono::seconds(keepAlive_.intervalSeconds * (keepAlive_.missedLimit + 1))) {
        fatal_ = true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
        endReason_ = u"服务器在" + ToDecimal(static_cast<long>(seconds)) + u"秒内没有响应，连接已断开";
        return false;
    }
    // The library sends one packet at a time; a keep-alive cut short by a full socket would stand
    // in the way of the next shell packet. Send it only when the socket has room (a writable TCP
    // socket takes a small packet whole) and the library is not in the middle of a packet.
    pollfd p{fd_, POLLOUT, 0};
    const bool room = ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
                      !(libssh2_session_block_directions(ssh_.Session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND);
    if (!room) {
        nextKeepAlive_ = now + std::chrono::seconds(1);
        return true;
    }
    int next = 0;
    const int rc = libssh2_keepalive_send(ssh_.Session(), &next);
    if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) {
        // The library decides by whole seconds of the clock; it sent when it asks for a full interval.
        if (next >= keepAlive_.intervalSeconds) ++unanswered_;
        nextKeepAlive_ = now + std::chrono::seconds(std::max(1, rc == 0 ? next : 1));
        return true;
    }
    if (rc == LIBSSH2_ERROR_BAD_USE) {  // a packet of the shell is still on its way: later
        nextKeepAlive_ = now + std::chrono::seconds(1);
        return true;
    }
    fatal_ = true;
    endReason_ = ReasonFor(rc);
    return false;
}

std::u16string xSocketForSSH::ReasonFor(long code) const {
    if (ssh_.ServerDisconnectReason() != 0) {
        const std::u16string said = ServerText(ssh_.ServerDisconnectText());
        if (!said.empty()) return u"服务器断开了连接：" + said;
        return u"服务器断开了连接（原因代码" + ToDecimal(static_cast<long>(ssh_.ServerDisconnectReason())) + u"）";
    }
    std::u16string what;
    switch (code) {
        case LIBSSH2_ERROR_SOCKET_RECV: what = u"服务器关闭了连接或网络中断"; break;
        case LIBSSH2_ERROR_SOCKET_DISCONNECT: what = u"服务器关闭了连接"; break;
        case LIBSSH2_ERROR_SOCKET_SEND: what = u"向服务器发送数据失败，网络中断"; break;
        case LIBSSH2_ERROR_OUT_OF_BOUNDARY: what = u"服务器发来的数据包超出了允许的长度"; break;
        case LIBSSH2_ERROR_DECRYPT: what = u"服务器发来的数据无法解密"; break;
        case LIBSSH2_ERROR_INVALID_MAC: what = u"服务器发来的数据校验失败，数据在途中被改动"; break;
        case LIBSSH2_ERROR_PROTO: what = u"服务器发来的数据不符合SSH协议"; break;
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT: what = u"等待服务器超时"; break;
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT: what = u"服务器关闭了终端通道"; break;
        case LIBSSH2_ERROR_KEX_FAILURE:
        case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE: what = u"与服务器重新协商密钥失败"; break;
        case LIBSSH2_ERROR_ALLOC: what = u"内存不足"; break;
        case LIBSSH2_ERROR_ZLIB:
        case LIBSSH2_ERROR_COMPRESS: what = u"数据压缩或解压失败"; break;
        default: {
            // A fault we have no words of our own for: the library's text, as it gives it.
            const std::string library = ssh_.LibraryErrorText();
            what = library.empty() ? u"SSH错误" : u"SSH错误：" + ServerText(library);
            break;
        }
    }
    return u"连接已断开：" + what + u"（" + ToDecimal(code) + u"）";
}

void xSocketForSSH::Resize(int columns, int rows) {
    ssh_.ResizePty(columns, rows);
    // The request reads the socket too (see Write).
    if (readDepth_ == 0 && !fatal_ && ssh_.ShellHasPending()) ReadLoop();
}

void xSocketForSSH::Close() {
    keepAliveOn_ = false;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    ssh_.Shutdown();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
