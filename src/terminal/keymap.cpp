// Key-name table, key-name composition, mapping lookup and key routing; see keymap.h.
#include "terminal/keymap.h"

#include "base/text.h"
#include "settings/session_info.h"

namespace {

// Indexed by virtual-key code. The names are element names of the settings file, which is why
// "/", "[", "\" and "]" appear in their full-width forms.
constexpr const char16_t* kKeyNames[256] = {
    /* 00 */ u"", u"LBUTTON", u"RBUTTON", u"CANCEL", u"MBUTTON", u"XBUTTON1", u"XBUTTON2", u"",
    /* 08 */ u"BACK", u"TAB", u"", u"", u"CLEAR", u"RETURN", u"", u"",
    /* 10 */ u"", u"", u"", u"PAUSE", u"", u"HANGEUL", u"IME_ON", u"JUNJA",
    /* 18 */ u"FINAL", u"HANJA", u"IME_OFF", u"ESCAPE", u"CONVERT", u"NONCONVERT", u"ACCEPT", u"MODECHANGE",
    /* 20 */ u"SPACE", u"PageUp", u"PageDown", u"END", u"HOME", u"LEFT", u"UP", u"RIGHT",
    /* 28 */ u"DOWN", u"SELECT", u"PRINT", u"EXECUTE", u"SNAPSHOT", u"INSERT", u"DELETE", u"HELP",
    /* 30 */ u"0", u"1", u"2", u"3", u"4", u"5", u"6", u"7",
    /* 38 */ u"8", u"9", u":", u";", u"<", u"=", u">", u"?",
    /* 40 */ u"@", u"A", u"B", u"C", u"D", u"E", u"F", u"G",
    /* 48 */ u"H", u"I", u"J", u"K", u"L", u"M", u"N", u"O",
    /* 50 */ u"P", u"Q", u"R", u"S", u"T", u"U", u"V", u"W",
    /* 58 */ u"X", u"Y", u"Z", u"LWIN", u"RWIN", u"APPS", u"^", u"SLEEP",
    /* 60 */ u"NUMPAD0", u"NUMPAD1", u"NUMPAD2", u"NUMPAD3", u"NUMPAD4", u"NUMPAD5", u"NUMPAD6", u"NUMPAD7",
    /* 68 */ u"NUMPAD8", u"NUMPAD9", u"MULTIPLY", u"ADD", u"SEPARATOR", u"SUBTRACT", u"DECIMAL", u"DIVIDE",
    /* 70 */ u"F1", u"F2", u"F3", u"F4", u"F5", u"F6", u"F7", u"F8",
    /* 78 */ u"F9", u"F10", u"F11", u"F12", u"F13", u"F14", u"F15", u"F16",
    /* 80 */ u"F17", u"F18", u"F19", u"F20", u"F21", u"F22", u"F23", u"F24",
    /* 88 */ u"NAVIGATION_VIEW", u"NAVIGATION_MENU", u"NAVIGATION_UP", u"NAVIGATION_DOWN", u"NAVIGATION_LEFT", u"NAVIGATION_RIGHT", u"NAVIGATION_ACCEPT", u"NAVIGATION_CANCEL",
    /* 90 */ u"", u"SCROLL", u"OEM_FJ_JISHO", u"OEM_FJ_MASSHOU", u"OEM_FJ_TOUROKU", u"OEM_FJ_LOYA", u"OEM_FJ_ROYA", u"",
    /* 98 */ u"", u"", u"", u"", u"", u"", u"", u"",
    /* A0 */ u"LSHIFT", u"RSHIFT", u"LCONTROL", u"RCONTROL", u"LMENU", u"RMENU", u"BROWSER_BACK", u"BROWSER_FORWARD",
    /* A8 */ u"BROWSER_REFRESH", u"BROWSER_STOP", u"BROWSER_SEARCH", u"BROWSER_FAVORITES", u"BROWSER_HOME", u"VOLUME_MUTE", u"VOLUME_DOWN", u"VOLUME_UP",
    /* B0 */ u"MEDIA_NEXT_TRACK", u"MEDIA_PREV_TRACK", u"MEDIA_STOP", u"MEDIA_PLAY_PAUSE", u"LAUNCH_MAIL", u"LAUNCH_MEDIA_SELECT", u"LAUNCH_APP1", u"LAUNCH_APP2",
    /* B8 */ u"", u"", u"OEM_1", u"OEM_PLUS", u"OEM_COMMA", u"OEM_MINUS", u"OEM_PERIOD", u"／",
    /* C0 */ u"OEM_3", u"", u"", u"GAMEPAD_A", u"GAMEPAD_B", u"GAMEPAD_X", u"GAMEPAD_Y", u"GAMEPAD_RIGHT_SHOULDER",
    /* C8 */ u"GAMEPAD_LEFT_SHOULDER", u"GAMEPAD_LEFT_TRIGGER", u"GAMEPAD_RIGHT_TRIGGER", u"GAMEPAD_DPAD_UP", u"GAMEPAD_DPAD_DOWN", u"GAMEPAD_DPAD_LEFT", u"GAMEPAD_DPAD_RIGHT", u"GAMEPAD_MENU",
    /* D0 */ u"GAMEPAD_VIEW", u"GAMEPAD_LEFT_THUMBSTICK_BUTTON", u"GAMEPAD_RIGHT_THUMBSTICK_BUTTON", u"GAMEPAD_LEFT_THUMBSTICK_UP", u"GAMEPAD_LEFT_THUMBSTICK_DOWN", u"GAMEPAD_LEFT_THUMBSTICK_RIGHT", u"GAMEPAD_LEFT_THUMBSTICK_LEFT", u"GAMEPAD_RIGHT_THUMBSTICK_UP",
    /* D8 */ u"GAMEPAD_RIGHT_THUMBSTICK_DOWN", u"GAMEPAD_RIGHT_THUMBSTICK_RIGHT", u"GAMEPAD_RIGHT_THUMBSTICK_LEFT", u"［", u"＼", u"］", u"OEM_7", u"OEM_8",
    /* E0 */ u"", u"OEM_AX", u"OEM_102", u"ICO_HELP", u"ICO_00", u"PROCESSKEY", u"ICO_CLEAR", u"PACKET",
    /* E8 */ u"", u"OEM_RESET", u"OEM_JUMP", u"OEM_PA1", u"OEM_PA2", u"OEM_PA3", u"OEM_WSCTRL", u"OEM_CUSEL",
    /* F0 */ u"OEM_ATTN", u"OEM_FINISH", u"OEM_COPY", u"OEM_AUTO", u"OEM_ENLW", u"OEM_BACKTAB", u"ATTN", u"CRSEL",
    /* F8 */ u"EXSEL", u"EREOF", u"PLAY", u"ZOOM", u"NONAME", u"PA1", u"OEM_CLEAR", u"",
};

// This string is built during static initialization, so KeySettingKey must not be called from a
// static initializer in another source file, which may run earlier.
const std::u16string kKeyboardPrefix = u"会话配置/选项/键盘/";

// Gives -1 for every other character, full-width digits included; ParseKeyBytes relies on that to
// tell separators from digits.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool IsArrow(unsigned virtualKey) {
    return virtualKey == xVk::Up || virtualKey == xVk::Down || virtualKey == xVk::Left || virtualKey == xVk::Right;
}

}  // namespace

