// The screen document of a session window.
//
// xTermScreen holds everything the host has drawn: a growing list of text lines whose last `rows`
// lines are the visible screen and whose earlier lines are the display cache (scrollback), the
// cursor, the saved cursor, the scroll region and the current attributes. It is not a grid of
// cells: a line is as long as what was written into it, erasing shortens or empties lines, and
// cells exist only where characters were written or padding was needed to reach the cursor.
// Columns are counted in cells; a character (one 16-bit code unit) is two cells wide when its code
// is greater than the double-byte qualifier Q, otherwise one.
//
// The screen only edits: the parser (parser.h) decides which operation to call, the character path
// decodes text and calls writeText, the view reads lines and their attribute runs. Everything is
// single-threaded; the session window serialises access with the screen's lock (ScreenLock), held by
// the receive path for a whole chunk and only tried by user-side work.
//
// Storage: each line is kept as one compact block: its text in 8 bits when every character fits,
// otherwise 16, and its attributes as runs of equal attributes or, for a line whose colour changes
// at almost every character, as a small palette with an index per character. A line being edited
// is unpacked into an editable form, and the most recently edited lines stay unpacked (about a
// screen's worth) until others push them out, so writing at the end of the cursor line costs no more
// than appending to a string, and a program that redraws its rows one after another edits them in
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/term_settings.h"

// Attributes of a character: 24-bit colours 0xRRGGBB and the underline flag.
struct xTermAttr {
    std::uint32_t fg = 0xFFFFFF;
    std::uint32_t bg = 0;
    bool underline = false;
    bool operator==(const xTermAttr&) const = default;
};

// Characters [start, start + length) of a line share attr.
struct xTermAttrRun {
    std::size_t start = 0;
    std::size_t length = 0;
    xTermAttr attr;
    bool operator==(const xTermAttrRun&) const = default;
};

// The per-screen lock. The receive path holds it for a whole chunk and the connection thread while
// it opens a connection; user-side work takes it with try_lock only and skips or retries when busy.
// Usable with std::lock_guard / std::unique_lock.
class ScreenLock {
public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Notifications a session window may take from its screen; both default to nothing.
class xTermScreenObserver {
public:
    virtual ~xTermScreenObserver() = default;
    // Real-time line triggering (only while settings().realTimeTriggers is on): the text written to
    // the cursor line so far, after every piece written (text, padding, blanks, messages). The
    // buffer is emptied when the cursor moves to another line.
    virtual void realTimeLine(const std::u16string& text) { (void)text; }
    // The same with the count of characters that are new at the end of `text` (the buffer keeps
    // at most a few KiB of the line's end).
    virtual void realTimeText(const std::u16string& text, std::size_t added) {
        (void)added;
        realTimeLine(text);
    }
    // Whether anyone listens to real-time lines now; while not, the screen keeps no line buffer.
    virtual bool wantsRealTime() { return true; }
    // clearAll emptied the document: the trigger line memory starts again.
    virtual void documentCleared() {}
};

class xTermScreen {
public:
    explicit xTermScreen(const xTermSettings& settings = {});
    ~xTermScreen();
    xTermScreen(const xTermScreen&) = delete;
    xTermScreen& operator=(const xTermScreen&) = delete;

    // ---- Settings and session ------------------------------------------------------------------
    // Stores a new copy of the options. Size and cache limit are clamped to their ranges (the size
    // change acts as resize); Q, local wrap, the ANSI table and switch, the real-time switch and the
    // default colours take effect at once, but the current colours change only at initSession.
    void applySettings(const xTermSettings& settings);
    const xTermSettings& settings() const { return settings_; }
    void setObserver(xTermScreenObserver* observer) { observer_ = observer; }
    ScreenLock& lock() { return lock_; }

    // Session start: the default colours become the current colours (underline off), the scroll
    // region is cleared, the cursor goes to column 0 of the last line, the remembered column
    // becomes -1. The lines are kept.
    void initSession();
    // Every character of the document, cache included, takes the default colours (underline kept).
    void recolourDocument();

