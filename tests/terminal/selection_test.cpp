// Selecting, reading back and finding text in the document: positions from cell columns with
// double-width characters, words and lines, the text of selections across wrapped lines and the
// display cache, and the find rules (direction, wrap, case, whole words, hits at both ends).
#include "terminal/find.h"
#include "terminal/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "terminal/screen.h"
#include "terminal_fakes.h"

namespace {

// A screen with the given lines written in order (CR LF between them).
void Fill(xTermScreen& screen, const std::vector<std::u16string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) {
            screen.carriageReturn();
            screen.lineFeed();
        }
        screen.writeText(lines[i]);
    }
}

TEST(Selection, ColumnsMapToCharacterBoundariesWithWideCharactersWhole) {
    // "a中b": a in cell 0, 中 in cells 1-2, b in cell 3 (Q = 128).
    const std::u16string text = u"a中b";
    struct Case {
        double column;
        std::size_t index;
    } cases[] = {
        {0.0, 0}, {0.4, 0}, {0.6, 1},  // nearer the end of a than its start
        {1.0, 1}, {1.9, 1},            // the first half of 中 stands before it
        {2.1, 2}, {2.9, 2},            // the second half after it: 中 is never cut
        {3.6, 3}, {10.0, 3},           // beyond the text: its end
    };
    for (const Case& c : cases) EXPECT_EQ(CharIndexAtColumn(text, c.column, 128), c.index) << c.column;
    EXPECT_EQ(ColumnOfIndex(text, 2, 128), 3);
    EXPECT_EQ(ColumnOfIndex(text, 3, 128), 4);
    // With Q = 255 every character is one cell wide.
    EXPECT_EQ(CharIndexAtColumn(text, 2.1, 255), 2u);
}

TEST(Selection, WordsAreRunsOfLettersDigitsAndWideCharacters) {
    const std::u16string text = u"ls -la /usr_local 中文字 x";
    struct Case {
        std::size_t index;
        const char16_t* word;
    } cases[] = {
        {0, u"ls"}, {1, u"ls"}, {2, u" "}, {3, u"-"}, {4, u"la"}, {7, u"/"}, {9, u"usr_local"},
        {18, u"中文字"}, {22, u"x"}, {40, u"x"},  // beyond the end: the last word
    };
    for (const Case& c : cases) {
        std::size_t from = 0, to = 0;
        WordAt(text, c.index, from, to);
        EXPECT_EQ(text.substr(from, to - from), c.word) << c.index;
    }
}

TEST(Selection, TextRunsAcrossLinesAndTakesABreakOnlyPastALinesEnd) {
    xTermScreen screen(Small(32, 4));
    Fill(screen, {u"first line", u"中文 second", u"", u"last"});
    xTermSelection sel;
    auto text = [&](xTermPos a, xTermPos b) {
        sel.set(a, b);
        return U8(sel.text(screen));
    };
    const long base = static_cast<long>(screen.lineCount()) - 4;
    EXPECT_EQ(text({base, 6}, {base, 10}), "line");
    EXPECT_EQ(text({base, 6}, {base + 1, 2}), "line\n中文");
    EXPECT_EQ(text({base + 1, 3}, {base + 3, 2}), "second\n\nla");
    // Backwards (from the later end) gives the same.
    EXPECT_EQ(text({base + 3, 2}, {base + 1, 3}), "second\n\nla");
    // A whole line selected by a triple click takes its break.
    sel.begin(screen, {base + 1, 4}, xSelectUnit::Line);
    EXPECT_EQ(U8(sel.text(screen)), "中文 second\n");
    EXPECT_TRUE(sel.contains(base + 1, 9));  // the break is selected
    EXPECT_FALSE(sel.contains(base + 2, 0));
    // Dragging a word selection extends by whole words.
    sel.begin(screen, {base, 2}, xSelectUnit::Word);
    EXPECT_EQ(U8(sel.text(screen)), "first");
    sel.extendTo(screen, {base, 7});
    EXPECT_EQ(U8(sel.text(screen)), "first line");
    sel.extendTo(screen, {base, 0});
    EXPECT_EQ(U8(sel.text(screen)), "first");
    sel.collapseToEnd();
    EXPECT_TRUE(sel.empty());
    EXPECT_EQ(U8(sel.text(screen)), "");
}

TEST(Selection, LocallyWrappedLinesAndTheCacheReadBackAsShown) {
    // A 32-column screen with local wrap: a 40-character line shows as two lines, and the lines
    // scrolled off the screen into the cache are selected like the others.
    xTermScreen screen(Small(32, 10));
    std::vector<std::u16string> lines;
    for (int i = 0; i < 30; ++i) lines.push_back(u"line " + ToDecimal(i));
    lines.push_back(std::u16string(40, u'w'));
    Fill(screen, lines);
    ASSERT_GT(screen.lineCount(), 10u);  // most lines are in the cache now
    xTermSelection sel;
    sel.set({0, 0}, {2, 0});
    EXPECT_EQ(U8(sel.text(screen)), "line 0\nline 1\n");
    const long wrapped = static_cast<long>(screen.lineCount()) - 2;
    EXPECT_EQ(screen.lineText(wrapped), std::u16string(32, u'w'));
    sel.set({wrapped, 30}, {wrapped + 1, 3});
    EXPECT_EQ(U8(sel.text(screen)), "ww\nwww");
}

