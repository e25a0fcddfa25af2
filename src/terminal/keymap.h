// Keyboard mapping: from a key press to the bytes the host receives.
//
// Keys are identified by virtual-key codes (the xVk constants below; the window maps its own key
// events onto them). A key with a name in the fixed 256-entry key-name table, pressed with the
// right modifiers, composes a name such as "CTRL-UP", "ALT-F" or "F5"; the session's keyboard
// settings "会话配置/选项/键盘/<name>" map that name to hexadecimal byte values. Shifted keys are
// never mapped: they reach the window's input box as typed text. SCO emulations look up a
// "SCO_"-prefixed variant when neither the session nor the global configuration defines the plain
// name. Besides the mapping this module decides the routing of a key event that does not depend
// on the toolkit: accelerators first, then the move of the focus from the display to the input
// box, then the mapping.
//
// All of it is plain data and functions, used on the user-interface thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// ---- virtual-key codes (the values the key-name table is indexed by)
namespace xVk {
constexpr unsigned Back = 0x08;
constexpr unsigned Tab = 0x09;
constexpr unsigned Return = 0x0D;
constexpr unsigned Shift = 0x10;
constexpr unsigned Control = 0x11;
constexpr unsigned Menu = 0x12;  // Alt
constexpr unsigned Pause = 0x13;
constexpr unsigned Capital = 0x14;
constexpr unsigned Escape = 0x1B;
constexpr unsigned Space = 0x20;
constexpr unsigned PageUp = 0x21;
constexpr unsigned PageDown = 0x22;
constexpr unsigned End = 0x23;
constexpr unsigned Home = 0x24;
constexpr unsigned Left = 0x25;
constexpr unsigned Up = 0x26;
constexpr unsigned Right = 0x27;
constexpr unsigned Down = 0x28;
constexpr unsigned Insert = 0x2D;
constexpr unsigned Delete = 0x2E;
constexpr unsigned Digit0 = 0x30;  // '0' to '9' are 0x30 to 0x39
constexpr unsigned A = 0x41;       // 'A' to 'Z' are 0x41 to 0x5A
constexpr unsigned Z = 0x5A;
constexpr unsigned LWin = 0x5B;
constexpr unsigned RWin = 0x5C;
constexpr unsigned Apps = 0x5D;
constexpr unsigned Numpad0 = 0x60;  // to Numpad9 0x69
constexpr unsigned Multiply = 0x6A;
constexpr unsigned Add = 0x6B;
constexpr unsigned Separator = 0x6C;
constexpr unsigned Subtract = 0x6D;
constexpr unsigned Decimal = 0x6E;
constexpr unsigned Divide = 0x6F;
constexpr unsigned F1 = 0x70;
constexpr unsigned F2 = 0x71;
constexpr unsigned F3 = 0x72;
constexpr unsigned F4 = 0x73;
constexpr unsigned F5 = 0x74;
constexpr unsigned F6 = 0x75;
constexpr unsigned F7 = 0x76;
constexpr unsigned F8 = 0x77;
constexpr unsigned F9 = 0x78;
constexpr unsigned F10 = 0x79;
constexpr unsigned F11 = 0x7A;
constexpr unsigned F12 = 0x7B;
constexpr unsigned F13 = 0x7C;
constexpr unsigned F14 = 0x7D;
constexpr unsigned F15 = 0x7E;
constexpr unsigned F16 = 0x7F;
constexpr unsigned F17 = 0x80;
constexpr unsigned F18 = 0x81;
constexpr unsigned F19 = 0x82;
constexpr unsigned F20 = 0x83;
constexpr unsigned F21 = 0x84;
constexpr unsigned F22 = 0x85;
constexpr unsigned F23 = 0x86;
constexpr unsigned F24 = 0x87;
constexpr unsigned NumLock = 0x90;
constexpr unsigned Scroll = 0x91;
constexpr unsigned LShift = 0xA0;
constexpr unsigned RShift = 0xA1;
constexpr unsigned LControl = 0xA2;
constexpr unsigned RControl = 0xA3;
constexpr unsigned LMenu = 0xA4;
constexpr unsigned RMenu = 0xA5;
constexpr unsigned Oem1 = 0xBA;       // ;:
constexpr unsigned OemPlus = 0xBB;    // =+
constexpr unsigned OemComma = 0xBC;   // ,<
constexpr unsigned OemMinus = 0xBD;   // -_
constexpr unsigned OemPeriod = 0xBE;  // .>
constexpr unsigned Slash = 0xBF;      // /? (named "／")
constexpr unsigned Oem3 = 0xC0;       // `~
constexpr unsigned LBracket = 0xDB;   // [{ (named "［")
constexpr unsigned Backslash = 0xDC;  // \| (named "＼")
constexpr unsigned RBracket = 0xDD;   // ]} (named "］")
constexpr unsigned Oem7 = 0xDE;       // '"
constexpr unsigned Oem102 = 0xE2;
constexpr unsigned ProcessKey = 0xE5;  // a key press taken over by an input method
}  // namespace xVk

