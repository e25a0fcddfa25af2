// The settings pane without its widgets: rows built from the schema, and what each change does.
#include <gtest/gtest.h>

#include "base/text.h"
#include "settings/settings_pane.h"
#include "settings/schema.h"
#include "settings_fixture.h"

namespace {

// The owner window: every message the pane posts or sends, in order.
class RecordingLink : public xWindowLink {
public:
    // Holds copies, so a test can still read a message after the pane's own object has gone. Tests
    // clear it between steps to tell new messages from old ones.
    std::vector<xWindowMessage> seen;
    void post(const xWindowMessage& m) override { seen.push_back(m); }
    // Recorded like a posted one and left unanswered: the message goes back to the sender as it
    // came, so a test cannot tell a send from a post.
    void send(xWindowMessage& m) override { seen.push_back(m); }
    // Returns the oldest message with this id, or null. The pointer leads into the vector, so it
    // must be used before the pane reports anything more: the next push_back may move the
    // elements.
    const xWindowMessage* find(unsigned id) const {
        for (const auto& m : seen) {
            if (m.id == id) return &m;
        }
        return nullptr;
    }
};

class AlgorithmEditor : public xSettingsPaneHost {
public:
    // What the editor hands back. It stays without a value until a test fills it in.
    std::optional<std::vector<std::u16string>> answer;
    std::u16string asked;
    // Stands in for the list dialog: it notes which list was asked for, ignores the current order
    // passed as the second argument and returns the prepared answer at once.
    std::optional<std::vector<std::u16string>> editAlgorithms(const std::u16string& list,
                                                              const std::vector<std::u16string>&) override {
        asked = list;
        return answer;
    }
};

class SettingsPaneTest : public SettingsTest {
protected:
    // Reads a row's displayed text, which can differ from the stored value (masks, "默认", colours).
    // A missing row gives "<no row>" instead of indexing with a negative number, so absence can be
    // checked in the same table as values.
    std::u16string Shown(const xSettingsPaneCore& pane, const std::u16string& key) {
        const int row = pane.FindRow(key);
        return row < 0 ? u"<no row>" : pane.rows()[row].value;
    }

    // Constructed with the fixture object, hence before SetUp resets the statics and installs the
    // services, and destroyed after TearDown has withdrawn them.
    xSessionInfo session;
    // Panes are given a pointer to this. They are locals of the test bodies, so they are gone
    // before it is.
    RecordingLink window;
};

// Full paths serve both as setting keys for the session and as row keys for FindRow, so one
// constant can check the stored value and the shown one.
const std::u16string kName = u"会话配置/连接配置/会话名称";
const std::u16string kIp = u"会话配置/连接配置/IP";
const std::u16string kPort = u"会话配置/连接配置/PORT";
const std::u16string kProtocol = u"会话配置/连接配置/协议";
const std::u16string kPassword = u"会话配置/连接配置/Password";

}  // namespace

