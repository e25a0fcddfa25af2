#include "base/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace {

using namespace std::string_literals;

// Test output: 16-bit text shown as UTF-8, bytes as hex.
std::string Show(std::u16string_view text) {
    return U8(text);
}
std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// ---- The table and lookups ------------------------------------------------------------------

TEST(CharsetTable, HasAllRowsThenTheEndRow) {
    const auto& table = CharsetTable();
    ASSERT_EQ(table.size(), 141u + 1u);

    struct Row {
        const char* name;
        unsigned codePage;
        const char16_t* caption;
    };
    const Row first[] = {
        {"UTF-8", 65001, u"Unicode (UTF-8)"},
        {"GB2312", 936, u"简体中文(GB2312)"},
        {"HZ-GB-2312", 52936, u"简体中文(HZ)"},
        {"GB18030", 54936, u"简体中文(GB18030)"},
        {"UTF-7", 65000, u"Unicode (UTF-7)"},
        {"DEFAULT", DefaultCodePage(), u"当前应用显示使用的字符集"},
        {"IBM037", 37, u"IBM EBCDIC (美国-加拿大)"},
        {"IBM437", 437, u"OEM 美国"},
    };
    for (size_t i = 0; i < std::size(first); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].name, first[i].name);
        EXPECT_EQ(table[i].codePage, first[i].codePage);
        EXPECT_EQ(Show(table[i].caption), Show(first[i].caption));
    }

    const xCharsetRow& end = table.back();
    EXPECT_EQ(end.name, "");
    EXPECT_EQ(end.codePage, DefaultCodePage());
    EXPECT_EQ(Show(end.caption), "当前应用显示使用的字符集");
    EXPECT_EQ(DefaultCodePage(), 65001u);

    // A few fixed points further down, and the last row before the end row.
    EXPECT_EQ(table[29].name, "SHIFT_JIS");
    EXPECT_EQ(table[31].name, "BIG5");
    EXPECT_EQ(table[140].name, "X-ISCII-PA");
    EXPECT_EQ(table[140].codePage, 57011u);

    // Every real row has a name and a caption; only the duplicated names occur twice.
    std::multiset<std::string> names;
    for (size_t i = 0; i + 1 < table.size(); ++i) {
        EXPECT_FALSE(table[i].name.empty()) << i;
        EXPECT_FALSE(table[i].caption.empty()) << table[i].name;
        names.insert(table[i].name);
    }
    for (const std::string& name : names) {
        size_t expected = (name == "ISO-2022-JP" || name == "EUC-JP") ? 2 : 1;
        EXPECT_EQ(names.count(name), expected) << name;
    }
}

TEST(CharsetTable, KnownCaptions) {
    const std::pair<const char*, const char16_t*> cases[] = {
        {"WINDOWS-1252", u"西欧字符(Windows)"}, {"BIG5", u"繁体中文(Big5)"},
        {"SHIFT_JIS", u"日语(Shift-JIS)"},      {"KS_C_5601-1987", u"韩语"},
        {"KOI8-R", u"西里尔字符(KOI8-R)"},
    };
    for (const auto& [name, caption] : cases) {
        auto it = std::find_if(CharsetTable().begin(), CharsetTable().end(),
                               [&](const xCharsetRow& row) { return row.name == name; });
        ASSERT_NE(it, CharsetTable().end()) << name;
        EXPECT_EQ(Show(it->caption), Show(caption)) << name;
    }
}

TEST(CharsetTable, LookupIsExactAndFindsTheFirstRow) {
    const std::pair<std::string_view, unsigned> cases[] = {
        {"UTF-8", 65001},
        {"utf-8", 936},  // case-sensitive: no row, hence 936
        {" UTF-8", 936},
        {"", 936},
        {"NO-SUCH-CHARSET", 936},
        {"GB2312", 936},
        {"DEFAULT", 65001},
        {"BIG5", 950},
        {"Big5", 936},
        {"ISO-2022-JP", 50220},  // not 50222
        {"EUC-JP", 20932},       // not 51932
        {"CSISO2022JP", 50221},
        {"X-ISCII-PA", 57011},
        {std::string_view("UTF-8\0", 6), 936},
    };
    for (const auto& [name, codePage] : cases) {
        EXPECT_EQ(LookupCodePage(name), codePage) << "'" << name << "'";
    }
}

