// The screen's editing operations: writing text, erasing, cursor movement, scrolling and attributes.
// See screen.h for the model and screen_lines.h for the line storage.
#include "terminal/screen.h"

#include <algorithm>

#include "terminal/screen_lines.h"

// ---- Writing -----------------------------------------------------------------------------------

void xTermScreen::padCursorLine() {
    LiveLine& line = editCursorLine();
    std::size_t k = line.index(cx_, settings_.doubleByteQualifier).first;
    std::size_t len = line.text.size();
    if (len >= k) return;
    // One blank more than the gap is added so that a character exists at the cursor itself: with k
    // = 5 and len = 2 four blanks are appended and the line ends up 6 long. A cursor exactly at
    // the end (len == k) needs none.
    std::u16string spaces(k - len + 1, u' ');
    line.replace(len, len, spaces, paddingAttr());
    offer(spaces);
}

// The overwrite rule, for a text of width w at the cursor (the cursor line is padded).
void xTermScreen::overwrite(LiveLine& line, std::u16string_view text, long w) {
    const int q = settings_.doubleByteQualifier;
    // Reverse is resolved here, so the cells store the colours already exchanged, and a later
    // change of the reverse state does not alter them.
    const Attr a = packed(currentAttr());
    std::size_t len = line.text.size();
    long lineWidth = line.width(q);
    auto [k, prefix] = line.index(cx_, q);
    if (k > len) k = len;
    if (cx_ + w >= lineWidth) {
        // The text covers the rest of the line, so everything from k on is replaced and no
        // character boundary at the far end matters.
        line.replace(k, len, text, a);
    } else if (lineWidth == long(len)) {
        // When the width equals the character count every character is one cell wide, so w cells
        // are w characters. The count comes from w, not from text.size(): one double-width
        // character replaces two narrow ones.
        line.replace(k, k + std::size_t(w), text, a);
    } else {
        // Mixed widths: walk from k until w cells are covered. With "a", a double-width character
        // and "b" on the line, two cells written at column 0 make p go 0, 1, 3. That passes the
        // target 2, so one blank is added after the text and "b" stays in column 3.
        long target = cx_ + w, p = prefix;
        std::size_t j = k;
        while (j < len && p < target) p += Width(line.text[j++], q);
        if (p > target) {
            std::u16string padded(text);
            padded.push_back(u' ');  // the end would cut a double-width character in half
            line.replace(k, j, padded, a);
        } else {
            line.replace(k, j, text, a);
        }
    }
}

// Carries out a wrap that was left pending when cx_ reached the margin. Clearing the in-region
// flag first makes moveRow scroll the whole screen instead of the region.
void xTermScreen::wrapDown() {
    inRegion_ = false;
    moveRow(long(cy_) + 1);
    cx_ = 0;
    rememberedColumn_ = -1;
}

