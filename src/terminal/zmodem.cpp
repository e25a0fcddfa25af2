#include "terminal/zmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/file_names.h"

using namespace zm;

namespace {

// Written data is gathered and goes to the file in pieces of this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// A name with ".part" appended must still fit a file name.
constexpr std::size_t kMaxName = 250;
// After a cancel, this long without a byte from the sender gives the terminal back.
constexpr int64_t kDrainQuietMs = 1000;
// The line end of the last header, when it has not come with it, is waited for this long.
constexpr int64_t kHeaderTailMs = 500;
// Sending to a receiver that names no window: at most this much data is on its way unacknowledged
// (a ZACK is asked for every quarter of it). After a damaged frame the receiver has to read past
// what is on its way before our restart reaches it, and rz gives up after about 20 stretches of
// 40 KB without a header; the network's buffers alone could hold more than that.
constexpr uint64_t kStreamWindow = 512 * 1024;
// A receiver that lost sync asks again (ZRPOS) for every stretch of what was on its way before
// our restart reached it: the same position asked for again this soon is the same request.
constexpr int64_t kRepeatedRposMs = 3000;

std::u16string Text(const std::string& bytes) { return DisplayName(FileNameText(bytes)); }

std::u16string Number(uint64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

std::u16string ErrorText(int error) {
    return FileNameText(std::strerror(error));
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct xZmodemTransfer::Receiving {
    enum class Expect { Header, Init, FileInfo, Data };
    Expect expect = Expect::Header;
    int dirFd = -1;
    std::string folder;
    unsigned char fileFlags[4] = {};
    int fd = -1;
    std::string finalName, partName;
    uint64_t pos = 0;
    uint64_t size = 0;
    bool sizeKnown = false;
    int64_t mtime = -1;
    std::string buffer;
    int fileNumber = 0;
    uint64_t lastReport = 0;
    bool trailing = false;  // after ZFIN: the sender's "OO" still belongs to the transfer
    int oSeen = 0;
    int64_t finAt = 0;
    // After we cancelled: the sender's data still on its way is dropped until it goes quiet.
    bool draining = false;
    int64_t drainHeard = -1;
};

struct xZmodemTransfer::Sending {
    enum class State { Init, FileSent, Streaming, EofSent, FinSent };
    State state = State::Init;
    std::vector<std::string> paths;
    std::size_t next = 0;
    int fd = -1;
    std::string name;
    uint64_t size = 0;
    int64_t mtime = 0;
    unsigned mode = 0100644;
    uint64_t pos = 0;
    uint64_t acked = 0;
    uint64_t ackAsked = 0;     // where the last ZACK was asked for
    bool restarted = false;    // the stream was restarted at restartPos (a ZRPOS) at restartMs
    uint64_t restartPos = 0;
    int64_t restartMs = 0;
    bool crc32 = false;
    uint32_t window = 0;
    bool needDataHeader = false;
    bool waitAck = false;
    int fileNumber = 0;
    uint64_t lastReport = 0;
    std::string chunk;
};

xZmodemTransfer::xZmodemTransfer(Role role, xZmodemHost& host, bool telnet)
    : role_(role), host_(host), telnet_(telnet), escaper_(false, telnet) {
    if (role == Role::Receive) rx_ = std::make_unique<Receiving>();
    else tx_ = std::make_unique<Sending>();
}

xZmodemTransfer::~xZmodemTransfer() {
    if (rx_) {
        closeReceivedFile(true);
        if (rx_->dirFd >= 0) ::close(rx_->dirFd);
    }
    if (tx_ && tx_->fd >= 0) ::close(tx_->fd);
}

// ---------------------------------------------------------------------------------------------
// Common

void xZmodemTransfer::sendHex(const xZmodemHeader& h, bool remember) {
    const std::string s = HexHeader(h);
    out_ += s;
    if (remember) lastRequest_ = s;
}

void xZmodemTransfer::sendBinary(const xZmodemHeader& h) {
    out_ += BinaryHeader(h, tx_ && tx_->crc32, escaper_);
}

void xZmodemTransfer::finish(bool ok, const std::u16string& message) {
    if (done_) return;
    done_ = true;
    ok_ = ok;
    message_ = message;
    host_.finished(ok, message);
}

void xZmodemTransfer::fail(const std::u16string& message, bool abortPeer) {
    if (done_) return;
    if (abortPeer) out_ += kAbortSequence;
    std::u16string text = message;
    if (rx_ && rx_->fd >= 0) {
        const bool kept = rx_->pos > 0;
        const std::string part = rx_->partName;
        closeReceivedFile(true);
        if (kept) text += u"，未完成的文件保留为“" + Text(part) + u"”，可用 sz -r 续传";
    }
    if (rx_) {
        rx_->trailing = false;
        // What the sender had on its way when it was told to stop is still the transfer's.
        rx_->draining = abortPeer;
    }
    if (tx_ && tx_->fd >= 0) {
        ::close(tx_->fd);
        tx_->fd = -1;
    }
    finish(false, text);
}

std::u16string xZmodemTransfer::summary(const std::u16string& head, const std::u16string& skipped) const {
    std::u16string text = head + Number(static_cast<uint64_t>(filesDone_)) + u" 个文件，共 " + Number(transferred_) + u" 字节";
    if (filesSkipped_ > 0) text += skipped + Number(static_cast<uint64_t>(filesSkipped_)) + u" 个";
    if (filesFailed_ > 0) text += u"，" + Number(static_cast<uint64_t>(filesFailed_)) + u" 个无法发送";
    return text;
}

void xZmodemTransfer::cancel() { fail(u"传输已取消", true); }

void xZmodemTransfer::connectionLost() {
    if (rx_) rx_->trailing = false;
    fail(u"连接已断开，传输中止", false);
}

std::size_t xZmodemTransfer::feed(const char* data, std::size_t size, int64_t nowMs) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t at = 0;
    while (at < size) {
        if (done_ && rx_ && rx_->draining) {
            rx_->drainHeard = nowMs;
            return size;
        }
        if (done_) {
            // The last header's line end (CR, LF with or without the high bit, XON) is ours;
            // after the receiver's ZFIN, the sender's "OO" too.
            if (headerTail_ > 0 && (p[at] == '\r' || p[at] == '\n' || p[at] == 0x8A || p[at] == 0x11)) {
                --headerTail_;
                ++at;
                continue;
            }
            headerTail_ = 0;
            if (!rx_ || !rx_->trailing) return at;
            if (p[at] != 'O') {
                rx_->trailing = false;
                return at;
            }
            ++at;
            if (++rx_->oSeen == 2) rx_->trailing = false;
            continue;
        }
        at += decoder_.feed(p + at, size - at);
        switch (decoder_.event()) {
            case xZmodemDecoder::Event::None:
                break;
            case xZmodemDecoder::Event::Header:
                lastHeard_ = nowMs;
                retries_ = 0;
                if (rx_) receiveHeader(decoder_.header(), nowMs);
                else sendHeader(decoder_.header(), nowMs);
                if (done_ && decoder_.headerHex()) {
                    const unsigned char type = decoder_.header().type;
                    headerTail_ = type == ZFIN || type == ZACK ? 2 : 3;
                    headerTailFrom_ = nowMs;
                }
                break;
            case xZmodemDecoder::Event::Data:
                lastHeard_ = nowMs;
                if (rx_) receiveData(nowMs);
                break;
            case xZmodemDecoder::Event::BadHeader:
            case xZmodemDecoder::Event::BadData:
                if (rx_) receiveDamaged();
                break;
            case xZmodemDecoder::Event::Cancelled:
                fail(u"对方取消了传输", false);
                break;
        }
    }
    return at;
}

bool xZmodemTransfer::active() const {
    return !done_ || headerTail_ > 0 || (rx_ && (rx_->trailing || rx_->draining));
}

bool xZmodemTransfer::hasOutput() const {
    if (!out_.empty()) return true;
    return tx_ && !done_ && tx_->state == Sending::State::Streaming && !tx_->waitAck;
}

std::string xZmodemTransfer::takeOutput(std::size_t budget, int64_t nowMs) {
    std::string out;
    out.swap(out_);
    if (tx_ && !done_ && tx_->state == Sending::State::Streaming && !tx_->waitAck) {
        produce(out, budget);
        // While the stream flows the receiver owes no answer.
        lastHeard_ = nowMs;
        out += out_;  // a failure's abort sequence
        out_.clear();
    }
    return out;
}

void xZmodemTransfer::tick(int64_t nowMs) {
    if (done_) {
        if (headerTail_ > 0 && nowMs - headerTailFrom_ >= kHeaderTailMs) headerTail_ = 0;
        if (rx_ && rx_->trailing && nowMs - rx_->finAt > 2000) rx_->trailing = false;
        if (rx_ && rx_->draining) {
            if (rx_->drainHeard < 0) rx_->drainHeard = nowMs;
            if (nowMs - rx_->drainHeard >= kDrainQuietMs) rx_->draining = false;
        }
        return;
    }
    if (lastHeard_ < 0 || (tx_ && tx_->state == Sending::State::Streaming && !tx_->waitAck)) {
        lastHeard_ = nowMs;
        return;
    }
    if (nowMs - lastHeard_ < timeoutMs_) return;
    lastHeard_ = nowMs;
    if (++retries_ > maxRetries_) {
        const int64_t seconds = timeoutMs_ * (maxRetries_ + 1) / 1000;
        fail(u"对方在" + Number(static_cast<uint64_t>(seconds)) + u"秒内没有响应，传输中止", true);
        return;
    }
    out_ += lastRequest_;
}

// ---------------------------------------------------------------------------------------------
// Names

std::string xZmodemTransfer::SafeName(const std::string& offered, std::u16string& why) {
    std::string name = offered;
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.empty() || name == "." || name == "..") {
        why = u"文件名不可用";
        return {};
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            why = u"文件名含有控制字符";
            return {};
        }
    }
    if (name.size() > kMaxName) {
        why = u"文件名太长";
        return {};
    }
    return name;
}