// ---- Converter names and fallbacks ---------------------------------------------------------

TEST(CodePageNames, MapsWindowsNumbersToIconvNames) {
    const std::pair<unsigned, const char*> cases[] = {
        {936, "CP936"},        {54936, "GB18030"},
        {65001, "UTF-8"},      {1200, "UTF-16LE"},
        {1201, "UTF-16BE"},    {12000, "UTF-32LE"},
        {12001, "UTF-32BE"},   {20127, "ASCII"},
        {28591, "ISO-8859-1"}, {50220, "ISO-2022-JP"},
        {51936, "EUC-CN"},     {37, "IBM037"},
        {437, "IBM437"},       {20866, "KOI8-R"},
        {932, "CP932"},        {950, "CP950"},
        {949, "CP949"},        {1252, "CP1252"},
        {51932, "EUC-JP"},     {20932, "EUC-JP"},
        {65000, "UTF-7"},      {52936, ""},
        {57002, ""},           {0, ""},
        {12345, ""},
    };
    for (const auto& [codePage, name] : cases) {
        EXPECT_EQ(IconvNameForCodePage(codePage), name) << codePage;
    }
}

// The exact set of table code pages this machine (Debian 12, glibc iconv) cannot convert. A change
// here means the converter table or the C library changed: look at it before updating the list.
TEST(CodePageNames, UnsupportedPagesFallBackExplicitly) {
    const std::vector<unsigned> expected = {
        720,                                                                   // DOS Arabic
        10004, 10005, 10006, 10010, 10021, 10081, 10082,                       // Mac pages
        20000, 20001, 20003, 20004, 20005,                                     // old Taiwanese pages
        20924,                                                                 // IBM00924
        29001,                                                                 // Europa
        57002, 57003, 57004, 57005, 57006, 57007, 57008, 57009, 57010, 57011,  // ISCII
    };
    std::vector<unsigned> actual = UnsupportedCodePages();
    std::vector<unsigned> sortedActual = actual;
    std::vector<unsigned> sortedExpected = expected;
    std::sort(sortedActual.begin(), sortedActual.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedActual, sortedExpected);
    EXPECT_EQ(std::set<unsigned>(actual.begin(), actual.end()).size(), actual.size()) << "duplicates";

    const std::set<unsigned> chinese = {20000, 20001, 20003, 20004, 20005};
    for (unsigned cp : expected) {
        EXPECT_FALSE(CodePageSupported(cp)) << cp;
        EXPECT_EQ(EffectiveCodePage(cp), chinese.count(cp) ? 936u : 65001u) << cp;
    }
    EXPECT_EQ(EffectiveCodePage(4242), 65001u);
    EXPECT_EQ(EffectiveCodePage(0), 65001u);
    EXPECT_EQ(EffectiveCodePage(20936), 20936u);
    EXPECT_EQ(EffectiveCodePage(52936), 52936u);  // HZ has a converter of its own

    // A fallen-back page really converts as its fallback.
    EXPECT_EQ(Show(FromCodePage(20000, "\xBB\xE1\xBB\xB0")), "会话");
    EXPECT_EQ(Show(FromCodePage(57002, "\xE4\xBC\x9A")), "会");
    EXPECT_EQ(ToCodePage(4242, u"会"), "\xE4\xBC\x9A");
}

