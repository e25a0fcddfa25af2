// The byte boundaries of a session window: the peer encoding and line-break conversion.
//
// Terminal data travels in the session's peer encoding ("会话配置/选项/对端编码"). Its name is
// trimmed and upper-cased and then looked up in the character-set table of codepage.h: an empty
// or unknown name means code page 936 (GBK), so "gb2312" and "GB2312" are one entry and both
// decode as GBK. xPeerCodec keeps the resolved name and code page and converts text runs both
// ways. It decodes each run on its own and holds nothing back: a run that ends in the middle of
// a multibyte character gives replacement characters. Keeping characters whole across reads is
// the job of the receive path, which cuts chunks at safe bytes before the runs are formed.
//
// Outgoing bytes may have their line breaks rewritten to the session's line-break mode
// ("会话配置/选项/键盘/回车").
//
// HZ-GB-2312 cannot be decoded run by run: its escapes switch between ASCII and GB2312 anywhere in
// the stream, even across reads, and its mode lasts until switched. The receive path therefore
// translates an HZ stream into GB2312 bytes, in stream order, before the parser sees it
// (xHzDecoder, codepage.h), and decodeReceived() reads the runs of that translated stream.
//
// An encoding without a converter falls back to GBK or UTF-8 (codepage.h); unavailableNotice()
// gives the line the terminal shows about it.
//
// An xPeerCodec is changed on the user-interface thread (session start, option change) while the
// receive path is not running; conversions keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/codepage.h"

// The peer-encoding name as the lookups use it: blanks trimmed, Latin letters upper-cased.
std::u16string NormalizeEncodingName(std::u16string_view name);
// Code page of a peer-encoding name after normalising it (936 for an empty or unknown name).
unsigned PeerCodePage(std::u16string_view name);
// The built-in peer encoding for a protocol: "UTF-8" for "SSH" and "SSH2", "DEFAULT" otherwise.
std::u16string DefaultPeerEncoding(std::u16string_view protocol);

class xPeerCodec {
public:
    xPeerCodec();  // starts with the empty name: code page 936
    explicit xPeerCodec(std::u16string_view encodingName);

    void setEncoding(std::u16string_view encodingName);
    const std::u16string& encodingName() const { return name_; }  // normalised
    unsigned codePage() const { return codePage_; }
    // True for the name "UTF-8"; the session log then receives text in UTF-8.
    bool isUtf8() const { return utf8_; }

    // Bytes of the peer encoding to 16-bit text; invalid bytes become U+FFFD.
    std::u16string decode(std::string_view bytes) const;
    // Whether received bytes are translated before the parser runs (HZ-GB-2312), and the decoding
    // of a text run of the received stream as the parser sees it (translated or not).
    bool translatesReceivedStream() const { return codePage_ == kHzCodePage; }
    std::u16string decodeReceived(std::string_view bytes) const;
    // Empty when the encoding converts as named; else the line the terminal shows once, saying
    // that the encoding is not available and which one is used instead.
    std::u16string unavailableNotice() const;
    // 16-bit text to bytes of the peer encoding; characters it cannot hold become '?'.
    std::string encode(std::u16string_view text) const;
    // What the session log receives for a decoded run: the bytes as received, or, for a UTF-8
    // peer, the decoded text encoded again in UTF-8 (so damaged bytes appear as U+FFFD), or, for
    // an HZ peer, the decoded text encoded again in HZ (each run ending in ASCII mode).
    std::string logBytes(std::string_view received, std::u16string_view decoded) const;

private:
    std::u16string name_;
    unsigned codePage_ = 936;
    bool utf8_ = false;
};

// ---- line breaks of outgoing bytes

enum class xLineBreakMode { CrLf, Cr, Lf };

// "CRLF", "CR" or "LF" exactly; any other text gives the protocol's default: CR LF for "MUD",
// LF for every other protocol.
xLineBreakMode ParseLineBreakMode(std::u16string_view value, std::u16string_view protocol);
xLineBreakMode DefaultLineBreakMode(std::u16string_view protocol);

// Rewrites every line break (CR LF, a lone CR, a lone LF) to the mode's break. Other bytes are
// untouched.
std::string ConvertLineBreaks(std::string_view bytes, xLineBreakMode mode);
