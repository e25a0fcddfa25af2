/*
 * Checks the way from a key press to the bytes for the host: the key code and modifiers are
 * composed into a name, the name is looked up in the key settings, and the hexadecimal value found
 * is parsed into bytes. The routing tests cover the decision made before that, whether a press is
 * a command, is translated, moves to the input box or is passed on. The key map reads its settings
 * at lookup time and keeps the emulation between calls, so the order of changes within a test
 * matters. Most lookups use a fake source, while the adapter test works on shared static
 * configuration that is reset around it.
 */
#include "terminal/keymap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/text.h"
#include "settings/session_info.h"
#include "terminal_fakes.h"

namespace {

using namespace std::string_literals;
using terminal_test::FakeKeySettings;
using terminal_test::Hex;
using terminal_test::LoadDefaultTable;

// The sample sits mostly at the edges of named ranges, such as F1 and F24, where a table shifted
// by one entry would show. The slash and bracket names are full-width characters, so an ASCII
// spelling would not match.
TEST(KeyNameTable, NamesFollowTheVirtualKeyCodes) {
    const std::pair<unsigned, const char16_t*> named[] = {
        {0x01, u"LBUTTON"}, {0x08, u"BACK"},     {0x0D, u"RETURN"},   {0x21, u"PageUp"},   {0x22, u"PageDown"},
        {0x26, u"UP"},      {0x30, u"0"},        {0x3A, u":"},        {0x40, u"@"},        {0x41, u"A"},
        {0x5A, u"Z"},       {0x5E, u"^"},        {0x70, u"F1"},       {0x87, u"F24"},      {0x91, u"SCROLL"},
        {0xA5, u"RMENU"},   {0xBF, u"／"},       {0xC0, u"OEM_3"},    {0xDB, u"［"},       {0xDC, u"＼"},
        {0xDD, u"］"},      {0xE5, u"PROCESSKEY"}, {0xFE, u"OEM_CLEAR"},
    };
    for (const auto& [code, name] : named) {
        SCOPED_TRACE(code);
        EXPECT_EQ(U8(KeyName(code)), U8(name));
    }
    // Exactly these codes have no name: Shift, Ctrl and Alt themselves among them.
    const unsigned unnamed[] = {0x00, 0x07, 0x0A, 0x0B, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x14, 0x90, 0x97, 0x98, 0x99,
                                0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xB8, 0xB9, 0xC1, 0xC2, 0xE0, 0xE8, 0xFF};
    unsigned count = 0;
    for (unsigned code = 0; code < 256; ++code) count += KeyName(code).empty() ? 1 : 0;
    // The count and the loop below work together. The loop proves that the 27 listed codes have no
    // name, and the count proves that no other code below 256 lacks one.
    EXPECT_EQ(count, std::size(unnamed));
    for (unsigned code : unnamed) EXPECT_TRUE(KeyName(code).empty()) << code;
    // Codes past the 256 entries must give an empty name instead of an index beyond the table.
    EXPECT_TRUE(KeyName(256).empty());
    EXPECT_TRUE(KeyName(0xFFFFFFFFu).empty());
}

TEST(KeyName, CompositionRules) {
    struct Case {
        unsigned key;
        bool shift, ctrl, alt, appCursor;
        const char16_t* name;  // empty: not handled
    };
    // Ctrl is decided before Alt, and Alt before Shift; Shift alone yields no name. The cursor
    // swap looks at Ctrl only: Alt+Left in application mode has no Ctrl, so it becomes CTRL-LEFT
    // and the Alt is lost. Shift+Up stays unhandled in that mode too, so the swap does not rescue
    // it.
    const Case cases[] = {
        {'A', false, false, false, false, u"A"},
        {'A', false, true, false, false, u"CTRL-A"},
        {'A', false, false, true, false, u"ALT-A"},
        {'A', true, false, false, false, u""},        // typed through the input box
        {'A', true, true, false, false, u"CTRL-A"},   // Ctrl replaces Shift
        {'A', false, true, true, false, u"CTRL-A"},   // Ctrl replaces Alt
        {'A', true, false, true, false, u"ALT-A"},    // Alt replaces Shift
        {xVk::Up, false, false, false, false, u"UP"},
        {xVk::Up, true, false, false, false, u""},
        {xVk::Up, true, false, false, true, u""},
        {xVk::Up, false, true, false, false, u"CTRL-UP"},
        {xVk::Up, false, false, false, true, u"CTRL-UP"},  // application cursor keys swap the two
        {xVk::Up, false, true, false, true, u"UP"},
        {xVk::Left, false, false, true, true, u"CTRL-LEFT"},
        {xVk::Home, false, false, false, true, u"HOME"},   // only arrows are swapped
        {xVk::PageDown, false, true, false, false, u"CTRL-PageDown"},
        {xVk::F5, false, false, false, false, u"F5"},
        {xVk::Slash, false, true, false, false, u"CTRL-／"},
        {0, false, false, false, false, u""},
        {0xFF, false, true, false, false, u""},
        {xVk::Shift, true, false, false, false, u""},
        {xVk::Control, false, true, false, false, u""},
        {0x1234, false, true, false, false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.key << " s" << c.shift << " c" << c.ctrl << " a" << c.alt
                                        << " app" << c.appCursor);
        EXPECT_EQ(U8(ComposeKeyName(c.key, c.shift, c.ctrl, c.alt, c.appCursor)), U8(c.name));
    }
}

TEST(KeyBytes, HexValuesAreReadInPairs) {
    struct Case {
        const char16_t* value;
        std::string bytes;
    };
    // Digits pair up across anything skipped: " 1 B5B,41;" leaves 1B5B41, which is three bytes. In
    // "1B 5" the lone 5 becomes 0x50, the letter P. A lone "0" gives nothing, just as a full 00
    // does.
    const Case cases[] = {
        {u"1b5b41", "\x1b[A"},
        {u"1B 5B 41", "\x1b[A"},
        {u" 1 B5B,41;", "\x1b[A"},  // every other character is skipped, even inside a pair
        {u"1B 5", "\x1bP"},         // a single last digit is the high half
        {u"00 41", ""},             // 00 ends the value
        {u"41 00 42", "A"},
        {u"0", ""},
        {u"", ""},
        {u"zz yy", ""},
        {u"中1B文", "\x1b"},        // characters that are not hexadecimal digits are skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.value));
        // Both sides are compared as hexadecimal text, so control bytes stay readable when a case
        // fails.
        EXPECT_EQ(Hex(ParseKeyBytes(c.value)), Hex(c.bytes));
    }
}

TEST(KeyBytes, AValueYieldsAtMostNineteenBytes) {
    std::u16string value;
    std::string expected;
    // The bytes start at 1 because 00 would end the value. Each one adds two digits and a space,
    // so the first n bytes take n * 3 characters, and the expected text stops growing after the
    // 19th.
    for (int i = 1; i <= 40; ++i) {
        const std::string byte(1, static_cast<char>(i));
        value += U16(Hex(byte)) + u" ";
        if (i <= 19) expected += byte;
    }
    for (size_t pairs : {18, 19, 20, 40}) {
        SCOPED_TRACE(pairs);
        const std::u16string v = value.substr(0, pairs * 3);
        EXPECT_EQ(Hex(ParseKeyBytes(v)), Hex(expected.substr(0, std::min<size_t>(pairs, 19))));
    }
    // 19 whole bytes and a lone digit: the digit has no room left.
    EXPECT_EQ(ParseKeyBytes(value.substr(0, 19 * 3) + u"7").size(), 19u);
    // A very long value is read without trouble and still gives 19 bytes.
    EXPECT_EQ(ParseKeyBytes(std::u16string(100000, u'A')).size(), 19u);
}

// The map is built on the settings before SetUp fills them, and tests go on changing them
// afterwards. This works because values are read at each lookup; a map that copied them at
// construction would see an empty table. The settings are declared first because the map's
// initializer uses them.
class KeyMapTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDefaultTable(settings); }
    // Turns the optional result into text, so a key that is not handled differs visibly from one
    // that is translated to bytes.
    std::string Send(unsigned key, bool shift, bool ctrl, bool alt, bool appCursor = false) {
        auto bytes = keys.translateKey(key, shift, ctrl, alt, appCursor);
        return bytes ? Hex(*bytes) : "(not handled)";
    }
    FakeKeySettings settings;
    xKeyMap keys{settings};
};