std::string xZmodemTransfer::FreeName(int dirFd, const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    const bool hasExt = dot != std::string::npos && dot > 0;
    const std::string stem = hasExt ? name.substr(0, dot) : name;
    const std::string ext = hasExt ? name.substr(dot) : std::string();
    struct stat st;
    for (int n = 1;; ++n) {
        const std::string candidate = stem + "(" + std::to_string(n) + ")" + ext;
        if (::fstatat(dirFd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            ::fstatat(dirFd, (candidate + ".part").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return candidate;
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void xZmodemTransfer::sendZrinit() {
    sendHex(xZmodemHeader::flags(ZRINIT, CANFDX | CANOVIO | CANFC32));
}

void xZmodemTransfer::receiveHeader(const xZmodemHeader& h, int64_t nowMs) {
    (void)nowMs;
    Receiving& rx = *rx_;
    if (!started_) {
        started_ = true;
        std::string folder = rx.folder;
        if (!host_.receiveFolder(folder)) {
            fail(u"已取消接收", true);
            return;
        }
        rx.folder = folder;
        rx.dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rx.dirFd < 0) {
            fail(u"无法打开接收文件夹“" + Text(folder) + u"”：" + ErrorText(errno), true);
            return;
        }
    }
    switch (h.type) {
        case ZRQINIT:
            if (rx.fd < 0) sendZrinit();
            break;
        case ZSINIT:
            rx.expect = Receiving::Expect::Init;
            decoder_.expectData();
            break;
        case ZFILE:
            if (rx.fd >= 0) closeReceivedFile(true);  // the sender gave the last one up
            std::copy(h.bytes.begin(), h.bytes.end(), rx.fileFlags);
            rx.expect = Receiving::Expect::FileInfo;
            decoder_.expectData();
            break;
        case ZDATA:
            if (rx.fd < 0) break;  // a skipped file's data
            if (h.position() != static_cast<uint32_t>(rx.pos)) {
                sendHex(xZmodemHeader::at(ZRPOS, static_cast<uint32_t>(rx.pos)));
                break;
            }
            rx.expect = Receiving::Expect::Data;
            decoder_.expectData();
            break;
        case ZEOF:
            if (rx.fd < 0) {
                sendZrinit();
            } else if (h.position() == static_cast<uint32_t>(rx.pos)) {
                if (finishReceivedFile()) sendZrinit();
            }
            // An end-of-file at another place went out before our ZRPOS arrived: the sender
            // starts again from there, or the timeout repeats the ZRPOS.
            break;
        case ZFIN: {
            closeReceivedFile(true);
            sendHex(xZmodemHeader::at(ZFIN, 0), false);
            rx.trailing = true;
            rx.finAt = nowMs;
            finish(true, summary(u"接收完成：", u"，跳过 "));
            break;
        }
        case ZCAN:
        case ZABORT:
        case ZFERR:
            fail(u"对方取消了传输", false);
            break;
        case ZCOMMAND:
            // A sender may not run commands here.
            sendHex(xZmodemHeader::at(ZCOMPL, 1));
            break;
        default:
            break;
    }
}

void xZmodemTransfer::receiveDamaged() {
    Receiving& rx = *rx_;
    if (rx.fd >= 0) {
        rx.expect = Receiving::Expect::Header;
        decoder_.resync();
        sendHex(xZmodemHeader::at(ZRPOS, static_cast<uint32_t>(rx.pos)));
    } else {
        rx.expect = Receiving::Expect::Header;
        decoder_.resync();
        sendHex(xZmodemHeader::at(ZNAK, 0), false);
    }
}

void xZmodemTransfer::receiveData(int64_t nowMs) {
    (void)nowMs;
    Receiving& rx = *rx_;
    const std::string& d = decoder_.payload();
    const unsigned char end = decoder_.endByte();
    switch (rx.expect) {
        case Receiving::Expect::Init:
            rx.expect = Receiving::Expect::Header;
            sendHex(xZmodemHeader::at(ZACK, 1), false);
            break;
        case Receiving::Expect::FileInfo:
            rx.expect = Receiving::Expect::Header;
            receiveFileInfo();
            break;
        case Receiving::Expect::Data:
            rx.buffer += d;
            rx.pos += d.size();
            transferred_ += d.size();
            if (rx.buffer.size() >= kWriteBatch) {
                if (!WriteAll(rx.fd, rx.buffer.data(), rx.buffer.size())) {
                    const int error = errno;
                    rx.buffer.clear();
                    fail(u"写入文件“" + Text(rx.partName) + u"”失败：" + ErrorText(error), true);
                    return;
                }
                rx.buffer.clear();
            }
            if (rx.pos - rx.lastReport >= kWriteBatch || end != ZCRCG) {
                rx.lastReport = rx.pos;
                host_.progress({rx.finalName, rx.pos, rx.size, rx.sizeKnown, transferred_, rx.fileNumber});
            }
            if (end == ZCRCW || end == ZCRCQ) sendHex(xZmodemHeader::at(ZACK, static_cast<uint32_t>(rx.pos)), false);
            if (end == ZCRCW || end == ZCRCE) rx.expect = Receiving::Expect::Header;
            break;
        case Receiving::Expect::Header:
            break;
    }
}

void xZmodemTransfer::receiveFileInfo() {
    Receiving& rx = *rx_;
    const std::string& d = decoder_.payload();
    const std::size_t nul = d.find('\0');
    const std::string offered = d.substr(0, nul);
    rx.size = 0;
    rx.sizeKnown = false;
    rx.mtime = -1;
    if (nul != std::string::npos && nul + 1 < d.size()) {
        const std::string info = d.substr(nul + 1);
        unsigned long long size = 0, mtime = 0;
        const int got = std::sscanf(info.c_str(), "%llu %llo", &size, &mtime);
        if (got >= 1) rx.size = size, rx.sizeKnown = true;
        if (got >= 2 && mtime > 0) rx.mtime = static_cast<int64_t>(mtime);
    }
    ++rx.fileNumber;
    auto skip = [&] {
        ++filesSkipped_;
        sendHex(xZmodemHeader::at(ZSKIP, 0));
    };
    std::u16string why;
    std::string name = SafeName(offered, why);
    if (name.empty()) {
        host_.notice(u"拒绝接收文件“" + Text(offered.substr(0, 200)) + u"”：" + why);
        skip();
        return;
    }
    if (rx.sizeKnown && rx.size > 0xFFFFFFFFull) {
        host_.notice(u"文件“" + Text(name) + u"”超过 4 GB，ZMODEM 无法传输，已跳过");
        skip();
        return;
    }
    struct stat st;
    const bool resume = rx.fileFlags[ZF0] == ZCRESUM;
    if (::fstatat(rx.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A file resumed from its part keeps its name; otherwise the existing file gets the question.
        const bool resuming = resume && ::fstatat(rx.dirFd, (name + ".part").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!resuming) {
            switch (host_.existingFile(name)) {
                case xZmodemExisting::Skip:
                    skip();
                    return;
                case xZmodemExisting::Rename:
                    name = FreeName(rx.dirFd, name);
                    break;
                case xZmodemExisting::Overwrite:
                    break;
            }
        }
    }
    rx.finalName = name;
    rx.partName = name + ".part";
    rx.pos = 0;
    rx.lastReport = 0;
    rx.buffer.clear();
    int fd = -1;
    if (resume) {
        fd = ::openat(rx.dirFd, rx.partName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                (rx.sizeKnown && static_cast<uint64_t>(st.st_size) > rx.size)) {
                ::close(fd);
                fd = -1;
            } else {
                rx.pos = static_cast<uint64_t>(st.st_size);
            }
        }
    }
    if (fd < 0) {
        // O_NOFOLLOW: a link planted under the part's name is not followed out of the folder;
        // O_NONBLOCK: a FIFO in its place does not hang the transfer (it is refused below).
        fd = ::openat(rx.dirFd, rx.partName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0)) {
            ::close(fd);
            fd = -1;
            errno = EINVAL;
        }
        if (fd < 0) {
            host_.notice(u"无法写入文件“" + Text(rx.partName) + u"”：" + ErrorText(errno) + u"，已跳过");
            skip();
            return;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    rx.fd = fd;
    host_.progress({rx.finalName, rx.pos, rx.size, rx.sizeKnown, transferred_, rx.fileNumber});
    sendHex(xZmodemHeader::at(ZRPOS, static_cast<uint32_t>(rx.pos)));
}

bool xZmodemTransfer::finishReceivedFile() {
    Receiving& rx = *rx_;
    if (!rx.buffer.empty()) {
        if (!WriteAll(rx.fd, rx.buffer.data(), rx.buffer.size())) {
            const int error = errno;
            rx.buffer.clear();
            fail(u"写入文件“" + Text(rx.partName) + u"”失败：" + ErrorText(error), true);
            return false;
        }
        rx.buffer.clear();
    }
    if (rx.mtime > 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(rx.mtime), 0}};
        ::futimens(rx.fd, times);
    }
    const int closed = ::close(rx.fd);
    rx.fd = -1;
    if (closed != 0) {
        fail(u"写入文件“" + Text(rx.partName) + u"”失败：" + ErrorText(errno), true);
        return false;
    }
    if (::renameat(rx.dirFd, rx.partName.c_str(), rx.dirFd, rx.finalName.c_str()) != 0) {
        host_.notice(u"无法把“" + Text(rx.partName) + u"”改名为“" + Text(rx.finalName) + u"”：" + ErrorText(errno));
    }
    ++filesDone_;
    host_.progress({rx.finalName, rx.pos, rx.size, rx.sizeKnown, transferred_, rx.fileNumber});
    return true;
}

void xZmodemTransfer::closeReceivedFile(bool keepPart) {
    Receiving& rx = *rx_;
    if (rx.fd < 0) return;
    if (!rx.buffer.empty()) {
        // What arrived whole stays in the part file for a later resume.
        WriteAll(rx.fd, rx.buffer.data(), rx.buffer.size());
        rx.buffer.clear();
    }
    ::close(rx.fd);
    rx.fd = -1;
    if (!keepPart || rx.pos == 0) ::unlinkat(rx.dirFd, rx.partName.c_str(), 0);
}

// ---------------------------------------------------------------------------------------------
// Sending

void xZmodemTransfer::sendHeader(const xZmodemHeader& h, int64_t nowMs) {
    Sending& tx = *tx_;
    if (!started_) {
        if (h.type != ZRINIT) return;
        started_ = true;
        if (!host_.filesToSend(tx.paths) || tx.paths.empty()) {
            fail(u"已取消发送", true);
            return;
        }
    }
    using S = Sending::State;
    switch (h.type) {
        case ZRINIT: {
            const unsigned char caps = h.bytes[ZF0];
            tx.crc32 = (caps & CANFC32) != 0;
            tx.window = h.bytes[0] | (h.bytes[1] << 8);
            // A receiver that cannot take data while it writes gets one window at a time.
            if (tx.window == 0 && !(caps & CANOVIO)) tx.window = 8192;
            escaper_ = xZmodemEscaper((caps & ESCCTL) != 0, telnet_);
            if (tx.state == S::FileSent) {
                sendFileHeader();  // it did not arrive
            } else if (tx.state == S::Init || tx.state == S::EofSent) {
                if (tx.state == S::EofSent) {
                    ::close(tx.fd);
                    tx.fd = -1;
                    ++filesDone_;
                }
                if (openNextFile()) sendFileHeader();
                else sendFinish();
            } else if (tx.state == S::FinSent) {
                sendFinish();
            }
            break;
        }
        case ZRPOS:
            if (tx.fd >= 0 && tx.state != S::FinSent && tx.state != S::Init) {
                const uint64_t to = std::min<uint64_t>(h.position(), tx.size);
                if (tx.restarted && to == tx.restartPos && nowMs - tx.restartMs < kRepeatedRposMs) break;
                tx.restarted = true;
                tx.restartPos = to;
                tx.restartMs = nowMs;
                tx.pos = to;
                tx.acked = tx.ackAsked = tx.pos;
                tx.state = S::Streaming;
                tx.needDataHeader = true;
                tx.waitAck = false;
                escaper_.reset();
            }
            break;
        case ZACK:
            if (tx.state == S::Streaming) {
                tx.acked = std::max<uint64_t>(tx.acked, h.position());
                tx.waitAck = false;
            }
            break;
        case ZSKIP:
            if (tx.fd >= 0) {
                ::close(tx.fd);
                tx.fd = -1;
                ++filesSkipped_;
                if (openNextFile()) sendFileHeader();
                else sendFinish();
            }
            break;
        case ZNAK:
            out_ += lastRequest_;
            break;
        case ZCRC: {
            // The receiver compares its copy: the checksum of the whole file.
            uint32_t crc = 0xFFFFFFFFu;
            char buffer[65536];
            off_t at = 0;
            ssize_t n;
            while (tx.fd >= 0 && (n = ::pread(tx.fd, buffer, sizeof buffer, at)) > 0) {
                crc = Crc32Update(reinterpret_cast<unsigned char*>(buffer), static_cast<std::size_t>(n), crc);
                at += n;
            }
            sendHex(xZmodemHeader::at(ZCRC, ~crc), false);
            break;
        }
        case ZFIN:
            if (tx.state == S::FinSent) {
                out_ += "OO";
                finish(filesFailed_ == 0, summary(u"发送完成：", u"，对方跳过 "));
            }
            break;
        case ZCAN:
        case ZABORT:
        case ZFERR:
            fail(u"对方取消了传输", false);
            break;
        default:
            break;
    }
}

bool xZmodemTransfer::openNextFile() {
    Sending& tx = *tx_;
    while (tx.next < tx.paths.size()) {
        const std::string path = tx.paths[tx.next++];
        ++tx.fileNumber;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFll) {
            const int error = fd < 0 ? errno : 0;
            if (fd >= 0) ::close(fd);
            std::u16string why = error ? ErrorText(error) : std::u16string(u"不是普通文件或超过 4 GB");
            host_.notice(u"无法发送文件“" + Text(path) + u"”：" + why + u"，已跳过");
            ++filesFailed_;
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        tx.fd = fd;
        const std::size_t slash = path.find_last_of('/');
        tx.name = slash == std::string::npos ? path : path.substr(slash + 1);
        tx.size = static_cast<uint64_t>(st.st_size);
        tx.mtime = st.st_mtime;
        tx.mode = st.st_mode;
        tx.pos = tx.acked = tx.ackAsked = 0;
        tx.restarted = false;
        tx.lastReport = 0;
        host_.progress({tx.name, 0, tx.size, true, transferred_, tx.fileNumber});
        return true;
    }
    return false;
}

void xZmodemTransfer::sendFileHeader() {
    Sending& tx = *tx_;
    uint64_t bytesLeft = tx.size;
    int filesLeft = 1;
    struct stat st;
    for (std::size_t i = tx.next; i < tx.paths.size(); ++i) {
        if (::stat(tx.paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ++filesLeft;
            bytesLeft += static_cast<uint64_t>(st.st_size);
        }
    }
    char info[128];
    std::snprintf(info, sizeof info, "%" PRIu64 " %llo %o 0 %d %" PRIu64, tx.size,
                  static_cast<unsigned long long>(tx.mtime), tx.mode, filesLeft, bytesLeft);
    std::string block = tx.name;
    block.push_back('\0');
    block += info;
    block.push_back('\0');
    escaper_.reset();
    std::string frame = BinaryHeader(xZmodemHeader::flags(ZFILE, 1 /* binary */), tx.crc32, escaper_);
    AppendSubpacket(frame, reinterpret_cast<const unsigned char*>(block.data()), block.size(), ZCRCW, tx.crc32, escaper_);
    out_ += frame;
    lastRequest_ = frame;
    tx.state = Sending::State::FileSent;
}

void xZmodemTransfer::sendFinish() {
    tx_->state = Sending::State::FinSent;
    sendHex(xZmodemHeader::at(ZFIN, 0));
}

void xZmodemTransfer::produce(std::string& out, std::size_t budget) {
    Sending& tx = *tx_;
    tx.chunk.resize(kSubpacket);
    while (tx.state == Sending::State::Streaming && !tx.waitAck && out.size() < budget) {
        if (tx.needDataHeader) {
            escaper_.reset();
            out += BinaryHeader(xZmodemHeader::at(ZDATA, static_cast<uint32_t>(tx.pos)), tx.crc32, escaper_);
            tx.needDataHeader = false;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kSubpacket, tx.size - tx.pos));
        ssize_t n = 0;
        if (want > 0) {
            n = ::pread(tx.fd, tx.chunk.data(), want, static_cast<off_t>(tx.pos));
            if (n < 0) {
                fail(u"读取文件“" + Text(tx.name) + u"”失败：" + ErrorText(errno), true);
                return;
            }
            if (n == 0) tx.size = tx.pos;  // the file shrank meanwhile
        }
        const uint64_t after = tx.pos + static_cast<uint64_t>(n);
        const bool last = after >= tx.size;
        const uint64_t window = tx.window > 0 ? tx.window : kStreamWindow;
        unsigned char end = ZCRCG;
        if (last) {
            end = ZCRCE;
        } else if (after - tx.acked + kSubpacket > window) {
            end = ZCRCW;
        } else if (after - tx.ackAsked >= window / 4) {
            end = ZCRCQ;  // the stream goes on; the ZACK moves the window
            tx.ackAsked = after;
        }
        AppendSubpacket(out, reinterpret_cast<const unsigned char*>(tx.chunk.data()), static_cast<std::size_t>(n), end,
                        tx.crc32, escaper_);
        tx.pos += static_cast<uint64_t>(n);
        transferred_ += static_cast<uint64_t>(n);
        if (tx.pos - tx.lastReport >= kWriteBatch || last) {
            tx.lastReport = tx.pos;
            host_.progress({tx.name, tx.pos, tx.size, true, transferred_, tx.fileNumber});
        }
        if (last) {
            const std::string eof = BinaryHeader(xZmodemHeader::at(ZEOF, static_cast<uint32_t>(tx.pos)), tx.crc32, escaper_);
            out += eof;
            lastRequest_ = eof;
            tx.state = Sending::State::EofSent;
        } else if (end == ZCRCW) {
            tx.waitAck = true;
            tx.needDataHeader = true;
        }
    }
}
