// The typed getters: default chain with the schema defaults, clamping, codes and protocol defaults.
#include <functional>

#include "base/window_link.h"
#include "settings/schema.h"
#include "settings_fixture.h"

namespace {

// One value per place a setting can be stored. Rows fill it by position, so {u"默认", u"100"} sets
// session and global, and {nullptr, nullptr, u"90"} sets only builtin. Members left out stay
// nullptr. An empty string is not the same as nullptr: it is written as a value.
struct Layer {
    const char16_t* session = nullptr;  // nullptr: key absent
    const char16_t* global = nullptr;
    const char16_t* builtin = nullptr;
};

// Read rebuilds all three layers of one key for each table row and then calls the getter. Only the
// session object is new each time. The global and built-in objects are shared and keep what was
// written after Read returns, so a row must state each layer it relies on; leaving one out erases
// it.
class CatalogueTest : public SettingsTest {
protected:
    // Puts `value` of each layer under `key` (absent layers erase it) and reads `get` on a session.
    template <typename T>
    T Read(const std::u16string& key, Layer l, const std::function<T(const xSessionInfo&)>& get,
           const char16_t* protocol = u"SSH") {
        xSessionInfo s;
        // Set on each read because several fallbacks depend on the protocol: with no value
        // anywhere the Enter mode is LF for SSH and CRLF for MUD.
        s.SetValue(u"会话配置/连接配置/协议", protocol);
        // Erasing matters for the two shared objects. Without it the global u"100" of one screen
        // width row would still be there for the next row with that key, and {} would give 100
        // instead of 80.
        auto put = [&](xSessionInfo& o, const char16_t* v) {
            if (v) o.SetValue(key, v);
            else o.EraseValue(key);
        };
        put(s, l.session);
        put(xSessionInfo::GlobalConfig(), l.global);
        put(xSessionInfo::BuiltinDefaults(), l.builtin);
        return get(s);
    }
};

using Num = std::function<long(const xSessionInfo&)>;
using Text = std::function<std::u16string(const xSessionInfo&)>;
using Flag = std::function<bool(const xSessionInfo&)>;

}  // namespace