TEST_F(KeyMapTest, DefaultTableSendsTheDocumentedBytes) {
    struct Case {
        unsigned key;
        bool shift, ctrl, alt, appCursor;
        const char* bytes;
    };
    // Some rows show the name rules through the bytes. Up with application cursor keys is looked
    // up as CTRL-UP and sends 1B 4F 41; adding Ctrl swaps it back to UP and 1B 5B 41.
    const Case cases[] = {
        {'A', false, false, false, false, "(not handled)"},  // plain letters are typed text
        {'A', false, true, false, false, "01"},
        {'Z', false, true, false, false, "1A"},
        {'A', false, false, true, false, "1B 61"},
        {'A', true, false, false, false, "(not handled)"},
        {'A', true, true, false, false, "01"},
        {'A', false, true, true, false, "01"},
        {xVk::Up, false, false, false, false, "1B 5B 41"},
        {xVk::Up, false, false, false, true, "1B 4F 41"},
        {xVk::Up, false, true, false, true, "1B 5B 41"},
        {xVk::Up, true, false, false, false, "(not handled)"},
        {xVk::Return, false, false, false, false, "0D"},
        {xVk::Return, false, true, false, false, "0D 0A"},
        {xVk::F5, false, false, false, false, "1B 5B 31 35 7E"},
        {xVk::F13, false, false, false, false, "(not handled)"},  // named, but not mapped
        {xVk::Home, false, false, false, false, "1B 5B 31 7E"},   // "Home" in the file matches HOME
        {xVk::PageUp, false, false, false, false, "1B 5B 35 7E"},
        {xVk::Slash, false, true, false, false, "1F"},
        {xVk::LBracket, false, true, false, false, "1B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.key << " s" << c.shift << " c" << c.ctrl << " a" << c.alt
                                        << " app" << c.appCursor);
        EXPECT_EQ(Send(c.key, c.shift, c.ctrl, c.alt, c.appCursor), c.bytes);
    }
}

