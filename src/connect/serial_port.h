// The serial-port transport and its reader thread (POSIX termios).
//
// Open sets the line from the session's settings (any baud rate in 110..921600 exactly, others at
// the nearest named speed; data bits, parity, stop bits, no flow control, DTR and RTS held off), discards what is
// queued and starts the reader thread xCThreadForSerialPort. The reader polls the port every 15 ms
// and hands received bytes to the window only during a pause of the line, in pieces of at most
// 256 bytes: a piece goes when 256 bytes have gathered, when its last byte is below 127, after
// more than 60 idle polls (a possible first byte of a double-byte character waits about a
// second for its continuation) or after more than 200 error polls. Close ends the reader before
// the port is closed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "connect/transport.h"

class xCThread;

struct xSerialLine {
    unsigned baud = 9600;  // the speed actually set
    int dataBits = 8;
    int parity = 0;
    int stopBits = 1;
};

// The platform speed nearest to `baud` (ties go to the faster one).
unsigned NearestSerialSpeed(long baud);
// The speed a line is opened at: any rate in 110..921600 exactly, else the nearest named one.
unsigned SerialLineSpeed(long baud);

class xCThreadForSerialPort {
public:
    xCThreadForSerialPort(std::atomic<int>& fd, xConnectionWindow& window, int ioMode);
    ~xCThreadForSerialPort();
    void Stop();

    static constexpr std::size_t kPiece = 256;
    static constexpr int kIdleLimit = 60;
    static constexpr int kErrorLimit = 200;

private:
    void Run();
    std::atomic<int>& fd_;
    xConnectionWindow& window_;
    int ioMode_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class xSerialPort : public ConnectionTransport {
public:
    explicit xSerialPort(xCThread& thread);
    ~xSerialPort() override;

    OpenResult Open() override;
    std::size_t Write(const char* data, std::size_t length) override;
    bool ReadReady() override { return true; }
    void Resize(int, int) override {}
    void Close() override;
    int PollDescriptor() const override { return -1; }

    const xSerialLine& Line() const { return line_; }

private:
    xCThread& thread_;
    std::atomic<int> fd_{-1};
    xSerialLine line_;
    std::unique_ptr<xCThreadForSerialPort> reader_;
};