// Covers what BuildPane makes of one schema for a session and for the global configuration: the
// defaults it installs, the text of each kind of row, the row flags and the rows that one of the
// two panes leaves out.
TEST_F(SettingsPaneTest, RowsFollowTheSchemaAndThePaneKind) {
    // These values are set before the pane exists, so the rows must pick them up from the session
    // and not from a change made through the pane.
    session.SetValue(u"会话配置/选项/屏幕/宽度", u"132");
    // Colours are stored in a form of their own and shown as hexadecimal digits. The three bytes
    // 11, 22 and 33 differ, so a swapped channel order would show up in the row as 332211.
    session.SetValue(u"会话配置/选项/前景颜色", xSessionInfo::StoredColourFromHex(u"112233"));
    session.SetPassword(u"秘密");
    session.SetValue(u"会话配置/连接配置/信息", u"机房三层");
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));

    // The schema's defaults reach the end of the default chain.
    EXPECT_EQ(xSessionInfo::BuiltinDefaults().GetValue(u"会话配置/选项/屏幕/高度"), u"24");
    // The password has a row but gets no default. A text here would reach sessions that have no
    // password of their own through the default chain.
    EXPECT_TRUE(xSessionInfo::BuiltinDefaults().GetValue(kPassword).empty());

    struct Case {
        const char16_t* key;
        const char16_t* shown;
    } cases[] = {
        {u"会话配置/选项/屏幕/宽度", u"132"},       // own value
        {u"会话配置/选项/屏幕/高度", u"默认"},      // unset: follows the chain
        {u"会话配置/选项/前景颜色", u"112233"},
        {u"会话配置/选项/背景颜色", u"080808"},     // unset: the theme's, as the window draws it
        {u"会话配置/选项/ANSI颜色/A1", u"A00000"},  // the schema's colour
        {kPassword.c_str(), u"*****"},              // never the password
        {u"会话配置/SSH/高级/密钥密码", u"*****"},
        {u"会话配置/连接配置/信息", u"<单击此处显示>"},
        {u"会话配置/选项/字体", u"默认, 12"},
        {u"会话配置/保护密码/启用", u"<no row>"},   // global only
    };
    // Both sides are converted to UTF-8 so that a failure prints readable text, and the key names
    // the case that failed.
    for (const Case& c : cases) EXPECT_EQ(U8(Shown(pane, c.key)), U8(c.shown)) << U8(c.key);

    const auto& rows = pane.rows();
    EXPECT_FALSE(rows[pane.FindRow(u"会话配置/主题列表")].expanded);
    // Hidden rows still exist and can be found; only their flag keeps them out of view. Code that
    // walks the rows has to look at the flag.
    EXPECT_TRUE(rows[pane.FindRow(u"会话配置/SSH/SSH算法/KexList")].hidden);
    // The protocol can be picked from its choices but not typed freely.
    EXPECT_FALSE(rows[pane.FindRow(kProtocol)].editable);
    EXPECT_EQ(rows[pane.FindRow(kProtocol)].kind, xRowKind::Choice);
    EXPECT_EQ(rows[pane.FindRow(u"会话配置/选项/屏幕/宽度")].kind, xRowKind::Number);
    // Lookups ignore case, blanks, "\" and blanks around components.
    EXPECT_EQ(pane.FindRow(u"会话配置\\选项 / 屏幕/ 宽 度"), pane.FindRow(u"会话配置/选项/屏幕/宽度"));

    // The same schema text now builds the global pane. It runs without a window, so the link may
    // be null, and it leaves out connection and font rows while adding the protection password
    // group that the session pane lacked above.
    xSettingsPaneCore global(xSessionInfo::GlobalConfig(), true, nullptr, prompter);
    ASSERT_TRUE(global.BuildPane(SchemaText()));
    EXPECT_EQ(global.FindRow(kIp), -1);
    EXPECT_EQ(global.FindRow(u"会话配置/选项/字体"), -1);
    EXPECT_GE(global.FindRow(u"会话配置/保护密码/启用"), 0);
}

// A failed build must leave an empty but usable pane, and the user must be told exactly once.
TEST_F(SettingsPaneTest, ASchemaThatDoesNotParseIsShownAndLeavesNoRows) {
    xSettingsPaneCore pane(session, false, &window, prompter);
    // The end tag does not match the open element, which makes the text malformed XML.
    EXPECT_FALSE(pane.BuildPane("<会话配置><a></b></会话配置>"));
    EXPECT_TRUE(pane.rows().empty());
    ASSERT_EQ(prompter.seen.size(), 1u);
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test.
    // The parser's own words after the prefix are left open.
    EXPECT_EQ(prompter.last().rfind(u"无法创建配置/属性界面，当前程序可能无法正常运行！\n错误:", 0), 0u) << U8(prompter.last());
}

// Follows the automatic name through its life: rebuilt from protocol, address and port while the
// session is new, fixed once the user enters a name, and untouched in a session loaded from a
// file.
TEST_F(SettingsPaneTest, ANewSessionIsNamedWhileTheUserTypesUntilANameIsGiven) {
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    ASSERT_TRUE(pane.SetRowValue(kProtocol, u"TELNET", true));
    EXPECT_EQ(Shown(pane, kPort), u"23");
    ASSERT_TRUE(pane.SetRowValue(kIp, u"10.0.0.5", true));
    EXPECT_EQ(U8(Shown(pane, kName)), "TELNET_10.0.0.5_23");
    EXPECT_EQ(U8(session.SessionName()), "TELNET_10.0.0.5_23");
    EXPECT_EQ(U8(session.BaseName()), "TELNET_10.0.0.5_23");

    // The port follows the protocol from 23 to 22 before the name is rebuilt, otherwise the name
    // would end in the old port.
    pane.SetRowValue(kProtocol, u"SSH2", true);
    EXPECT_EQ(U8(Shown(pane, kName)), "SSH2_10.0.0.5_22");

    // A name entered through its row sets nameSetByUser and tells the window. From here on the
    // address change below must not rebuild the name.
    pane.SetRowValue(kName, u"核心交换机", true);
    EXPECT_TRUE(pane.nameSetByUser());
    const xWindowMessage* named = window.find(WM_SESSION_NAME_CHANGED);
    ASSERT_NE(named, nullptr);
    pane.SetRowValue(kIp, u"10.0.0.6", true);
    EXPECT_EQ(U8(Shown(pane, kName)), "核心交换机");
    EXPECT_EQ(U8(session.SessionName()), "核心交换机");

    // A loaded session keeps its name whatever changes.
    xSessionInfo loaded;
    loaded.SetValue(kIp, u"10.1.1.1");
    loaded.SetValue(kName, u"旧名");
    // A save names the file after the session, so the path can be worked out from the name before
    // anything is written.
    const std::u16string path = SessionPath(u"旧名");
    ASSERT_TRUE(loaded.Save(false).ok) << U8(prompter.last());
    // Loaded into a second object, so that everything checked below comes from the file and not
    // from what the first object still holds.
    xSessionInfo reopened;
    ASSERT_TRUE(reopened.LoadSessionFile(path));
    xSettingsPaneCore second(reopened, false, &window, prompter);
    ASSERT_TRUE(second.BuildPane(SchemaText()));
    // The address as it was loaded, read before the row is changed below.
    EXPECT_EQ(U8(reopened.OldIp()), "10.1.1.1");
    second.SetRowValue(kIp, u"10.1.1.2", true);
    second.SetRowValue(kProtocol, u"SSH", true);
    EXPECT_EQ(U8(reopened.SessionName()), "旧名");
    // Unlike in a new session, the change of protocol does not fill in a port here: the row still
    // shows that none is set.
    EXPECT_EQ(U8(Shown(second, kPort)), "默认");
}

