// Screen document: overwrite and padding, wrapping, vertical movement and scrolling with regions,
// erasing, inserting and deleting, the full reset, cache trimming, attribute runs and storage.
#include <gtest/gtest.h>

#include "terminal_fakes.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "terminal/screen.h"

namespace {

// The screen rows, top to bottom; rows above the document's first line read as empty.
std::vector<std::string> Rows(const xTermScreen& s) {
    // The vector always has s.rows() entries, so a short document is compared with empty strings
    // at its top rather than with fewer rows: five lines on ten rows give five empty entries
    // first.
    std::vector<std::string> out;
    for (int r = 1; r <= s.rows(); ++r) {
        // The index is signed because rows above the document give a negative value; it has to be
        // tested before the cast to std::size_t, which would turn -1 into a huge index.
        long i = s.screenLineIndex(r);
        out.push_back(i < 0 ? "" : U8(s.lineText(std::size_t(i))));
    }
    return out;
}

// Writes the given lines from the cursor on, each after a CR LF except the first.
void Put(xTermScreen& s, const std::vector<std::string>& lines) {
    // No line break follows the last text, so the cursor stays on it. On a fresh screen, n short
    // texts give exactly n lines, and the tests count on that: ten texts fill a ten-row screen and
    // twelve leave two lines in the cache.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) {
            // The carriage return takes the cursor back to column 0, so each text starts at the
            // left edge whatever the length of the one before it.
            s.carriageReturn();
            s.lineFeed();
        }
        s.writeText(U16(lines[i]));
    }
}

// "l1" .. "l<n>", one per line.
std::vector<std::string> Numbered(int n, const char* prefix = "l") {
    // The prefix sets the line length: the default gives "l5", while "line" gives "line5", long
    // enough for an erase at column 2 to leave something on either side of the cursor.
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

}  // namespace

// ---- Overwrite, padding, cell widths ------------------------------------------------------------

// Widths are counted several characters at a time; every qualifier and every character around it
// must count as one character at a time would (wider than Q: two cells).
TEST(ScreenWrite, TextWidthCountsEachCharacterAgainstTheQualifier) {
    // The list holds the extremes and both sides of the places where a comparison may go wrong: -1
    // makes every character wide, 0xFFFF makes none wide, and 0x7FFF and 0x8000 straddle the sign
    // bit of a 16-bit value.
    for (int q : {-1, 0, 126, 127, 255, 0x4DFF, 19967, 0x7FFE, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF}) {
        SCOPED_TRACE("Q " + std::to_string(q));
        xTermSettings set = Small();
        set.doubleByteQualifier = q;
        xTermScreen s(set);
        std::u16string text;
        // Characters from two below to two above the qualifier pin down the strict comparison:
        // with Q 255, U+00FF takes one cell and U+0100 takes two. Values outside 16 bits are left
        // out, since the cast would wrap them round.
        for (int d : {-2, -1, 0, 1, 2})
            if (q + d >= 0 && q + d <= 0xFFFF) text += char16_t(q + d);
        text += u"a\u00ff\u7fff\u8000\ufffd\uffff中";
        // Every start and length, so that each character lands in every position of a group.
        for (std::size_t from = 0; from < text.size(); ++from)
            for (std::size_t n = 0; from + n <= text.size(); ++n) {
                // The plain loop is the reference. Comparing as int keeps Q -1 below every
                // character; in unsigned arithmetic it would be above them all.
                long expected = 0;
                for (char16_t c : text.substr(from, n)) expected += int(c) > q ? 2 : 1;
                ASSERT_EQ(s.textWidth(std::u16string_view(text).substr(from, n)), expected) << "from " << from << ", " << n;
            }
    }
}

// One overwrite: line is written first, then text at column cx with qualifier q. The expected
// cursor column counts cells, not characters, so "中" written at column 0 with Q 19967 ends at 2.
struct OverwriteCase {
    const char* name;
    std::u16string line;
    int q;
    int cx;
    std::u16string text;
    std::u16string expected;
    int expectedCx;
};

