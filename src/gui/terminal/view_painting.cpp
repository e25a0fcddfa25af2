// The terminal view's painting and frame pacing: snapshots of the screen taken under its lock, the
// area that changed, the frame beat while data streams, drawing the lines and the caret, and
// keeping the cursor in sight.
#include "gui/terminal/talikoview.h"

#include "tunnels/tunnel_control.h"
#include "tunnels/tunnel_script_port.h"
#include "gui/script/frm_script_console.h"
#include "script/script_task.h"

#include <functional>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QLabel>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/text.h"
#include "connect/messages.h"
#include "gui/app/layout_state.h"
#include "gui/qt_text.h"
#include "gui/terminal/command_bar.h"
#include "gui/settings/properties_wnd.h"
#include "gui/terminal/qt_keys.h"
#include "gui/terminal/term_font.h"
#include "gui/terminal/view_constants.h"
#include "settings/settings_pane.h"
#include "terminal/term_settings.h"

namespace {

constexpr int kFrameMs = 16;        // at most one frame this often while data streams
constexpr int kMaxFillRows = 31;    // taller fills are spread over threads by the raster engine

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Fills in strips low enough that the raster engine does them on this thread: handing a fill to
// its thread pool costs more than the fill.
void FillStrips(QPainter& painter, const QRect& rect, const QColor& colour) {
    for (int y = rect.top(); y <= rect.bottom(); y += kMaxFillRows) {
        painter.fillRect(QRect(rect.left(), y, rect.width(), std::min(kMaxFillRows, rect.bottom() + 1 - y)), colour);
    }
}

// The glyph of each 16-bit unit of `text` in `font` (the first unit of a pair holds the pair's
// glyph, the second 0); 0 where the font lacks the character.
void GlyphsOf(const QRawFont& font, const std::u16string& text, std::vector<quint32>& glyphs) {
    glyphs.assign(text.size(), 0);
    if (!font.isValid() || text.empty()) return;
    const auto* chars = reinterpret_cast<const QChar*>(text.data());
    int count = static_cast<int>(text.size());
    if (std::none_of(text.begin(), text.end(), IsSurrogate)) {
        if (!font.glyphIndexesForChars(chars, count, glyphs.data(), &count) || count != static_cast<int>(text.size())) {
            std::fill(glyphs.begin(), glyphs.end(), 0);
        }
        return;
    }
    // Pairs present: one piece at a time, a pair as one piece.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i + 1;
        if (IsSurrogate(text[i])) {
            if (text[i] < 0xDC00 && end < text.size() && text[end] >= 0xDC00 && text[end] <= 0xDFFF) ++end;
        } else {
            while (end < text.size() && !IsSurrogate(text[end])) ++end;
        }
        int n = static_cast<int>(end - i);
        std::vector<quint32> piece(end - i, 0);
        if (font.glyphIndexesForChars(chars + i, n, piece.data(), &n)) {
            if (n == static_cast<int>(end - i)) {
                std::copy(piece.begin(), piece.end(), glyphs.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (n == 1 && end - i == 2) {
                glyphs[i] = piece[0];
            }
        }
        i = end;
    }
}

qreal AdvanceOf(const QRawFont& font, QHash<quint32, qreal>& cache, quint32 glyph) {
    auto it = cache.constFind(glyph);
    if (it != cache.constEnd()) return it.value();
    QPointF advance;
    font.advancesForGlyphIndexes(&glyph, &advance, 1);
    cache.insert(glyph, advance.x());
    return advance.x();
}

}  // namespace

// ---- painting

int CTalikoView::visibleLines() const { return std::max(1, display_->viewport()->height() / lineHeight_); }

int CTalikoView::leftMargin() const { return static_cast<int>(std::lround(4 * zoom_)); }

void CTalikoView::updateScrollBars(long, int cols) {
    QScrollBar* h = display_->horizontalScrollBar();
    const int contentWidth = 2 * leftMargin() + cols * cellWidth_;
    h->setRange(0, std::max(0, contentWidth - display_->viewport()->width()));
    h->setPageStep(display_->viewport()->width());
    h->setSingleStep(cellWidth_);
}

CTalikoView::CaptureRequest CTalikoView::captureRequest() const {
    const QScrollBar* v = display_->verticalScrollBar();
    return {visibleLines(), v->value(), v->value() >= v->maximum()};
}

CTalikoView::Snapshot CTalikoView::captureScreen(xTermScreen& screen, const CaptureRequest& request) {
    Snapshot s;
    s.valid = true;
    s.lineCount = static_cast<long>(screen.lineCount());
    const long maxTop = std::max(0L, s.lineCount - request.visible);
    s.top = request.atBottom ? maxTop : std::clamp<long>(request.value, 0, maxTop);
    const long end = std::min(s.lineCount, s.top + request.visible + 1);
    s.lines.reserve(static_cast<std::size_t>(std::max(0L, end - s.top)));
    for (long i = s.top; i < end; ++i) {
        s.lines.push_back({screen.lineText(static_cast<std::size_t>(i)), screen.lineRuns(static_cast<std::size_t>(i))});
    }
    s.cursorLine = screen.cursorLineIndex();
    s.cx = screen.cx();
    s.qualifier = screen.settings().doubleByteQualifier;
    s.cols = screen.cols();
    s.rows = screen.rows();
    s.foreground = screen.defaultForeground();
    s.background = screen.defaultBackground();
    return s;
}

void CTalikoView::refresh() {
    if (refreshing_ || destroying_ || !session_) return;
    auto& screen = session_->core().screen();
    const CaptureRequest request = captureRequest();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // A chunk is being applied: keep showing the last snapshot. The connection thread takes
        // the next one when the chunk ends; the retry covers a lock held for longer (a login).
        {
            std::lock_guard<std::mutex> g(captureMutex_);
            deferredRequest_ = request;
        }
        captureWanted_ = true;
        if (session_->core().isBusy()) showTransientStatus(QStringLiteral("........"));
        if (!retryTimer_.isActive()) retryTimer_.start(kRetryMs);
        return;
    }
    captureWanted_ = false;
    Snapshot s = captureScreen(screen, request);
    lock.unlock();
    applySnapshot(std::move(s));
}

