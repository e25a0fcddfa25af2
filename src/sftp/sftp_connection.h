// xSftpConnection: one SSH-2 connection with its SFTP channel, made from a session's parameters.
//
// The transfer tasks and the browser's listing worker each own one and use it on their own thread.
// Open connects, checks the server's host key against the session's stored fingerprint (a
// different key is asked about through the prompter and refused unless the user accepts it),
// logs in in the session's order, starts the SFTP channel and reads the server's home folder
// (realpath of "."), which stands for "~" in remote paths.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <string>

#include "base/prompter.h"
#include "connect/ssh_socket.h"
#include "connect/sshconnect.h"

class xSessionInfo;

// What SFTP needs of a session: the server's login and the character set of remote names.
struct xSftpParams : xSshServerLogin {
    std::u16string charset = u"UTF-8";
};
xSftpParams SftpParamsOf(xSessionInfo& session);
// The code page of the session's remote names.
unsigned SftpCodePage(const xSftpParams& params);

// Bounds on what a server's listing may make us hold: entries of one folder, and folder levels of
// one transfer.
constexpr std::size_t kSftpMaxFolderEntries = 1000000;
constexpr std::size_t kSftpMaxDepth = 256;
// Attribute flags no server can send (they are 32 bits on the wire): set before a readdir call, they
// tell an entry the library filled (even one with an empty name) from the end of the listing.
constexpr unsigned long kSftpNoEntry = ~0UL;

// Names are checked after conversion, on the side where they are used: a name that is empty, ".",
// "..", holds "/" or NUL, or does not convert back to the same bytes (so it could not be asked for
// again, or would name another file) is refused.
bool SafeFileName(std::u16string_view name);
// A name from a server's listing: its decoded form when it can stand as one local file name.
bool DecodeListedName(unsigned codePage, std::string_view raw, std::u16string& name);
// A local name to send: its bytes in the session's character set when it can stand as one remote name.
bool EncodeLocalName(unsigned codePage, std::u16string_view name, std::string& raw);
// A remote path in the session's character set; each component is converted on its own, so "/"
// stays the separator whatever the character set makes of it.
std::string RemotePathBytes(unsigned codePage, std::u16string_view path);

class xSftpConnection {
public:
    static constexpr long kLoginTimeoutMs = 13000;
    static inline const std::u16string kHostKeyRefused = u"由于签名不一致，拒绝登录。";

    xSftpConnection() = default;
    ~xSftpConnection() { Close(); }
    xSftpConnection(const xSftpConnection&) = delete;
    xSftpConnection& operator=(const xSftpConnection&) = delete;

    // One attempt. `callTimeoutMs` limits every server call once logged in. False with the reason
    // in `why`; HostKeyRefused() tells a refused server key apart.
    bool Open(const xSftpParams& params, const std::atomic<bool>& abort, xPrompter& prompter, long callTimeoutMs,
              std::u16string& why);
    void Close();
    bool IsOpen() const { return sftp_ != nullptr; }
    // To be asked right after an SFTP call failed: true when the server answered it (with a failure
    // status), so the channel is still in step. Otherwise (a timeout, a broken connection) the answer
    // may still come, and the library would hand it to the next request of the same kind (the next
    // open would get this one's handle), and a request it sent only in part would run into the next
    // one: the connection is then cut (see Cut) and false returned.
    bool InStepAfterFailure();
    // Cuts the connection: every later call on it fails at once, without waiting for the server,
    // and Close then only frees what is left. For a connection that is out of step.
    void Cut();
    // Closes a handle, waiting for the server's answer at most the call timeout; a server that has
    // not answered by then gets its connection cut. The handle is gone in any case (the library
    // keeps one whose close it still waits for, so a close that merely timed out would lose it).
    // 0, or the library's error.
    int CloseHandle(LIBSSH2_SFTP_HANDLE* handle);
    bool HostKeyRefused() const { return hostKeyRefused_; }
    LIBSSH2_SFTP* Sftp() const { return sftp_; }
    LIBSSH2_SESSION* Session() const { return ssh_.Session(); }
    // The server's home folder as the server names it (empty when it would not say).
    const std::string& Home() const { return home_; }

private:
    sshconnect ssh_;
    int fd_ = -1;
    LIBSSH2_SFTP* sftp_ = nullptr;
    bool hostKeyRefused_ = false;
    long callTimeoutMs_ = kLoginTimeoutMs;
    std::string home_;
};
