// The settings store: keys, the default chain, files in and out, lists and the save questions.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "base/window_link.h"
#include "settings_fixture.h"

namespace {

// Session files hold code page 936 bytes while the literals here are UTF-8, so the text goes
// through UTF-16 first. Expected file contents must pass through here too, or a byte comparison
// fails on every Chinese character.
std::string Gbk(const char* utf8) { return ToGbk(U16(utf8)); }

// Both keys are already in normalised form, so they serve equally for setting a value and for
// matching what a load puts in the table.
const std::u16string kIp = u"会话配置/连接配置/IP";
const std::u16string kName = u"会话配置/连接配置/会话名称";

// Gives a session the algorithm defaults a schema would provide.
void InstallAlgorithmDefaults() {
    // BuiltinDefaults() is one shared object, so the lists apply to every session. Tests call this
    // helper before they load or set a list, because entries a session does not name are filled in
    // from here.
    auto& d = xSessionInfo::BuiltinDefaults();
    // The blank after the first comma belongs to the input: the names come back from GetList
    // without it, so splitting has to trim each entry.
    d.SetValue(u"会话配置/SSH/SSH算法/KexList", u"curve25519-sha256, diffie-hellman-group14-sha256,ecdh-sha2-nistp256");
    d.SetValue(u"会话配置/SSH/SSH算法/CipherList", u"aes256-ctr,aes128-ctr");
    d.SetValue(u"会话配置/SSH/SSH算法/MacList", u"hmac-sha2-256,hmac-sha1");
}

// Access and modification time both become t, in whole seconds. A failed ASSERT in a helper leaves
// only the helper, so the calling test would go on with the old time.
void SetMTime(const std::u16string& path, time_t t) {
    struct utimbuf times{t, t};
    ASSERT_EQ(0, utime(U8(path).c_str(), &times));
}

}  // namespace

TEST_F(SettingsTest, KeysAreNormalisedBeforeEveryUse) {
    xSessionInfo s;
    // Normalising removes the blank and raises Latin letters: "user name" becomes USERNAME.
    // Chinese path parts stay as they are.
    s.SetValue(u"会话配置/连接配置/user name", u"alice");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/USERNAME"), u"alice");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/Username"), u"alice");
    s.SetValue(u"会话配置/连接配置/USER NAME", u"bob");
    // The second spelling lands on the same entry and replaces alice with bob, so the table still
    // holds one value.
    ASSERT_EQ(s.Values().size(), 1u);
    EXPECT_EQ(s.Values().begin()->first, u"会话配置/连接配置/USERNAME");
    s.EraseValue(u"会话配置/连接配置/userName");
    EXPECT_TRUE(s.Values().empty());
    // An unknown key reads as empty text, so GetValue alone cannot tell a missing value from one
    // stored empty.
    EXPECT_EQ(s.GetValue(u"nothing/here"), u"");
}

TEST_F(SettingsTest, TableIsOrderedBySixteenBitUnits) {
    xSessionInfo s;
    s.SetValue(u"b", u"1");
    s.SetValue(u"会", u"2");  // U+4F1A sorts after Latin letters
    s.SetValue(u"A", u"3");
    std::vector<std::u16string> keys;
    for (auto& [k, v] : s.Values()) keys.push_back(k);
    // The units are 0x41, 0x42 and 0x4F1A. The key set as "b" appears as "B" because it is
    // normalised before it is stored. The order matters beyond the table, since elements are
    // written to the file in it.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"A", u"B", u"会"}));
}

// A layer counts as unset when its value is empty or the word 默认, and the lookup then moves on to
// the next layer. With 默认 in the session and the global layer and 80 built in, the result is 80.
// When all three layers say 默认 the result is empty text, not the marker itself.
TEST_F(SettingsTest, DefaultChainRunsSessionGlobalBuiltin) {
    auto& global = xSessionInfo::GlobalConfig();
    auto& builtin = xSessionInfo::BuiltinDefaults();
    const std::u16string key = u"会话配置/选项/屏幕/宽度";
    xSessionInfo s;
    struct Case {
        const char16_t* session;
        const char16_t* global;
        const char16_t* builtin;
        const char16_t* expected;
    } cases[] = {
        {u"100", u"90", u"80", u"100"},
        {u"默认", u"90", u"80", u"90"},
        {u"", u"90", u"80", u"90"},
        {u"默认", u"默认", u"80", u"80"},
        {u"", u"", u"80", u"80"},
        {u"默认", u"默认", u"默认", u""},
        {u"", u"", u"", u""},
    };
    for (const auto& c : cases) {
        // All three layers are written on every pass, so nothing from the previous row can show
        // through.
        s.SetValue(key, c.session);
        global.SetValue(key, c.global);
        builtin.SetValue(key, c.builtin);
        EXPECT_EQ(s.GetWithDefault(key), c.expected) << U8(c.session) << "/" << U8(c.global) << "/" << U8(c.builtin);
    }
    // Setters always write the object they are called on.
    EXPECT_EQ(global.GetValue(key), u"");
    // The last row left the global and the built-in value empty, so a lookup started on the global
    // object also runs out and ends with empty text.
    EXPECT_EQ(global.GetWithDefault(key), u"");
}