// Tries a plain append first and otherwise works piece by piece, each piece ending at the margin.
// With 80 columns, the cursor at 78 and "abcd", the first pass writes "ab" and leaves cx_ = 80;
// the second wraps and writes "cd" from column 0. Nothing wraps after the last piece, so a full
// line keeps its cursor at the margin.
void xTermScreen::writeText(std::u16string_view text) {
    if (text.empty()) return;
    const int q = settings_.doubleByteQualifier;
    const int cols = this->cols();
    {
        // The common case: the cursor stands at the end of its line and the text fits before the
        // margin (or the hard edge without local wrap): no padding, no wrap, the text is appended.
        LiveLine& line = editCursorLine();
        if (cx_ == line.width(q)) {
            long w = WidthOf(text, q);
            // Strictly less than cols: text that reaches the margin, and any text arriving with a
            // wrap pending, goes to the loop below.
            if (settings_.localWrap ? cx_ + w < cols : cx_ + w <= kMaxColumn) {
                offer(text);
                line.append(text, w, packed(currentAttr()));
                cx_ += int(w);
                return;
            }
        }
    }
    bool offered = false;
    std::size_t pos = 0;
    const std::size_t size = text.size();
    while (pos < size) {
        // Padding precedes the wrap because it belongs to the line being left. After a wrap cx_ is
        // 0 and the new line needs none.
        padCursorLine();
        if (settings_.localWrap && cx_ >= cols) wrapDown();
        if (!offered) {
            offer(text);  // after the padding and a wrap, which both come first on the screen
            offered = true;
        }
        // Fetched anew on each pass, because a wrap makes another line the cursor line.
        LiveLine& line = editCursorLine();
        if (settings_.localWrap) {
            // The shortest prefix that reaches the margin, or the whole rest.
            long need = cols - cx_, pw = 0;
            const std::size_t i = pos + PrefixReaching(text.substr(pos), need, q, pw);
            std::u16string_view piece = text.substr(pos, i - pos);
            if (pw > need) {  // a double-width character straddles the margin and stays on this line
                // The character's second cell lies outside the margin, so the width passed is pw -
                // 1, which equals need. With 80 columns and the cursor at 79, need is 1 and pw is
                // 2; cx_ becomes 80, not 81, and the next character wraps.
                overwrite(line, piece, pw - 1);
                cx_ = cols;
            } else {
                overwrite(line, piece, pw);
                setCx(long(cx_) + pw);
            }
            pos = i;
        } else {
            long room = long(kMaxColumn) - cx_, pw = 0;
            std::size_t i = pos;
            while (i < size) {
                int w = Width(text[i], q);
                // A double-width character with only one cell left ends the piece. It and
                // everything after it are dropped, even if a later narrow character would fit.
                if (pw + w > room) break;
                pw += w;
                ++i;
            }
            if (i > pos) {
                overwrite(line, text.substr(pos, i - pos), pw);
                setCx(long(cx_) + pw);
            }
            break;
        }
    }
}

// The copies take the current attributes, not those of the character being repeated. The cursor
// line is not padded: when the cursor is at column 0 or stands beyond the text there is no
// character to repeat, and nothing happens.
void xTermScreen::repeatPrecedingCharacter(int n) {
    n = std::clamp(n, 1, kMaxColumn);
    LiveLine& line = editCursorLine();
    std::size_t k = line.index(cx_, settings_.doubleByteQualifier).first;
    if (k == 0 || k - 1 >= line.text.size()) return;
    char16_t c = line.text[k - 1];
    int w = cellWidth(c);
    // The limit is in cells, so it is divided by the width: from column 0 a double-width character
    // can be repeated at most 4096 times.
    long count = std::min<long>(n, (long(kMaxColumn) - cx_) / w);
    if (count <= 0) return;
    std::u16string repeated(std::size_t(count), c);
    offer(repeated);
    overwrite(line, repeated, count * w);
    setCx(long(cx_) + count * w);
}

void xTermScreen::insertBlanks(int n) {
    n = std::clamp(n, 1, kMaxColumn);
    padCursorLine();
    LiveLine& line = editCursorLine();
    std::size_t k = line.index(cx_, settings_.doubleByteQualifier).first;
    if (k > line.text.size()) k = line.text.size();
    std::u16string spaces(std::size_t(n), u' ');
    offer(spaces);
    // An empty range at k makes this an insertion. The cursor stays, and text pushed past cols
    // remains in the line; only the cut at kMaxColumn, counted in characters, shortens it.
    line.replace(k, k, spaces, packed(currentAttr()));
    line.truncate(std::size_t(kMaxColumn));
}

void xTermScreen::eraseCells(int n) {
    n = std::clamp(n, 1, kMaxColumn);
    padCursorLine();
    LiveLine& line = editCursorLine();
    long count = std::min<long>(n, long(kMaxColumn) - cx_);
    if (count > 0) {
        std::u16string spaces(std::size_t(count), u' ');
        offer(spaces);
        // Erasing is writing blanks in the current attributes, so the erased cells take the
        // current background. The cursor does not move.
        overwrite(line, spaces, count);
    }
    // The next applyRememberedColumn goes back to the last addressed column; if that is -1, it
    // leaves the cursor alone.
    rememberedColumn_ = lastAddressedColumn_;
}

