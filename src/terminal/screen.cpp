// The screen document: its settings, helpers shared by the editing operations, and reading. See
// screen.h for the model, screen_lines.h for the line storage and screen_editing.cpp for the editing.
#include "terminal/screen.h"

#include <algorithm>

#include "terminal/screen_lines.h"

// ---- Settings and session ----------------------------------------------------------------------

xTermScreen::xTermScreen(const xTermSettings& settings) : store_(std::make_unique<Store>()) {
    // The store has to exist by now, because applySettings ends in resize, which hands the line
    // limit to store_.
    applySettings(settings);
    initSession();
}

xTermScreen::~xTermScreen() = default;

void xTermScreen::applySettings(const xTermSettings& settings) {
    settings_ = settings;
    settings_.cols = ClampTermValue(settings.cols, kTermMinCols, kTermMaxCols);
    settings_.rows = ClampTermValue(settings.rows, kTermMinRows, kTermMaxRows);
    settings_.cacheLimit = ClampTermValue(settings.cacheLimit, kTermMinCacheLimit, kTermMaxCacheLimit);
    defaultFg_ = ParseColourText(settings_.foreground);
    defaultBg_ = ParseColourText(settings_.background);
    // An empty entry becomes -1, which stays distinct from black (0).
    for (int i = 0; i < 16; ++i)
        ansiRgb_[i] = settings_.ansiColours[std::size_t(i)].empty() ? -1 : std::int64_t(ParseColourText(settings_.ansiColours[std::size_t(i)]));
    resize(settings_.cols, settings_.rows);
}

void xTermScreen::initSession() {
    resetAttributes();
    top_ = bottom_ = 0;
    inRegion_ = false;
    cx_ = 0;
    cy_ = 0;
    rememberedColumn_ = -1;
}

void xTermScreen::recolourDocument() { store_->recolourAll(defaultFg_, defaultBg_); }

void xTermScreen::resize(int cols, int rows) {
    settings_.cols = ClampTermValue(cols, kTermMinCols, kTermMaxCols);
    settings_.rows = ClampTermValue(rows, kTermMinRows, kTermMaxRows);
    // The cursor keeps its offset from the last line, but never above the top row.
    cy_ = std::max(cy_, 1 - settings_.rows);
    // The saved cursor gets the same floor: going from 40 rows to 24 turns an offset of -30 into
    // -23, which is row 1.
    savedCy_ = std::max(savedCy_, 1 - settings_.rows);
    // Applied again with an unchanged value because the store's limit follows the row count when
    // no explicit limit is set.
    setEditableLineLimit(editableLineLimit_);
}

void xTermScreen::setEditableLineLimit(int lines) {
    editableLineLimit_ = std::max(lines, 0);
    // Without an explicit limit the store gets the screen height plus 8 lines, so 32 at 24 rows.
    store_->setLimit(editableLineLimit_ > 0 ? std::size_t(editableLineLimit_) : std::size_t(rows()) + 8);
}

// ---- Helpers -----------------------------------------------------------------------------------

xTermScreen::Attr xTermScreen::packed(const xTermAttr& a) const {
    // The underline flag shares a word with the foreground, so the colour is masked first to keep
    // stray high bits from reading as the flag.
    return Attr{(a.fg & 0xFFFFFF) | (a.underline ? kUnderlineBit : 0), a.bg & 0xFFFFFF};
}

xTermScreen::Attr xTermScreen::paddingAttr() const {
    // Padding takes the default colours, not the current ones, but keeps the current underline.
    return Attr{defaultFg_ | (attr_.underline ? kUnderlineBit : 0), defaultBg_};
}

int xTermScreen::effectiveTop() const {
    int t = top_ > 1 ? top_ : 1;
    return std::min(t, rows());
}

int xTermScreen::effectiveBottom() const {
    // Zero means no bottom margin is set. A margin left from a taller screen is cut to the last
    // row, so 40 counts as 24 on 24 rows.
    int b = bottom_ >= 1 ? bottom_ : rows();
    return std::min(b, rows());
}

void xTermScreen::evaluateRegion() {
    // cy_ is 0 on the last line and negative above it: with 24 rows, -4 is row 20.
    int row = rows() + cy_;
    inRegion_ = row >= effectiveTop() && row <= effectiveBottom();
}

void xTermScreen::setCx(long c) { cx_ = int(std::clamp<long>(c, 0, kMaxColumn)); }

void xTermScreen::offer(std::u16string_view text) {
    if (!settings_.realTimeTriggers || !observer_ || text.empty()) return;
    if (!observer_->wantsRealTime()) {
        // Emptied so that text from before the pause is not joined to what comes after it.
        realTime_.clear();
        return;
    }
    if (text.size() >= kMaxRealTimeText) {
        // A piece this long replaces the buffer with its own tail, and all of that tail is
        // reported as new.
        realTime_.assign(text.substr(text.size() - kMaxRealTimeText / 2));
        observer_->realTimeText(realTime_, realTime_.size());
        return;
    }
    // Trimmed by half at a time, so a long line costs linear time.
    if (realTime_.size() + text.size() > kMaxRealTimeText) realTime_.erase(0, realTime_.size() + text.size() - kMaxRealTimeText / 2);
    // If the limit were 1000, 900 held and 200 arriving would erase 600 and leave 500 after this
    // append.
    realTime_.append(text);
    observer_->realTimeText(realTime_, text.size());
}

long xTermScreen::textWidth(std::u16string_view text) const { return WidthOf(text, settings_.doubleByteQualifier); }

// ---- Reading -----------------------------------------------------------------------------------

std::size_t xTermScreen::lineCount() const { return store_->size(); }

std::u16string xTermScreen::lineText(std::size_t index) const {
    if (index >= store_->size()) return {};
    return store_->text(index);
}

std::vector<xTermAttrRun> xTermScreen::lineRuns(std::size_t index) const {
    std::vector<xTermAttrRun> out;
    if (index >= store_->size()) return out;
    std::vector<Run> runs;
    store_->runs(index, runs);
    std::size_t len = store_->length(index);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // A run stores only its start, so it ends where the next begins: starts 0 and 5 in a line
        // of 12 give lengths 5 and 7.
        std::size_t end = i + 1 < runs.size() ? runs[i + 1].start : len;
        xTermAttr a{runs[i].attr.fgu & 0xFFFFFF, runs[i].attr.bg, (runs[i].attr.fgu & kUnderlineBit) != 0};
        out.push_back({runs[i].start, end - runs[i].start, a});
    }
    return out;
}

// Rows count from 1 at the top: with 100 lines and 24 rows, row 1 is index 76. The result is
// negative while the document is shorter than the screen.
long xTermScreen::screenLineIndex(int row) const { return long(store_->size()) - rows() + row - 1; }

long xTermScreen::cursorLineIndex() const { return lastIndex() + cy_; }

std::u16string xTermScreen::cursorLineText() const {
    long i = cursorLineIndex();
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    return i < 0 ? std::u16string() : lineText(std::size_t(i));
}

std::size_t xTermScreen::cursorCharIndex() const {
    LiveLine line;
    line.text = cursorLineText();
    line.widthKnown = false;
    // cx_ counts columns, and wide characters before the cursor make that differ from the
    // character index.
    return line.index(cx_, settings_.doubleByteQualifier).first;
}
