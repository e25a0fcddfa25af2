/*
 * Builds the rows of a settings pane from a schema document and carries edits of those rows back
 * into one xSessionInfo. BuildPane parses the schema, and addSetting gives each setting a kind,
 * bounds and the text it shows at first. A user edit enters through SetRowValue with notify set,
 * or through one of the editors; changed() then checks the value, stores it, refreshes the row
 * through the host and tells the owner window what to redraw or renegotiate. Rows are found by
 * normalised key, so code that reacts to a setting does not depend on its place in the schema.
 * Passwords and keys go to the settings object only, while their rows show masks.
 */
#include "settings/settings_pane.h"

#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/codepage.h"
#include "base/prompter.h"
#include "base/text.h"
#include "settings/protection.h"
#include "settings/schema.h"
#include "settings/session_info.h"
#include "settings/term_options.h"

namespace {

const std::u16string kConn = u"会话配置/连接配置/";
// The companions of the font are made by appending to this text without a slash, so
// "会话配置/选项/字体Height" is a sibling of the face key and not a child of it.
const std::u16string kFontKey = u"会话配置/选项/字体";

std::u16string Key(std::u16string_view path) {
    // Components compared upper-cased and trimmed, blanks removed, "\" read as "/".
    std::u16string p(path);
    for (char16_t& c : p) {
        if (c == u'\\') c = u'/';
    }
    std::u16string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = p.find(u'/', start);
        const std::u16string part = Trim(p.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start));
        // The test on start keeps empty components: a path that ends in "/" gets its last slash
        // back with nothing after it. The prefix test for keyboard rows in addSetting depends on
        // that trailing slash.
        if (!out.empty() || start > 0) out += u'/';
        out += part;
        if (slash == std::u16string::npos) break;
        start = slash + 1;
    }
    return xSessionInfo::NormalizeKey(out);
}

// The cache is keyed by the address of the text, not by its content, so pass only string literals
// or other text that lives as long as the program; a reused buffer would return the key of its
// earlier content. The returned reference stays valid because map nodes do not move.
const std::u16string& K(const char16_t* path) {
    // Normalised keys of the rows with reactions, made once each.
    static thread_local std::map<const char16_t*, std::u16string> cache;
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, Key(path)).first;
    return it->second;
}

// Joins only the text that lies directly in the element, so the entries of a nested "Optional"
// list do not leak into the setting's own text.
std::u16string ElementText(const TiXmlElement* e) {
    std::u16string text;
    for (const TiXmlNode* n = e->FirstChild(); n; n = n->NextSibling()) {
        if (const TiXmlText* t = n->ToText()) text += FromGbk(t->Value());
    }
    return Trim(text);
}

// A missing attribute and an empty one both give empty text. Where mere presence counts, as for
// "Hide", "Name" and "isValue", the callers ask the element itself.
std::u16string Attr(const TiXmlElement* e, const char* name) {
    const char* v = e->Attribute(name);
    return v ? FromGbk(v) : std::u16string();
}

// The masks are display text. Input equal to one is treated as no input, so a mask does not get
// stored as a password or key.
bool IsMask(const std::u16string& v) {
    return v == xSettingsPaneCore::kShownMask || v == xSettingsPaneCore::kSetMask;
}

bool IsDefaultColour(const std::u16string& v) {
    const std::u16string t = Trim(v);
    return xSessionInfo::IsUnset(t) || t == u"-1";
}

// RRGGBB of a colour as the user or the schema writes it ("d8d8d8", "#D8D8D8").
std::u16string HexOf(const std::u16string& text) {
    std::u16string t = Trim(text);
    if (!t.empty() && t[0] == u'#') t.erase(0, 1);
    // Going through the stored form and back gives one spelling for every accepted one: "#ff8000"
    // loses its "#", becomes 0×65536 + 128×256 + 255 = 33023, and comes back as "FF8000".
    return xSessionInfo::HexFromStoredColour(xSessionInfo::StoredColourFromHex(t));
}

}  // namespace

// A null host is replaced by defaultHost_, so the methods below use host_ without a check. The
// owner may be null as well; post() and send() then do nothing.
xSettingsPaneCore::xSettingsPaneCore(xSessionInfo& settings, bool global, xWindowLink* owner, xPrompter& prompter,
                                     xSettingsPaneHost* host)
    : settings_(settings), global_(global), owner_(owner), prompter_(prompter), host_(host ? *host : defaultHost_) {}

// ---- building

