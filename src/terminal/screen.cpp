// The screen document: line storage and the editing operations. See screen.h for the model.
#include "terminal/screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// ---- Line storage ------------------------------------------------------------------------------

// Attributes packed for storage: foreground in the low 24 bits of fgu, underline in bit 24.
struct xTermScreen::Attr {
    std::uint32_t fgu = 0;
    std::uint32_t bg = 0;
    bool operator==(const Attr&) const = default;
};

// Characters from start up to the next run's start (or the line end) share attr.
struct xTermScreen::Run {
    std::uint32_t start = 0;
    Attr attr;
};

namespace {
constexpr std::uint32_t kUnderlineBit = 1u << 24;
// The real-time line buffer keeps the end of the line, between half of this and this.
constexpr std::size_t kMaxRealTimeText = 4096;

inline int Width(char16_t c, int q) { return int(c) > q ? 2 : 1; }

long WidthOf(std::u16string_view text, int q) {
    long w = 0;
    for (char16_t c : text) w += Width(c, q);
    return w;
}
}  // namespace

// The line being edited: its text, its runs (covering [0, length), starts strictly increasing,
// neighbours differ) and a cached width for the Q it was computed with.
struct xTermScreen::LiveLine {
    std::u16string text;
    std::vector<Run> runs;
    std::vector<Run> scratch;
    long cachedWidth = 0;
    int cachedQ = 0;
    bool widthKnown = true;

    void clear() {
        text.clear();
        runs.clear();
        widthKnown = false;
    }

    long width(int q) {
        if (!widthKnown || cachedQ != q) {
            cachedWidth = WidthOf(text, q);
            cachedQ = q;
            widthKnown = true;
        }
        return cachedWidth;
    }

    // Character index k of cell column cx: the first index whose prefix width is at least cx;
    // beyond the line's width, length + (cx - width). Also gives the prefix width at k.
    std::pair<std::size_t, long> index(long cx, int q) {
        long w = width(q);
        std::size_t len = text.size();
        if (cx >= w) return {len + std::size_t(cx - w), cx};
        if (w == long(len)) return {std::size_t(cx), cx};
        long p = 0;
        std::size_t i = 0;
        while (p < cx) p += Width(text[i++], q);
        return {i, p};
    }

    // Characters [k, j) are replaced by s, all in attribute a. Requires k <= j <= length.
    void replace(std::size_t k, std::size_t j, std::u16string_view s, Attr a) {
        std::size_t len = text.size();
        if (widthKnown) cachedWidth += WidthOf(s, cachedQ) - WidthOf(std::u16string_view(text).substr(k, j - k), cachedQ);
        if (k == len) {  // appending: the common case of text arriving at the end of a line
            if (s.empty()) return;
            if (runs.empty() || !(runs.back().attr == a)) runs.push_back({std::uint32_t(len), a});
            text.append(s);
            return;
        }
        std::size_t removed = j - k, inserted = s.size();
        scratch.clear();
        auto push = [this](std::size_t start, Attr attr) {
            if (!scratch.empty() && scratch.back().attr == attr) return;
            scratch.push_back({std::uint32_t(start), attr});
        };
        std::size_t r = 0;
        for (; r < runs.size() && runs[r].start < k; ++r) push(runs[r].start, runs[r].attr);
        if (inserted > 0) push(k, a);
        // Back up to the run that contains k (it may reach past j).
        if (r > 0) --r;
        for (; r < runs.size(); ++r) {
            std::size_t end = r + 1 < runs.size() ? runs[r + 1].start : len;
            if (end <= j) continue;
            std::size_t start = std::max<std::size_t>(runs[r].start, j) - removed + inserted;
            push(start, runs[r].attr);
        }
        text.replace(k, removed, s);
        if (text.empty()) scratch.clear();
        runs.swap(scratch);
    }

    // Appends s, of width w under the cached Q, in attribute a.
    void append(std::u16string_view s, long w, Attr a) {
        if (s.empty()) return;
        if (runs.empty() || !(runs.back().attr == a)) runs.push_back({std::uint32_t(text.size()), a});
        text.append(s);
        if (widthKnown) cachedWidth += w;
    }