void CTalikoView::takeDeferredSnapshot() {
    std::optional<Snapshot> s;
    CaptureRequest request;
    {
        std::lock_guard<std::mutex> g(captureMutex_);
        s.swap(deferred_);
        request = deferredFor_;
    }
    if (!s || destroying_) return;
    retryTimer_.stop();
    // The display changed size or was scrolled since the request: this snapshot shows the wrong part.
    if (!(request == captureRequest())) {
        refresh();
        return;
    }
    applySnapshot(std::move(*s));
}

void CTalikoView::applySnapshot(Snapshot s) {
    refreshing_ = true;
    const int visible = visibleLines();
    QScrollBar* v = display_->verticalScrollBar();
    const long maxTop = std::max(0L, s.lineCount - visible);
    v->setRange(0, static_cast<int>(std::min<long>(maxTop, INT32_MAX)));
    v->setPageStep(visible);
    v->setValue(static_cast<int>(std::min<long>(s.top, INT32_MAX)));
    updateScrollBars(s.lineCount, s.cols);
    refreshing_ = false;
    s.xOffset = display_->horizontalScrollBar()->value();
    s.cellWidth = cellWidth_;
    s.lineHeight = lineHeight_;
    const QRegion changed = changedArea(snap_, s);
    snap_ = std::move(s);
    sinceFrame_.restart();
    if (!changed.isEmpty()) display_->viewport()->update(changed);
    if (!transientStatus_.isEmpty()) {
        // No chunk is in progress any more: the status text comes back.
        transientStatus_.clear();
        emit statusTextChanged(withTriggerTasks(status_));
    }
}

QRegion CTalikoView::changedArea(const Snapshot& before, const Snapshot& after) const {
    const QRect all = display_->viewport()->rect();
    if (!before.valid || before.top != after.top || before.lines.size() != after.lines.size() ||
        before.xOffset != after.xOffset || before.cellWidth != after.cellWidth ||
        before.lineHeight != after.lineHeight || before.qualifier != after.qualifier ||
        before.foreground != after.foreground || before.background != after.background) {
        return all;
    }
    QRegion changed;
    for (std::size_t i = 0; i < after.lines.size(); ++i) {
        if (!(before.lines[i] == after.lines[i])) {
            changed += QRect(0, static_cast<int>(i) * lineHeight_, all.width(), lineHeight_);
        }
    }
    if (before.cursorLine != after.cursorLine || before.cx != after.cx) {
        changed += caretRectOf(before);
        changed += caretRectOf(after);
    }
    return changed;
}

