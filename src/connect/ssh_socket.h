// xSocketForSSH: the SSH transport of a terminal session (kinds SSH and SSH1).
//
// Open connects the TCP socket, brings the SSH session up through its sshconnect wrapper (the
// version is decided from the server's identification line; protocol 1 goes to the SSH-1
// engine), checks the host-key fingerprint against the one stored in the session, authenticates
// in the session's order (public key, password, with prompts for what is missing), and opens a
// shell on a pty of the window's size. It then carries the shell's bytes both ways. Everything
// runs on the connection thread, which holds the window's screen lock during Open; questions go
// through the window's prompter, the entered user name and password go back to the window as
// UserNameEntered and PasswordEntered.
//
// Rules it keeps:
// - Reads go 4096 bytes at a time, one block after the other while data waits, with the send
//   pump run between blocks so typed keys go out during a flood; end of the shell's data, a read
//   error or a window that refuses a block ends the connection.
// - SSH-1: the host key is checked with the same fingerprint rule and question, then user and
//   password log in; the engine never blocks the read loop, and a server's DISCONNECT text is
//   written into the terminal when it ends the connection.
// - After a lone Ctrl-C (the byte 3) the window is asked, while full blocks keep coming, whether
//   the cursor sits on the last line (InterruptProbe); if so, those blocks are dropped.
// - Write hands over the whole chunk, waiting for the socket while the server's window is full
//   for as long as the connection lives; only a real failure or a quit request ends it early. While
//   it waits it delivers what the library has already received, so neither side stalls; and
//   since a write makes the library take in whatever the socket holds, a write outside the read
//   loop runs the read loop afterwards when shell data is waiting inside the library.
// - Every write starts the window's read watchdog (ReadWatchdog 1) and every read notification
//   cancels it (ReadWatchdog 0); the window polls the socket when 2 s pass without data.
// - The keys of the user's SSH agent take their place in the login order (LoginMethods); an agent
//   that is not there, is empty or is locked is passed over without a word. A first connection
//   consults the user's ~/.ssh/known_hosts (xKnownHostCheck, CheckHostKey), which is never written.
// - RSA keys sign with rsa-sha2-256 (see rsa_sha2.h). A refused RSA key in the encrypted OpenSSH
//   form, which only libssh2 reads and signs with ssh-rsa (SHA-1), gets a second line in the
//   failure text saying so and what to do.
// - When the server offers "keyboard-interactive" and password authentication is not offered or
//   refused, the server's prompts are answered: a single hidden password prompt with the session's
//   password (stored or asked for), every other prompt by the user in the login dialog.
// - Passwords, keys and passphrases go to the library and to the window's messages only; they
//   never reach a text, a log or an exception.
// - An SSH-2 session that hears nothing from the server for a keep-alive interval sends a
//   keep-alive request (which the server answers), so NAT devices keep the connection; when
//   several in a row go unanswered the server counts as dead and the connection ends as if it had
//   dropped. A keep-alive goes out only when the socket has room, so it never cuts into a packet
//   the library is still sending; a server silent for as long as the unanswered keep-alives would
//   take counts as dead as well, also while a write waits for it.
// - A connection that dies says why (EndReason): the server's disconnect reason, the keep-alive
//   timeout, or the library's fault in our words with its code.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "connect/known_hosts.h"
#include "connect/sshconnect.h"
#include "connect/transport.h"

class xCThread;
class xPrompter;
class xSessionInfo;

// The SSH settings of a session that the login reads.
struct xSshLoginSettings {
    std::u16string loginOrder = u"21";  // "1" key file, "2" password, "3" SSH agent, left to right
    bool useAgent = true;               // "会话配置/SSH/高级/使用SSH Agent"
    std::u16string privateKey;          // the private key text (PEM or OpenSSH form)
    std::u16string passphrase;
    std::string kex, cipher, mac;       // comma lists; empty keeps the library's order
    // The erase character of the pty (VERASE): the byte the Backspace key sends.
    unsigned char erase = sshconnect::kDefaultErase;
};

// The erase character of a session's pty: the byte its Backspace key is mapped to (a mapping of
// more than one byte, or none, leaves DEL).
unsigned char EraseCharacterOf(const xSessionInfo& session);