// Each row pins one step of how stored text becomes a number. Width u"20" is raised to 32 and
// u"600" lowered to 500, while u"wide" is no number and gives 80. Height u"5" is raised to 10, but
// u"-3" gives the fallback 24, so a negative is treated as unset and not clamped. 默认 passes the
// question on to the next layer. Read leaves the built-in layer empty unless a row fills it, so
// the {} rows show the getter's own fallback, not the schema's.
TEST_F(CatalogueTest, NumbersClampAndFallBack) {
    struct Case {
        const char16_t* key;
        // The wrapper lets one table hold getters with different integer return types, since each
        // result converts to long. It takes only the session, so a getter listed here must be
        // callable without further arguments.
        Num get;
        Layer layer;
        // Settings stored as words expect a code: stop bits u"1.5" is 3 and u"2" is 2, and parity
        // u"偶校验" is 2. Text outside the known words is skipped, not guessed: stop bits u"3" with a
        // built-in u"2" gives 2, and parity u"odd" with a built-in u"奇校验" gives 1.
        long expected;
    } cases[] = {
        {u"会话配置/选项/屏幕/宽度", &xSessionInfo::GetScreenWidth, {u"20"}, 32},
        {u"会话配置/选项/屏幕/宽度", &xSessionInfo::GetScreenWidth, {u"600"}, 500},
        {u"会话配置/选项/屏幕/宽度", &xSessionInfo::GetScreenWidth, {u"wide"}, 80},
        {u"会话配置/选项/屏幕/宽度", &xSessionInfo::GetScreenWidth, {u" 132 "}, 132},
        {u"会话配置/选项/屏幕/宽度", &xSessionInfo::GetScreenWidth, {u"默认", u"100"}, 100},
        {u"会话配置/选项/屏幕/宽度", &xSessionInfo::GetScreenWidth, {nullptr, nullptr, u"90"}, 90},
        {u"会话配置/选项/屏幕/宽度", &xSessionInfo::GetScreenWidth, {}, 80},
        {u"会话配置/选项/屏幕/高度", &xSessionInfo::GetScreenHeight, {u"5"}, 10},
        {u"会话配置/选项/屏幕/高度", &xSessionInfo::GetScreenHeight, {u"-3"}, 24},
        {u"会话配置/选项/屏幕/高度", &xSessionInfo::GetScreenHeight, {u"301"}, 300},
        {u"会话配置/选项/鼠标右键/长按粘贴", &xSessionInfo::GetLongPressPasteMs, {u"不启用"}, -1},
        {u"会话配置/选项/鼠标右键/长按粘贴", &xSessionInfo::GetLongPressPasteMs, {u"0"}, -1},
        {u"会话配置/选项/鼠标右键/长按粘贴", &xSessionInfo::GetLongPressPasteMs, {u"50"}, 100},
        {u"会话配置/选项/鼠标右键/长按粘贴", &xSessionInfo::GetLongPressPasteMs, {u"5000"}, 2000},
        {u"会话配置/选项/鼠标右键/长按粘贴", &xSessionInfo::GetLongPressPasteMs, {}, 500},
        {u"会话配置/选项/显示缓存", &xSessionInfo::GetCacheLines, {u"0"}, 2000},
        {u"会话配置/选项/显示缓存", &xSessionInfo::GetCacheLines, {u"10"}, 100},
        {u"会话配置/选项/显示缓存", &xSessionInfo::GetCacheLines, {u"999999"}, 300000},
        {u"会话配置/脚本/当前行触发计时", &xSessionInfo::GetCurrentLineTimerMs, {u"0"}, 300},
        {u"会话配置/脚本/当前行触发计时", &xSessionInfo::GetCurrentLineTimerMs, {u"20"}, 50},
        {u"会话配置/脚本/当前行触发计时", &xSessionInfo::GetCurrentLineTimerMs, {u"120"}, 120},
        {u"会话配置/连接配置/PORT", &xSessionInfo::GetPort, {u"0", u"22"}, 23},  // no chain
        {u"会话配置/连接配置/PORT", &xSessionInfo::GetPort, {u""}, 23},
        {u"会话配置/连接配置/PORT", &xSessionInfo::GetPort, {u"2222"}, 2222},
        {u"会话配置/选项/字体字号", &xSessionInfo::GetFontSize, {nullptr, u"20"}, 12},
        {u"会话配置/选项/字体Weight", &xSessionInfo::GetFontWeight, {u"700"}, 700},
        // Serial getters skip the global configuration.
        {u"会话配置/连接配置/通信口/波特率", &xSessionInfo::GetSerialBaud, {u"50"}, 110},
        {u"会话配置/连接配置/通信口/波特率", &xSessionInfo::GetSerialBaud, {u"2000000"}, 921600},
        {u"会话配置/连接配置/通信口/波特率", &xSessionInfo::GetSerialBaud, {nullptr, u"115200", u"19200"}, 19200},
        {u"会话配置/连接配置/通信口/波特率", &xSessionInfo::GetSerialBaud, {nullptr, u"115200"}, 9600},
        {u"会话配置/连接配置/通信口/数据位", &xSessionInfo::GetSerialDataBits, {u"9"}, 8},
        {u"会话配置/连接配置/通信口/数据位", &xSessionInfo::GetSerialDataBits, {u"3"}, 4},
        {u"会话配置/连接配置/通信口/停止位", &xSessionInfo::GetSerialStopBits, {u"1.5"}, 3},
        {u"会话配置/连接配置/通信口/停止位", &xSessionInfo::GetSerialStopBits, {u"2"}, 2},
        {u"会话配置/连接配置/通信口/停止位", &xSessionInfo::GetSerialStopBits, {u"3", nullptr, u"2"}, 2},
        {u"会话配置/连接配置/通信口/校验位", &xSessionInfo::GetSerialParity, {u"偶校验"}, 2},
        {u"会话配置/连接配置/通信口/校验位", &xSessionInfo::GetSerialParity, {u"空格校验"}, 4},
        {u"会话配置/连接配置/通信口/校验位", &xSessionInfo::GetSerialParity, {u"odd", nullptr, u"奇校验"}, 1},
        {u"会话配置/选项/关闭前确认", &xSessionInfo::GetCloseConfirm, {u"直接关闭"}, 0},
        {u"会话配置/选项/关闭前确认", &xSessionInfo::GetCloseConfirm, {u"whatever"}, 1},
        {u"会话配置/选项/关闭前确认", &xSessionInfo::GetCloseConfirm, {}, 2},
        {u"会话配置/SFTP/跟随目录", &xSessionInfo::GetSftpFollow, {u"不跟随"}, 0},
        {u"会话配置/SFTP/跟随目录", &xSessionInfo::GetSftpFollow, {u"其它SFTP窗口"}, 2},
        {u"会话配置/SFTP/跟随目录", &xSessionInfo::GetSftpFollow, {u"x"}, 1},
    };
    for (auto& c : cases) {
        // The message names the session value only. For rows whose result comes from the global or
        // built-in layer, find the row by its key and expected number.
        EXPECT_EQ(Read<long>(c.key, c.layer, c.get), c.expected)
            << U8(c.key) << " = " << (c.layer.session ? U8(c.layer.session) : "(absent)");
    }
}