// Every row that has a converter turns "Hello" into the expected bytes and back.
TEST(CodePageNames, EverySupportedRowConverts) {
    const std::set<unsigned> ebcdic = {37,    500,   870,   875,   1026,  1047,  1140,  1141,
                                       1142,  1143,  1144,  1145,  1146,  1147,  1148,  1149,
                                       20273, 20277, 20278, 20280, 20284, 20285, 20297, 20420,
                                       20423, 20424, 20833, 20838, 20871, 20880, 20905, 21025};
    const std::vector<unsigned> unsupported = UnsupportedCodePages();
    for (const xCharsetRow& row : CharsetTable()) {
        if (std::find(unsupported.begin(), unsupported.end(), row.codePage) != unsupported.end()) {
            continue;
        }
        SCOPED_TRACE(row.name + " " + std::to_string(row.codePage));
        ASSERT_TRUE(CodePageSupported(row.codePage));
        EXPECT_EQ(EffectiveCodePage(row.codePage), row.codePage);

        std::u16string text = u"Hello";
        std::string bytes = "Hello";
        switch (row.codePage) {
            case 1200:
                bytes = std::string("H\0e\0l\0l\0o\0", 10);
                break;
            case 1201:
                bytes = std::string("\0H\0e\0l\0l\0o", 10);
                break;
            case 12000:
                bytes = std::string("H\0\0\0e\0\0\0l\0\0\0l\0\0\0o\0\0\0", 20);
                break;
            case 12001:
                bytes = std::string("\0\0\0H\0\0\0e\0\0\0l\0\0\0l\0\0\0o", 20);
                break;
            case 50225:
                bytes = "\x1B$)CHello";
                break;   // ISO-2022-KR starts with its header
            case 20290:  // Japanese katakana EBCDIC has no Latin lower case
                text = u"HELLO";
                bytes = "\xC8\xC5\xD3\xD3\xD6";
                break;
            default:
                if (ebcdic.count(row.codePage)) bytes = "\xC8\x85\x93\x93\x96";
        }
        EXPECT_EQ(Hex(ToCodePage(row.codePage, text)), Hex(bytes));
        EXPECT_EQ(Show(FromCodePage(row.codePage, bytes)), Show(text));
    }
}

// ---- Conversions ---------------------------------------------------------------------------

TEST(CodePageConversion, RoundTrips) {
    struct Case {
        unsigned codePage;
        const char16_t* text;
        std::string bytes;
    };
    const Case cases[] = {
        {936, u"会话配置/连接配置/IP",
         "\xBB\xE1\xBB\xB0\xC5\xE4\xD6\xC3/\xC1\xAC\xBD\xD3\xC5\xE4\xD6\xC3/IP"},
        {936, u"€", "\x80"},
        {65001, u"会话 €😀", "\xE4\xBC\x9A\xE8\xAF\x9D \xE2\x82\xAC\xF0\x9F\x98\x80"},
        {54936, u"𠀀¥会", "\x95\x32\x82\x36\x81\x30\x84\x36\xBB\xE1"},  // 4-byte forms
        {950, u"繁體中文", "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5"},
        {932, u"日本語ｶﾅ", "\x93\xFA\x96\x7B\x8C\xEA\xB6\xC5"},
        {949, u"한국어", "\xC7\xD1\xB1\xB9\xBE\xEE"},
        {51932, u"日本語", "\xC6\xFC\xCB\xDC\xB8\xEC"},
        {20866, u"Привет", "\xF0\xD2\xC9\xD7\xC5\xD4"},
        // Shift states: back to ASCII before the plain letters and again at the end.
        {50220, u"日本語abc", "\x1B$BF|K\\8l\x1B(Babc"},
        {50220, u"日本", "\x1B$BF|K\\\x1B(B"},
        {50221, u"ｶﾅ日", "\x1B(I6E\x1B$BF|\x1B(B"},
        {65000, u"日本", "+ZeVnLA-"},
        {1201, u"会😀", "\x4F\x1A\xD8\x3D\xDE\x00"s},
        {12000, u"😀", "\x00\xF6\x01\x00"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.codePage) + " " + Show(c.text));
        EXPECT_EQ(Hex(ToCodePage(c.codePage, c.text)), Hex(c.bytes));
        EXPECT_EQ(Show(FromCodePage(c.codePage, c.bytes)), Show(c.text));
    }
    EXPECT_EQ(Show(FromGbk(ToGbk(u"连接配置"))), "连接配置");
}

