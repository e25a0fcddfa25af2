// Character sets and code-page conversion.
//
// The character-set table names every encoding a setting may refer to ("会话配置/选项/对端编码"),
// with its Windows code-page number and a Chinese caption. Conversions between 16-bit text and a
// code page go through this module only, keyed by the Windows code-page number and carried out by
// iconv. The table is built on first use and read-only afterwards, so any thread may call these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct xCharsetRow {
    std::string name;         // key used in settings; empty for the end row
    unsigned codePage;        // Windows code-page number
    std::u16string caption;   // Chinese caption shown in encoding lists
};

// The 141 rows in their fixed order, followed by the end row (empty name, code page of DEFAULT).
const std::vector<xCharsetRow>& CharsetTable();

// Code page of the row whose name equals `name` exactly (case-sensitive), walking from the first
// row; the empty name or an unknown name gives 936.
unsigned LookupCodePage(std::string_view name);

// The code page that "DEFAULT" and the end row stand for on this platform: 65001 (UTF-8), the
// encoding of file names, the environment and terminals on Linux.
unsigned DefaultCodePage();

// The iconv converter name used for a code page, or empty when this build maps it to none.
std::string IconvNameForCodePage(unsigned codePage);

// True when the code page can be converted on this machine: by an iconv converter that opens, or
// by the converter of this module (HZ-GB-2312).
bool CodePageSupported(unsigned codePage);

// The code page actually used for `codePage`: itself when supported, else the explicit fallback
// (936 for the Chinese family, 65001 otherwise). Callers never see a silent failure: the list of
// code pages that fall back is `UnsupportedCodePages()`, and a terminal that meets one says so.
unsigned EffectiveCodePage(unsigned codePage);
std::vector<unsigned> UnsupportedCodePages();

// HZ-GB-2312, code page 52936: 7-bit text in which "~{" switches to GB mode and "~}" back to
// ASCII mode, "~~" stands for a tilde and "~" before a line feed is a line continuation (both
// vanish). In GB mode two bytes from 0x21 to 0x7E are one GB2312 character, each byte being the
// GB2312 (EUC) byte less 0x80. iconv has no converter for it; it is translated here.
constexpr unsigned kHzCodePage = 52936;

// Translates an HZ stream, piece by piece, into GB2312 bytes (EUC form, as code page 936 reads
// them). The mode lasts from one piece to the next, and a "~" or half a character at the end of a
// piece waits for the next one, so the pieces may be cut anywhere. Bytes that do not belong to HZ
// (controls in GB mode, bytes above 0x7F) pass unchanged; a GB-mode byte without its partner is
// given out alone, as a first byte without its second (one replacement character when decoded).
// No byte 0xFF is ever made, so nothing translated can pass for a Telnet IAC.
class xHzDecoder {
public:
    std::string translate(std::string_view hz);
    // The end of the stream: what waits is given out (a "~" as itself, half a character alone).
    std::string finish();
    // Back to ASCII mode with nothing waiting.
    void reset() { gb_ = false; held_ = -1; }
    bool gbMode() const { return gb_; }

private:
    void take(unsigned char b, std::string& out);
    bool gb_ = false;
    int held_ = -1;  // a waiting '~' or first byte of a GB-mode pair, or -1
};

// Whole-text conversions. Bytes that do not decode become U+FFFD (one per bad byte); characters
// the code page cannot hold become '?'. Never throws. An HZ text is decoded from ASCII mode and
// encoded to end in ASCII mode, so each call stands on its own.
std::u16string FromCodePage(unsigned codePage, std::string_view bytes);
std::string ToCodePage(unsigned codePage, std::u16string_view text);

// The file-text code page of session and configuration files.
constexpr unsigned kFileCodePage = 936;
inline std::u16string FromGbk(std::string_view bytes) { return FromCodePage(kFileCodePage, bytes); }
inline std::string ToGbk(std::u16string_view text) { return ToCodePage(kFileCodePage, text); }