// The range test comes before the table access, so codes from 256 up give an empty view. The table
// must keep all 256 entries filled: a missing one would be a null pointer, and building the view
// reads through it.
std::u16string_view KeyName(unsigned virtualKey) {
    return virtualKey < 256 ? std::u16string_view(kKeyNames[virtualKey]) : std::u16string_view();
}

// An emulation that matches none of the three names gives an empty prefix, which makes the SCO key
// and the plain key in xKeyMap::lookupKey the same.
std::u16string ScoKeyPrefix(std::u16string_view emulation) {
    const std::u16string e = LowerLatin(Trim(emulation));
    return (e == u"sco" || e == u"scoansi" || e == u"scoxterm") ? u"SCO_" : u"";
}

// "1B 5B 41" gives the three bytes 1B 5B 41. A "0x" in front shifts the pairs, because its 0
// counts as a digit: "0x1B" gives 01 B0.
std::string ParseKeyBytes(std::u16string_view value) {
    std::string bytes;
    int high = -1;  // the first digit of a pair, while waiting for the second
    for (char16_t c : value) {
        const int d = HexDigit(c);
        // A skipped character leaves a waiting first digit in place, so "1 B" is still the byte
        // 1B.
        if (d < 0) continue;
        if (high < 0) {
            high = d;
            continue;
        }
        const char byte = static_cast<char>(high << 4 | d);
        high = -1;
        // The 00 itself is not stored: "41 00 42" gives just 41, and a value that begins with 00
        // gives an empty string, which translateKey takes as no mapping.
        if (byte == 0) return bytes;
        bytes.push_back(byte);
        if (bytes.size() == kMaxKeyBytes) return bytes;
    }
    // The test is > 0 and not >= 0, so a lone last 0 adds no 00 byte: "1B4" gives 1B 40, but "1B0"
    // gives 1B.
    if (high > 0) bytes.push_back(static_cast<char>(high << 4));  // a lone last digit: the high half
    return bytes;
}