TEST_F(SettingsTest, ValuesSurviveARoundTripThroughTheFile) {
    xSessionInfo s;
    // Plain blanks are not kept exactly: leading and trailing ones go and an inner run shrinks to
    // one, so "two   words  " reads back as "two words". Line breaks, tabs and control characters
    // do come back unchanged, apart from NUL.
    struct Case {
        const char16_t* key;
        // The field is a string object, not a pointer, so that the NUL row can carry an explicit
        // length of 6: a, b, NUL, 0x01, c, d. A pointer would end at the NUL. That literal is also
        // split before "cd", because c and d are hex digits and would otherwise join the \x01
        // escape.
        std::u16string written;
        std::u16string read;
    } cases[] = {
        {u"会话配置/连接配置/信息", u"第一行\n第二行\r\n\t缩进", u"第一行\n第二行\r\n\t缩进"},
        {u"会话配置/X/Markup", u"a<b>&c\"d'e", u"a<b>&c\"d'e"},
        {u"会话配置/X/Leading", u"   lead", u"lead"},
        {u"会话配置/X/Inner", u"two   words  ", u"two words"},
        {u"会话配置/X/Bell", u"\x07\x1b[0m", u"\x07\x1b[0m"},
        // A NUL is left out: written as a reference it would end the text there on reading.
        {u"会话配置/X/Nul", std::u16string(u"ab\0\x01" u"cd", 6), u"ab\x01" u"cd"},
        {u"会话配置/X/Empty", u"", u""},
        {u"会话配置/X/中文", u"简体中文ＡＢＣ", u"简体中文ＡＢＣ"},
    };
    for (auto& c : cases) s.SetValue(c.key, c.written);
    // The session name decides the file name for a new session, which is how
    // SessionPath(u"roundtrip") finds the file afterwards.
    s.SetValue(kName, u"roundtrip");
    ASSERT_TRUE(s.Save(false).ok) << U8(prompter.last());

    xSessionInfo back;
    ASSERT_TRUE(back.LoadSessionFile(SessionPath(u"roundtrip")));
    for (auto& c : cases) EXPECT_EQ(back.GetValue(c.key), c.read) << U8(c.key);
    EXPECT_EQ(prompter.questions(), 0);
}

TEST_F(SettingsTest, FileLayoutIsNestedElementsInCodePage936) {
    xSessionInfo s;
    s.SetValue(kIp, u"192.168.1.10");
    s.SetValue(u"会话配置/连接配置/Port", u"22");
    s.SetValue(u"会话配置/连接配置/协议", u"SSH");
    s.SetValue(u"会话配置/连接配置/信息", u"a\nb");
    // The trigger and tunnel sections appear with a version although nothing was set in them.
    // Siblings follow the 16-bit order of their names: 触 (U+89E6), 连 (U+8FDE), 隧 (U+96A7), and
    // inside the connection IP and PORT come before the Chinese names.
    const std::string doc = s.BuildDocument();
    const std::string expected = Gbk(
        "<会话配置>\n"
        "    <触发器>\n"
        "        <版本>1.0</版本>\n"
        "    </触发器>\n"
        "    <连接配置>\n"
        "        <IP>192.168.1.10</IP>\n"
        "        <PORT>22</PORT>\n"
        "        <信息>a&#x0A;b</信息>\n"
        "        <协议>SSH</协议>\n"
        "    </连接配置>\n"
        "    <隧道>\n"
        "        <版本>1.0</版本>\n"
        "    </隧道>\n"
        "</会话配置>\n");
    // The whole text is compared, so indentation, element order and the &#x0A; reference for the
    // line feed are all part of the expected format.
    EXPECT_EQ(doc, expected);
}

TEST_F(SettingsTest, AlgorithmListsLoadInNumberOrderAndKeepEveryDefault) {
    InstallAlgorithmDefaults();
    // The file holds KEX twice, once as plain text and once with numbered children. Only the
    // numbered form feeds the list, and its entries stand out of order with gaps in the numbering.
    auto path = WriteSession(u"algo", Gbk("<会话配置><SSH><SSH算法>"
                                          "<KEX>old single value</KEX>"
                                          "<KEX><S3>ECDH-SHA2-NISTP256</S3><S1>diffie-hellman-group14-sha256</S1>"
                                          "<S7>no-such-kex</S7></KEX>"
                                          "</SSH算法></SSH></会话配置>"));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(path));
    // S1 gives group14 and S3 gives nistp256, matched without regard to case and returned in the
    // default's spelling. S7 names nothing in the default list and is dropped. curve25519 is
    // missing from the file, so it is appended at the end.
    EXPECT_EQ(s.GetList(u"KEX"), (std::vector<std::u16string>{u"diffie-hellman-group14-sha256", u"ecdh-sha2-nistp256",
                                                              u"curve25519-sha256"}));
    // The _Default list keeps the built-in order and is not affected by what the session file
    // says.
    EXPECT_EQ(s.GetList(u"KEX_Default"), (std::vector<std::u16string>{
                                             u"curve25519-sha256", u"diffie-hellman-group14-sha256",
                                             u"ecdh-sha2-nistp256"}));
    EXPECT_TRUE(s.ListDiffersFromDefault(u"KEX"));
    // The file says nothing about CIPHER, so that list is the default one. This is also why no
    // CIPHER element is written further down.
    EXPECT_FALSE(s.ListDiffersFromDefault(u"CIPHER"));
    EXPECT_EQ(s.JoinList(u"KEX"), "diffie-hellman-group14-sha256,ecdh-sha2-nistp256,curve25519-sha256");
    // Neither the plain older key nor the numbered entries stay in the table.
    for (auto& [k, v] : s.Values()) EXPECT_EQ(k.find(u"SSH算法"), std::u16string::npos) << U8(k);

    // Only a list that differs from its default is written.
    const std::string doc = s.BuildDocument();
    // Entries are renumbered by position when written. nistp256 was S3 in the input and is now
    // second, so S3 goes to the appended curve25519.
    EXPECT_NE(doc.find(Gbk("<S1>diffie-hellman-group14-sha256</S1>")), std::string::npos);
    EXPECT_NE(doc.find(Gbk("<S3>curve25519-sha256</S3>")), std::string::npos);
    EXPECT_EQ(doc.find(Gbk("<CIPHER>")), std::string::npos);
}

TEST_F(SettingsTest, OlderAlgorithmKeysMigrate) {
    InstallAlgorithmDefaults();
    // Here the list sits directly under 会话配置/SSH算法, without the SSH level that the newer path has.
    auto path = WriteSession(u"migrate", Gbk("<会话配置><SSH算法><MAC><S1>hmac-sha1</S1></MAC></SSH算法></会话配置>"));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(path));
    // The one entry from the file comes first, and the default that it does not mention follows.
    EXPECT_EQ(s.GetList(u"MAC"), (std::vector<std::u16string>{u"hmac-sha1", u"hmac-sha2-256"}));
    // The older key is consumed on loading. If it stayed in the value table, a save would write it
    // out again beside the list.
    EXPECT_TRUE(s.Values().empty());
}

