/*
 * Pins down how a peer's encoding name and line break setting turn into bytes and text. The first
 * tests resolve names to code pages and protocol defaults; the next ones decode, encode and log
 * through a codec built from such a name, including damaged input and missing converters. The last
 * two choose a line break mode and rewrite breaks with it. Inputs are mostly raw byte strings, so
 * the expectations do not depend on the codec's own encoder.
 */
#include "terminal/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "base/codepage.h"
#include "base/text.h"

namespace {

using namespace std::string_literals;

TEST(PeerEncodingName, IsTrimmedAndUpperCasedBeforeTheTableLookup) {
    struct Case {
        const char16_t* name;
        unsigned codePage;
    };
    // Blank and unknown names both end at 936, while DEFAULT follows DefaultCodePage() and so is
    // compared with that call instead of a fixed number.
    const Case cases[] = {
        {u"UTF-8", 65001},
        {u"utf-8", 65001},
        {u"  gb2312\t", 936},
        {u"GB2312", 936},
        {u"big5", 950},
        {u"Windows-1252", 1252},
        {u"DEFAULT", DefaultCodePage()},
        {u"default", DefaultCodePage()},
        {u"", 936},
        {u"   ", 936},
        {u"no-such-charset", 936},
        {u"默认", 936},
    };
    // Checks the free function and the codec's constructor with the same names, so the two cannot
    // drift apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.name));
        EXPECT_EQ(PeerCodePage(c.name), c.codePage);
        xPeerCodec codec(c.name);
        EXPECT_EQ(codec.codePage(), c.codePage);
    }
    EXPECT_EQ(U8(xPeerCodec(u" utf-8 ").encodingName()), "UTF-8");
    EXPECT_TRUE(xPeerCodec(u" utf-8 ").isUtf8());
    EXPECT_FALSE(xPeerCodec(u"UTF-7").isUtf8());
    EXPECT_FALSE(xPeerCodec().isUtf8());
    EXPECT_EQ(xPeerCodec().codePage(), 936u);
}

// The SSH names get UTF-8; the others get the name DEFAULT, which is resolved to a code page only
// later.
TEST(PeerEncodingName, BuiltInDefaultDependsOnTheProtocol) {
    EXPECT_EQ(U8(DefaultPeerEncoding(u"SSH")), "UTF-8");
    EXPECT_EQ(U8(DefaultPeerEncoding(u"SSH2")), "UTF-8");
    EXPECT_EQ(U8(DefaultPeerEncoding(u"Telnet")), "DEFAULT");
    EXPECT_EQ(U8(DefaultPeerEncoding(u"MUD")), "DEFAULT");
    EXPECT_EQ(U8(DefaultPeerEncoding(u"Serial")), "DEFAULT");
}

// The pair 88 D2 is the telling one: its lead byte lies below A1, where GB2312's two-byte range
// begins.
TEST(PeerCodec, DecodesWithTheCodePageOfItsName) {
    // "GB2312" is code page 936, so characters only GBK holds decode too.
    EXPECT_EQ(U8(xPeerCodec(u"gb2312").decode("\xD6\xD0\xCE\xC4\x88\xD2"s)), "中文堃");
    EXPECT_EQ(U8(xPeerCodec(u"unknown").decode("\xD6\xD0"s)), "中");
    EXPECT_EQ(U8(xPeerCodec(u"utf-8").decode("\xE4\xB8\xAD"s)), "中");
    EXPECT_EQ(U8(xPeerCodec(u"windows-1252").decode("caf\xE9"s)), "café");
}

TEST(PeerCodec, DamagedBytesBecomeReplacementCharacters) {
    const xPeerCodec utf8(u"UTF-8");
    // A run that ends inside a character is not held back: the codec has no memory.
    const std::u16string head = utf8.decode("a\xE4\xB8"s);
    // The number of replacement characters for the cut-off bytes is left open, but there must be
    // at least one, or the loop below would check nothing.
    EXPECT_EQ(head.substr(0, 1), u"a");
    ASSERT_GT(head.size(), 1u);
    for (char16_t c : head.substr(1)) EXPECT_EQ(c, u'\uFFFD');
    // The third byte of the same character, arriving in its own call, is damaged input too.
    EXPECT_EQ(utf8.decode("\xAD"s), u"\uFFFD");

    // The unknown name selects 936, where D6 is a lead byte; without its second byte it becomes a
    // single U+FFFD.
    const xPeerCodec gbk(u"GBK-unknown-name");
    EXPECT_EQ(gbk.decode("x\xD6"s), u"x\uFFFD");
}

TEST(PeerCodec, EncodesAndReplacesWhatTheEncodingCannotHold) {
    // The emoji takes two UTF-16 units but gives one "?", so replacement works by character. The
    // literal is split because "a" would otherwise extend the hex escape.
    EXPECT_EQ(xPeerCodec(u"GB2312").encode(u"中a😀"), "\xD6\xD0" "a?"s);
    EXPECT_EQ(xPeerCodec(u"UTF-8").encode(u"中a😀"), "\xE4\xB8\xAD" "a\xF0\x9F\x98\x80"s);
    EXPECT_EQ(xPeerCodec(u"UTF-8").encode(u""), "");
}

