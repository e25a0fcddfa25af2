// Test doubles shared by the terminal tests: keyboard settings in memory with the default key
// table, bytes shown as hexadecimal, small screens, and a document and its attribute runs as text.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "base/text.h"
#include "settings/session_info.h"
#include "terminal/keymap.h"
#include "terminal/screen.h"

// A small screen's settings: cols x rows, everything else at its default.
inline xTermSettings Small(int cols = 32, int rows = 10) {
    xTermSettings s;
    s.cols = cols;
    s.rows = rows;
    return s;
}

// The whole document, lines joined by "\n".
inline std::string Doc(const xTermScreen& s) {
    std::string out;
    for (std::size_t i = 0; i < s.lineCount(); ++i) {
        if (i) out += '\n';
        out += U8(s.lineText(i));
    }
    return out;
}

// The attribute runs of a line: "start+length:fg/bg" with "u" for underline, blank-separated.
inline std::string RunsText(const xTermScreen& s, std::size_t line) {
    std::string out;
    for (const auto& r : s.lineRuns(line)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%zu+%zu:%06x/%06x%s", out.empty() ? "" : " ", r.start, r.length,
                      unsigned(r.attr.fg), unsigned(r.attr.bg), r.attr.underline ? "u" : "");
        out += buf;
    }
    return out;
}

namespace terminal_test {

using namespace std::string_literals;

inline std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Keyboard settings in two layers: what the session or global configuration sets, and the
// built-in defaults below them. Keys are compared as the settings store does (upper case).
class FakeKeySettings : public xKeySettings {
public:
    std::map<std::u16string, std::u16string> user, builtin;

    void setUser(std::u16string_view name, std::u16string_view value) { user[Key(name)] = value; }
    void setBuiltin(std::u16string_view name, std::u16string_view value) { builtin[Key(name)] = value; }
    void eraseBuiltin(std::u16string_view name) { builtin.erase(Key(name)); }

    std::u16string userValue(std::u16string_view key) const override { return Find(user, key); }
    std::u16string chainValue(std::u16string_view key) const override {
        std::u16string v = Find(user, key);
        return v.empty() ? Find(builtin, key) : v;
    }

private:
    static std::u16string Key(std::u16string_view name) { return xSessionInfo::NormalizeKey(KeySettingKey(name)); }
    static std::u16string Find(const std::map<std::u16string, std::u16string>& m, std::u16string_view key) {
        auto it = m.find(xSessionInfo::NormalizeKey(key));
        return it == m.end() ? std::u16string() : it->second;
    }
};

// The keyboard section every new session carries.
inline void LoadDefaultTable(FakeKeySettings& s) {
    const std::pair<const char16_t*, const char16_t*> rows[] = {
        {u"ESCAPE", u"1B"},         {u"RETURN", u"0D"},          {u"CTRL-RETURN", u"0D 0A"},
        {u"BACK", u"08"},           {u"TAB", u"09"},             {u"DELETE", u"1B 5B 33 7E"},
        {u"Insert", u"1B 5B 32 7E"}, {u"Home", u"1B 5B 31 7E"},   {u"End", u"1B 5B 34 7E"},
        {u"PageUp", u"1B 5B 35 7E"}, {u"PageDown", u"1B 5B 36 7E"}, {u"UP", u"1B 5B 41"},
        {u"DOWN", u"1B 5B 42"},     {u"RIGHT", u"1B 5B 43"},     {u"LEFT", u"1B 5B 44"},
        {u"CTRL-UP", u"1B 4F 41"},  {u"CTRL-DOWN", u"1B 4F 42"}, {u"CTRL-RIGHT", u"1B 4F 43"},
        {u"CTRL-LEFT", u"1B 4F 44"}, {u"F1", u"1B 4F 50"},       {u"F5", u"1B 5B 31 35 7E"},
        {u"F12", u"1B 5B 32 34 7E"}, {u"CTRL-／", u"1F"},        {u"CTRL-＼", u"1C"},
        {u"CTRL-［", u"1B"},        {u"CTRL-］", u"1D"},         {u"SCO_UP", u"1B 4F 41"},
        {u"SCO_CTRL-UP", u"1B 5B 41"}, {u"SCO_Home", u"1B 5B 48"}, {u"SCO_F1", u"1B 5B 4D"},
    };
    for (const auto& [name, value] : rows) s.setBuiltin(name, value);
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
        const char16_t lower = static_cast<char16_t>(c - u'A' + u'a');
        s.setBuiltin(u"CTRL-"s + c, U16(Hex(std::string(1, static_cast<char>(c - u'A' + 1)))));
        s.setBuiltin(u"ALT-"s + c, U16("1B " + Hex(std::string(1, static_cast<char>(lower)))));
    }
}

}  // namespace terminal_test