TEST_F(SettingsTest, SetListPutsTheUserOrderFirst) {
    InstallAlgorithmDefaults();
    xSessionInfo s;
    // The list name is matched without regard to case. Naming only aes128-ctr does not remove
    // aes256-ctr; it moves behind the chosen one.
    s.SetList(u"cipher", {u"aes128-ctr"});
    EXPECT_EQ(s.GetList(u"CIPHER"), (std::vector<std::u16string>{u"aes128-ctr", u"aes256-ctr"}));
    // This is exactly the built-in order, so the list counts as unchanged even though it was set
    // explicitly.
    s.SetList(u"CIPHER", {u"aes256-ctr", u"aes128-ctr"});
    EXPECT_FALSE(s.ListDiffersFromDefault(u"CIPHER"));
}

TEST_F(SettingsTest, RecordListsRoundTrip) {
    xSessionInfo s;
    // A user trigger, and a built-in one taken over by the user.
    xTriggerItem t;
    t.id = u"T1";
    t.category = u"分组";
    t.description = u"多行\n描述";
    t.pattern = u"^\\$ $";
    t.sendString = u"SendLn ls\nwait 100";
    t.enableOnOpen = t.enabled = false;
    t.timing = 9;
    t.disableAfterFiring = true;
    // A new session already holds three built-in triggers at indexes 0 to 2, so this one becomes
    // index 3.
    s.Triggers().push_back(t);
    // Clearing builtIn is what takes the trigger over. Without it the changed pattern would not
    // reach the file, and the reload would show the built-in entry again.
    s.Triggers()[1].builtIn = false;
    s.Triggers()[1].pattern = u"Passwort:";

    TunnelRecord tun;
    tun.id = u"TD001";
    tun.kind = 2;
    tun.description = u"socks\n代理";
    tun.localListenIp = u"127.0.0.1";
    tun.localListenPort = 1080;
    tun.remoteTargetIp = u"10.0.0.1";
    tun.remoteTargetPort = 22;
    s.Tunnels().push_back(tun);

    // Twelve buttons are the point here, since numbers above 9 are needed to tell numeric order
    // from text order. The title carries the index, while group, noLineBreak and escape vary with
    // i so that swapped buttons show up.
    for (int i = 0; i < 12; ++i) {
        xQuickCmdItem b;
        b.title = u"按钮" + ToDecimal(i);
        b.content = u"ls\\r";
        b.type = u"字符串";
        b.group = i % 2 ? u"默认" : u"网络";
        b.noLineBreak = i % 2;
        b.escape = i % 3 == 0;
        s.QuickCommands().push_back(b);
    }
    s.SetValue(kName, u"records");
    ASSERT_TRUE(s.Save(false).ok) << U8(prompter.last());

    xSessionInfo back;
    ASSERT_TRUE(back.LoadSessionFile(SessionPath(u"records")));
    // Three built-in triggers plus T1. The taken-over password trigger replaces its built-in entry
    // on loading instead of adding a fifth.
    ASSERT_EQ(back.Triggers().size(), 4u);
    // Built-in triggers keep their place; the taken-over one is now written.
    EXPECT_TRUE(back.Triggers()[0].builtIn);
    EXPECT_FALSE(back.Triggers()[1].builtIn);
    EXPECT_EQ(back.Triggers()[1].id, u"Sys-Login-Password");
    EXPECT_EQ(back.Triggers()[1].pattern, u"Passwort:");
    const auto& bt = back.Triggers()[3];
    EXPECT_EQ(bt.id, u"T1");
    EXPECT_EQ(bt.category, t.category);
    EXPECT_EQ(bt.description, t.description);
    EXPECT_EQ(bt.pattern, t.pattern);
    EXPECT_EQ(bt.sendString, t.sendString);
    EXPECT_FALSE(bt.enableOnOpen);
    EXPECT_FALSE(bt.enabled);
    EXPECT_EQ(bt.timing, 9u);
    EXPECT_TRUE(bt.disableAfterFiring);

    ASSERT_EQ(back.Tunnels().size(), 1u);
    const auto& bu = back.Tunnels()[0];
    EXPECT_EQ(bu.id, u"TD001");
    EXPECT_EQ(bu.kind, 2);
    EXPECT_EQ(bu.description, tun.description);
    EXPECT_EQ(bu.localListenIp, u"127.0.0.1");
    EXPECT_EQ(bu.localListenPort, 1080);
    EXPECT_EQ(bu.remoteTargetIp, u"10.0.0.1");
    EXPECT_EQ(bu.remoteTargetPort, 22);

    // Twelve buttons come back in numeric order (B10 sorts before B2 as text).
    ASSERT_EQ(back.QuickCommands().size(), 12u);
    // Each button is compared with the one at the same index in the saved session, which checks
    // both the order and the fields.
    for (int i = 0; i < 12; ++i) {
        const auto& b = back.QuickCommands()[i];
        EXPECT_EQ(b.title, u"按钮" + ToDecimal(i));
        EXPECT_EQ(b.group, s.QuickCommands()[i].group);
        EXPECT_EQ(b.noLineBreak, s.QuickCommands()[i].noLineBreak);
        EXPECT_EQ(b.escape, s.QuickCommands()[i].escape);
    }
    // List entries never remain in the value table.
    for (auto& [k, v] : back.Values()) {
        EXPECT_EQ(k.find(u"列表"), std::u16string::npos) << U8(k);
        EXPECT_EQ(k.find(u"快捷按钮"), std::u16string::npos) << U8(k);
    }
}

TEST_F(SettingsTest, RecordKeysReadByTheirOwnRules) {
    // The input mixes lower-case identifiers, a flag with blanks around it, a number that is no
    // number, and a field the reader does not know.
    auto path = WriteSession(u"rules", Gbk("<会话配置><触发器><列表>"
                                           "<t2><描述>x</描述><会话打开时启用> 1 </会话打开时启用><触发时机>abc</触发时机>"
                                           "<未知字段>?</未知字段></t2>"
                                           "<sys-login-username><触发后关闭>0</触发后关闭></sys-login-username>"
                                           "</列表></触发器></会话配置>"));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(path));
    // Three built-in triggers plus t2. The sys-login-username entry merges into the first built-in
    // one and does not count as new.
    ASSERT_EQ(s.Triggers().size(), 4u);
    // Identifiers come back normalised; a built-in identifier matches ignoring case.
    EXPECT_EQ(s.Triggers()[0].id, u"Sys-Login-UserName");
    // Being named in the file is enough to make a built-in trigger the user's own, even though
    // only one of its fields is given there.
    EXPECT_FALSE(s.Triggers()[0].builtIn);
    EXPECT_FALSE(s.Triggers()[0].disableAfterFiring);
    const auto& t = s.Triggers()[3];
    EXPECT_EQ(t.id, u"T2");
    EXPECT_EQ(t.description, u"x");
    // The text " 1 " still reads as true, while "abc" for the timing reads as 0. The unknown field
    // is passed over without failing the load.
    EXPECT_TRUE(t.enableOnOpen);
    EXPECT_EQ(t.timing, 0u);
}

