/*
 * Converts text between UTF-8 and UTF-16, and trims, folds, searches and reads numbers in it
 * without consulting a locale. U16 and U8 put U+FFFD in place of what is malformed, so damaged
 * input does not survive a round trip through them. For file names, FileNameText can instead hold
 * a stray byte as a lone low surrogate, which IsRawByteUnit recognizes; NativeBytes turns such
 * units back into bytes, and DisplayName swaps them for U+FFFD. The functions keep no state
 * between calls.
 */
#include "base/text.h"

#include "base/file_names.h"

#include <climits>
#include <iterator>

// The lead byte gives the length and the top bits, and each continuation byte adds six more: E4 B8
// AD goes 4, 0x138, 0x4E2D. A fault costs one U+FFFD and one byte, so decoding resumes at the very
// next byte and E4 41 still yields the "A".
std::u16string U16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (i + len > n) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum is looked up by sequence length: C0 80 decodes to 0, below the 0x80 that two
        // bytes must reach, and is refused.
        if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into 0x3D and 0x200 and gives the pair D83D
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string U8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // The bound on i + 1 leaves a high surrogate at the end of the text to the next branch,
        // which encodes it as U+FFFD like any other unpaired half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {
template <typename Ch>
bool IsTrimSpace(Ch c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::u16string Trim(std::u16string_view t) {
    size_t b = 0, e = t.size();
    while (b < e && IsTrimSpace(t[b])) ++b;
    while (e > b && IsTrimSpace(t[e - 1])) --e;
    return std::u16string(t.substr(b, e - b));
}

std::string TrimBytes(std::string_view t) {
    size_t b = 0, e = t.size();
    while (b < e && IsTrimSpace(t[b])) ++b;
    while (e > b && IsTrimSpace(t[e - 1])) --e;
    return std::string(t.substr(b, e - b));
}

std::u16string UpperLatin(std::u16string_view t) {
    std::u16string out(t);
    for (auto& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - 32);
        } else if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
            // 0xF7 is the division sign, not a letter. 0xDF and 0xFF stay as they are, since their
            // capitals are not 32 below them.
            c = static_cast<char16_t>(c - 32);
        }
    }
    return out;
}

std::u16string LowerLatin(std::u16string_view t) {
    std::u16string out(t);
    for (auto& c : out) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c + 32);
        } else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
            c = static_cast<char16_t>(c + 32);
        }
    }
    return out;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    // Folding never changes the length, so texts of different sizes are told apart without making
    // copies. Letters outside Latin-1 must match exactly.
    return a.size() == b.size() && UpperLatin(a) == UpperLatin(b);
}

std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to) {
    // An empty `from` would be found at the same place again and again, and the loop below would
    // not end.
    if (from.empty()) return std::u16string(text);
    std::u16string out;
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(from, pos);
        if (hit == std::u16string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Continues after the match in the source, so inserted text is not searched again: "aa" to
        // "a" turns "aaaa" into "aa".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Reading stops at the first character that is not a digit, so "12ab" gives 12 and a text without
// digits gives 0. Too large a value is held at the limit of its sign.
long long ParseDecimal(std::u16string_view t) {
    size_t i = 0;
    while (i < t.size() && IsTrimSpace(t[i])) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) {
        neg = t[i] == u'-';
        ++i;
    }
    long long v = 0;
    bool overflow = false;
    for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
        int d = t[i] - u'0';
        // Tested before multiplying, since signed overflow is undefined. The magnitude of
        // LLONG_MIN trips this too, but with a minus sign the result is LLONG_MIN all the same.
        if (v > (LLONG_MAX - d) / 10) {
            overflow = true;
            break;
        }
        v = v * 10 + d;
    }
    if (overflow) return neg ? LLONG_MIN : LLONG_MAX;
    return neg ? -v : v;
}

std::u16string ToDecimal(long long value) {
    // The longest result, LLONG_MIN, takes 20 units: a sign and 19 digits. They are written from
    // the back, lowest digit first.
    char16_t digits[24];
    char16_t* end = digits + std::size(digits);
    char16_t* p = end;
    // Counted as unsigned, so that the most negative value has a magnitude too.
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = u'-';
    return std::u16string(p, end);
}

std::u16string FileNameText(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        const std::u16string one = len && i + len <= s.size() ? U16(s.substr(i, len)) : std::u16string(u"\uFFFD");
        // A genuine U+FFFD in the name, the bytes EF BF BD, decodes to the same unit and must not
        // be taken for a bad byte.
        const bool replacement = one.size() == 1 && one[0] == u'\uFFFD' && s.substr(i, len) != "\xEF\xBF\xBD";
        if (replacement) {
            // Byte 0xFF becomes 0xDCFF, a lone low surrogate that U16 never produces.
            out.push_back(static_cast<char16_t>(0xDC00 + c));
            ++i;
        } else {
            out += one;
            i += len;
        }
    }
    return out;
}

namespace {
bool IsRawByteUnit(std::u16string_view t, size_t i) {
    const char16_t u = t[i];
    if (u < 0xDC80 || u > 0xDCFF) return false;
    // U+10080 is the pair D800 DC80, whose second half lies in the raw range; the high surrogate
    // before it shows that it is ordinary text.
    return i == 0 || t[i - 1] < 0xD800 || t[i - 1] > 0xDBFF;  // not the second half of a pair
}
}  // namespace

bool HasRawBytes(std::u16string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
        if (IsRawByteUnit(t, i)) return true;
    }
    return false;
}

std::u16string DisplayName(std::u16string_view t) {
    std::u16string out(t);
    for (size_t i = 0; i < t.size(); ++i) {
        if (IsRawByteUnit(t, i)) out[i] = u'\uFFFD';
    }
    return out;
}

std::string NativeBytes(std::u16string_view t) {
    if (!HasRawBytes(t)) return U8(t);
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (!IsRawByteUnit(t, i)) continue;
        // The text between raw units is encoded in whole runs, so that surrogate pairs stay
        // together.
        out += U8(t.substr(start, i - start));
        out.push_back(static_cast<char>(t[i] - 0xDC00));
        start = i + 1;
    }
    out += U8(t.substr(start));
    return out;
}
