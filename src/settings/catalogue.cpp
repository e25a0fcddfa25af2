// The typed getters and setters of the settings catalogue.
//
// Every getter reads its own key first; a value that is empty or "默认" is unset and the chain is
// asked (session → global configuration → built-in defaults); when the whole chain is unset the
// getter's fixed default applies. Fixed defaults that depend on the protocol use the protocol of
// the object asked, so a MUD session gets MUD defaults even where the global configuration is
// consulted. User-interface thread only, like the settings objects themselves.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/text.h"
#include "base/window_link.h"
#include "settings/session_info.h"

namespace {

const std::u16string kConn = u"会话配置/连接配置/";
const std::u16string kOpt = u"会话配置/选项/";

std::u16string WithoutBlanks(std::u16string v) {
    v.erase(std::remove(v.begin(), v.end(), u' '), v.end());
    return v;
}

// The bounds are applied while the value is still a long long, so the narrowing cast cannot change
// it, even where long has 32 bits. Needs lo <= hi.
long Clamp(long long v, long lo, long hi) { return static_cast<long>(std::clamp<long long>(v, lo, hi)); }

bool IsYes(const std::u16string& v) { return v == u"是"; }

bool IsEnterMode(const std::u16string& v) { return v == u"CRLF" || v == u"CR" || v == u"LF"; }

// The position in the table is the code returned, so the order of the names matters: "标记校验" gives
// 3. An unknown name gives -1, which IsParity turns into a refusal before GetSerialParity could
// return it.
int ParityCode(const std::u16string& v) {
    static const char16_t* names[] = {u"无校验", u"奇校验", u"偶校验", u"标记校验", u"空格校验"};
    for (int i = 0; i < 5; ++i) {
        if (v == names[i]) return i;
    }
    return -1;
}
bool IsParity(const std::u16string& v) { return ParityCode(v) >= 0; }

// The results are codes, not counts: "1.5" gives 3, while "1" and "2" give their own number. The
// match is exact, so "1.0" is refused with -1.
int StopBitsCode(const std::u16string& v) {
    if (v == u"1") return 1;
    if (v == u"2") return 2;
    if (v == u"1.5") return 3;
    return -1;
}
bool IsStopBits(const std::u16string& v) { return StopBitsCode(v) >= 0; }

// Colours read as unset when empty, "默认" or negative ("-1" is the grid's "default colour").
bool IsColour(const std::u16string& v) { return ParseDecimal(v) >= 0 || Trim(v).empty(); }

}  // namespace

// Walks from this object along NextInChain and returns the first value that is set and, when
// `accept` is given, passes it. A refused value counts like an unset one, so a malformed session
// entry lets the next object answer instead of ending the search. With `trim` the blanks are
// removed before both tests, and the trimmed text is what the caller gets.
std::optional<std::u16string> xSessionInfo::FindInChain(std::u16string_view key, bool trim,
                                                        bool (*accept)(const std::u16string&)) const {
    // The key is normalised once, and the same form is then looked up in each object's values_.
    const std::u16string k = NormalizeKey(key);
    for (const xSessionInfo* o = this; o; o = o->NextInChain()) {
        auto it = o->values_.find(k);
        if (it == o->values_.end()) continue;
        std::u16string v = trim ? Trim(it->second) : it->second;
        if (IsUnset(v)) continue;
        if (accept && !accept(v)) continue;
        return v;
    }
    return std::nullopt;
}

// ---- colour forms

std::u16string xSessionInfo::StoredColourFromHex(const std::u16string& rrggbb) {
    std::string hex = U8(Trim(rrggbb));
    unsigned long rgb = std::strtoul(hex.c_str(), nullptr, 16);
    // The stored number holds red in the lowest byte and blue in the highest, the reverse of
    // RRGGBB. "FF8000" gives r 255, g 128, b 0 and is stored as 0 * 65536 + 128 * 256 + 255 =
    // 33023. Text without leading hex digits parses as 0, which is black.
    unsigned long r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return ToDecimal(static_cast<long long>(b * 65536 + g * 256 + r));
}