TEST_F(KeyMapTest, UserValuesOverrideAndUnmappableValuesAreNotHandled) {
    settings.setUser(u"F5", u"41 42");
    EXPECT_EQ(Send(xVk::F5, false, false, false), "41 42");
    // A value that starts with 00 parses to no bytes at all, and the key then counts as not
    // handled instead of sending an empty string.
    settings.setUser(u"F6", u"00 41");
    EXPECT_EQ(Send(xVk::F6, false, false, false), "(not handled)");
    settings.setUser(u"CTRL-UP", u"1B 5");
    // No Ctrl is pressed here: application cursor mode makes the Up key use the CTRL-UP entry just
    // set. The lone digit 5 becomes 50.
    EXPECT_EQ(Send(xVk::Up, false, false, false, true), "1B 50");
}

// The lookup order under an SCO emulation is a plain entry set by the user, then the SCO_ entry,
// then the plain built-in one. The steps below build on each other, since values set by the user
// stay in place.
TEST_F(KeyMapTest, ScoEntriesApplyOnlyWhereThePlainEntryIsNotSetByTheUser) {
    keys.setEmulation(u"scoansi");
    EXPECT_EQ(U8(keys.scoPrefix()), "SCO_");
    // The built-in table still has UP; the session and global configuration do not set it.
    EXPECT_EQ(Send(xVk::Up, false, false, false), "1B 4F 41");
    // Both cursor entries are the reverse of the plain table, where UP is 1B 5B 41 and CTRL-UP is
    // 1B 4F 41, so the prefix applies to names with a modifier too.
    EXPECT_EQ(Send(xVk::Up, false, true, false), "1B 5B 41");
    EXPECT_EQ(Send(xVk::Home, false, false, false), "1B 5B 48");
    // A plain entry set by the session or the global configuration wins over the SCO one.
    settings.setUser(u"UP", u"41");
    EXPECT_EQ(Send(xVk::Up, false, false, false), "41");
    // A name without SCO entry falls back to the plain built-in entry.
    EXPECT_EQ(Send(xVk::F5, false, false, false), "1B 5B 31 35 7E");
    // An SCO entry the user set counts even when the built-in one would not exist.
    settings.setUser(u"SCO_F5", u"42");
    EXPECT_EQ(Send(xVk::F5, false, false, false), "42");

    // Upper case and surrounding spaces make no difference to the match.
    for (const char16_t* emulation : {u"sco", u"scoxterm", u" SCOANSI "}) {
        keys.setEmulation(emulation);
        EXPECT_EQ(U8(keys.scoPrefix()), "SCO_") << U8(emulation);
    }
    // "scotty" shows that the whole name has to match, not just its first letters. Each
    // setEmulation call must also clear the prefix left by the previous one. Home serves as the
    // probe because the user values set above do not touch it.
    for (const char16_t* emulation : {u"xterm", u"ansi", u"linux", u"vt320", u"", u"scotty"}) {
        keys.setEmulation(emulation);
        EXPECT_EQ(U8(keys.scoPrefix()), "") << U8(emulation);
        EXPECT_EQ(Send(xVk::Home, false, false, false), "1B 5B 31 7E") << U8(emulation);
    }
}

