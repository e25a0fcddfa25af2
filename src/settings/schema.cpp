/*
 * Flattens the XML settings schema into a list, fills a settings object with its defaults, and
 * reads a session's settings back as display text. ParseSchema descends the element tree through
 * Walk, and SchemaSettings keeps one parsed result that FillBuiltinDefaults copies from.
 * ReadThroughGetter works on a session instead: it masks secrets, then tries a table of typed
 * getters, then key families recognised by their prefix, and finally the default chain.
 * IsSecretOrLongSetting serves both directions, and key lookups compare normalised forms.
 */
#include "settings/schema.h"

#include <tinyxml.h>

#include "base/codepage.h"
#include "base/text.h"
#include "settings/session_info.h"

// The extern makes this a declaration; without it the line would define a separate, empty string
// private to this source file.
extern const std::string kSettingsSchemaGbk;

const std::string& SchemaText() { return kSettingsSchemaGbk; }

namespace {

void Walk(const TiXmlElement* e, const std::u16string& path, std::vector<xSchemaSetting>& out) {
    const bool hasChildElements = e->FirstChildElement() != nullptr;
    // The mere presence of isValue counts, whatever its value. A setting ends the descent, so the
    // Optional and p elements below it do not become keys of their own. The walk is depth-first,
    // which leaves the list in document order.
    if (e->Attribute("isValue") || !hasChildElements) {
        xSchemaSetting s;
        s.key = path;
        for (const TiXmlNode* n = e->FirstChild(); n; n = n->NextSibling()) {
            // Joins only the text directly inside the element; comments and child elements are
            // passed over. An element holding 80 followed by an Optional child therefore has the
            // default "80".
            if (const TiXmlText* t = n->ToText()) s.text += FromGbk(t->Value());
        }
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
            s.attributes[a->Name()] = FromGbk(a->Value());
        }
        if (const TiXmlElement* opt = e->FirstChildElement("Optional")) {
            for (const TiXmlElement* p = opt->FirstChildElement("p"); p; p = p->NextSiblingElement("p")) {
                // GetText gives null for an empty p element, which is kept as an empty choice so
                // that the choices stay complete and in order.
                s.choices.push_back(p->GetText() ? FromGbk(p->GetText()) : std::u16string());
            }
        }
        out.push_back(std::move(s));
        return;
    }
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        Walk(c, path + u"/" + FromGbk(c->Value()), out);
    }
}

}  // namespace