// The answer with nothing set differs from setting to setting: local wrap and the SSH agent are
// true, the focus check and realtime line triggers are false. Some flags are stored as words of
// their own, such as 清空 or 主窗口, and the italic flag is a number where u"255" counts as true. A
// session 是 wins over a global 否.
TEST_F(CatalogueTest, YesNoSettingsReadTheirOwnWay) {
    struct Case {
        const char16_t* key;
        Flag get;
        Layer layer;
        bool expected;
    } cases[] = {
        {u"会话配置/选项/屏幕/本地换行", &xSessionInfo::GetLocalWrap, {u"否"}, false},
        {u"会话配置/选项/屏幕/本地换行", &xSessionInfo::GetLocalWrap, {u"no"}, false},
        {u"会话配置/选项/屏幕/本地换行", &xSessionInfo::GetLocalWrap, {u"默认", u"是"}, true},
        {u"会话配置/选项/屏幕/本地换行", &xSessionInfo::GetLocalWrap, {}, true},
        {u"会话配置/选项/屏幕/协商", &xSessionInfo::GetNegotiateSize, {u"0"}, false},
        {u"会话配置/选项/屏幕/协商", &xSessionInfo::GetNegotiateSize, {u"maybe"}, true},
        {u"会话配置/选项/输入时终端焦点判断", &xSessionInfo::GetInputFocusCheck, {u"否"}, false},
        {u"会话配置/选项/输入时终端焦点判断", &xSessionInfo::GetInputFocusCheck, {u"1"}, true},
        {u"会话配置/选项/输入时终端焦点判断", &xSessionInfo::GetInputFocusCheck, {}, false},
        {u"会话配置/脚本/启用触发器", &xSessionInfo::GetTriggersEnabled, {}, true},
        {u"会话配置/SSH/高级/使用SSH Agent", &xSessionInfo::GetUseSshAgent, {}, true},
        {u"会话配置/SSH/高级/使用SSH Agent", &xSessionInfo::GetUseSshAgent, {u"默认", u"否"}, false},
        {u"会话配置/SSH/高级/使用SSHAGENT", &xSessionInfo::GetUseSshAgent, {u" 否 "}, false},
        {u"会话配置/SSH/高级/使用SSH Agent", &xSessionInfo::GetUseSshAgent, {u"是", u"否"}, true},
        {u"会话配置/脚本/启用行接收数据时实时触发", &xSessionInfo::GetRealtimeLineTriggers, {}, false},
        {u"会话配置/脚本/是否在脚本管理器中显示执行语句", &xSessionInfo::GetShowStatementsInTaskManager, {}, true},
        {u"会话配置/选项/命令行窗口/发送后", &xSessionInfo::GetCmdClearAfterSend, {u"清空"}, true},
        {u"会话配置/选项/命令行窗口/发送后", &xSessionInfo::GetCmdClearAfterSend, {}, false},
        {u"会话配置/选项/粘贴/多行文本", &xSessionInfo::GetMultiLinePasteToMain, {}, false},
        {u"会话配置/选项/粘贴/多行文本", &xSessionInfo::GetMultiLinePasteToMain, {u"主窗口"}, true},
        {u"会话配置/选项/字体ITALIC", &xSessionInfo::IsFontItalic, {u"0"}, false},
        {u"会话配置/选项/字体ITALIC", &xSessionInfo::IsFontItalic, {u"255"}, true},
    };
    for (auto& c : cases) EXPECT_EQ(Read<bool>(c.key, c.layer, c.get), c.expected) << U8(c.key);
}