// The inverse of StoredColourFromHex: 33023 gives "FF8000". A negative number is treated as 0, and
// bits above the lowest 24 are ignored.
std::u16string xSessionInfo::HexFromStoredColour(const std::u16string& stored) {
    long long n = ParseDecimal(stored);
    if (n < 0) n = 0;
    unsigned r = n & 0xFF, g = (n >> 8) & 0xFF, b = (n >> 16) & 0xFF;
    // Each channel is masked to one byte, so the output is six digits and the terminator, which
    // fit in 8.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", r, g, b);
    return U16(buf);
}

// ---- connection

std::u16string xSessionInfo::GetProtocol() const {
    std::u16string v = WithoutBlanks(GetValue(kConn + u"协议"));
    return IsUnset(v) ? u"TELNET" : v;
}

// The form to compare against: upper-cased, so a stored "mud" still matches u"MUD" in the getters
// whose defaults depend on the protocol.
std::u16string xSessionInfo::GetProtocolKey() const { return UpperLatin(Trim(GetProtocol())); }

// The result is in lower case; GetTerminalType and GetKeyNamePrefix rely on that for their exact
// comparisons.
std::u16string xSessionInfo::GetEmulation() const {
    std::u16string v = LowerLatin(Trim(GetValue(kConn + u"仿真模式")));
    return IsUnset(v) ? u"xterm" : v;
}

std::u16string xSessionInfo::GetIp() const { return WithoutBlanks(GetValue(kConn + u"IP")); }

long xSessionInfo::GetPort() const {
    long long p = ParseDecimal(GetValue(kConn + u"PORT"));
    // A port of 0 becomes 23 whatever the protocol is. The clamp only fits the number into a long.
    return p == 0 ? 23 : Clamp(p, LONG_MIN, LONG_MAX);
}

// A login name held in memory goes before the stored one; when it is empty the stored name is
// used.
std::u16string xSessionInfo::GetUserName() const {
    return loginUserName_.empty() ? GetValue(kConn + u"UserName") : loginUserName_;
}

void xSessionInfo::SetUserName(const std::u16string& name) {
    SetValue(kConn + u"UserName", name);
    // Without this, a login name set earlier would go on hiding the name just stored.
    loginUserName_ = name;
}

std::u16string xSessionInfo::GetInfo() const { return FindInChain(kConn + u"信息", false).value_or(u""); }

namespace {
// Serial getters skip the global configuration: a session asks the built-in defaults directly;
// the global and built-in objects give the fixed default.
template <typename T, typename F>
T SerialGetter(const xSessionInfo& o, const std::u16string& key, F interpret, T fixed,
               bool (*accept)(const std::u16string&) = nullptr) {
    // At most two objects are asked: `o` itself, then the built-in defaults. A value refused by
    // `accept` is passed over like an unset one, and `interpret` sees only trimmed, accepted text.
    for (const xSessionInfo* obj : {static_cast<const xSessionInfo*>(&o), static_cast<const xSessionInfo*>(&xSessionInfo::BuiltinDefaults())}) {
        std::u16string v = Trim(obj->GetValue(key));
        if (!xSessionInfo::IsUnset(v) && (!accept || accept(v))) return interpret(v);
        // Tests the object asked, not the one in hand: anything but a session stops after its own
        // value and gets `fixed`.
        if (o.kind() != xSessionInfo::Session) break;
    }
    return fixed;
}
}  // namespace

std::u16string xSessionInfo::GetSerialName() const {
    return SerialGetter<std::u16string>(*this, kConn + u"通信口/名称", [](const std::u16string& v) { return v; },
                                        u"Com1");
}

long xSessionInfo::GetSerialBaud() const {
    // A number out of range is moved to the nearest bound rather than refused: "50" gives 110.
    // Only an unset value leads on to the built-in defaults and then 9600.
    return SerialGetter<long>(
        *this, kConn + u"通信口/波特率", [](const std::u16string& v) { return Clamp(ParseDecimal(v), 110, 921600); },
        9600);
}

long xSessionInfo::GetSerialDataBits() const {
    return SerialGetter<long>(
        *this, kConn + u"通信口/数据位", [](const std::u16string& v) { return Clamp(ParseDecimal(v), 4, 8); }, 8);
}

int xSessionInfo::GetSerialParity() const {
    return SerialGetter<int>(*this, kConn + u"通信口/校验位", ParityCode, 0, IsParity);
}