TEST_F(SettingsTest, OldFormatFilesCarryTheConnectionOver) {
    // The old layout has its own root and its own element names. Each known name is mapped to a
    // current key, for example 用户名 to USERNAME and 会话名 to 会话名称.
    auto path = WriteSession(u"old", Gbk("<设置><会话><IP>10.1.1.1</IP><配置方式>MUD文字游戏</配置方式><PORT>4000</PORT>"
                                         "<用户名>u</用户名><密码>p</密码><会话名>旧会话</会话名><信息>i</信息>"
                                         "<别的>dropped</别的></会话><窗口><宽>80</宽></窗口></设置>"));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(path));
    EXPECT_TRUE(s.IsOldFormat());
    EXPECT_EQ(s.GetValue(kIp), u"10.1.1.1");
    // The protocol is translated as well as moved: the old text MUD文字游戏 becomes plain MUD.
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/协议"), u"MUD");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/PORT"), u"4000");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/USERNAME"), u"u");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/PASSWORD"), u"p");
    EXPECT_EQ(s.GetValue(kName), u"旧会话");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/信息"), u"i");
    // Address, protocol, port, user, password, name and information make seven. The unknown
    // element and the window section leave nothing in the table.
    EXPECT_EQ(s.Values().size(), 7u);
    // A successful save clears the old-format mark.
    ASSERT_TRUE(s.Save(false).ok);
    EXPECT_FALSE(s.IsOldFormat());
}

TEST_F(SettingsTest, Utf8FilesLoadThroughTheSecondParse) {
    // The three rows carry the same content with no hint of the encoding, with an XML declaration
    // and with a byte order mark. All must give the same values, so the reader cannot depend on
    // either hint.
    struct Case {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"plain", "<会话配置><连接配置><IP>h</IP><信息>中文😀</信息></连接配置></会话配置>"},
        {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<会话配置><连接配置><IP>h</IP>"
                        "<信息>中文😀</信息></连接配置></会话配置>"},
        {"bom", "\xEF\xBB\xBF<会话配置><连接配置><IP>h</IP><信息>中文😀</信息></连接配置></会话配置>"},
    };
    for (auto& c : cases) {
        auto path = WriteSession(u"utf8", c.bytes);
        xSessionInfo s;
        ASSERT_TRUE(s.LoadSessionFile(path)) << c.label;
        EXPECT_EQ(s.GetValue(kIp), u"h") << c.label;
        // An emoji has no code-page-936 form and is lost.
        EXPECT_EQ(s.GetValue(u"会话配置/连接配置/信息"), u"中文?") << c.label;
    }
    EXPECT_EQ(prompter.questions(), 0);
}

TEST_F(SettingsTest, SeveralTopLevelElementsAreRead) {
    // XML allows only one root element, but these files may have several side by side. The button
    // element becomes a record in QuickCommands, and the others become ordinary values under their
    // own top-level name.
    auto path = WriteSession(u"multi", Gbk("<会话配置><A>1</A></会话配置>\n<快捷按钮><B0><标题>t</标题></B0></快捷按钮>"
                                           "<其它><Z>9</Z></其它>"));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(path));
    EXPECT_EQ(s.GetValue(u"会话配置/A"), u"1");
    EXPECT_EQ(s.GetValue(u"其它/Z"), u"9");
    ASSERT_EQ(s.QuickCommands().size(), 1u);
    EXPECT_EQ(s.QuickCommands()[0].title, u"t");
}

TEST_F(SettingsTest, ReadFailuresAskOnceAndYesStartsEmpty) {
    const std::u16string missingDir = root + u"/会话/adir.XML";
    ASSERT_TRUE(MakeFolders(missingDir));
    // An empty file and an unparsable one get different questions. The binary row passes its
    // length explicitly, since its first byte is NUL and a plain literal would give an empty
    // string.
    struct Case {
        const char* label;
        std::u16string path;
        std::u16string question;
    } cases[] = {
        {"empty", WriteSession(u"empty", ""), u"为空！"},
        {"garbage", WriteSession(u"garbage", "<会话配置><a>"), u" 内容无法解析！\n"},
        {"binary", WriteSession(u"binary", std::string("\x00\x01\x02<<>>\xff", 9)), u"内容无法解析！"},
    };
    for (auto& c : cases) {
        for (xAnswer answer : {xAnswer::Yes, xAnswer::No}) {
            prompter.seen.clear();
            // The answer is queued before the load, because the question is asked from inside
            // LoadSessionFile.
            prompter.answers = {answer};
            xSessionInfo s;
            xLoadOutcome outcome;
            // The return value only says whether to go on. The optional outcome tells why, so that
            // an empty session started after a bad file can be told from a normal load.
            bool goOn = s.LoadSessionFile(c.path, &outcome);
            EXPECT_EQ(goOn, answer == xAnswer::Yes) << c.label;
            EXPECT_EQ(outcome, answer == xAnswer::Yes ? xLoadOutcome::ContinuedEmpty : xLoadOutcome::Aborted);
            ASSERT_EQ(prompter.questions(), 1) << c.label;
            EXPECT_NE(prompter.last().find(c.question), std::u16string::npos) << c.label << ": " << U8(prompter.last());
            EXPECT_NE(prompter.last().find(u"\n是否继续？\n继续将会开始新的空白会话。"), std::u16string::npos);
            EXPECT_TRUE(s.Values().empty());
            // Even after Yes the session does not count as loaded, since nothing was taken from
            // the file.
            EXPECT_FALSE(s.IsLoaded());
        }
    }
    // Well-formed XML of another kind is read as it stands (its UTF-8 reading parses).
    prompter.seen.clear();
    xSessionInfo foreign;
    EXPECT_TRUE(foreign.LoadSessionFile(WriteSession(u"foreign", "<html><body>x</body></html>")));
    // No particular root is required. Element names are normalised like any other key, so
    // html/body is found as HTML/BODY.
    EXPECT_EQ(foreign.GetValue(u"HTML/BODY"), u"x");
    EXPECT_EQ(prompter.questions(), 0);
    // A file that does not exist starts an empty session without a question.
    prompter.seen.clear();
    xSessionInfo fresh;
    xLoadOutcome outcome;
    EXPECT_TRUE(fresh.LoadSessionFile(SessionPath(u"nope"), &outcome));
    EXPECT_EQ(outcome, xLoadOutcome::Missing);
    EXPECT_EQ(prompter.questions(), 0);
}