// A serial session has no address or port, so its name comes from the device. That name also
// becomes a file name, which is why device paths need their slashes removed.
TEST_F(SettingsPaneTest, ASerialSessionIsNamedByItsPortAndCanBeSaved) {
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    pane.SetRowValue(kIp, u"10.0.0.5", true);
    // The address is entered first so that there is something to clear: switching to Serial
    // empties the address and port rows, opens the serial group and names the session after the
    // port it starts with, COM1.
    pane.SetRowValue(kProtocol, u"Serial", true);
    EXPECT_EQ(Shown(pane, kIp), u"");
    EXPECT_EQ(Shown(pane, kPort), u"");
    EXPECT_TRUE(pane.rows()[pane.FindRow(u"会话配置/连接配置/通信口")].expanded);
    EXPECT_EQ(U8(Shown(pane, kName)), "通信口COM1");

    struct Case {
        const char16_t* port;
        const char* name;
    } cases[] = {{u"COM3:", "通信口COM3"}, {u"/dev/ttyS0", "通信口ttyS0"}, {u"/dev/serial/by-id/usb-1", "通信口serial_by-id_usb-1"}};
    // The name drops a closing colon and a leading "/dev/", and turns the slashes that remain into
    // "_": "/dev/serial/by-id/usb-1" becomes "serial_by-id_usb-1".
    for (const Case& c : cases) {
        pane.SetRowValue(u"会话配置/连接配置/通信口/名称", c.port, true);
        EXPECT_EQ(U8(Shown(pane, kName)), c.name);
    }
    // The loop ended on the longer path, so the device is set again to match the file name checked
    // after the save.
    pane.SetRowValue(u"会话配置/连接配置/通信口/名称", u"/dev/ttyS0", true);
    const xSaveResult saved = session.Save(false);
    ASSERT_TRUE(saved.ok) << U8(saved.message);
    EXPECT_TRUE(FileExists(SessionPath(u"通信口ttyS0")));
    // The name rule of a save joins no "/" either.
    xSessionInfo odd;
    // This session has no name and no pane, so SessionName has to build one from the address
    // alone. A "/" left in it would be read as a folder in the file's path.
    odd.SetValue(kIp, u"fe80::1/64");
    EXPECT_EQ(odd.SessionName().find(u'/'), std::u16string::npos);
}

// Secret rows show a mask, and the mask can come back as if the user had typed it. Storing it
// would replace the real password with asterisks, so masks and empty texts count as no change.
TEST_F(SettingsPaneTest, SecretsAreNeverShownAndAMaskIsNeverStored) {
    session.SetPassword(u"old-password");
    session.SetKeyPassphrase(u"old-phrase");
    session.SetValue(u"会话配置/连接配置/信息", u"备注");
    // Cleared before the pane is built, so the later check proves that neither building the rows
    // nor writing masks back marked the session as changed.
    session.SetModified(false);
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));

    // Three secret rows take three texts each. All nine calls report success although nothing is
    // stored, so a true result does not mean that the value changed.
    for (const char16_t* key : {kPassword.c_str(), u"会话配置/SSH/高级/密钥密码", u"会话配置/SSH/高级/SSH_PRIVATE_KEY"}) {
        for (const char16_t* nothing : {u"*****", u"********", u""}) {
            ASSERT_TRUE(pane.SetRowValue(key, nothing, true));
        }
    }
    // The notes row has a placeholder too. Storing it would wipe out the real notes, "备注".
    pane.SetRowValue(u"会话配置/连接配置/信息", u"<单击此处显示>", true);
    EXPECT_FALSE(session.IsModified());
    EXPECT_EQ(U8(session.GetPassword()), "old-password");
    EXPECT_EQ(U8(session.GetKeyPassphrase()), "old-phrase");
    EXPECT_EQ(U8(pane.NotesText()), "备注");

    pane.SetRowValue(kPassword, u"new-password", true);
    pane.SetRowValue(u"会话配置/SSH/高级/密钥密码", u"new-phrase", true);
    EXPECT_EQ(U8(session.GetPassword()), "new-password");
    EXPECT_EQ(U8(session.GetKeyPassphrase()), "new-phrase");
    // The stored form starts with "////" and is not the typed text, while GetPassword gives the
    // typed text back.
    EXPECT_EQ(session.GetValue(kPassword).rfind(u"////", 0), 0u);
    // Eight asterisks stand for a secret entered through the pane; rows that were just built or
    // cleared show five. Both lengths have to be recognised as masks.
    EXPECT_EQ(Shown(pane, kPassword), u"********");
    pane.SetNotes(u"第二行\n备注");
    EXPECT_EQ(U8(session.GetInfo()), "第二行\n备注");
    EXPECT_EQ(Shown(pane, u"会话配置/连接配置/信息"), u"<单击此处显示>");
    // Showing a value without change handling never touches a secret.
    pane.SetRowValue(kPassword, u"shown", false);
    EXPECT_EQ(Shown(pane, kPassword), u"********");
}

