// The SSH-1 engine: protocol 1.5 client over the connected socket (see ssh1_engine.h).
#include "connect/ssh1_engine.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "connect/ssh1_crypto.h"
#include "connect/ssh_strings.h"

namespace {

// Message types of protocol 1.
enum : unsigned char {
    kMsgDisconnect = 1,
    kSmsgPublicKey = 2,
    kCmsgSessionKey = 3,
    kCmsgUser = 4,
    kCmsgAuthPassword = 9,
    kCmsgExecShell = 12,
    kSmsgSuccess = 14,
    kSmsgFailure = 15,
    kCmsgStdinData = 16,
    kSmsgStdoutData = 17,
    kSmsgStderrData = 18,
    kSmsgExitStatus = 20,
    kMsgIgnore = 32,
    kCmsgExitConfirmation = 33,
    kMsgDebug = 36,
};
// Serves twice: as the bit number tested in the server's cipher mask (1 << 3 = 8) and as the
// cipher byte sent back in the session key message.
constexpr int kCipher3Des = 3;
constexpr int kAuthPassword = 3;
constexpr std::uint32_t kMaxPacket = 256 * 1024;  // the longest packet length accepted
constexpr std::size_t kMaxStdinChunk = 16384;      // typed bytes per packet
// Must stay larger than the longest packet with its length field and padding (256 KiB + 12 bytes).
// Otherwise Fill would stop before such a packet is complete and it could never be taken.
constexpr std::size_t kReadAhead = 1 << 20;
constexpr std::size_t kMaxKeyBytes = 16384 / 8;  // the longest RSA modulus or exponent taken         // received bytes kept before the socket is left alone
constexpr const char* kIdentification = "SSH-1.5-Taliko-1.0\r\n";

using Clock = std::chrono::steady_clock;

void Put32(std::string& out, std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}
std::uint32_t Get32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
// A multiple-precision integer of protocol 1: its size in bits (16 bits), then its bytes.
void PutMpint(std::string& out, const std::string& bigEndian) {
    std::size_t skip = 0;
    while (skip < bigEndian.size() && bigEndian[skip] == 0) ++skip;
    const std::string bytes = bigEndian.substr(skip);
    // Whole bytes after the first count 8 bits each, and the loop adds the significant bits of the
    // first. The bytes 01 00 give 8 + 1 = 9, so the output is 00 09 01 00.
    std::size_t bits = bytes.empty() ? 0 : (bytes.size() - 1) * 8;
    if (!bytes.empty()) {
        for (unsigned v = static_cast<unsigned char>(bytes[0]); v; v >>= 1) ++bits;
    }
    out.push_back(char(bits >> 8));
    out.push_back(char(bits));
    out += bytes;
}

void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Reads the fields of a packet's data in order; any read past the end makes ok() false.
class Reader {
public:
    // Keeps a reference, so the string must outlive the reader. Callers may read a run of fields
    // and test ok() once at the end, because a failure sticks and later reads give empty or zero
    // values.
    explicit Reader(const std::string& data) : data_(data) {}
    bool ok() const { return ok_; }
    std::string Bytes(std::size_t n) {
        // pos_ never passes the size, so the subtraction cannot wrap. Comparing this way also
        // avoids the overflow that pos_ + n could have with a huge length from the server.
        if (!ok_ || n > data_.size() - pos_) {
            ok_ = false;
            return {};
        }
        std::string out = data_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    std::uint32_t U32() {
        const std::string b = Bytes(4);
        return ok_ ? Get32(reinterpret_cast<const unsigned char*>(b.data())) : 0;
    }
    std::string String() { return Bytes(U32()); }
    // The integer's bytes without leading zeros.
    std::string Mpint() {
        const std::string b = Bytes(2);
        if (!ok_) return {};
        // The size field counts bits and is rounded up to bytes: 9 bits are read as 2 bytes.
        const std::size_t bits = (std::size_t(static_cast<unsigned char>(b[0])) << 8) | static_cast<unsigned char>(b[1]);
        std::string bytes = Bytes((bits + 7) / 8);
        std::size_t skip = 0;
        while (skip < bytes.size() && bytes[skip] == 0) ++skip;
        return bytes.substr(skip);
    }

private:
    const std::string& data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Texts from the server are shown in the terminal: control characters become blanks, the length
// is bounded, and bytes that are not UTF-8 are left to the conversion's replacement rule.
std::string PeerText(const std::string& raw) {
    std::string out = raw.substr(0, 512);
    for (char& c : out) {
        // The cast matters: as a signed char, the bytes of UTF-8 text from 0x80 up would be
        // negative and would be blanked too.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

// One connection's state, held in three buffers, each with a read position. Outgoing packets are
// encrypted as they are queued in out_ and sent by Flush; incoming bytes go from the socket into
// in_ by Fill, are decoded by TakePacket, and shell bytes end up in data_ for Read. Connect,
// AuthPassword and OpenShell must succeed in that order, and each checks the flag set by the one
// before. The socket is never closed here; it stays the caller's.
class xSsh1Session : public xSsh1Engine {
public:
    ~xSsh1Session() override {
        Wipe(out_);
        Wipe(in_);
        Wipe(data_);
    }

    int Connect(int socket, const std::string& serverLine, const std::string&, long timeoutMs) override;
    std::string HostKeyHash() const override { return hostKeyHash_; }
    int AuthPassword(const std::string& user, const std::string& password) override;
    int OpenShell() override;
    long Read(char* buffer, std::size_t capacity) override;
    long Write(const char* data, std::size_t length) override;
    bool HasBufferedData() const override {
        // The end of the session is news for Read too (a write that waits must learn of it).
        return dataPos_ < data_.size() || ended_ || failed_ || closed_ || WholePacketWaiting();
    }
    bool WritePending() const override { return outPos_ < out_.size(); }
    std::string ErrorText() const override { return error_; }

private:
    struct Packet {
        unsigned char type = 0;
        std::string data;
    };
    // Keeps the first error text, so a follow-up fault cannot hide the cause. The session is
    // finished after this, timeouts included; only the returned code differs.
    int Fail(const std::string& text, int code = -1) {
        if (error_.empty()) error_ = text;
        failed_ = true;
        return code;
    }
    Clock::time_point Deadline() const {
        // A timeout of 0 means 30 seconds. A negative one means practically no limit: 1 << 40
        // milliseconds is about 34 years, which still fits the clock's range.
        return Clock::now() + std::chrono::milliseconds(timeoutMs_ > 0 ? timeoutMs_ : (timeoutMs_ == 0 ? 30000 : 1L << 40));
    }
    static int Remaining(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Gives 0 only when the time is up, which callers treat as the timeout. Longer waits are
        // cut to 1000 ms, so the loops look at the clock and the socket again at least once a
        // second.
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
    }
    void QueuePacket(unsigned char type, const std::string& data);
    // Sends what the socket takes now; false when the connection is dead.
    bool Flush();
    // Sends everything, waiting for the socket until the deadline. 0, kTimeout or −1.
    int FlushAll(Clock::time_point deadline);
    // Takes what the socket holds now (at most kReadAhead kept); a closed or dead socket sets closed_.
    void Fill();
    bool WholePacketWaiting() const;
    // 1: a packet was taken from the buffer; 0: not all of one is here yet; <0: a fatal fault.
    int TakePacket(Packet& packet);
    // Waits for the next packet that is not IGNORE or DEBUG; DISCONNECT is a failure.
    int ReceivePacket(Packet& packet, Clock::time_point deadline);
    // Handles a packet of the running session: shell bytes, exit status, the ones to skip.
    int HandleSessionPacket(const Packet& packet);
    void Compact();

    int fd_ = -1;
    long timeoutMs_ = 12000;
    std::string in_;
    std::size_t inPos_ = 0;
    std::string out_;
    std::size_t outPos_ = 0;
    std::string data_;
    std::size_t dataPos_ = 0;
    // Chained per direction, so packets must be encrypted in the order they are sent and decrypted
    // in the order they arrive, each exactly once.
    xSsh1TripleDes sendCipher_, receiveCipher_;
    bool encrypted_ = false;
    bool userSent_ = false;
    bool authenticated_ = false;
    bool shell_ = false;
    bool ended_ = false;   // the exit status arrived or the server closed
    bool failed_ = false;  // a fatal fault or DISCONNECT; error_ says which
    // The socket has nothing more to give. Packets already in in_ are still decoded, so this is
    // not yet the end of the session.
    bool closed_ = false;
    std::string hostKeyHash_;
    std::string error_;
};

// Builds a packet as padding, type, data and CRC, and appends it to out_ behind its length field.
// Nothing is sent until Flush runs.
void xSsh1Session::QueuePacket(unsigned char type, const std::string& data) {
    const std::uint32_t length = static_cast<std::uint32_t>(data.size()) + 5;
    // The length counts type, data and CRC but not the padding, which is 1 to 8 bytes. Empty data
    // gives length 5, 3 bytes of padding and a body of 8; length 8 gives 8 bytes of padding, never
    // 0.
    const std::size_t padding = 8 - (length % 8);
    std::string body(padding, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(body.data()), static_cast<int>(padding));
    body.push_back(static_cast<char>(type));
    body += data;
    Put32(body, Ssh1Crc32(body.data(), body.size()));
    // The CRC is already in place and covers the padding, so it is encrypted along with the rest.
    // The length goes out in clear, as the receiver needs it before it can decrypt.
    if (encrypted_) sendCipher_.Apply(reinterpret_cast<unsigned char*>(body.data()), body.size());
    Compact();
    Put32(out_, length);
    out_ += body;
    Wipe(body);
}

// Drops what has been sent. A fully sent buffer is emptied at once; otherwise the sent part is cut
// off only beyond 64 KiB, so that small partial sends do not move the remaining bytes each time.
void xSsh1Session::Compact() {
    if (outPos_ > 0 && outPos_ == out_.size()) {
        Wipe(out_);
        outPos_ = 0;
    } else if (outPos_ > (1u << 16)) {
        out_.erase(0, outPos_);
        outPos_ = 0;
    }
}

bool xSsh1Session::Flush() {
    while (outPos_ < out_.size()) {
        // The flags make this one call non-blocking whatever mode the descriptor is in, and turn a
        // write to a closed connection into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            outPos_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // True here means the connection is alive, not that everything went out; WritePending
        // tells the difference.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        Fail("\nSSH-1连接已中断，数据无法发送。");
        return false;
    }
    Compact();
    return true;
}

int xSsh1Session::FlushAll(Clock::time_point deadline) {
    while (true) {
        if (!Flush()) return -1;
        if (!WritePending()) return 0;
        const int wait = Remaining(deadline);
        if (wait == 0) return Fail("\nSSH-1连接超时。", kTimeout);
        // The result of poll is not needed: a broken socket wakes it, and the next Flush then
        // reports the error.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, wait);
    }
}

void xSsh1Session::Fill() {
    // Moves the unread bytes to the front only when at least half the buffer is used up, so the
    // cost of moving stays in proportion to the bytes consumed.
    if (inPos_ > 0 && inPos_ * 2 >= in_.size()) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    char chunk[16384];
    while (in_.size() - inPos_ < kReadAhead) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(chunk, static_cast<std::size_t>(n));
            // A short read means the socket is most likely drained, which saves a further call.
            // Anything left is picked up by the next Fill.
            if (static_cast<std::size_t>(n) < sizeof chunk) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Reached on an orderly close (0) and on any other receive error. No error text is set
        // here, because the caller decides whether the close is a failure or the normal end.
        closed_ = true;
        break;
    }
}

bool xSsh1Session::WholePacketWaiting() const {
    const std::size_t have = in_.size() - inPos_;
    if (have < 4) return false;
    const std::uint32_t length = Get32(reinterpret_cast<const unsigned char*>(in_.data() + inPos_));
    if (length > kMaxPacket || length < 5) return true;  // Read reports the fault
    // The 4 length bytes, the counted part and the padding: a length of 5 needs 4 + 5 + 3 = 12
    // bytes.
    return have >= 4 + length + (8 - length % 8);
}

// Checks the length before anything else, since every later offset is computed from it.
int xSsh1Session::TakePacket(Packet& packet) {
    const std::size_t have = in_.size() - inPos_;
    if (have < 4) return 0;
    const std::uint32_t length = Get32(reinterpret_cast<const unsigned char*>(in_.data() + inPos_));
    if (length > kMaxPacket) return Fail("\nSSH-1数据包长度异常（超过256KB），连接已断开。");
    if (length < 5) return Fail("\nSSH-1数据包长度异常，连接已断开。");
    const std::size_t padded = length + (8 - length % 8);
    // Decryption works in place and advances the chain, so it must wait for the whole packet.
    // Starting on a part would decrypt those bytes twice on the next call.
    if (have < 4 + padded) return 0;
    auto* body = reinterpret_cast<unsigned char*>(in_.data() + inPos_ + 4);
    if (encrypted_ && !receiveCipher_.Apply(body, padded)) return Fail("\nSSH-1解密失败，连接已断开。");
    inPos_ += 4 + padded;
    // The CRC is the last 4 bytes of the decrypted body, and the sum runs over everything before
    // it, padding included.
    const std::uint32_t crc = Get32(body + padded - 4);
    if (crc != Ssh1Crc32(body, padded - 4)) return Fail("\nSSH-1数据校验错误（CRC不符），连接已断开。");
    const std::size_t padding = padded - length;
    packet.type = body[padding];
    // Length minus 5 leaves out the type byte and the 4 CRC bytes. The lower limit tested above
    // keeps this from wrapping.
    packet.data.assign(reinterpret_cast<const char*>(body + padding + 1), length - 5);
    OPENSSL_cleanse(body, padded);
    return 1;
}

// Used for the replies during the handshake and login. Returns 0 when a packet was received,
// unlike TakePacket, where 0 means that more bytes are needed.
int xSsh1Session::ReceivePacket(Packet& packet, Clock::time_point deadline) {
    while (true) {
        const int r = TakePacket(packet);
        if (r < 0) return r;
        if (r > 0) {
            if (packet.type == kMsgIgnore || packet.type == kMsgDebug) continue;
            if (packet.type == kMsgDisconnect) {
                Reader reader(packet.data);
                const std::string reason = reader.String();
                return Fail("\n服务器断开了连接：" + PeerText(reason));
            }
            return 0;
        }
        // Compares unread bytes rather than the buffer's size, since Fill may also cut off the
        // consumed front. New bytes are tried before closed_ is looked at, so a reply sent just
        // before the server closed still counts.
        const std::size_t before = in_.size() - inPos_;
        Fill();
        if (in_.size() - inPos_ > before) continue;
        if (closed_) return Fail("\n服务器关闭了SSH-1连接。");
        const int wait = Remaining(deadline);
        if (wait == 0) return Fail("\nSSH-1连接超时。", kTimeout);
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, wait);
    }
}

// Runs the key exchange on one deadline shared by all its steps. On success both directions are
// encrypted and hostKeyHash_ is set; no user data has been sent yet, so the caller can still
// refuse the host key.
int xSsh1Session::Connect(int socket, const std::string& serverLine, const std::string&, long timeoutMs) {
    fd_ = socket;
    timeoutMs_ = timeoutMs;
    const Clock::time_point deadline = Deadline();
    // Protocol 1 servers announce 1.x (1.99 speaks both).
    if (serverLine.compare(0, 6, "SSH-1.") != 0) {
        return Fail("\n服务器不支持SSH-1协议（服务器标识：" + PeerText(serverLine) + "），请将会话的协议设为SSH或SSH2。");
    }
    // The identification line goes out raw, without packet framing, and must be sent before the
    // first packet.
    out_ = kIdentification;
    outPos_ = 0;
    if (int rc = FlushAll(deadline); rc != 0) return rc;

    Packet packet;
    if (int rc = ReceivePacket(packet, deadline); rc != 0) return rc;
    if (packet.type != kSmsgPublicKey) return Fail("\nSSH-1密钥交换失败：服务器发来了意外的消息。");
    Reader r(packet.data);
    const std::string cookie = r.Bytes(8);
    // The stated key size is skipped here and for the host key below; the sizes used later come
    // from the moduli themselves.
    r.U32();
    const std::string serverE = r.Mpint(), serverN = r.Mpint();
    r.U32();
    const std::string hostE = r.Mpint(), hostN = r.Mpint();
    r.U32();  // protocol flags
    const std::uint32_t ciphers = r.U32();
    const std::uint32_t auths = r.U32();
    if (!r.ok() || serverN.empty() || hostN.empty() || serverE.empty() || hostE.empty()) {
        return Fail("\nSSH-1密钥交换失败：服务器的公钥消息不完整。");
    }
    // Real keys have a few thousand bits; a huge one would only keep the RSA step busy.
    for (const std::string* part : {&serverN, &hostN, &serverE, &hostE}) {
        if (part->size() > kMaxKeyBytes) return Fail("\nSSH-1密钥交换失败：服务器密钥长度不合规。");
    }
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Both parts have lost their leading zeros in Mpint, so the same key always gives the same
        // hash, however the server pads it.
        const std::string key = hostN + hostE;
        if (!EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr)) {
            return Fail("\nSSH-1密钥交换失败：无法计算主机密钥指纹。");
        }
        hostKeyHash_.assign(reinterpret_cast<char*>(digest), length);
    }
    // Each mask has one bit per method number, so 3DES, number 3, is offered when bit 8 is set.
    if (!(ciphers & (1u << kCipher3Des))) return Fail("\nSSH-1密钥交换失败：服务器不支持3DES加密。");
    if (!(auths & (1u << kAuthPassword))) return Fail("\nSSH-1服务器不接受密码验证。");