bool xSettingsPaneCore::BuildPane(const std::string& schemaGbk) {
    // Cleared before parsing, so after a failed build the pane has no rows and built_ stays false.
    rows_.clear();
    built_ = false;
    TiXmlDocument doc;
    // The schema is code page 936 text. Legacy mode makes the parser leave the bytes alone instead
    // of reading them as UTF-8; names, attributes and texts are converted one by one with FromGbk.
    doc.Parse(schemaGbk.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = doc.RootElement();
    if (doc.Error() || !root) {
        prompter_.Message(u"无法创建配置/属性界面，当前程序可能无法正常运行！\n错误:" +
                          U16(doc.ErrorDesc() ? doc.ErrorDesc() : "no root element"));
        return false;
    }
    // Has to come before the walk: rows take their first texts from getters such as GetTheme and
    // GetFontFace, and the getters that follow the chain end at the built-in defaults.
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());

    // Row 0 is made here and not read from the schema, whose root element's name is not used. It
    // gives the top-level elements a parent index and the first part of their paths.
    xPaneRow top;
    top.name = top.path = kRoot;
    top.key = Key(kRoot);
    top.kind = xRowKind::Group;
    rows_.push_back(top);

    // Walks depth first, so a group stands before its children in rows_. Parents are passed as
    // indices because push_back may move the rows and would leave a reference dangling.
    struct Walker {
        xSettingsPaneCore& pane;
        void walk(const TiXmlElement* parentElement, int parent) {
            for (const TiXmlElement* e = parentElement->FirstChildElement(); e; e = e->NextSiblingElement()) {
                const std::u16string stype = Attr(e, "STYPE");
                // "1" keeps an element out of the global pane and "0" out of a session pane;
                // without the attribute it appears in both. Skipping a group skips everything
                // below it, so a key may have no row in one of the panes.
                if ((pane.global_ && stype == u"1") || (!pane.global_ && stype == u"0")) continue;
                xPaneRow row;
                // A name with blanks, which an element cannot have, comes in the attribute "Name"
                // (keys compare without blanks, so both spell the same key).
                row.name = e->Attribute("Name") ? Attr(e, "Name") : FromGbk(e->Value());
                row.path = pane.rows_[parent].path + u"/" + row.name;
                row.key = Key(row.path);
                row.parent = parent;
                row.description = Attr(e, "Desc");
                // Child elements alone do not make a group, since a setting may hold an "Optional"
                // list. Such a setting needs "isValue"; without it the list would be walked as
                // settings.
                if (!e->Attribute("isValue") && e->FirstChildElement()) {
                    row.kind = xRowKind::Group;
                    row.expanded = Attr(e, "Expand") != u"0";
                    pane.rows_.push_back(row);
                    walk(e, static_cast<int>(pane.rows_.size()) - 1);
                    continue;
                }
                pane.addSetting(e, std::move(row));
            }
        }
    };
    Walker{*this}.walk(root, 0);
    built_ = true;
    return true;
}