// An empty text does not remove a secret, so ClearSecret is the way to do it. It asks first: a No
// must leave everything as it was, and a Yes forgets the secret and marks the session as changed.
TEST_F(SettingsPaneTest, AStoredSecretIsForgottenOnlyAfterAYes) {
    // Put in place so that the end of the test can tell a forgotten passphrase from a fallback to
    // the global one.
    xSessionInfo::GlobalConfig().SetKeyPassphrase(u"global-phrase");
    session.SetPassword(u"old-password");
    session.SetKeyPassphrase(u"old-phrase");
    session.SetPrivateKey(u"-----BEGIN KEY-----");
    session.SetModified(false);
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    const int password = pane.FindRow(kPassword), phrase = pane.FindRow(u"会话配置/SSH/高级/密钥密码"),
              key = pane.FindRow(u"会话配置/SSH/高级/SSH_PRIVATE_KEY");
    for (int row : {password, phrase, key}) {
        ASSERT_TRUE(pane.CanClearSecret(row));
        // One scripted answer per question, assigned afresh in each round so that nothing left
        // over from the previous row can answer for this one.
        prompter.answers = {xAnswer::No};
        EXPECT_FALSE(pane.ClearSecret(row));
    }
    EXPECT_FALSE(session.IsModified());
    EXPECT_EQ(U8(session.GetPassword()), "old-password");
    EXPECT_EQ(U8(session.GetKeyPassphrase()), "old-phrase");
    for (int row : {password, phrase, key}) {
        prompter.answers = {xAnswer::Yes};
        EXPECT_TRUE(pane.ClearSecret(row));
        // The mask stays after clearing, so the row's text does not show whether a secret is
        // stored.
        EXPECT_EQ(pane.rows()[row].value, u"*****");
    }
    EXPECT_TRUE(session.IsModified());
    EXPECT_EQ(session.GetPassword(), u"");
    EXPECT_EQ(session.GetValue(u"会话配置/SSH/高级/SSH_PRIVATE_KEY"), u"");
    // The session's own passphrase is gone: the global one applies again.
    EXPECT_EQ(U8(session.GetKeyPassphrase()), "global-phrase");
    // Rows that hold no secret offer no clearing, even when they can be edited.
    EXPECT_FALSE(pane.CanClearSecret(pane.FindRow(kIp)));

    // The protection password is changed through its own dialog, never cleared here.
    xSettingsPaneCore global(xSessionInfo::GlobalConfig(), true, &window, prompter);
    ASSERT_TRUE(global.BuildPane(SchemaText()));
    EXPECT_FALSE(global.CanClearSecret(global.FindRow(u"会话配置/保护密码/密码")));
    EXPECT_TRUE(global.CanClearSecret(global.FindRow(u"会话配置/SSH/高级/密钥密码")));
}

