// ZMODEM on the wire: checksums, frame headers, data subpackets, the escaping of both, and the
// detector that finds the start of a transfer in a terminal's received stream.
//
// Everything here is a pure function of its bytes; the transfer logic (zmodem.h) is built on it.
// A frame header is a type byte and four bytes (flags or a little-endian file position); it goes
// out as hex (ZHEX, CRC-16), binary with CRC-16 (ZBIN) or binary with CRC-32 (ZBIN32). A data
// subpacket follows a binary header of ZFILE, ZDATA, ZSINIT or ZCOMMAND and ends with ZDLE and
// one of ZCRCE/ZCRCG/ZCRCQ/ZCRCW, then the checksum of the data and the end byte.
//
// The decoder takes received bytes in pieces of any size (a header or a subpacket may be split
// anywhere) and reports whole headers and subpackets, each with its checksum verdict. Any thread;
// one decoder belongs to one transfer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zm {

constexpr unsigned char ZPAD = '*';
constexpr unsigned char ZDLE = 0x18;  // also CAN
constexpr unsigned char ZBIN = 'A';
constexpr unsigned char ZHEX = 'B';
constexpr unsigned char ZBIN32 = 'C';

enum FrameType : unsigned char {
    ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7,
    ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14,
    ZCOMPL = 15, ZCAN = 16, ZFREECNT = 17, ZCOMMAND = 18, ZSTDERR = 19,
};

// Ends of a data subpacket (after ZDLE).
constexpr unsigned char ZCRCE = 'h';  // end of frame, header follows
constexpr unsigned char ZCRCG = 'i';  // frame continues, no answer
constexpr unsigned char ZCRCQ = 'j';  // frame continues, ZACK expected
constexpr unsigned char ZCRCW = 'k';  // end of frame, ZACK expected
constexpr unsigned char ZRUB0 = 'l';  // stands for 0x7F
constexpr unsigned char ZRUB1 = 'm';  // stands for 0xFF

// ZRINIT capabilities (header byte ZF0).
constexpr unsigned char CANFDX = 0x01;
constexpr unsigned char CANOVIO = 0x02;
constexpr unsigned char CANFC32 = 0x20;
constexpr unsigned char ESCCTL = 0x40;
constexpr unsigned char ESC8 = 0x80;
// ZFILE conversion option (ZF0): resume an interrupted transfer.
constexpr unsigned char ZCRESUM = 3;

// Positions of the four header bytes: ZP0..ZP3 are a position's bytes, lowest first; the same
// slots read as flags are ZF3..ZF0.
constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;

// The abort sequence: eight CAN, then eight backspaces to clear them from a line editor.
inline const std::string kAbortSequence = std::string(8, '\x18') + std::string(8, '\x08');

uint16_t Crc16(const unsigned char* data, std::size_t size, uint16_t crc = 0);
// CRC-32 (IEEE 802.3) in its running form: start with 0xFFFFFFFF, complement at the end.
uint32_t Crc32Update(const unsigned char* data, std::size_t size, uint32_t crc);
inline uint32_t Crc32(const unsigned char* data, std::size_t size) {
    return ~Crc32Update(data, size, 0xFFFFFFFFu);
}

struct xZmodemHeader {
    unsigned char type = 0;
    std::array<unsigned char, 4> bytes{};  // ZP0..ZP3 / ZF3..ZF0
    uint32_t position() const {
        return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    }
    static xZmodemHeader at(unsigned char type, uint32_t position) {
        xZmodemHeader h;
        h.type = type;
        for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<unsigned char>(position >> (8 * i));
        return h;
    }
    static xZmodemHeader flags(unsigned char type, unsigned char f0, unsigned char f1 = 0, unsigned char f2 = 0,
                        unsigned char f3 = 0) {
        xZmodemHeader h;
        h.type = type;
        h.bytes[ZF0] = f0, h.bytes[ZF1] = f1, h.bytes[ZF2] = f2, h.bytes[ZF3] = f3;
        return h;
    }
};