    void truncate(std::size_t k) {
        if (k < text.size()) replace(k, text.size(), {}, Attr{});
    }
};

// A line at rest: one heap block, or none for an empty line. The block starts with the length and
// a flags word (bit 31: the text needs 16 bits; bit 30: per-character attributes; the rest: the
// number of runs or of palette entries), followed by one of two attribute encodings, whichever is
// smaller for the line, and then the text in 8 or 16 bits:
//   runs:           the runs themselves (12 bytes each);
//   per character:  a palette of the line's distinct attributes (8 bytes each, at most 256) and a
//                   palette index per character, 4 bits wide for up to 16 entries, else 8 (for
//                   lines whose colour changes very often).
class xTermScreen::PackedLine {
public:
    PackedLine() = default;
    PackedLine(PackedLine&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PackedLine& operator=(PackedLine&& o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~PackedLine() { std::free(p_); }

    static PackedLine pack(const LiveLine& line) {
        PackedLine out;
        const std::uint32_t len = std::uint32_t(line.text.size());
        if (len == 0) return out;
        bool wide = false;
        for (char16_t c : line.text)
            if (c > 0xFF) { wide = true; break; }
        const std::uint32_t nruns = std::uint32_t(line.runs.size());
        // The palette of the per-character encoding, when the line has few enough distinct attributes.
        thread_local Attr palette[256];
        std::uint32_t npal = 0;
        bool perChar = std::size_t(nruns) * sizeof(Run) > len + 8;  // worth trying only then
        thread_local std::vector<unsigned char> runIndex;
        if (perChar) {
            runIndex.resize(nruns);
            for (std::uint32_t r = 0; r < nruns; ++r) {
                std::uint32_t i = 0;
                while (i < npal && !(palette[i] == line.runs[r].attr)) ++i;
                if (i == npal) {
                    if (npal == 256) { perChar = false; break; }
                    palette[npal++] = line.runs[r].attr;
                }
                runIndex[r] = static_cast<unsigned char>(i);
            }
            perChar = perChar && std::size_t(npal) * sizeof(Attr) + IndexBytes(npal, len) < std::size_t(nruns) * sizeof(Run);
        }
        const std::size_t attrBytes = perChar ? std::size_t(npal) * sizeof(Attr) + IndexBytes(npal, len) : std::size_t(nruns) * sizeof(Run);
        out.p_ = static_cast<unsigned char*>(std::malloc(8 + attrBytes + std::size_t(len) * (wide ? 2 : 1)));
        if (!out.p_) throw std::bad_alloc();
        const std::uint32_t flags = (perChar ? npal : nruns) | (wide ? kWide : 0) | (perChar ? kPerChar : 0);
        std::memcpy(out.p_, &len, 4);
        std::memcpy(out.p_ + 4, &flags, 4);
        unsigned char* a = out.p_ + 8;
        if (perChar) {
            std::memcpy(a, palette, std::size_t(npal) * sizeof(Attr));
            unsigned char* index = a + std::size_t(npal) * sizeof(Attr);
            if (npal <= 16) {  // two indices per byte
                std::memset(index, 0, IndexBytes(npal, len));
                for (std::uint32_t r = 0; r < nruns; ++r) {
                    std::uint32_t end = r + 1 < nruns ? line.runs[r + 1].start : len;
                    for (std::uint32_t i = line.runs[r].start; i < end; ++i) index[i / 2] |= runIndex[r] << ((i & 1) * 4);
                }
            } else {
                for (std::uint32_t r = 0; r < nruns; ++r) {
                    std::uint32_t end = r + 1 < nruns ? line.runs[r + 1].start : len;
                    std::memset(index + line.runs[r].start, runIndex[r], end - line.runs[r].start);
                }
            }
        } else {
            std::memcpy(a, line.runs.data(), std::size_t(nruns) * sizeof(Run));
        }
        unsigned char* t = a + attrBytes;
        if (wide) {
            std::memcpy(t, line.text.data(), std::size_t(len) * 2);
        } else {
            for (std::uint32_t i = 0; i < len; ++i) t[i] = static_cast<unsigned char>(line.text[i]);
        }
        return out;
    }

    std::size_t size() const {
        if (!p_) return 0;
        std::uint32_t len;
        std::memcpy(&len, p_, 4);
        return len;
    }

    void unpack(LiveLine& line) const {
        line.clear();
        if (!p_) return;
        runs(line.runs);
        appendText(line.text);
    }

    std::u16string text() const {
        std::u16string out;
        if (p_) appendText(out);
        return out;
    }

    void runs(std::vector<Run>& out) const {
        out.clear();
        if (!p_) return;
        const std::uint32_t f = flags(), count = f & kCountMask;
        const unsigned char* a = p_ + 8;
        if (!(f & kPerChar)) {
            out.resize(count);
            std::memcpy(out.data(), a, std::size_t(count) * sizeof(Run));
            return;
        }
        const unsigned char* index = a + std::size_t(count) * sizeof(Attr);
        const std::size_t len = size();
        const bool nibbles = count <= 16;
        unsigned previous = 256;
        for (std::size_t i = 0; i < len; ++i) {
            unsigned p = nibbles ? (index[i / 2] >> ((i & 1) * 4)) & 15u : index[i];
            if (p == previous) continue;
            previous = p;
            Attr attr;
            std::memcpy(&attr, a + std::size_t(p) * sizeof(Attr), sizeof(Attr));
            out.push_back({std::uint32_t(i), attr});
        }
    }

private:
    static constexpr std::uint32_t kWide = 0x80000000u, kPerChar = 0x40000000u, kCountMask = 0x3FFFFFFFu;
    // Palette indices take 4 bits per character with up to 16 entries, otherwise 8.
    static std::size_t IndexBytes(std::uint32_t npal, std::size_t len) { return npal <= 16 ? (len + 1) / 2 : len; }

    std::uint32_t flags() const {
        std::uint32_t f;
        std::memcpy(&f, p_ + 4, 4);
        return f;
    }
    void appendText(std::u16string& out) const {
        const std::uint32_t f = flags(), count = f & kCountMask;
        const std::size_t len = size();
        const std::size_t attrBytes = (f & kPerChar) ? std::size_t(count) * sizeof(Attr) + IndexBytes(count, len) : std::size_t(count) * sizeof(Run);
        const unsigned char* t = p_ + 8 + attrBytes;
        const std::size_t base = out.size();
        out.resize(base + len);
        if (f & kWide) {
            std::memcpy(out.data() + base, t, len * 2);
        } else {
            for (std::size_t i = 0; i < len; ++i) out[base + i] = t[i];
        }
    }

    unsigned char* p_ = nullptr;
};

// The document: packed lines, one of which may be unpacked for editing ("hot"). The hot slot in
// the vector is stale while the line is hot.
class xTermScreen::Store {
public:
    Store() { lines_.emplace_back(); }

    std::size_t size() const { return lines_.size(); }

    LiveLine& edit(std::size_t i) {
        if (hot_ != long(i)) {
            flush();
            lines_[i].unpack(live_);
            hot_ = long(i);
        }
        return live_;
    }

    void flush() {
        if (hot_ >= 0) {
            lines_[std::size_t(hot_)] = PackedLine::pack(live_);
            hot_ = -1;
        }
    }

    void insertEmpty(std::size_t pos, std::size_t n) {
        if (n == 0) return;
        std::size_t old = lines_.size();
        lines_.resize(old + n);
        std::move_backward(lines_.begin() + long(pos), lines_.begin() + long(old), lines_.end());
        if (hot_ >= long(pos)) hot_ += long(n);
    }

    void erase(std::size_t pos, std::size_t n) {
        if (n == 0) return;
        if (hot_ >= long(pos) && hot_ < long(pos + n)) hot_ = -1;
        else if (hot_ >= long(pos + n)) hot_ -= long(n);
        lines_.erase(lines_.begin() + long(pos), lines_.begin() + long(pos + n));
    }

    void setEmpty(std::size_t i) {
        if (hot_ == long(i)) live_.clear();
        else lines_[i] = PackedLine();
    }

    void reset() {
        hot_ = -1;
        lines_.clear();
        lines_.emplace_back();
    }

    std::size_t length(std::size_t i) const { return hot_ == long(i) ? live_.text.size() : lines_[i].size(); }

    std::u16string text(std::size_t i) const { return hot_ == long(i) ? live_.text : lines_[i].text(); }

    void runs(std::size_t i, std::vector<Run>& out) const {
        if (hot_ == long(i)) out = live_.runs;
        else lines_[i].runs(out);
    }

    bool isTilde(std::size_t i) const { return length(i) == 1 && text(i) == u"~"; }

    void recolourAll(std::uint32_t fg, std::uint32_t bg) {
        flush();
        LiveLine line;
        for (auto& packed : lines_) {
            if (packed.size() == 0) continue;
            packed.unpack(line);
            std::vector<Run> merged;
            for (Run r : line.runs) {
                r.attr.fgu = (r.attr.fgu & kUnderlineBit) | fg;
                r.attr.bg = bg;
                if (merged.empty() || !(merged.back().attr == r.attr)) merged.push_back(r);
            }
            line.runs.swap(merged);
            packed = PackedLine::pack(line);
        }
    }

private:
    std::vector<PackedLine> lines_;
    long hot_ = -1;
    LiveLine live_;
};

// ---- Settings and session ----------------------------------------------------------------------

xTermScreen::xTermScreen(const xTermSettings& settings) : store_(std::make_unique<Store>()) {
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
    savedCy_ = std::max(savedCy_, 1 - settings_.rows);
}

// ---- Helpers -----------------------------------------------------------------------------------

xTermScreen::Attr xTermScreen::packed(const xTermAttr& a) const {
    return Attr{(a.fg & 0xFFFFFF) | (a.underline ? kUnderlineBit : 0), a.bg & 0xFFFFFF};
}

xTermScreen::Attr xTermScreen::paddingAttr() const {
    return Attr{defaultFg_ | (attr_.underline ? kUnderlineBit : 0), defaultBg_};
}

int xTermScreen::effectiveTop() const {
    int t = top_ > 1 ? top_ : 1;
    return std::min(t, rows());
}

int xTermScreen::effectiveBottom() const {
    int b = bottom_ >= 1 ? bottom_ : rows();
    return std::min(b, rows());
}

void xTermScreen::evaluateRegion() {
    int row = rows() + cy_;
    inRegion_ = row >= effectiveTop() && row <= effectiveBottom();
}

long xTermScreen::lastIndex() const { return long(store_->size()) - 1; }

void xTermScreen::ensureLastIndexAtLeast(long needed) {
    long last = lastIndex();
    if (last < needed) store_->insertEmpty(0, std::size_t(needed - last));
}

std::size_t xTermScreen::cursorLine() {
    ensureLastIndexAtLeast(-cy_);
    return std::size_t(lastIndex() + cy_);
}

xTermScreen::LiveLine& xTermScreen::editCursorLine() { return store_->edit(cursorLine()); }

void xTermScreen::setCx(long c) { cx_ = int(std::clamp<long>(c, 0, kMaxColumn)); }

void xTermScreen::offer(std::u16string_view text) {
    if (!settings_.realTimeTriggers || !observer_ || text.empty()) return;
    if (!observer_->wantsRealTime()) {
        realTime_.clear();
        return;
    }
    if (text.size() >= kMaxRealTimeText) {
        realTime_.assign(text.substr(text.size() - kMaxRealTimeText / 2));
        observer_->realTimeText(realTime_, realTime_.size());
        return;
    }
    // Trimmed by half at a time, so a long line costs linear time.
    if (realTime_.size() + text.size() > kMaxRealTimeText) realTime_.erase(0, realTime_.size() + text.size() - kMaxRealTimeText / 2);
    realTime_.append(text);
    observer_->realTimeText(realTime_, text.size());
}

long xTermScreen::textWidth(std::u16string_view text) const { return WidthOf(text, settings_.doubleByteQualifier); }

// ---- Writing -----------------------------------------------------------------------------------

void xTermScreen::padCursorLine() {
    LiveLine& line = editCursorLine();
    std::size_t k = line.index(cx_, settings_.doubleByteQualifier).first;
    std::size_t len = line.text.size();
    if (len >= k) return;
    std::u16string spaces(k - len + 1, u' ');
    line.replace(len, len, spaces, paddingAttr());
    offer(spaces);
}

// The overwrite rule, for a text of width w at the cursor (the cursor line is padded).
void xTermScreen::overwrite(LiveLine& line, std::u16string_view text, long w) {
    const int q = settings_.doubleByteQualifier;
    const Attr a = packed(currentAttr());
    std::size_t len = line.text.size();
    long lineWidth = line.width(q);
    auto [k, prefix] = line.index(cx_, q);
    if (k > len) k = len;
    if (cx_ + w >= lineWidth) {
        line.replace(k, len, text, a);
    } else if (lineWidth == long(len)) {
        line.replace(k, k + std::size_t(w), text, a);
    } else {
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

void xTermScreen::wrapDown() {
    inRegion_ = false;
    moveRow(long(cy_) + 1);
    cx_ = 0;
    rememberedColumn_ = -1;
}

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
        padCursorLine();
        if (settings_.localWrap && cx_ >= cols) wrapDown();
        if (!offered) {
            offer(text);  // after the padding and a wrap, which both come first on the screen
            offered = true;
        }
        LiveLine& line = editCursorLine();
        if (settings_.localWrap) {
            // The shortest prefix that reaches the margin, or the whole rest.
            long need = cols - cx_, pw = 0;
            std::size_t i = pos;
            while (i < size && pw < need) pw += Width(text[i++], q);
            std::u16string_view piece = text.substr(pos, i - pos);
            if (pw > need) {  // a double-width character straddles the margin and stays on this line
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

void xTermScreen::repeatPrecedingCharacter(int n) {
    n = std::clamp(n, 1, kMaxColumn);
    LiveLine& line = editCursorLine();
    std::size_t k = line.index(cx_, settings_.doubleByteQualifier).first;
    if (k == 0 || k - 1 >= line.text.size()) return;
    char16_t c = line.text[k - 1];
    int w = cellWidth(c);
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
        overwrite(line, spaces, count);
    }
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
        line.truncate(k);
    } else if (lineWidth == long(len)) {
        line.replace(k, k + std::size_t(n), {}, Attr{});
    } else {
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
        if (currentAttr().bg != defaultBg_ && cx_ < cols()) {
            // A coloured background reaches the right margin.
            std::u16string spaces(std::size_t(cols() - cx_), u' ');
            offer(spaces);
            line.replace(line.text.size(), line.text.size(), spaces, packed(currentAttr()));
        }
    } else if (k > 0) {
        std::u16string spaces(k + 1, u' ');
        offer(spaces);
        line.replace(0, std::min(k + 1, len), spaces, packed(currentAttr()));
    }
}

void xTermScreen::eraseInDisplay(int mode) {
    const long rows = this->rows();
    if (mode == 0) {
        std::size_t c = cursorLine();
        long last = lastIndex();
        long bottom = inRegion_ ? last - rows + effectiveBottom() : last;
        LiveLine& line = store_->edit(c);
        line.truncate(line.index(cx_, settings_.doubleByteQualifier).first);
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
    store_->insertEmpty(at, 1 + std::size_t(rows()));
    std::u16string rule(std::size_t(cols()), u'-');
    offer(rule);
    store_->edit(at).replace(0, 0, rule, packed(currentAttr()));
    cursorPosition(1, 1);
}

bool xTermScreen::trimCache() {
    long limit = settings_.cacheLimit;
    long count = long(store_->size());
    if (count - limit <= limit) return false;
    store_->erase(0, std::size_t(count - limit));
    return true;
}

// ---- Cursor movement ---------------------------------------------------------------------------

void xTermScreen::tab() { setCx(long(cx_) + 8 - cx_ % 8); }

void xTermScreen::moveColumn(int n) { setCx(long(cx_) + n); }

void xTermScreen::setColumn(int c) {
    if (settings_.localWrap && cx_ >= cols()) wrapDown();
    setCx(c);
}

void xTermScreen::applyRememberedColumn() {
    if (rememberedColumn_ != -1) setCx(rememberedColumn_);
}

void xTermScreen::restoreCursor() {
    inRegion_ = false;
    cx_ = savedCx_;
    cy_ = std::clamp(savedCy_, 1 - rows(), 0);
}

void xTermScreen::setRegion(int top, int bottom) {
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
        store_->insertEmpty(store_->size(), std::size_t(-bottom));
        last = lastIndex();
        bottom = 0;
    }
    long t = last + a;
    if (t > bottom) {
        long n = t - bottom;
        store_->insertEmpty(std::size_t(bottom + 1), std::size_t(n));
        if (a <= 0) deleteAtRegionTop(n);
        cy_ = int(bottomRow - rows);
    } else {
        long topIndex = inRegion_ ? last - rows + top : last - rows + 1;
        if (t < topIndex) {
            // Scroll down: empty lines enter at the top, as many leave at the bottom. More than the
            // height of the scrolled part has the same effect as that height.
            long n = std::min(topIndex - t, bottom - topIndex + 1);
            store_->erase(std::size_t(bottom - n + 1), std::size_t(n));
            store_->insertEmpty(std::size_t(topIndex), std::size_t(n));
            cy_ = int((inRegion_ ? top : 1) - rows);
        } else {
            cy_ = a < 0 ? int(a) : int(bottomRow - rows);
        }
    }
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
            n += start;
            start = 0;
        }
        if (n > 0) store_->erase(std::size_t(start), std::size_t(n));
        return;
    }
    long screenTop = last - rows + 1;
    long above = std::max(0L, screenTop);
    if (above < n) {
        store_->erase(0, std::size_t(above));
        return;
    }
    long s = screenTop - n;
    store_->erase(std::size_t(s), std::size_t(n));
    if (s > 0 && store_->isTilde(std::size_t(s - 1))) return;
    store_->insertEmpty(std::size_t(s), 1);
    store_->edit(std::size_t(s)).replace(0, 0, u"~", Attr{defaultFg_, defaultBg_});
}

// The rows a scroll acts on (the region when the cursor is in it, else the screen) and the line
// count it moves, clamped to their height; false when the span is empty.
bool xTermScreen::scrollSpan(int n, long& top, long& bottomRow, long& count) {
    evaluateRegion();
    cursorLine();
    top = inRegion_ ? effectiveTop() : 1;
    bottomRow = inRegion_ ? effectiveBottom() : rows();
    const long height = bottomRow - top + 1;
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
    store_->insertEmpty(std::size_t(bottom + 1), std::size_t(count));
    deleteAtRegionTop(count);
}

void xTermScreen::scrollDown(int n) {
    long top, bottomRow, count;
    if (!scrollSpan(n, top, bottomRow, count)) return;
    const long rows = this->rows();
    ensureLastIndexAtLeast(rows - top);
    long last = lastIndex();
    store_->erase(std::size_t(last - rows + bottomRow - count + 1), std::size_t(count));
    store_->insertEmpty(std::size_t(last - rows + top), std::size_t(count));
}

void xTermScreen::insertLines(int n) {
    evaluateRegion();
    long c = long(cursorLine());
    long last = lastIndex();
    long bottom = inRegion_ ? last - rows() + effectiveBottom() : last;
    if (c > bottom) return;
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
        return (level[i / 36] << 16) | (level[(i / 6) % 6] << 8) | level[i % 6];
    }
    std::uint32_t g = 0x08 + 10 * std::uint32_t(index - 232);
    return (g << 16) | (g << 8) | g;
}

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
        std::size_t end = i + 1 < runs.size() ? runs[i + 1].start : len;
        xTermAttr a{runs[i].attr.fgu & 0xFFFFFF, runs[i].attr.bg, (runs[i].attr.fgu & kUnderlineBit) != 0};
        out.push_back({runs[i].start, end - runs[i].start, a});
    }
    return out;
}

long xTermScreen::screenLineIndex(int row) const { return long(store_->size()) - rows() + row - 1; }

long xTermScreen::cursorLineIndex() const { return lastIndex() + cy_; }

std::u16string xTermScreen::cursorLineText() const {
    long i = cursorLineIndex();
    return i < 0 ? std::u16string() : lineText(std::size_t(i));
}

std::size_t xTermScreen::cursorCharIndex() const {
    LiveLine line;
    line.text = cursorLineText();
    line.widthKnown = false;
    return line.index(cx_, settings_.doubleByteQualifier).first;
}