TEST(PeerCodec, SessionLogGetsReceivedBytesOrUtf8ForAUtf8Peer) {
    // A UTF-8 peer logs the decoded text encoded again: a bad byte appears as U+FFFD.
    const xPeerCodec utf8(u"utf-8");
    // FF never occurs in valid UTF-8, so one received byte grows to three in the log: EF BF BD.
    const std::string received = "a\xFF"s;
    EXPECT_EQ(utf8.logBytes(received, utf8.decode(received)), "a\xEF\xBF\xBD"s);
    // Any other peer logs the bytes exactly as received, damaged ones included.
    const xPeerCodec gbk(u"GB2312");
    const std::string gbkBytes = "\xD6\xD0\xFF"s;
    EXPECT_EQ(gbk.logBytes(gbkBytes, gbk.decode(gbkBytes)), gbkBytes);
}

TEST(PeerCodec, EncodingsWithoutAConverterNameTheFallback) {
    // The notice shows the name in upper case and the fallback, which is not the same for each
    // encoding: X-CP20001 gets GBK, the other three UTF-8.
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"x-mac-greek", "\n编码 X-MAC-GREEK 不可用，改用 UTF-8。\n"},
        {u"X-ISCII-DE", "\n编码 X-ISCII-DE 不可用，改用 UTF-8。\n"},
        {u"IBM00924", "\n编码 IBM00924 不可用，改用 UTF-8。\n"},
        {u"X-CP20001", "\n编码 X-CP20001 不可用，改用 GBK。\n"},
        {u"HZ-GB-2312", ""},
        {u"UTF-8", ""},
        {u"no-such-name", ""},  // an unknown name is GBK by rule, not a missing converter
    };
    for (const auto& [name, notice] : cases) EXPECT_EQ(U8(xPeerCodec(name).unavailableNotice()), notice) << U8(name);
    // Every row of the table without a converter has its notice; no other row has one.
    size_t noticed = 0;
    for (const xCharsetRow& row : CharsetTable()) {
        // A row without a name cannot be looked up by name; an empty one would simply resolve to
        // 936.
        if (row.name.empty()) continue;
        const bool notice = !xPeerCodec(U16(row.name)).unavailableNotice().empty();
        EXPECT_EQ(notice, !CodePageSupported(row.codePage)) << row.name;
        noticed += notice;
    }
    // The comparison above would still pass if the notices and CodePageSupported changed together;
    // this count would not. Adjust it when table rows or converters change.
    EXPECT_EQ(noticed, 25u);
}

// Unlike encoding names, these are case-sensitive: "crlf" is not recognised and takes the
// protocol's default, Lf for Telnet but CrLf for MUD.
TEST(LineBreakMode, ExactNamesElseTheProtocolDefault) {
    struct Case {
        const char16_t* value;
        const char16_t* protocol;
        xLineBreakMode mode;
    };
    const Case cases[] = {
        {u"CRLF", u"SSH2", xLineBreakMode::CrLf}, {u"CR", u"SSH2", xLineBreakMode::Cr},
        {u"LF", u"MUD", xLineBreakMode::Lf},      {u"", u"SSH2", xLineBreakMode::Lf},
        {u"", u"MUD", xLineBreakMode::CrLf},      {u"默认", u"Telnet", xLineBreakMode::Lf},
        {u"crlf", u"Telnet", xLineBreakMode::Lf}, {u"crlf", u"MUD", xLineBreakMode::CrLf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.value) + " / " + U8(c.protocol));
        EXPECT_EQ(ParseLineBreakMode(c.value, c.protocol), c.mode);
    }
}

TEST(LineBreakMode, RewritesEveryKindOfBreak) {
    struct Case {
        std::string in;
        std::string crlf, cr, lf;
    };
    // CR followed by LF counts as one break, other CRs and LFs as one each: "\r\r\n" is a lone CR
    // plus a pair, hence two breaks. The escape sequence row has no break and must pass unchanged;
    // its s suffix keeps the text after the NUL byte.
    const Case cases[] = {
        {"x\ny\r\nz\rw", "x\r\ny\r\nz\r\nw", "x\ry\rz\rw", "x\ny\nz\nw"},
        {"\r\n\r\n", "\r\n\r\n", "\r\r", "\n\n"},
        {"\n\r", "\r\n\r\n", "\r\r", "\n\n"},  // LF then CR are two breaks
        {"\r\r\n", "\r\n\r\n", "\r\r", "\n\n"},
        {"ab\r", "ab\r\n", "ab\r", "ab\n"},
        {"\x1b[A\t\x00z"s, "\x1b[A\t\x00z"s, "\x1b[A\t\x00z"s, "\x1b[A\t\x00z"s},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ConvertLineBreaks(c.in, xLineBreakMode::CrLf), c.crlf);
        EXPECT_EQ(ConvertLineBreaks(c.in, xLineBreakMode::Cr), c.cr);
        EXPECT_EQ(ConvertLineBreaks(c.in, xLineBreakMode::Lf), c.lf);
    }
}

}  // namespace