    // ---- Operations ----------------------------------------------------------------------------
    // Overwrites cells at the cursor with the text in the current attributes, wrapping at the right
    // margin when local wrap is on. A text that ends exactly at the margin leaves cx = cols; the wrap
    // happens when the next character arrives.
    void writeText(std::u16string_view text);
    void carriageReturn() { cx_ = 0; }
    void backspace() { if (cx_ > 0) --cx_; }
    void tab();
    // Cursor one row down / up, scrolling the region (or the screen) as needed.
    void lineFeed();
    void reverseIndex();
    // Cursor to the row offset a from the last line (0 = last line), scrolling when the target lies
    // outside the screen; the scroll region is not used (as for every vertical move other than line
    // feed and reverse index).
    void moveRowTo(int a);
    // Absolute addressing, 1-based. A row at or beyond the last one lands on the last row, or on
    // the region's bottom row when a region is set. column 0 keeps the column.
    void cursorPosition(int row, int column);
    // cx = c, after wrapping first when local wrap is on and the cursor stands at or past the margin.
    void setColumn(int c);
    // cx = max(0, cx + n).
    void moveColumn(int n);
    void scrollUp(int n);
    void scrollDown(int n);
    void insertLines(int n);
    void deleteLines(int n);
    void insertBlanks(int n);
    void deleteCells(int n);
    void eraseCells(int n);
    // 0: cursor to end of line, 1: start of line to cursor, 2: whole line.
    void eraseInLine(int mode);
    // 0: cursor to end of the region (or screen), 1: its start to the cursor, other: whole screen.
    void eraseInDisplay(int mode);
    // The character just before the cursor, written n times at the cursor (no wrap).
    void repeatPrecedingCharacter(int n);
    void saveCursor() { savedCx_ = cx_; savedCy_ = cy_; }
    void restoreCursor();
    // Stores top only when > 1 and bottom only when < rows (otherwise 0: the screen edge).
    void setRegion(int top, int bottom);
    // Text at the very end of the document in the default colours; "\n" starts a new line. The
    // cursor keeps its offset from the last line.
    void appendMessage(std::u16string_view text);
    // The document becomes one empty line.
    void clearAll();
    // The full-reset effect: a line of cols "-" and rows empty lines are added, cursor to row 1.
    void resetWithRule();
    // New size, clamped; lines are not re-wrapped, the cursor keeps its offset from the last line.
    void resize(int cols, int rows);
    // When the document holds more than twice the cache limit L, the oldest lines are deleted so
    // that exactly L remain. Returns whether lines were deleted.
    bool trimCache();
    // Pads the cursor line up to the cursor (done before writing, erasing and inserting, and by the
    // view before it shows the cursor).
    void padCursorLine();
    // How many of the most recently edited lines are kept unpacked at most; 0 (the default) keeps
    // the screen's rows and a few more. Only speed and memory depend on it.
    void setEditableLineLimit(int lines);

    // ---- Attributes ----------------------------------------------------------------------------
    // The current attributes are a foreground, a background, the underline flag and the reverse
    // state. Characters are written in currentAttr(): the two colours exchanged while reverse is
    // on, so a cell always holds the colours it is drawn in.
    xTermAttr currentAttr() const {
        return reverse_ ? xTermAttr{attr_.bg, attr_.fg, attr_.underline} : attr_;
    }
    std::uint32_t defaultForeground() const { return defaultFg_; }
    std::uint32_t defaultBackground() const { return defaultBg_; }
    // Underline and reverse off, both colours back to the defaults.
    void resetAttributes();
    // The colours as selected, before reverse applies: a foreground chosen while reverse is on
    // shows as the background of what follows.
    void setForeground(std::uint32_t rgb) { attr_.fg = rgb & 0xFFFFFF; }
    void setBackground(std::uint32_t rgb) { attr_.bg = rgb & 0xFFFFFF; }
    void setUnderline(bool on) { attr_.underline = on; }
    // Reverse is a state, not an exchange: switching it on twice leaves it on.
    void setReverse(bool on) { reverse_ = on; }
    bool reverse() const { return reverse_; }
    // ANSI colour An (n = 0..15) when the table is switched on and has that entry.
    bool ansiColour(int n, std::uint32_t& rgb) const;
    // The fixed 256-colour palette; index outside 0..255 gives black.
    static std::uint32_t paletteColour(int index);