void CTalikoView::frameRequested() {
    if (destroying_ || frameTimer_.isActive()) return;
    const qint64 since = sinceFrame_.isValid() ? sinceFrame_.elapsed() : kFrameMs;
    frameTimer_.start(static_cast<int>(std::max<qint64>(0, kFrameMs - since)));
}

void CTalikoView::drawLine(QPainter& painter, const Line& line, int y, int qualifier, std::uint32_t background) {
    const int x0 = leftMargin() - display_->horizontalScrollBar()->value();
    const std::u16string& text = line.text;
    if (text.empty()) return;

    // Glyphs of the terminal face, and of the CJK family for what the face lacks.
    std::vector<quint32> glyphs, fallback;
    GlyphsOf(raw_, text, glyphs);
    const bool anyMissing = std::find(glyphs.begin(), glyphs.end(), 0u) != glyphs.end();
    if (anyMissing && fallbackRaw_.isValid()) GlyphsOf(fallbackRaw_, text, fallback);

    int col = 0;
    const int baseline = y + ascent_;
    QVector<quint32> batchGlyphs, fallbackGlyphs;
    QVector<QPointF> batchPositions, fallbackPositions;
    for (const xTermAttrRun& run : line.runs) {
        const std::size_t end = std::min(text.size(), run.start + run.length);
        const QColor fg = Rgb(run.attr.fg);
        const int runStartCol = col;
        // Cell widths first: the background of the whole run.
        int runCols = 0;
        for (std::size_t i = run.start; i < end; ++i) {
            if (IsSurrogate(text[i]) && text[i] >= 0xDC00) continue;
            runCols += text[i] > qualifier ? 2 : 1;
        }
        if (run.attr.bg != background) {
            painter.fillRect(QRect(x0 + runStartCol * cellWidth_, y, runCols * cellWidth_, lineHeight_), Rgb(run.attr.bg));
        }
        painter.setPen(fg);

        // Each run is drawn in at most two calls, one per font; wide characters are centred in
        // their two cells.
        auto flush = [&](const QRawFont& font, QVector<quint32>& g, QVector<QPointF>& p) {
            if (g.isEmpty()) return;
            QGlyphRun glyphRun;
            glyphRun.setRawFont(font);
            glyphRun.setGlyphIndexes(g);
            glyphRun.setPositions(p);
            painter.drawGlyphRun(QPointF(0, 0), glyphRun);
            g.clear();
            p.clear();
        };
        for (std::size_t i = run.start; i < end; ++i) {
            const char16_t c = text[i];
            if (IsSurrogate(c) && c >= 0xDC00) continue;  // the second half of a pair, drawn with the first
            const int width = c > qualifier ? 2 : 1;
            const int x = x0 + col * cellWidth_;
            const int span = width * cellWidth_;
            col += width;
            if (c == u' ' || c < 0x20) continue;
            if (glyphs[i] != 0) {
                const qreal dx = width == 1 ? 0 : (span - AdvanceOf(raw_, rawAdvances_, glyphs[i])) / 2.0;
                batchGlyphs.push_back(glyphs[i]);
                batchPositions.push_back(QPointF(x + dx, baseline));
            } else if (!fallback.empty() && fallback[i] != 0) {
                const qreal dx = (span - AdvanceOf(fallbackRaw_, fallbackAdvances_, fallback[i])) / 2.0;
                fallbackGlyphs.push_back(fallback[i]);
                fallbackPositions.push_back(QPointF(x + dx, baseline));
            } else {
                // Neither font has it: the font machinery finds one, character by character.
                QString glyph;
                if (IsSurrogate(c)) {
                    if (i + 1 < end) glyph = QString::fromUtf16(&text[i], 2);
                } else {
                    glyph = QString(QChar(c));
                }
                if (glyph.isEmpty()) continue;
                painter.setFont(font_);
                const int advance = painter.fontMetrics().horizontalAdvance(glyph);
                painter.save();
                painter.setClipRect(QRect(x, y, span, lineHeight_));
                painter.drawText(QPointF(x + (span - advance) / 2.0, baseline), glyph);
                painter.restore();
            }
        }
        flush(raw_, batchGlyphs, batchPositions);
        flush(fallbackRaw_, fallbackGlyphs, fallbackPositions);
        if (run.attr.underline) {
            const int thickness = std::max(1, static_cast<int>(std::lround(zoom_)));
            painter.fillRect(QRect(x0 + runStartCol * cellWidth_, baseline + 1 + thickness / 2, runCols * cellWidth_, thickness), fg);
        }
    }
}