// The adapter over real settings objects: session, then global configuration, then built-in
// defaults.
class SessionKeySettingsTest : public ::testing::Test {
protected:
    // The global configuration and the built-in defaults are static objects shared by the whole
    // test program. Resetting them before and after keeps entries from leaking in either
    // direction.
    void SetUp() override { xSessionInfo::ResetStatics(); }
    void TearDown() override { xSessionInfo::ResetStatics(); }
};

TEST_F(SessionKeySettingsTest, PlainEntryOfSessionOrGlobalWinsElseScoElseBuiltIn) {
    xSessionInfo session;
    // These must be references: the adapter reads the shared objects, and values written to a copy
    // would never reach a lookup.
    xSessionInfo& global = xSessionInfo::GlobalConfig();
    xSessionInfo& builtin = xSessionInfo::BuiltinDefaults();
    builtin.SetValue(KeySettingKey(u"UP"), u"1B 5B 41");
    builtin.SetValue(KeySettingKey(u"SCO_UP"), u"1B 4F 41");
    builtin.SetValue(KeySettingKey(u"F1"), u"1B 4F 50");

    xSessionKeySettings source(session);
    xKeyMap keys(source);
    keys.setEmulation(u"scoansi");
    EXPECT_EQ(U8(keys.lookupKey(u"UP")), "1B 4F 41");
    EXPECT_EQ(U8(keys.lookupKey(u"F1")), "1B 4F 50");
    EXPECT_EQ(U8(keys.lookupKey(u"F2")), "");

    // The entry is written as "Up" and found as "UP", so setting names match without regard to
    // case. As a plain global entry it now hides the SCO value.
    global.SetValue(KeySettingKey(u"Up"), u"47");
    EXPECT_EQ(U8(keys.lookupKey(u"UP")), "47");
    // The value "默认" in the session counts as not set, so it neither hides the global entry nor
    // gets parsed as bytes.
    session.SetValue(KeySettingKey(u"UP"), u"默认");  // unset: the global value still applies
    EXPECT_EQ(U8(keys.lookupKey(u"UP")), "47");
    session.SetValue(KeySettingKey(u"UP"), u"53");
    EXPECT_EQ(U8(keys.lookupKey(u"UP")), "53");

    keys.setEmulation(u"xterm");
    // Both levels must be erased to uncover the built-in value. Without the SCO prefix the result
    // is the plain 1B 5B 41, although the SCO_UP entry still exists.
    session.EraseValue(KeySettingKey(u"UP"));
    global.EraseValue(KeySettingKey(u"UP"));
    EXPECT_EQ(U8(keys.lookupKey(u"UP")), "1B 5B 41");
}