// Settles the kind first, because it decides where the shown text comes from and which branch of
// changed() an edit takes. The caller has already filled in name, path, key, parent and
// description.
void xSettingsPaneCore::addSetting(const TiXmlElement* e, xPaneRow row) {
    const std::u16string text = ElementText(e);
    row.hidden = e->Attribute("Hide") != nullptr;
    row.editable = Attr(e, "Edit") != u"0";
    // For rows with number checks these entries are also the texts accepted although they may be
    // no number in range; see changed().
    if (const TiXmlElement* opt = e->FirstChildElement("Optional")) {
        for (const TiXmlElement* p = opt->FirstChildElement("p"); p; p = p->NextSiblingElement("p")) {
            row.choices.push_back(p->GetText() ? FromGbk(p->GetText()) : std::u16string());
        }
    }
    const std::u16string type = Attr(e, "Type");
    const std::u16string& k = row.key;
    // The first match wins. "Type" is tested before any key, and the plain choice list comes last,
    // so the screen width stays a Number row even when the schema offers a list for it.
    if (type == u"COLOR") {
        row.kind = xRowKind::Colour;
    } else if (type == u"FONT") {
        row.kind = xRowKind::Font;
    } else if (k == K(u"会话配置/连接配置/Password")) {
        row.kind = xRowKind::Password;
    } else if (k == K(u"会话配置/保护密码/密码") || k == K(u"会话配置/SSH/高级/密钥密码")) {
        row.kind = xRowKind::Secret;
    } else if (k == K(u"会话配置/SSH/高级/SSH_PRIVATE_KEY")) {
        row.kind = xRowKind::PrivateKey;
    } else if (k == K(u"会话配置/连接配置/信息")) {
        row.kind = xRowKind::Notes;
    } else if (k == K(u"会话配置/SSH/SSH算法/Kex") || k == K(u"会话配置/SSH/SSH算法/Cipher") ||
               k == K(u"会话配置/SSH/SSH算法/Mac")) {
        row.kind = xRowKind::Algorithms;
        row.editable = false;
    } else if (k == K(u"会话配置/选项/屏幕/宽度")) {
        row.kind = xRowKind::Number;
        row.minimum = kTermMinCols, row.maximum = kTermMaxCols;
    } else if (k == K(u"会话配置/选项/屏幕/高度")) {
        row.kind = xRowKind::Number;
        row.minimum = kTermMinRows, row.maximum = kTermMaxRows;
    } else if (k == K(u"会话配置/连接配置/PORT")) {
        row.kind = xRowKind::Number;
        row.minimum = 1, row.maximum = 65535;
    } else if (k.rfind(K(u"会话配置/选项/键盘/"), 0) == 0 && k != K(u"会话配置/选项/键盘/回车")) {
        // The prefix ends in "/", so only keys below the keyboard group match. "回车" is left out
        // because its value names a line end such as "CRLF" and would fail the hexadecimal check
        // of KeyBytes rows.
        row.kind = xRowKind::KeyBytes;
    } else if (!row.choices.empty()) {
        row.kind = xRowKind::Choice;
    }
    // Free-text rows whose getters read a number: text that is no number would read as 0 and be
    // turned into some other value without a word. The bounds are the getters'.
    static const struct {
        const char16_t* key;
        long minimum, maximum;
    } kNumberRows[] = {
        {u"会话配置/连接配置/通信口/波特率", 110, 921600},
        {u"会话配置/连接配置/通信口/数据位", 4, 8},
        {u"会话配置/脚本/当前行触发计时", 50, 2147483647},
        {u"会话配置/选项/鼠标右键/长按粘贴", 100, 2000},
    };
    // Only the flag and the bounds are set and the kind stays, so a baud rate with a choice list
    // remains a Choice row. changed() applies the same check to Number rows and to flagged ones.
    for (const auto& n : kNumberRows) {
        if (k != K(n.key) || row.kind == xRowKind::Number) continue;
        row.numeric = true;
        row.minimum = n.minimum, row.maximum = n.maximum;
    }

    switch (row.kind) {
        case xRowKind::Password:
        case xRowKind::Secret:
        // The mask is shown whether or not anything is stored: the settings are not asked here.
        case xRowKind::PrivateKey: row.value = kShownMask; break;
        case xRowKind::Notes: row.value = kNotesPrompt; break;
        case xRowKind::Algorithms: row.value = u"当前顺序"; break;  // the order itself is in the list editor
        case xRowKind::Colour: {
            // The element's own text is the schema's default colour; unset text means black.
            row.defaultColour = xSessionInfo::IsUnset(text) ? u"000000" : HexOf(text);
            // The default of the two screen colours is the theme's: that is what the window draws.
            if (k == K(u"会话配置/选项/前景颜色")) row.defaultColour = settings_.GetForeground(settings_.GetTheme());
            if (k == K(u"会话配置/选项/背景颜色")) row.defaultColour = settings_.GetBackground(settings_.GetTheme());
            const std::u16string own = Trim(settings_.GetValue(row.key));
            row.colourIsDefault = IsDefaultColour(own);
            // The settings hold decimal blue×65536 + green×256 + red, so a stored "255" is shown
            // as "FF0000".
            row.value = row.colourIsDefault ? row.defaultColour : xSessionInfo::HexFromStoredColour(own);
            break;
        }
        default: {
            const std::u16string own = settings_.GetValue(row.key);
            if (!xSessionInfo::IsUnset(own)) {
                row.value = own;
            } else {
                // This text is only shown. Nothing is written, so the setting stays unset and its
                // getter goes on finding its own default.
                const std::u16string shown = Attr(e, "Default");
                row.value = shown.empty() ? u"默认" : shown;
            }
        }
    }
    rows_.push_back(std::move(row));
    // The row has been moved into rows_, so neither row nor the reference k can be relied on from
    // here; the key is read back through the index. displayFont() also needs the row in place,
    // since it searches rows_ for Font rows.
    const int index = static_cast<int>(rows_.size()) - 1;
    if (rows_[index].kind == xRowKind::Font) displayFont();
    if (!global_ && rows_[index].key == K(u"会话配置/连接配置/IP")) {
        // The address the session had when its pane was filled: a save compares it with the current one.
        const std::u16string ip = Trim(settings_.GetValue(rows_[index].key));
        settings_.SetOldIp(xSessionInfo::IsUnset(ip) ? std::u16string() : ip);
    }
}