// HZ-GB-2312: "~{" and "~}" switch GB mode, "~~" is a tilde, "~" LF a line continuation; in GB
// mode two bytes 0x21-0x7E are one GB2312 character (会 is BB E1 in GB2312, ";a" in HZ).
TEST(CodePageConversion, HzGb2312) {
    struct Case {
        const char* name;
        std::string bytes;
        const char16_t* text;
        bool roundTrip;  // encoding the text gives the bytes back
    };
    const Case cases[] = {
        {"ASCII passes", "ls -l", u"ls -l", true},
        {"GB mode", "~{;a;0~}", u"会话", true},
        {"modes alternate", "a~{;a~}b~{;0~}", u"a会b话", true},
        {"a tilde is doubled", "~~a~~", u"~a~", true},
        {"a tilde beside Chinese", "~{;a~}~~~{;0~}", u"会~话", true},
        {"line continuation", "ab~\ncd", u"abcd", false},
        {"GB mode lasts over a line feed", "~{;a\n;0~}", u"会\n话", false},
        {"a trail byte may be a tilde", "~{0~~}", u"剥", true},  // B0 FE
        {"an unknown escape keeps its tilde", "a~xb", u"a~xb", false},
        {"half a character at the end", "~{;a;", u"会\uFFFD", false},
        {"half a character before a control", "~{;\r;a~}", u"\uFFFD\r会", false},
        {"a tilde at the end", "a~", u"a~", false},
        {"GB mode left open at the end", "~{;a", u"会", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Show(FromCodePage(52936, c.bytes)), Show(c.text));
        if (c.roundTrip) EXPECT_EQ(ToCodePage(52936, c.text), c.bytes);
    }
    // Characters GB2312 does not hold (GBK's 堃 included) become '?' in ASCII mode.
    EXPECT_EQ(ToCodePage(52936, u"会堃😀话"), "~{;a~}??~{;0~}");
    EXPECT_EQ(ToCodePage(52936, u"会\n"), "~{;a~}\n");
}

// The stream translation keeps its mode and a waiting byte between pieces cut anywhere.
TEST(CodePageConversion, HzStreamCutAnywhere) {
    const std::string stream = "a~{;a;0~}~~b~\nc~{;a\r~}~x~{0~~}";
    xHzDecoder whole;
    const std::string expected = whole.translate(stream) + whole.finish();
    EXPECT_EQ(Show(FromCodePage(936, expected)), Show(u"a会话~bc会\r~x剥"));
    for (size_t k = 0; k <= stream.size(); ++k) {
        SCOPED_TRACE(k);
        xHzDecoder d;
        std::string out = d.translate(stream.substr(0, k));
        out += d.translate(stream.substr(k));
        out += d.finish();
        EXPECT_EQ(Hex(out), Hex(expected));
    }
    xHzDecoder bytewise;
    std::string out;
    for (char c : stream) out += bytewise.translate(std::string_view(&c, 1));
    EXPECT_EQ(Hex(out + bytewise.finish()), Hex(expected));

    xHzDecoder d;
    d.translate("~{");
    EXPECT_TRUE(d.gbMode());
    d.reset();
    EXPECT_FALSE(d.gbMode());
    EXPECT_EQ(d.translate(";a"), ";a");
}

