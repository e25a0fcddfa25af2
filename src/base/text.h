// Text helpers for the 16-bit text the whole program works in.
//
// Inside the program text is std::u16string (counted in 16-bit units). These helpers cover the
// conversions to and from UTF-8 that are independent of any code page (source literals, file
// names on this platform, test output) and the small trimming and case rules the settings use.
// Code-page conversions by Windows code-page number live in codepage.h. Any thread may call these.
#pragma once

#include <string>
#include <string_view>

// UTF-8 <-> UTF-16. Ill-formed input becomes U+FFFD; never throws.
std::u16string U16(std::string_view utf8);
std::string U8(std::u16string_view text);

// Blanks, tabs, CR, LF, vertical tab and form feed at both ends are removed.
std::u16string Trim(std::u16string_view text);
std::string TrimBytes(std::string_view text);

// Latin letters a-z become A-Z (and full Latin-1 lower-case letters their upper-case form);
// everything else is left alone.
std::u16string UpperLatin(std::u16string_view text);
std::u16string LowerLatin(std::u16string_view text);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

// Replaces every occurrence of `from` by `to`; an empty `from` changes nothing.
std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to);

// Decimal reading as the settings do it: leading blanks skipped, optional sign, digits until the
// first non-digit; text that does not start with a number reads as 0. Clamped to the long long range.
long long ParseDecimal(std::u16string_view text);
std::u16string ToDecimal(long long value);