TEST_F(SettingsTest, GlobalConfigurationSkipsByteOrderMarksAndReportsBadFiles) {
    const std::u16string path = root + u"/全局配置.XML";
    struct Case {
        const char* label;
        std::string bytes;
        bool loads;
    } cases[] = {
        {"gbk", Gbk("<会话配置><A>1</A></会话配置><软件><B>2</B></软件>"), true},
        {"utf8 bom", "\xEF\xBB\xBF<会话配置><A>1</A></会话配置><软件><B>2</B></软件>", true},
        {"software first", Gbk("<软件><B>2</B></软件><会话配置><A>1</A></会话配置>"), true},
        {"broken", "<会话配置><A>1</A>", false},
    };
    for (auto& c : cases) {
        // The global configuration is one shared object. Without the reset, values from an earlier
        // row would make a later one pass or fail wrongly, so the object is fetched only after it.
        xSessionInfo::ResetStatics();
        prompter.seen.clear();
        ASSERT_TRUE(WriteFileAtomically(path, c.bytes));
        auto& g = xSessionInfo::GlobalConfig();
        g.LoadGlobalConfiguration(root);
        // The path is set for the broken file as well. A later save therefore goes to that same
        // file, which is what the message warns about.
        EXPECT_EQ(g.FilePath(), path);
        if (c.loads) {
            EXPECT_EQ(g.GetValue(u"会话配置/A"), u"1") << c.label;
            EXPECT_EQ(g.GetValue(u"软件/B"), u"2") << c.label;
            EXPECT_TRUE(prompter.seen.empty()) << c.label;
        } else {
            // A was complete before the document broke off, yet it is not kept: a file that fails
            // to parse contributes nothing.
            EXPECT_TRUE(g.Values().empty());
            // seen holds plain notices as well as questions, so this counts the one message shown
            // to the user.
            ASSERT_EQ(prompter.seen.size(), 1u);
            EXPECT_EQ(prompter.last(),
                      u"全局配置文件格式出错，无法解析。将会使用全新的配置文件。\n如果您保存，则会覆盖原配置文件");
        }
    }
}

TEST_F(SettingsTest, GlobalConfigurationSavesAndReloads) {
    auto& g = xSessionInfo::GlobalConfig();
    g.LoadGlobalConfiguration(root);  // no file yet: nothing loaded, no message
    EXPECT_TRUE(prompter.seen.empty());
    g.SetValue(u"会话配置/保护密码/启用", u"是");
    xQuickCmdItem b;
    b.title = u"全局";
    b.content = u"show run";
    g.QuickCommands().push_back(b);
    // With true the result is also shown through the prompter. The text in the returned result and
    // the text shown are the same.
    auto r = g.Save(true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.message, u"全局配置 已保存！");
    EXPECT_EQ(prompter.last(), u"全局配置 已保存！");
    EXPECT_FALSE(g.IsModified());

    // Dropping the shared objects forces the values below to come from the file and not from
    // memory.
    xSessionInfo::ResetStatics();
    auto& again = xSessionInfo::GlobalConfig();
    again.LoadGlobalConfiguration(root);
    EXPECT_EQ(again.GetValue(u"会话配置/保护密码/启用"), u"是");
    ASSERT_EQ(again.QuickCommands().size(), 1u);
    EXPECT_EQ(again.QuickCommands()[0].content, u"show run");
    // No session records in the global file.
    EXPECT_EQ(again.GetValue(u"会话配置/触发器/版本"), u"");
}

TEST_F(SettingsTest, BuiltInDefaultsCannotBeSaved) {
    // The refusal comes back as a failed result with a message, so a caller can handle it like any
    // other save that did not work.
    auto r = xSessionInfo::BuiltinDefaults().Save(false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, u"不支持的会话配置的保存功能！");
}

TEST_F(SettingsTest, NewSessionsReserveAUniqueFile) {
    // The name that would be built from protocol, address and port is already taken by another
    // file.
    ASSERT_TRUE(WriteFileAtomically(SessionPath(u"SSH_10.0.0.1_22"), "keep"));
    // The first pass leaves its file in place, so the second finds both the plain name and "(0)"
    // taken and moves on to "(1)".
    for (const char16_t* expected : {u"SSH_10.0.0.1_22(0)", u"SSH_10.0.0.1_22(1)"}) {
        xSessionInfo s;
        s.SetValue(u"会话配置/连接配置/协议", u"SSH");
        s.SetValue(kIp, u"10.0.0.1");
        s.SetValue(u"会话配置/连接配置/PORT", u"22");
        auto r = s.Save(false);
        ASSERT_TRUE(r.ok) << U8(r.message);
        EXPECT_EQ(r.message, u"会话：" + std::u16string(expected) + u" 已保存！");
        EXPECT_EQ(s.BaseName(), expected);
        EXPECT_EQ(s.Subfolder(), u"会话");
        EXPECT_EQ(s.FilePath(), SessionPath(expected));
        EXPECT_TRUE(FileExists(s.FilePath()));
        EXPECT_FALSE(s.IsModified());
        // A save records the address it wrote. A later save compares against it to notice that the
        // address has changed.
        EXPECT_EQ(s.OldIp(), u"10.0.0.1");
    }
    // The file that was there first must keep its content; a new session avoids it instead of
    // overwriting it.
    EXPECT_EQ(ReadBytes(SessionPath(u"SSH_10.0.0.1_22")), "keep");
    // Without a name, protocol and port the name falls back to TELNET_<address>_23.
    xSessionInfo bare;
    bare.SetValue(kIp, u"h");
    ASSERT_TRUE(bare.Save(false).ok);
    EXPECT_EQ(bare.BaseName(), u"TELNET_h_23");
}

