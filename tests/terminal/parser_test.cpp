// Control-sequence parser: text runs and the ordering rule, the escape and CSI tables, SGR, status
// answers, Telnet negotiation inside the stream, logs, and hostile input. Most cases are fed whole,
// split at every position and byte by byte, and must give the same screen each time.
#include <gtest/gtest.h>

#include "terminal_fakes.h"

#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "terminal/parser.h"
#include "terminal/screen.h"

namespace {

// Records what the parser asks of its session window; text runs are decoded as UTF-8 (or
// Latin-1) and written to the screen.
class FakeHost : public xTermParserHost {
public:
    // Keeps only a reference, so the screen must outlive the host. Term guarantees that by
    // declaring the screen first.
    explicit FakeHost(xTermScreen& screen) : screen_(screen) {}

    // When set, each byte becomes one character of the same value. Bytes such as 255, which can't
    // occur in valid UTF-8, then stay recognisable on the screen.
    bool latin1 = false;
    // One entry per call, before any decoding, so a test can see exactly where the parser cut the
    // text.
    std::vector<std::string> runs;
    // Answers are joined without separators: tests check the bytes and their order, not how many
    // calls delivered them.
    std::string answers;
    std::string log;  // text runs, "\t" and "\n" in the order the session log receives them
    std::string raw;
    // One entry per request. No clock runs here; a test plays the timer itself by calling
    // telnetReplyTimerFired() on the parser.
    std::vector<bool> timer;

    void writeTextRun(std::string_view bytes) override {
        runs.emplace_back(bytes);
        log += bytes;
        if (latin1) {
            std::u16string text;
            // The unsigned type matters: where plain char is signed, byte 255 would widen to
            // 0xffff instead of 0x00ff.
            for (unsigned char c : bytes) text.push_back(c);
            screen_.writeText(text);
        } else {
            screen_.writeText(U16(bytes));
        }
    }
    void sendAnswer(std::string_view bytes) override { answers += bytes; }
    void logTab() override { log += '\t'; }
    void logLineBreak() override { log += '\n'; }
    void logRaw(std::string_view bytes) override { raw += bytes; }
    void setTelnetReplyTimer(bool run) override { timer.push_back(run); }

private:
    xTermScreen& screen_;
};

// A parser wired to a real screen through the recording host. Tests feed bytes in and then read
// the screen, the host's records and the parser's state. Pass it by reference: a copied host would
// still write to the first Term's screen.
struct Term {
    explicit Term(const xTermSettings& set = Small()) : screen(set), host(screen), parser(screen, host) {}
    void feed(std::string_view bytes, bool keepText = false) { parser.feed(bytes, keepText); }

    // The order of these three members is part of the design. Members are built in declaration
    // order, so the screen exists before the host refers to it, and both exist before the parser
    // receives them; destruction runs the other way round.
    xTermScreen screen;
    FakeHost host;
    xTermParser parser;
};

// Takes ints so that values above 127 can be listed without a narrowing error. Each one is
// appended singly, so a 0 stays in the string, where a C string literal would end at it.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(char(b));
    return out;
}

// Telnet command bytes. IAC introduces a command, the four verbs from DONT to WILL are followed by
// an option number, and SB opens a subnegotiation that IAC SE closes.
constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

// Feeds `input` in every way the chunk boundaries may fall: whole, split once at every position,
// and one byte per chunk; `check` runs on each result.
template <typename Check>
void ForEachSplit(const std::string& input, const xTermSettings& set, Check check) {
    {
        SCOPED_TRACE("whole");
        Term t(set);
        t.feed(input);
        check(t);
    }
    // Positions 0 and size() are left out because one of the two chunks would be empty. A 4-byte
    // input is split after 1, 2 and 3 bytes, which makes five runs with the whole and the
    // byte-by-byte feed. Each run gets a new Term, so no state passes from one to the next.
    for (std::size_t i = 1; i < input.size(); ++i) {
        SCOPED_TRACE("split at " + std::to_string(i));
        Term t(set);
        t.feed(input.substr(0, i));
        t.feed(input.substr(i));
        check(t);
    }
    {
        SCOPED_TRACE("byte by byte");
        Term t(set);
        // Built with an explicit length of 1, so a NUL byte is fed as a byte and not lost as a
        // terminator.
        for (char c : input) t.feed(std::string(1, c));
        check(t);
    }
}

}  // namespace

// ---- Byte loop, escape and CSI tables ----------------------------------------------------------

struct StreamCase {
    const char* name;
    // A std::string and not a char pointer, because one case contains a NUL and has to state its
    // length of 7.
    std::string input;
    const char* doc;  // nullptr: not checked
    // Rows count from 1 and start on the bottom row, 10, while cx counts from 0: after CUP 5;7 the
    // cursor is at row 5, cx 6.
    int row;
    // May lie past the last column. After 32 characters on the 32-column screen cx is 32, and CUP
    // to column 998 leaves it at 997.
    int cx;
    // Compared in every case, so the empty default asserts that the input triggers no answer.
    std::string answers = "";
    // Each run is written as start+length:foreground/background, so "1+1:a00000/000000" is one
    // character at column 1, red on black.
    const char* runs = nullptr;  // of the cursor line; nullptr: not checked
};