// Rows name their protocol because the fallback often hangs on it: 默认 in both session and global
// gives UTF-8 for SSH2. Some getters pass over the global layer, so a global Consolas still gives
// Courier New and a global u"sco" still gives xterm. Enter modes must match exactly: the session's
// u"crlf" is skipped and the global u"CR" is used. Terminal type and key prefix are both derived
// from the emulation key, so u"scoansi" becomes ansi and u"scoxterm" becomes SCO_.
TEST_F(CatalogueTest, TextsAndProtocolDefaults) {
    struct Case {
        const char16_t* key;
        Text get;
        Layer layer;
        const char16_t* protocol;
        const char16_t* expected;
    } cases[] = {
        {u"会话配置/选项/对端编码", &xSessionInfo::GetPeerEncoding, {u"默认", u"默认"}, u"SSH2", u"UTF-8"},
        {u"会话配置/选项/对端编码", &xSessionInfo::GetPeerEncoding, {}, u"TELNET", u"DEFAULT"},
        {u"会话配置/选项/对端编码", &xSessionInfo::GetPeerEncoding, {u" gb2312 "}, u"SSH", u"gb2312"},
        {u"会话配置/选项/双字节限定符", &xSessionInfo::GetDoubleByteQualifier, {}, u"SSH", u"19967"},
        {u"会话配置/选项/双字节限定符", &xSessionInfo::GetDoubleByteQualifier, {}, u"TELNET", u"255"},
        {u"会话配置/选项/键盘/回车", &xSessionInfo::GetEnterMode, {u"crlf", u"CR"}, u"SSH", u"CR"},
        {u"会话配置/选项/键盘/回车", &xSessionInfo::GetEnterMode, {}, u"SSH", u"LF"},
        {u"会话配置/选项/键盘/回车", &xSessionInfo::GetEnterMode, {}, u"MUD", u"CRLF"},
        {u"会话配置/选项/字体", &xSessionInfo::GetFontFace, {}, u"MUD", u"宋体"},
        {u"会话配置/选项/字体", &xSessionInfo::GetFontFace, {nullptr, u"Consolas"}, u"SSH", u"Courier New"},
        {u"会话配置/选项/字体", &xSessionInfo::GetFontFace, {u"Noto Sans Mono (Bold)"}, u"SSH", u"Noto Sans Mono"},
        {u"会话配置/选项/命令行窗口/命令输入到", &xSessionInfo::GetCmdInputTarget, {}, u"MUD", u"命令行窗口"},
        {u"会话配置/选项/命令行窗口/命令输入到", &xSessionInfo::GetCmdInputTarget, {}, u"SSH", u"主窗口"},
        {u"会话配置/连接配置/仿真模式", &xSessionInfo::GetEmulation, {u" ANSI "}, u"SSH", u"ansi"},
        {u"会话配置/连接配置/仿真模式", &xSessionInfo::GetEmulation, {u"默认", u"sco"}, u"SSH", u"xterm"},
        {u"会话配置/连接配置/仿真模式", &xSessionInfo::GetTerminalType, {u"scoansi"}, u"SSH", u"ansi"},
        {u"会话配置/连接配置/仿真模式", &xSessionInfo::GetTerminalType, {u"sco"}, u"SSH", u"sco"},
        {u"会话配置/连接配置/仿真模式", &xSessionInfo::GetTerminalType, {u"linux"}, u"SSH", u"xterm"},
        {u"会话配置/连接配置/仿真模式", &xSessionInfo::GetKeyNamePrefix, {u"scoxterm"}, u"SSH", u"SCO_"},
        {u"会话配置/连接配置/仿真模式", &xSessionInfo::GetKeyNamePrefix, {u"xterm"}, u"SSH", u""},
        {u"会话配置/连接配置/IP", &xSessionInfo::GetIp, {u" 10.0. 0.1 ", u"1.1.1.1"}, u"SSH", u"10.0.0.1"},
        {u"会话配置/连接配置/通信口/名称", &xSessionInfo::GetSerialName, {}, u"Serial", u"Com1"},
        {u"会话配置/SSH/高级/登录验证方法", &xSessionInfo::GetLoginOrder, {u" 12 "}, u"SSH", u"12"},
        {u"会话配置/SSH/高级/登录验证方法", &xSessionInfo::GetLoginOrder, {}, u"SSH", u"21"},
        {u"会话配置/快捷按钮/当前组名", &xSessionInfo::GetQuickCmdGroup, {nullptr, u"网络"}, u"SSH", u"默认"},
        {u"会话配置/选项/主题", &xSessionInfo::GetTheme, {}, u"SSH", u"黑底白字"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Read<std::u16string>(c.key, c.layer, c.get, c.protocol), c.expected) << U8(c.key) << " " << U8(c.protocol);
    }
    // Protocol: blanks removed, no chain, TELNET when empty.
    xSessionInfo s;
    xSessionInfo::GlobalConfig().SetValue(u"会话配置/连接配置/协议", u"SSH");
    EXPECT_EQ(s.GetProtocol(), u"TELNET");
    s.SetValue(u"会话配置/连接配置/协议", u" SS H ");
    EXPECT_EQ(s.GetProtocol(), u"SSH");
}

