// The selection of a session window's display, and what can be read from it.
//
// A position in the document is a line index (display cache and screen together, 0 = the oldest
// line) and a character index within that line's text; a character index equal to the line's
// length stands after its last character, and a selection that runs past it takes the line break.
// The display maps a cell column to a character index with CharIndexAtColumn, so a double-width
// character is selected whole or not at all.
//
// The selection grows from an anchor to the mouse by character, by word (double click) or by line
// (triple click). Its text has the characters as the document keeps them, one per double-width
// character, and "\n" between lines; a line break is taken only when the selection runs past the
// line's end.
//
// Reading text needs the screen; the caller holds the screen lock. Everything runs on the
// user-interface thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class xTermScreen;

struct xTermPos {
    long line = 0;
    std::size_t index = 0;
    auto operator<=>(const xTermPos&) const = default;
};

enum class xSelectUnit { Character, Word, Line };

class xTermSelection {
public:
    // Starts a selection at `at` (empty for characters; the word or the line around `at` for the
    // other units). The screen gives the line texts.
    void begin(const xTermScreen& screen, xTermPos at, xSelectUnit unit);
    // The mouse is at `at` now: the selection runs from the anchor (or the anchor's word or line)
    // to `at` (or to the end of its word or line).
    void extendTo(const xTermScreen& screen, xTermPos at);
    // Selects [from, to) directly (a find hit).
    void set(xTermPos from, xTermPos to);
    void clear();
    // Nothing selected any more; the later end stays as the anchor for the next selection.
    void collapseToEnd();

    bool empty() const { return from_ == to_; }
    xTermPos from() const { return from_; }
    xTermPos to() const { return to_; }
    // Whether character `index` of `line` is selected; index == the line's length stands for the
    // line break.
    bool contains(long line, std::size_t index) const;
    // The selection is moved up by `lines` (the oldest lines were deleted); what was deleted
    // leaves the selection.
    void linesDeleted(long lines);

    // The selected text ("\n" between lines).
    std::u16string text(const xTermScreen& screen) const;

private:
    xTermPos anchorFrom_, anchorTo_;  // the unit around the anchor
    xTermPos from_, to_;              // from_ <= to_
    xSelectUnit unit_ = xSelectUnit::Character;
};

// Character index of the boundary nearest to cell column `column` (columns may be fractional:
// 2.6 means six tenths into the third cell) in a line's text, with characters above `qualifier`
// two cells wide. Beyond the text it gives the text's length.
std::size_t CharIndexAtColumn(std::u16string_view text, double column, int qualifier);
// Cell column at which character `index` starts.
long ColumnOfIndex(std::u16string_view text, std::size_t index, int qualifier);
// The word around character `index`: letters, digits, "_" and characters above 0x7F form words;
// blanks form runs of their own; any other character is a word of one. [from, to).
void WordAt(std::u16string_view text, std::size_t index, std::size_t& from, std::size_t& to);