TEST(ParserStream, SequencesGiveTheSameScreenHoweverTheyAreSplit) {
    // Text, a dashed line of the full 32 columns, then ten line breaks: the ten screen rows are
    // now blank lines below the dashes, which is why the cursor can be on row 1. The table keeps
    // only a pointer into this string, so it must be declared before the table and live as long.
    const std::string resetDoc = "ab\n" + std::string(32, '-') + std::string(10, '\n');
    const std::string lastColumnDoc = std::string(31, ' ') + "x";
    // Literals are broken up after many escapes because a hex escape in C++ takes in every hex
    // digit that follows. Written in one piece, ESC followed by "7cd" would be read as the single
    // number 0x1b7cd. Keep the gaps when adding cases.
    const StreamCase cases[] = {
        // Ordering of text and sequences.
        {"save and restore act after the text before them", "ab\x1b" "7cd\x1b" "8x", "abxd", 10, 3},
        {"a colour change acts after the text before it", "a\x1b[31mb", "ab", 10, 2, "",
         "0+1:ffffff/000000 1+1:a00000/000000"},
        // Text and control characters.
        {"BS, TAB, CR and LF act between text pieces", "abc\bX\tY\r\nZ", "abX     Y\nZ", 10, 1},
        {"NUL and BEL are dropped, other controls are shown", std::string("a\0b\x07" "c\x0e" "d", 7), "abc\x0e" "d", 10, 5},
        // Escape table.
        {"an unknown escape is shown as ESC and the byte", "\x1b" "B", "\x1b" "B", 10, 2},
        {"designations swallow one byte", "a\x1b(Bb\x1b#8c\x1b%Gd", "abcd", 10, 4},
        {"keypad modes and ESC H are ignored", "a\x1b=\x1b>\x1bHb", "ab", 10, 2},
        {"ESC D moves down without a carriage return", "\x1b[5;1Hab\x1b" "Dcd", "ab\n  cd\n\n\n\n", 6, 4},
        {"ESC E under xterm is a line feed without carriage return", "ab\x1b" "Ecd", "ab\n  cd", 10, 4},
        {"ESC M at the top of the screen scrolls down", "\x1b[1;1Hab\x1bMc", nullptr, 1, 3},
        {"ESC c adds the dashed line and goes to row 1", "ab\x1b" "c", resetDoc.c_str(), 1, 0},
        // OSC.
        {"an OSC ends at BEL", "a\x1b]0;title\x07" "b", "ab", 10, 2},
        {"an OSC ends at ESC backslash", "a\x1b]2;title\x1b\\b", "ab", 10, 2},
        {"ESC inside an OSC ends it and starts a sequence", "a\x1b]0;t\x1b[3Cb", "a   b", 10, 5},
        // CSI collection.
        {"a CSI is not ended by ~", "x\x1b[2~yz", "xz", 10, 2},
        {"[ inside a CSI is ignored", "ab\x1b[[Dc", "ac", 10, 2},
        {"control characters inside a CSI are collected", "ab\x1b[\r1Dc", "ac", 10, 2},
        {"finals without an entry do nothing", "a\x1b[5Nb\x1b[cc\x1b[1;2tq\x1b[4ir", "abcqr", 10, 5},
        // CSI table.
        {"CHA and VPA", "abcdef\x1b[3GX\x1b[8dY", "   Y\n\nabXdef", 8, 4},
        {"the grave accent is CHA", "abcdef\x1b[2`X", "aXcdef", 10, 2},
        {"CNL and CPL go to column 0", "ab\x1b[2E" "cd\x1b[F" "e", "ab\ne\ncd", 9, 1},
        {"CUF and CUB", "abc\x1b[4C" "d\x1b[99D" "e", "ebc    d", 10, 1},
        {"CUP with one parameter", "\x1b[4H", nullptr, 4, 0},
        {"CUP zeros count as one", "\x1b[5;5H\x1b[0;0H", nullptr, 1, 0},
        {"CUP column 999 means the last column of the bottom row", "\x1b[4;999H", nullptr, 10, 31},
        {"text at column 999 stays on the bottom row", "\x1b[4;999Hx", lastColumnDoc.c_str(), 10, 32},
        {"CUP column 998 is taken as it is", "\x1b[4;998H", nullptr, 4, 997},
        {"CUU restores the remembered column set by ECH", "\x1b[3;5H\x1b[X\x1b[2C\x1b[A", nullptr, 2, 4},
        {"ICH", "abcdef\x1b[3G\x1b[2@", "ab  cdef", 10, 2},
        {"DCH and ECH", "abcdef\x1b[2G\x1b[2P\x1b[X", "a ef", 10, 1},
        {"EL 0, 1 and other modes", "abcdef\x1b[5G\x1b[K\x1b[2G\x1b[1K\x1b[7K", "  cd", 10, 1},
        {"ED 0", "ab\r\ncd\x1b[9;2H\x1b[J", "a\n", 9, 1},
        {"REP", "ab\x1b[3b", "abbbb", 10, 5},
        {"save and restore by CSI s and u", "ab\x1b[scd\x1b[ux", "abxd", 10, 3},
        {"private modes other than ?1 are ignored", "a\x1b[?1049hb\x1b[?25lc", "abc", 10, 3},
        // Status reports.
        {"DSR 6 answers the cursor position", "\x1b[5;7H\x1b[6n", nullptr, 5, 6, "\x1b[5;7R"},
        {"DSR 6 keeps the answer inside the screen", "\x1b[99;99H\x1b[6n", nullptr, 10, 98, "\x1b[10;32R"},
        {"DSR 6 at the right margin", std::string(32, 'x') + "\x1b[6n", nullptr, 10, 32, "\x1b[10;32R"},
        {"the size probe reads back the screen size", "\x1b" "7\x1b[r\x1b[999;999H\x1b[6n\x1b" "8", nullptr, 10, 0,
         "\x1b[10;32R"},
        {"DSR 5 answers OK, other reports nothing", "\x1b[5n\x1b[7n\x1b[c", "", 10, 0, "\x1b[0n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForEachSplit(c.input, Small(), [&](Term& t) {
            // An empty expected document is still compared; only nullptr skips the check, for
            // cases about the cursor alone.
            if (c.doc) {
                EXPECT_EQ(Doc(t.screen), c.doc);
            }
            EXPECT_EQ(t.screen.cursorRow(), c.row);
            // For the remembered column, the trace is: CUP 3;5 puts cx at 4, ECH remembers 4, CUF
            // 2 moves to 6, and CUU goes up to row 2 and back to 4.
            EXPECT_EQ(t.screen.cx(), c.cx);
            // A reported position is limited to the screen even where the cursor is not: after CUP
            // 99;99 cx is 98, yet the answer says 10;32.
            EXPECT_EQ(t.host.answers, c.answers);
            if (c.runs) {
                EXPECT_EQ(RunsText(t.screen, std::size_t(t.screen.cursorLineIndex())), c.runs);
            }
            // Each input ends its last sequence, so a parser still waiting here has missed a final
            // byte or a terminator.
            EXPECT_FALSE(t.parser.sequenceOpen());
        });
    }
}

