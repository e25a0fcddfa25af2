/*
 * Builds and parses ZMODEM frames, and finds the start of a transfer in terminal output. Outgoing
 * headers and subpackets get a CRC; all but hex headers then pass through an xZmodemEscaper, which
 * remembers the last byte from one call to the next. Incoming bytes run through the state machine
 * in xZmodemDecoder::feed(), which stops after one event so that the caller can take the result
 * and feed the remainder. The CRC kind set by a header also governs the subpackets after it.
 * xZmodemDetector splits a read into what the terminal shows and what belongs to the transfer.
 */
#include "terminal/zmodem_frames.h"

#include <zlib.h>

namespace zm {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Remainders for polynomial 0x1021, high bit first, built on first use. Entry 1, for example,
// starts as 0x0100, reaches 0x8000 after seven shifts and becomes 0x1021 on the eighth.
const std::array<uint16_t, 256>& Crc16Table() {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint16_t c = static_cast<uint16_t>(n << 8);
            for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// Takes both letter cases, though HexHeader writes lower case. The -1 is what makes the decoder
// drop a header with a foreign byte in it.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The mask ignores the high bit, so XON and XOFF match in both forms: 0x11, 0x91, 0x13 and 0x93.
bool IsFlowControl(unsigned char c) { return (c & 0x7F) == 0x11 || (c & 0x7F) == 0x13; }

}  // namespace

// `crc` is the value so far, so a checksum can be continued over separate pieces; the subpacket
// code uses this to add the end code after the data.
uint16_t Crc16(const unsigned char* data, std::size_t size, uint16_t crc) {
    const auto& t = Crc16Table();
    for (std::size_t i = 0; i < size; ++i) crc = static_cast<uint16_t>((crc << 8) ^ t[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// `crc` is the raw running register, not a finished checksum: a caller starts with 0xFFFFFFFF,
// which becomes zlib's start value 0 here, and complements the last result itself.
uint32_t Crc32Update(const unsigned char* data, std::size_t size, uint32_t crc) {
    // zlib's CRC-32 is the same checksum, complemented before and after.
    return ~static_cast<uint32_t>(crc32_z(~crc & 0xFFFFFFFFu, data, size));
}

// ---------------------------------------------------------------------------------------------
// Sending

xZmodemEscaper::xZmodemEscaper(bool controls, bool telnet) {
    // ZDLE itself, DLE, XON and XOFF, the last three with and without the high bit. The decoder
    // drops bare XON and XOFF as line noise, so as data they would be lost if they went unescaped.
    for (unsigned char c : {0x18, 0x10, 0x90, 0x11, 0x91, 0x13, 0x93}) escape_[c] = true;
    if (controls) {
        // True for 0x00 to 0x1F and 0x80 to 0x9F.
        for (int c = 0; c < 256; ++c) if ((c & 0x60) == 0) escape_[c] = true;
    }
    // Telnet owns IAC (0xFF) and CR NUL; a Telnet server may take a NUL for that padding even
    // without a CR before it (busybox telnetd drops some), so NUL goes escaped as well.
    if (telnet) escape_[0x00] = escape_[0x0D] = escape_[0x8D] = escape_[0xFF] = true;
}

// Besides the bytes marked in escape_, a CR goes escaped when it follows '@', high bits ignored:
// 0x40 0x0D becomes 0x40 0x18 0x4D. last_ holds the data byte before escaping and survives the
// call, so the pair is also caught when it is split between two calls.
void xZmodemEscaper::append(std::string& out, const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        // A run of bytes that go as they are, then one that goes escaped.
        std::size_t j = i;
        unsigned char last = last_;
        while (j < size && !escape_[data[j]] && !((data[j] & 0x7F) == 0x0D && (last & 0x7F) == '@')) last = data[j++];
        out.append(reinterpret_cast<const char*>(data + i), j - i);
        last_ = last;
        if (j == size) break;
        const unsigned char c = data[j];
        out.push_back(static_cast<char>(ZDLE));
        if (c == 0xFF) out.push_back(static_cast<char>(ZRUB1));
        else if (c == 0x7F) out.push_back(static_cast<char>(ZRUB0));
        else out.push_back(static_cast<char>(c ^ 0x40));
        last_ = c;
        i = j + 1;
    }
}

std::string HexHeader(const xZmodemHeader& h) {
    unsigned char raw[7] = {h.type, h.bytes[0], h.bytes[1], h.bytes[2], h.bytes[3], 0, 0};
    // The CRC covers the type and the four position bytes, and goes out high byte first.
    const uint16_t crc = Crc16(raw, 5);
    raw[5] = static_cast<unsigned char>(crc >> 8);
    raw[6] = static_cast<unsigned char>(crc);
    // Two literals, because "\x18B" in one piece would be read as a single hex escape with the
    // digits 18B.
    std::string out = "**\x18" "B";
    for (unsigned char b : raw) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
    }
    out += "\r\x8A";
    // Every hex header but the last words of a transfer ends with XON, in case the line stopped.
    if (h.type != ZFIN && h.type != ZACK) out.push_back('\x11');
    return out;
}

// The type, the position bytes and the CRC all go through the escaper, so the length on the wire
// varies; unescaped it is 7 bytes with CRC-16 and 9 with CRC-32. CRC-16 goes high byte first,
// CRC-32 low byte first, and finishBinary() reads them in the same orders.
std::string BinaryHeader(const xZmodemHeader& h, bool crc32, xZmodemEscaper& escaper) {
    unsigned char raw[9] = {h.type, h.bytes[0], h.bytes[1], h.bytes[2], h.bytes[3]};
    std::size_t n = 5;
    if (crc32) {
        const uint32_t crc = Crc32(raw, 5);
        for (int i = 0; i < 4; ++i) raw[n++] = static_cast<unsigned char>(crc >> (8 * i));
    } else {
        const uint16_t crc = Crc16(raw, 5);
        raw[n++] = static_cast<unsigned char>(crc >> 8);
        raw[n++] = static_cast<unsigned char>(crc);
    }
    std::string out = "*\x18";
    out.push_back(static_cast<char>(crc32 ? ZBIN32 : ZBIN));
    escaper.append(out, raw, n);
    return out;
}

void AppendSubpacket(std::string& out, const unsigned char* data, std::size_t size, unsigned char end,
                     bool crc32, xZmodemEscaper& escaper) {
    escaper.append(out, data, size);
    // The end code must go out raw behind its ZDLE: that pair is how the receiver tells the end
    // from data. The CRC covers the data as it was before escaping plus the end code, but not the
    // ZDLE.
    out.push_back(static_cast<char>(ZDLE));
    out.push_back(static_cast<char>(end));
    unsigned char raw[4];
    std::size_t n = 0;
    if (crc32) {
        uint32_t crc = Crc32Update(data, size, 0xFFFFFFFFu);
        crc = ~Crc32Update(&end, 1, crc);
        for (int i = 0; i < 4; ++i) raw[n++] = static_cast<unsigned char>(crc >> (8 * i));
    } else {
        const uint16_t crc = Crc16(&end, 1, Crc16(data, size));
        raw[n++] = static_cast<unsigned char>(crc >> 8);
        raw[n++] = static_cast<unsigned char>(crc);
    }
    escaper.append(out, raw, n);
    if (end == ZCRCW) out.push_back('\x11');
}

// ---------------------------------------------------------------------------------------------
// Receiving

// -1: the byte was used (an escape begins, or flow control was dropped); -2: a damaged escape.
static int Unescape(unsigned char c, bool& escaped) {
    // The flag is cleared before the byte is judged, so a damaged escape does not spill into what
    // follows. A valid one has bit 0x40 set and 0x20 clear, and flipping 0x40 restores the byte:
    // 0x51 gives 0x11, 0xD1 gives 0x91.
    if (escaped) {
        escaped = false;
        if (c == ZRUB0) return 0x7F;
        if (c == ZRUB1) return 0xFF;
        if ((c & 0x60) == 0x40) return c ^ 0x40;
        return -2;
    }
    if (c == ZDLE) {
        escaped = true;
        return -1;
    }
    if (IsFlowControl(c)) return -1;
    return c;
}

std::size_t xZmodemDecoder::feed(const unsigned char* data, std::size_t size) {
    // Each call reports at most one event and returns the bytes used up to it, so the caller must
    // handle the event and call again with the rest. State, counters and a pending escape live in
    // members, so a frame may be cut anywhere between calls.
    event_ = Event::None;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        // Five CAN in a row end the transfer, wherever they come (an escape never doubles CAN).
        if (c == ZDLE) {
            if (++cans_ >= 5) {
                cans_ = 0;
                state_ = State::Idle;
                event_ = Event::Cancelled;
                return i + 1;
            }
        } else {
            cans_ = 0;
        }
        if (clearData_) {
            // The subpacket before this one has been taken by now.
            clearData_ = false;
            data_.clear();
        }
        switch (state_) {
            case State::Idle:
                if (c == ZPAD) state_ = State::Pad;
                break;
            case State::Pad:
                if (c == ZDLE) state_ = State::PadDle;
                else if (c != ZPAD) state_ = State::Idle;
                break;
            case State::PadDle:
                if (c == ZHEX) {
                    state_ = State::Hex;
                    hex_.clear();
                } else if (c == ZBIN || c == ZBIN32) {
                    state_ = State::Bin;
                    crc32_ = c == ZBIN32;
                    binCount_ = 0;
                    escaped_ = false;
                } else {
                    state_ = State::Idle;
                }
                break;
            case State::Hex:
                if (HexValue(c) < 0) {
                    state_ = State::Idle;
                    event_ = Event::BadHeader;
                    return i + 1;
                }
                hex_.push_back(static_cast<char>(c));
                if (hex_.size() == 14) {
                    finishHex();
                    return i + 1;
                }
                break;
            case State::Bin: {
                // escaped_ stays set here. Given to Unescape(), the second CAN would count as a
                // damaged escape and raise BadHeader before the fifth could report the cancel.
                if (c == ZDLE && escaped_) break;  // a run of CAN: counted above
                const int v = Unescape(c, escaped_);
                if (v == -1) break;
                if (v == -2) {
                    state_ = State::Idle;
                    event_ = Event::BadHeader;
                    return i + 1;
                }
                bin_[binCount_++] = static_cast<unsigned char>(v);
                // Five header bytes plus a CRC of four or two, counted after unescaping.
                if (binCount_ == (crc32_ ? 9u : 7u)) {
                    finishBinary();
                    return i + 1;
                }
                break;
            }
            case State::Data: {
                if (!escaped_ && c != ZDLE && !IsFlowControl(c)) {
                    // A run of plain bytes goes in at once (none of them is a CAN, so the count of
                    // CANs in a row stays 0).
                    std::size_t j = i + 1;
                    while (j < size && data[j] != ZDLE && !IsFlowControl(data[j])) ++j;
                    // A run that would pass the limit is not taken whole: it falls through to the
                    // single-byte path, which fills data_ up to kMaxSubpacket and reports BadData
                    // on the next byte.
                    if (data_.size() + (j - i) <= kMaxSubpacket) {
                        data_.append(reinterpret_cast<const char*>(data + i), j - i);
                        // The loop's own ++i then moves on to j, the first byte not taken.
                        i = j - 1;
                        break;
                    }
                }
                // Tested before Unescape(), which would reject the end codes as damaged escapes,
                // and before the size check, so a subpacket of exactly kMaxSubpacket bytes is
                // still accepted.
                if (escaped_ && c >= ZCRCE && c <= ZCRCW) {
                    escaped_ = false;
                    end_ = c;
                    state_ = State::DataCrc;
                    crcCount_ = 0;
                    break;
                }
                if (c == ZDLE && escaped_) break;
                const int v = Unescape(c, escaped_);
                if (v == -1) break;
                if (v == -2 || data_.size() >= kMaxSubpacket) {
                    state_ = State::Idle;
                    event_ = Event::BadData;
                    return i + 1;
                }
                data_.push_back(static_cast<char>(v));
                break;
            }
            case State::DataCrc: {
                // CRC bytes are escaped like data, so they are unescaped before being counted.
                if (c == ZDLE && escaped_) break;
                const int v = Unescape(c, escaped_);
                if (v == -1) break;
                if (v == -2) {
                    state_ = State::Idle;
                    event_ = Event::BadData;
                    return i + 1;
                }
                crc_[crcCount_++] = static_cast<unsigned char>(v);
                if (crcCount_ == (crc32_ ? 4u : 2u)) {
                    finishData();
                    return i + 1;
                }
                break;
            }
        }
    }
    return size;
}

void xZmodemDecoder::finishHex() {
    unsigned char raw[7];
    // feed() let only hex digits into hex_, so HexValue() cannot give -1 here.
    for (int i = 0; i < 7; ++i) raw[i] = static_cast<unsigned char>(HexValue(hex_[2 * i]) << 4 | HexValue(hex_[2 * i + 1]));
    state_ = State::Idle;
    // Subpackets after a hex header carry CRC-16, even when an earlier binary header had chosen
    // CRC-32.
    crc32_ = false;
    hexHeader_ = true;
    // On a mismatch header_ keeps the previous header, so it is to be read only after
    // Event::Header.
    if (Crc16(raw, 5) != (raw[5] << 8 | raw[6])) {
        event_ = Event::BadHeader;
        return;
    }
    header_.type = raw[0];
    for (int i = 0; i < 4; ++i) header_.bytes[i] = raw[1 + i];
    event_ = Event::Header;
}

void xZmodemDecoder::finishBinary() {
    state_ = State::Idle;
    hexHeader_ = false;
    bool ok;
    if (crc32_) {
        // The top byte is widened first because shifting a value of 0x80 or more left by 24 does
        // not fit a signed int.
        const uint32_t got = bin_[5] | bin_[6] << 8 | bin_[7] << 16 | static_cast<uint32_t>(bin_[8]) << 24;
        ok = Crc32(bin_.data(), 5) == got;
    } else {
        ok = Crc16(bin_.data(), 5) == (bin_[5] << 8 | bin_[6]);
    }
    if (!ok) {
        event_ = Event::BadHeader;
        return;
    }
    header_.type = bin_[0];
    for (int i = 0; i < 4; ++i) header_.bytes[i] = bin_[1 + i];
    event_ = Event::Header;
}

void xZmodemDecoder::finishData() {
    const auto* d = reinterpret_cast<const unsigned char*>(data_.data());
    bool ok;
    if (crc32_) {
        // Mirrors AppendSubpacket: one running CRC over the data and then the end code,
        // complemented once at the end.
        uint32_t crc = Crc32Update(d, data_.size(), 0xFFFFFFFFu);
        crc = ~Crc32Update(&end_, 1, crc);
        ok = crc == (crc_[0] | crc_[1] << 8 | crc_[2] << 16 | static_cast<uint32_t>(crc_[3]) << 24);
    } else {
        ok = Crc16(&end_, 1, Crc16(d, data_.size())) == (crc_[0] << 8 | crc_[1]);
    }
    // A subpacket that ends the frame is followed by a header; one that does not, by more data.
    state_ = ok && (end_ == ZCRCG || end_ == ZCRCQ) ? State::Data : State::Idle;
    // data_ is kept for the caller to read after this event; the next byte fed clears it, so it
    // must be taken before feed() gets more.
    clearData_ = true;
    event_ = ok ? Event::Data : Event::BadData;
}

// ---------------------------------------------------------------------------------------------
// Detection

xZmodemDetector::Start xZmodemDetector::scan(std::string_view data, std::string& shown, std::string& rest) {
    // Looks for the first four characters of a hex header behind its pads. Bytes kept from the
    // last read are put in front of this one, so "abc**" ZDLE "B" shows "abc" and holds the rest,
    // and a following "00" completes the match.
    std::string buffer;
    std::string_view b = data;
    if (!held_.empty()) {
        buffer = held_;
        buffer.append(data);
        held_.clear();
        b = buffer;
    }
    static constexpr char kTail[] = {'B', '0'};
    std::size_t from = 0;
    for (;;) {
        const std::size_t p = b.find(static_cast<char>(ZDLE), from);
        if (p == std::string_view::npos) {
            shown.append(b);
            return Start::None;
        }
        // ZDLE 'B' '0' then '0' or '1'.
        std::size_t k = 1;
        bool broken = false;
        for (; k < 4 && p + k < b.size(); ++k) {
            const char c = b[p + k];
            // The bytes at 1 and 2 must be 'B' and '0'; the one at 3 is the low digit of the
            // header type, where only 0 and 1 start a transfer.
            if (k < 3 ? c != kTail[k - 1] : (c != '0' && c != '1')) {
                broken = true;
                break;
            }
        }
        if (broken) {
            // Nothing has gone to `shown` yet, so a false match loses no bytes: they go out with
            // the text around them later.
            from = p + 1;
            continue;
        }
        // The pads before ZDLE belong to the transfer.
        std::size_t start = p;
        while (start > 0 && b[start - 1] == '*') --start;
        if (k < 4) {  // cut by the end of the read
            // Only a CAN behind pads waits for the next read: a lone one (Telnet's option 24,
            // terminal type, ends "IAC DO TTYPE") is shown at once.
            if (start == p) {
                from = p + 1;
                continue;
            }
            shown.append(b.substr(0, start));
            held_.assign(b.substr(start));
            return Start::None;
        }
        shown.append(b.substr(0, start));
        // The decoder leaves its idle state only on a pad, so without this one it would miss the
        // header.
        if (start == p) rest.push_back('*');  // its pads came in an earlier read
        rest.append(b.substr(start));
        // Type 00 (ZRQINIT) comes from a peer that wants to send, so this side receives; type 01
        // (ZRINIT) comes from one ready to receive, so this side sends.
        return b[p + 3] == '0' ? Start::Receive : Start::Send;
    }
}

}  // namespace zm