int xSessionInfo::GetSerialStopBits() const {
    return SerialGetter<int>(*this, kConn + u"通信口/停止位", StopBitsCode, 1, IsStopBits);
}

// ---- SSH

std::u16string xSessionInfo::GetLoginOrder() const {
    return FindInChain(u"会话配置/SSH/高级/登录验证方法", true).value_or(u"21");
}

bool xSessionInfo::GetUseSshAgent() const {
    auto v = FindInChain(u"会话配置/SSH/高级/使用SSH Agent", true);
    // Only "否" switches this off; other set text counts as yes. Getters that use IsYes work the
    // other way round, where only "是" counts as yes, so the two tests are not interchangeable.
    return v ? *v != u"否" : true;
}

// ---- SFTP

int xSessionInfo::GetSftpFollow() const {
    auto v = FindInChain(u"会话配置/SFTP/跟随目录", true);
    if (!v) return 1;
    if (*v == u"其它SFTP窗口") return 2;
    if (*v == u"不跟随") return 0;
    // Text that matches neither name gives the same result as an unset value.
    return 1;
}

bool xSessionInfo::GetSftpMultipleWindows() const {
    auto v = FindInChain(u"会话配置/SFTP/启动多个SFTP窗口", true);
    return v ? IsYes(*v) : false;
}

// ---- ZMODEM

bool xSessionInfo::GetZmodemEnabled() const {
    auto v = FindInChain(u"会话配置/ZMODEM/启用", true);
    return v ? *v != u"否" : true;
}

std::u16string xSessionInfo::GetZmodemDownloadFolder() const {
    auto v = FindInChain(u"会话配置/ZMODEM/下载目录", true);
    return v ? Trim(*v) : std::u16string();
}

// Read without trimming, so the folder comes back exactly as stored, blanks included.
std::u16string xSessionInfo::GetSftpLastLocalFolder() const {
    return FindInChain(u"会话配置/SFTP/本地最后目录", false).value_or(u"");
}

// ---- scripting

bool xSessionInfo::GetTriggersEnabled() const {
    auto v = FindInChain(u"会话配置/脚本/启用触发器", true);
    return v ? IsYes(*v) : true;
}

long xSessionInfo::GetCurrentLineTimerMs() const {
    auto v = FindInChain(u"会话配置/脚本/当前行触发计时", true);
    if (!v) return 300;
    long long ms = ParseDecimal(*v);
    // Zero and negative numbers fall back to the default, while small positive ones are raised to
    // the minimum: "0" gives 300, "20" gives 50.
    if (ms <= 0) return 300;
    return ms < 50 ? 50 : Clamp(ms, 50, LONG_MAX);
}

bool xSessionInfo::GetRealtimeLineTriggers() const {
    auto v = FindInChain(u"会话配置/脚本/启用行接收数据时实时触发", true);
    return v ? IsYes(*v) : false;
}

bool xSessionInfo::GetShowStatementsInTaskManager() const {
    auto v = FindInChain(u"会话配置/脚本/是否在脚本管理器中显示执行语句", true);
    return v ? IsYes(*v) : true;
}

// ---- quick commands

std::u16string xSessionInfo::GetQuickCmdGroup() const {
    std::u16string v = Trim(GetValue(u"会话配置/快捷按钮/当前组名"));
    return v.empty() ? u"默认" : v;
}

void xSessionInfo::SetQuickCmdGroup(const std::u16string& group) { SetValue(u"会话配置/快捷按钮/当前组名", group); }

// ---- options

bool xSessionInfo::GetInputFocusCheck() const {
    auto v = FindInChain(kOpt + u"输入时终端焦点判断", true);
    // The default differs from the reading of unknown text: unset gives false, but set text other
    // than "否" gives true.
    return v ? *v != u"否" : false;
}

int xSessionInfo::GetCloseConfirm() const {
    auto v = FindInChain(kOpt + u"关闭前确认", true);
    if (!v) return 2;
    if (*v == u"直接关闭") return 0;
    if (*v == u"已连接时确认") return 2;
    // Other set text gives 1, while a value unset in the whole chain gives 2, the same as
    // "已连接时确认".
    return 1;
}