// The screen tells a carriage return from a line feed. "cd" replaces "ab" only if the cursor went
// back to column 0 on the same line; a line feed would leave "ab" on the line above, as the xterm
// case in the table shows.
TEST(ParserStream, EscapeEDependsOnTheEmulation) {
    for (const char16_t* emulation : {u"linux", u"vt320", u"ansi", u"sco", u"scoansi", u"scoxterm"}) {
        SCOPED_TRACE(U8(emulation));
        xTermSettings set = Small();
        set.emulation = emulation;
        Term t(set);
        t.feed("ab\x1b" "Ecd");
        EXPECT_EQ(Doc(t.screen), "cd");  // carriage return only
    }
}

// A bottom margin on the last row, 10, reads back as 0, just like one that was not given. An
// explicit 0 is different: as bottom it reads back as 1.
TEST(ParserStream, ScrollRegionIsSetWithoutMovingTheCursor) {
    struct {
        const char* input;
        int top, bottom;
    } cases[] = {{"\x1b[3;8r", 3, 8}, {"\x1b[r", 0, 0}, {"\x1b[5r", 5, 0}, {"\x1b[0;0r", 0, 1}, {"\x1b[2;10r", 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Term t;
        // Starts away from the home position, because many terminals move the cursor home when the
        // region is set. If that happened here, the row and column checks below would fail.
        t.feed("\x1b[4;6H");
        t.feed(c.input);
        EXPECT_EQ(t.screen.regionTop(), c.top);
        EXPECT_EQ(t.screen.regionBottom(), c.bottom);
        EXPECT_EQ(t.screen.cursorRow(), 4);
        EXPECT_EQ(t.screen.cx(), 5);
    }
}

// The question mark belongs to the single parameter, not to the whole list: "?25;?1" switches the
// mode on, "?25;1" does not. The number must match in full too, so ?1049 is not taken for ?1.
TEST(ParserStream, ApplicationCursorKeys) {
    struct {
        const char* input;
        bool on;
    } cases[] = {{"\x1b[?1h", true},       {"\x1b[?1h\x1b[?1l", false}, {"\x1b[1h", false},
                 {"\x1b[?1049h", false},   {"\x1b[?25;?1h", true},      {"\x1b[?25;1h", false},
                 {"\x1b[?1h\x1b[?7l", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ForEachSplit(c.input, Small(), [&](Term& t) { EXPECT_EQ(t.parser.applicationCursorKeys(), c.on); });
    }
    // The mode is held by the parser, so the parser's own reset has to clear it.
    Term t;
    t.feed("\x1b[?1h");
    t.parser.reset();
    EXPECT_FALSE(t.parser.applicationCursorKeys());
}

// ---- SGR ---------------------------------------------------------------------------------------

struct SgrCase {
    const char* name;
    const char* setup;   // an SGR parameter list applied first, or nullptr
    const char* params;  // the list under test
    // Switches the ANSI colours only. With it off, "31;42" changes nothing, while "38;5;1" still
    // selects a palette colour.
    bool ansiOn;
    // Colours are 0xRRGGBB as they are shown, so a reverse has already swapped them: after "31;44"
    // and then "7", fg is the blue 2020ff and bg the red a00000.
    std::uint32_t fg, bg;
    bool underline;
};

// 38 and 48 set a mark that lasts until the sequence ends, and 2 and 5 consume their parameters
// with or without one. In "38;1;5;21" the mark survives the 1, and 5 takes 21 as a foreground
// index. In "5;31" there is no mark, but 5 still swallows the 31, so the text does not turn red.
TEST(ParserSgr, GraphicRenditionTable) {
    const SgrCase cases[] = {
        {"256-colour foreground", nullptr, "38;5;196", true, 0xff0000, 0, false},
        {"RGB background", nullptr, "48;2;1;2;3", true, 0xffffff, 0x010203, false},
        {"with both marks the background wins", nullptr, "48;2;0;0;0;38;2;255;0;0", true, 0xffffff, 0xff0000, false},
        {"a mark lasts to the end of the sequence", nullptr, "38;1;5;21", true, 0x0000ff, 0, false},
        {"marks start cleared in each sequence", "38", "5;21", true, 0xffffff, 0, false},
        {"2 without a mark consumes three parameters", nullptr, "2;31", true, 0xffffff, 0, false},
        {"5 without a mark consumes one parameter", nullptr, "5;31", true, 0xffffff, 0, false},
        {"an empty list resets", "31;44;4", "", true, 0xffffff, 0, false},
        {"0 resets", "31;44;4", "0", true, 0xffffff, 0, false},
        {"normal colours", nullptr, "32;43", true, 0x00a000, 0xa0a000, false},
        {"bright colours", nullptr, "91;102", true, 0xff0000, 0x00ff00, false},
        {"bright digits 8 and 9 are ignored", nullptr, "98;108;99;109", true, 0xffffff, 0, false},
        {"a three-character text is not a colour", nullptr, "031", true, 0xffffff, 0, false},
        {"palette index out of range is ignored", nullptr, "38;5;300", true, 0xffffff, 0, false},
        {"RGB components are kept within a byte", nullptr, "38;2;300;1;2", true, 0xff0102, 0, false},
        {"ANSI colours off leave the colour as it was", nullptr, "31;42", false, 0xffffff, 0, false},
        {"ANSI colours off still allow the palette", nullptr, "38;5;1", false, 0x800000, 0, false},
        {"4 underlines", nullptr, "4", true, 0xffffff, 0, true},
        {"24 ends the underline", "4", "24", true, 0xffffff, 0, false},
        {"22, 23, 25, 26, 28 and 29 change nothing", "4;31;7", "22;23;25;26;28;29", true, 0x000000, 0xa00000, true},
        {"1 and 3 change nothing", "31", "1;3", true, 0xa00000, 0, false},
        {"7 shows the colours reversed", "31;44", "7", true, 0x2020ff, 0xa00000, false},
        {"a second 7 keeps the reverse", "31;44;7", "7", true, 0x2020ff, 0xa00000, false},
        {"7 twice in one list keeps the reverse", "31;44", "7;7", true, 0x2020ff, 0xa00000, false},
        {"27 ends the reverse", "31;44;7", "27", true, 0xa00000, 0x2020ff, false},
        {"27 without a reverse changes nothing", "31;44", "27", true, 0xa00000, 0x2020ff, false},
        {"a colour chosen while reversed shows on the other side", "7", "31", true, 0x000000, 0xa00000, false},
        {"the reverse outlasts colour changes", "7", "31;44;27", true, 0xa00000, 0x2020ff, false},
        {"0 ends the reverse", "31;7", "0", true, 0xffffff, 0, false},
        {"24 ends the underline, not the reverse", "4;7", "24", true, 0x000000, 0xffffff, false},
        {"8 takes ANSI colour 1", nullptr, "8", true, 0xa00000, 0, false},
        {"39 resets the foreground", "31;44", "39", true, 0xffffff, 0x2020ff, false},
        {"49 resets the background", "31;44", "49", true, 0xa00000, 0, false},
        {"20 gives the default background and ANSI colour 0", "31;44", "20", true, 0x000000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xTermSettings set = Small();
        set.ansiColoursEnabled = c.ansiOn;
        const std::string setup = c.setup ? std::string("\x1b[") + c.setup + "m" : "";
        // The setup goes in a chunk of its own; the list under test is split at every point.
        const std::string input = "\x1b[" + std::string(c.params) + "m";
        // Here both ends are included, so the list is also fed whole, before or after an empty
        // chunk. Setup and list are separate sequences, which lets the "38" then "5;21" case show
        // that a mark does not carry over.
        for (std::size_t i = 0; i <= input.size(); ++i) {
            Term t(set);
            t.feed(setup);
            t.feed(input.substr(0, i));
            t.feed(input.substr(i));
            // The extra parentheses are needed: the preprocessor does not treat braces as
            // grouping, so the commas inside the initialiser would otherwise split the macro's
            // arguments.
            EXPECT_EQ(t.screen.currentAttr(), (xTermAttr{c.fg, c.bg, c.underline})) << "split at " << i;
        }
    }
}

// ---- Text buffer, logs -------------------------------------------------------------------------

TEST(ParserText, KeepTextJoinsARunWithTheNextChunk) {
    Term t;
    // Ends after two of the three bytes of a UTF-8 character. With keepText set, the whole run
    // waits in the parser, including the "a" that is already complete.
    t.feed("a\xe4\xb8", true);
    EXPECT_TRUE(t.host.runs.empty());
    t.feed("\xad" "b");
    // One run and not two: the host decodes each run by itself, so a character divided between two
    // runs could not be put together again.
    EXPECT_EQ(t.host.runs, (std::vector<std::string>{"a\xe4\xb8\xad" "b"}));
    EXPECT_EQ(Doc(t.screen), "a中b");
}

TEST(ParserText, TextWaitsWhileASequenceIsOpenAtTheChunkEnd) {
    Term t;
    t.feed("ab\x1b[3");
    // Text in front of a sequence is handed over as soon as the sequence starts, so it keeps the
    // old colour however late the final byte arrives.
    EXPECT_EQ(t.host.runs, (std::vector<std::string>{"ab"}));
    EXPECT_TRUE(t.parser.sequenceOpen());
    // The "3" from the chunk before and this "1" must join into parameter 31. The red on "c" alone
    // proves it.
    t.feed("1mc");
    EXPECT_EQ(RunsText(t.screen, 0), "0+2:ffffff/000000 2+1:a00000/000000");
}

TEST(ParserText, RunsAreCutAtControlCharactersAndDecodedPerPiece) {
    Term t;
    t.feed("ab\tcd\x0e" "ef\r\ngh\x1b[1;1Hij");
    // TAB, CR, LF and a CSI each end a run. The control character 0x0e does not, since it is shown
    // as text.
    EXPECT_EQ(t.host.runs, (std::vector<std::string>{"ab", "cd\x0e" "ef", "gh", "ij"}));
}

TEST(ParserText, LogsReceiveTabsLineBreaksAndRawBytes) {
    Term t;
    // CR and EL 0 add nothing to the text log, so "\r\n" counts as one break and the sequences
    // after "c" give three breaks, not four.
    const std::string input = "a\tb\r\nc\x1b[2;1H\x1b[2K\x1b[K\x1b[A";
    t.feed(input);
    EXPECT_EQ(t.host.log, "a\tb\nc\n\n\n");  // TAB, LF, then CUP, EL 2 and CUU each log a line break
    // The raw log gets the input unchanged, with the sequences and the CR that the text log leaves
    // out.
    EXPECT_EQ(t.host.raw, input);
}

// ---- Telnet negotiation ------------------------------------------------------------------------

TEST(ParserTelnet, AnswersAreSentWhenTheReplyTimerFires) {
    Term t(Small(80, 24));
    t.feed(Bytes({IAC, DO, 24, IAC, DO, 31}));
    EXPECT_EQ(t.host.answers, "");
    // Two commands in one chunk share one capture and start the timer once.
    EXPECT_EQ(t.host.timer, std::vector<bool>{true});
    EXPECT_EQ(Doc(t.screen), "");
    t.parser.telnetReplyTimerFired();
    // DO 24 is answered with WILL 24 and an extra WILL 31. DO 31 gives WILL 31 again, followed by
    // the window size, columns before rows, each as two bytes with the high one first: 0 80 and 0
    // 24.
    EXPECT_EQ(t.host.answers, Bytes({IAC, WILL, 24, IAC, WILL, 31, IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 24, IAC, SE}));
    t.parser.telnetReplyTimerFired();  // nothing is sent twice
    // Three replies of 3 bytes and a size report of 9 make 18, the length after the first firing.
    EXPECT_EQ(t.host.answers.size(), 18u);
}

// A subnegotiation gets an answer only after a DO. For option 24 it carries the terminal name,
// where scoansi is announced as "ansi" and linux as "xterm"; for another option it is an empty
// reply. A verb with no option byte after it, like the last WILL in "other verbs", is dropped.
TEST(ParserTelnet, AnswerTable) {
    struct {
        const char* name;
        std::string received;
        std::u16string emulation;
        std::string answer;
    } cases[] = {
        {"WILL 3", Bytes({IAC, WILL, 3}), u"xterm", Bytes({IAC, DO, 3})},
        {"WILL other", Bytes({IAC, WILL, 1}), u"xterm", Bytes({IAC, DONT, 1})},
        {"WONT", Bytes({IAC, WONT, 5}), u"xterm", Bytes({IAC, DONT, 5})},
        {"DONT", Bytes({IAC, DONT, 5}), u"xterm", Bytes({IAC, WONT, 5})},
        {"DO 39", Bytes({IAC, DO, 39}), u"xterm", Bytes({IAC, WILL, 39})},
        {"DO line mode is refused", Bytes({IAC, DO, 34}), u"xterm", Bytes({IAC, WONT, 34})},
        {"DO other", Bytes({IAC, DO, 1}), u"xterm", Bytes({IAC, WONT, 1})},
        {"other verbs are ignored", Bytes({IAC, 241, IAC, 249, IAC, WILL}), u"xterm", ""},
        {"SB terminal type after DO", Bytes({IAC, DO, 24, IAC, SB, 24, 1, IAC, SE}), u"xterm",
         Bytes({IAC, WILL, 24, IAC, WILL, 31, IAC, SB, 24, 0}) + "xterm" + Bytes({IAC, SE})},
        {"SB terminal type under sco", Bytes({IAC, DO, 24, IAC, SB, 24, 1, IAC, SE}), u"sco",
         Bytes({IAC, WILL, 24, IAC, WILL, 31, IAC, SB, 24, 0}) + "sco" + Bytes({IAC, SE})},
        {"SB terminal type under scoansi", Bytes({IAC, DO, 24, IAC, SB, 24, 1, IAC, SE}), u"scoansi",
         Bytes({IAC, WILL, 24, IAC, WILL, 31, IAC, SB, 24, 0}) + "ansi" + Bytes({IAC, SE})},
        {"SB terminal type under linux", Bytes({IAC, DO, 24, IAC, SB, 24, 1, IAC, SE}), u"linux",
         Bytes({IAC, WILL, 24, IAC, WILL, 31, IAC, SB, 24, 0}) + "xterm" + Bytes({IAC, SE})},
        {"SB other option after DO", Bytes({IAC, DO, 1, IAC, SB, 5, 1, 2, 3, IAC, SE}), u"xterm",
         Bytes({IAC, WONT, 1, IAC, SB, 5, 0, IAC, SE})},
        {"SB after WILL is not answered", Bytes({IAC, WILL, 1, IAC, SB, 24, 1, IAC, SE}), u"xterm", Bytes({IAC, DONT, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xTermSettings set = Small();
        set.emulation = c.emulation;
        Term t(set);
        t.feed(c.received);
        // Feeding only collects the commands; the replies are produced here, so without this call
        // each answer would be empty.
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, c.answer);
        EXPECT_EQ(Doc(t.screen), "");
    }
}

TEST(ParserTelnet, WindowSizeFollowsTheNegotiationSwitchAndDoublesByte255) {
    // 255 rows are chosen because the low byte then equals IAC. Inside a subnegotiation it has to
    // be sent twice, or the receiver would take it for the start of a command.
    xTermSettings set = Small(100, 255);
    Term t(set);
    t.feed(Bytes({IAC, DO, 31}));
    t.parser.telnetReplyTimerFired();
    EXPECT_EQ(t.host.answers, Bytes({IAC, WILL, 31, IAC, SB, 31, 0, 100, 0, 255, 255, IAC, SE}));

    set.sizeNegotiation = false;
    Term off(set);
    off.feed(Bytes({IAC, DO, 31}));
    off.parser.telnetReplyTimerFired();
    // With the switch off the option is still accepted, but a fixed 80 by 24 is reported in place
    // of the real 100 by 255.
    EXPECT_EQ(off.host.answers, Bytes({IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 24, IAC, SE}));
}

TEST(ParserTelnet, TextAfterTheLastCommandIsShown) {
    {
        SCOPED_TRACE("a login prompt without CR");
        Term t;
        t.feed(Bytes({IAC, DO, 1, IAC, WILL, 3}) + "login: ");
        // The prompt is on the screen before the timer fires: only the replies wait, not the text.
        EXPECT_EQ(Doc(t.screen), "login: ");
        EXPECT_EQ(t.screen.cx(), 7);
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 1, IAC, DO, 3}));
    }
    {
        SCOPED_TRACE("the text may carry sequences");
        Term t;
        t.feed(Bytes({IAC, DO, 1}) + "\x1b[31mred");
        EXPECT_EQ(Doc(t.screen), "red");
        EXPECT_EQ(RunsText(t.screen, 0), "0+3:a00000/000000");
    }
    {
        SCOPED_TRACE("subnegotiation data is never text");
        Term t;
        // The subnegotiation has no closing IAC SE, so "xyz" counts as its data and not as text
        // behind a command.
        t.feed(Bytes({IAC, SB, 24, 1}) + "xyz");
        EXPECT_EQ(Doc(t.screen), "");
    }
    {
        SCOPED_TRACE("bytes between two commands belong to the capture");
        Term t;
        // In the default mode the capture reaches to the last command in the chunk and "junk" is
        // lost with it. With setTelnetCommandsAnywhere(true) such text is kept, as a later test
        // shows.
        t.feed(Bytes({IAC, DO, 1}) + "junk" + Bytes({IAC, DO, 3}) + "ok");
        EXPECT_EQ(Doc(t.screen), "ok");
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 1, IAC, WONT, 3}));
    }
}

