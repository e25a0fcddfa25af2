// sshconnect: one SSH connection over libssh2 (and, for protocol 1, over the SSH-1 engine).
//
// The wrapper brings up the SSH session on a socket that the caller has already connected,
// authenticates, opens the interactive shell on a pty, and offers the channel operations of the
// tunnels. The terminal transport (xSocketForSSH), the tunnels and SFTP each own one wrapper; a
// wrapper is used by one thread at a time.
//
// Rules it keeps:
// - Every operation returns libssh2's result code (0 success, −37 "would block", −9 timeout)
//   unless it says otherwise; the last one is kept as LastCode().
// - An operation that would block is repeated (after waiting at most 10 ms for the socket) until
//   the wrapper's timeout has passed since the operation began: a positive timeout is the limit,
//   0 means 30000 ms, a negative value means no limit. Running out gives −9.
// - Connect reads the server's identification line before anything is sent: lines that do not
//   begin with "SSH-" are skipped, the version is decided from that line (1.99 and above is
//   SSH-2), and only for SSH-2 the line "SSH-2.0-Taliko_1.0" goes out and the key exchange runs.
// - Failure texts of Connect gather in the message buffer (at most 1023 bytes, appended to); the
//   callers show it as their failure text. No password, key or passphrase ever reaches it.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connect/ssh1_engine.h"

class sshconnect {
public:
    static constexpr const char* kIdentification = "SSH-2.0-Taliko_1.0";
    static constexpr unsigned kShellWindow = 2097152;
    static constexpr unsigned kShellPacket = 32768;
    // Connect's failure text when a session set to SSH-2 meets a server of protocol 1 only.
    static constexpr const char* kSsh1OnlyServer =
        "\n服务器只支持SSH-1协议，而本会话的协议设为SSH2，已拒绝连接。如确需连接此设备，请将协议改为SSH1或SSH。";

    sshconnect();
    ~sshconnect();
    sshconnect(const sshconnect&) = delete;
    sshconnect& operator=(const sshconnect&) = delete;

    // Brings the session up on the connected `socket`. Non-empty preference strings (comma lists)
    // set the key exchange, client-to-server cipher and client-to-server MAC orders; a list the
    // library rejects is ignored. With a selector, the protocol version is decided from the
    // server's line and written back (a selector already at 1 stays 1; one at 2 allows SSH-2
    // only and refuses a server of protocol 1); without one it is 2.
    // True on success; on failure the reason is in Message().
    bool Connect(int socket, long timeoutMs, bool blocking, const std::string& kex, const std::string& cipher,
                 const std::string& mac, std::atomic<int>* selector, const std::string& hostPort);
    // The host-key algorithms the next Connect offers (a comma list; names the library does not
    // know are left out); empty keeps the library's own order.
    void SetHostKeyPreference(const std::string& list) { hostKeyPreference_ = list; }