TEST_F(SettingsTest, ARenamedSessionIsSavedAsACopy) {
    xSessionInfo s;
    s.SetValue(kName, u"first");
    ASSERT_TRUE(s.Save(false).ok);
    const std::string firstBytes = ReadBytes(SessionPath(u"first"));
    // The name now differs from the base name of the file, and that difference turns the next save
    // into a copy. The session follows the copy, while the first file stays byte for byte as it
    // was.
    s.SetValue(kName, u"second");
    s.SetValue(u"会话配置/X", u"changed");
    ASSERT_TRUE(s.Save(false).ok);
    EXPECT_EQ(s.BaseName(), u"second");
    EXPECT_EQ(ReadBytes(SessionPath(u"first")), firstBytes);
    EXPECT_NE(ReadBytes(SessionPath(u"second")).find("changed"), std::string::npos);
    // A change of case only keeps the file.
    s.SetValue(kName, u"SECOND");
    ASSERT_TRUE(s.Save(false).ok);
    // The base name keeps its lower-case form, so the comparison of name and file ignores case and
    // no second file is made.
    EXPECT_EQ(s.BaseName(), u"second");
}

TEST_F(SettingsTest, AChangedAddressOffersANewName) {
    struct Case {
        xAnswer answer;
        bool ok;
        const char16_t* base;
    } cases[] = {
        {xAnswer::Yes, true, u"SSH_10.0.0.2_22"},
        {xAnswer::No, true, u"SSH_10.0.0.1_22"},
        {xAnswer::Cancel, false, u"SSH_10.0.0.1_22"},
    };
    for (auto& c : cases) {
        // Each row gets a library folder of its own. In a shared one, files from an earlier row
        // would already occupy the names and a copy could end up with a numbered suffix.
        TempDir other;
        root = other.upath() + u"/Taliko文件";
        tree = std::make_unique<xSessionFolderTree>(root, prompter);
        ASSERT_TRUE(MakeFoldersFor(u"会话"));
        // The store works through the registered pointer, so the new tree has to be registered
        // after it replaces the old one and before any save.
        SetSettingsServices({&prompter, tree.get()});
        xSessionInfo s;
        s.SetValue(kIp, u"10.0.0.1");
        s.SetValue(kName, u"SSH_10.0.0.1_22");
        ASSERT_TRUE(s.Save(false).ok);
        // The question depends on two things: the address differs from the saved one, and the
        // session name still contains the old one.
        s.SetValue(kIp, u"10.0.0.2");
        prompter.seen.clear();
        prompter.answers = {c.answer};
        auto r = s.Save(false);
        EXPECT_EQ(r.ok, c.ok);
        ASSERT_GE(prompter.seen.size(), 1u);
        EXPECT_EQ(prompter.seen[0].text,
                  u"IP地址已更改！\n会话名称:SSH_10.0.0.1_22\n包含有旧的IP:10.0.0.1\n是否将该名称中的IP改为新的IP地址:"
                  u"10.0.0.2\n选择更改后，将会生成一个新的副本，原配置文件保留。");
        // Yes moves the session to a new file. No saves the new address under the old name. Cancel
        // writes nothing and keeps the change pending.
        EXPECT_EQ(s.BaseName(), c.base);
        if (!c.ok) {
            EXPECT_EQ(r.message, u"取消保存。");
            EXPECT_TRUE(s.IsModified());
        }
        EXPECT_TRUE(FileExists(SessionPath(u"SSH_10.0.0.1_22")));
        // The copy carries its own name, in the settings and in its file.
        EXPECT_EQ(s.GetValue(kName), c.base);
        if (c.answer == xAnswer::Yes) {
            xSessionInfo copy;
            ASSERT_TRUE(copy.LoadSessionFile(SessionPath(c.base)));
            EXPECT_EQ(copy.GetValue(kName), c.base);
            EXPECT_EQ(copy.GetValue(kIp), u"10.0.0.2");
        }
    }
}

TEST_F(SettingsTest, ACopyOfAFileOutsideTheLibraryGoesBesideIt) {
    // A session file opened from a folder of its own: the copy made for a new address lands beside
    // it with the new name inside, and a later save of the copy updates the copy.
    const std::u16string ext = tmp.upath() + u"/ext";
    ASSERT_TRUE(MakeFolders(ext));
    const std::u16string opened = ext + u"/TELNET_127.0.0.1_23550.XML";
    const std::string original = ToGbk(u"<会话配置><连接配置><协议>TELNET</协议><IP>127.0.0.1</IP><PORT>23550</PORT>"
                                       u"<会话名称>TELNET_127.0.0.1_23550</会话名称></连接配置></会话配置>");
    ASSERT_TRUE(WriteFileAtomically(opened, original));
    const std::u16string copyPath = ext + u"/TELNET_127.0.0.2_23550.XML";
    {
        xSessionInfo s;
        ASSERT_TRUE(s.LoadSessionFile(opened));
        s.SetValue(kIp, u"127.0.0.2");
        prompter.answers = {xAnswer::Yes};
        ASSERT_TRUE(s.Save(false).ok);
        EXPECT_EQ(s.FilePath(), copyPath);
        EXPECT_EQ(ReadBytes(opened), original);
        EXPECT_TRUE(FileExists(copyPath));
        EXPECT_FALSE(FileExists(SessionPath(u"TELNET_127.0.0.2_23550")));
    }
    {
        xSessionInfo s;
        ASSERT_TRUE(s.LoadSessionFile(copyPath));
        EXPECT_EQ(s.GetValue(kName), u"TELNET_127.0.0.2_23550");
        // Only the port changes. The name still contains 23550, but just a changed address leads
        // to the question, so this save updates the copy silently.
        s.SetValue(u"会话配置/连接配置/PORT", u"23551");
        prompter.seen.clear();
        ASSERT_TRUE(s.Save(false).ok);
        EXPECT_TRUE(prompter.seen.empty());
        EXPECT_EQ(s.FilePath(), copyPath);
    }
    xSessionInfo back;
    ASSERT_TRUE(back.LoadSessionFile(copyPath));
    EXPECT_EQ(back.GetValue(u"会话配置/连接配置/PORT"), u"23551");
    // Every directory entry counts, whatever its kind, so a leftover temporary file would show up
    // as well.
    auto count = [](const std::u16string& folder) {
        return std::distance(std::filesystem::directory_iterator(NativePath(folder)), std::filesystem::directory_iterator());
    };
    // The opened file and its copy are all there is beside each other, and the library folder has
    // received nothing.
    EXPECT_EQ(count(ext), 2);
    EXPECT_EQ(count(root + u"/会话"), 0);
}