TEST(ParserTelnet, ACarriageReturnEndsTheCaptureAndTheRepliesAreStillSent) {
    {
        SCOPED_TRACE("busybox telnetd's greeting when it arrives in one read with its option requests");
        Term t(Small(100, 30));
        t.feed(Bytes({IAC, DO, 1, IAC, DO, 31, IAC, WILL, 1, IAC, WILL, 3}) + "\r\r\nDebian GNU/Linux 12\r\n\r# ");
        EXPECT_EQ(Doc(t.screen), "\nDebian GNU/Linux 12\n# ");
        // The CR closes the capture but must not cancel the timer, or the four requests would
        // remain unanswered.
        EXPECT_EQ(t.host.timer, std::vector<bool>{true});
        t.parser.telnetReplyTimerFired();
        // Replies follow the order of the requests. WILL 1 is refused with DONT and WILL 3
        // accepted with DO, and the size report comes directly after WILL 31.
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 1, IAC, WILL, 31, IAC, SB, 31, 0, 100, 0, 30, IAC, SE, IAC, DONT, 1,
                                         IAC, DO, 3}));
    }
    {
        SCOPED_TRACE("text after the last command is shown; a cut command is not answered");
        Term t;
        t.feed(Bytes({IAC, WILL, 1}) + "ab\r\ncd");
        EXPECT_EQ(Doc(t.screen), "ab\ncd");
        // The CR arrives where the option number should be. It ends the capture and is not read as
        // option 13, so this DO gets no reply.
        t.feed(Bytes({IAC, DO}) + "\r\nef");
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, DONT, 1}));
    }
}