// The key-name table: the name of a virtual-key code, empty for codes without a name (including
// Shift, Ctrl and Alt themselves) and for codes outside 0 to 255.
std::u16string_view KeyName(unsigned virtualKey);

// The prefix of the SCO variants: "SCO_" for the emulations "sco", "scoansi" and "scoxterm".
std::u16string ScoKeyPrefix(std::u16string_view emulation);

// The longest byte sequence one mapping value yields.
constexpr size_t kMaxKeyBytes = 19;

// Reads a mapping value: hexadecimal digits taken in pairs, every other character skipped, a
// single last digit the high half of a byte. Stops at a 00 byte and after kMaxKeyBytes bytes;
// what follows is ignored.
std::string ParseKeyBytes(std::u16string_view value);

// The setting key of a composed key name: "会话配置/选项/键盘/" + name.
std::u16string KeySettingKey(std::u16string_view name);

// Composes the key name of a key-down event: "" (not handled) for codes 0 and 255, keys without
// a name and Shift-only combinations; otherwise "CTRL-", "ALT-" or no prefix followed by the
// key's name. Ctrl wins over Alt, Alt over Shift. With application cursor keys on, an arrow
// without Ctrl takes the "CTRL-" name and an arrow with Ctrl the plain one.
std::u16string ComposeKeyName(unsigned virtualKey, bool shift, bool ctrl, bool alt, bool applicationCursorKeys);

// Where the keyboard settings come from. userValue gives the value set by the session or, when
// the session leaves it unset (empty or "默认"), by the global configuration; empty when neither
// sets it. chainValue gives the value after the whole default chain, built-in defaults included.
class xKeySettings {
public:
    virtual ~xKeySettings() = default;
    virtual std::u16string userValue(std::u16string_view key) const = 0;
    virtual std::u16string chainValue(std::u16string_view key) const = 0;
};

class xSessionInfo;
// xKeySettings over a settings object and the chain it asks (global configuration, built-in
// defaults).
class xSessionKeySettings : public xKeySettings {
public:
    explicit xSessionKeySettings(const xSessionInfo& settings) : settings_(settings) {}
    std::u16string userValue(std::u16string_view key) const override;
    std::u16string chainValue(std::u16string_view key) const override;

private:
    const xSessionInfo& settings_;
};

// The mapping of one session: key lookups with the SCO fallback.
class xKeyMap {
public:
    explicit xKeyMap(const xKeySettings& settings) : settings_(settings) {}

    // The emulation decides the SCO prefix; read when a session starts and when it changes.
    void setEmulation(std::u16string_view emulation) { scoPrefix_ = ScoKeyPrefix(emulation); }
    const std::u16string& scoPrefix() const { return scoPrefix_; }

    // The mapping value of a composed name: the plain entry when the session or the global
    // configuration sets it; else the SCO entry when set there or when it gives a non-empty
    // value; else the plain entry's built-in value (empty: no mapping).
    std::u16string lookupKey(std::u16string_view name) const;

    // The bytes a key-down event sends, or nothing when the key is not mapped (the event then
    // goes on to the input box).
    std::optional<std::string> translateKey(unsigned virtualKey, bool shift, bool ctrl, bool alt,
                                            bool applicationCursorKeys) const;

private:
    const xKeySettings& settings_;
    std::u16string scoPrefix_;
};

// ---- routing of key events

// The window commands bound to keys; they are handled before anything else.
enum class xKeyCommand {
    None,
    Find,            // Ctrl+Shift+F
    ClearScreen,     // Ctrl+Alt+E
    CloseSession,    // Ctrl+Alt+F4
    Disconnect,      // Ctrl+Alt+D
    Reconnect,       // Ctrl+Alt+R
    SessionOptions,  // Ctrl+Alt+P
    Copy,            // Ctrl+Insert
    Paste,           // Shift+Insert
    SaveSession,     // Ctrl+Shift+S
};

// The accelerator a key press with exactly these modifiers invokes, or None.
xKeyCommand AcceleratorFor(unsigned virtualKey, bool shift, bool ctrl, bool alt);

enum class xKeyFocus { Display, InputBox, Other };

struct xKeyEvent {
    unsigned virtualKey = 0;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool systemKey = false;      // a system-key-down event (Alt combinations, F10)
    unsigned letterDown = 0;     // a key from A to Z currently held down, or 0
};

// What the window does with a key-down event.
struct xKeyRoute {
    enum Action {
        Command,         // run `command`; the event is consumed
        Refocus,         // move the focus to the input box and generate `repeatKey` again there; consumed
        Translate,       // translate the key; consumed when it sends bytes, else passed on
        PassOn,          // not ours: the event continues normally
    };
    Action action = PassOn;
    xKeyCommand command = xKeyCommand::None;
    unsigned repeatKey = 0;
};
xKeyRoute RouteKey(const xKeyEvent& event, xKeyFocus focus);