// With the schema filled, the built-in layer holds values for most lookups, yet MUD must still get
// its own defaults. The SSH2 session is the counterpart, which shows that the differences come
// from the protocol and not from the filled layer.
TEST_F(CatalogueTest, MudDefaultsWithTheSchemaFilled) {
    // Stops the test if little was filled, as the checks below would then see only the getters'
    // own fallbacks. The count is a lower bound, so adding settings to the schema does not break
    // it.
    ASSERT_GT(FillBuiltinDefaults(xSessionInfo::BuiltinDefaults()), 150u);
    xSessionInfo mud;
    mud.SetValue(u"会话配置/连接配置/协议", u"MUD");
    EXPECT_EQ(mud.GetPeerEncoding(), u"DEFAULT");
    EXPECT_EQ(mud.GetFontFace(), u"宋体");
    EXPECT_EQ(mud.GetEnterMode(), u"CRLF");
    EXPECT_FALSE(mud.GetSingleLinePasteToMain());
    EXPECT_FALSE(mud.GetMultiLinePasteToMain());
    EXPECT_EQ(mud.GetCmdInputTarget(), u"命令行窗口");
    xSessionInfo ssh;
    ssh.SetValue(u"会话配置/连接配置/协议", u"SSH2");
    EXPECT_EQ(ssh.GetPeerEncoding(), u"UTF-8");
    EXPECT_TRUE(ssh.GetSingleLinePasteToMain());
    EXPECT_EQ(ssh.GetEnterMode(), u"LF");
    EXPECT_EQ(ssh.GetDoubleByteQualifier(), u"19967");
    // Schema values reach the getters through the chain.
    EXPECT_EQ(ssh.GetScreenWidth(), 80);
    // The schema's value is 100. The same getter falls back to 300 when the built-in layer is
    // empty, as in the table of numbers, so this line tells the two sources apart.
    EXPECT_EQ(ssh.GetCurrentLineTimerMs(), 100);
    EXPECT_EQ(ssh.GetTheme(), u"白／黑");
    EXPECT_EQ(ssh.GetLoginOrder(), u"21");
}

TEST_F(CatalogueTest, ColoursFollowTheThemeAndStoredForm) {
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    // The stored form is a decimal number with red in the lowest byte. A grey such as d8d8d8 reads
    // the same in both byte orders, so the next line is the one that shows the swap: blue 0000ff
    // becomes 0xFF0000, which is 16711680.
    EXPECT_EQ(xSessionInfo::StoredColourFromHex(u"d8d8d8"), u"14211288");
    EXPECT_EQ(xSessionInfo::StoredColourFromHex(u"0000ff"), u"16711680");
    // 255 is 0x0000FF, all of it in the red byte, hence FF0000. The hex form is upper case and
    // keeps its leading zeros, so 0 gives six digits.
    EXPECT_EQ(xSessionInfo::HexFromStoredColour(u"255"), u"FF0000");
    EXPECT_EQ(xSessionInfo::HexFromStoredColour(u"0"), u"000000");

    xSessionInfo s;
    // Nothing set: the schema theme 白／黑.
    EXPECT_EQ(s.GetForeground(), u"D8D8D8");
    EXPECT_EQ(s.GetBackground(), u"080808");
    // The session's theme.
    s.SetValue(u"会话配置/选项/主题", u"黑／白");
    EXPECT_EQ(s.GetForeground(), u"303030");
    EXPECT_EQ(s.GetBackground(), u"FFFFFF");
    // A colour set in the global configuration wins over the theme; the session's own wins over both.
    xSessionInfo::GlobalConfig().SetValue(u"会话配置/选项/背景颜色", xSessionInfo::StoredColourFromHex(u"123456"));
    EXPECT_EQ(s.GetBackground(), u"123456");
    s.SetValue(u"会话配置/选项/背景颜色", u"255");
    EXPECT_EQ(s.GetBackground(), u"FF0000");
    // A named theme is asked directly; an unknown one gives the fixed colour.
    EXPECT_EQ(s.GetForeground(u"白／蓝"), u"C0C0C0");
    // The session's own background is still FF0000 here. Passing a theme name leaves that override
    // out of the answer.
    EXPECT_EQ(s.GetBackground(u"白／蓝"), u"000040");
    EXPECT_EQ(s.GetForeground(u"无此主题"), u"FFFFFF");

    // ANSI colours: the table, or the plain colours when it is off.
    EXPECT_EQ(s.GetAnsiColor(4, true), u"2020FF");
    EXPECT_EQ(s.GetAnsiColor(15, false), u"FFFFFF");
    s.SetValue(u"会话配置/选项/ANSI颜色/A1", xSessionInfo::StoredColourFromHex(u"abcdef"));
    EXPECT_EQ(s.GetAnsiColor(1, true), u"ABCDEF");
    s.SetValue(u"会话配置/选项/ANSI颜色/启用", u"否");
    // With the table off, the second argument decides what index 1 gives: true yields the
    // session's foreground, false yields plain red. Neither is the ABCDEF still stored for A1.
    EXPECT_EQ(s.GetAnsiColor(1, true), s.GetForeground());
    EXPECT_EQ(s.GetAnsiColor(1, false), u"FF0000");
}