// On Telnet and MUD connections a host's late answer often arrives in one read with the prompt
// before it (on a busy machine the reads fall behind): it is still a command, never text.
TEST(ParserTelnet, OnTelnetConnectionsACommandInsideALineIsACommand) {
    struct Case {
        const char* name;
        // Each element is fed as one read, so a case can cut a command between its IAC and its
        // verb.
        std::vector<std::string> chunks;
        std::string screen;
        std::string answer;
    };
    const Case cases[] = {
        {"a late WILL ECHO after the login prompt", {"vm login: " + Bytes({IAC, WILL, 1})}, "vm login: ",
         Bytes({IAC, DONT, 1})},
        {"text between two commands stays text", {"ab" + Bytes({IAC, DO, 1}) + "cd" + Bytes({IAC, DO, 3}) + "ef"}, "abcdef",
         Bytes({IAC, WONT, 1, IAC, WONT, 3})},
        {"a command cut after its IAC", {"ab" + Bytes({IAC}), Bytes({WILL, 3}) + "cd"}, "abcd", Bytes({IAC, DO, 3})},
        {"a MUD prompt ends in go-ahead", {"HP:100> " + Bytes({IAC, 249})}, "HP:100> ", ""},
        {"a line break after the command", {"ab" + Bytes({IAC, DO, 1}) + "\r\ncd"}, "ab\ncd", Bytes({IAC, WONT, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Term t;
        // Set before the first chunk, because the mode decides while feeding whether an IAC inside
        // a line is a command or text.
        t.parser.setTelnetCommandsAnywhere(true);
        for (const std::string& chunk : c.chunks) t.feed(chunk);
        EXPECT_EQ(Doc(t.screen), c.screen);
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, c.answer);
    }
}

TEST(ParserTelnet, CaptureStartsOnlyAtTheStartOfALine) {
    {
        SCOPED_TRACE("IAC in the middle of a line is text");
        Term t;
        // The command bytes 255, 253 and 1 are expected as text here, and the first two are not
        // valid UTF-8. Read as Latin-1 they appear as two accented letters and a control
        // character.
        t.host.latin1 = true;
        t.feed("ab" + Bytes({IAC, DO, 1}));
        EXPECT_EQ(Doc(t.screen), "ab\xc3\xbf\xc3\xbd\x01");
        EXPECT_TRUE(t.host.timer.empty());
    }
    {
        SCOPED_TRACE("a line feed does not start a line for Telnet, a CR does");
        Term t;
        t.host.latin1 = true;
        // The first command follows an LF and is shown as text; the second follows a CR and is
        // captured, so only option 3 is answered below.
        t.feed("a\n" + Bytes({IAC, DO, 1}) + "\r" + Bytes({IAC, DO, 3}));
        EXPECT_EQ(Doc(t.screen), "a\n \xc3\xbf\xc3\xbd\x01");  // LF keeps the column
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 3}));
    }
    {
        SCOPED_TRACE("every chunk starts a line");
        Term t;
        t.feed("abc");
        // The cursor is at column 3, but the start of a chunk counts as the start of a line
        // whatever the column.
        t.feed(Bytes({IAC, DO, 1}));
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 1}));
        EXPECT_EQ(Doc(t.screen), "abc");
    }
}