// What the SSH login needs of its session window besides xConnectionWindow. A session window
// offers it by deriving from it as well; the calls come on the connection thread while the login
// runs, so an implementation reaches its settings object on the user-interface thread.
class xSshSessionWindow {
public:
    virtual ~xSshSessionWindow() = default;
    virtual xSshLoginSettings SshLoginSettings() = 0;
    // The stored host-key fingerprint ("会话配置/SSH/HOSTKEY") and its replacement; the new value
    // changes the session in memory and reaches its file when the session is saved.
    virtual std::u16string StoredHostKey() = 0;
    virtual void StoreHostKey(const std::u16string& fingerprint) = 0;
    // The status line of the main window ("正在验证用户..." and so on).
    virtual void ShowMainStatus(const std::u16string& text) { (void)text; }
};

// The same, read from and written to a settings object (for implementations of the above; the
// caller owns the object's thread).
xSshLoginSettings SshLoginSettingsOf(xSessionInfo& session);
std::u16string StoredHostKeyOf(const xSessionInfo& session);
void StoreHostKeyIn(xSessionInfo& session, const std::u16string& fingerprint);

// Where and as whom a connection of its own (a file transfer's, a tunnel's) logs in to a session's
// server, read from the session on its owner's thread before the connection's thread starts.
struct xSshServerLogin {
    std::u16string host;
    int port = 22;
    std::u16string userName;
    std::u16string password;
    xSshLoginSettings login;
    std::u16string storedHostKey;  // "会话配置/SSH/HOSTKEY"
};
xSshServerLogin SshServerLoginOf(xSessionInfo& session);

// The fingerprint of a host-key digest: two upper-case hexadecimal digits per byte, the whole
// digest. (Older versions cut it at the first byte of value 0, which left some keys with a short or
// even an empty fingerprint, so that a changed key could pass unnoticed; LegacyHostKeyFingerprint
// gives that form, so a value stored by them is recognised and replaced by the whole one.)
std::u16string HostKeyFingerprint(std::string_view digest);
std::u16string LegacyHostKeyFingerprint(std::string_view digest);

// Compares the current fingerprint with the stored one (trimmed, case ignored). A first
// connection stores silently, as does a stored value in the older cut form of the same key; a
// different key asks whether to go on.
//
// `known` is what the user's known_hosts says of the key (see xKnownHosts). A key marked
// "@revoked" is refused without a question. Without a stored fingerprint, a key listed there is
// taken and stored without a question, and a host listed there with other keys only counts as a
// changed key (the same question). A stored fingerprint decides alone: the user has answered for
// this session already, and known_hosts is never written, so it may lag behind.
enum class xHostKeyVerdict { Accept, AcceptAndStore, Reject, Revoked };
xHostKeyVerdict CheckHostKey(const std::u16string& stored, const std::u16string& current, const std::u16string& legacy,
                             xPrompter& prompter, xKnownHosts::Status known = xKnownHosts::Status::NotListed);
inline const std::u16string kHostKeyChangedQuestion =
    u"当前连接的设备返回的签名与您之前连接时获得的签名不一致！\n是否继续连接？";
inline const std::u16string kHostKeyRefusedText = u"由于签名不一致，拒绝登录。";
inline const std::u16string kHostKeyRevokedText =
    u"服务器的签名在~/.ssh/known_hosts中被标记为已吊销(@revoked)，拒绝登录。";

// The known_hosts check of an SSH-2 connection, in two steps around the handshake: Prepare (before
// Connect) reads the user's known_hosts and, for a session without a stored fingerprint, makes the
// wrapper offer the listed key kinds first, so the server shows the key the user trusts; Status
// (after Connect) says what the file holds for the key the server showed.
class xKnownHostCheck {
public:
    void Prepare(sshconnect& ssh, const std::string& host, int port, const std::u16string& storedFingerprint);
    xKnownHosts::Status Status(const sshconnect& ssh) const;

private:
    xKnownHosts hosts_;
    std::string host_;
    int port_ = 22;
};

// The methods of a login order in the order they are tried: '1' key file, '2' password, '3' the SSH
// agent; every other character is dropped. With the agent off, '3' is dropped too; with it on, an
// order that holds the key file ('1') but does not place the agent tries the agent first, before
// the key file and the password. An order of the password alone never uses the agent.
std::u16string LoginMethods(const std::u16string& order, bool useAgent);

// True when the private key text holds an RSA key (PEM "RSA PRIVATE KEY", unencrypted PKCS#8 with
// the RSA algorithm, or the OpenSSH form with an "ssh-rsa" public part).
bool IsRsaPrivateKey(std::string_view keyText);
// True when the private key text is protected by a passphrase (PEM with an ENCRYPTED header,
// encrypted PKCS#8, or the OpenSSH form with a cipher).
bool IsEncryptedPrivateKey(std::string_view keyText);