// The start and the end of the new text are both found in cells. In "a中b", 中 covers columns 1 and
// 2, so "xy" at column 1 replaces it exactly, while "x" alone leaves column 2 to be filled with a
// space. In "中c", "x" at column 1 goes behind 中 and ends at column 2, where c begins, so c is
// kept. A surrogate pair is two wide units, so "ab" uses up just the first half.
TEST(ScreenWrite, OverwriteRulesByCellWidth) {
    const OverwriteCase cases[] = {
        {"pads up to the cursor, then writes", u"ab", 255, 5, u"x", u"ab   x", 6},
        {"appends at the line end", u"abc", 255, 3, u"de", u"abcde", 5},
        {"replaces narrow cells one for one", u"abcdef", 255, 2, u"XY", u"abXYef", 4},
        {"a text longer than the rest replaces to the end", u"abc", 255, 1, u"WXYZ", u"aWXYZ", 5},
        {"a wide character takes two narrow cells", u"abc", 19967, 0, u"中", u"中c", 2},
        {"a narrow character over a wide one leaves a space", u"中c", 19967, 0, u"a", u"a c", 1},
        {"an end on a character boundary", u"a中b", 19967, 1, u"xy", u"axyb", 3},
        {"an end inside a wide character adds a space", u"a中b", 19967, 1, u"x", u"ax b", 2},
        {"a column inside a wide character designates the next one", u"中c", 19967, 1, u"x", u"中xc", 2},
        {"Q 255 makes Cyrillic wide", u"жb", 255, 0, u"a", u"a b", 1},
        {"Q 19967 keeps Cyrillic narrow", u"жb", 19967, 0, u"a", u"ab", 1},
        {"Q 19967 makes each surrogate half wide", u"\U0001F600", 19967, 0, u"ab", u"ab\xDE00", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xTermSettings set = Small();
        set.doubleByteQualifier = c.q;
        xTermScreen s(set);
        s.writeText(c.line);
        s.carriageReturn();
        // Moving past the end of the line does not lengthen it yet; in the first case column 5 on
        // "ab" becomes three spaces only when text is written there.
        s.setColumn(c.cx);
        s.writeText(c.text);
        EXPECT_EQ(s.lineText(0), c.expected);
        EXPECT_EQ(s.cx(), c.expectedCx);
    }
}

// The cursor jumps from column 2 to 5, so the write has to fill columns 2 to 4. Those three cells
// form a run of their own: they take the default colours, not 112233/445566, but share the
// underline with the "x" after them.
TEST(ScreenWrite, PaddingUsesDefaultColoursWithCurrentUnderline) {
    xTermScreen s(Small());
    s.writeText(u"ab");
    s.setForeground(0x112233);
    s.setBackground(0x445566);
    s.setUnderline(true);
    s.moveColumn(3);  // cx 5
    s.writeText(u"x");
    EXPECT_EQ(Doc(s), "ab   x");
    EXPECT_EQ(RunsText(s, 0), "0+2:ffffff/000000 2+3:ffffff/000000u 5+1:112233/445566u");
}

// Wrapping is put off until the next character comes. With 32 columns, cx may therefore rest at
// 32, one past the last column, without a second line existing.
TEST(ScreenWrite, LocalWrapAtTheRightMargin) {
    xTermSettings set = Small();
    set.doubleByteQualifier = 19967;
    {
        SCOPED_TRACE("a text ending at the margin leaves cx = cols; the next character wraps");
        xTermScreen s(set);
        s.writeText(std::u16string(32, u'a'));
        EXPECT_EQ(s.cx(), 32);
        EXPECT_EQ(s.lineCount(), 1u);
        s.writeText(u"b");
        EXPECT_EQ(Doc(s), std::string(32, 'a') + "\nb");
        EXPECT_EQ(s.cx(), 1);
    }
    {
        SCOPED_TRACE("a wide character at the last column stays on its line");
        xTermScreen s(set);
        // The text fills 31 + 2 = 33 cells, one more than the line has, yet cx is expected to stop
        // at 32, so the next character wraps just as it does after 32 narrow ones.
        s.writeText(std::u16string(31, u'a') + u"中");
        EXPECT_EQ(s.cx(), 32);
        EXPECT_EQ(Doc(s), std::string(31, 'a') + "中");
        s.writeText(u"b");
        EXPECT_EQ(Doc(s), std::string(31, 'a') + "中\nb");
    }
    {
        SCOPED_TRACE("one long text wraps as often as needed");
        xTermScreen s(set);
        // 70 characters on 32 columns make lines of 32, 32 and 6. The value -1 means that no
        // column is remembered, so wrapping must not leave one behind.
        s.writeText(std::u16string(70, u'x'));
        EXPECT_EQ(Doc(s), std::string(32, 'x') + "\n" + std::string(32, 'x') + "\n" + std::string(6, 'x'));
        EXPECT_EQ(s.cx(), 6);
        EXPECT_EQ(s.rememberedColumn(), -1);
    }
    {
        SCOPED_TRACE("without local wrap the line grows past cols");
        // The blocks share one settings object, so the flag is put back at the end of this block;
        // otherwise the next one would run without wrapping.
        set.localWrap = false;
        xTermScreen s(set);
        s.writeText(std::u16string(40, u'x'));
        EXPECT_EQ(Doc(s), std::string(40, 'x'));
        EXPECT_EQ(s.cx(), 40);
        set.localWrap = true;
    }
    {
        SCOPED_TRACE("setColumn at the margin wraps first");
        xTermScreen s(set);
        s.writeText(std::u16string(32, u'a'));
        // A wrap that is still due is carried out before the column is set, so the cursor lands at
        // column 3 of a new second line and not inside the 32 characters already written.
        s.setColumn(3);
        EXPECT_EQ(s.lineCount(), 2u);
        EXPECT_EQ(s.cx(), 3);
        EXPECT_EQ(s.cursorLineIndex(), 1);
    }
}

// Tab stops lie at multiples of 8: from 0 to 8, then from 11 to 16. Moves to the left stop at
// column 0, however large the step.
TEST(ScreenWrite, TabBackspaceAndColumnMoves) {
    xTermScreen s(Small());
    s.tab();
    EXPECT_EQ(s.cx(), 8);
    s.moveColumn(3);
    s.tab();
    EXPECT_EQ(s.cx(), 16);
    s.backspace();
    EXPECT_EQ(s.cx(), 15);
    s.moveColumn(-100);
    EXPECT_EQ(s.cx(), 0);
    s.backspace();
    EXPECT_EQ(s.cx(), 0);
    EXPECT_EQ(Doc(s), "");  // none of them pads
}

// ---- Vertical movement and scrolling -----------------------------------------------------------

TEST(ScreenMove, AddressingAboveTheFirstLineCreatesLines) {
    // A new screen has a single line, shown on the bottom row 10. Addressing row 1 therefore needs
    // nine more lines above it, which makes ten and puts the cursor on index 0.
    xTermScreen s(Small());
    s.cursorPosition(1, 1);
    EXPECT_EQ(s.lineCount(), 10u);
    EXPECT_EQ(s.cursorLineIndex(), 0);
    EXPECT_EQ(s.cursorRow(), 1);
    // Rows and columns count from 1 here while cx counts from 0, so column 7 gives cx 6. The
    // addressed column is also noted separately, for eraseCells to bring back later.
    s.cursorPosition(4, 7);
    EXPECT_EQ(s.cursorRow(), 4);
    EXPECT_EQ(s.cx(), 6);
    EXPECT_EQ(s.lastAddressedColumn(), 6);
    s.cursorPosition(2, 0);  // column 0 keeps the column
    EXPECT_EQ(s.cx(), 6);
    EXPECT_EQ(s.lineCount(), 10u);
}

// The screen is simply the last rows() lines of the document. Appending an eleventh line moves the
// window down by one, and "l1" becomes cache without its text being touched.
TEST(ScreenMove, LineFeedOnTheLastLineWithoutRegion) {
    xTermScreen s(Small());
    Put(s, Numbered(10));
    s.lineFeed();
    EXPECT_EQ(s.lineCount(), 11u);
    EXPECT_EQ(s.lineText(0), u"l1");  // the former top screen line is now the newest cache line
    EXPECT_EQ(Rows(s).front(), "l2");
    EXPECT_EQ(s.cursorRow(), 10);
}

// Rows 9 and 10 must stay put, so the new line goes in below row 8 and not at the end. The first
// scroll replaces the outgoing "l1" by "~" and the document grows to 11 lines. The second finds
// the tilde already directly above the screen, drops "l2" and adds no other, so the count stays at
// 11.
TEST(ScreenMove, RegionAtTheScreenTopLeavesOneTildeLine) {
    xTermScreen s(Small());
    Put(s, Numbered(10));
    s.setRegion(1, 8);
    s.cursorPosition(8, 1);
    s.lineFeed();
    EXPECT_EQ(Doc(s), "~\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n\nl9\nl10");
    EXPECT_EQ(s.cursorRow(), 8);
    s.lineFeed();
    EXPECT_EQ(Doc(s), "~\nl3\nl4\nl5\nl6\nl7\nl8\n\n\nl9\nl10");
    EXPECT_EQ(s.cursorRow(), 8);
}

// With twelve lines the screen shows l3 to l12, and rows 3 to 8 hold l5 to l10. The line feed
// drops l5 and puts an empty line on row 8, so one line goes for each that comes and the count
// stays at 12.
TEST(ScreenMove, RegionBelowTheTopScrollsWithoutTouchingTheCache) {
    xTermScreen s(Small());
    Put(s, Numbered(12));  // l1, l2 in the cache
    s.setRegion(3, 8);
    s.cursorPosition(8, 1);
    s.lineFeed();
    EXPECT_EQ(s.lineCount(), 12u);
    EXPECT_EQ(Rows(s), (std::vector<std::string>{"l3", "l4", "l6", "l7", "l8", "l9", "l10", "", "l11", "l12"}));
    EXPECT_EQ(s.lineText(0), u"l1");
    EXPECT_EQ(s.lineText(1), u"l2");
}

// Absolute addressing redirects the last row and rows beyond it to the bottom of the region.
// Restoring a saved cursor does not take that path, so it can put the cursor on row 10 below the
// region, which is how the line feed at the end gets to run from outside it.
TEST(ScreenMove, RowsAtOrBelowTheLastResolveToTheRegionBottom) {
    xTermScreen s(Small());
    Put(s, Numbered(10));
    s.saveCursor();  // row 10
    s.setRegion(1, 8);
    s.cursorPosition(10, 1);
    EXPECT_EQ(s.cursorRow(), 8);
    s.cursorPosition(99, 1);
    EXPECT_EQ(s.cursorRow(), 8);
    s.restoreCursor();
    EXPECT_EQ(s.cursorRow(), 10);
    s.lineFeed();  // outside the region: a line is appended, the cursor lands on the region bottom
    EXPECT_EQ(s.lineCount(), 11u);
    EXPECT_EQ(s.cursorRow(), 8);
}

TEST(ScreenMove, CursorUpFarBeyondTheTopEmptiesTheScreen) {
    xTermScreen s(Small());
    Put(s, Numbered(1000));
    // Here cy is the distance from the last line, 0 on it and negative above. The top row is at cy
    // -9, so -999 lies 990 rows beyond it. The screen scrolls down by that much, which pushes all
    // ten visible lines out, and the cursor stops on row 1.
    s.moveRowTo(s.cy() - 999);
    EXPECT_EQ(s.lineCount(), 1000u);
    EXPECT_EQ(s.cursorRow(), 1);
    EXPECT_EQ(Rows(s), std::vector<std::string>(10, ""));
    // Index 989 is the last line above the screen. Scrolling down fills the screen with empty
    // lines and does not pull cache lines back into it.
    EXPECT_EQ(s.lineText(989), u"l990");  // the cache is kept
}

// At the top of the region, or of the screen when there is no region, an empty line comes in under
// the cursor and the bottom line drops out: l8 with the region 3 to 8, l12 on a whole screen of l3
// to l12. The line count does not change.
TEST(ScreenMove, ReverseIndexScrollsDownAtTheTop) {
    {
        SCOPED_TRACE("at the region top");
        xTermScreen s(Small());
        Put(s, Numbered(10));
        s.setRegion(3, 8);
        s.cursorPosition(3, 1);
        s.reverseIndex();
        EXPECT_EQ(Rows(s), (std::vector<std::string>{"l1", "l2", "", "l3", "l4", "l5", "l6", "l7", "l9", "l10"}));
        EXPECT_EQ(s.cursorRow(), 3);
    }
    {
        SCOPED_TRACE("at the screen top, the cache is untouched");
        xTermScreen s(Small());
        Put(s, Numbered(12));
        s.cursorPosition(1, 1);
        s.reverseIndex();
        EXPECT_EQ(s.lineCount(), 12u);
        EXPECT_EQ(Rows(s), (std::vector<std::string>{"", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11"}));
        EXPECT_EQ(s.lineText(1), u"l2");
        EXPECT_EQ(s.cursorRow(), 1);
    }
    {
        SCOPED_TRACE("inside the screen it only moves");
        xTermScreen s(Small());
        Put(s, Numbered(10));
        s.cursorPosition(5, 1);
        s.reverseIndex();
        EXPECT_EQ(s.cursorRow(), 4);
        EXPECT_EQ(Rows(s), Numbered(10));
    }
}

// ---- Line operations and erasing ---------------------------------------------------------------

struct LineOpCase {
    const char* name;
    const char* line;
    int cx;
    std::function<void(xTermScreen&)> op;
    std::string expected;
    int expectedCx;
};

// Erasing and deleting differ in what happens to the rest: erasing two cells of "abcdef" at column
// 1 gives "a  def", deleting them gives "adef". A request for one cell that hits 中 takes out the
// whole character, as half of it cannot remain. An insertion may make the line longer than the 32
// columns: 30 blanks turn 6 characters into 36.
TEST(ScreenEdit, OperationsWithinTheCursorLine) {
    const LineOpCase cases[] = {
        {"EL 0 ends the line at the cursor", "abcdef", 3, [](xTermScreen& s) { s.eraseInLine(0); }, "abc", 3},
        {"EL 1 at column 0 changes nothing", "abcdef", 0, [](xTermScreen& s) { s.eraseInLine(1); }, "abcdef", 0},
        {"EL 1 blanks up to and including the cursor", "abcdef", 3, [](xTermScreen& s) { s.eraseInLine(1); }, "    ef", 3},
        {"EL 2 empties the line", "abcdef", 3, [](xTermScreen& s) { s.eraseInLine(2); }, "", 3},
        {"EL of another mode does nothing", "abcdef", 3, [](xTermScreen& s) { s.eraseInLine(3); }, "abcdef", 3},
        {"ECH blanks cells, the cursor stays", "abcdef", 1, [](xTermScreen& s) { s.eraseCells(2); }, "a  def", 1},
        {"DCH removes cells, the rest moves left", "abcdef", 1, [](xTermScreen& s) { s.deleteCells(2); }, "adef", 1},
        {"DCH past the end cuts the line", "abcdef", 4, [](xTermScreen& s) { s.deleteCells(9); }, "abcd", 4},
        {"DCH beyond the line does nothing", "ab", 5, [](xTermScreen& s) { s.deleteCells(1); }, "ab", 5},
        {"DCH takes a whole wide character", "a中bc", 1, [](xTermScreen& s) { s.deleteCells(1); }, "abc", 1},
        {"ICH inserts blanks, nothing is cut at cols", "abcdef", 1, [](xTermScreen& s) { s.insertBlanks(30); },
         "a" + std::string(30, ' ') + "bcdef", 1},
        {"REP repeats the character before the cursor", "ab", 2, [](xTermScreen& s) { s.repeatPrecedingCharacter(3); }, "abbbb", 5},
        {"REP at index 0 does nothing", "ab", 0, [](xTermScreen& s) { s.repeatPrecedingCharacter(3); }, "ab", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xTermSettings set = Small();
        set.doubleByteQualifier = 19967;
        xTermScreen s(set);
        s.writeText(U16(c.line));
        s.carriageReturn();
        // The relative move can carry the cursor past the end of the text, as in the case with
        // "ab" and column 5. The line must then stay as it is, since neither moving nor deleting
        // pads it.
        s.moveColumn(c.cx);
        c.op(s);
        EXPECT_EQ(Doc(s), c.expected);
        EXPECT_EQ(s.cx(), c.expectedCx);
    }
}

// With the default background the line is simply cut at the cursor. A coloured one must be visible
// up to the margin, so real blanks are stored in columns 3 to 31, 29 of them, and the row becomes
// 32 cells long.
TEST(ScreenEdit, EraseInLineCarriesANonDefaultBackgroundToTheMargin) {
    xTermScreen s(Small());
    s.writeText(u"abcdef");
    s.setColumn(3);
    s.setBackground(0x0000ff);
    s.eraseInLine(0);
    EXPECT_EQ(Doc(s), "abc" + std::string(29, ' '));
    EXPECT_EQ(RunsText(s, 0), "0+3:ffffff/000000 3+29:ffffff/0000ff");
}

// Addressing column 5 notes cx 4, and eraseCells turns that into the remembered column. The cursor
// then moves to cx 6 and up one row, and applying the remembered column takes it back to 4 and not
// 6.
TEST(ScreenEdit, EraseCellsRestoresTheLastAddressedColumnForCursorUpDown) {
    xTermScreen s(Small());
    s.cursorPosition(3, 5);
    s.eraseCells(1);
    EXPECT_EQ(s.rememberedColumn(), 4);
    s.moveColumn(2);
    s.moveRowTo(s.cy() - 1);
    s.applyRememberedColumn();
    EXPECT_EQ(s.cx(), 4);
    EXPECT_EQ(s.cursorRow(), 2);
}

TEST(ScreenEdit, EraseInDisplay) {
    {
        SCOPED_TRACE("0: the rest of the cursor line and the lines below");
        xTermScreen s(Small());
        Put(s, Numbered(10, "line"));
        s.cursorPosition(5, 3);
        s.eraseInDisplay(0);
        EXPECT_EQ(Rows(s), (std::vector<std::string>{"line1", "line2", "line3", "line4", "li", "", "", "", "", ""}));
        EXPECT_EQ(s.cx(), 2);
    }
    {
        SCOPED_TRACE("1: the lines above and the cursor line up to the cursor");
        xTermScreen s(Small());
        Put(s, Numbered(10, "line"));
        s.cursorPosition(5, 3);
        // On the cursor line this mode cuts away the characters before the cursor: "line5" at cx 2
        // becomes "ne5". That is unlike eraseInLine(1), which blanks the cells in place and
        // includes the one under the cursor.
        s.eraseInDisplay(1);
        EXPECT_EQ(Rows(s), (std::vector<std::string>{"", "", "", "", "ne5", "line6", "line7", "line8", "line9", "line10"}));
        EXPECT_EQ(s.cx(), 2);
    }
    {
        SCOPED_TRACE("2: the whole screen, the cache and the cursor are kept");
        xTermScreen s(Small());
        Put(s, Numbered(12, "line"));
        s.cursorPosition(5, 3);
        // The lines are emptied, not removed, so the count stays at 12 and the cursor keeps its
        // row.
        s.eraseInDisplay(2);
        EXPECT_EQ(s.lineCount(), 12u);
        EXPECT_EQ(Rows(s), std::vector<std::string>(10, ""));
        EXPECT_EQ(s.lineText(1), u"line2");
        EXPECT_EQ(s.cursorRow(), 5);
        EXPECT_EQ(s.cx(), 2);
    }
}

// One operation run with the cursor on row 4 and the region set to rows 3 to 8; rows is the full
// screen expected afterwards.
struct RegionOpCase {
    const char* name;
    std::function<void(xTermScreen&)> op;
    std::vector<std::string> rows;
};

// Inserting and deleting lines works from the cursor row to the region bottom, scrolling on the
// whole region. Two lines inserted at row 4 therefore push out l7 and l8 and leave l3 alone, while
// scrolling up by two removes l3 and l4. Counts beyond the height empty that range and go no
// further, so l9 and l10 stay.
TEST(ScreenEdit, LineInsertDeleteAndScrollStayInsideTheRegion) {
    const RegionOpCase cases[] = {
        {"IL", [](xTermScreen& s) { s.insertLines(2); }, {"l1", "l2", "l3", "", "", "l4", "l5", "l6", "l9", "l10"}},
        {"IL more than the region holds", [](xTermScreen& s) { s.insertLines(99); }, {"l1", "l2", "l3", "", "", "", "", "", "l9", "l10"}},
        {"DL", [](xTermScreen& s) { s.deleteLines(2); }, {"l1", "l2", "l3", "l6", "l7", "l8", "", "", "l9", "l10"}},
        {"DL more than the region holds", [](xTermScreen& s) { s.deleteLines(99); }, {"l1", "l2", "l3", "", "", "", "", "", "l9", "l10"}},
        {"SU", [](xTermScreen& s) { s.scrollUp(2); }, {"l1", "l2", "l5", "l6", "l7", "l8", "", "", "l9", "l10"}},
        {"SD", [](xTermScreen& s) { s.scrollDown(2); }, {"l1", "l2", "", "", "l3", "l4", "l5", "l6", "l9", "l10"}},
        {"SD more than the region holds", [](xTermScreen& s) { s.scrollDown(50); }, {"l1", "l2", "", "", "", "", "", "", "l9", "l10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xTermScreen s(Small());
        Put(s, Numbered(10));
        s.setRegion(3, 8);
        s.cursorPosition(4, 1);
        c.op(s);
        EXPECT_EQ(Rows(s), c.rows);
        // Each line that comes in is matched by one that goes out. If the count changed, the rows
        // outside the region would move, as the screen is counted from the end of the document.
        EXPECT_EQ(s.lineCount(), 10u);
        EXPECT_EQ(s.cursorRow(), 4);
    }
}

// The first scroll removes l3 to l5, leaves one "~" for them and adds three empty lines, so 12
// lines become 13. The second one keeps that tilde and swaps l6 for another empty line, so the
// count stays at 13 however often the screen is scrolled.
TEST(ScreenEdit, ScrollUpWithoutRegionLeavesATildeInTheCache) {
    xTermScreen s(Small());
    Put(s, Numbered(12));
    s.scrollUp(3);
    EXPECT_EQ(Doc(s), "l1\nl2\n~\nl6\nl7\nl8\nl9\nl10\nl11\nl12\n\n\n");
    s.scrollUp(1);
    EXPECT_EQ(Doc(s), "l1\nl2\n~\nl7\nl8\nl9\nl10\nl11\nl12\n\n\n\n");
}

// With no other line to move up, the text is kept and not emptied.
TEST(ScreenEdit, DeleteLinesOnASingleLineDocumentDoesNothing) {
    xTermScreen s(Small());
    s.writeText(u"abc");
    s.deleteLines(1);
    EXPECT_EQ(Doc(s), "abc");
}

// ---- Whole-document operations -----------------------------------------------------------------

TEST(ScreenDocument, ResetWithRuleKeepsTheOldContentAboveADashedLine) {
    // The 26 lines are the old "abc", the rule and 24 empty lines for a fresh screen. The old
    // content thus lies in the cache, and the cursor starts on the row just below the rule.
    xTermScreen s(Small(80, 24));
    s.writeText(u"abc");
    s.resetWithRule();
    ASSERT_EQ(s.lineCount(), 26u);
    EXPECT_EQ(s.lineText(0), u"abc");
    EXPECT_EQ(s.lineText(1), std::u16string(80, u'-'));
    for (std::size_t i = 2; i < 26; ++i) EXPECT_EQ(s.lineText(i), u"");
    EXPECT_EQ(s.cursorRow(), 1);
    EXPECT_EQ(s.cx(), 0);
}

TEST(ScreenDocument, TrimCacheKeepsTheLimitOnceTwiceItIsExceeded) {
    xTermSettings set = Small();
    set.cacheLimit = 100;
    xTermScreen s(set);
    // 199 line breaks after "first" make 200 lines, exactly twice the limit, which is still
    // allowed. One more line crosses it and the document drops to the newest 100, so trimming
    // happens in batches and not for each line past the limit.
    s.appendMessage(U16("first" + std::string(199, '\n')));
    EXPECT_EQ(s.lineCount(), 200u);
    EXPECT_FALSE(s.trimCache());
    s.appendMessage(u"\nlast");
    EXPECT_EQ(s.lineCount(), 201u);
    EXPECT_TRUE(s.trimCache());
    EXPECT_EQ(s.lineCount(), 100u);
    EXPECT_EQ(s.lineText(99), u"last");
}

// The current foreground is 123456, yet the message gets the default colours. The cursor keeps cy
// 0, its distance from the end, and so moves along from line index 0 to 2 as two lines are
// appended. CR LF and a bare LF each start one new line.
TEST(ScreenDocument, AppendMessageUsesDefaultColoursAndKeepsTheCursorOffset) {
    xTermScreen s(Small());
    s.setForeground(0x123456);
    s.writeText(u"abc");
    s.appendMessage(u"\r\nmsg1\nmsg2");
    EXPECT_EQ(Doc(s), "abc\nmsg1\nmsg2");
    EXPECT_EQ(s.cy(), 0);
    EXPECT_EQ(s.cursorLineIndex(), 2);
    EXPECT_EQ(RunsText(s, 1), "0+4:ffffff/000000");
}

TEST(ScreenDocument, ClearAllLeavesOneEmptyLine) {
    // The observer is declared before the screen and so is destroyed after it; the screen is
    // handed a pointer to it, which must stay valid while it is set.
    struct Observer : xTermScreenObserver {
        int cleared = 0;
        void documentCleared() override { ++cleared; }
    } observer;
    xTermScreen s(Small());
    s.setObserver(&observer);
    Put(s, Numbered(15));
    s.cursorPosition(3, 1);
    // The cursor keeps its distance of seven rows from the last line, although just one line is
    // left. It then points above the document until the next write supplies the lines it needs.
    s.clearAll();
    EXPECT_EQ(s.lineCount(), 1u);
    EXPECT_EQ(observer.cleared, 1);
    s.writeText(u"x");  // the cursor's row is made again
    EXPECT_EQ(s.cursorRow(), 3);
    EXPECT_EQ(Rows(s)[2], "x");
}

// Sizes are forced into 32 to 500 columns and 10 to 300 rows. Row 4 of ten is six lines above the
// end, and that offset of -6 survives both changes of height, so the cursor stays on "l4" while
// its row number may differ.
TEST(ScreenDocument, ResizeClampsAndKeepsTheCursorOffset) {
    xTermScreen s(Small());
    Put(s, Numbered(10));
    s.cursorPosition(4, 1);
    s.resize(1000, 1000);
    EXPECT_EQ(s.cols(), 500);
    EXPECT_EQ(s.rows(), 300);
    EXPECT_EQ(s.cy(), -6);
    s.resize(1, 1);
    EXPECT_EQ(s.cols(), 32);
    EXPECT_EQ(s.rows(), 10);
    EXPECT_EQ(s.lineText(std::size_t(s.cursorLineIndex())), u"l4");
}

TEST(ScreenDocument, SessionStartResetsCursorRegionAndColours) {
    xTermSettings set = Small();
    set.foreground = u"c0c0c0";
    set.background = u"102030";
    xTermScreen s(set);
    s.writeText(u"keep");
    s.setRegion(3, 8);
    // Addressing row 4 adds lines above the existing one, so "keep" is still the last line. That
    // is why a cursor reset to cx 0 and cy 0 ends up on it.
    s.cursorPosition(4, 9);
    s.setForeground(0xff0000);
    s.setUnderline(true);
    s.initSession();
    // The settings give the colours as hexadecimal text, and the new session must start from those
    // values, not from the red foreground or the underline set just before.
    EXPECT_EQ(s.currentAttr(), (xTermAttr{0xc0c0c0, 0x102030, false}));
    EXPECT_EQ(s.regionTop(), 0);
    EXPECT_EQ(s.regionBottom(), 0);
    EXPECT_EQ(s.cx(), 0);
    EXPECT_EQ(s.cy(), 0);
    EXPECT_EQ(s.rememberedColumn(), -1);
    EXPECT_EQ(s.lineText(s.lineCount() - 1), u"keep");
}

// ---- Attributes and storage --------------------------------------------------------------------

TEST(ScreenAttributes, RunsFollowEveryEditAndRecolouringMergesThem) {
    xTermScreen s(Small());
    s.setForeground(0xff0000);
    s.writeText(u"ab");
    s.setForeground(0x00ff00);
    s.setUnderline(true);
    s.writeText(u"cd");
    EXPECT_EQ(RunsText(s, 0), "0+2:ff0000/000000 2+2:00ff00/000000u");
    s.setColumn(1);
    s.setForeground(0x0000ff);
    s.setUnderline(false);
    // The "X" replaces the "b" in the middle of a line with two runs. The red run shrinks to one
    // character, a blue run of one is put in, and the run of "cd" keeps its start at 2.
    s.writeText(u"X");
    EXPECT_EQ(RunsText(s, 0), "0+1:ff0000/000000 1+1:0000ff/000000 2+2:00ff00/000000u");
    s.setColumn(0);
    // Removing "a" and "X" uses up the first two runs entirely, and the run of "cd" moves from
    // start 2 to 0.
    s.deleteCells(2);
    EXPECT_EQ(RunsText(s, 0), "0+2:00ff00/000000u");
    s.carriageReturn();
    s.lineFeed();
    s.writeText(u"z");
    // Recolouring brings the colours back to the defaults but leaves the underline, so the two
    // lines still differ in that flag.
    s.recolourDocument();
    EXPECT_EQ(RunsText(s, 0), "0+2:ffffff/000000u");
    EXPECT_EQ(RunsText(s, 1), "0+1:ffffff/000000");
}

TEST(ScreenAttributes, PaletteAndAnsiTable) {
    EXPECT_EQ(xTermScreen::paletteColour(1), 0x800000u);
    EXPECT_EQ(xTermScreen::paletteColour(196), 0xff0000u);
    // Indexes 16 to 231 form a cube of 6 x 6 x 6 colours with the levels 00, 5f, 87, af, d7 and
    // ff. This one is red 1, green 2, blue 3, hence 5f87af.
    EXPECT_EQ(xTermScreen::paletteColour(16 + 36 * 1 + 6 * 2 + 3), 0x5f87afu);
    // The greys start at 08 and rise by 10: index 255 is 8 + 23 * 10 = 238, which is ee. Index 256
    // is past the table and gives 0.
    EXPECT_EQ(xTermScreen::paletteColour(232), 0x080808u);
    EXPECT_EQ(xTermScreen::paletteColour(255), 0xeeeeeeu);
    EXPECT_EQ(xTermScreen::paletteColour(256), 0u);

    xTermSettings set = Small();
    set.ansiColours[5] = u"";
    xTermScreen s(set);
    std::uint32_t rgb = 0;
    EXPECT_TRUE(s.ansiColour(4, rgb));
    EXPECT_EQ(rgb, 0x2020ffu);
    EXPECT_FALSE(s.ansiColour(5, rgb));  // a missing entry
    // The table ends at index 15, and an index beyond it is refused by the return value. The same
    // holds for every index tried once the table is switched off, so callers must test the result
    // before using rgb.
    EXPECT_FALSE(s.ansiColour(16, rgb));
    set.ansiColoursEnabled = false;
    s.applySettings(set);
    EXPECT_FALSE(s.ansiColour(4, rgb));
}

TEST(ScreenStorage, LinesKeepTextAndAttributesWhenTheCursorLeavesAndReturns) {
    // With one line unpacked at a time every line the cursor leaves is packed away; by default
    // the lines stay unpacked.
    for (int limit : {1, 0}) {
        SCOPED_TRACE("editable line limit " + std::to_string(limit));
        xTermSettings set = Small(80, 10);
        set.doubleByteQualifier = 19967;
        xTermScreen s(set);
        s.setEditableLineLimit(limit);
        // The texts cover different character ranges: ASCII, characters up to U+00FF, characters
        // above it, a surrogate pair and an empty line. Each must come back unchanged whether or
        // not it was packed in between.
        const std::vector<std::string> lines = {"plain ascii", "Latin-1 é ÿ", "中文 and text", "😀 pair", ""};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            s.setForeground(0x100000u * std::uint32_t(i + 1));
            if (i) {
                s.carriageReturn();
                s.lineFeed();
            }
            s.writeText(U16(lines[i]));
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(U8(s.lineText(i)), lines[i]);
            // An empty line has no characters and so need not have a run; at(0) would throw on an
            // empty list.
            if (!lines[i].empty()) {
                EXPECT_EQ(s.lineRuns(i).at(0).attr.fg, 0x100000u * std::uint32_t(i + 1));
            }
        }
        // Edit a line the cursor left, then read all back again.
        s.cursorPosition(7, 1);  // five lines on ten rows: the second line is row 7
        s.writeText(u"X");
        // The write replaces one character of a line that may have been packed, and the line below
        // it must not be affected. The cursor line is also read through its own accessor, which
        // has to agree with lineText.
        EXPECT_EQ(U8(s.lineText(1)), "Xatin-1 é ÿ");
        EXPECT_EQ(U8(s.lineText(2)), "中文 and text");
        EXPECT_EQ(U8(s.cursorLineText()), "Xatin-1 é ÿ");
    }
}

TEST(ScreenStorage, ALineWhoseColourChangesAtEveryCharacterKeepsItsRuns) {
    // Few distinct attributes (a small palette) and many (a large one) are stored differently.
    const std::function<xTermAttr(std::size_t)> patterns[] = {
        [](std::size_t i) { return xTermAttr{0x010000u * std::uint32_t(i % 8 + 1), 0, false}; },
        [](std::size_t i) { return xTermAttr{0x010000u * std::uint32_t(i % 8 + 1), std::uint32_t(i % 3), i % 5 == 0}; },
        [](std::size_t i) { return xTermAttr{0x000100u * std::uint32_t(i), 0, false}; },
    };
    // The first three rounds run the patterns with packing, the last three repeat them with the
    // default limit; the remainder of p picks the pattern.
    for (std::size_t p = 0; p < 2 * std::size(patterns); ++p) {
        SCOPED_TRACE("pattern " + std::to_string(p % std::size(patterns)) + (p >= std::size(patterns) ? ", lines kept unpacked" : ""));
        xTermSettings set = Small(80, 10);
        set.doubleByteQualifier = 19967;
        xTermScreen s(set);
        if (p < std::size(patterns)) s.setEditableLineLimit(1);  // the line is packed when the cursor leaves
        // These are 49 characters in 51 cells, which fit on one line of 80 columns, so no wrap
        // splits the runs. The first pattern uses 8 attributes over and over, the other two have a
        // different one for each character.
        const std::u16string text = u"abcdefghijklmnopqrstuvwxyz中文0123456789ABCDEFGHIJK";
        std::vector<xTermAttrRun> expected;
        for (std::size_t i = 0; i < text.size(); ++i) {
            xTermAttr a = patterns[p % std::size(patterns)](i);
            s.setForeground(a.fg);
            s.setBackground(a.bg);
            s.setUnderline(a.underline);
            // The attribute changes before every character, so each is written by itself.
            // Neighbours always differ in foreground, which is why the expected runs all have
            // length 1.
            s.writeText(text.substr(i, 1));
            expected.push_back({i, 1, a});
        }
        s.carriageReturn();
        s.lineFeed();
        s.writeText(u"next");
        EXPECT_EQ(s.lineText(0), text);
        EXPECT_EQ(s.lineRuns(0), expected);
        // Two lines on ten rows put the first one on row 9, and column 3 is index 2, the "c".
        s.cursorPosition(9, 3);  // back to it and edited
        s.setForeground(0xabcdef);
        s.setBackground(0);
        s.setUnderline(false);
        s.writeText(u"XY");
        // "XY" takes the place of indexes 2 and 3 with one attribute, so their two runs must join
        // into one of length 2 and the entry for index 3 goes. Line and runs are compared after a
        // line feed, when the line may have been packed again.
        expected[2] = {2, 2, {0xabcdef, 0, false}};
        expected.erase(expected.begin() + 3);
        s.lineFeed();
        EXPECT_EQ(U8(s.lineText(0)), "abXYefghijklmnopqrstuvwxyz中文0123456789ABCDEFGHIJK");
        EXPECT_EQ(s.lineRuns(0), expected);
    }
}

// Lines stay unpacked for editing while the cursor moves among them; lines inserted, deleted,
// scrolled, emptied, trimmed and recoloured around them must read and edit the same as lines that
// are packed whenever the cursor leaves. Random operations on screens keeping 1, 2, 5 and the
// default number of lines unpacked, compared after each one.
TEST(ScreenStorage, LinesKeptUnpackedReadAndEditLikePackedOnes) {
    // The seed is fixed and std::mt19937 yields the same numbers on every platform, so a failure
    // can be repeated. Taking the remainder instead of a standard distribution keeps this true, as
    // the results of distributions differ between libraries.
    std::mt19937 random(20240531);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    const std::u16string alphabet = u"abcdefgh 中文XY";
    // The entries match the screens by position. The first, with one unpacked line, is the
    // reference that the others are compared with.
    const int limits[] = {1, 2, 5, 0};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        xTermSettings set = Small(24, 10);
        set.doubleByteQualifier = 19967;
        // Trimming does its work only beyond twice this limit, so a low value lets a round of 600
        // steps get there.
        set.cacheLimit = kTermMinCacheLimit;
        std::vector<std::unique_ptr<xTermScreen>> screens;
        for (int limit : limits) {
            screens.push_back(std::make_unique<xTermScreen>(set));
            screens.back()->setEditableLineLimit(limit);
        }
        // The operation numbers so far go into the failure message; the arguments are not
        // recorded, but the fixed seed brings them back.
        std::string done;
        for (int step = 0; step < 600; ++step) {
            // Every random value of a step is drawn here, before the loop over the screens.
            // Drawing inside that loop would give each screen different arguments, and they would
            // drift apart for no fault in the storage.
            const int op = pick(23);
            const int a = pick(12), b = pick(12);
            std::u16string text;
            for (int n = pick(30); n > 0; --n) text += alphabet[std::size_t(pick(int(alphabet.size())))];
            // Just four colours can occur, so neighbouring texts often share one and their runs
            // have to merge.
            const std::uint32_t colour = 0x111111u * std::uint32_t(pick(4));
            done += std::to_string(op) + " ";
            for (auto& sp : screens) {
                xTermScreen& s = *sp;
                switch (op) {
                    // Writing has four of the 23 numbers, so that there is usually text for the
                    // other operations to work on.
                    case 0: case 1: case 2: case 3: s.setForeground(colour); s.writeText(text); break;
                    case 4: s.carriageReturn(); s.lineFeed(); break;
                    case 5: s.cursorPosition(a, b); break;
                    case 6: s.reverseIndex(); break;
                    // The bounds may be 0 or lie below the last row; what matters here is that
                    // each screen treats them alike.
                    case 7: s.setRegion(a, a + b); break;
                    case 8: s.scrollUp(1 + a % 3); break;
                    case 9: s.scrollDown(1 + a % 3); break;
                    case 10: s.insertLines(1 + a % 3); break;
                    case 11: s.deleteLines(1 + a % 3); break;
                    case 12: s.setBackground(colour); s.insertBlanks(1 + b); break;
                    case 13: s.deleteCells(1 + b); break;
                    case 14: s.eraseCells(1 + b); break;
                    case 15: s.setBackground(colour); s.eraseInLine(a % 3); break;
                    case 16: s.eraseInDisplay(a % 3); break;
                    // Half of these messages add twenty more lines, which pushes the screen into
                    // the cache and brings the document closer to trimming.
                    case 17: s.appendMessage(a % 2 ? text : text + u"\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20"); break;
                    case 18: s.repeatPrecedingCharacter(1 + b); break;
                    case 19: s.trimCache(); break;
                    // Clearing and the full reset come up rarely, or the documents would seldom
                    // grow. The other values address up to row offset -11, which is above the top
                    // of a ten-row screen.
                    case 20: if (a == 0) s.clearAll(); else if (a == 1) s.resetWithRule(); else s.moveRowTo(-a); break;
                    case 21: if (a < 2) s.recolourDocument(); else s.lineFeed(); break;
                    default: if (a == 0) s.resize(24, 10 + b); else s.padCursorLine(); break;
                }
            }
            const xTermScreen& first = *screens.front();
            for (std::size_t k = 1; k < screens.size(); ++k) {
                const xTermScreen& s = *screens[k];
                // The text is put together only when a check fails, since the streamed part of an
                // assertion is not evaluated otherwise.
                auto where = [&] { return "limit " + std::to_string(limits[k]) + " after operations " + done; };
                // Equal counts are needed before the loop below, which uses the reference's count
                // to index both documents; the assertion ends the test if they differ.
                ASSERT_EQ(s.lineCount(), first.lineCount()) << where();
                // The screen after every operation, the whole document now and then.
                const std::size_t from = step % 50 == 0 ? 0 : first.lineCount() - std::min<std::size_t>(first.lineCount(), std::size_t(first.rows()));
                for (std::size_t i = from; i < first.lineCount(); ++i) {
                    if (s.lineText(i) != first.lineText(i))
                        FAIL() << where() << ": line " << i << " reads \"" << U8(s.lineText(i)) << "\", not \"" << U8(first.lineText(i)) << "\"";
                    if (s.lineRuns(i) != first.lineRuns(i)) FAIL() << where() << ": the runs of line " << i << " differ";
                }
                ASSERT_EQ(s.cx(), first.cx()) << where();
                ASSERT_EQ(s.cy(), first.cy()) << where();
            }
        }
    }
}

// ---- Limits, observer, lock --------------------------------------------------------------------

TEST(ScreenLimits, NoOperationGrowsALinePastTheHardEdge) {
    xTermSettings set = Small();
    // With wrapping on, text would move to the next line at the margin long before it came near
    // the hard edge.
    set.localWrap = false;
    xTermScreen s(set);
    s.moveColumn(1 << 30);
    EXPECT_EQ(s.cx(), xTermScreen::kMaxColumn);
    // The cursor stands on the edge itself. The write pads up to it and may add at most one more
    // character there, hence the bound of kMaxColumn + 1.
    s.writeText(u"lost");
    EXPECT_LE(s.lineText(0).size(), std::size_t(xTermScreen::kMaxColumn) + 1);
    s.carriageReturn();
    // Repeated huge counts must be cut to the room that is left each time, so the line length
    // neither adds up over the calls nor overflows.
    for (int i = 0; i < 20; ++i) s.insertBlanks(1 << 30);
    EXPECT_LE(s.lineText(0).size(), std::size_t(xTermScreen::kMaxColumn));
    s.carriageReturn();
    s.lineFeed();
    // Text three times as long as the limit, written from column 0, is cut to exactly kMaxColumn
    // characters.
    s.writeText(std::u16string(3 * xTermScreen::kMaxColumn, u'y'));
    EXPECT_EQ(s.lineText(1).size(), std::size_t(xTermScreen::kMaxColumn));
    // Neither a tab nor a repetition from the far end may carry the line further than one
    // character past the edge.
    s.tab();
    s.repeatPrecedingCharacter(1 << 30);
    EXPECT_LE(s.lineText(1).size(), std::size_t(xTermScreen::kMaxColumn) + 1);
}

TEST(ScreenObserver, RealTimeTextIsOfferedPerPieceAndDroppedOnANewLine) {
    struct Observer : xTermScreenObserver {
        std::vector<std::string> offered;
        void realTimeLine(const std::u16string& text) override { offered.push_back(U8(text)); }
    } observer;
    xTermSettings set = Small();
    xTermScreen s(set);
    s.setObserver(&observer);
    s.writeText(u"off");
    // The offers depend on a setting that is still off, so this text must not reach the observer.
    // Changing the local settings object has no effect on the screen until applySettings is
    // called.
    EXPECT_TRUE(observer.offered.empty());
    set.realTimeTriggers = true;
    s.applySettings(set);
    s.carriageReturn();
    s.lineFeed();
    s.writeText(u"ab");
    s.moveColumn(2);
    s.writeText(u"c");
    s.carriageReturn();
    s.lineFeed();
    s.writeText(u"d");
    // Each offer holds the line as built so far, not just the latest piece. The padding counts as
    // a piece and is offered before the "c", and the new line starts over with "d" alone.
    EXPECT_EQ(observer.offered, (std::vector<std::string>{"ab", "ab   ", "ab   c", "d"}));
}

// A progress line redrawn with CR never leaves its line: the buffer keeps only the line's end, a
// few KiB, and says how much of it is new.
TEST(ScreenObserver, RealTimeTextOfARedrawnLineStaysSmall) {
    struct Observer : xTermScreenObserver {
        std::size_t longest = 0, lastAdded = 0;
        std::u16string last;
        // Besides the buffer this callback gets the number of characters at its end that are new,
        // so the observer can tell them from text it has seen already.
        void realTimeText(const std::u16string& text, std::size_t added) override {
            longest = std::max(longest, text.size());
            last = text;
            lastAdded = added;
        }
    } observer;
    xTermSettings set = Small();
    set.realTimeTriggers = true;
    xTermScreen s(set);
    s.setObserver(&observer);
    for (int i = 0; i < 500; ++i) {
        s.carriageReturn();
        s.writeText(u"[####      ] " + ToDecimal(i));
    }
    // The 500 redraws write 10 * 14 + 90 * 15 + 400 * 16 = 7890 characters in all, so a buffer
    // that kept everything would go well past 4096.
    EXPECT_LE(observer.longest, 4096u);
    // The last text is 13 characters of bar and space plus the three digits of 499, which makes
    // 16. It arrives as one piece and stands at the end of the buffer.
    EXPECT_EQ(observer.lastAdded, 16u);
    EXPECT_EQ(observer.last.substr(observer.last.size() - 16), u"[####      ] 499");
}

TEST(ScreenLockTest, TryLockFailsWhileAnotherThreadHoldsIt) {
    xTermScreen s(Small());
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<ScreenLock> guard(s.lock());
        // The flag is set after the guard has taken the lock, so once the main thread sees it, its
        // attempt is sure to meet a held lock.
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    // An EXPECT lets the test go on when it fails. Returning here would destroy a thread that is
    // still joinable, which ends the whole program.
    EXPECT_FALSE(s.lock().try_lock());
    release = true;
    // Joining makes sure that the guard has been destroyed; after setting the flag alone, the
    // other thread might still hold the lock.
    holder.join();
    // The assertion stops the test if the lock was not obtained, so unlock is called only by a
    // thread that holds it.
    ASSERT_TRUE(s.lock().try_lock());
    s.lock().unlock();
}
