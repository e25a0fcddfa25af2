// Selection of the display; see selection.h.
#include "terminal/selection.h"

#include <algorithm>

#include "terminal/screen.h"

namespace {

// Turns document positions into selected ranges and reads their text back. begin widens a position
// to its unit and keeps that as the anchor; extendTo widens the new position by the same unit and
// spans both, so dragging back across the anchor still keeps the anchor's own word or line. Ranges
// are half-open and ordered by line, then index. Reading the text clamps them to the lines the
// screen has at that moment.
enum class Kind { Blank, Word, Other };

Kind KindOf(char16_t c) {
    if (c == u' ' || c == u'\t') return Kind::Blank;
    if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c > 0x7F)
        return Kind::Word;
    return Kind::Other;
}

std::size_t LineLength(const xTermScreen& screen, long line) {
    if (line < 0 || static_cast<std::size_t>(line) >= screen.lineCount()) return 0;
    return screen.lineText(static_cast<std::size_t>(line)).size();
}

// The unit around `at`: [from, to).
void UnitAround(const xTermScreen& screen, xTermPos at, xSelectUnit unit, xTermPos& from, xTermPos& to) {
    from = to = at;
    if (unit == xSelectUnit::Character) return;
    if (unit == xSelectUnit::Line) {
        from.index = 0;
        // The whole line and its break: the next line's start.
        if (at.line + 1 < static_cast<long>(screen.lineCount())) {
            // Ending at index 0 of the next line takes no character from it, yet makes text() add
            // the break.
            to = {at.line + 1, 0};
        } else {
            to.index = LineLength(screen, at.line);
        }
        return;
    }
    // A line outside the document reads as empty, for which WordAt gives [0, 0).
    const std::u16string text =
        at.line >= 0 && static_cast<std::size_t>(at.line) < screen.lineCount() ? screen.lineText(at.line) : u"";
    std::size_t a = 0, b = 0;
    WordAt(text, at.index, a, b);
    from.index = a;
    to.index = b;
}

}  // namespace

std::size_t CharIndexAtColumn(std::u16string_view text, double column, int qualifier) {
    double start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int width = text[i] > qualifier ? 2 : 1;
        // The boundary flips at the middle of a character: with a double-width one first, column
        // 0.9 gives 0 and column 1.0 gives 1.
        if (column < start + width / 2.0) return i;
        start += width;
    }
    return text.size();
}

long ColumnOfIndex(std::u16string_view text, std::size_t index, int qualifier) {
    long column = 0;
    for (std::size_t i = 0; i < text.size() && i < index; ++i) column += text[i] > qualifier ? 2 : 1;
    // Positions past the end count one cell each: index 5 on three narrow characters gives column
    // 5.
    if (index > text.size()) column += static_cast<long>(index - text.size());
    return column;
}

void WordAt(std::u16string_view text, std::size_t index, std::size_t& from, std::size_t& to) {
    if (text.empty()) {
        from = to = 0;
        return;
    }
    // A position at or beyond the end takes the last character's word; the text is not empty here,
    // so the subtraction cannot wrap.
    if (index >= text.size()) index = text.size() - 1;
    const Kind kind = KindOf(text[index]);
    from = index;
    to = index + 1;
    if (kind == Kind::Other) return;
    while (from > 0 && KindOf(text[from - 1]) == kind) --from;
    while (to < text.size() && KindOf(text[to]) == kind) ++to;
}

void xTermSelection::begin(const xTermScreen& screen, xTermPos at, xSelectUnit unit) {
    unit_ = unit;
    UnitAround(screen, at, unit, anchorFrom_, anchorTo_);
    from_ = anchorFrom_;
    to_ = anchorTo_;
}

void xTermSelection::extendTo(const xTermScreen& screen, xTermPos at) {
    xTermPos a, b;
    UnitAround(screen, at, unit_, a, b);
    // With anchor word [4, 7) and the mouse in word [0, 3) of the same line, the result is [0, 7).
    from_ = std::min(anchorFrom_, a);
    to_ = std::max(anchorTo_, b);
}

void xTermSelection::set(xTermPos from, xTermPos to) {
    if (to < from) std::swap(from, to);
    unit_ = xSelectUnit::Character;
    // The anchor is the empty range at the earlier end, so a later extendTo grows from there by
    // character.
    anchorFrom_ = anchorTo_ = from;
    from_ = from;
    to_ = to;
}

void xTermSelection::clear() {
    anchorFrom_ = anchorTo_ = from_ = to_ = {};
    unit_ = xSelectUnit::Character;
}

void xTermSelection::collapseToEnd() {
    anchorFrom_ = anchorTo_ = from_ = to_;
    unit_ = xSelectUnit::Character;
}

bool xTermSelection::contains(long line, std::size_t index) const {
    const xTermPos p{line, index};
    return from_ <= p && p < to_;
}

void xTermSelection::linesDeleted(long lines) {
    if (lines <= 0) return;
    auto shift = [lines](xTermPos& p) {
        p.line -= lines;
        // A selection wholly inside the deleted lines has both ends land here and becomes empty.
        if (p.line < 0) p = {0, 0};
    };
    for (xTermPos* p : {&anchorFrom_, &anchorTo_, &from_, &to_}) shift(*p);
}

std::u16string xTermSelection::text(const xTermScreen& screen) const {
    std::u16string out;
    if (empty()) return out;
    const long count = static_cast<long>(screen.lineCount());
    for (long line = std::max(0L, from_.line); line <= to_.line && line < count; ++line) {
        const std::u16string text = screen.lineText(static_cast<std::size_t>(line));
        const std::size_t a = line == from_.line ? std::min(from_.index, text.size()) : 0;
        const std::size_t b = line == to_.line ? std::min(to_.index, text.size()) : text.size();
        if (b > a) out.append(text, a, b - a);
        // The break after the line is selected when the selection runs past its end.
        const bool pastEnd = line < to_.line || to_.index > text.size();
        // The document's last line has no break to give, even when the selection runs past its
        // end.
        if (pastEnd && line + 1 < count) out += u'\n';
    }
    return out;
}