TEST_F(CatalogueTest, AnsiTableIsOffForTelnetOnlyBeforeTheSchemaIsFilled) {
    xSessionInfo telnet;
    telnet.SetValue(u"会话配置/连接配置/协议", u"TELNET");
    EXPECT_FALSE(telnet.GetAnsiColorsEnabled());
    xSessionInfo ssh;
    ssh.SetValue(u"会话配置/连接配置/协议", u"SSH");
    EXPECT_TRUE(ssh.GetAnsiColorsEnabled());
    // The order is the point of this test. The telnet session is not touched between its two
    // checks, so the changed answer comes from the built-in layer being read at call time. Filling
    // the defaults earlier would make the first check fail.
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    EXPECT_TRUE(telnet.GetAnsiColorsEnabled());
}

TEST_F(CatalogueTest, KeyMappingsTellWhoSetThem) {
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    xSessionInfo s;
    // Starts as true so that the first EXPECT_FALSE can hold only if the call writes the flag.
    bool user = true;
    EXPECT_EQ(s.GetKeyMapping(u"home", &user), u"1B 5B 31 7E");
    EXPECT_FALSE(user);
    EXPECT_EQ(s.GetKeyMapping(u"SCO_F12", &user), u"1B 5B 58");
    EXPECT_EQ(s.GetKeyMapping(u"CTRL-／", &user), u"1F");
    // A value in the global configuration counts as set by the user; one that comes from the
    // filled built-in defaults does not.
    xSessionInfo::GlobalConfig().SetValue(u"会话配置/选项/键盘/HOME", u"1B 4F 48");
    EXPECT_EQ(s.GetKeyMapping(u"Home", &user), u"1B 4F 48");
    EXPECT_TRUE(user);
    // A key without a mapping gives an empty text and also resets the flag, which was true after
    // the call before.
    EXPECT_EQ(s.GetKeyMapping(u"F24", &user), u"");
    EXPECT_FALSE(user);
}

TEST_F(CatalogueTest, FontHeightAndUserName) {
    xSessionInfo s;
    s.SetValue(u"会话配置/选项/字体字号", u"10");
    // 10 points at 96 dots per inch are 10 * 96 / 72 = 13.33 pixels, reduced to 13 and returned
    // with a negative sign.
    EXPECT_EQ(s.FontHeight(96), -13);
    s.SetValue(u"会话配置/连接配置/UserName", u"stored");
    EXPECT_EQ(s.GetUserName(), u"stored");
    // A typed name hides the stored one when the name is read. SetUserName then replaces both: the
    // getter returns the new name and the stored value changes too, found here under another
    // spelling of the key's case.
    s.UserNameEntered(u"typed");
    EXPECT_EQ(s.GetUserName(), u"typed");
    s.SetUserName(u"set");
    EXPECT_EQ(s.GetUserName(), u"set");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/USERNAME"), u"set");
}

namespace {
// Stands in for the window and keeps a copy of each message, so the messages can be examined after
// the setter has returned. Posted and sent messages share one list, which keeps their order but
// not which way they came. send leaves the message as it was, so a caller expecting an answer in
// it gets its own values back.
class Recorder : public xWindowLink {
public:
    std::vector<xWindowMessage> posted;
    void post(const xWindowMessage& m) override { posted.push_back(m); }
    void send(xWindowMessage& m) override { posted.push_back(m); }
};
}  // namespace

