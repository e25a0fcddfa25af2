// Character-set table and code-page conversion on iconv.
//
// Rules kept here:
// - The table is a fixed list; lookups walk it from the first row and compare names exactly, so a
//   name that occurs twice (ISO-2022-JP, EUC-JP) always finds its first row.
// - Each Windows code page maps to at most one iconv converter name (kIconvNames). A code page
//   without a converter on this machine (nor one of this module) falls back explicitly: Chinese pages to 936, all others
//   to 65001. UnsupportedCodePages() lists them, so nothing falls back unnoticed.
// - Conversions never throw and never stop early: a byte that does not decode becomes one U+FFFD,
//   a character the target cannot hold becomes '?' (written through the converter, so EBCDIC and
//   shift-state encodings get their own '?'), and a lone surrogate is first taken as U+FFFD.
// - UTF-16LE/BE (1200/1201) are copied unit by unit, so even lone surrogates survive them.
// - HZ-GB-2312 (52936) is translated to and from GB2312 bytes here and converted as those.
// - Converters are opened per thread and kept in a thread_local cache; nothing is shared.
#include "base/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace {

constexpr unsigned kUtf8 = 65001;
constexpr unsigned kGbk = 936;
constexpr unsigned kUtf16Le = 1200;
constexpr unsigned kUtf16Be = 1201;
constexpr unsigned kGb2312 = 20936;  // GB2312 in its EUC form

const char16_t kDefaultCaption[] = u"当前应用显示使用的字符集";

struct RowData {
    const char* name;
    unsigned codePage;  // 0 for DEFAULT: DefaultCodePage()
    const char16_t* caption;
};

