// The settings schema: the document the program carries that declares every setting, its
// built-in default (the element's text), its choices and how the settings pane shows it.
//
// The document is XML in code page 936 (declaration encoding "gb2312") whose element tree mirrors
// the key tree below "会话配置". An element is a setting when it has the attribute isValue or no
// child elements; the child "Optional" lists the choices, one "p" each. Parsed on demand; the
// result is plain data, usable on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

class xSessionInfo;

struct xSchemaSetting {
    std::u16string key;                              // "会话配置/选项/屏幕/宽度"
    std::u16string text;                             // built-in default as the schema writes it
    std::map<std::string, std::u16string> attributes;  // STYPE, Desc, Hide, Type, Default, MultiLine, Edit, ...
    std::vector<std::u16string> choices;

    std::u16string attr(const char* name) const {
        auto it = attributes.find(name);
        return it == attributes.end() ? std::u16string() : it->second;
    }
    bool isColour() const { return attr("Type") == u"COLOR"; }
    bool isHidden() const { return attributes.count("Hide") != 0; }
};

// The schema carried by the program (code page 936 bytes).
const std::string& SchemaText();

// Parses a schema; on failure gives an empty list and the parser's description in `error`.
std::vector<xSchemaSetting> ParseSchema(const std::string& gbkText, std::u16string* error = nullptr);

// The settings of the carried schema, parsed once.
const std::vector<xSchemaSetting>& SchemaSettings();

// True for the five settings whose defaults are never written: passwords, key, passphrase, notes.
bool IsSecretOrLongSetting(const std::u16string& key);

// Writes every schema default (colours in their stored form) into `defaults`, except the secret and
// long settings. Gives the number of settings written.
size_t FillBuiltinDefaults(xSessionInfo& defaults);

// The value a session reads for a schema key through its typed getter (numbers and codes as
// decimal text, yes/no as "是"/"否", colours as RRGGBB). Secrets show as "********" when set.
// Keys without a getter of their own read through the default chain.
std::u16string ReadThroughGetter(const xSessionInfo& session, const std::u16string& key);