TEST_F(SettingsTest, AFileChangedOnDiskIsOverwrittenOnlyAfterAsking) {
    xSessionInfo s;
    s.SetValue(kName, u"watched");
    ASSERT_TRUE(s.Save(false).ok);
    const std::u16string path = SessionPath(u"watched");
    ASSERT_TRUE(WriteFileAtomically(path, "edited elsewhere"));
    // The check compares modification times. A rewrite within the same second could carry the same
    // time as the save, so the time is moved 100 seconds ahead to make the change certain to be
    // seen.
    SetMTime(path, s.FileTime() + 100);

    s.SetValue(u"会话配置/A", u"mine");
    prompter.answers = {xAnswer::No};
    auto r = s.Save(false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, u"取消保存");
    EXPECT_NE(prompter.seen[0].text.find(u"此会话的配置文件在当前保存之前已被更改，是否继续保存？"), std::u16string::npos);
    // After No the other edit is still on disk, and the session can try again with its own change
    // intact.
    EXPECT_EQ(ReadBytes(path), "edited elsewhere");

    prompter.answers = {xAnswer::Yes};
    ASSERT_TRUE(s.Save(false).ok);
    EXPECT_NE(ReadBytes(path).find("mine"), std::string::npos);

    // A file deleted in the meantime is written again without a question.
    ASSERT_EQ(0, ::unlink(U8(path).c_str()));
    prompter.seen.clear();
    ASSERT_TRUE(s.Save(false).ok);
    EXPECT_EQ(prompter.questions(), 0);
    EXPECT_TRUE(FileExists(path));
}

TEST_F(SettingsTest, AMissingSessionFolderFailsTheSave) {
    xSessionInfo s;
    s.SetValue(kName, u"gone");
    s.SetFilePath(root + u"/会话/sub/gone.XML");
    // Path and location both point to the folder 会话/sub, which was not created. The save reports
    // that and does not create the folder itself.
    s.SetLocation(root, u"会话/sub", u"gone");
    auto r = s.Save(false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, u"未成功保存会话：gone\n因为会话目录不存在！");
}

TEST_F(SettingsTest, AFailedWriteLeavesTheOldFileWhole) {
    xSessionInfo s;
    s.SetValue(kName, u"precious");
    s.SetValue(u"会话配置/A", u"original");
    ASSERT_TRUE(s.Save(false).ok);
    const std::string before = ReadBytes(SessionPath(u"precious"));

    // A file-size limit makes the write fail part-way, as a full disk does.
    s.SetValue(u"会话配置/B", std::u16string(100000, u'x'));
    struct sigaction ignore{}, old{};
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write call returns an error that the save can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit lim, saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    lim = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again. The 100000 characters in B are far beyond these 4096 bytes.
    lim.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = s.Save(false);
    // The limit is restored before the checks, because it applies to every file the process
    // writes, and before the signal handler, so that no write can meet the limit with the default
    // action in force.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, u"未成功保存会话：precious");
    EXPECT_TRUE(s.IsModified());
    EXPECT_EQ(ReadBytes(SessionPath(u"precious")), before);
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(U8(root + u"/会话"))) files += e.is_regular_file();
    // The one regular file is the session itself, still with its first content.
    EXPECT_EQ(files, 1);
}

TEST_F(SettingsTest, AKeyThatCannotBeAnElementNameIsNeverWritten) {
    xSessionInfo s;
    s.SetValue(kName, u"names");
    ASSERT_TRUE(s.Save(false).ok);
    const std::string before = ReadBytes(SessionPath(u"names"));
    xTriggerItem t;
    t.id = u"1st";  // an element name cannot start with a digit
    s.Triggers().push_back(t);
    auto r = s.Save(false);
    EXPECT_FALSE(r.ok);
    // rfind with position 0 tests only for a prefix. The text after the line break is left open,
    // so the reason given there may be worded freely.
    EXPECT_EQ(r.message.rfind(u"未成功保存会话：names\n", 0), 0u) << U8(r.message);
    // The bad name must be noticed before the file is touched, or a readable session would be
    // replaced by one that cannot be parsed.
    EXPECT_EQ(ReadBytes(SessionPath(u"names")), before);
}

namespace {
// Keeps posted and sent messages apart, since the test depends on the difference: a posted message
// is a plain notice, while a sent one can be answered before the call returns.
class RecordingLink : public xWindowLink {
public:
    std::vector<xWindowMessage> posted, sent;
    std::vector<xQuickCmdItem> buttons;
    void post(const xWindowMessage& m) override { posted.push_back(m); }
    void send(xWindowMessage& m) override {
        sent.push_back(m);
        // The sender passes the address of its own vector in data, and the answer is copied into
        // it. The cast is valid only for this message, which is why the identifier is checked
        // first.
        if (m.id == WM_GET_QUICK_COMMANDS) *static_cast<std::vector<xQuickCmdItem>*>(m.data) = buttons;
    }
};
}  // namespace