void xTermScreen::deleteCells(int n) {
    n = std::clamp(n, 1, kMaxColumn);
    const int q = settings_.doubleByteQualifier;
    LiveLine& line = editCursorLine();
    std::size_t len = line.text.size();
    long lineWidth = line.width(q);
    auto [k, prefix] = line.index(cx_, q);
    if (k >= len) return;
    if (cx_ + n >= lineWidth) {
        // Nothing remains to the right of the deleted cells, so the line just gets shorter; no
        // blanks are added at its end.
        line.truncate(k);
    } else if (lineWidth == long(len)) {
        line.replace(k, k + std::size_t(n), {}, Attr{});
    } else {
        // A double-width character that is only partly inside the span is deleted whole, without
        // the filling blank that overwrite adds. Deleting 1 cell at the start of such a character
        // moves the rest left by 2.
        long target = long(cx_) + n, p = prefix;
        std::size_t j = k;
        while (j < len && p < target) p += Width(line.text[j++], q);
        line.replace(k, j, {}, Attr{});
    }
}

void xTermScreen::eraseInLine(int mode) {
    if (mode == 2) {
        store_->setEmpty(cursorLine());
        return;
    }
    if (mode != 0 && mode != 1) return;
    padCursorLine();
    LiveLine& line = editCursorLine();
    std::size_t k = line.index(cx_, settings_.doubleByteQualifier).first;
    std::size_t len = line.text.size();
    if (mode == 0) {
        line.truncate(k);
        // The comparison uses currentAttr, so reverse counts too: with the default colours
        // exchanged, the blanks are written as well. With 80 columns and the cursor at 70, ten
        // blanks are added; with the default background the line simply ends at the cursor.
        if (currentAttr().bg != defaultBg_ && cx_ < cols()) {
            // A coloured background reaches the right margin.
            std::u16string spaces(std::size_t(cols() - cx_), u' ');
            offer(spaces);
            line.replace(line.text.size(), line.text.size(), spaces, packed(currentAttr()));
        }
    } else if (k > 0) {
        std::u16string spaces(k + 1, u' ');
        offer(spaces);
        // The erased part includes the cursor's own character. If the line ends right at the
        // cursor, k characters are replaced by k + 1 blanks and the line grows by one.
        line.replace(0, std::min(k + 1, len), spaces, packed(currentAttr()));
    }
}

void xTermScreen::eraseInDisplay(int mode) {
    const long rows = this->rows();
    if (mode == 0) {
        std::size_t c = cursorLine();
        long last = lastIndex();
        // Screen row r has the index last - rows + r. With last = 99 and 24 rows, a region ending
        // at row 10 ends at index 85. The flag is used as the last movement left it; the region is
        // not evaluated again here.
        long bottom = inRegion_ ? last - rows + effectiveBottom() : last;
        LiveLine& line = store_->edit(c);
        line.truncate(line.index(cx_, settings_.doubleByteQualifier).first);
        // Lines are emptied, not removed, so the line count and with it the position of the screen
        // in the document stay the same.
        for (long i = long(c) + 1; i <= bottom; ++i) store_->setEmpty(std::size_t(i));
    } else if (mode == 1) {
        std::size_t c = cursorLine();
        long last = lastIndex();
        long top = std::max(0L, inRegion_ ? last - rows + effectiveTop() : last - rows + 1);
        for (long i = top; i < long(c); ++i) store_->setEmpty(std::size_t(i));
        LiveLine& line = store_->edit(c);
        std::size_t k = line.index(cx_, settings_.doubleByteQualifier).first;
        std::size_t cut = std::min(k, line.text.size());
        if (cut > 0) line.replace(0, cut, {}, Attr{});
    } else {
        int sx = cx_, sy = cy_;
        // Going to row 1 also clears the in-region flag, so the nested call erases down to the
        // last line even when a region is set. Only cx_ and cy_ are put back afterwards: the
        // remembered column stays -1 and the last addressed column 0.
        cursorPosition(1, 1);
        eraseInDisplay(0);
        cx_ = sx;
        cy_ = sy;
    }
}

