// The settings pane without its widgets: the rows of the property grid built from the settings
// schema, and what every change of a row does.
//
// One pane edits the global configuration (a docking pane of the main frame) and one pane edits
// each session (inside its window). Building a pane fills the built-in defaults from the schema
// and gives one row per group and per shown setting, with the text the grid displays. A change of
// a row (the user's edit, or SetRowValue with notify) writes the new value into the pane's settings
// object and then runs the reaction that belongs to the key: a message to the owner window (font,
// colours, size, wrap, adapt, cache, triggers, emulation, encoding, session name), the generated
// session name of a new session, the protection questions, the stored forms of the secrets.
//
// Secrets are never shown: their rows display a mask, and a value equal to a mask, or an empty
// value from an editor that starts empty, changes nothing. The notes row ("信息") shows a prompt;
// only the text editor's result is ever stored there.
//
// The Qt grid (CPropertiesWnd) shows the rows, opens the editors and hands their results here.
// User-interface thread only, like the settings objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/window_link.h"

class TiXmlElement;
class xPrompter;
class xSessionInfo;

// Messages from a settings pane to its owner window (numbers after the platform's first user message).
constexpr unsigned WM_FONT_CHANGED = kWmUser + 55;
constexpr unsigned WM_COLOURS_CHANGED = kWmUser + 56;
constexpr unsigned WM_SESSION_NAME_CHANGED = kWmUser + 157;  // text: the name
constexpr unsigned WM_LOCAL_WRAP = kWmUser + 75;             // wparam: the flag
constexpr unsigned WM_ADAPT_SIZE = kWmUser + 153;            // wparam: the flag
constexpr unsigned WM_TRIGGERS_ENABLED = kWmUser + 46;       // wparam: the flag
constexpr unsigned WM_EMULATION_CHANGED = kWmUser + 57;      // wparam: the emulation's code
constexpr unsigned WM_PEER_ENCODING_CHANGED = kWmUser + 58;

enum class xRowKind {
    Group,
    Text,       // free text
    Number,     // free text of digits, within bounds
    Choice,     // a list of choices (free text too unless the schema says Edit="0")
    Colour,
    Font,
    Secret,     // password, protection password, passphrase: a password editor that starts empty
    Password,   // the session password: the password dialog
    PrivateKey, // the private-key editor
    Notes,      // "信息": the text editor
    Algorithms, // Kex, Cipher, Mac: "调整" opens the list editor
    KeyBytes,   // a key of the key-mapping table: blank-separated hexadecimal bytes
};

struct xPaneRow {
    std::u16string name;     // as the schema spells it
    std::u16string path;     // "会话配置/选项/屏幕/宽度", as the schema spells it
    std::u16string key;      // normalised
    int parent = -1;         // index of the group row; -1 for the root
    xRowKind kind = xRowKind::Text;
    bool expanded = true;    // groups
    bool hidden = false;
    bool editable = true;    // free text allowed besides the choices
    std::u16string description;
    std::vector<std::u16string> choices;
    long minimum = 0, maximum = 0;  // Number rows, and free-text rows that hold a number
    bool numeric = false;           // a free-text row that holds a number within those bounds
    std::u16string value;    // the text the grid shows
    // Colour rows: the colour shown (RRGGBB) and whether it is the default colour.
    std::u16string defaultColour;
    bool colourIsDefault = true;
};

// A font as the font row holds it: the height is the platform's negative pixel height.
struct xPaneFont {
    std::u16string face;
    long height = -16;
    long weight = 400;
    bool italic = false;
};

// What the pane asks of the grid that shows it. Every method has a harmless default.
class xSettingsPaneHost {
public:
    virtual ~xSettingsPaneHost() = default;
    // Row `index` shows another value (or other choices).
    virtual void rowChanged(int index) { (void)index; }
    // Group row `index` should be expanded.
    virtual void expandRow(int index) { (void)index; }
    // The vertical resolution of the screen, for font heights.
    virtual double verticalDpi() const { return 96; }
    // The algorithm editor for a list ("KEX", "CIPHER", "MAC"): the new order, or nothing.
    virtual std::optional<std::vector<std::u16string>> editAlgorithms(const std::u16string& list,
                                                                      const std::vector<std::u16string>& items) {
        (void)list, (void)items;
        return std::nullopt;
    }
};