// The third field of a scripted login is the tick for keeping the password. Without it the
// password works in this session object but is not written to its settings.
TEST_F(SettingsPaneTest, ThePasswordDialogKeepsThePasswordInTheFileOnlyWhenAsked) {
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    prompter.logins.push_back({true, u"only-here", false});
    ASSERT_TRUE(pane.EditSessionPassword());
    ASSERT_EQ(prompter.loginsAsked.size(), 1u);
    EXPECT_TRUE(prompter.loginsAsked[0].secret);
    EXPECT_TRUE(prompter.loginsAsked[0].value.empty());  // the editor starts empty
    // GetPassword finds the password while the stored value is still empty. Code that looks at the
    // setting alone would take this session for one without a password.
    EXPECT_EQ(U8(session.GetPassword()), "only-here");
    EXPECT_TRUE(session.GetValue(kPassword).empty());

    prompter.logins.push_back({true, u"kept", true});
    ASSERT_TRUE(pane.EditSessionPassword());
    EXPECT_EQ(U8(session.GetPassword()), "kept");
    EXPECT_FALSE(session.GetValue(kPassword).empty());
    // OK on the empty editor with "保存密码" ticked changes nothing; cancel neither.
    prompter.logins.push_back({true, u"", true});
    // The first call takes the empty entry; no entry is left for the second, which therefore
    // counts as cancelled. Both return false and the password "kept" survives.
    EXPECT_FALSE(pane.EditSessionPassword());
    EXPECT_FALSE(pane.EditSessionPassword());
    EXPECT_EQ(U8(session.GetPassword()), "kept");
}