    int AuthPassword(const std::string& user, const std::string& password);
    // Public-key authentication from the private key text in memory (no public key text). An RSA
    // key that can be read here signs with rsa-sha2-256 first, then rsa-sha2-512, and falls back to
    // "ssh-rsa".
    int AuthKey(const std::string& user, const std::string& privateKey, const std::string& passphrase);
    // Whether the last AuthKey could offer an rsa-sha2-256 signature (false for keys that are not
    // RSA, and for RSA keys in the encrypted OpenSSH form, which only the library reads).
    bool RsaSha2Tried() const { return rsaSha2Tried_; }
    // Public-key authentication with the keys of the SSH agent at SSH_AUTH_SOCK, one after the
    // other in the agent's order, until the server takes one. The agent signs RSA keys with
    // rsa-sha2-256 (asked for with the agent protocol's flag SSH_AGENT_RSA_SHA2_256), other keys as
    // their kind signs. No agent, an agent that cannot be reached and an agent without keys (a
    // locked agent lists none) end at once with Offered() 0: nothing went to the server. A
    // refused key goes on to the next; a broken connection ends the walk.
    struct AgentOutcome {
        bool reached = false;  // an agent answered
        int keys = 0;          // keys it listed
        int offered = 0;       // keys offered to the server
    };
    int AuthAgent(const std::string& user, AgentOutcome* outcome = nullptr);
    // The methods the server offers for `user` (its comma list, e.g. "publickey,keyboard-interactive").
    // Empty when the server let the user in without any ("none" accepted: Authenticated() is then
    // true) or the list could not be read.
    std::string AuthMethods(const std::string& user);
    bool Authenticated() const;
    // Keyboard-interactive authentication. The server may ask several rounds of prompts; each
    // round goes to `respond`, which fills one answer per prompt (texts as the server expects them,
    // UTF-8) and returns false to give up (the server then gets empty answers and refuses).
    struct KbdPrompt {
        std::string text;  // as the server sent it (UTF-8)
        bool echo = false;
    };
    using KbdResponder = std::function<bool(const std::string& name, const std::string& instruction,
                                            const std::vector<KbdPrompt>& prompts, std::vector<std::string>& answers)>;
    int AuthKeyboardInteractive(const std::string& user, const KbdResponder& respond);
    // After a failed authentication: whether the session can still talk (false when the server sent
    // something the library could not read, such as a login banner too large for it).
    bool CanStillAuthenticate(const std::string& user);
    // Channel "session", pty of `terminalType` at 80×24 with the terminal modes of TerminalModes
    // (the erase character `erase`), "shell". No channel gives 1.
    int OpenShell(const std::string& terminalType, unsigned char erase = kDefaultErase);
    // The encoded terminal modes of a pty request (RFC 4254, section 8): the erase character
    // (VERASE) and the end mark TTY_OP_END. Strict servers refuse a mode string without the mark.
    static std::string TerminalModes(unsigned char erase);
    static constexpr unsigned char kDefaultErase = 0x7F;
    int ResizePty(int columns, int rows);
    // Reads stream 0 of the shell. True when bytes were read, or the read would block or timed
    // out; `result` gets the count or the code.
    bool ReadShell(char* buffer, std::size_t capacity, long& result);
    // Writes stream 0 of the shell once: the count written or the code.
    long WriteShell(const char* data, std::size_t length);
    void SetBlocking(bool blocking);
    void SetTimeout(long milliseconds);
    // Closes whatever is open: SFTP, the shell channel, the forward listener, the session
    // (disconnect with reason 11 "Normal Shutdown", then free) and the SSH-1 engine.
    void Shutdown();

    // ---- channels of the tunnels
    // A "direct-tcpip" channel to host:port, announced as coming from 127.0.0.1 port 22. Null
    // when none was opened; `error` gets the code.
    LIBSSH2_CHANNEL* OpenDirectTcpip(const std::string& host, int port, int& error);
    // Asks the server to listen on host:port for forwarding; `boundPort` gets the port it bound.
    int ListenForward(const std::string& host, int port, int* boundPort, int queueSize = 1);
    // A forwarded connection waiting on the listener, or null.
    LIBSSH2_CHANNEL* AcceptForward();
    long ReadChannel(LIBSSH2_CHANNEL* channel, char* buffer, std::size_t capacity);
    long WriteChannel(LIBSSH2_CHANNEL* channel, const char* data, std::size_t length);
    void FreeChannel(LIBSSH2_CHANNEL* channel);
    // One non-blocking step of closing and freeing a channel: −37 while the server's answer is
    // awaited (call again), else the channel is gone.
    int CloseChannel(LIBSSH2_CHANNEL* channel);