// The character-set table, in its fixed order.
constexpr RowData kRows[] = {
    {"UTF-8", 65001, u"Unicode (UTF-8)"},
    {"GB2312", 936, u"简体中文(GB2312)"},
    {"HZ-GB-2312", 52936, u"简体中文(HZ)"},
    {"GB18030", 54936, u"简体中文(GB18030)"},
    {"UTF-7", 65000, u"Unicode (UTF-7)"},
    {"DEFAULT", 0, kDefaultCaption},
    {"IBM037", 37, u"IBM EBCDIC (美国-加拿大)"},
    {"IBM437", 437, u"OEM 美国"},
    {"IBM500", 500, u"IBM EBCDIC (国际)"},
    {"ASMO-708", 708, u"阿拉伯字符(ASMO 708)"},
    {"DOS-720", 720, u"阿拉伯字符(DOS)"},
    {"IBM737", 737, u"希腊字符(DOS)"},
    {"IBM775", 775, u"波罗的海字符(DOS)"},
    {"IBM850", 850, u"西欧字符(DOS)"},
    {"IBM852", 852, u"中欧字符(DOS)"},
    {"IBM855", 855, u"OEM 西里尔语"},
    {"IBM857", 857, u"土耳其字符(DOS)"},
    {"IBM00858", 858, u"OEM 多语言拉丁语 I"},
    {"IBM860", 860, u"葡萄牙语(DOS)"},
    {"IBM861", 861, u"冰岛语(DOS)"},
    {"DOS-862", 862, u"希伯来字符(DOS)"},
    {"IBM863", 863, u"加拿大法语(DOS)"},
    {"IBM864", 864, u"阿拉伯字符(864)"},
    {"IBM865", 865, u"北欧字符(DOS)"},
    {"CP866", 866, u"西里尔字符(DOS)"},
    {"IBM869", 869, u"现代希腊字符(DOS)"},
    {"IBM870", 870, u"IBM EBCDIC (多语言拉丁语 2)"},
    {"WINDOWS-874", 874, u"泰语(Windows)"},
    {"CP875", 875, u"IBM EBCDIC (现代希腊语)"},
    {"SHIFT_JIS", 932, u"日语(Shift-JIS)"},
    {"KS_C_5601-1987", 949, u"韩语"},
    {"BIG5", 950, u"繁体中文(Big5)"},
    {"IBM1026", 1026, u"IBM EBCDIC (土耳其拉丁语 5)"},
    {"IBM01047", 1047, u"IBM 拉丁语 1"},
    {"IBM01140", 1140, u"IBM EBCDIC (美国-加拿大-欧洲)"},
    {"IBM01141", 1141, u"IBM EBCDIC (德国-欧洲)"},
    {"IBM01142", 1142, u"IBM EBCDIC (丹麦-挪威-欧洲)"},
    {"IBM01143", 1143, u"IBM EBCDIC (芬兰-瑞典-欧洲)"},
    {"IBM01144", 1144, u"IBM EBCDIC (意大利-欧洲)"},
    {"IBM01145", 1145, u"IBM EBCDIC (西班牙-欧洲)"},
    {"IBM01146", 1146, u"IBM EBCDIC (英国-欧洲)"},
    {"IBM01147", 1147, u"IBM EBCDIC (法国-欧洲)"},
    {"IBM01148", 1148, u"IBM EBCDIC (国际-欧洲)"},
    {"IBM01149", 1149, u"IBM EBCDIC (冰岛语-欧洲)"},
    {"UTF-16", 1200, u"Unicode"},
    {"UTF-16BE", 1201, u"Unicode (Big-Endian)"},
    {"WINDOWS-1250", 1250, u"中欧字符(Windows)"},
    {"WINDOWS-1251", 1251, u"西里尔字符(Windows)"},
    {"WINDOWS-1252", 1252, u"西欧字符(Windows)"},
    {"WINDOWS-1253", 1253, u"希腊字符(Windows)"},
    {"WINDOWS-1254", 1254, u"土耳其字符(Windows)"},
    {"WINDOWS-1255", 1255, u"希伯来字符(Windows)"},
    {"WINDOWS-1256", 1256, u"阿拉伯字符(Windows)"},
    {"WINDOWS-1257", 1257, u"波罗的海字符(Windows)"},
    {"WINDOWS-1258", 1258, u"越南字符(Windows)"},
    {"JOHAB", 1361, u"韩语(Johab)"},
    {"MACINTOSH", 10000, u"西欧字符(Mac)"},
    {"X-MAC-JAPANESE", 10001, u"日语(Mac)"},
    {"X-MAC-CHINESETRAD", 10002, u"繁体中文(Mac)"},
    {"X-MAC-KOREAN", 10003, u"韩语(Mac)"},
    {"X-MAC-ARABIC", 10004, u"阿拉伯字符(Mac)"},
    {"X-MAC-HEBREW", 10005, u"希伯来字符(Mac)"},
    {"X-MAC-GREEK", 10006, u"希腊字符(Mac)"},
    {"X-MAC-CYRILLIC", 10007, u"西里尔字符(Mac)"},
    {"X-MAC-CHINESESIMP", 10008, u"简体中文(Mac)"},
    {"X-MAC-ROMANIAN", 10010, u"罗马尼亚语(Mac)"},
    {"X-MAC-UKRAINIAN", 10017, u"西里尔字符(Mac 乌克兰语)"},
    {"X-MAC-THAI", 10021, u"泰语(Mac)"},
    {"X-MAC-CE", 10029, u"中欧字符(Mac)"},
    {"X-MAC-ICELANDIC", 10079, u"冰岛语(Mac)"},
    {"X-MAC-TURKISH", 10081, u"土耳其字符(Mac)"},
    {"X-MAC-CROATIAN", 10082, u"克罗地亚语(Mac)"},
    {"UTF-32", 12000, u"Unicode (UTF-32)"},
    {"UTF-32BE", 12001, u"Unicode (UTF-32 Big-Endian)"},
    {"X-CHINESE-CNS", 20000, u"繁体中文(CNS)"},
    {"X-CP20001", 20001, u"繁体中文(TCA)"},
    {"X-CHINESE-ETEN", 20002, u"繁体中文(Eten)"},
    {"X-CP20003", 20003, u"繁体中文(IBM5550)"},
    {"X-CP20004", 20004, u"繁体中文(TeleText)"},
    {"X-CP20005", 20005, u"繁体中文(Wang)"},
    {"X-IA5", 20105, u"西欧字符(IA5)"},
    {"X-IA5-GERMAN", 20106, u"德语(IA5)"},
    {"X-IA5-SWEDISH", 20107, u"瑞典语(IA5)"},
    {"X-IA5-NORWEGIAN", 20108, u"挪威语(IA5)"},
    {"US-ASCII", 20127, u"US-ASCII"},
    {"X-CP20261", 20261, u"T.61"},
    {"X-CP20269", 20269, u"ISO-6937"},
    {"IBM273", 20273, u"IBM EBCDIC (德国)"},
    {"IBM277", 20277, u"IBM EBCDIC (丹麦-挪威)"},
    {"IBM278", 20278, u"IBM EBCDIC (芬兰-瑞典)"},
    {"IBM280", 20280, u"IBM EBCDIC (意大利)"},
    {"IBM284", 20284, u"IBM EBCDIC (西班牙)"},
    {"IBM285", 20285, u"IBM EBCDIC (英国)"},
    {"IBM290", 20290, u"IBM EBCDIC (日语片假名)"},
    {"IBM297", 20297, u"IBM EBCDIC (法国)"},
    {"IBM420", 20420, u"IBM EBCDIC (阿拉伯语)"},
    {"IBM423", 20423, u"IBM EBCDIC (希腊语)"},
    {"IBM424", 20424, u"IBM EBCDIC (希伯来语)"},
    {"X-EBCDIC-KOREANEXTENDED", 20833, u"IBM EBCDIC (朝鲜语扩展)"},
    {"IBM-THAI", 20838, u"IBM EBCDIC (泰语)"},
    {"KOI8-R", 20866, u"西里尔字符(KOI8-R)"},
    {"IBM871", 20871, u"IBM EBCDIC (冰岛语)"},
    {"IBM880", 20880, u"IBM EBCDIC (西里尔俄语)"},
    {"IBM905", 20905, u"IBM EBCDIC (土耳其语)"},
    {"IBM00924", 20924, u"IBM 拉丁语 1 (欧元)"},
    {"EUC-JP", 20932, u"日语(JIS 0208-1990 和 0212-1990)"},
    {"X-CP20936", 20936, u"简体中文(GB2312-80)"},
    {"X-CP20949", 20949, u"韩语(Wansung)"},
    {"CP1025", 21025, u"IBM EBCDIC (西里尔塞尔维亚-保加利亚语)"},
    {"KOI8-U", 21866, u"西里尔字符(KOI8-U)"},
    {"ISO-8859-1", 28591, u"西欧字符(ISO)"},
    {"ISO-8859-2", 28592, u"中欧字符(ISO)"},
    {"ISO-8859-3", 28593, u"拉丁语 3 (ISO)"},
    {"ISO-8859-4", 28594, u"波罗的海字符(ISO)"},
    {"ISO-8859-5", 28595, u"西里尔字符(ISO)"},
    {"ISO-8859-6", 28596, u"阿拉伯字符(ISO)"},
    {"ISO-8859-7", 28597, u"希腊字符(ISO)"},
    {"ISO-8859-8", 28598, u"希伯来字符(ISO-Visual)"},
    {"ISO-8859-9", 28599, u"土耳其字符(ISO)"},
    {"ISO-8859-13", 28603, u"爱沙尼亚语(ISO)"},
    {"ISO-8859-15", 28605, u"拉丁语 9 (ISO)"},
    {"X-EUROPA", 29001, u"欧罗巴"},
    {"ISO-8859-8-I", 38598, u"希伯来字符(ISO-Logical)"},
    {"ISO-2022-JP", 50220, u"日语(JIS)"},
    {"CSISO2022JP", 50221, u"日语(JIS-允许 1 字节假名)"},
    {"ISO-2022-JP", 50222, u"日语(JIS-允许 1 字节假名 - SO/SI)"},
    {"ISO-2022-KR", 50225, u"韩语(ISO)"},
    {"X-CP50227", 50227, u"简体中文(ISO-2022)"},
    {"EUC-JP", 51932, u"日语(EUC)"},
    {"EUC-CN", 51936, u"简体中文(EUC)"},
    {"EUC-KR", 51949, u"韩语(EUC)"},
    {"X-ISCII-DE", 57002, u"ISCII 天城文"},
    {"X-ISCII-BE", 57003, u"ISCII 孟加拉语"},
    {"X-ISCII-TA", 57004, u"ISCII 泰米尔语"},
    {"X-ISCII-TE", 57005, u"ISCII 泰卢固语"},
    {"X-ISCII-AS", 57006, u"ISCII 阿萨姆语"},
    {"X-ISCII-OR", 57007, u"ISCII 奥里雅语"},
    {"X-ISCII-KA", 57008, u"ISCII 卡纳达语"},
    {"X-ISCII-MA", 57009, u"ISCII 马拉雅拉姆语"},
    {"X-ISCII-GU", 57010, u"ISCII 古吉拉特语"},
    {"X-ISCII-PA", 57011, u"ISCII 旁遮普语"},
};
static_assert(std::size(kRows) == 141);

