// Quick-command buttons and the command window: what reaches the host.
#include "terminal/command_window.h"

#include <gtest/gtest.h>

#include <memory>

#include "terminal/session_window.h"
#include "terminal_fakes.h"

namespace {

using namespace std::string_literals;
using terminal_test::FakeKeySettings;
using terminal_test::LoadDefaultTable;

// The fixture declares keys and events before core, so members destroyed in reverse order take the
// core down while the objects it was given still exist.
class CommandWindowTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDefaultTable(keys); }
    // Builds a connected GB2312 session whose Enter is the given mode. It may be called again
    // within one test: the assignment replaces the previous core, and any output it still held
    // goes with it.
    void Make(xLineBreakMode mode) {
        xSessionWindowSettings s;
        s.protocol = u"TELNET";
        s.peerEncoding = u"GB2312";
        s.term.doubleByteQualifier = DefaultDoubleByteQualifier(u"GB2312");
        s.lineBreakMode = mode;
        core = std::make_unique<xSessionWindowCore>(s, keys, &events);
        core->setConnected(true);
        core->initSession();
    }
    // Taking the output also empties it, so each call returns just the bytes queued since the
    // previous one. Loops that reuse one core depend on this.
    std::string Sent() { return core->output().takeAll(); }

    FakeKeySettings keys;
    xSessionWindowEvents events;
    std::unique_ptr<xSessionWindowCore> core;
};

xQuickCmdItem Button(std::u16string content, bool noLineBreak = false, bool escape = false,
                     std::u16string type = u"字符串") {
    xQuickCmdItem b;
    b.title = u"b";
    b.content = std::move(content);
    b.type = std::move(type);
    b.noLineBreak = noLineBreak;
    b.escape = escape;
    return b;
}

}  // namespace