class xSocketForSSH : public ConnectionTransport {
public:
    static constexpr std::size_t kBlock = 4096;
    static constexpr long kLoginTimeoutMs = 12000;
    static constexpr long kSessionTimeoutMs = 2000;

    struct KeepAlive {
        int intervalSeconds = 60;  // at least 2 (the library's own lower bound)
        int missedLimit = 3;       // unanswered keep-alives after which the server counts as dead
    };
    // The keep-alive rule of sessions opened from now on (tests shorten it).
    static void SetKeepAlive(KeepAlive rule);
    static KeepAlive CurrentKeepAlive();

    // `session` may be null: then the library's algorithm orders, the login order "21", no key
    // and no host-key memory apply.
    xSocketForSSH(xCThread& thread, xSshSessionWindow* session);
    ~xSocketForSSH() override;

    OpenResult Open() override;
    std::size_t Write(const char* data, std::size_t length) override;
    bool ReadReady() override;
    void Resize(int columns, int rows) override;
    // Shuts the socket's sending direction, then the wrapper (channel, disconnect, session).
    void Close() override;
    int PollDescriptor() const override { return fd_; }
    bool HasBufferedData() const override { return !fatal_ && ssh_.ShellHasPending(); }
    long TimerMs() const override;
    bool Tick() override;
    std::u16string EndReason() const override { return endReason_; }

    const sshconnect& Wrapper() const { return ssh_; }

private:
    OpenResult Ssh1Login();
    // What the authentication walk tried and how it ended.
    struct AuthOutcome {
        int code = 0;              // the last result (0 when nothing was tried)
        std::string methods;       // what the server offers ("publickey,password", ...)
        int methodsCode = 0;       // why they could not be read, when they could not
        bool keyGiven = false, keyEncrypted = false, passphraseGiven = false;
        bool keyTried = false;
        int keyCode = 0;           // the result of the key attempt
        bool rsaRefused = false;   // an RSA key only the library could sign, with SHA-1, was refused
        bool passwordRefused = false;
        bool promptsCancelled = false;
        bool agentTried = false;   // the walk came to the agent
        int agentOffered = 0;      // keys of the agent the server was offered
        bool passwordTried = false;
    };
    // The authentication walk; true on success.
    bool Authenticate(const xSshLoginSettings& settings, AuthOutcome& outcome);
    // A failed login in words: what failed, then the library's last code, then advice where some helps.
    std::u16string LoginFailureText(const AuthOutcome& outcome);
    // Keyboard-interactive login: the server's prompts, answered from the session's password
    // (when allowed and the prompt asks for one) or by the user. 0 on success, else the code;
    // `usedPassword` tells whether the session's password went out, `cancelled` whether the user
    // cancelled a prompt.
    int KeyboardInteractive(bool mayUsePassword, bool& usedPassword, bool& cancelled);
    void AskUserName();
    void AskPassword();
    // The read loop: the send pump, then a block, until the read would block. False on a fatal
    // result (also remembered for the next ReadReady).
    bool ReadLoop();
    enum class Step { Delivered, WouldBlock, Fatal };
    Step ReadBlock();
    // A byte waiting on the socket, or its end (SSH-1: the engine then reads).
    bool ByteWaiting() const;
    void PostWatchdog(int start);
    void ShowStatus(const std::u16string& text);
    // Why the connection died with the library's result `code`, for the window's status: the
    // server's own reason when it sent one, else the fault in our words with the code.
    std::u16string ReasonFor(long code) const;

    xCThread& thread_;
    xSshSessionWindow* session_;
    sshconnect ssh_;
    int fd_ = -1;
    std::string userName_;
    std::string password_;
    char buffer_[kBlock];
    long lastLength_ = 0;
    bool interrupt_ = false;
    bool fatal_ = false;
    int readDepth_ = 0;  // read loops running (a write inside one needs no read of its own)
    int shellResult_ = 0;
    // Keep-alives: on once an SSH-2 shell is up.
    bool keepAliveOn_ = false;
    KeepAlive keepAlive_;
    std::chrono::steady_clock::time_point nextKeepAlive_;
    int unanswered_ = 0;
    // The last sign of life of the server: data read, or room it made in its window for a write.
    std::chrono::steady_clock::time_point lastHeard_;
    std::u16string endReason_;
};