TEST_F(CatalogueTest, SettersWithSideEffectsTellTheWindow) {
    // Declared before the session, so it is destroyed after it; the session is given its address.
    Recorder link;
    xSessionInfo s;
    // The size is set before the window is attached, and the message sent by SetNegotiateSize has
    // to carry it: width in wparam, height in lparam.
    s.SetValue(u"会话配置/选项/屏幕/宽度", u"132");
    s.SetValue(u"会话配置/选项/屏幕/高度", u"43");
    s.AttachWindow(&link);
    s.SetNegotiateSize(true);
    // back() on an empty vector is undefined, so the test must stop here if no message arrived.
    ASSERT_FALSE(link.posted.empty());
    EXPECT_EQ(link.posted.back().id, WM_NEGOTIATE_SIZE);
    EXPECT_EQ(link.posted.back().wparam, 132);
    EXPECT_EQ(link.posted.back().lparam, 43);
    // A negative count is stored as an empty value, while the window is told the effective number,
    // 2000, which is also the getter's fallback.
    s.SetCacheLines(-5);
    EXPECT_EQ(s.GetValue(u"会话配置/选项/显示缓存"), u"");
    EXPECT_EQ(link.posted.back().id, WM_CACHE_LINES);
    EXPECT_EQ(link.posted.back().wparam, 2000);
    s.SetCacheLines(50);
    // 50 is raised to the lower limit of 100. As the message before carried 2000, this value can
    // only come from a new one.
    EXPECT_EQ(link.posted.back().wparam, 100);
}

TEST_F(CatalogueTest, SchemaDeclaresTheCatalogue) {
    std::u16string error;
    // Must stay alive and unchanged for the rest of the test, because find returns pointers into
    // it.
    auto settings = ParseSchema(SchemaText(), &error);
    ASSERT_TRUE(error.empty()) << U8(error);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The same
    // form is used for the KexList text below.
    EXPECT_EQ(SchemaText().rfind("<?xml version=\"1.0\" encoding=\"gb2312\"?>", 0), 0u);
    // Both sides are normalised, so a lookup does not depend on how the schema spells a key. The
    // result is nullptr when the schema has no such setting, which the HOSTKEY check relies on.
    auto find = [&](const std::u16string& key) -> const xSchemaSetting* {
        for (auto& s : settings) {
            if (xSessionInfo::NormalizeKey(s.key) == xSessionInfo::NormalizeKey(key)) return &s;
        }
        return nullptr;
    };
    const xSchemaSetting* protocol = find(u"会话配置/连接配置/协议");
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->text, u"TELNET");
    EXPECT_EQ(protocol->choices, (std::vector<std::u16string>{u"TELNET", u"SSH", u"SSH1", u"SSH2", u"MUD", u"Serial"}));
    EXPECT_EQ(protocol->attr("Edit"), u"0");
    const xSchemaSetting* kex = find(u"会话配置/SSH/SSH算法/KexList");
    ASSERT_TRUE(kex);
    EXPECT_TRUE(kex->isHidden());
    EXPECT_EQ(kex->text.rfind(u"diffie-hellman-group14-sha256,diffie-hellman-group1-sha1,", 0), 0u);
    const xSchemaSetting* sco = find(u"会话配置/选项/键盘/SCO_UP");
    ASSERT_TRUE(sco);
    EXPECT_TRUE(sco->isHidden());
    EXPECT_FALSE(find(u"会话配置/选项/键盘/UP")->isHidden());
    const xSchemaSetting* a4 = find(u"会话配置/选项/ANSI颜色/A4");
    ASSERT_TRUE(a4);
    EXPECT_TRUE(a4->isColour());
    const xSchemaSetting* enable = find(u"会话配置/保护密码/启用");
    ASSERT_TRUE(enable);
    // The searched text spans a line break, so the break in the description has to survive
    // parsing.
    EXPECT_NE(enable->attr("Desc").find(u"默认为否。不启用时，会话密码有泄漏风险。\n启用保护密码后"), std::u16string::npos);
    const xSchemaSetting* enc = find(u"会话配置/选项/对端编码");
    ASSERT_TRUE(enc);
    // Guards the two indexed reads that follow and makes sure the loop has at least one encoding
    // to check besides Default.
    ASSERT_GE(enc->choices.size(), 3u);
    EXPECT_EQ(enc->choices[0], u"默认");
    EXPECT_EQ(enc->choices[1], u"Default");
    // Every encoding offered names a row of the character-set table once upper-cased.
    for (size_t i = 1; i < enc->choices.size(); ++i) {
        bool known = false;
        // Upper-casing is needed for the comparison, as the list offers Default. The loop starts
        // at 1 because 默认 is the marker for following the next layer and names no character set.
        for (auto& row : CharsetTable()) known = known || U16(row.name) == UpperLatin(enc->choices[i]);
        EXPECT_TRUE(known) << U8(enc->choices[i]);
    }
    EXPECT_EQ(find(u"会话配置/连接配置/HOSTKEY"), nullptr);

    // Filling the defaults skips the secrets and stores colours as numbers.
    auto& d = xSessionInfo::BuiltinDefaults();
    FillBuiltinDefaults(d);
    // A4 is written as 2020ff in the schema; with red in the low byte it is stored as 0xFF2020,
    // decimal 16719904.
    EXPECT_EQ(d.GetValue(u"会话配置/选项/ANSI颜色/A4"), xSessionInfo::StoredColourFromHex(u"2020ff"));
    EXPECT_EQ(d.GetValue(u"会话配置/选项/屏幕/宽度"), u"80");
    for (const char16_t* secret : {u"会话配置/连接配置/Password", u"会话配置/保护密码/密码", u"会话配置/SSH/高级/密钥密码",
                                   u"会话配置/SSH/高级/SSH_PRIVATE_KEY", u"会话配置/连接配置/信息"}) {
        // Counts entries under the normalised key instead of reading a value, so even an empty
        // entry for one of these settings would fail.
        EXPECT_EQ(d.Values().count(xSessionInfo::NormalizeKey(secret)), 0u) << U8(secret);
    }
    // Filling the defaults must not mark the object as changed.
    EXPECT_FALSE(d.IsModified());
}