void xTermScreen::appendMessage(std::u16string_view text) {
    offer(text);
    const Attr a{defaultFg_, defaultBg_};
    std::size_t pos = 0;
    while (true) {
        std::size_t nl = text.find(u'\n', pos);
        std::u16string piece(text.substr(pos, nl == std::u16string_view::npos ? std::u16string_view::npos : nl - pos));
        std::erase(piece, u'\r');
        // The last line is looked up again for each piece, since every "\n" adds one. Text ending
        // in "\n" leaves an empty last line, on which the next message starts.
        LiveLine& line = store_->edit(store_->size() - 1);
        line.replace(line.text.size(), line.text.size(), piece, a);
        if (nl == std::u16string_view::npos) break;
        store_->insertEmpty(store_->size(), 1);
        pos = nl + 1;
    }
}

void xTermScreen::clearAll() {
    store_->reset();
    discardRealTime();
    if (observer_) observer_->documentCleared();
}

void xTermScreen::resetWithRule() {
    std::size_t at = store_->size();
    // The rule becomes the newest line above the screen. With 10 lines and 24 rows it gets index
    // 10, the last index becomes 34 and the screen covers 11 to 34.
    store_->insertEmpty(at, 1 + std::size_t(rows()));
    std::u16string rule(std::size_t(cols()), u'-');
    offer(rule);
    store_->edit(at).replace(0, 0, rule, packed(currentAttr()));
    cursorPosition(1, 1);
}

bool xTermScreen::trimCache() {
    long limit = settings_.cacheLimit;
    long count = long(store_->size());
    // Trimming is done in large steps, not line by line: with a limit of 1000, 2000 lines are left
    // alone, while 2001 lose 1001. The cursor needs no correction because its row is counted from
    // the last line.
    if (count - limit <= limit) return false;
    store_->erase(0, std::size_t(count - limit));
    return true;
}

// ---- Cursor movement ---------------------------------------------------------------------------

void xTermScreen::tab() { setCx(long(cx_) + 8 - cx_ % 8); }

void xTermScreen::moveColumn(int n) { setCx(long(cx_) + n); }

void xTermScreen::setColumn(int c) {
    // A pending wrap is carried out before the move, so the column applies to the next row.
    // carriageReturn, in contrast, drops the wrap and stays on its row.
    if (settings_.localWrap && cx_ >= cols()) wrapDown();
    setCx(c);
}

void xTermScreen::applyRememberedColumn() {
    if (rememberedColumn_ != -1) setCx(rememberedColumn_);
}

void xTermScreen::restoreCursor() {
    inRegion_ = false;
    cx_ = savedCx_;
    // The row count may have changed since the save, so the offset is brought back onto the
    // screen: with 24 rows it lies between -23 and 0.
    cy_ = std::clamp(savedCy_, 1 - rows(), 0);
}

void xTermScreen::setRegion(int top, int bottom) {
    // Only the margins are stored; the cursor and the in-region flag stay as they are until a
    // later operation evaluates the region.
    top_ = top > 1 ? top : 0;
    bottom_ = (bottom >= 1 && bottom < rows()) ? bottom : 0;
}

void xTermScreen::lineFeed() {
    evaluateRegion();
    moveRow(long(cy_) + 1);
}

void xTermScreen::reverseIndex() {
    evaluateRegion();
    moveRow(long(cy_) - 1);
}

void xTermScreen::moveRowTo(int a) {
    inRegion_ = false;
    moveRow(a);
}

void xTermScreen::cursorPosition(int row, int column) {
    row = std::max(row, 1);
    // Offset 0 stands for the last row or anything beyond it; moveRow then turns it into the
    // region's bottom row if there is one.
    moveRowTo(row < rows() ? row - rows() : 0);
    if (column > 0) setCx(long(column) - 1);
    rememberedColumn_ = -1;
    lastAddressedColumn_ = std::clamp(column - 1, -1, int(kMaxColumn));
}