TEST(ParserTelnet, CaptureAcrossChunks) {
    {
        SCOPED_TRACE("a chunk ending in IAC keeps the capture open");
        Term t(Small(80, 24));
        t.feed(Bytes({IAC, DO, 24, IAC}));
        EXPECT_TRUE(t.parser.telnetCaptureOn());
        t.feed(Bytes({DO, 31}));
        EXPECT_FALSE(t.parser.telnetCaptureOn());
        EXPECT_EQ(Doc(t.screen), "");
        t.parser.telnetReplyTimerFired();
        // The same 18 bytes as when both commands come in one chunk: the cut after IAC leaves no
        // trace.
        EXPECT_EQ(t.host.answers, Bytes({IAC, WILL, 24, IAC, WILL, 31, IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 24, IAC, SE}));
    }
    {
        SCOPED_TRACE("the timer firing on a lone IAC keeps it for the next chunk");
        Term t;
        t.feed(Bytes({IAC, DO, 1, IAC}));
        // Firing answers the complete command and must leave the lone IAC in place. Otherwise the
        // next chunk, 253 and 3, would no longer be recognised as a command.
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 1}));
        t.feed(Bytes({DO, 3}));
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 1, IAC, WONT, 3}));
    }
    {
        SCOPED_TRACE("otherwise the capture ends with the chunk");
        Term t;
        t.feed(Bytes({IAC, DO, 1}));
        EXPECT_FALSE(t.parser.telnetCaptureOn());
        t.feed("ok");
        EXPECT_EQ(Doc(t.screen), "ok");
    }
    {
        SCOPED_TRACE("a second capture before the timer keeps the first answers");
        Term t;
        t.feed(Bytes({IAC, DO, 1}));
        t.feed(Bytes({IAC, DO, 3}));
        // The second capture asks for the timer again, and its command is added to the one still
        // waiting. One firing then answers both, in order.
        EXPECT_EQ(t.host.timer, (std::vector<bool>{true, true}));
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, Bytes({IAC, WONT, 1, IAC, WONT, 3}));
    }
    {
        SCOPED_TRACE("reset drops a pending capture");
        Term t;
        t.feed(Bytes({IAC, DO, 1}));
        // Comes before the timer on purpose: a late firing after a reset must find nothing left to
        // send.
        t.parser.reset();
        t.parser.telnetReplyTimerFired();
        EXPECT_EQ(t.host.answers, "");
    }
}