std::vector<xSchemaSetting> ParseSchema(const std::string& gbkText, std::u16string* error) {
    std::vector<xSchemaSetting> out;
    TiXmlDocument doc;
    // Legacy mode makes TinyXML pass the bytes through instead of treating them as UTF-8, which
    // leaves the decoding to FromGbk. The second byte of a GBK character is at least 0x40, so it
    // cannot be mistaken for <, > or &.
    doc.Parse(gbkText.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = doc.RootElement();
    // An empty document can lack a root, hence the second test. The error text is written only on
    // failure and otherwise left as the caller had it.
    if (doc.Error() || !root) {
        if (error) *error = U16(doc.ErrorDesc() ? doc.ErrorDesc() : "no root element");
        return out;
    }
    const std::u16string rootName = FromGbk(root->Value());
    for (const TiXmlElement* c = root->FirstChildElement(); c; c = c->NextSiblingElement()) {
        Walk(c, rootName + u"/" + FromGbk(c->Value()), out);
    }
    return out;
}

const std::vector<xSchemaSetting>& SchemaSettings() {
    // The initialisation of a local static runs once even when several threads arrive together,
    // and the list is not changed afterwards.
    static const std::vector<xSchemaSetting> settings = ParseSchema(SchemaText());
    return settings;
}

bool IsSecretOrLongSetting(const std::u16string& key) {
    static const char16_t* keys[] = {u"会话配置/连接配置/Password", u"会话配置/保护密码/密码", u"会话配置/SSH/高级/密钥密码",
                                     u"会话配置/SSH/高级/SSH_PRIVATE_KEY", u"会话配置/连接配置/信息"};
    // Both sides are normalised, so callers may pass a key as written. ReadThroughGetter passes
    // one already normalised, which relies on NormalizeKey leaving such a key unchanged.
    const std::u16string k = xSessionInfo::NormalizeKey(key);
    for (const char16_t* s : keys) {
        if (k == xSessionInfo::NormalizeKey(s)) return true;
    }
    return false;
}

size_t FillBuiltinDefaults(xSessionInfo& defaults) {
    size_t n = 0;
    for (const auto& s : SchemaSettings()) {
        if (IsSecretOrLongSetting(s.key)) continue;
        std::u16string text = Trim(s.text);
        // Schema colours are written as hex and need converting to the stored form; an unset
        // colour has no hex digits to convert and is stored as it stands.
        if (s.isColour() && !xSessionInfo::IsUnset(text)) text = xSessionInfo::StoredColourFromHex(text);
        defaults.SetValue(s.key, text);
        ++n;
    }
    // Must follow the loop: filling in defaults is not an edit, so the object should not appear
    // modified because of it.
    defaults.SetModified(false);
    return n;
}

namespace {
std::u16string YesNo(bool b) { return b ? u"是" : u"否"; }
std::u16string Num(long long n) { return ToDecimal(n); }
}  // namespace

std::u16string ReadThroughGetter(const xSessionInfo& s, const std::u16string& rawKey) {
    using Getter = std::u16string (*)(const xSessionInfo&);
    // Built once, by a lambda called on the spot. The entries are plain function pointers, so a
    // getter lambda added here must not capture anything. Keys are normalised on insertion to
    // match the lookup below.
    static const std::map<std::u16string, Getter> getters = [] {
        std::map<std::u16string, Getter> m;
        auto add = [&m](const char16_t* key, Getter g) { m[xSessionInfo::NormalizeKey(key)] = g; };
        add(u"会话配置/连接配置/协议", [](const xSessionInfo& o) { return o.GetProtocol(); });
        add(u"会话配置/连接配置/仿真模式", [](const xSessionInfo& o) { return o.GetEmulation(); });
        add(u"会话配置/连接配置/IP", [](const xSessionInfo& o) { return o.GetIp(); });
        add(u"会话配置/连接配置/PORT", [](const xSessionInfo& o) { return Num(o.GetPort()); });
        add(u"会话配置/连接配置/UserName", [](const xSessionInfo& o) { return o.GetUserName(); });
        add(u"会话配置/连接配置/会话名称", [](const xSessionInfo& o) { return o.GetSessionName(); });
        add(u"会话配置/连接配置/信息", [](const xSessionInfo& o) { return o.GetInfo(); });
        add(u"会话配置/连接配置/通信口/名称", [](const xSessionInfo& o) { return o.GetSerialName(); });
        add(u"会话配置/连接配置/通信口/波特率", [](const xSessionInfo& o) { return Num(o.GetSerialBaud()); });
        add(u"会话配置/连接配置/通信口/数据位", [](const xSessionInfo& o) { return Num(o.GetSerialDataBits()); });
        add(u"会话配置/连接配置/通信口/校验位", [](const xSessionInfo& o) { return Num(o.GetSerialParity()); });
        add(u"会话配置/连接配置/通信口/停止位", [](const xSessionInfo& o) { return Num(o.GetSerialStopBits()); });
        // This getter and the next ignore the session passed in, because protection is read from
        // the global configuration.
        add(u"会话配置/保护密码/启用", [](const xSessionInfo&) { return YesNo(xSessionInfo::IsProtectionOn()); });
        add(u"会话配置/保护密码/保护类型", [](const xSessionInfo&) {
            return std::u16string(xSessionInfo::IsPasswordTypeProtection() ? u"密码型" : u"本机密码");
        });
        // The cast lets JoinList be called through the const reference; its result is bytes in the
        // default code page and is decoded for display. The two lists below work the same way.
        add(u"会话配置/SSH/SSH算法/KexList", [](const xSessionInfo& o) {
            return FromCodePage(DefaultCodePage(), const_cast<xSessionInfo&>(o).JoinList(u"KEX_Default"));
        });
        add(u"会话配置/SSH/SSH算法/CipherList", [](const xSessionInfo& o) {
            return FromCodePage(DefaultCodePage(), const_cast<xSessionInfo&>(o).JoinList(u"CIPHER_Default"));
        });
        add(u"会话配置/SSH/SSH算法/MacList", [](const xSessionInfo& o) {
            return FromCodePage(DefaultCodePage(), const_cast<xSessionInfo&>(o).JoinList(u"MAC_Default"));
        });
        add(u"会话配置/SSH/高级/登录验证方法", [](const xSessionInfo& o) { return o.GetLoginOrder(); });
        add(u"会话配置/SSH/高级/使用SSH Agent", [](const xSessionInfo& o) { return YesNo(o.GetUseSshAgent()); });
        add(u"会话配置/SFTP/跟随目录", [](const xSessionInfo& o) { return Num(o.GetSftpFollow()); });
        add(u"会话配置/SFTP/启动多个SFTP窗口", [](const xSessionInfo& o) { return YesNo(o.GetSftpMultipleWindows()); });
        add(u"会话配置/ZMODEM/启用", [](const xSessionInfo& o) { return YesNo(o.GetZmodemEnabled()); });
        add(u"会话配置/ZMODEM/下载目录", [](const xSessionInfo& o) { return o.GetZmodemDownloadFolder(); });
        add(u"会话配置/脚本/启用触发器", [](const xSessionInfo& o) { return YesNo(o.GetTriggersEnabled()); });
        add(u"会话配置/脚本/当前行触发计时", [](const xSessionInfo& o) { return Num(o.GetCurrentLineTimerMs()); });
        add(u"会话配置/脚本/启用行接收数据时实时触发", [](const xSessionInfo& o) { return YesNo(o.GetRealtimeLineTriggers()); });
        add(u"会话配置/脚本/是否在脚本管理器中显示执行语句",
            [](const xSessionInfo& o) { return YesNo(o.GetShowStatementsInTaskManager()); });
        add(u"会话配置/选项/输入时终端焦点判断", [](const xSessionInfo& o) { return YesNo(o.GetInputFocusCheck()); });
        add(u"会话配置/选项/关闭前确认", [](const xSessionInfo& o) { return Num(o.GetCloseConfirm()); });
        add(u"会话配置/选项/对端编码", [](const xSessionInfo& o) { return o.GetPeerEncoding(); });
        add(u"会话配置/选项/双字节限定符", [](const xSessionInfo& o) { return o.GetDoubleByteQualifier(); });
        add(u"会话配置/选项/字体", [](const xSessionInfo& o) { return o.GetFontFace(); });
        add(u"会话配置/选项/主题", [](const xSessionInfo& o) { return o.GetTheme(); });
        add(u"会话配置/选项/前景颜色", [](const xSessionInfo& o) { return o.GetForeground(); });
        add(u"会话配置/选项/背景颜色", [](const xSessionInfo& o) { return o.GetBackground(); });
        add(u"会话配置/选项/鼠标右键/单击/选择文字时复制到粘贴板", [](const xSessionInfo& o) { return YesNo(o.GetCopyOnSelect()); });
        add(u"会话配置/选项/鼠标右键/长按粘贴", [](const xSessionInfo& o) { return Num(o.GetLongPressPasteMs()); });
        add(u"会话配置/选项/显示缓存", [](const xSessionInfo& o) { return Num(o.GetCacheLines()); });
        add(u"会话配置/选项/屏幕/协商", [](const xSessionInfo& o) { return YesNo(o.GetNegotiateSize()); });
        add(u"会话配置/选项/屏幕/自适应", [](const xSessionInfo& o) { return YesNo(o.GetAdaptSize()); });
        add(u"会话配置/选项/屏幕/宽度", [](const xSessionInfo& o) { return Num(o.GetScreenWidth()); });
        add(u"会话配置/选项/屏幕/高度", [](const xSessionInfo& o) { return Num(o.GetScreenHeight()); });
        add(u"会话配置/选项/屏幕/本地换行", [](const xSessionInfo& o) { return YesNo(o.GetLocalWrap()); });
        add(u"会话配置/选项/命令行窗口/命令输入到", [](const xSessionInfo& o) { return o.GetCmdInputTarget(); });
        add(u"会话配置/选项/命令行窗口/发送后",
            [](const xSessionInfo& o) { return std::u16string(o.GetCmdClearAfterSend() ? u"清空" : u"保留"); });
        add(u"会话配置/选项/粘贴/单行文本", [](const xSessionInfo& o) {
            return std::u16string(o.GetSingleLinePasteToMain() ? u"主窗口" : u"命令行窗口");
        });
        add(u"会话配置/选项/粘贴/多行文本", [](const xSessionInfo& o) {
            return std::u16string(o.GetMultiLinePasteToMain() ? u"主窗口" : u"命令行窗口");
        });
        add(u"会话配置/选项/ANSI颜色/启用", [](const xSessionInfo& o) { return YesNo(o.GetAnsiColorsEnabled()); });
        add(u"会话配置/选项/键盘/回车", [](const xSessionInfo& o) { return o.GetEnterMode(); });
        return m;
    }();
    const std::u16string key = xSessionInfo::NormalizeKey(rawKey);
    // This test comes before any getter so that a secret's value is not returned. The notes are in
    // the list for their length, not for secrecy, and go on to their own getter. The mask has a
    // fixed width, so it does not show the secret's length.
    if (IsSecretOrLongSetting(key) && key != xSessionInfo::NormalizeKey(u"会话配置/连接配置/信息")) {
        return s.GetWithDefault(key).empty() ? u"" : u"********";
    }
    if (auto it = getters.find(key); it != getters.end()) return it->second(s);
    const std::u16string ansi = xSessionInfo::NormalizeKey(u"会话配置/选项/ANSI颜色/A");
    // Matches the prefix plus exactly one character, read as a hex digit: a key ending in A7 gives
    // colour 7, and one ending in AC gives 'C' - 'A' + 10 = 12.
    if (key.size() == ansi.size() + 1 && key.compare(0, ansi.size(), ansi) == 0) {
        char16_t d = key.back();
        int n = d >= u'0' && d <= u'9' ? d - u'0' : d - u'A' + 10;
        return s.GetAnsiColor(n, true);
    }
    const std::u16string keys = xSessionInfo::NormalizeKey(u"会话配置/选项/键盘/");
    // The part after 键盘/ names the key to look up. 回车 does not get here, since the getter table
    // has already answered it.
    if (key.compare(0, keys.size(), keys) == 0) return s.GetKeyMapping(key.substr(keys.size()));
    const std::u16string themes = xSessionInfo::NormalizeKey(u"会话配置/主题列表/");
    if (key.compare(0, themes.size(), themes) == 0) {
        size_t slash = key.find(u'/', themes.size());
        if (slash != std::u16string::npos) {
            // For 会话配置/主题列表/T/前景颜色 the text between the prefix and the next slash, "T", is the
            // theme and the rest picks the colour. A key without that second slash falls through
            // to the default chain.
            std::u16string theme = key.substr(themes.size(), slash - themes.size());
            return key.substr(slash + 1) == u"前景颜色" ? s.GetForeground(theme) : s.GetBackground(theme);
        }
    }
    return s.GetWithDefault(key);
}
