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

// What SFTP needs of a session: where to connect, how to log in, the stored host key and the
// character set of remote names.
struct xSftpParams {
    std::u16string host;
    int port = 22;
    std::u16string userName;
    std::u16string password;
    xSshLoginSettings login;
    std::u16string storedHostKey;  // "会话配置/SSH/HOSTKEY"
    std::u16string charset = u"UTF-8";
};
xSftpParams SftpParamsOf(xSessionInfo& session);
// The code page of the session's remote names.
unsigned SftpCodePage(const xSftpParams& params);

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
    std::string home_;
};
