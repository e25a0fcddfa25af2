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

// True when a converter for the code page can be opened on this machine.
bool CodePageSupported(unsigned codePage);

// The code page actually used for `codePage`: itself when supported, else the explicit fallback
// (936 for the Chinese family, 65001 otherwise). Callers never see a silent failure: the list of
// code pages that fall back is `UnsupportedCodePages()`.
unsigned EffectiveCodePage(unsigned codePage);
std::vector<unsigned> UnsupportedCodePages();

// Whole-text conversions. Bytes that do not decode become U+FFFD (one per bad byte); characters
// the code page cannot hold become '?'. Never throws.
std::u16string FromCodePage(unsigned codePage, std::string_view bytes);
std::string ToCodePage(unsigned codePage, std::u16string_view text);

// The file-text code page of session and configuration files.
constexpr unsigned kFileCodePage = 936;
inline std::u16string FromGbk(std::string_view bytes) { return FromCodePage(kFileCodePage, bytes); }
inline std::string ToGbk(std::u16string_view text) { return ToCodePage(kFileCodePage, text); }