void CTalikoView::paintDisplay(QPainter& painter, const QRegion& area) {
    const QColor background = Rgb(snap_.background);
    const QRect all = display_->viewport()->rect();
    int y = 0;
    if (snap_.valid) {
        for (std::size_t i = 0; i < snap_.lines.size() && y <= all.bottom(); ++i, y += lineHeight_) {
            const QRect row(0, y, all.width(), lineHeight_);
            if (!area.intersects(row)) continue;
            FillStrips(painter, row, background);
            drawLine(painter, snap_.lines[i], y, snap_.qualifier, snap_.background);
        }
    }
    if (y <= all.bottom()) {
        const QRect rest(0, y, all.width(), all.bottom() + 1 - y);
        if (area.intersects(rest)) FillStrips(painter, rest, background);
    }
    paintSelection(painter);
    const bool focused = display_->hasFocus() || input_->hasFocus();
    const QRect caret = caretRect();
    if (focused && blinkOn_ && !caret.isEmpty() && area.intersects(caret)) painter.fillRect(caret, Rgb(snap_.foreground));
}

QString CTalikoView::shownText() const {
    QString text;
    for (const Line& line : snap_.lines) text += Qs(line.text) + QLatin1Char('\n');
    return text;
}

QRect CTalikoView::caretRect() const { return caretRectOf(snap_); }

QRect CTalikoView::caretRectOf(const Snapshot& s) const {
    if (!s.valid || s.cursorLine < s.top || s.cursorLine > s.top + visibleLines() - 1) return {};
    const int x = leftMargin() - display_->horizontalScrollBar()->value() + s.cx * cellWidth_;
    const int y = static_cast<int>(s.cursorLine - s.top) * lineHeight_;
    const int width = std::max(1, static_cast<int>(std::lround(4 * zoom_)));
    const int height = std::min(lineHeight_, static_cast<int>(std::lround((basePixels_ + 3) * zoom_)));
    return QRect(x, y + lineHeight_ - height, width, height);
}

void CTalikoView::keepCursorInSight() {
    if (!snap_.valid) return;
    // Distances from the edges of the visible part at which the display follows the cursor.
    const double nearLeftAtColumn0 = 16 * zoom_, nearLeft = 32 * zoom_, nearRight = 48 * zoom_;
    QScrollBar* h = display_->horizontalScrollBar();
    const int cellLeft = leftMargin() + snap_.cx * cellWidth_;  // in document pixels
    const int x = cellLeft - h->value();
    const int width = display_->viewport()->width();
    int value = h->value();
    if (snap_.cx == 0) {
        if (x < nearLeftAtColumn0) value = 0;  // the line's start with its margin
    } else if (x < nearLeft) {
        value = std::min(value, cellLeft - cellWidth_);  // the character before the cursor shows
    } else if (x > width - nearRight) {
        value = std::max(value, cellLeft + 2 * cellWidth_ - width);  // the character after it shows
    }
    if (value != h->value()) h->setValue(value);  // clamped to the scroll range

    // A cursor within 10 pixels of the top of the visible part, or above it (a screen taller than
    // the display: a full-screen program moved the cursor up), scrolls up to the cursor's line.
    // The display scrolls by whole lines, so a cursor line that shows at all is past that band.
    if (snap_.cursorLine >= 0 && snap_.cursorLine < snap_.top) {
        QScrollBar* v = display_->verticalScrollBar();
        v->setValue(static_cast<int>(std::min<long>(snap_.cursorLine, INT32_MAX)));
        refresh();
    }
}

void CTalikoView::placeCaret(bool keepInSight) {
    if (destroying_) return;
    if (keepInSight) keepCursorInSight();
    const QRect caret = caretRect();
    if (!caret.isEmpty()) input_->move(caret.left(), caret.top() + caret.height() - input_->height());
    blinkOn_ = true;
    mouse_->caretPlaced();
    display_->viewport()->update(caret);
}