std::u16string xSessionInfo::GetPeerEncoding() const {
    auto v = FindInChain(kOpt + u"对端编码", true);
    if (v) return *v;
    // The chain has no answer, so the protocol of the object asked decides, not that of the object
    // where the search ended.
    const std::u16string p = GetProtocolKey();
    return (p == u"SSH" || p == u"SSH2") ? u"UTF-8" : u"DEFAULT";
}

std::u16string xSessionInfo::GetDoubleByteQualifier() const {
    auto v = FindInChain(kOpt + u"双字节限定符", true);
    if (v) return *v;
    // Follows the effective encoding, including its protocol default: an SSH session with neither
    // value set gets UTF-8 and so "19967". Case is ignored because GetPeerEncoding returns a
    // stored name as it was written.
    return EqualsIgnoreCase(GetPeerEncoding(), u"UTF-8") ? u"19967" : u"255";
}

std::u16string xSessionInfo::GetFontFace() const {
    std::u16string v = GetValue(kOpt + u"字体");
    // Keeps the part before the first "(", so "Consolas(12)" gives "Consolas". Without a bracket
    // find returns npos and substr keeps the whole text.
    v = Trim(v.substr(0, v.find(u'(')));
    if (!IsUnset(v)) return v;
    return GetProtocolKey() == u"MUD" ? u"宋体" : u"Courier New";
}

long xSessionInfo::GetFontSize() const {
    std::u16string v = Trim(GetValue(kOpt + u"字体字号"));
    return IsUnset(v) ? 12 : Clamp(ParseDecimal(v), LONG_MIN, LONG_MAX);
}

long xSessionInfo::GetFontWeight() const {
    std::u16string v = Trim(GetValue(kOpt + u"字体Weight"));
    return IsUnset(v) ? 400 : Clamp(ParseDecimal(v), LONG_MIN, LONG_MAX);
}

bool xSessionInfo::IsFontItalic() const {
    std::u16string v = Trim(GetValue(kOpt + u"字体ITALIC"));
    return !IsUnset(v) && v != u"0";
}

long xSessionInfo::FontHeight(long verticalPixelsPerInch) const {
    // A point is 1/72 inch: size 12 at 96 pixels per inch gives -(12 * 96 / 72) = -16. Multiplying
    // first matters, since 12 / 72 is 0 in integers; the division drops the fraction, so size 10
    // gives -13.
    return -(GetFontSize() * verticalPixelsPerInch / 72);
}

std::u16string xSessionInfo::GetTheme() const { return FindInChain(kOpt + u"主题", true).value_or(u"黑底白字"); }

namespace {
const std::u16string& ColourKey(bool foreground) {
    static const std::u16string fg = u"前景颜色", bg = u"背景颜色";
    return foreground ? fg : bg;
}
}  // namespace

// An empty result means that no object in the chain names a usable colour for this theme. Black
// comes back as "000000", so callers can tell the two apart.
static std::u16string ThemeColour(const xSessionInfo& o, const std::u16string& theme, bool foreground) {
    auto v = o.FindInChain(u"会话配置/主题列表/" + theme + u"/" + ColourKey(foreground), true, IsColour);
    return v ? xSessionInfo::HexFromStoredColour(*v) : std::u16string();
}

// With a theme given, only that theme's colour or the fixed white counts. Without one the order is
// the object's own colour, the global configuration, the current theme, the built-in defaults,
// then white.
std::u16string xSessionInfo::GetForeground(const std::u16string& theme) const {
    const bool fg = true;
    if (!IsUnset(Trim(theme))) {
        std::u16string c = ThemeColour(*this, Trim(theme), fg);
        return c.empty() ? u"FFFFFF" : c;
    }
    const std::u16string key = kOpt + ColourKey(fg);
    for (const xSessionInfo* o = this; o; o = o->NextInChain()) {
        std::u16string v = Trim(o->GetValue(key));
        if (!IsUnset(v) && IsColour(v)) return HexFromStoredColour(v);
        if (o->kind_ == Defaults) return u"FFFFFF";
        // Stops before the built-in defaults: a colour found there would hide the one from the
        // theme, which has to be asked first.
        if (o->kind_ == Global) break;
    }
    // Neither the session nor the global configuration names a colour: the session's theme does.
    std::u16string c = ThemeColour(*this, GetTheme(), fg);
    if (!c.empty()) return c;
    // The built-in colour skipped by the loop gets its turn now that the theme has named none.
    std::u16string v = Trim(BuiltinDefaults().GetValue(key));
    return !IsUnset(v) && IsColour(v) ? HexFromStoredColour(v) : u"FFFFFF";
}