class xSettingsPaneCore {
public:
    static constexpr const char16_t* kRoot = u"会话配置";
    static constexpr const char16_t* kShownMask = u"*****";    // a secret row as built
    static constexpr const char16_t* kSetMask = u"********";   // a secret row after a change
    static constexpr const char16_t* kNotesPrompt = u"<单击此处显示>";
    static constexpr const char16_t* kBadKeyBytes = u"按键值应为以空格分隔的十六进制字节，例如：1B 5B 41";
    // Blank-separated bytes of one or two hexadecimal digits each ("1B 5B 41").
    static bool IsKeyByteText(const std::u16string& text);
    // What is said when a number row is given text that is not a number within its bounds.
    static std::u16string BadNumberMessage(const xPaneRow& row);

    // `owner`: the window told about changes (null: nobody). `global`: the pane of the global
    // configuration (rows of STYPE "1" left out), else a session's (rows of STYPE "0" left out).
    xSettingsPaneCore(xSessionInfo& settings, bool global, xWindowLink* owner, xPrompter& prompter,
                      xSettingsPaneHost* host = nullptr);

    // Builds the rows from a schema (code page 936 text); false after a parse failure, which has
    // been shown ("无法创建配置/属性界面..."), leaving no rows.
    bool BuildPane(const std::string& schemaGbk);
    bool built() const { return built_; }

    const std::vector<xPaneRow>& rows() const { return rows_; }
    // The row of a key (components compared upper-cased and trimmed, blanks removed, "\" read as
    // "/"); -1 when there is none.
    int FindRow(std::u16string_view key) const;

    // Sets the row's displayed value and, with notify, handles the change as if the user had made
    // it. False when the row does not exist.
    bool SetRowValue(std::u16string_view key, const std::u16string& value, bool notify);
    // A quick connection's settings, each through SetRowValue; false when a row is missing.
    bool ApplyQuickConnection(const std::vector<std::pair<std::u16string, std::u16string>>& values);

    // ---- editors the grid opens on a click (each gives whether something changed)
    // The session password row: the password dialog ("保存密码" decides whether the file keeps it).
    bool EditSessionPassword();
    // The protection-password row of the global pane: refused while protection is off.
    bool EditProtectionPassword();
    // Whether the protection-type row may open its list (global pane; says why not).
    bool MayEditProtectionType();
    // The notes row: the stored text for the editor, and the editor's result.
    std::u16string NotesText() const;
    void SetNotes(const std::u16string& text);
    // The private-key row: the editor's key text (empty: nothing changes).
    bool SetPrivateKey(const std::u16string& keyText);
    // Whether row `index` holds a secret the user may forget (the session password, the key
    // passphrase, the private key; not the protection password, which has its own dialog).
    bool CanClearSecret(int index) const;
    // Forgets that secret after a Yes to the question. Secret editors start empty, so an empty
    // result cannot mean "forget it": this is the way. True when it was cleared.
    bool ClearSecret(int index);
    // The Kex, Cipher and Mac rows: their choices become "调整" and the list's current items.
    void PrepareAlgorithmChoices(int index);
    // The font row: the font dialog's result.
    void SetFont(const xPaneFont& font);
    xPaneFont CurrentFont() const;

    bool nameSetByUser() const { return nameSetByUser_; }
    bool isGlobal() const { return global_; }
    xSessionInfo& settings() { return settings_; }

    // The generated session names: "通信口" and the port name, or protocol_address_port. Neither
    // holds a "/" (a device path loses "/dev/", other slashes become "_"), so the name is a file name.
    static std::u16string SerialSessionName(const std::u16string& portName);
    static std::u16string NetworkSessionName(const xSessionInfo& settings);

private:
    void addSetting(const TiXmlElement* element, xPaneRow row);
    void changed(int index, const std::u16string& value);
    void display(int index, const std::u16string& value);
    void displayColour(int index, const std::u16string& storedOrHex, bool stored);
    void post(unsigned id, std::intptr_t wparam = 0, const std::u16string& text = u"", std::intptr_t lparam = 0);
    void send(unsigned id, std::intptr_t wparam = 0);
    bool isNewSession() const;
    void generatedName(const std::u16string& name);
    void displayFont();

    xSessionInfo& settings_;
    bool global_;
    xWindowLink* owner_;
    xPrompter& prompter_;
    xSettingsPaneHost defaultHost_;
    xSettingsPaneHost& host_;
    std::vector<xPaneRow> rows_;
    bool built_ = false;
    bool nameSetByUser_ = false;
};