// ---- find ---------------------------------------------------------------------------------------

struct FindStep {
    const char16_t* text;
    bool down, fromStart, matchCase, wholeWord, wrap;
    long hit;  // -1: not found
};

// Runs the steps on one finder, as the dialog's presses follow one another.
void RunSteps(std::u16string_view document, const std::vector<FindStep>& steps, const char* name) {
    xTermFinder finder;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const FindStep& s = steps[i];
        xFindRequest r{s.text, s.down, s.fromStart, s.matchCase, s.wholeWord, s.wrap};
        std::size_t hit = 0;
        const bool found = finder.findInText(document, r, hit);
        EXPECT_EQ(found ? static_cast<long>(hit) : -1L, s.hit) << name << ", step " << i;
    }
}

TEST(Find, DirectionsWrapCaseWordsAndBothEnds) {
    //                   0         1         2
    //                   0123456789012345678901234
    const std::u16string doc = u"abc xABC abc\nab abcabc";
    const bool D = true, U = false, S = true, N = false;
    struct Table {
        const char* name;
        std::vector<FindStep> steps;
    } tables[] = {
        {"down from the start finds each hit once, then says so and starts again",
         {{u"abc", D, S, N, N, true, 0}, {u"abc", D, N, N, N, true, 5}, {u"abc", D, N, N, N, true, 9},
          {u"abc", D, N, N, N, true, 16}, {u"abc", D, N, N, N, true, 19}, {u"abc", D, N, N, N, true, -1},
          {u"abc", D, S, N, N, true, 0}}},
        {"a hit at the very end is found once, and without wrap nothing comes after it",
         {{u"abc", D, S, N, N, false, 0}, {u"cabc", D, N, N, N, false, 18}, {u"c", D, N, N, N, false, 21},
          {u"c", D, N, N, N, false, -1}, {u"c", D, N, N, N, false, -1}}},
        {"up from the end, down to the hit at position 0 and no further",
         {{u"abc", U, S, N, N, true, 19}, {u"abc", U, N, N, N, true, 16}, {u"abc", U, N, N, N, true, 9},
          {u"abc", U, N, N, N, true, 5}, {u"abc", U, N, N, N, true, 0}, {u"abc", U, N, N, N, true, -1}}},
        {"up without wrap never comes round after the hit at 0",
         {{u"abc", U, N, N, N, false, -1}, {u"a", U, S, N, N, false, 19}, {u"abc x", U, N, N, N, false, 0},
          {u"abc", U, N, N, N, false, -1}}},
        {"case respected",
         {{u"ABC", D, S, true, N, true, 5}, {u"ABC", D, N, true, N, true, -1}, {u"aBc", D, S, true, N, true, -1}}},
        {"whole words skip hits inside words",
         {{u"abc", D, S, N, true, true, 0}, {u"abc", D, N, N, true, true, 9}, {u"abc", D, N, N, true, true, -1},
          {u"ab", D, S, N, true, true, 13}}},
        {"a line break can be searched for",
         {{u"abc\nab", D, S, N, N, true, 9}}},
        {"nothing kept and no wrap: an empty range",
         {{u"abc", D, N, N, N, false, -1}, {u"abc", D, N, N, N, true, 0}}},
        {"a text longer than the document",
         {{u"abc xABC abc\nab abcabc!", D, S, N, N, true, -1}}},
    };
    for (const Table& t : tables) RunSteps(doc, t.steps, t.name);
    // An empty document finds nothing.
    RunSteps(u"", {{u"a", D, S, N, N, true, -1}, {u"a", U, S, N, N, true, -1}}, "empty document");
}

TEST(Find, HitsInTheCacheAreGivenAsDocumentPositions) {
    xTermScreen screen(Small(32, 10));
    std::vector<std::u16string> lines;
    for (int i = 0; i < 25; ++i) lines.push_back(i == 2 ? u"needle in the cache 中文" : u"hay " + ToDecimal(i));
    lines.push_back(u"Needle on screen");
    Fill(screen, lines);
    xTermFinder finder;
    xFindRequest r{u"needle", true, true, false, false, true};
    xFindHit hit = finder.findNext(screen, r);
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.from, (xTermPos{2, 0}));
    EXPECT_EQ(hit.to, (xTermPos{2, 6}));
    r.fromStart = false;
    hit = finder.findNext(screen, r);
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.from, (xTermPos{25, 0}));
    // A hit that ends at a line's end stops at that line's length.
    hit = finder.findNext(screen, {u"中文", true, true, false, false, true});
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.to, (xTermPos{2, screen.lineText(2).size()}));
}

}  // namespace