// Compares normalised keys one after another and returns the first match, or -1 when the schema
// has no such row for this pane. Callers must expect -1 even for keys named in this code.
int xSettingsPaneCore::FindRow(std::u16string_view key) const {
    const std::u16string k = Key(key);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].key == k) return static_cast<int>(i);
    }
    return -1;
}

// ---- changes

bool xSettingsPaneCore::SetRowValue(std::u16string_view key, const std::u16string& value, bool notify) {
    const int index = FindRow(key);
    if (index < 0 || rows_[index].kind == xRowKind::Group) return false;
    // With notify the value is treated as a user's edit: checked, stored and announced. Without it
    // only the shown text changes and the settings stay untouched; masked rows and the notes row
    // are then left alone, so that no secret becomes visible in a row.
    if (notify) {
        changed(index, value);
    } else if (rows_[index].kind == xRowKind::Colour) {
        displayColour(index, value, false);
    } else if (rows_[index].kind != xRowKind::Password && rows_[index].kind != xRowKind::Secret &&
               rows_[index].kind != xRowKind::PrivateKey && rows_[index].kind != xRowKind::Notes) {
        display(index, value);
    }
    // True means that a row was found. A value refused by changed() also ends here, with the user
    // already told.
    return true;
}

// Applies the pairs in the given order and stops at the first key without a row; the pairs before
// it stay applied. For a new session the protocol must come before the port, because choosing SSH2
// or TELNET sets the port to 22 or 23 and would replace one given earlier.
bool xSettingsPaneCore::ApplyQuickConnection(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
    for (const auto& [key, value] : values) {
        if (!SetRowValue(key, value, true)) return false;
    }
    return true;
}

void xSettingsPaneCore::display(int index, const std::u16string& value) {
    // The host hears only of real changes. Code that refuses input therefore calls rowChanged
    // itself, as the row's text is still the old one while the editor may show the refused text.
    if (rows_[index].value == value) return;
    rows_[index].value = value;
    host_.rowChanged(index);
}

// `stored` tells the form of value: true for the decimal form of the settings, false for RRGGBB as
// a user writes it. An unset colour shows the row's default, so defaultColour must be up to date
// before the call.
void xSettingsPaneCore::displayColour(int index, const std::u16string& value, bool stored) {
    xPaneRow& row = rows_[index];
    row.colourIsDefault = IsDefaultColour(value);
    row.value = row.colourIsDefault ? row.defaultColour
                                    : (stored ? xSessionInfo::HexFromStoredColour(Trim(value)) : HexOf(value));
    host_.rowChanged(index);
}

void xSettingsPaneCore::post(unsigned id, std::intptr_t wparam, const std::u16string& text, std::intptr_t lparam) {
    if (!owner_) return;
    xWindowMessage m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    m.text = text;
    owner_->post(m);
}

void xSettingsPaneCore::send(unsigned id, std::intptr_t wparam) {
    if (!owner_) return;
    xWindowMessage m;
    m.id = id;
    m.wparam = wparam;
    owner_->send(m);
}

// Generated names and the port presets of a protocol are limited to such sessions, so editing the
// address of a loaded one does not rename it.
bool xSettingsPaneCore::isNewSession() const { return !global_ && !settings_.IsLoaded(); }

// The name becomes the base name and is not stored as "会话名称", from which SessionName() would take
// it first. nameSetByUser_ stays as it was, so the next change of address can replace the name
// again.
void xSettingsPaneCore::generatedName(const std::u16string& name) {
    const int row = FindRow(u"会话配置/连接配置/会话名称");
    if (row >= 0) display(row, name);
    settings_.SetLocation(settings_.RootFolder(), settings_.Subfolder(), name);
    post(WM_SESSION_NAME_CHANGED, 0, name);
}