// Which bytes go out escaped (ZDLE, then the byte xor 0x40). Always ZDLE, DLE, XON, XOFF (with
// and without the high bit) and CR after '@' (a Telnet network's escape); with `controls` every
// control character; with `telnet` NUL, CR and 0xFF as well (CR NUL and IAC are Telnet's own).
class xZmodemEscaper {
public:
    explicit xZmodemEscaper(bool controls = false, bool telnet = false);
    void append(std::string& out, const unsigned char* data, std::size_t size);
    void reset() { last_ = 0; }

private:
    std::array<bool, 256> escape_{};
    unsigned char last_ = 0;
};

std::string HexHeader(const xZmodemHeader& h);
std::string BinaryHeader(const xZmodemHeader& h, bool crc32, xZmodemEscaper& escaper);
// One data subpacket: the escaped data, ZDLE and `end`, the escaped checksum; ZCRCW is followed by
// XON as the protocol asks.
void AppendSubpacket(std::string& out, const unsigned char* data, std::size_t size, unsigned char end,
                     bool crc32, xZmodemEscaper& escaper);

class xZmodemDecoder {
public:
    enum class Event { None, Header, BadHeader, Data, BadData, Cancelled };
    // The longest subpacket accepted; a longer one is reported as BadData.
    static constexpr std::size_t kMaxSubpacket = 8192;

    // After a binary header of a frame that carries data, the caller asks for a subpacket.
    void expectData() { state_ = State::Data, data_.clear(), escaped_ = false, clearData_ = false; }
    // Drops whatever was half read and looks for the next header.
    void resync() { state_ = State::Idle; }
    bool expectingData() const { return state_ == State::Data || state_ == State::DataCrc; }

    // Reads from `data` until one event is complete; gives the bytes used. The event, if any,
    // is in event(); what it carries in header(), payload(), endByte().
    std::size_t feed(const unsigned char* data, std::size_t size);
    Event event() const { return event_; }
    const xZmodemHeader& header() const { return header_; }
    bool headerCrc32() const { return crc32_; }
    // The header came as hex (a line of its own: CR, LF and perhaps XON follow it).
    bool headerHex() const { return hexHeader_; }
    const std::string& payload() const { return data_; }
    unsigned char endByte() const { return end_; }

private:
    enum class State { Idle, Pad, PadDle, Hex, Bin, Data, DataCrc };
    void finishHex();
    void finishBinary();
    void finishData();

    State state_ = State::Idle;
    Event event_ = Event::None;
    xZmodemHeader header_;
    bool crc32_ = false;
    bool hexHeader_ = false;
    bool escaped_ = false;
    unsigned cans_ = 0;
    std::string hex_;
    std::array<unsigned char, 9> bin_{};
    std::size_t binCount_ = 0;
    std::string data_;
    unsigned char end_ = 0;
    std::array<unsigned char, 4> crc_{};
    std::size_t crcCount_ = 0;
    bool clearData_ = false;
};

// Finds the start of a transfer in a terminal's received stream: ZPAD ZDLE 'B' then "00" (a
// receive request from sz) or "01" (rz's ZRINIT). Bytes that cannot be part of the start are
// handed out at once; a possible start cut by the end of a read (pads, ZDLE and what follows)
// waits for the next read and is handed out when that shows it was not one.
class xZmodemDetector {
public:
    enum class Start { None, Receive, Send };
    // `shown` gets the bytes for the screen; on a start, `rest` gets the bytes from the start on
    // (the transfer's own) and the scan stops there.
    Start scan(std::string_view data, std::string& shown, std::string& rest);
    // Bytes held back because they may begin a start.
    const std::string& held() const { return held_; }
    // Gives up the held bytes (the connection went quiet or ended).
    std::string release() { std::string h; h.swap(held_); return h; }

private:
    std::string held_;
};

}  // namespace zm