struct IconvName {
    unsigned codePage;
    const char* name;
};

// Windows code page -> glibc iconv converter. Pages not listed have no converter here (DOS-720,
// several Mac pages, the old Taiwanese pages, Europa, IBM00924, ISCII). Where glibc has only a close
// relative, the relative is used and the difference is noted.
constexpr IconvName kIconvNames[] = {
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ASMO-708"},
    {737, "CP737"},
    {775, "IBM775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {869, "IBM869"},
    {870, "IBM870"},
    {874, "CP874"},
    {875, "IBM875"},
    {932, "CP932"},
    {936, "CP936"},  // GBK with the euro sign at 0x80, as Windows has it
    {949, "CP949"},
    {950, "CP950"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    // The Mac CJK pages are their base double-byte sets plus a few Apple single-byte symbols.
    {10001, "SHIFT_JIS"},
    {10002, "BIG5"},
    {10003, "EUC-KR"},
    {10007, "MAC-CYRILLIC"},
    {10008, "EUC-CN"},
    {10017, "MAC-UK"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20002, "CP950"},             // Big5 with the ETEN additions that Windows 950 took over
    {20105, "ISO_646.IRV:1991"},  // the 7-bit international reference version
    {20106, "ISO646-DE"},
    {20107, "ISO646-SE"},
    {20108, "ISO646-NO"},
    {20127, "ASCII"},
    {20261, "T.61-8BIT"},
    {20269, "ISO_6937"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20833, "IBM933"},   // its single-byte half is IBM833, the Korean extended EBCDIC
    {20838, "IBM1160"},  // IBM838 (Thai EBCDIC) plus the euro sign
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {20932, "EUC-JP"},
    {20936, "GB2312"},
    {20949, "EUC-KR"},
    {21025, "IBM1025"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},  // logical order is a matter of display, the bytes are the same
    {50220, "ISO-2022-JP"},
    // Single-byte katakana (ESC ( I) is allowed in 50221/50222; glibc's ISO-2022-JP-3 reads and
    // writes it and uses ESC $ B for everything in JIS X 0208.
    {50221, "ISO-2022-JP-3"},
    {50222, "ISO-2022-JP-3"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

// Chinese code pages, simplified and traditional; they fall back to 936 rather than 65001.
constexpr unsigned kChinesePages[] = {936,   950,   10002, 10008, 20000, 20001, 20002, 20003,
                                      20004, 20005, 20936, 50227, 51936, 52936, 54936};

bool IsChinese(unsigned codePage) {
    return std::find(std::begin(kChinesePages), std::end(kChinesePages), codePage) != std::end(kChinesePages);
}

const IconvName* FindIconvName(unsigned codePage) {
    // The receive path converts every text run, so the last page asked for is remembered.
    thread_local const IconvName* last = nullptr;
    if (last && last->codePage == codePage) return last;
    for (const IconvName& entry : kIconvNames) {
        if (entry.codePage == codePage) return last = &entry;
    }
    return nullptr;
}

// Code pages in which every byte below 0x80 is the ASCII character of that value, so ASCII text
// needs no converter. (Not EBCDIC, UTF-7, the ISO-2022 and HZ shift encodings, nor Shift-JIS and
// Johab, whose 0x5C and 0x7E differ.)
bool AsciiTransparent(unsigned cp) {
    switch (cp) {
        case 65001: case 936: case 54936: case 950: case 949: case 51936: case 51949: case 20936: case 20127:
        case 437: case 850: case 866: case 874:
        case 1250: case 1251: case 1252: case 1253: case 1254: case 1255: case 1256: case 1257: case 1258:
        case 20866: case 21866:
        case 28591: case 28592: case 28593: case 28594: case 28595: case 28596: case 28597: case 28598:
        case 28599: case 28603: case 28605:
            return true;
        default:
            return false;
    }
}

bool IsAscii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool CanOpen(const char* name) {
    iconv_t to = iconv_open(name, "UTF-16LE");
    if (to == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(to);
    iconv_t from = iconv_open("UTF-16LE", name);
    if (from == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(from);
    return true;
}

// Per-entry answer of CanOpen: 0 unknown, 1 yes, -1 no. Racing threads compute the same answer.
std::array<std::atomic<signed char>, std::size(kIconvNames)>& SupportCache() {
    static std::array<std::atomic<signed char>, std::size(kIconvNames)> cache{};
    return cache;
}

// Open converters of one thread, both directions, by iconv name.
class ConverterCache {
  public:
    ConverterCache() = default;
    ConverterCache(const ConverterCache&) = delete;
    ConverterCache& operator=(const ConverterCache&) = delete;
    ~ConverterCache() {
        for (Entry& e : entries_) {
            if (e.cd != kNone) iconv_close(e.cd);
        }
    }

    // The converter, reset to its initial shift state, or nullptr when it cannot be opened.
    iconv_t Get(const char* name, bool decode) {
        for (Entry& e : entries_) {
            if (e.name == name && e.decode == decode) return Reset(e.cd);
        }
        iconv_t cd = decode ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE");
        entries_.push_back({name, decode, cd});
        return Reset(cd);
    }

  private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
    struct Entry {
        const char* name;  // points into kIconvNames, compared by address
        bool decode;
        iconv_t cd;
    };
    static iconv_t Reset(iconv_t cd) {
        if (cd == kNone) return nullptr;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }
    std::vector<Entry> entries_;
};

iconv_t Converter(unsigned codePage, bool decode) {
    const IconvName* entry = FindIconvName(codePage);
    if (entry == nullptr) return nullptr;
    thread_local ConverterCache cache;
    return cache.Get(entry->name, decode);
}

bool IsHigh(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string out;
    out.reserve(bytes.size() / 2 + 1);
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        unsigned b0 = static_cast<unsigned char>(bytes[i]);
        unsigned b1 = static_cast<unsigned char>(bytes[i + 1]);
        out.push_back(static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0));
    }
    if (i < bytes.size()) out.push_back(u'\uFFFD');  // odd byte left over
    return out;
}

std::string EncodeUtf16(std::u16string_view text, bool bigEndian) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t u : text) {
        char lo = static_cast<char>(u & 0xFF);
        char hi = static_cast<char>(u >> 8);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    }
    return out;
}

void AppendUtf16Le(std::u16string& out, const char* bytes, size_t count) {
    for (size_t i = 0; i + 1 < count; i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
}

std::u16string Decode(iconv_t cd, std::string_view bytes) {
    std::u16string result;
    result.reserve(bytes.size());
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buffer[4096];
    for (;;) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        const bool flushing = inLeft == 0;
        size_t r =
            flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft) : iconv(cd, &in, &inLeft, &out, &outLeft);
        int err = errno;
        AppendUtf16Le(result, buffer, static_cast<size_t>(out - buffer));
        if (r != static_cast<size_t>(-1)) {
            if (flushing) break;
            continue;
        }
        if (err == E2BIG) continue;
        if (err == EILSEQ && !flushing) {
            // One replacement per byte that does not start a valid sequence; go on after it.
            result.push_back(u'\uFFFD');
            ++in;
            --inLeft;
            continue;
        }
        // An incomplete sequence at the end, or anything unexpected: every byte left is bad.
        result.append(inLeft, u'\uFFFD');
        inLeft = 0;
        if (flushing) break;
    }
    return result;
}

// Writes '?' through the converter (in its current shift state); returns the bytes written.
size_t WriteQuestionMark(iconv_t cd, char* out, size_t outLeft) {
    char question[2] = {'?', '\0'};
    char* in = question;
    size_t inLeft = sizeof question;
    char* start = out;
    iconv(cd, &in, &inLeft, &out, &outLeft);
    return static_cast<size_t>(out - start);
}

std::string Encode(iconv_t cd, std::u16string_view text) {
    // UTF-16LE input with lone surrogates taken as U+FFFD, so iconv sees only whole characters.
    std::string input;
    input.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        if (IsHigh(u) && i + 1 < text.size() && IsLow(text[i + 1])) {
            input.push_back(static_cast<char>(u & 0xFF));
            input.push_back(static_cast<char>(u >> 8));
            u = text[++i];
        } else if (IsHigh(u) || IsLow(u)) {
            u = u'\uFFFD';
        }
        input.push_back(static_cast<char>(u & 0xFF));
        input.push_back(static_cast<char>(u >> 8));
    }

    std::string result;
    result.reserve(text.size() * 2);
    char* in = input.data();
    size_t inLeft = input.size();
    char buffer[4096];
    for (;;) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        const bool flushing = inLeft == 0;
        size_t r =
            flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft) : iconv(cd, &in, &inLeft, &out, &outLeft);
        int err = errno;
        result.append(buffer, static_cast<size_t>(out - buffer));
        if (r != static_cast<size_t>(-1)) {
            if (flushing) break;
            continue;
        }
        if (err == E2BIG) continue;
        if (err == EILSEQ && !flushing && inLeft >= 2) {
            // A character the target cannot hold: skip it whole (a pair counts as one) and write '?'.
            char16_t u = static_cast<char16_t>(static_cast<unsigned char>(in[0]) |
                                               (static_cast<unsigned char>(in[1]) << 8));
            size_t skip = (IsHigh(u) && inLeft >= 4) ? 4 : 2;
            in += skip;
            inLeft -= skip;
            size_t written = WriteQuestionMark(cd, buffer, sizeof buffer);
            result.append(buffer, written);
            continue;
        }
        // Anything else (not expected with whole characters): stop with what was converted.
        inLeft = 0;
        if (flushing) break;
    }
    return result;
}