// Works in stages: kinds with their own storage return from the switch, then numbers and key bytes
// are checked, then a few keys go through special setters, and the rest is stored as plain text
// with its follow-ups. A refused value must return before the first store, or the settings and the
// row would disagree.
void xSettingsPaneCore::changed(int index, const std::u16string& value) {
    xPaneRow& row = rows_[index];
    const std::u16string key = row.key;

    switch (row.kind) {
        case xRowKind::Group: return;
        case xRowKind::Font: {
            // An edit of the row changes the face only; size, weight and slant are taken over from
            // the font in force.
            xPaneFont font = CurrentFont();
            font.face = value;
            SetFont(font);
            return;
        }
        case xRowKind::Colour:
            if (IsDefaultColour(value)) {
                // Stored as empty rather than as the default's digits, so the colour goes on
                // following the theme.
                settings_.SetValue(key, u"");
            } else {
                settings_.SetValue(key, xSessionInfo::StoredColourFromHex(HexOf(value)));
            }
            displayColour(index, value, false);
            post(WM_COLOURS_CHANGED);
            return;
        case xRowKind::Password:
        case xRowKind::Secret:
            // An editor that starts empty and was left so, or the mask itself: nothing changes.
            if (value.empty() || IsMask(value)) return;
            if (key == K(u"会话配置/连接配置/Password")) {
                settings_.SetPassword(value);
            } else if (key == K(u"会话配置/保护密码/密码")) {
                xSessionInfo::SetStoredProtectionPassword(value);
            } else {
                settings_.SetKeyPassphrase(value);
            }
            // Shows the mask for a newly set secret in place of the typed text.
            display(index, kSetMask);
            return;
        case xRowKind::PrivateKey: SetPrivateKey(value); return;
        case xRowKind::Notes:
            // The prompt is a placeholder in the row; storing it would overwrite the real notes.
            if (value != kNotesPrompt) SetNotes(value);
            return;
        case xRowKind::Algorithms: {
            display(index, u"当前顺序");
            // Picking the current order is no edit. Any other entry of the list, an algorithm name
            // included, opens the host's editor.
            if (value == u"当前顺序") return;
            // The element name gives the list name: "Kex" becomes "KEX".
            const std::u16string list = UpperLatin(row.name);
            auto items = host_.editAlgorithms(list, settings_.GetList(list));
            if (items && *items != settings_.GetList(list)) {
                settings_.SetList(list, *items);
                settings_.SetModified(true);
            }
            return;
        }
        default: break;
    }

    // Unset text and the entries of the choice list pass without a number check; anything else
    // must be a whole number within the row's bounds.
    if ((row.kind == xRowKind::Number || row.numeric) && !xSessionInfo::IsUnset(Trim(value)) &&
        std::find(row.choices.begin(), row.choices.end(), Trim(value)) == row.choices.end()) {
        // Digits only, within the bounds; bad input changes nothing and says why.
        const std::u16string t = Trim(value);
        // Ten digits are enough for the largest bound in use, 2147483647, and still fit a long
        // long, so longer input is refused before it is parsed. For the port, "22" passes, while
        // "70000" is parsed and then refused as above 65535.
        const bool digits = !t.empty() && t.size() <= 10 &&
                            std::all_of(t.begin(), t.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
        const long long n = digits ? ParseDecimal(t) : -1;
        if (!digits || n < row.minimum || n > row.maximum) {
            prompter_.Message(BadNumberMessage(row));
            host_.rowChanged(index);
            return;
        }
    }
    if (row.kind == xRowKind::KeyBytes && !xSessionInfo::IsUnset(Trim(value)) && !IsKeyByteText(value)) {
        // Bad input changes nothing and says why.
        prompter_.Message(kBadKeyBytes);
        host_.rowChanged(index);
        return;
    }
    if (key == K(u"会话配置/保护密码/启用")) {
        const std::u16string old = settings_.GetValue(key);
        // The row shows the value returned, which need not be the one asked for. The plain store
        // further down is not reached for this key.
        const std::u16string now = ChangeProtectionSwitch(old, value);
        display(index, xSessionInfo::IsUnset(now) ? u"默认" : now);
        return;
    }
    if (key == K(u"会话配置/保护密码/保护类型")) {
        display(index, value);
        ChangeProtectionType(value);
        return;
    }
    if (key == K(u"会话配置/SSH/高级/登录验证方法")) {
        const std::u16string v = Trim(value);
        // An order of method digits stays whole; a named choice ("1-Public Key") keeps its digit.
        const bool digits = !v.empty() && v.find_first_not_of(u"123") == std::u16string::npos;
        // "默认" is tested by name because the cut to one character would otherwise leave half a
        // word.
        const std::u16string kept = (v.empty() || v == u"默认" || digits) ? v : v.substr(0, 1);
        settings_.SetValue(key, kept);
        display(index, kept);
        return;
    }
    if (key == K(u"会话配置/连接配置/UserName")) {
        settings_.SetUserName(value);
        display(index, value);
        return;
    }
    if (key == K(u"会话配置/选项/显示缓存")) {
        settings_.SetCacheLines(static_cast<long>(ParseDecimal(value)));
        display(index, value);
        // A global pane also tells its own owner, with the getter's clamped number and not the
        // typed one.
        if (global_) post(WM_CACHE_LINES, settings_.GetCacheLines());
        return;
    }

    // The store comes before the follow-ups because they read the setting back through getters:
    // generated names use the new address, and messages carry clamped or defaulted values.
    settings_.SetValue(key, value);
    display(index, value);

    if (key == K(u"会话配置/连接配置/会话名称")) {
        // Emptying the name hands naming back to the program: the next change of address or port
        // of a new session generates one.
        nameSetByUser_ = !Trim(value).empty();
        if (isNewSession()) settings_.SetLocation(settings_.RootFolder(), settings_.Subfolder(), Trim(value));
        post(WM_SESSION_NAME_CHANGED, 0, value);
    } else if (key == K(u"会话配置/连接配置/IP") || key == K(u"会话配置/连接配置/PORT")) {
        if (isNewSession() && !nameSetByUser_) generatedName(NetworkSessionName(settings_));
    } else if (key == K(u"会话配置/连接配置/协议")) {
        if (!isNewSession()) return;
        const std::u16string protocol = UpperLatin(Trim(value));
        const bool serial = protocol == u"SERIAL";
        if (protocol == u"SSH2" || protocol == u"SSH") {
            // This runs changed() again for the port, which stores it and may already generate a
            // name. Protocols not listed here leave the port as it is.
            SetRowValue(u"会话配置/连接配置/PORT", u"22", true);
        } else if (protocol == u"TELNET") {
            SetRowValue(u"会话配置/连接配置/PORT", u"23", true);
        } else if (serial) {
            SetRowValue(u"会话配置/连接配置/IP", u"", true);
            // Empty text counts as unset and so passes the number check.
            SetRowValue(u"会话配置/连接配置/PORT", u"", true);
            const int group = FindRow(u"会话配置/连接配置/通信口");
            if (group >= 0) {
                rows_[group].expanded = true;
                host_.expandRow(group);
            }
        }
        // Must come after the port and address edits above: for a serial session each of them has
        // just generated a network name, and this last call replaces it with the one made from the
        // serial port.
        if (!nameSetByUser_) {
            generatedName(serial ? SerialSessionName(settings_.GetSerialName()) : NetworkSessionName(settings_));
        }
    } else if (key == K(u"会话配置/连接配置/通信口/名称")) {
        if (isNewSession() && settings_.GetProtocolKey() == u"SERIAL" && !nameSetByUser_) {
            generatedName(SerialSessionName(Trim(value)));
        }
    } else if (key == K(u"会话配置/选项/屏幕/协商") || key == K(u"会话配置/选项/屏幕/宽度") ||
               key == K(u"会话配置/选项/屏幕/高度")) {
        // With negotiation off no size is sent. With it on, a change of any of the three settings
        // sends both width and height, clamped by their getters.
        if (settings_.GetNegotiateSize()) {
            post(WM_NEGOTIATE_SIZE, settings_.GetScreenWidth(), u"", settings_.GetScreenHeight());
        }
    } else if (key == K(u"会话配置/选项/屏幕/本地换行")) {
        post(WM_LOCAL_WRAP, settings_.GetLocalWrap() ? 1 : 0);
    } else if (key == K(u"会话配置/选项/屏幕/自适应")) {
        post(WM_ADAPT_SIZE, settings_.GetAdaptSize() ? 1 : 0);
    } else if (key == K(u"会话配置/脚本/启用触发器")) {
        send(WM_TRIGGERS_ENABLED, settings_.GetTriggersEnabled() ? 1 : 0);
    } else if (key == K(u"会话配置/连接配置/仿真模式")) {
        send(WM_EMULATION_CHANGED, TermEmulationCode(settings_.GetEmulation()));
    } else if (key == K(u"会话配置/选项/对端编码")) {
        send(WM_PEER_ENCODING_CHANGED);
    } else if (key == K(u"会话配置/选项/主题")) {
        // The theme's colours go into the two colour rows as their defaults, so that what the rows
        // show is what the window draws.
        const std::u16string theme = settings_.GetTheme();
        // Choosing a theme drops the session's own two colours, since a stored colour would go on
        // hiding the theme's. One message after the loop covers both rows.
        for (bool fg : {true, false}) {
            const int row = FindRow(fg ? u"会话配置/选项/前景颜色" : u"会话配置/选项/背景颜色");
            if (row < 0) continue;
            settings_.SetValue(rows_[row].key, u"");
            rows_[row].defaultColour = fg ? settings_.GetForeground(theme) : settings_.GetBackground(theme);
            displayColour(row, u"", true);
        }
        post(WM_COLOURS_CHANGED);
    }
}

// ---- editors

bool xSettingsPaneCore::EditSessionPassword() {
    xLoginRequest request;
    request.caption = u"请输入密码";
    request.label = u"密码";
    request.saveLabel = u"保存密码";
    request.secret = true;
    request.save = true;
    if (!prompter_.AskLogin(request)) return false;
    if (request.value.empty()) {
        if (request.save) return false;  // nothing typed and the password kept: no change
        // Nothing typed and not to be kept: the file keeps no password from now on.
        settings_.SetValue(K(u"会话配置/连接配置/Password"), u"");
        return true;
    }
    SetRowValue(u"会话配置/连接配置/Password", request.value, true);
    // Has to follow the edit, which stores the password as well as keeping it in memory. Emptying
    // the stored value afterwards leaves only the copy in memory, for this run.
    if (!request.save) settings_.SetValue(K(u"会话配置/连接配置/Password"), u"");
    return true;
}

bool xSettingsPaneCore::EditProtectionPassword() {
    // Permission is asked before the dialog. False also results from a cancelled dialog, an empty
    // entry or a failed ApplyProtectionPassword, and the row changes only after success.
    if (!MayEditProtection(true)) return false;
    xLoginRequest request;
    request.caption = u"请输入保护密码";
    request.label = u"保护密码";
    request.saveLabel = u"保存密码";
    request.secret = true;
    request.save = true;
    if (!prompter_.AskLogin(request) || request.value.empty()) return false;
    if (!ApplyProtectionPassword(request.value, request.save)) return false;
    const int row = FindRow(u"会话配置/保护密码/密码");
    if (row >= 0) display(row, kSetMask);
    return true;
}

bool xSettingsPaneCore::MayEditProtectionType() { return MayEditProtection(false); }

std::u16string xSettingsPaneCore::NotesText() const { return settings_.GetValue(K(u"会话配置/连接配置/信息")); }

// Equal text is not stored again. The row returns to its prompt in either case, because the notes
// themselves are never shown in it.
void xSettingsPaneCore::SetNotes(const std::u16string& text) {
    if (text != NotesText()) settings_.SetValue(K(u"会话配置/连接配置/信息"), text);
    const int row = FindRow(u"会话配置/连接配置/信息");
    if (row >= 0) display(row, kNotesPrompt);
}

bool xSettingsPaneCore::SetPrivateKey(const std::u16string& keyText) {
    const std::u16string key = Trim(keyText);
    if (key.empty() || IsMask(key)) return false;
    // The trimmed copy serves only for the test above; the key is stored as given, line ends
    // included.
    settings_.SetPrivateKey(keyText);
    const int row = FindRow(u"会话配置/SSH/高级/SSH_PRIVATE_KEY");
    if (row >= 0) display(row, kSetMask);
    return true;
}

bool xSettingsPaneCore::CanClearSecret(int index) const {
    if (index < 0 || index >= static_cast<int>(rows_.size())) return false;
    const xPaneRow& row = rows_[index];
    switch (row.kind) {
        case xRowKind::Password:
        case xRowKind::PrivateKey: return true;
        // The protection password is the one secret that cannot be cleared from its row.
        case xRowKind::Secret: return row.key != K(u"会话配置/保护密码/密码");
        default: return false;
    }
}

// Calls the setters directly, because changed() takes an empty secret as "nothing typed" and would
// ignore it. Nothing happens unless the user answers yes.
bool xSettingsPaneCore::ClearSecret(int index) {
    if (!CanClearSecret(index)) return false;
    const xPaneRow& row = rows_[index];
    if (prompter_.Ask(u"是否清除已保存的" + row.name + u"？", xButtons::YesNo, u"清除") != xAnswer::Yes) return false;
    if (row.kind == xRowKind::Password) {
        settings_.SetPassword(u"");
    } else if (row.kind == xRowKind::PrivateKey) {
        settings_.SetPrivateKey(u"");
    } else {
        settings_.SetKeyPassphrase(u"");
    }
    settings_.SetModified(true);
    display(index, kShownMask);
    return true;
}

// Fills the drop-down with "调整" and then the algorithms in their present order, so the list shows
// the order before the editor is opened. The index is not checked and must name an existing row.
void xSettingsPaneCore::PrepareAlgorithmChoices(int index) {
    xPaneRow& row = rows_[index];
    if (row.kind != xRowKind::Algorithms) return;
    row.choices = {u"调整"};
    for (const std::u16string& item : settings_.GetList(UpperLatin(row.name))) row.choices.push_back(item);
    host_.rowChanged(index);
}

xPaneFont xSettingsPaneCore::CurrentFont() const {
    xPaneFont f;
    f.face = settings_.GetFontFace();
    f.height = settings_.FontHeight(static_cast<long>(std::lround(host_.verticalDpi())));
    f.weight = settings_.GetFontWeight();
    f.italic = settings_.IsFontItalic();
    return f;
}

void xSettingsPaneCore::SetFont(const xPaneFont& font) {
    // The old values are read before the stores below, which would otherwise make the comparison
    // at the end see no change.
    const xPaneFont before = CurrentFont();
    const std::u16string beforeFace = settings_.GetValue(kFontKey);
    const long beforeSize = settings_.GetFontSize();
    std::u16string face = Trim(font.face);
    if (face.empty()) face = u"默认";
    const double dpi = host_.verticalDpi() > 0 ? host_.verticalDpi() : 96;
    // Turns the negative pixel height back into points. At 96 dpi a size of 10 gives a height of
    // -13 by integer division; 13×72÷96 is 9.75, and the added half makes it 10 again. Without the
    // rounding each change of face could shrink the font by a point.
    const long points = static_cast<long>(-font.height * 72.0 / dpi + 0.5);
    const std::u16string charSet = settings_.GetValue(kFontKey + u"CharSet");
    settings_.SetValue(kFontKey, face);
    settings_.SetValue(kFontKey + u"字号", ToDecimal(points));
    settings_.SetValue(kFontKey + u"Height", ToDecimal(font.height));
    settings_.SetValue(kFontKey + u"Weight", ToDecimal(font.weight));
    settings_.SetValue(kFontKey + u"Italic", font.italic ? u"1" : u"0");
    // The character set has no say on this platform; the stored one is kept as it was.
    if (!charSet.empty()) settings_.SetValue(kFontKey + u"CharSet", charSet);
    displayFont();
    if (face != beforeFace || points != beforeSize || font.weight != before.weight || font.italic != before.italic) {
        post(WM_FONT_CHANGED);
    }
}

void xSettingsPaneCore::displayFont() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].kind != xRowKind::Font) continue;
        const std::u16string own = Trim(settings_.GetValue(rows_[i].key));
        // An unset face is shown as "默认" and not as the face that stands in for it: with size 12
        // and weight 700 the row reads "默认, 12, 粗体".
        std::u16string text = xSessionInfo::IsUnset(own) ? std::u16string(u"默认") : settings_.GetFontFace();
        text += u", " + ToDecimal(settings_.GetFontSize());
        if (settings_.IsFontBold()) text += u", 粗体";
        if (settings_.IsFontItalic()) text += u", 斜体";
        display(static_cast<int>(i), text);
    }
}