    const std::string sessionId = Ssh1SessionId(hostN, serverN, cookie);
    std::string sessionKey(32, '\0');
    if (sessionId.size() != 16 || RAND_bytes(reinterpret_cast<unsigned char*>(sessionKey.data()), 32) != 1) {
        return Fail("\nSSH-1密钥交换失败：无法生成会话密钥。");
    }
    std::string keyData = sessionKey;
    // Only the first 16 of the 32 key bytes are mixed with the session id, and only in the copy
    // sent to the server. The ciphers below use the unmixed sessionKey.
    for (int i = 0; i < 16; ++i) keyData[i] = static_cast<char>(keyData[i] ^ sessionId[i]);
    // Under the smaller modulus first, then the larger.
    const bool serverSmaller = serverN.size() < hostN.size() ||
                               (serverN.size() == hostN.size() && serverN < hostN);
    // Without leading zeros the shorter modulus is the smaller number, and for equal sizes the
    // byte comparison gives the numeric order.
    const std::string& firstE = serverSmaller ? serverE : hostE;
    const std::string& firstN = serverSmaller ? serverN : hostN;
    const std::string& secondE = serverSmaller ? hostE : serverE;
    const std::string& secondN = serverSmaller ? hostN : serverN;
    std::string inner, outer;
    // The second modulus must hold the first result plus 11 bytes. With 96 and 128 bytes, 96 + 11
    // = 107 fits; two moduli of 128 bytes need 139 and normally end in the failure below.
    const bool encryptedKey = Ssh1RsaEncrypt(keyData, firstE, firstN, inner) &&
                              Ssh1RsaEncrypt(inner, secondE, secondN, outer);
    Wipe(keyData);
    if (!encryptedKey) {
        Wipe(sessionKey);
        return Fail("\nSSH-1密钥交换失败：服务器密钥长度不合规。");
    }
    std::string message;
    message.push_back(static_cast<char>(kCipher3Des));
    message += cookie;
    PutMpint(message, outer);
    Put32(message, 0);
    // Must be queued while encrypted_ is still false, because the server cannot decrypt before it
    // has this key. Its confirmation already arrives encrypted, so the flag is set before the
    // reply is read.
    QueuePacket(kCmsgSessionKey, message);
    const bool ciphersReady = sendCipher_.Init(reinterpret_cast<const unsigned char*>(sessionKey.data()), true) &&
                              receiveCipher_.Init(reinterpret_cast<const unsigned char*>(sessionKey.data()), false);
    Wipe(sessionKey);
    if (!ciphersReady) return Fail("\nSSH-1密钥交换失败：无法初始化3DES加密。");
    encrypted_ = true;
    if (int rc = FlushAll(deadline); rc != 0) return rc;
    if (int rc = ReceivePacket(packet, deadline); rc != 0) return rc;
    if (packet.type != kSmsgSuccess) return Fail("\nSSH-1密钥交换失败：服务器没有确认会话密钥。");
    return 0;
}

// Can be called again after a refused password. A refusal returns -1 without setting failed_ or an
// error text, while a broken connection sets both.
int xSsh1Session::AuthPassword(const std::string& user, const std::string& password) {
    if (failed_ || !encrypted_) return -1;
    if (authenticated_) return 0;
    const Clock::time_point deadline = Deadline();
    Packet packet;
    // On a second attempt the user packet is skipped, so the name given in the first call stays in
    // force and a different one is ignored.
    if (!userSent_) {
        // The protocol names the user once per connection.
        std::string message;
        PutSshString(message, user);
        QueuePacket(kCmsgUser, message);
        userSent_ = true;
        if (int rc = FlushAll(deadline); rc != 0) return rc;
        if (int rc = ReceivePacket(packet, deadline); rc != 0) return rc;
        if (packet.type == kSmsgSuccess) {
            authenticated_ = true;  // the server asks for no password
            return 0;
        }
        // A failure reply to the user name is the normal case: it means that the server wants
        // authentication, and the password follows.
        if (packet.type != kSmsgFailure) return Fail("\nSSH-1登录失败：服务器发来了意外的消息。");
    }
    std::string message;
    PutSshString(message, password);
    QueuePacket(kCmsgAuthPassword, message);
    Wipe(message);
    if (int rc = FlushAll(deadline); rc != 0) return rc;
    if (int rc = ReceivePacket(packet, deadline); rc != 0) return rc;
    if (packet.type == kSmsgSuccess) {
        authenticated_ = true;
        return 0;
    }
    if (packet.type != kSmsgFailure) return Fail("\nSSH-1登录失败：服务器发来了意外的消息。");
    return -1;
}

// Success means that the request has been handed to the socket. No reply is awaited; whatever the
// server sends next is handled by Read.
int xSsh1Session::OpenShell() {
    if (failed_ || !authenticated_) return -1;
    QueuePacket(kCmsgExecShell, std::string());
    if (int rc = FlushAll(Deadline()); rc != 0) return rc;
    shell_ = true;
    return 0;
}

int xSsh1Session::HandleSessionPacket(const Packet& packet) {
    switch (packet.type) {
        // Normal and error output are joined into one stream in arrival order.
        case kSmsgStdoutData:
        case kSmsgStderrData: {
            Reader r(packet.data);
            const std::string bytes = r.String();
            if (!r.ok()) return Fail("\nSSH-1数据包格式错误，连接已断开。");
            // Resets the buffer once Read has given out everything, so it does not grow with the
            // length of the session.
            if (dataPos_ == data_.size()) {
                data_.clear();
                dataPos_ = 0;
            }
            data_ += bytes;
            return 0;
        }
        case kSmsgExitStatus:
            QueuePacket(kCmsgExitConfirmation, std::string());
            // One attempt without waiting. If the socket is full, the confirmation stays in out_
            // and later calls of Read or Write send it.
            Flush();
            ended_ = true;
            return 0;
        case kMsgDisconnect: {
            Reader r(packet.data);
            return Fail("\n服务器断开了连接：" + PeerText(r.String()));
        }
        default:
            // IGNORE, DEBUG and what a session without forwarding never asked for.
            return 0;
    }
}

// Also sends kept output, so a caller that only reads still gets its earlier writes out.
long xSsh1Session::Read(char* buffer, std::size_t capacity) {
    if (!shell_) return -1;
    if (!failed_) {
        Flush();
        if (!ended_ && dataPos_ == data_.size()) {
            // The socket is left alone while a whole packet is buffered, which holds back a server
            // that sends faster than the caller reads.
            if (!WholePacketWaiting()) Fill();
            Packet packet;
            // Decode until there are shell bytes to give or no whole packet is left.
            while (!failed_ && !ended_ && dataPos_ == data_.size()) {
                const int r = TakePacket(packet);
                if (r <= 0) break;
                HandleSessionPacket(packet);
            }
        }
    }
    // Decoded bytes are given out before any failure or end is reported, so the last output before
    // a disconnect is not lost.
    if (dataPos_ < data_.size()) {
        const std::size_t n = std::min(capacity, data_.size() - dataPos_);
        std::memcpy(buffer, data_.data() + dataPos_, n);
        dataPos_ += n;
        return static_cast<long>(n);
    }
    if (failed_) return -1;
    if (ended_) return 0;
    // A close without an exit status counts as a normal end once no whole packet is left; the
    // bytes of an incomplete one are dropped.
    if (closed_ && !WholePacketWaiting()) {
        ended_ = true;
        return 0;
    }
    return kWouldBlock;
}

// Takes at most one packet of input per call, so the caller must offer the rest again when the
// count is smaller than the length.
long xSsh1Session::Write(const char* data, std::size_t length) {
    if (!shell_ || failed_) return -1;
    if (!Flush()) return -1;
    // Take in what arrived so that a server busy sending to us can go on reading.
    if (!WholePacketWaiting()) Fill();
    // Nothing of the new data has been taken at this point. Refusing it until out_ is empty keeps
    // the backlog from growing while the server does not read.
    if (WritePending()) return kWouldBlock;
    if (length == 0) return 0;
    const std::size_t n = std::min(length, kMaxStdinChunk);
    std::string message;
    PutSshString(message, std::string_view(data, n));
    QueuePacket(kCmsgStdinData, message);
    Wipe(message);
    if (!Flush()) return -1;
    // Counts the bytes as taken even if part of the packet is still in out_; offering them again
    // would type them twice.
    return static_cast<long>(n);
}

}  // namespace

std::unique_ptr<xSsh1Engine> MakeSsh1Engine() { return std::make_unique<xSsh1Session>(); }