// ---- Hostile input -----------------------------------------------------------------------------

TEST(ParserRobustness, AnEndlessParameterStaysBounded) {
    Term t;
    std::string chunk;
    // A semicolon followed by six nines, over and over: there are very many parameters, and each
    // has the value 999999.
    for (int i = 0; i < 4096; ++i) chunk += (i % 7 == 0) ? ";" : "9";
    t.feed("\x1b[");
    for (int i = 0; i < 256; ++i) t.feed(chunk);  // one million parameter bytes
    // The "m" ends the sequence as an SGR. If any of the digits had leaked out as text, the line
    // would hold more than "ok".
    t.feed("mok");
    EXPECT_FALSE(t.parser.sequenceOpen());
    EXPECT_EQ(t.screen.cursorRow(), 10);
    EXPECT_EQ(U8(t.screen.cursorLineText()), "ok");
}

TEST(ParserRobustness, AMillionByteLineWithoutLineFeed) {
    const std::string line(1000000, 'x');
    {
        SCOPED_TRACE("local wrap on");
        Term t;
        t.feed(line);
        // 1000000 / 32 is exactly 31250, so the last line is full and cx stays at 32. A new line
        // begins only when another character arrives, hence no 31251st line.
        EXPECT_EQ(t.screen.lineCount(), 1000000u / 32);
        EXPECT_EQ(t.screen.cx(), 32);
    }
    {
        SCOPED_TRACE("local wrap off: the line stops at the hard edge");
        xTermSettings set = Small();
        set.localWrap = false;
        Term t(set);
        t.feed(line);
        EXPECT_EQ(t.screen.lineCount(), 1u);
        // The line holds exactly kMaxColumn characters; the rest of the million neither lengthen
        // it nor open a second line.
        EXPECT_EQ(t.screen.lineText(0).size(), std::size_t(xTermScreen::kMaxColumn));
    }
}