// The scan runs once from left to right and consumes characters in pairs. With three backslashes
// and an n, the first two give one backslash and the third joins the n to make a line feed.
TEST(QuickCommands, EscapesAreScannedOnce) {
    struct Case {
        std::u16string in, out;
    } const cases[] = {
        {u"ls\\r", u"ls\r"},
        {u"a\\nb\\tc\\ed\\bf", u"a\nb\tc\x1b" u"d\bf"},
        {u"\\\\n", u"\\n"},          // an escaped backslash does not start another escape
        {u"\\\\\\n", u"\\\n"},
        {u"\\x\\q", u"\\x\\q"},      // other characters keep their backslash
        {u"end\\", u"end"},          // a backslash at the very end is dropped
        {u"n r t e b", u"n r t e b"},
        {u"路径\\中", u"路径\\中"},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(ProcessEscapes(c.in), c.out) << U8(c.in);
}

// The order of steps shows in the escape cases. Dropping CR and LF works on the content before
// escapes are expanded, so an escaped LF survives it. Conversion to the session's Enter comes
// after expansion, so the same escape becomes CR LF when line breaks are allowed.
TEST_F(CommandWindowTest, ButtonsSendTheirProcessedContentAndNothingMore) {
    struct Case {
        const char* name;
        xQuickCmdItem button;
        xLineBreakMode mode;
        std::string sent;
    } const cases[] = {
        {"line end becomes the session's Enter", Button(u"ls\n"), xLineBreakMode::Cr, "ls\r"},
        {"CR LF content, CR LF Enter", Button(u"a\r\nb\r\n"), xLineBreakMode::CrLf, "a\r\nb\r\n"},
        {"nothing appended", Button(u"ls"), xLineBreakMode::CrLf, "ls"},
        {"no line break drops CR and LF", Button(u"l\ns\r\n", true), xLineBreakMode::CrLf, "ls"},
        {"escapes go out as written", Button(u"ls\\r", true, true), xLineBreakMode::CrLf, "ls\r"},
        {"escaped LF unconverted without line breaks", Button(u"a\\nb", true, true), xLineBreakMode::CrLf, "a\nb"},
        {"escaped LF converted with line breaks", Button(u"a\\nb", false, true), xLineBreakMode::CrLf, "a\r\nb"},
        {"escape off keeps backslashes", Button(u"a\\nb\n"), xLineBreakMode::Lf, "a\\nb\n"},
        {"session encoding", Button(u"中文\n"), xLineBreakMode::Cr, "\xD6\xD0\xCE\xC4\r"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.mode);
        EXPECT_EQ(SendQuickCommand(*core, c.button), u"");
        EXPECT_EQ(Sent(), c.sent);
    }
    Make(xLineBreakMode::CrLf);
    // Empty content is not an error: the returned message is empty and nothing is queued. The
    // script type below returns its message and must not send its content either.
    EXPECT_EQ(SendQuickCommand(*core, Button(u"")), u"");
    EXPECT_TRUE(core->output().empty());
    EXPECT_EQ(SendQuickCommand(*core, Button(u"ls\n", false, false, u"脚本")), kQuickCmdScriptNotReady);
    EXPECT_TRUE(core->output().empty());
}

// The item at index 1 keeps an empty group, so the default name takes second place, between the
// two named groups. The repeated group at index 2 adds no entry.
TEST(QuickCommands, GroupsInOrderOfFirstUseWithTheDefaultGroupForEmptyNames) {
    std::vector<xQuickCmdItem> items(4);
    items[0].group = u"网络";
    items[2].group = u"网络";
    items[3].group = u"系统";
    EXPECT_EQ(QuickCmdGroups(items), (std::vector<std::u16string>{u"网络", u"默认", u"系统"}));
    EXPECT_TRUE(QuickCmdGroups({}).empty());
}

// The way back is not always identical to the input: LF, CR and CR LF each become one ";" and
// return as CR LF.
TEST(CommandLine, LineFormRoundTrips) {
    struct Case {
        std::u16string multi, line, back;
    } const cases[] = {
        {u"a\r\nb", u"a;b", u"a\r\nb"},
        {u"a\nb\rc", u"a;b;c", u"a\r\nb\r\nc"},
        {u"x;y", u"x\\;y", u"x;y"},                  // a literal ";" survives the round trip
        {u"echo a;b\necho c", u"echo a\\;b;echo c", u"echo a;b\r\necho c"},
        {u"\n", u";", u"\r\n"},
        {u"", u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToLineForm(c.multi), c.line) << U8(c.multi);
        EXPECT_EQ(FromLineForm(c.line), c.back) << U8(c.line);
    }
}

// An unescaped ";" ends a line with the session's Enter, and the option adds one more Enter after
// the last piece. One command line serves all cases, so an earlier text must not affect a later
// one.
TEST_F(CommandWindowTest, SingleLineTextSplitsAtSemicolonsAndKeepsEscapedOnes) {
    Make(xLineBreakMode::CrLf);
    xCommandLine line;
    struct Case {
        std::u16string edit;
        bool enter;
        std::string sent;
    } const cases[] = {
        {u"a;b", true, "a\r\nb\r\n"},
        {u"a\\;b", true, "a;b\r\n"},
        {u"ls", false, "ls"},  // the button without the option adds nothing
        {u"", true, "\r\n"},    // an empty edit sends an empty line
    };
    for (const Case& c : cases) {
        SendCommandText(*core, line.takeForSending(c.edit), c.enter);
        EXPECT_EQ(Sent(), c.sent) << U8(c.edit);
    }
}

TEST(CommandLine, SwitchingFormsLosesNothing) {
    // A literal ";" and a line that ends in "\" (which line form alone would read back as "\;").
    const std::u16string typed = u"echo a;b\\\r\nls";
    xCommandLine line;
    EXPECT_EQ(line.switchForm(false, typed), typed);  // already single-line: unchanged
    // The switch to multi-line has to come first, because a command line starts in single-line
    // form and converts only when the form changes.
    line.switchForm(true, u"");
    const std::u16string single = line.switchForm(false, typed);
    EXPECT_EQ(single, u"echo a\\;b\\;ls");
    // Parsing the single-line text alone would give one line, "echo a;b;ls". Getting the typed
    // text back requires the command line to remember what the unchanged text was made from.
    EXPECT_EQ(line.switchForm(true, single), typed);
    // Sent from the single-line form unchanged: the text as typed, and the history keeps it.
    line.switchForm(false, typed);
    EXPECT_EQ(line.takeForSending(single), u"echo a;b\\\nls");
    line.switchForm(true, u"");
    // Passing empty text through both forms replaces the last converted pair, so the recall below
    // has to get its multi-line text from the history entry.
    EXPECT_EQ(line.switchForm(false, u""), u"");
    ASSERT_EQ(line.older(), single);
    EXPECT_EQ(line.switchForm(true, single), typed);
    // An edited single-line text is read by the line-form rules.
    line.switchForm(false, u"");
    EXPECT_EQ(line.switchForm(true, u"x;y\\;z"), u"x\r\ny;z");
}

TEST(CommandLine, TextWithAnyLineBreakSwitchesToMultiLine) {
    struct Case {
        std::u16string text;
        bool switches;
    } const cases[] = {{u"one line", false}, {u"a\r\nb", true}, {u"a\nb", true}, {u"a\rb", true}};
    for (const Case& c : cases) {
        // Placing text can change the form, so each case starts with a new single-line object. The
        // old edit text is replaced in either form, and the line breaks arrive unconverted.
        xCommandLine line;
        std::u16string edit = u"old";
        EXPECT_EQ(line.place(c.text, edit), c.switches) << U8(c.text);
        EXPECT_EQ(line.multiLine(), c.switches);
        EXPECT_EQ(edit, c.text);
    }
}
