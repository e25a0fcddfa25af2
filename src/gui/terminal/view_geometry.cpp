// The terminal view's fonts, colours and size: the cell metrics of the font, the screen size that
// fits the display when it adapts, and zoom.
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

constexpr double kMinZoom = 0.5, kMaxZoom = 4.0;

}  // namespace

// ---- fonts, colours, size

void CTalikoView::applyFont() {
    const xSessionInfo& s = settings();
    const double dpi = logicalDpiY() > 0 ? logicalDpiY() : 96;
    basePixels_ = std::max(6, static_cast<int>(std::lround(s.GetFontSize() * dpi / 72.0)));
    const int pixels = std::max(4, static_cast<int>(std::lround(basePixels_ * zoom_)));
    font_ = TerminalFont(Qs(s.GetFontFace()), pixels, s.IsFontBold(), s.IsFontItalic());
    QFontMetrics metrics(font_);
    cellWidth_ = std::max(1, metrics.horizontalAdvance(QStringLiteral("ZZZZZZZZZZ")) / 10);
    lineHeight_ = std::max(1, metrics.height());
    ascent_ = metrics.ascent();
    raw_ = QRawFont::fromFont(font_);
    // The raw font is the first family's; what it lacks comes from the CJK family.
    const QStringList families = font_.families();
    fallbackRaw_ = QRawFont();
    if (families.size() > 1) {
        QFont fallback = font_;
        fallback.setFamilies({families.last()});
        QRawFont raw = QRawFont::fromFont(fallback);
        if (raw.isValid() && raw.familyName() != raw_.familyName()) fallbackRaw_ = raw;
    }
    rawAdvances_.clear();
    fallbackAdvances_.clear();
    input_->setFont(font_);
    input_->resize(input_->width(), lineHeight_);
    QPalette palette = input_->palette();
    palette.setColor(QPalette::Base, Rgb(snap_.background));
    palette.setColor(QPalette::Text, Rgb(snap_.foreground));
    input_->setPalette(palette);
}

void CTalikoView::applyColours() {
    auto& screen = session_->core().screen();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        QTimer::singleShot(kRetryMs, this, [this] { applyColours(); });
        return;
    }
    screen.recolourDocument();
}

void CTalikoView::applyConfiguredScreen() {
    // Size, local wrap and colours of the settings reach the screen (no connection runs now).
    auto& screen = session_->core().screen();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    screen.applySettings(session_->core().settings().term);
    lock.unlock();
    refresh();
    applyFont();  // the input box takes the new colours
}

QSize CTalikoView::displayClientSize() const {
    // The display's own client area: the panes docked beside or under it (options, quick
    // commands, command window) and its vertical scroll bar are not the terminal's. The
    // horizontal scroll bar is left out of the count: an adapted screen fits the width, so the
    // bar goes away, and counting it would make the size swing with it.
    return {display_->viewport()->width(), display_->height() - 2 * display_->frameWidth()};
}

QSize CTalikoView::adaptedScreenSize() const {
    const QSize client = displayClientSize();
    const int cols = (client.width() - static_cast<int>(8 * zoom_) - 16) / cellWidth_;
    const int rows = client.height() / lineHeight_;
    return {ClampTermValue(cols, kTermMinCols, kTermMaxCols), ClampTermValue(rows, kTermMinRows, kTermMaxRows)};
}

bool CTalikoView::hiddenFromUser() const {
    if (!isVisible()) return true;
    // In tabs, the session windows behind the current one are laid back to their normal geometry
    // underneath it: that size is nobody's, and it must not reach the host.
    for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (const auto* child = qobject_cast<const QMdiSubWindow*>(w)) {
            const QMdiArea* area = child->mdiArea();
            if (area && area->viewMode() == QMdiArea::TabbedView && area->currentSubWindow() != child) return true;
        }
    }
    return false;
}

bool CTalikoView::minimised() const {
    for (const QWidget* w = this; w; w = w->parentWidget()) {
        if (w->isMinimized()) return true;
    }
    return false;
}

void CTalikoView::computeAdaptSize(bool atConnectionStart) {
    if (!settings().GetAdaptSize()) return;
    // A hidden view keeps its size; it adapts again once it is shown with another size.
    if (hiddenFromUser()) return;
    if (!atConnectionStart) {
        if (!session_->isConnected()) return;
        if (minimised()) return;
    }
    const QSize client = displayClientSize();
    if (client.width() < cellWidth_ || client.height() < lineHeight_) return;
    const QSize size = adaptedScreenSize();
    int cols = 0, rows = 0;
    {
        auto& screen = session_->core().screen();
        std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
        cols = lock.owns_lock() ? screen.cols() : snap_.cols;
        rows = lock.owns_lock() ? screen.rows() : snap_.rows;
    }
    if (size.width() == cols && size.height() == rows) return;
    xWindowMessage m;
    m.id = WM_SCREEN_SIZE_CHANGED;
    m.wparam = size.width();
    m.lparam = size.height();
    session_->handleMessage(m);
    refresh();
}

void CTalikoView::setZoom(double zoom) {
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (std::abs(zoom - zoom_) < 1e-9) return;
    zoom_ = zoom;
    applyFont();
    refresh();
    placeCaret();
    adaptTimer_.start(kAdaptTimerMs);
}

void CTalikoView::wheelZoom(int steps) { setZoom(zoom_ * std::pow(1.1, steps)); }

void CTalikoView::displayResized() {
    if (destroying_) return;
    refresh();
    placeCaret();
    adaptTimer_.start(kAdaptTimerMs);
}
