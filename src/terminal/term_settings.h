// The session options the screen and the parser read.
//
// xTermSettings is a plain copy of the settings a terminal needs, filled by the session window
// from the settings getters when a session starts and refreshed when options change (the double-
// byte qualifier, the ANSI-colour switch and the real-time trigger switch before every received
// chunk). Each field starts at the option's built-in default, so a default-constructed value is a
// working 80 x 24 terminal. The screen keeps its own copy (xTermScreen::applySettings); the parser
// reads the screen's copy. Colours are texts of six hexadecimal digits RRGGBB ("0" is black), the
// form the settings hand out; they are converted to RGB values when used.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/term_options.h"

struct xTermSettings {
    // Screen size in cells, "会话配置/选项/屏幕/宽度" (32..500) and ".../高度" (10..300).
    int cols = 80;
    int rows = 24;
    // Double-byte qualifier Q, "会话配置/选项/双字节限定符": a character whose 16-bit code is greater
    // than Q is two cells wide. The built-in default depends on the peer encoding, see
    // DefaultDoubleByteQualifier.
    int doubleByteQualifier = 255;
    // "会话配置/选项/屏幕/本地换行": text wraps at the right margin.
    bool localWrap = true;
    // Default colours, "会话配置/选项/前景颜色" and ".../背景颜色".
    std::u16string foreground = u"ffffff";
    std::u16string background = u"0";
    // "会话配置/选项/ANSI颜色/启用" and the table A0..AF; an empty entry counts as a missing key.
    bool ansiColoursEnabled = true;
    std::array<std::u16string, 16> ansiColours = {
        u"000000", u"a00000", u"00a000", u"a0a000", u"2020ff", u"a000a0", u"00a0a0", u"c0c0c0",
        u"303030", u"ff0000", u"00ff00", u"ffff00", u"8080ff", u"ff00ff", u"00ffff", u"ffffff"};
    // Display cache limit L, "会话配置/选项/显示缓存" (100..300000).
    int cacheLimit = 2000;
    // "会话配置/连接配置/仿真模式", trimmed and lower-cased ("xterm" when unset).
    std::u16string emulation = u"xterm";
    // "会话配置/选项/屏幕/协商": report the real size in the Telnet window-size answer.
    bool sizeNegotiation = true;
    // "会话配置/脚本/启用行接收数据时实时触发": offer every piece of written text to the triggers.
    bool realTimeTriggers = false;
};

// Q by the peer encoding: 19967 for UTF-8 (ignoring case), otherwise 255.
inline int DefaultDoubleByteQualifier(std::u16string_view encoding) {
    static constexpr char16_t utf8[] = u"UTF-8";
    if (encoding.size() != 5) return 255;
    for (std::size_t i = 0; i < 5; ++i) {
        char16_t c = encoding[i];
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        if (c != utf8[i]) return 255;
    }
    return 19967;
}

// A colour text to 0xRRGGBB: the leading hexadecimal digits (blanks skipped), the low 24 bits of
// their value; a text without digits is black.
inline std::uint32_t ParseColourText(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    std::uint32_t v = 0;
    for (; i < text.size(); ++i) {
        char16_t c = text[i];
        int d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else break;
        v = ((v << 4) | std::uint32_t(d)) & 0xFFFFFFu;
    }
    return v;
}

// The terminal-type name reported in Telnet negotiation: "sco" for "sco", "ansi" for "scoansi"
// and "ansi", "xterm" for every other emulation.
inline std::string TermTypeName(std::u16string_view emulation) {
    if (emulation == u"sco") return "sco";
    if (emulation == u"scoansi" || emulation == u"ansi") return "ansi";
    return "xterm";
}