    // Remembered column (-1 or a column cursor-up/-down restore) and the last addressed column.
    int rememberedColumn() const { return rememberedColumn_; }
    void setRememberedColumn(int c) { rememberedColumn_ = c; }
    // cx = remembered column when it is not -1.
    void applyRememberedColumn();
    int lastAddressedColumn() const { return lastAddressedColumn_; }

    // ---- Reading -------------------------------------------------------------------------------
    std::size_t lineCount() const;
    // Text of a line (empty for an index outside the document).
    std::u16string lineText(std::size_t index) const;
    // Attribute runs of a line, covering it from 0 to its length; none for an empty line.
    std::vector<xTermAttrRun> lineRuns(std::size_t index) const;
    // Index of screen row r (1-based); negative when the document is shorter than the screen.
    long screenLineIndex(int row) const;
    // Cursor line index (negative when the document is shorter than the cursor's offset) and text.
    long cursorLineIndex() const;
    std::u16string cursorLineText() const;
    // Character index of the cursor column in the cursor line.
    std::size_t cursorCharIndex() const;
    // Cell width of a character and of a text under the current Q.
    int cellWidth(char16_t c) const { return c > settings_.doubleByteQualifier ? 2 : 1; }
    long textWidth(std::u16string_view text) const;

    int cx() const { return cx_; }
    int cy() const { return cy_; }
    int cursorRow() const { return rows() + cy_; }
    int savedCx() const { return savedCx_; }
    int savedCy() const { return savedCy_; }
    int cols() const { return settings_.cols; }
    int rows() const { return settings_.rows; }
    int regionTop() const { return top_; }
    int regionBottom() const { return bottom_; }
    bool inRegion() const { return inRegion_; }

    // The cursor never goes further right than this many cells, and text and blanks are not put
    // beyond it, so no sequence can make a line grow without bound.
    static constexpr int kMaxColumn = 8192;

    struct Attr;
    struct Run;
    struct LiveLine;
    struct EditSlot;
    class PackedLine;
    class Store;

private:
    int effectiveTop() const;
    int effectiveBottom() const;
    void evaluateRegion();
    bool scrollSpan(int n, long& top, long& bottomRow, long& count);
    long lastIndex() const;
    void ensureLastIndexAtLeast(long needed);
    std::size_t cursorLine();
    LiveLine& editCursorLine();
    void moveRow(long a);
    void deleteAtRegionTop(long n);
    void wrapDown();
    void overwrite(LiveLine& line, std::u16string_view text, long w);
    void setCx(long c);
    Attr packed(const xTermAttr& a) const;
    Attr paddingAttr() const;
    void offer(std::u16string_view text);
    void discardRealTime() { realTime_.clear(); }

    xTermSettings settings_;
    std::unique_ptr<Store> store_;
    xTermScreenObserver* observer_ = nullptr;
    ScreenLock lock_;

    int cx_ = 0;
    int cy_ = 0;
    int savedCx_ = 0;
    int savedCy_ = 0;
    int top_ = 0;
    int bottom_ = 0;
    bool inRegion_ = false;
    int rememberedColumn_ = -1;
    int lastAddressedColumn_ = -1;
    int editableLineLimit_ = 0;
    xTermAttr attr_;      // the colours as selected; currentAttr() applies reverse_
    bool reverse_ = false;
    std::uint32_t defaultFg_ = 0xFFFFFF;
    std::uint32_t defaultBg_ = 0;
    std::int64_t ansiRgb_[16] = {};  // the ANSI table as RGB values, -1 for a missing entry
    std::u16string realTime_;
    std::u16string scratch_;
};