std::u16string KeySettingKey(std::u16string_view name) {
    return kKeyboardPrefix + std::u16string(name);
}

// The prefix is assigned in rising order of priority, each later assignment replacing the earlier
// one, so a name carries at most one prefix: Shift+Alt+A is "ALT-A", Ctrl+Alt+A is "CTRL-A".
std::u16string ComposeKeyName(unsigned virtualKey, bool shift, bool ctrl, bool alt, bool applicationCursorKeys) {
    const std::u16string_view name = KeyName(virtualKey);
    // This also ends the press of Ctrl, Shift or Alt itself; without it Ctrl alone would compose
    // the bare name "CTRL-".
    if (name.empty()) return {};  // 0, 255 and every code without a name
    std::u16string prefix;
    if (shift) prefix = u"SHIFT-";
    if (alt) prefix = u"ALT-";
    // Shift alone never maps: shifted keys reach the input box as typed characters. Ctrl still
    // replaces Shift below, so Ctrl+Shift+A is Ctrl+A.
    if (prefix == u"SHIFT-" && !ctrl) return {};
    // Application cursor keys swap the arrow names: Up alone looks up "CTRL-UP". The Shift test
    // above runs first, so Shift+Up stays unmapped in this mode too.
    if (applicationCursorKeys && IsArrow(virtualKey)) {
        if (!ctrl) prefix = u"CTRL-";
    } else if (ctrl) {
        prefix = u"CTRL-";
    }
    return prefix + std::u16string(name);
}

// Walks from the session's object along the chain and stops before the built-in defaults. That
// lets lookupKey tell a configured value from a built-in one, which chainValue cannot do.
std::u16string xSessionKeySettings::userValue(std::u16string_view key) const {
    for (const xSessionInfo* o = &settings_; o && o->kind() != xSessionInfo::Defaults; o = o->NextInChain()) {
        std::u16string v = o->GetValue(key);
        // An unset value does not end the walk; the next object in the chain is asked.
        if (!xSessionInfo::IsUnset(v)) return v;
    }
    return {};
}

std::u16string xSessionKeySettings::chainValue(std::u16string_view key) const {
    return settings_.GetWithDefault(key);
}