// One change per case, with the message and the two numbers it must carry. The size message
// carries columns and rows together, so changing one of them also reports the other: width 100
// gives 100 and 24, height 30 gives 80 and 30.
TEST_F(SettingsPaneTest, EachKeyTellsTheWindowWhatChanged) {
    struct Case {
        const char16_t* key;
        const char16_t* value;
        unsigned message;
        std::intptr_t wparam;
        std::intptr_t lparam;
    } cases[] = {
        {u"会话配置/选项/屏幕/本地换行", u"否", WM_LOCAL_WRAP, 0, 0},
        {u"会话配置/选项/屏幕/自适应", u"否", WM_ADAPT_SIZE, 0, 0},
        {u"会话配置/选项/屏幕/宽度", u"100", WM_NEGOTIATE_SIZE, 100, 24},
        {u"会话配置/选项/屏幕/高度", u"30", WM_NEGOTIATE_SIZE, 80, 30},
        {u"会话配置/选项/显示缓存", u"4000", WM_CACHE_LINES, 4000, 0},
        {u"会话配置/脚本/启用触发器", u"否", WM_TRIGGERS_ENABLED, 0, 0},
        {u"会话配置/连接配置/仿真模式", u"sco", WM_EMULATION_CHANGED, 5, 0},
        {u"会话配置/选项/对端编码", u"gb2312", WM_PEER_ENCODING_CHANGED, 0, 0},
        {u"会话配置/选项/背景颜色", u"102030", WM_COLOURS_CHANGED, 0, 0},
        {u"会话配置/选项/ANSI颜色/A1", u"ff0000", WM_COLOURS_CHANGED, 0, 0},
        {u"会话配置/选项/字体", u"DejaVu Sans Mono", WM_FONT_CHANGED, 0, 0},
        {u"会话配置/连接配置/会话名称", u"名字", WM_SESSION_NAME_CHANGED, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from a new session. With a shared one, the width of 100 set earlier
        // would turn up in the height case, which expects the default 80.
        xSessionInfo s;
        RecordingLink link;
        // The session gets the link as well as the pane, so a message counts whichever of the two
        // reports the change.
        s.AttachWindow(&link);
        xSettingsPaneCore pane(s, false, &link, prompter);
        ASSERT_TRUE(pane.BuildPane(SchemaText()));
        ASSERT_TRUE(pane.SetRowValue(c.key, c.value, true)) << U8(c.key);
        const xWindowMessage* m = link.find(c.message);
        // Ends the test when the message is missing, because the next lines read through the
        // pointer.
        ASSERT_NE(m, nullptr) << U8(c.key);
        EXPECT_EQ(m->wparam, c.wparam) << U8(c.key);
        EXPECT_EQ(m->lparam, c.lparam) << U8(c.key);
        // The session was declared before the link and therefore outlives it. Detaching here keeps
        // it from holding a pointer to a destroyed link.
        s.AttachWindow(nullptr);
    }
    // Without size negotiation the size is not reported.
    session.SetValue(u"会话配置/选项/屏幕/协商", u"否");
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    pane.SetRowValue(u"会话配置/选项/屏幕/宽度", u"100", true);
    EXPECT_EQ(window.find(WM_NEGOTIATE_SIZE), nullptr);
}

// What a row shows or accepts is often not what is stored. This walks through the conversions, the
// texts that mean "unset" and the input that is refused with a message.
TEST_F(SettingsPaneTest, ValuesAreStoredInTheirSettingForms) {
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    // The choice carries a label, but its leading number alone is stored and then shown: "2-用户名密码"
    // becomes "2". An order of several digits such as "12" is kept whole.
    pane.SetRowValue(u"会话配置/SSH/高级/登录验证方法", u"2-用户名密码", true);
    EXPECT_EQ(session.GetValue(u"会话配置/SSH/高级/登录验证方法"), u"2");
    EXPECT_EQ(Shown(pane, u"会话配置/SSH/高级/登录验证方法"), u"2");
    pane.SetRowValue(u"会话配置/SSH/高级/登录验证方法", u"12", true);
    EXPECT_EQ(session.GetValue(u"会话配置/SSH/高级/登录验证方法"), u"12");
    // Orders that place the SSH agent stay whole; the agent alone keeps its digit.
    pane.SetRowValue(u"会话配置/SSH/高级/登录验证方法", u"213", true);
    EXPECT_EQ(session.GetValue(u"会话配置/SSH/高级/登录验证方法"), u"213");
    pane.SetRowValue(u"会话配置/SSH/高级/登录验证方法", u"3-SSH Agent", true);
    EXPECT_EQ(session.GetValue(u"会话配置/SSH/高级/登录验证方法"), u"3");
    EXPECT_EQ(Shown(pane, u"会话配置/SSH/高级/登录验证方法"), u"3");
    // The agent switch: a row of its own, named with its blank, beside the login order.
    const int agentRow = pane.FindRow(u"会话配置/SSH/高级/使用SSH Agent");
    ASSERT_GE(agentRow, 0);
    EXPECT_EQ(pane.rows()[agentRow].name, u"使用SSH Agent");
    EXPECT_EQ(pane.rows()[agentRow].choices, (std::vector<std::u16string>{u"默认", u"是", u"否"}));
    EXPECT_EQ(Shown(pane, u"会话配置/SSH/高级/使用SSH Agent"), u"默认");
    pane.SetRowValue(u"会话配置/SSH/高级/使用SSH Agent", u"否", true);
    EXPECT_FALSE(session.GetUseSshAgent());
    // Checks the position as well: the switch comes directly after the login order.
    EXPECT_EQ(pane.FindRow(u"会话配置/SSH/高级/登录验证方法") + 1, agentRow);

    pane.SetRowValue(u"会话配置/选项/前景颜色", u"102030", true);
    EXPECT_EQ(session.GetValue(u"会话配置/选项/前景颜色"), xSessionInfo::StoredColourFromHex(u"102030"));
    EXPECT_EQ(U8(session.GetForeground()), "102030");
    // For a colour, "默认" removes the stored value so that the theme applies again. A key-mapping
    // row and a number row keep the word itself, as the checks further down show.
    pane.SetRowValue(u"会话配置/选项/前景颜色", u"默认", true);
    EXPECT_TRUE(session.GetValue(u"会话配置/选项/前景颜色").empty());

    pane.SetRowValue(u"会话配置/连接配置/UserName", u"admin", true);
    EXPECT_EQ(U8(session.GetUserName()), "admin");
    // Zero is not stored as a number here; it leaves the setting empty, so the default chain
    // decides.
    pane.SetRowValue(u"会话配置/选项/显示缓存", u"0", true);
    EXPECT_TRUE(session.GetValue(u"会话配置/选项/显示缓存").empty());

    // Keys of the key-mapping table take hexadecimal bytes; anything else is refused with a word.
    const std::u16string f1 = u"会话配置/选项/键盘/F1";
    EXPECT_EQ(pane.rows()[pane.FindRow(f1)].kind, xRowKind::KeyBytes);
    // Bytes are separated by blanks, and a single digit such as "0" is accepted. The text is
    // stored as typed, without padding.
    pane.SetRowValue(f1, u"1b 4f 50 0", true);
    EXPECT_EQ(session.GetValue(f1), u"1b 4f 50 0");
    // Digits run together, words, a 0x prefix and commas are refused. The setting and the row must
    // both go back to the last good value, otherwise the pane would show something that is not
    // stored.
    for (const char16_t* bad : {u"1B5B", u"ESC [", u"0x1B", u"1B,5B"}) {
        // Emptied so that the message checked below must come from this attempt and not from the
        // one before.
        prompter.seen.clear();
        pane.SetRowValue(f1, bad, true);
        EXPECT_EQ(session.GetValue(f1), u"1b 4f 50 0") << U8(bad);
        EXPECT_EQ(Shown(pane, f1), u"1b 4f 50 0") << U8(bad);
        EXPECT_EQ(prompter.last(), xSettingsPaneCore::kBadKeyBytes) << U8(bad);
    }
    pane.SetRowValue(f1, u"默认", true);
    EXPECT_EQ(session.GetValue(f1), u"默认");

    // Rows that hold a number refuse anything else, naming the row and its bounds; a choice of
    // the row, "默认" and numbers within the bounds are taken.
    struct NumberCase {
        const char16_t* key;
        const char16_t* typed;
        const char16_t* refusal;  // null: taken
    } numbers[] = {
        {u"会话配置/脚本/当前行触发计时", u"abc", u"当前行触发计时 应为 50 到 2147483647 之间的整数"},
        {u"会话配置/脚本/当前行触发计时", u"20", u"当前行触发计时 应为 50 到 2147483647 之间的整数"},
        {u"会话配置/脚本/当前行触发计时", u"250", nullptr},
        {u"会话配置/连接配置/通信口/波特率", u"abc", u"波特率 应为 110 到 921600 之间的整数"},
        {u"会话配置/连接配置/通信口/波特率", u"9600x", u"波特率 应为 110 到 921600 之间的整数"},
        {u"会话配置/连接配置/通信口/波特率", u"57600", nullptr},
        {u"会话配置/选项/屏幕/宽度", u"5", u"宽度 应为 32 到 500 之间的整数"},
        {u"会话配置/选项/屏幕/宽度", u"120", nullptr},
        {u"会话配置/连接配置/PORT", u"70000", u"PORT 应为 1 到 65535 之间的整数"},
        {u"会话配置/选项/屏幕/宽度", u"默认", nullptr},
    };
    // The cases run in order on one session, so the value before each attempt is read anew. A
    // refusal must keep it: 9600x starts with a valid number but is refused as a whole, and 70000
    // is above the port limit of 65535.
    for (const NumberCase& c : numbers) {
        const std::u16string before = session.GetValue(c.key);
        prompter.seen.clear();
        pane.SetRowValue(c.key, c.typed, true);
        if (c.refusal) {
            EXPECT_EQ(session.GetValue(c.key), before) << U8(c.typed);
            EXPECT_EQ(prompter.last(), c.refusal) << U8(c.typed);
        } else {
            EXPECT_EQ(session.GetValue(c.key), c.typed) << U8(c.typed);
            EXPECT_TRUE(prompter.seen.empty()) << U8(c.typed);
        }
    }
}

// Picking a theme overwrites colours the session had set itself: 123456 gives way to the theme's
// 303030.
TEST_F(SettingsPaneTest, AThemeBringsItsColoursIntoTheColourRows) {
    session.SetValue(u"会话配置/选项/前景颜色", xSessionInfo::StoredColourFromHex(u"123456"));
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    pane.SetRowValue(u"会话配置/选项/主题", u"黑／白", true);
    EXPECT_EQ(U8(Shown(pane, u"会话配置/选项/前景颜色")), "303030");
    EXPECT_EQ(U8(Shown(pane, u"会话配置/选项/背景颜色")), "FFFFFF");
    // What the rows show is what the window draws.
    EXPECT_EQ(U8(session.GetForeground()), "303030");
    EXPECT_EQ(U8(session.GetBackground()), "FFFFFF");
    EXPECT_NE(window.find(WM_COLOURS_CHANGED), nullptr);
}

TEST_F(SettingsPaneTest, TheFontRowStoresPointsFromThePixelHeight) {
    // Overrides the resolution alone; the algorithm editor keeps its inherited behaviour. The
    // override is private here, which does not matter because the pane calls it through the base
    // class.
    class Dpi : public xSettingsPaneHost {
        double verticalDpi() const override { return 120; }
    } host;
    xSettingsPaneCore pane(session, false, &window, prompter, &host);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    // The negative height is a size in pixels. It is stored with its sign, while the size in
    // points is worked out from it and the host's resolution, so the same font gives another point
    // size on a screen of another density.
    pane.SetFont({u"DejaVu Sans Mono", -20, 700, true});
    EXPECT_EQ(session.GetValue(u"会话配置/选项/字体"), u"DejaVu Sans Mono");
    EXPECT_EQ(session.GetValue(u"会话配置/选项/字体字号"), u"12");  // 20 × 72 ÷ 120
    EXPECT_EQ(session.GetValue(u"会话配置/选项/字体Height"), u"-20");
    EXPECT_TRUE(session.IsFontBold());
    EXPECT_TRUE(session.IsFontItalic());
    EXPECT_EQ(Shown(pane, u"会话配置/选项/字体"), u"DejaVu Sans Mono, 12, 粗体, 斜体");
    ASSERT_NE(window.find(WM_FONT_CHANGED), nullptr);

    // The same font again tells nobody; a cleared face is stored as "默认".
    window.seen.clear();
    pane.SetFont({u"DejaVu Sans Mono", -20, 700, true});
    EXPECT_EQ(window.find(WM_FONT_CHANGED), nullptr);
    pane.SetRowValue(u"会话配置/选项/字体", u"", true);
    EXPECT_EQ(session.GetValue(u"会话配置/选项/字体"), u"默认");
    EXPECT_NE(window.find(WM_FONT_CHANGED), nullptr);
}

// The first choice of an algorithm row is a command, not a value: picking "调整" opens the editor,
// and the order it returns is stored as the list.
TEST_F(SettingsPaneTest, AlgorithmRowsOpenTheListEditor) {
    AlgorithmEditor editor;
    xSettingsPaneCore pane(session, false, &window, prompter, &editor);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    const int row = pane.FindRow(u"会话配置/SSH/SSH算法/Cipher");
    // The choices are filled in on request for one row: the command first, then the algorithms in
    // their current order. The size check below makes sure that two algorithms follow it, which
    // the swap needs.
    pane.PrepareAlgorithmChoices(row);
    ASSERT_GT(pane.rows()[row].choices.size(), 2u);
    EXPECT_EQ(pane.rows()[row].choices[0], u"调整");
    EXPECT_EQ(pane.rows()[row].choices[1], u"aes256-ctr");

    // The session knows the list as CIPHER, the pane by its row path. Swapping the first two
    // entries puts aes192-ctr ahead of aes256-ctr, so the new order differs from the default at
    // its first place.
    std::vector<std::u16string> order = session.GetList(u"CIPHER");
    std::swap(order[0], order[1]);
    editor.answer = order;
    pane.SetRowValue(u"会话配置/SSH/SSH算法/Cipher", u"调整", true);
    EXPECT_EQ(editor.asked, u"CIPHER");
    // The row shows neither the command nor an algorithm afterwards, but a fixed text saying that
    // the current order applies.
    EXPECT_EQ(Shown(pane, u"会话配置/SSH/SSH算法/Cipher"), u"当前顺序");
    EXPECT_EQ(session.GetList(u"CIPHER")[0], u"aes192-ctr");
    EXPECT_TRUE(session.ListDiffersFromDefault(u"CIPHER"));
}

// Protection settings apply to the whole program, so switching them needs a Yes, and the password
// and type stay locked while protection is off.
TEST_F(SettingsPaneTest, TheGlobalPaneAsksBeforeProtectionChanges) {
    // The pane edits the shared global object that the static protection queries depend on, which
    // is why the results are checked through those static calls.
    xSessionInfo& global = xSessionInfo::GlobalConfig();
    xSettingsPaneCore pane(global, true, nullptr, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));

    // Off: the protection password and type may not be edited.
    EXPECT_FALSE(pane.EditProtectionPassword());
    EXPECT_EQ(prompter.last(), u"未启用保护密码，此时不应该设置此密码。");
    EXPECT_FALSE(pane.MayEditProtectionType());
    EXPECT_EQ(prompter.last(), u"未启用保护密码，此时不应该设置此类型。");
    // The refusal comes before any password dialog is opened.
    EXPECT_TRUE(prompter.loginsAsked.empty());

    // A No must put the row back to what it showed before, not to "否": the setting was unset and
    // has to stay unset.
    prompter.answers = {xAnswer::No};
    pane.SetRowValue(u"会话配置/保护密码/启用", u"是", true);
    EXPECT_EQ(Shown(pane, u"会话配置/保护密码/启用"), u"默认");  // as before: unset
    EXPECT_FALSE(xSessionInfo::IsProtectionOn());
    EXPECT_EQ(prompter.last().rfind(u"是否确定要启用保护密码功能？", 0), 0u);

    prompter.answers = {xAnswer::Yes};
    pane.SetRowValue(u"会话配置/保护密码/启用", u"是", true);
    EXPECT_TRUE(xSessionInfo::IsProtectionOn());
    pane.SetRowValue(u"会话配置/保护密码/保护类型", u"密码型", true);
    EXPECT_TRUE(xSessionInfo::IsPasswordTypeProtection());
    EXPECT_EQ(prompter.last().rfind(u"保护类型改成“密码型”", 0), 0u);

    // The tick for keeping the password is off, so it is in force through the static getter while
    // the stored setting stays empty.
    prompter.logins.push_back({true, u"P@ss", false});
    EXPECT_TRUE(pane.EditProtectionPassword());
    EXPECT_EQ(U8(xSessionInfo::ProtectionPassword()), "P@ss");
    EXPECT_TRUE(global.GetValue(u"会话配置/保护密码/密码").empty());  // held for this run only
    EXPECT_EQ(Shown(pane, u"会话配置/保护密码/密码"), u"********");
}

// A quick connection goes through the same rows as typing does, so the new session also gets its
// automatic name. The given port 2222 must win over the one that a change of protocol fills in.
TEST_F(SettingsPaneTest, AQuickConnectionFailsOnAMissingRow) {
    xSettingsPaneCore pane(session, false, &window, prompter);
    ASSERT_TRUE(pane.BuildPane(SchemaText()));
    EXPECT_TRUE(pane.ApplyQuickConnection({{kProtocol, u"SSH"}, {kIp, u"192.168.1.10"}, {kPort, u"2222"}}));
    EXPECT_EQ(U8(session.SessionName()), "SSH_192.168.1.10_2222");
    // A key without a row makes the whole call return false, so the caller learns that a value was
    // not applied.
    EXPECT_FALSE(pane.ApplyQuickConnection({{u"会话配置/连接配置/不存在", u"x"}}));
}