TEST_F(SettingsTest, TheWindowHearsOfChangesAndSavesAndSuppliesButtons) {
    RecordingLink link;
    xQuickCmdItem b;
    b.title = u"from window";
    link.buttons = {b};
    xSessionInfo s;
    // The session is given the address of link, which is declared earlier and so is destroyed
    // after the session.
    s.AttachWindow(&link);
    s.SetValue(kName, u"linked");
    s.SetValue(kIp, u"h");  // already modified: no second notice
    ASSERT_EQ(link.posted.size(), 1u);
    EXPECT_EQ(link.posted[0].id, WM_SETTINGS_MODIFIED);
    // The parameter carries the new state: 1 when the session becomes modified and 0 once a save
    // has made it clean.
    EXPECT_EQ(link.posted[0].wparam, 1);

    ASSERT_TRUE(s.Save(false).ok);
    ASSERT_EQ(link.sent.size(), 2u);
    // The order matters: the buttons are requested before the file is written, and the saved
    // notice follows only after success.
    EXPECT_EQ(link.sent[0].id, WM_GET_QUICK_COMMANDS);
    EXPECT_EQ(link.sent[1].id, WM_SETTINGS_SAVED);
    EXPECT_EQ(link.sent[1].text, u"linked");
    EXPECT_EQ(link.posted.back().id, WM_SETTINGS_MODIFIED);
    EXPECT_EQ(link.posted.back().wparam, 0);

    xSessionInfo back;
    ASSERT_TRUE(back.LoadSessionFile(SessionPath(u"linked")));
    // The session's own button list was never filled here, so this entry can only have come from
    // the window's answer.
    ASSERT_EQ(back.QuickCommands().size(), 1u);
    EXPECT_EQ(back.QuickCommands()[0].title, u"from window");
}

TEST_F(SettingsTest, TheAcceptedRootIsWrittenFirst) {
    // A session whose file has a top-level element that sorts before "会话配置".
    const std::u16string path = WriteSession(u"foreign", Gbk("<会话配置><连接配置><IP>h</IP></连接配置></会话配置>"
                                                             "<ABC><X>1</X></ABC><快捷按钮><B0><标题>b</标题></B0></快捷按钮>"));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(path));
    s.SetLocation(root, u"会话", u"foreign");
    ASSERT_TRUE(s.Save(false).ok);
    // By the order of the table ABC would come first. The root element is lifted to the front,
    // while the other elements keep their content.
    EXPECT_EQ(ReadBytes(path).rfind(Gbk("<会话配置>"), 0), 0u) << ReadBytes(path);
    // Two rounds of loading and saving show that the reordered file is itself valid input and that
    // nothing is lost or doubled on the way.
    for (int round = 0; round < 2; ++round) {
        xSessionInfo back;
        ASSERT_TRUE(back.LoadSessionFile(path));
        EXPECT_EQ(back.GetValue(kIp), u"h");
        EXPECT_EQ(back.GetValue(u"ABC/X"), u"1");
        ASSERT_EQ(back.QuickCommands().size(), 1u);
        back.SetLocation(root, u"会话", u"foreign");
        ASSERT_TRUE(back.Save(false).ok);
    }

    // The global configuration: "会话配置" first, else "软件", else an empty "会话配置" in front.
    struct Case {
        const char* label;
        std::vector<std::pair<std::u16string, std::u16string>> values;
        bool button;
        std::u16string first;
    } cases[] = {
        {"both", {{u"ABC/X", u"1"}, {u"软件/A", u"2"}, {u"会话配置/B", u"3"}}, false, u"会话配置"},
        {"software", {{u"ABC/X", u"1"}, {u"软件/A", u"2"}}, false, u"软件"},
        {"neither", {{u"ABC/X", u"1"}}, true, u"会话配置"},
        {"buttons only", {}, true, u"会话配置"},
    };
    for (auto& c : cases) {
        xSessionInfo::ResetStatics();
        auto& g = xSessionInfo::GlobalConfig();
        for (auto& [k, v] : c.values) g.SetValue(k, v);
        if (c.button) g.QuickCommands().push_back(xQuickCmdItem{});
        g.SetFilePath(root + u"/全局配置.XML");
        ASSERT_TRUE(g.Save(false).ok) << c.label;
        // Only the bracket and the name are compared, which leaves open how an empty leading
        // element is closed.
        EXPECT_EQ(ReadBytes(g.FilePath()).rfind(Gbk("<") + ToGbk(c.first), 0), 0u) << c.label;
        xSessionInfo::ResetStatics();
        prompter.seen.clear();
        auto& back = xSessionInfo::GlobalConfig();
        back.LoadGlobalConfiguration(root);
        EXPECT_TRUE(prompter.seen.empty()) << c.label;
        for (auto& [k, v] : c.values) EXPECT_EQ(back.GetValue(k), v) << c.label;
        // A button with nothing filled in still counts as a record and comes back as one.
        EXPECT_EQ(back.QuickCommands().size(), c.button ? 1u : 0u) << c.label;
    }
}

TEST_F(SettingsTest, ANameThatIsNotCodePage936IsDroppedSoTheSessionStillSaves) {
    // 0xFF starts no character of code page 936; TinyXML takes it as a name character.
    const std::u16string path = WriteSession(
        u"badname", Gbk("<会话配置><连接配置><IP>h</IP></连接配置><A") + "\xFF" + Gbk(">1</A") + "\xFF" +
                        Gbk("><B>2</B></会话配置>"));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(path));
    EXPECT_EQ(s.GetValue(kIp), u"h");
    EXPECT_EQ(s.GetValue(u"会话配置/B"), u"2");
    // U+FFFD stands for a byte that could not be decoded. A key containing it could not be written
    // back, so the entry is left out on loading while its neighbours IP and B are kept.
    for (const auto& [k, v] : s.Values()) EXPECT_EQ(k.find(u'\uFFFD'), std::u16string::npos) << U8(k);
    s.SetLocation(root, u"会话", u"badname");
    auto r = s.Save(false);
    ASSERT_TRUE(r.ok) << U8(r.message);
    xSessionInfo back;
    ASSERT_TRUE(back.LoadSessionFile(path));
    EXPECT_EQ(back.GetValue(u"会话配置/B"), u"2");
}

TEST_F(SettingsTest, AnEmptyGlobalConfigurationSaves) {
    auto& g = xSessionInfo::GlobalConfig();
    // There is no file at this point, so the load only sets the path that the save needs.
    g.LoadGlobalConfiguration(root);
    auto r = g.Save(false);
    ASSERT_TRUE(r.ok) << U8(r.message);
    EXPECT_EQ(r.message, u"全局配置 已保存！");
    // An empty file is simply not loaded: the defaults apply, without a message.
    xSessionInfo::ResetStatics();
    prompter.seen.clear();
    xSessionInfo::GlobalConfig().LoadGlobalConfiguration(root);
    EXPECT_TRUE(xSessionInfo::GlobalConfig().Values().empty());
    EXPECT_TRUE(prompter.seen.empty());
}