// Vertical movement to offset a from the last line, scrolling the region (when the in-region flag
// is set) or the screen when the target lies outside it.
void xTermScreen::moveRow(long a) {
    a = std::clamp<long>(a, -1000000, 1000000);
    const int oldCy = cy_;
    const long rows = this->rows();
    const long top = effectiveTop(), bottomRow = effectiveBottom();
    // Lines for the target and for the cursor's own row are made to exist.
    ensureLastIndexAtLeast(std::max(-a, long(-cy_)));
    long last = lastIndex();
    long bottom = inRegion_ ? last - rows + bottomRow : last;
    if (bottom < 0) {
        // Happens when a region ends above the last row and the document is still short: with last
        // = 0, 24 rows and a region bottom of 20, bottom is -4, so four lines are added and it
        // becomes 0.
        store_->insertEmpty(store_->size(), std::size_t(-bottom));
        last = lastIndex();
        bottom = 0;
    }
    long t = last + a;
    if (t > bottom) {
        long n = t - bottom;
        // Example for a region of rows 5 to 20 of 24 with last = 99: a line feed on row 20 has a =
        // -3, so t = 96, bottom = 95 and n = 1. A line enters at 96, and deleteAtRegionTop then
        // removes index 80, the old row 5. The document keeps its length and the rows below the
        // region stay in place.
        store_->insertEmpty(std::size_t(bottom + 1), std::size_t(n));
        // With a > 0 the document just grows, and the lines leaving at the top of the screen
        // become display cache.
        if (a <= 0) deleteAtRegionTop(n);
        cy_ = int(bottomRow - rows);
    } else {
        long topIndex = inRegion_ ? last - rows + top : last - rows + 1;
        if (t < topIndex) {
            // Scroll down: empty lines enter at the top, as many leave at the bottom. More than the
            // height of the scrolled part has the same effect as that height.
            long n = std::min(topIndex - t, bottom - topIndex + 1);
            // Removing first and inserting second restores the length, so last and the rows below
            // the region are unchanged. topIndex is above 0 here because t is at least 0.
            store_->erase(std::size_t(bottom - n + 1), std::size_t(n));
            store_->insertEmpty(std::size_t(topIndex), std::size_t(n));
            cy_ = int((inRegion_ ? top : 1) - rows);
        } else {
            // Offset 0 ends on the effective bottom row: with 24 rows and a region bottom of 20,
            // cy_ becomes -4.
            cy_ = a < 0 ? int(a) : int(bottomRow - rows);
        }
    }
    // The test of a covers a line feed on the last row: cy_ stays 0, yet the cursor is on a new
    // line.
    if (cy_ != oldCy || a > 0) discardRealTime();
}

// Removes n lines that an insertion below the region has just pushed above its top line. Below a
// top margin they simply go; at the screen top they leave a single "~" line in the display cache.
void xTermScreen::deleteAtRegionTop(long n) {
    const long rows = this->rows();
    long last = lastIndex();
    long top = inRegion_ ? effectiveTop() : 1;
    if (top > 1) {
        long start = last - rows + top - n;
        if (start < 0) {
            // Fewer than n lines exist above the region's top, so n shrinks by the missing number.
            n += start;
            start = 0;
        }
        if (n > 0) store_->erase(std::size_t(start), std::size_t(n));
        return;
    }
    long screenTop = last - rows + 1;
    long above = std::max(0L, screenTop);
    // The cache is shorter than the number of lines to remove: all of it goes, and no "~" is left.
    if (above < n) {
        store_->erase(0, std::size_t(above));
        return;
    }
    long s = screenTop - n;
    store_->erase(std::size_t(s), std::size_t(n));
    // Repeated scrolls share one marker. The first adds a "~" line, so the document grows by one;
    // the next finds it just above the removed lines and adds nothing.
    if (s > 0 && store_->isTilde(std::size_t(s - 1))) return;
    store_->insertEmpty(std::size_t(s), 1);
    store_->edit(std::size_t(s)).replace(0, 0, u"~", Attr{defaultFg_, defaultBg_});
}

// The rows a scroll acts on (the region when the cursor is in it, else the screen) and the line
// count it moves, clamped to their height; false when the span is empty.
bool xTermScreen::scrollSpan(int n, long& top, long& bottomRow, long& count) {
    evaluateRegion();
    // Called for its effect, not its result: the cursor's line must exist before indexes are
    // worked out from the last line.
    cursorLine();
    top = inRegion_ ? effectiveTop() : 1;
    bottomRow = inRegion_ ? effectiveBottom() : rows();
    const long height = bottomRow - top + 1;
    // setRegion accepts a top below the bottom row, and such a region has no height to scroll.
    if (height < 1) return false;
    count = std::clamp<long>(n, 1, height);
    return true;
}