// Text to HZ: GB2312 characters in GB mode, everything else in ASCII mode with "~" doubled; the
// text ends in ASCII mode.
std::string EncodeHz(std::u16string_view text) {
    const std::string gb = ToCodePage(kGb2312, text);
    std::string out;
    out.reserve(gb.size() + 8);
    bool gbMode = false;
    for (size_t i = 0; i < gb.size(); ++i) {
        const auto b = static_cast<unsigned char>(gb[i]);
        if (b >= 0x80 && i + 1 < gb.size()) {
            if (!gbMode) out += "~{";
            gbMode = true;
            out.push_back(static_cast<char>(b & 0x7F));
            out.push_back(static_cast<char>(gb[++i] & 0x7F));
            continue;
        }
        if (gbMode) out += "~}";
        gbMode = false;
        if (b == '~') out += "~~";
        else out.push_back(static_cast<char>(b));
    }
    if (gbMode) out += "~}";
    return out;
}

}  // namespace

// ---- HZ-GB-2312 ---------------------------------------------------------------------------------

void xHzDecoder::take(unsigned char b, std::string& out) {
    if (held_ == '~') {
        held_ = -1;
        switch (b) {
            case '{': gb_ = true; return;
            case '}': gb_ = false; return;
            case '~': out.push_back('~'); return;
            case '\n': return;  // line continuation
            default: out.push_back('~'); break;  // no escape: the tilde stays and b goes on
        }
    } else if (held_ >= 0) {
        const int lead = held_;
        held_ = -1;
        if (b >= 0x21 && b <= 0x7E) {
            out.push_back(static_cast<char>(lead | 0x80));
            out.push_back(static_cast<char>(b | 0x80));
            return;
        }
        out.push_back(static_cast<char>(lead | 0x80));  // half a character: decodes as one U+FFFD
    }
    // In GB mode "~" cannot start a character (no GB2312 first byte is 0xFE), so it is an escape.
    if (b == '~') held_ = '~';
    else if (gb_ && b >= 0x21 && b <= 0x7E) held_ = b;
    else out.push_back(static_cast<char>(b));
}