// Same search order as GetForeground, with black as the fixed colour; a change to the order in one
// belongs in the other too.
std::u16string xSessionInfo::GetBackground(const std::u16string& theme) const {
    const bool fg = false;
    if (!IsUnset(Trim(theme))) {
        std::u16string c = ThemeColour(*this, Trim(theme), fg);
        return c.empty() ? u"000000" : c;
    }
    const std::u16string key = kOpt + ColourKey(fg);
    for (const xSessionInfo* o = this; o; o = o->NextInChain()) {
        std::u16string v = Trim(o->GetValue(key));
        if (!IsUnset(v) && IsColour(v)) return HexFromStoredColour(v);
        if (o->kind_ == Defaults) return u"000000";
        if (o->kind_ == Global) break;
    }
    std::u16string c = ThemeColour(*this, GetTheme(), fg);
    if (!c.empty()) return c;
    std::u16string v = Trim(BuiltinDefaults().GetValue(key));
    return !IsUnset(v) && IsColour(v) ? HexFromStoredColour(v) : u"000000";
}

bool xSessionInfo::GetCopyOnSelect() const {
    auto v = FindInChain(kOpt + u"鼠标右键/单击/选择文字时复制到粘贴板", true);
    return v ? IsYes(*v) : true;
}

long xSessionInfo::GetLongPressPasteMs() const {
    auto v = FindInChain(kOpt + u"鼠标右键/长按粘贴", true);
    if (!v) return 500;
    // -1 means that long-press paste is off; the text "不启用" and the number 0 both lead to it.
    // Other numbers are held within 100 to 2000, so "50" gives 100.
    if (*v == u"不启用") return -1;
    long long ms = ParseDecimal(*v);
    if (ms == 0) return -1;
    return Clamp(ms, 100, 2000);
}

long xSessionInfo::GetCacheLines() const {
    auto v = FindInChain(kOpt + u"显示缓存", true);
    if (!v) return 2000;
    long long n = ParseDecimal(*v);
    if (n <= 0) return 2000;
    return Clamp(n, 100, 300000);
}

void xSessionInfo::SetCacheLines(long lines) {
    // Zero or less stores an empty value, which makes the setting unset again and leaves the
    // answer to the rest of the chain.
    SetValue(kOpt + u"显示缓存", lines <= 0 ? std::u16string() : ToDecimal(lines));
    // Sends the effective count, read back after storing: for 50 lines the stored text is "50" but
    // the message carries 100.
    Notify(WM_CACHE_LINES, GetCacheLines());
}

bool xSessionInfo::GetNegotiateSize() const {
    auto v = FindInChain(kOpt + u"屏幕/协商", true);
    return v ? (*v != u"否" && *v != u"0") : true;
}

void xSessionInfo::SetNegotiateSize(bool yes) {
    SetValue(kOpt + u"屏幕/协商", yes ? u"是" : u"否");
    // The message carries the effective width and height, not the new flag.
    Notify(WM_NEGOTIATE_SIZE, GetScreenWidth(), u"", GetScreenHeight());
}

bool xSessionInfo::GetAdaptSize() const {
    auto v = FindInChain(kOpt + u"屏幕/自适应", true);
    return v ? IsYes(*v) : true;
}

long xSessionInfo::GetScreenWidth() const {
    auto v = FindInChain(kOpt + u"屏幕/宽度", true);
    long long n = v ? ParseDecimal(*v) : 80;
    // Zero or less means the default, while other sizes are moved into range: "0" gives 80, "20"
    // gives 32 and "600" gives 500. GetScreenHeight works alike with its own limits.
    return n <= 0 ? 80 : Clamp(n, 32, 500);
}

long xSessionInfo::GetScreenHeight() const {
    auto v = FindInChain(kOpt + u"屏幕/高度", true);
    long long n = v ? ParseDecimal(*v) : 24;
    return n <= 0 ? 24 : Clamp(n, 10, 300);
}

bool xSessionInfo::GetLocalWrap() const {
    auto v = FindInChain(kOpt + u"屏幕/本地换行", true);
    return v ? IsYes(*v) : true;
}