TEST(KeyRouting, AcceleratorsComeFirst) {
    struct Case {
        unsigned key;
        bool shift, ctrl, alt;
        xKeyCommand command;
    };
    // Modifiers have to match exactly. Ctrl+Alt+E clears the screen, but neither Ctrl+E nor
    // Ctrl+Shift+Alt+E does, so near misses stay available to the host.
    const Case cases[] = {
        {'F', true, true, false, xKeyCommand::Find},
        {'E', false, true, true, xKeyCommand::ClearScreen},
        {xVk::F4, false, true, true, xKeyCommand::CloseSession},
        {'D', false, true, true, xKeyCommand::Disconnect},
        {'R', false, true, true, xKeyCommand::Reconnect},
        {'P', false, true, true, xKeyCommand::SessionOptions},
        {xVk::Insert, false, true, false, xKeyCommand::Copy},
        {xVk::Insert, true, false, false, xKeyCommand::Paste},
        {'S', true, true, false, xKeyCommand::SaveSession},
        {'F', false, true, false, xKeyCommand::None},
        {'E', false, true, false, xKeyCommand::None},
        {'E', true, true, true, xKeyCommand::None},
        {xVk::Insert, false, false, false, xKeyCommand::None},
        {xVk::F4, false, false, true, xKeyCommand::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.key << " s" << c.shift << " c" << c.ctrl << " a" << c.alt);
        EXPECT_EQ(AcceleratorFor(c.key, c.shift, c.ctrl, c.alt), c.command);
        xKeyEvent e{c.key, c.shift, c.ctrl, c.alt, false, 0};
        // With the focus in the input box, a press that is no accelerator ends in translation, so
        // the two checks below cover both outcomes of the same table.
        const xKeyRoute route = RouteKey(e, xKeyFocus::InputBox);
        if (c.command != xKeyCommand::None) {
            EXPECT_EQ(route.action, xKeyRoute::Command);
            EXPECT_EQ(route.command, c.command);
        } else {
            EXPECT_EQ(route.action, xKeyRoute::Translate);
        }
    }
}

TEST(KeyRouting, DisplayHandsKeysToTheInputBox) {
    xKeyEvent e;
    e.virtualKey = 'A';
    xKeyRoute r = RouteKey(e, xKeyFocus::Display);
    EXPECT_EQ(r.action, xKeyRoute::Refocus);
    // The display does not translate an ordinary key itself. The route carries the key along so
    // that it can be repeated once the focus has moved.
    EXPECT_EQ(r.repeatKey, 'A');

    // A key press taken by an input method is replaced by the letter held down, when there is one.
    e.virtualKey = xVk::ProcessKey;
    e.letterDown = 'K';
    EXPECT_EQ(RouteKey(e, xKeyFocus::Display).repeatKey, 'K');
    // With no letter held down there is nothing to substitute, and the process key itself is
    // repeated.
    e.letterDown = 0;
    EXPECT_EQ(RouteKey(e, xKeyFocus::Display).repeatKey, xVk::ProcessKey);

    // Clearing the whole event drops the key and the held letter left from the steps above.
    e = {};
    e.virtualKey = xVk::Up;
    EXPECT_EQ(RouteKey(e, xKeyFocus::InputBox).action, xKeyRoute::Translate);
    EXPECT_EQ(RouteKey(e, xKeyFocus::Other).action, xKeyRoute::PassOn);
}

TEST(KeyRouting, SystemKeysAreTranslatedWithAltOrF10) {
    xKeyEvent e;
    e.systemKey = true;
    e.virtualKey = 'X';
    e.alt = true;
    // Unlike an ordinary key, a system key with Alt is translated even while the display has the
    // focus, without a detour through the input box.
    EXPECT_EQ(RouteKey(e, xKeyFocus::Display).action, xKeyRoute::Translate);
    EXPECT_EQ(RouteKey(e, xKeyFocus::InputBox).action, xKeyRoute::Translate);
    EXPECT_EQ(RouteKey(e, xKeyFocus::Other).action, xKeyRoute::PassOn);
    // A system key without Alt is left to the system. F10 is the exception, because Windows
    // reports it as a system key even when pressed alone.
    e.alt = false;
    EXPECT_EQ(RouteKey(e, xKeyFocus::InputBox).action, xKeyRoute::PassOn);
    e.virtualKey = xVk::F10;
    EXPECT_EQ(RouteKey(e, xKeyFocus::InputBox).action, xKeyRoute::Translate);
}

}  // namespace