// Asks in four steps and takes the first non-empty value: configured plain, configured SCO, SCO
// with defaults, plain with defaults. For F1 with the prefix "SCO_", a configured "F1" therefore
// beats a built-in "SCO_F1", which in turn beats a built-in "F1".
std::u16string xKeyMap::lookupKey(std::u16string_view name) const {
    const std::u16string plainKey = KeySettingKey(name);
    std::u16string value = settings_.userValue(plainKey);
    if (!value.empty()) return value;
    // With an empty prefix this is the plain key again, so the SCO steps only repeat the plain
    // lookup and change no result.
    const std::u16string scoKey = KeySettingKey(scoPrefix_ + std::u16string(name));
    std::u16string sco = settings_.userValue(scoKey);
    if (!sco.empty()) return sco;
    sco = settings_.chainValue(scoKey);
    if (!sco.empty()) return sco;
    return settings_.chainValue(plainKey);
}

// Runs the whole path from key press to bytes: ComposeKeyName, lookupKey, then ParseKeyBytes.
std::optional<std::string> xKeyMap::translateKey(unsigned virtualKey, bool shift, bool ctrl, bool alt,
                                                 bool applicationCursorKeys) const {
    const std::u16string name = ComposeKeyName(virtualKey, shift, ctrl, alt, applicationCursorKeys);
    if (name.empty()) return std::nullopt;
    std::string bytes = ParseKeyBytes(lookupKey(name));
    // A value without usable bytes, such as "00" or one with no hexadecimal digit, counts as
    // unmapped. A returned string thus holds 1 to kMaxKeyBytes bytes.
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// Each group also tests that the remaining modifier is up, so Ctrl+Shift+Alt+F matches nothing and
// goes on to the normal routing.
xKeyCommand AcceleratorFor(unsigned virtualKey, bool shift, bool ctrl, bool alt) {
    if (ctrl && shift && !alt) {
        // Letter key codes equal the upper-case characters, so these literals must stay upper
        // case: u'f' is 0x66, the code of NUMPAD6.
        if (virtualKey == u'F') return xKeyCommand::Find;
        if (virtualKey == u'S') return xKeyCommand::SaveSession;
    }
    if (ctrl && alt && !shift) {
        switch (virtualKey) {
            case u'E': return xKeyCommand::ClearScreen;
            case xVk::F4: return xKeyCommand::CloseSession;
            case u'D': return xKeyCommand::Disconnect;
            case u'R': return xKeyCommand::Reconnect;
            case u'P': return xKeyCommand::SessionOptions;
            default: break;
        }
    }
    if (virtualKey == xVk::Insert && !alt) {
        if (ctrl && !shift) return xKeyCommand::Copy;
        if (shift && !ctrl) return xKeyCommand::Paste;
    }
    return xKeyCommand::None;
}

// The route starts as PassOn, and the branches that leave it untouched hand the event on.
// Accelerators are tested before systemKey, so Ctrl+Alt+F4 closes the session even when it arrives
// as a system key.
xKeyRoute RouteKey(const xKeyEvent& event, xKeyFocus focus) {
    xKeyRoute route;
    const xKeyCommand command = AcceleratorFor(event.virtualKey, event.shift, event.ctrl, event.alt);
    if (command != xKeyCommand::None) {
        route.action = xKeyRoute::Command;
        route.command = command;
        return route;
    }
    // System keys are translated where they arrive, without moving the focus: Alt+F on the display
    // is translated at once.
    if (event.systemKey) {
        if (focus != xKeyFocus::Other && (event.alt || event.virtualKey == xVk::F10))
            route.action = xKeyRoute::Translate;
        return route;
    }
    // Nothing is translated here. The repeated key comes back with the focus in the input box and
    // takes the Translate branch below.
    if (focus == xKeyFocus::Display) {
        route.action = xKeyRoute::Refocus;
        route.repeatKey = event.virtualKey;
        // ProcessKey does not say which key was pressed, so a letter held down is repeated
        // instead: with letterDown 0x41 the input box gets A. Without such a letter the code 0xE5
        // itself is repeated.
        if (event.virtualKey == xVk::ProcessKey && event.letterDown >= xVk::A && event.letterDown <= xVk::Z)
            route.repeatKey = event.letterDown;
        return route;
    }
    if (focus == xKeyFocus::InputBox) route.action = xKeyRoute::Translate;
    return route;
}