std::u16string xSessionInfo::GetCmdInputTarget() const {
    auto v = FindInChain(kOpt + u"命令行窗口/命令输入到", true);
    if (v) return *v;
    return GetProtocolKey() == u"MUD" ? u"命令行窗口" : u"主窗口";
}

bool xSessionInfo::GetCmdClearAfterSend() const {
    auto v = FindInChain(kOpt + u"命令行窗口/发送后", true);
    return v ? *v == u"清空" : false;
}

bool xSessionInfo::GetCmdAddEnter() const {
    auto v = FindInChain(kOpt + u"命令行窗口/发送时添加回车", true);
    if (v) return IsYes(*v);
    // The default follows the effective input target, so it is true for a MUD session with nothing
    // set and also for another session whose target is set to "命令行窗口".
    return GetCmdInputTarget() == u"命令行窗口";
}

bool xSessionInfo::GetSingleLinePasteToMain() const {
    auto v = FindInChain(kOpt + u"粘贴/单行文本", true);
    if (v) return *v == u"主窗口";
    return GetProtocolKey() != u"MUD";
}

bool xSessionInfo::GetMultiLinePasteToMain() const {
    auto v = FindInChain(kOpt + u"粘贴/多行文本", true);
    return v ? *v == u"主窗口" : false;
}

bool xSessionInfo::GetAnsiColorsEnabled() const {
    auto v = FindInChain(kOpt + u"ANSI颜色/启用", true);
    if (v) return IsYes(*v);
    // An object without a protocol counts as TELNET in GetProtocol, so colours default to off
    // there too.
    return GetProtocolKey() != u"TELNET";
}

std::u16string xSessionInfo::GetAnsiColor(int n, bool foreground) const {
    // With ANSI colours off, the index is ignored and `foreground` picks one of the two plain
    // colours; otherwise `foreground` has no effect.
    if (!GetAnsiColorsEnabled()) return foreground ? GetForeground() : GetBackground();
    static const char16_t digits[] = u"0123456789ABCDEF";
    // The index wraps at 16 and becomes one hex digit: 10 reads the key ending in "AA", and 16
    // reads "A0" again.
    std::u16string key = kOpt + u"ANSI颜色/A" + std::u16string(1, digits[n & 15]);
    auto v = FindInChain(key, true, IsColour);
    return v ? HexFromStoredColour(*v) : u"000000";
}

std::u16string xSessionInfo::GetEnterMode() const {
    // Text other than the three modes is passed over, so the next object in the chain is asked
    // before the protocol default applies.
    auto v = FindInChain(kOpt + u"键盘/回车", true, IsEnterMode);
    if (v) return *v;
    return GetProtocolKey() == u"MUD" ? u"CRLF" : u"LF";
}

// Walks the chain itself because FindInChain does not tell which object answered. `userSet` may be
// null; it becomes true only when the mapping comes from an object other than the built-in
// defaults.
std::u16string xSessionInfo::GetKeyMapping(const std::u16string& keyName, bool* userSet) const {
    const std::u16string key = NormalizeKey(kOpt + u"键盘/" + keyName);
    if (userSet) *userSet = false;
    for (const xSessionInfo* o = this; o; o = o->NextInChain()) {
        auto it = o->values_.find(key);
        if (it == o->values_.end() || IsUnset(Trim(it->second))) continue;
        if (userSet) *userSet = o->kind_ != Defaults;
        // Trimming serves only the unset test above; the mapping is returned as stored, with its
        // blanks.
        return it->second;
    }
    return {};
}

// ---- derived values

std::u16string xSessionInfo::GetTerminalType() const {
    std::u16string e = GetEmulation();
    if (e == u"sco") return u"sco";
    if (e == u"scoansi" || e == u"ansi") return u"ansi";
    return u"xterm";
}

// The prefix does not follow GetTerminalType: "scoxterm" reports itself as "xterm" there but still
// uses the "SCO_" key names, while plain "ansi" has no prefix.
std::u16string xSessionInfo::GetKeyNamePrefix() const {
    std::u16string e = GetEmulation();
    return (e == u"sco" || e == u"scoansi" || e == u"scoxterm") ? u"SCO_" : u"";
}