TEST(CodePageConversion, BadBytesBecomeOneReplacementEach) {
    struct Case {
        unsigned codePage;
        std::string bytes;
        const char16_t* text;
    };
    const Case cases[] = {
        {936, "\xBB\xE1\xBB", u"会\uFFFD"},  // half a character at the end
        {936, "\xBB", u"\uFFFD"},
        {936,
         "\xBB\x0A"
         "a",
         u"\uFFFD\na"},  // bad trail byte: the lead alone is bad
        {936,
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {65001, "a\xC3(b", u"a\uFFFD(b"},
        {65001, "\xE4\xBC", u"\uFFFD\uFFFD"},  // incomplete at the end: each byte
        {65001, "\xF0\x9F\x98\x80\x80", u"😀\uFFFD"},
        {54936, "\x81\x30\x81", u"\uFFFD\uFFFD\uFFFD"},  // truncated four-byte form
        {932, "\x93\xFA\x93", u"日\uFFFD"},
        {1200, "a\0b"s, u"a\uFFFD"},  // odd byte left over
        {20127, "a\x80z", u"a\uFFFDz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.codePage) + " " + Hex(c.bytes));
        EXPECT_EQ(Show(FromCodePage(c.codePage, c.bytes)), Show(c.text));
    }
}

TEST(CodePageConversion, UnrepresentableCharactersBecomeQuestionMarks) {
    struct Case {
        unsigned codePage;
        std::u16string text;
        std::string bytes;
    };
    const Case cases[] = {
        {936, u"a😀b", "a?b"},  // one '?' for the whole surrogate pair
        {936, u"会€😀😀", "\xBB\xE1\x80??"},
        {28591, u"€é", "?\xE9"},
        {20127, u"naïve", "na?ve"},
        {37, u"A€", "\xC1\x6F"},               // the code page's own '?'
        {50220, u"日€a", "\x1B$BF|\x1B(B?a"},  // '?' written in ASCII mode
        {932, u"会😀", "\x89\xEF?"},
        {65001,
         u"a\xD800"
         u"b",
         "a\xEF\xBF\xBD"
         "b"},  // lone surrogate: U+FFFD in UTF-8
        {65001, u"\xDC00", "\xEF\xBF\xBD"},
        {936, u"x\xD83D", "x?"},  // a high surrogate with nothing after it
        {1200,
         u"\xDC00"
         u"a",
         std::string("\x00\xDC"
                     "a\x00",
                     4)},  // UTF-16 keeps everything
        {1201, u"\xD800", std::string("\xD8\x00", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.codePage) + " " + Show(c.text));
        EXPECT_EQ(Hex(ToCodePage(c.codePage, c.text)), Hex(c.bytes));
    }
}

TEST(CodePageConversion, EmbeddedNulsAndEmptyInput) {
    const std::u16string text(u"a\0会\0\0b", 6);
    const std::u16string latin(u"a\0é\0\0b", 6);
    for (unsigned cp : {936u, 65001u, 54936u, 1200u, 1201u, 12000u, 50220u, 37u, 28591u}) {
        SCOPED_TRACE(cp);
        const std::u16string& sample = (cp == 37 || cp == 28591) ? latin : text;
        std::string bytes = ToCodePage(cp, sample);
        EXPECT_EQ(Show(FromCodePage(cp, bytes)), Show(sample));
        EXPECT_EQ(ToCodePage(cp, u""), "");
        EXPECT_EQ(FromCodePage(cp, ""), u"");
    }
    EXPECT_EQ(Hex(ToGbk(text)), "61 00 BB E1 00 00 62");
}

// Random bytes through every row: no crash, no hang, and decoding then encoding terminates with
// text whose length is bounded by the input.
TEST(CodePageConversion, ArbitraryInputNeverBreaksAConverter) {
    std::mt19937 random(20240601);
    for (const xCharsetRow& row : CharsetTable()) {
        SCOPED_TRACE(row.name);
        for (int round = 0; round < 4; ++round) {
            std::string bytes(1 + random() % 300, '\0');
            for (char& b : bytes) b = static_cast<char>(random());
            std::u16string text = FromCodePage(row.codePage, bytes);
            EXPECT_LE(text.size(), bytes.size() + 1);
            std::u16string units(1 + random() % 100, u'\0');
            for (char16_t& u : units) u = static_cast<char16_t>(random());
            ToCodePage(row.codePage, units);
            ToCodePage(row.codePage, text);
        }
    }
}

TEST(CodePageConversion, ThreadsConvertIndependently) {
    const std::u16string text = u"abc日本語";
    auto work = [&](unsigned cp, bool* ok) {
        const std::string bytes = ToCodePage(cp, text);
        for (int i = 0; i < 300; ++i) {
            // Stateful converters must start each call in their initial state.
            if (ToCodePage(cp, text) != bytes || FromCodePage(cp, bytes) != text) *ok = false;
            FromCodePage(cp, "\x1B$B");  // leaves a shift state behind in a reused converter
        }
    };
    const unsigned pages[] = {50221, 54936, 65001, 65000};
    bool ok[std::size(pages)] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(pages); ++i) threads.emplace_back(work, pages[i], &ok[i]);
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < std::size(pages); ++i) EXPECT_TRUE(ok[i]) << pages[i];
}

}  // namespace
