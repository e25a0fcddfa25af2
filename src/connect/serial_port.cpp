#include "connect/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "connect/cthread.h"
#include "connect/serial_speed.h"

namespace {
struct Speed {
    unsigned baud;
    speed_t code;
};
// The speeds termios names. A rate between two of them (14400, 380400, ...) is set exactly
// through termios2 afterwards; a rate outside 110..921600 opens at the nearest of these.
const Speed kSpeeds[] = {
    {110, B110},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},
};

speed_t SpeedCode(unsigned baud) {
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) return s.code;
    }
    return B9600;
}
}  // namespace

unsigned SerialLineSpeed(long baud) {
    if (baud >= kSpeeds[0].baud && baud <= 921600) return static_cast<unsigned>(baud);
    return NearestSerialSpeed(baud);
}

unsigned NearestSerialSpeed(long baud) {
    unsigned best = kSpeeds[0].baud;
    long bestDiff = std::labs(baud - static_cast<long>(best));
    for (const auto& s : kSpeeds) {
        long d = std::labs(baud - static_cast<long>(s.baud));
        if (d <= bestDiff) {
            best = s.baud;
            bestDiff = d;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------

xCThreadForSerialPort::xCThreadForSerialPort(std::atomic<int>& fd, xConnectionWindow& window, int ioMode)
    : fd_(fd), window_(window), ioMode_(ioMode) {
    thread_ = std::thread([this] { Run(); });
}

xCThreadForSerialPort::~xCThreadForSerialPort() { Stop(); }

void xCThreadForSerialPort::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void xCThreadForSerialPort::Run() {
    std::string pending;
    int idle = 0, errors = 0;
    char chunk[kPiece];
    while (!stop_ && fd_.load() >= 0) {
        const int fd = fd_.load();
        if (ioMode_ != 0) {
            // Blocking mode: every read is handed over at once.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0 && !window_.receiveChunk(chunk, static_cast<std::size_t>(n), kPiece)) return;
            }
            continue;
        }
        int waiting = 0;
        bool idlePoll = false, errorPoll = false;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) {
            errorPoll = true;
        } else if (waiting <= 0) {
            idlePoll = true;
        } else {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                pending.append(chunk, static_cast<std::size_t>(n));
                idle = 0;
            } else if (n == 0 || errno == EAGAIN || errno == EINTR) {
                idlePoll = true;
            } else {
                errorPoll = true;
            }
        }
        if (idlePoll || errorPoll) {
            if (idlePoll) ++idle;
            if (errorPoll) ++errors;
            if (!pending.empty() && (pending.size() >= kPiece || static_cast<unsigned char>(pending.back()) < 127 ||
                                     idle > kIdleLimit || errors > kErrorLimit)) {
                idle = errors = 0;
                std::size_t take = std::min(pending.size(), kPiece);
                std::string piece = pending.substr(0, take);
                pending.erase(0, take);
                if (!window_.receiveChunk(piece.data(), piece.size(), kPiece)) return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
}

// ---------------------------------------------------------------------------------------------

xSerialPort::xSerialPort(xCThread& thread) : thread_(thread) {}

xSerialPort::~xSerialPort() { Close(); }

ConnectionTransport::OpenResult xSerialPort::Open() {
    const auto& p = thread_.Params();
    const OpenResult failed{false, u"\n无法连接:" + p.portName + u"\n"};
    int fd = ::open(U8(p.portName).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed;
    fd_ = fd;
    // Not shared: no other program may open the line while we hold it.
    (void)::ioctl(fd, TIOCEXCL);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return failed;
    // Built from zero: raw bytes, no flow control of any kind.
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL;
    line_.baud = NearestSerialSpeed(p.baud);
    cfsetispeed(&t, SpeedCode(line_.baud));
    cfsetospeed(&t, SpeedCode(line_.baud));
    const unsigned exact = SerialLineSpeed(p.baud);
    // termios knows 5 to 8 data bits; 4 opens as 5.
    line_.dataBits = std::clamp(p.dataBits, 5, 8);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[line_.dataBits - 5];
    line_.parity = p.parity;
    switch (p.parity) {
        case 1: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
        case 2: t.c_cflag |= PARENB; t.c_iflag |= INPCK; break;
#ifdef CMSPAR
        case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; t.c_iflag |= INPCK; break;
#endif
        default: line_.parity = 0; break;  // "空格校验" (4) opens without parity
    }
    // One and a half stop bits has no termios flag; CSTOPB gives it on 5-bit lines and two stop
    // bits otherwise, the nearest the line can do.
    line_.stopBits = p.stopBits;
    if (p.stopBits == 2 || p.stopBits == 3) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return failed;
    // A rate termios has no name for is set as it is; a driver that refuses it keeps the nearest.
    if (exact != line_.baud && SetExactSerialSpeed(fd, exact)) line_.baud = exact;
    // DTR and RTS held off.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIC, &lines);
    ::tcflush(fd, TCIOFLUSH);
    reader_ = std::make_unique<xCThreadForSerialPort>(fd_, thread_.Window(), p.ioMode);
    return {true, u"连接成功"};
}

std::size_t xSerialPort::Write(const char* data, std::size_t length) {
    // A slow line takes its time (60 KB at 9600 baud is about a minute): the write waits as long
    // as the port is open, stays responsive to a quit request, and discards nothing.
    std::size_t done = 0;
    const int fd = fd_.load();
    if (fd < 0) return 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            short revents = 0;
            if (!thread_.WaitForPeer(fd, POLLOUT, revents)) break;  // quit: the rest is not sent
            if ((revents & (POLLERR | POLLNVAL | POLLHUP)) && !(revents & POLLOUT)) break;
            continue;
        }
        break;  // the port is gone
    }
    return done;
}

void xSerialPort::Close() {
    const int fd = fd_.exchange(-1);
    if (reader_) {
        reader_->Stop();
        reader_.reset();
    }
    if (fd >= 0) ::close(fd);
}