std::string xHzDecoder::translate(std::string_view hz) {
    std::string out;
    out.reserve(hz.size() + 1);
    for (char c : hz) take(static_cast<unsigned char>(c), out);
    return out;
}

std::string xHzDecoder::finish() {
    std::string out;
    if (held_ == '~') out.push_back('~');
    else if (held_ >= 0) out.push_back(static_cast<char>(held_ | 0x80));
    held_ = -1;
    return out;
}

// ---- Table and conversions ----------------------------------------------------------------------

const std::vector<xCharsetRow>& CharsetTable() {
    static const std::vector<xCharsetRow> table = [] {
        std::vector<xCharsetRow> rows;
        rows.reserve(std::size(kRows) + 1);
        for (const RowData& data : kRows) {
            rows.push_back({data.name, data.codePage == 0 ? DefaultCodePage() : data.codePage, data.caption});
        }
        rows.push_back({std::string(), DefaultCodePage(), kDefaultCaption});
        return rows;
    }();
    return table;
}

unsigned LookupCodePage(std::string_view name) {
    if (name.empty()) return kGbk;
    for (const xCharsetRow& row : CharsetTable()) {
        if (row.name == name) return row.codePage;
    }
    return kGbk;
}

unsigned DefaultCodePage() {
    return kUtf8;
}

