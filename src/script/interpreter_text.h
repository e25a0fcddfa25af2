// Text helpers shared by the source files of the script interpreter (interpreter.cpp, statements.cpp,
// placeholders.cpp, expressions.cpp): blanks and trimming, the protection marks, the program-wide
// block references and the walk over a name's modifier chain. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/text.h"

namespace xScriptText {

// Protection marks for brackets inside values and for "\{" "\}" while blocks are cut. They are
// noncharacters, which never stand in text a user or a host writes.
constexpr char16_t kOpenMark = u'\uFDD0';
constexpr char16_t kCloseMark = u'\uFDD1';
constexpr char16_t kEscOpenMark = u'\uFDD2';
constexpr char16_t kEscCloseMark = u'\uFDD3';

inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\u3000'; }
inline bool IsBlankOrBreak(char16_t c) { return IsBlank(c) || c == u'\n' || c == u'\r'; }
inline bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

inline bool AllBlank(std::u16string_view t) {
    for (char16_t c : t)
        if (!IsBlankOrBreak(c)) return false;
    return true;
}

inline std::u16string StripLeading(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] <= 32 || t[i] == u'\u3000')) ++i;
    return std::u16string(t.substr(i));
}

inline std::u16string RemoveBlanks(std::u16string_view t) {
    std::u16string out;
    for (char16_t c : t)
        if (!IsBlank(c)) out += c;
    return out;
}

// Upper-cased with spaces (and U+3000) removed: the form of every name.
inline std::u16string NormaliseName(std::u16string_view t) { return UpperLatin(RemoveBlanks(t)); }

inline std::u16string TrimAll(std::u16string_view t) {
    std::size_t a = 0, b = t.size();
    while (a < b && (IsBlankOrBreak(t[a]) || t[a] == u'\v' || t[a] == u'\f')) ++a;
    while (b > a && (IsBlankOrBreak(t[b - 1]) || t[b - 1] == u'\v' || t[b - 1] == u'\f')) --b;
    return std::u16string(t.substr(a, b - a));
}

inline std::u16string Protect(std::u16string v) {
    for (auto& c : v) {
        if (c == u'[') c = kOpenMark;
        else if (c == u']') c = kCloseMark;
    }
    return v;
}

inline std::u16string Unprotect(std::u16string v) {
    for (auto& c : v) {
        if (c == kOpenMark) c = u'[';
        else if (c == kCloseMark) c = u']';
    }
    return v;
}

inline std::u16string RandomMarker(std::mt19937& gen) {
    std::uniform_int_distribution<int> d(100000, 999999);
    return u":" + ToDecimal(d(gen)) + ToDecimal(d(gen)) + u":";
}

// Program-wide block references: one marker per program run, one counter for every block.
inline const std::u16string& BlockMarker() {
    static const std::u16string marker = [] {
        std::random_device rd;
        std::mt19937 gen(rd());
        return RandomMarker(gen);
    }();
    return marker;
}
inline std::atomic<std::uint64_t> g_blockCounter{0};

// Walks the modifier chain "fn|fn:args|..." after the "@" of a name, in order.
template <class Apply>
void ForEachModifier(std::u16string_view mods, Apply apply) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = mods.find(u'|', start);
        const std::u16string_view m =
            mods.substr(start, bar == std::u16string_view::npos ? std::u16string_view::npos : bar - start);
        const std::size_t colon = m.find(u':');
        apply(m.substr(0, colon), colon == std::u16string_view::npos ? std::u16string_view() : m.substr(colon + 1));
        if (bar == std::u16string_view::npos) break;
        start = bar + 1;
    }
}

}  // namespace xScriptText