void xTermScreen::scrollUp(int n) {
    long top, bottomRow, count;
    if (!scrollSpan(n, top, bottomRow, count)) return;
    const long rows = this->rows();
    ensureLastIndexAtLeast(rows - bottomRow);
    long bottom = lastIndex() - rows + bottomRow;
    // The insertion must come first, because deleteAtRegionTop expects the surplus lines to be
    // already pushed above the top row.
    store_->insertEmpty(std::size_t(bottom + 1), std::size_t(count));
    deleteAtRegionTop(count);
}

void xTermScreen::scrollDown(int n) {
    long top, bottomRow, count;
    if (!scrollSpan(n, top, bottomRow, count)) return;
    const long rows = this->rows();
    ensureLastIndexAtLeast(rows - top);
    long last = lastIndex();
    // The old value of last serves both calls, since the lines removed here lie at or below the
    // place of insertion. With last = 99, 24 rows and count = 2, indexes 98 and 99 go and two
    // lines enter at 76.
    store_->erase(std::size_t(last - rows + bottomRow - count + 1), std::size_t(count));
    store_->insertEmpty(std::size_t(last - rows + top), std::size_t(count));
}

void xTermScreen::insertLines(int n) {
    evaluateRegion();
    long c = long(cursorLine());
    long last = lastIndex();
    long bottom = inRegion_ ? last - rows() + effectiveBottom() : last;
    if (c > bottom) return;
    // At most the lines from the cursor to the bottom are affected: with c = 90 and bottom = 95, a
    // request for 10 becomes 6. What is pushed out at the bottom is lost and does not enter the
    // cache.
    long count = std::clamp<long>(n, 1, bottom - c + 1);
    store_->erase(std::size_t(bottom - count + 1), std::size_t(count));
    store_->insertEmpty(std::size_t(c), std::size_t(count));
}

void xTermScreen::deleteLines(int n) {
    evaluateRegion();
    if (store_->size() == 1) return;
    long c = long(cursorLine());
    long last = lastIndex();
    long bottom = inRegion_ ? last - rows() + effectiveBottom() : last;
    if (c > bottom) return;
    long count = std::clamp<long>(n, 1, bottom - c + 1);
    store_->erase(std::size_t(c), std::size_t(count));
    store_->insertEmpty(std::size_t(bottom - count + 1), std::size_t(count));
}

// ---- Attributes --------------------------------------------------------------------------------

void xTermScreen::resetAttributes() {
    attr_.underline = false;
    attr_.fg = defaultFg_;
    attr_.bg = defaultBg_;
    reverse_ = false;
}

bool xTermScreen::ansiColour(int n, std::uint32_t& rgb) const {
    // The range test must precede the table access. On false, rgb keeps the caller's value.
    if (!settings_.ansiColoursEnabled || n < 0 || n > 15 || ansiRgb_[n] < 0) return false;
    rgb = std::uint32_t(ansiRgb_[n]);
    return true;
}

std::uint32_t xTermScreen::paletteColour(int index) {
    static constexpr std::uint32_t base[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                               0x008080, 0xc0c0c0, 0x808080, 0xff0000, 0x00ff00, 0xffff00,
                                               0x0000ff, 0xff00ff, 0x00ffff, 0xffffff};
    static constexpr std::uint32_t level[6] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
    if (index < 0 || index > 255) return 0;
    if (index < 16) return base[index];
    if (index < 232) {
        int i = index - 16;
        // Three base-6 digits select red, green and blue. Index 110 gives i = 94, digits 2, 3 and
        // 4, and so 0x87afd7.
        return (level[i / 36] << 16) | (level[(i / 6) % 6] << 8) | level[i % 6];
    }
    // A grey ramp in steps of 10, from 0x08 at index 232 to 0xee at 255.
    std::uint32_t g = 0x08 + 10 * std::uint32_t(index - 232);
    return (g << 16) | (g << 8) | g;
}