std::string IconvNameForCodePage(unsigned codePage) {
    const IconvName* entry = FindIconvName(codePage);
    return entry != nullptr ? std::string(entry->name) : std::string();
}

bool CodePageSupported(unsigned codePage) {
    if (codePage == kHzCodePage) return CodePageSupported(kGb2312);
    const IconvName* entry = FindIconvName(codePage);
    if (entry == nullptr) return false;
    std::atomic<signed char>& known = SupportCache()[static_cast<size_t>(entry - kIconvNames)];
    signed char state = known.load(std::memory_order_relaxed);
    if (state == 0) {
        state = CanOpen(entry->name) ? 1 : -1;
        known.store(state, std::memory_order_relaxed);
    }
    return state > 0;
}

unsigned EffectiveCodePage(unsigned codePage) {
    if (CodePageSupported(codePage)) return codePage;
    if (IsChinese(codePage) && CodePageSupported(kGbk)) return kGbk;
    return kUtf8;
}

std::vector<unsigned> UnsupportedCodePages() {
    std::vector<unsigned> result;
    for (const xCharsetRow& row : CharsetTable()) {
        if (CodePageSupported(row.codePage)) continue;
        bool seen = false;
        for (unsigned cp : result) seen = seen || cp == row.codePage;
        if (!seen) result.push_back(row.codePage);
    }
    return result;
}

std::u16string FromCodePage(unsigned codePage, std::string_view bytes) {
    const unsigned cp = EffectiveCodePage(codePage);
    if (cp == kUtf16Le || cp == kUtf16Be) return DecodeUtf16(bytes, cp == kUtf16Be);
    if (bytes.empty()) return std::u16string();
    if (cp == kHzCodePage) {
        xHzDecoder hz;
        std::string gb = hz.translate(bytes);
        gb += hz.finish();
        return FromCodePage(kGbk, gb);
    }
    if (AsciiTransparent(cp) && IsAscii(bytes)) return std::u16string(bytes.begin(), bytes.end());
    iconv_t cd = Converter(cp, true);
    if (cd == nullptr) return U16(bytes);
    return Decode(cd, bytes);
}

std::string ToCodePage(unsigned codePage, std::u16string_view text) {
    const unsigned cp = EffectiveCodePage(codePage);
    if (cp == kUtf16Le || cp == kUtf16Be) return EncodeUtf16(text, cp == kUtf16Be);
    if (text.empty()) return std::string();
    if (cp == kHzCodePage) return EncodeHz(text);
    iconv_t cd = Converter(cp, false);
    if (cd == nullptr) return U8(text);
    return Encode(cd, text);
}
