// The screen's line storage: the line being edited (LiveLine), the lines at rest, each packed into
// one heap block (PackedLine), and the document of them with its one hot line (Store). Private to
// the screen's own source files (screen.cpp, screen_editing.cpp); see screen.h for the model.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "terminal/screen.h"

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

namespace xScreenLines {
constexpr std::uint32_t kUnderlineBit = 1u << 24;
// The real-time line buffer keeps the end of the line, between half of this and this.
constexpr std::size_t kMaxRealTimeText = 4096;

inline int Width(char16_t c, int q) { return int(c) > q ? 2 : 1; }

// Four characters at a time: bit 15 of each 16-bit lane of the result is set where the lane's
// character is greater than q, given k = 0x7FFF - q in every lane (0 <= q < 0x7FFF): a lane below
// 0x8000 reaches bit 15 by adding k exactly when it is greater than q, and no lane carries into
// the next.
inline std::uint64_t WideLanes(std::uint64_t x, std::uint64_t k) {
    return (x | ((x & 0x7FFF7FFF7FFF7FFFull) + k)) & 0x8000800080008000ull;
}

inline long WidthOf(std::u16string_view text, int q) {
    long w = long(text.size());
    std::size_t i = 0;
    if (q >= 0 && q < 0x7FFF) {
        const std::uint64_t k = 0x0001000100010001ull * std::uint64_t(0x7FFF - q);
        for (; i + 4 <= text.size(); i += 4) {
            std::uint64_t x;
            std::memcpy(&x, text.data() + i, 8);
            // One bit per wide lane, moved to bits 0, 16, 32 and 48 and summed into the top lane.
            w += long(((WideLanes(x, k) >> 15) * 0x0001000100010001ull) >> 48);
        }
    }
    for (; i < text.size(); ++i) w += Width(text[i], q) - 1;
    return w;
}
// The shortest prefix of text that is at least `need` cells wide, or the whole text; its width
// goes to `width`.
inline std::size_t PrefixReaching(std::u16string_view text, long need, int q, long& width) {
    if (need <= 0) {
        width = 0;
        return 0;
    }
    const std::size_t n = std::min(text.size(), std::size_t(need));
    if (WidthOf(text.substr(0, n), q) == long(n)) {  // all one cell wide
        width = long(n);
        return n;
    }
    long w = 0;
    std::size_t i = 0;
    while (i < text.size() && w < need) w += Width(text[i++], q);
    width = w;
    return i;
}
}  // namespace xScreenLines
using namespace xScreenLines;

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
        if (widthKnown) {
            // Every character of a line as wide as it is long takes one cell.
            const long removed = cachedWidth == long(len) ? long(j - k) : WidthOf(std::u16string_view(text).substr(k, j - k), cachedQ);
            cachedWidth += WidthOf(s, cachedQ) - removed;
        }
        if (k == len) {  // appending: the common case of text arriving at the end of a line
            if (s.empty()) return;
            if (runs.empty() || !(runs.back().attr == a)) runs.push_back({std::uint32_t(len), a});
            text.append(s);
            return;
        }
        if (k == 0 && j == len) {  // the whole line rewritten, as a program redrawing its rows does
            text.assign(s);
            runs.clear();
            if (!s.empty()) runs.push_back({0, a});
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

// A line kept unpacked for editing: the line, the PackedLine that stands for it in the document
// (null while the slot is free) and its place in the order of use (most recently edited first).
struct xTermScreen::EditSlot {
    LiveLine line;
    PackedLine* owner = nullptr;
    EditSlot* newer = nullptr;
    EditSlot* older = nullptr;
};

// A line at rest: one heap block, or none for an empty line; or, while the line is kept unpacked
// for editing, a tagged pointer to its EditSlot (which follows this object through every move, so
// inserting and erasing lines need not know which of them are unpacked). The block starts with the
// length and a flags word (bit 31: the text needs 16 bits; bit 30: per-character attributes; the
// rest: the number of runs or of palette entries), followed by one of two attribute encodings,
// whichever is smaller for the line, and then the text in 8 or 16 bits:
//   runs:           the runs themselves (12 bytes each);
//   per character:  a palette of the line's distinct attributes (8 bytes each, at most 256) and a
//                   palette index per character, 4 bits wide for up to 16 entries, else 8 (for
//                   lines whose colour changes very often).
class xTermScreen::PackedLine {
public:
    PackedLine() = default;
    PackedLine(PackedLine&& o) noexcept : v_(o.v_) {
        o.v_ = 0;
        adopt();
    }
    PackedLine& operator=(PackedLine&& o) noexcept {
        if (this != &o) {
            release();
            v_ = o.v_;
            o.v_ = 0;
            adopt();
        }
        return *this;
    }
    ~PackedLine() { release(); }

    // Whether the line is kept unpacked, in slot().
    bool live() const { return (v_ & 1u) != 0; }
    EditSlot* slot() const { return reinterpret_cast<EditSlot*>(v_ & ~std::uintptr_t(1)); }
    // The line is now kept in s (whose line the caller has filled); a block it had is freed.
    void keepIn(EditSlot* s) {
        release();
        v_ = reinterpret_cast<std::uintptr_t>(s) | 1u;
        adopt();
    }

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
        auto* block = static_cast<unsigned char*>(std::malloc(8 + attrBytes + std::size_t(len) * (wide ? 2 : 1)));
        if (!block) throw std::bad_alloc();
        out.v_ = reinterpret_cast<std::uintptr_t>(block);
        const std::uint32_t flags = (perChar ? npal : nruns) | (wide ? kWide : 0) | (perChar ? kPerChar : 0);
        std::memcpy(block, &len, 4);
        std::memcpy(block + 4, &flags, 4);
        unsigned char* a = block + 8;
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

    // Reading a line at rest (not live()).
    std::size_t size() const {
        if (!v_) return 0;
        std::uint32_t len;
        std::memcpy(&len, block(), 4);
        return len;
    }

    void unpack(LiveLine& line) const {
        line.clear();
        if (!v_) return;
        runs(line.runs);
        appendText(line.text);
    }

    std::u16string text() const {
        std::u16string out;
        if (v_) appendText(out);
        return out;
    }

    void runs(std::vector<Run>& out) const {
        out.clear();
        if (!v_) return;
        const std::uint32_t f = flags(), count = f & kCountMask;
        const unsigned char* a = block() + 8;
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

    unsigned char* block() const { return reinterpret_cast<unsigned char*>(v_); }
    // A slot this object now stands for learns where it is; a slot it stood for becomes free.
    void adopt() {
        if (live()) slot()->owner = this;
    }
    void release() {
        if (live()) slot()->owner = nullptr;
        else std::free(block());
        v_ = 0;
    }
    std::uint32_t flags() const {
        std::uint32_t f;
        std::memcpy(&f, block() + 4, 4);
        return f;
    }
    void appendText(std::u16string& out) const {
        const std::uint32_t f = flags(), count = f & kCountMask;
        const std::size_t len = size();
        const std::size_t attrBytes = (f & kPerChar) ? std::size_t(count) * sizeof(Attr) + IndexBytes(count, len) : std::size_t(count) * sizeof(Run);
        const unsigned char* t = block() + 8 + attrBytes;
        const std::size_t base = out.size();
        out.resize(base + len);
        if (f & kWide) {
            std::memcpy(out.data() + base, t, len * 2);
        } else {
            for (std::size_t i = 0; i < len; ++i) out[base + i] = t[i];
        }
    }

    // 0, a block's address, or an EditSlot's address with bit 0 set.
    std::uintptr_t v_ = 0;
};

// The document: lines at rest, packed, and a few kept unpacked for editing, the most recently
// edited ones (the cursor line and, for a program that redraws the screen row by row, the rows it
// returns to). A line's PackedLine stands for it wherever the line is kept.
class xTermScreen::Store {
public:
    Store() { lines_.emplace_back(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::size_t size() const { return lines_.size(); }

    LiveLine& edit(std::size_t i) {
        PackedLine& p = lines_[i];
        if (p.live()) {
            EditSlot* s = p.slot();
            if (s != newest_) {
                unlink(s);
                linkNewest(s);
            }
            return s->line;
        }
        EditSlot* s;
        if (slots_.size() < limit_) {
            slots_.push_back(std::make_unique<EditSlot>());
            s = slots_.back().get();
        } else {
            s = oldest_;  // the least recently edited line is packed away, or the slot is free
            if (s->owner) *s->owner = PackedLine::pack(s->line);
            unlink(s);
        }
        linkNewest(s);
        p.unpack(s->line);
        p.keepIn(s);
        return s->line;
    }

    // Every line is packed.
    void flush() {
        for (auto& s : slots_)
            if (s->owner) *s->owner = PackedLine::pack(s->line);
    }

    // How many lines are kept unpacked at most (at least one).
    void setLimit(std::size_t limit) {
        limit = std::max<std::size_t>(limit, 1);
        while (slots_.size() > limit) {
            EditSlot* s = oldest_;
            if (s->owner) *s->owner = PackedLine::pack(s->line);
            unlink(s);
            slots_.erase(std::find_if(slots_.begin(), slots_.end(), [s](const auto& u) { return u.get() == s; }));
        }
        limit_ = limit;
    }
    std::size_t limit() const { return limit_; }

    void insertEmpty(std::size_t pos, std::size_t n) {
        if (n == 0) return;
        std::size_t old = lines_.size();
        lines_.resize(old + n);
        std::move_backward(lines_.begin() + long(pos), lines_.begin() + long(old), lines_.end());
    }

    void erase(std::size_t pos, std::size_t n) {
        if (n == 0) return;
        lines_.erase(lines_.begin() + long(pos), lines_.begin() + long(pos + n));
    }

    void setEmpty(std::size_t i) {
        if (lines_[i].live()) lines_[i].slot()->line.clear();
        else lines_[i] = PackedLine();
    }

    void reset() {
        lines_.clear();
        lines_.emplace_back();
    }

    std::size_t length(std::size_t i) const {
        const PackedLine& p = lines_[i];
        return p.live() ? p.slot()->line.text.size() : p.size();
    }

    std::u16string text(std::size_t i) const {
        const PackedLine& p = lines_[i];
        return p.live() ? p.slot()->line.text : p.text();
    }

    void runs(std::size_t i, std::vector<Run>& out) const {
        const PackedLine& p = lines_[i];
        if (p.live()) out = p.slot()->line.runs;
        else p.runs(out);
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
    void unlink(EditSlot* s) {
        (s->newer ? s->newer->older : newest_) = s->older;
        (s->older ? s->older->newer : oldest_) = s->newer;
        s->newer = s->older = nullptr;
    }
    void linkNewest(EditSlot* s) {
        s->older = newest_;
        s->newer = nullptr;
        (newest_ ? newest_->newer : oldest_) = s;
        newest_ = s;
    }

    // The slots outlive the lines, whose destruction frees the slots they stand for.
    std::vector<std::unique_ptr<EditSlot>> slots_;
    EditSlot* newest_ = nullptr;
    EditSlot* oldest_ = nullptr;
    std::size_t limit_ = 1;
    std::vector<PackedLine> lines_;
};

// ---- Helpers of the editing operations, inline for both source files ---------------------------

inline long xTermScreen::lastIndex() const { return long(store_->size()) - 1; }

inline void xTermScreen::ensureLastIndexAtLeast(long needed) {
    long last = lastIndex();
    if (last < needed) store_->insertEmpty(0, std::size_t(needed - last));
}

inline std::size_t xTermScreen::cursorLine() {
    ensureLastIndexAtLeast(-cy_);
    return std::size_t(lastIndex() + cy_);
}

inline xTermScreen::LiveLine& xTermScreen::editCursorLine() { return store_->edit(cursorLine()); }