std::u16string xSettingsPaneCore::BadNumberMessage(const xPaneRow& row) {
    return row.name + u" 应为 " + ToDecimal(row.minimum) + u" 到 " + ToDecimal(row.maximum) + u" 之间的整数";
}

// Accepts bytes of one or two hexadecimal digits separated by spaces. "1B 5B 41" counts three
// bytes, "1B5B" fails at its third digit, and blanks alone fail because at least one byte is
// needed.
bool xSettingsPaneCore::IsKeyByteText(const std::u16string& text) {
    int digits = 0, bytes = 0;
    for (char16_t c : text) {
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (hex) {
            if (++digits > 2) return false;
        } else if (c == u' ') {
            if (digits) ++bytes;
            digits = 0;
        } else {
            return false;
        }
    }
    // The last byte has no space after it, so it is counted here.
    if (digits) ++bytes;
    return bytes > 0;
}

// ---- generated names

std::u16string xSettingsPaneCore::SerialSessionName(const std::u16string& portName) {
    std::u16string port = ReplaceAll(Trim(portName), u":", u"");
    // "/dev/ttyS0" gives "通信口ttyS0" and "COM3:" gives "通信口COM3". Slashes left after the prefix
    // become "_", since a session name is also a file name and may hold no folder separator.
    if (port.rfind(u"/dev/", 0) == 0) port.erase(0, 5);
    return u"通信口" + ReplaceAll(port, u"/", u"_");
}

std::u16string xSettingsPaneCore::NetworkSessionName(const xSessionInfo& s) {
    // An SSH2 session to "a/b" on port 22 becomes "SSH2_a_b_22". The port comes from its getter,
    // so an unset one appears as 23.
    return s.GetProtocol() + u"_" + ReplaceAll(s.GetIp(), u"/", u"_") + u"_" + ToDecimal(s.GetPort());
}