    // ---- state
    // 1 when the connection runs on the SSH-1 engine, else 0.
    int Protocol() const { return protocol_; }
    int LastCode() const { return lastCode_; }
    long Timeout() const { return timeoutMs_; }
    bool Blocking() const { return blocking_; }
    const std::string& Message() const { return message_; }
    // The server's identification line, without its line end.
    const std::string& ServerLine() const { return serverLine_; }
    // The host-key hash (raw digest bytes). SSH-2: SHA-1, else SHA-256, else MD5 of the key blob;
    // SSH-1: SHA-1 of the host key's modulus and exponent (see xSsh1Engine::HostKeyHash).
    const std::string& HostKeyHash() const { return hostKeyHash_; }
    int HostKeyType() const { return hostKeyType_; }
    // SSH-2: the server's host key blob as it sent it (empty for SSH-1).
    const std::string& HostKey() const { return hostKey_; }
    // The method the session negotiated for a LIBSSH2_METHOD_* kind; empty before the handshake.
    std::string Negotiated(int methodType) const;
    LIBSSH2_SESSION* Session() const { return session_; }
    // The SFTP session and open handle of the transfer engine, closed first by Shutdown.
    void SetSftp(LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle) {
        sftp_ = sftp;
        sftpHandle_ = handle;
    }
    LIBSSH2_CHANNEL* ShellChannel() const { return channel_; }
    // True when the shell channel has data waiting inside the library or has reached its end.
    bool ShellHasPending() const;
    // SSH-1: written bytes the socket has not taken yet (WriteShell with length 0 sends them on).
    bool WritePending() const;
    // SSH-1: why the connection ended (the server's DISCONNECT text, a damaged packet), or empty.
    std::string Ssh1ErrorText() const;
    // SSH-2: the server's SSH_MSG_DISCONNECT, when one came: its reason code (0 when none came)
    // and its description as the server sent it (UTF-8).
    int ServerDisconnectReason() const { return disconnectReason_; }
    const std::string& ServerDisconnectText() const { return disconnectText_; }
    // The library's own text for its last error, or empty.
    std::string LibraryErrorText() const;
    // Waits up to `ms` milliseconds for the socket in the direction the library is blocked on.
    void WaitSocket(int ms) const;

    // Decides the protocol version from a server identification line: 2 when the character after
    // "SSH-" is above '1' or the version is "1.99", else 1.
    static int VersionFromLine(const std::string& line);

private:
    using Clock = std::chrono::steady_clock;
    // Repeats `attempt` while it gives "would block", until the timeout counted from `start`.
    template <class Attempt>
    int Retry(Clock::time_point start, Attempt attempt);
    bool Expired(Clock::time_point start) const;
    // Reads the server's identification line into serverLine_: lines before it are consumed, the
    // line itself stays in the socket for the library. 0, −9 on timeout, or another negative code.
    int ReadServerLine(Clock::time_point start);
    void Append(const std::string& text);
    // libssh2_userauth_list; the list returned stays the session's (see authList_).
    char* ListMethods(const std::string& user);
    int Done(int code) { return lastCode_ = code; }
    // The library's callbacks; the session's abstract pointer is the wrapper.
    friend struct xSshCallbacks;

    LIBSSH2_SESSION* session_ = nullptr;
    LIBSSH2_CHANNEL* channel_ = nullptr;
    LIBSSH2_LISTENER* listener_ = nullptr;
    char* authList_ = nullptr;
    void* kbdRound_ = nullptr;  // the keyboard-interactive round under way, for the prompt callback
    int disconnectReason_ = 0;
    std::string disconnectText_;
    bool rsaSha2Tried_ = false;  // the last method list the library handed out
    LIBSSH2_SFTP* sftp_ = nullptr;
    LIBSSH2_SFTP_HANDLE* sftpHandle_ = nullptr;
    std::unique_ptr<xSsh1Engine> ssh1_;
    int protocol_ = 0;
    bool handshaken_ = false;
    int socket_ = -1;
    bool blocking_ = true;
    long timeoutMs_ = 0;
    int lastCode_ = 0;
    std::string serverLine_;
    std::size_t serverLineBytes_ = 0;  // the line with its line end, as it sits in the socket
    int hostKeyType_ = 0;
    std::string hostKey_;
    std::string hostKeyHash_;
    std::string hostKeyPreference_;
    std::string message_;
};