TEST_F(CatalogueTest, AlgorithmListsUseTheShippedOrders) {
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    xSessionInfo s;
    auto kex = s.GetList(u"KEX");
    // The size is asserted before the list is indexed, here and for the two lists below; mac[10],
    // for example, is the last of 11. Positions are checked as well as names because SSH
    // negotiation treats these lists as orders of preference.
    ASSERT_EQ(kex.size(), 10u);
    EXPECT_EQ(kex.front(), u"diffie-hellman-group14-sha256");
    EXPECT_EQ(kex.back(), u"ecdh-sha2-nistp521");
    auto cipher = s.GetList(u"CIPHER");
    ASSERT_EQ(cipher.size(), 12u);
    EXPECT_EQ(cipher[4], u"rijndael-cbc@lysator.liu.se");
    auto mac = s.GetList(u"MAC");
    ASSERT_EQ(mac.size(), 11u);
    EXPECT_EQ(mac[1], u"hmac-sha2-256-etm@openssh.com");
    EXPECT_EQ(mac[10], u"hmac-ripemd160@openssh.com");
}

TEST_F(CatalogueTest, ProtocolDefaultsReadTheProtocolAsTheConnectionDoes) {
    // Whatever spelling connects as MUD (upper-cased and trimmed) gets MUD's fixed defaults.
    for (const char16_t* spelling : {u"MUD", u"mud", u" Mud ", u"\tmUd"}) {
        xSessionInfo s;
        s.SetValue(u"会话配置/连接配置/协议", spelling);
        EXPECT_EQ(s.GetProtocolKey(), u"MUD") << U8(spelling);
        EXPECT_EQ(s.GetFontFace(), u"宋体") << U8(spelling);
        EXPECT_EQ(s.GetEnterMode(), u"CRLF") << U8(spelling);
        EXPECT_EQ(s.GetCmdInputTarget(), u"命令行窗口") << U8(spelling);
        EXPECT_FALSE(s.GetSingleLinePasteToMain()) << U8(spelling);
        // The built-in defaults are not filled in this test, so the answer comes from the
        // protocol: on for MUD, off for TELNET.
        EXPECT_TRUE(s.GetAnsiColorsEnabled()) << U8(spelling);
    }
    // SSH and SSH2 default to UTF-8, but SSH1 gets DEFAULT like TELNET. An empty protocol behaves
    // as TELNET, with the colour table off. The false entries hold only while the built-in layer
    // is unfilled, since the schema turns the table on for TELNET too.
    struct Case {
        const char16_t* spelling;
        const char16_t* encoding;
        bool ansi;
    } cases[] = {
        {u"ssh2", u"UTF-8", true}, {u" Ssh ", u"UTF-8", true}, {u"ssh1", u"DEFAULT", true},
        {u"telnet", u"DEFAULT", false}, {u" Telnet ", u"DEFAULT", false}, {u"", u"DEFAULT", false},
    };
    for (auto& c : cases) {
        xSessionInfo s;
        s.SetValue(u"会话配置/连接配置/协议", c.spelling);
        EXPECT_EQ(s.GetPeerEncoding(), c.encoding) << U8(c.spelling);
        EXPECT_EQ(s.GetAnsiColorsEnabled(), c.ansi) << U8(c.spelling);
        EXPECT_EQ(s.GetFontFace(), u"Courier New") << U8(c.spelling);
    }
}