TEST(ParserRobustness, RandomBytesKeepTheScreenConsistent) {
    // Bytes weighted towards what drives the state machines: ESC, CSI parameters and finals,
    // controls, Telnet commands and 255 everywhere, multibyte text.
    const std::string alphabet = std::string("\x1b\x1b\x1b[[;;?0123456789@ABCDEFGHJKLMPSTXbdfhlmnrsu`~]\\78cDEM(#") +
                                 "\r\n\b\t\x07" + std::string(1, '\0') + Bytes({255, 255, 255, 253, 251, 250, 240}) +
                                 "ab\xe4\xb8\xad\xc3";
    // A fixed seed makes a failure repeatable. The standard defines the output of mt19937, and
    // taking remainders avoids the library distributions, whose results may differ between
    // implementations.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        // Sizes run from 32 to 51 columns and 10 to 14 rows. Wrapping is off in every third round,
        // beginning with round 0.
        xTermSettings set = Small(32 + round, 10 + round % 5);
        set.localWrap = round % 3 != 0;
        set.doubleByteQualifier = round % 2 ? 19967 : 255;
        set.cacheLimit = 100;
        Term t(set);
        for (int chunk = 0; chunk < 60; ++chunk) {
            // Lengths from 0 to 599, so empty chunks occur too. The Term lives through all 60
            // chunks, and sequences, captures and kept text may run from one into the next.
            std::string bytes(rng() % 600, ' ');
            for (char& c : bytes) c = alphabet[rng() % alphabet.size()];
            t.screen.trimCache();
            t.feed(bytes, rng() % 4 == 0);
            if (rng() % 3 == 0) t.parser.telnetReplyTimerFired();
            // ASSERT stops the test at the first broken rule. Rows must stay within 1 and rows(),
            // while cx may equal kMaxColumn, the position just behind the last allowed cell.
            ASSERT_GE(t.screen.cursorRow(), 1);
            ASSERT_LE(t.screen.cursorRow(), t.screen.rows());
            ASSERT_GE(t.screen.cx(), 0);
            ASSERT_LE(t.screen.cx(), xTermScreen::kMaxColumn);
        }
        // 6,000,200 lines: a generous ceiling that catches runaway growth, not an exact count.
        ASSERT_LT(t.screen.lineCount(), 200u + 600u * 10000u);
        for (std::size_t i = 0; i < t.screen.lineCount(); ++i) {
            // The end of the runs seen so far. Each run must start there and must not be empty, so
            // runs can neither overlap nor leave gaps: 0+2 and 2+1 take it from 0 to 2 to 3, which
            // must be the length of the text.
            std::size_t covered = 0;
            for (const auto& r : t.screen.lineRuns(i)) {
                ASSERT_EQ(r.start, covered);
                ASSERT_GT(r.length, 0u);
                covered += r.length;
            }
            ASSERT_EQ(covered, t.screen.lineText(i).size());
            ASSERT_LE(covered, std::size_t(2 * xTermScreen::kMaxColumn + 2));
        }
    }
}
