// The terminal view's selection, clipboard, find and log commands, and the mouse over its display.
//
// The rules live in the core (mouse_rules.h, selection.h, find.h, paste.h, log_command.h); this
// file carries Qt's mouse events and clipboard to them and shows what they decide. Everything
// runs on the user-interface thread; the screen is only tried, never waited for.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "gui/qt_text.h"
#include "gui/terminal/find_dialog.h"
#include "gui/terminal/talikoview.h"

namespace {

// Whether two presses make a double (or triple) click: within the platform's interval and distance.
bool SameClickSpot(QPoint a, QPoint b) {
    // The distance is dx plus dy, not a straight line: with a limit of 10, a press 6 right and 5
    // down counts as 11 and starts a new click.
    return (a - b).manhattanLength() <= QApplication::startDragDistance();
}

}  // namespace

// Hands the session's copy-on-select and long-press settings to mouse_, which applies them from
// then on.
void CTalikoView::readMouseOptions() {
    const xSessionInfo& s = settings();
    mouse_->setOptions(s.GetCopyOnSelect(), static_cast<int>(s.GetLongPressPasteMs()));
}

// ---- positions and painting

xTermPos CTalikoView::positionAt(QPoint point) const {
    // Without a valid snapshot there is no line to measure against, so the default position is
    // returned.
    if (!snap_.valid || snap_.lines.empty()) return {};
    // Takes the smaller of the rows that fit and the rows the snapshot holds, so the clamped row
    // below is a valid index into snap_.lines.
    const int visible = std::min<int>(visibleLines(), static_cast<int>(snap_.lines.size()));
    int row = point.y() < 0 ? 0 : point.y() / lineHeight_;
    row = std::clamp(row, 0, std::max(0, visible - 1));
    const Line& line = snap_.lines[static_cast<std::size_t>(row)];
    // Adding the horizontal scroll value turns a viewport x into an x within the text;
    // paintSelection subtracts the same value to go the other way.
    const double x = point.x() - leftMargin() + display_->horizontalScrollBar()->value();
    // The column stays fractional, so CharIndexAtColumn also learns where in the cell the point
    // lies: x 25 with cells 10 wide gives 2.5. Points in the left margin count as column 0.
    const double column = std::max(0.0, x / cellWidth_);
    return {snap_.top + row, CharIndexAtColumn(line.text, column, snap_.qualifier)};
}

// Draws over the text from snap_: for each snapshot line inside the selection it works out the
// selected columns and inverts that strip. Character indexes go through ColumnOfIndex first,
// because an index and its display column can differ.
void CTalikoView::paintSelection(QPainter& painter) {
    const xTermSelection& selection = session_->core().selection();
    if (selection.empty() || !snap_.valid) return;
    const int x0 = leftMargin() - display_->horizontalScrollBar()->value();
    painter.save();
    // Inverted colours: the selected cells keep their own colours, exchanged in effect.
    painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    for (std::size_t i = 0; i < snap_.lines.size(); ++i) {
        const long index = snap_.top + static_cast<long>(i);
        if (index < selection.from().line || index > selection.to().line) continue;
        const std::u16string& text = snap_.lines[i].text;
        // Lines between the first and last are selected in full; the end lines start or stop at
        // the selection's own index. That index is cut to the text's length, since the snapshot's
        // line may be shorter.
        const std::size_t a = index == selection.from().line ? std::min(selection.from().index, text.size()) : 0;
        std::size_t b = index == selection.to().line ? std::min(selection.to().index, text.size()) : text.size();
        long first = ColumnOfIndex(text, a, snap_.qualifier);
        long last = ColumnOfIndex(text, b, snap_.qualifier);
        if (selection.contains(index, text.size())) last += 1;  // the line break shows as one cell
        if (last <= first) continue;
        const int y = static_cast<int>(i) * lineHeight_;
        // White XORed onto a pixel inverts it, and a second fill would turn it back, so each line
        // is filled just once.
        painter.fillRect(QRect(x0 + static_cast<int>(first) * cellWidth_, y, static_cast<int>(last - first) * cellWidth_,
                               lineHeight_),
                         Qt::white);
    }
    painter.restore();
}

// ---- selection

bool CTalikoView::hasSelection() { return !session_->core().selection().empty(); }

// The result of the try is dropped here. copySelection makes the same call itself because it must
// tell a busy screen from an empty text.
std::u16string CTalikoView::selectedText() {
    std::u16string text;
    if (!hasSelection()) return text;
    session_->core().trySelectedText(text);
    return text;
}

// The common last step after the selection is changed by mouse or find: the core is told, then the
// mouse rules, then the display repaints.
void CTalikoView::selectionEdited() {
    session_->core().selectionUpdated();
    mouse_->selectionChanged();
    display_->viewport()->update();
}

// Unlike selectionEdited, this doesn't report the change to mouse_.
void CTalikoView::collapseSelection() {
    session_->core().selection().collapseToEnd();
    session_->core().selectionUpdated();
    display_->viewport()->update();
}

void CTalikoView::selectionCollapsed() { display_->viewport()->update(); }

// Scrolls if the point is outside the display, then extends the selection to the nearest position
// inside it. The timer runs just while the point stays outside, so scrolling can go on with the
// mouse held still.
void CTalikoView::dragSelectionTo(QPoint point) {
    if (!selecting_) {
        dragTimer_.stop();
        return;
    }
    // Beyond an edge the display scrolls one step towards the mouse each beat.
    const QRect area = display_->viewport()->rect();
    QScrollBar* v = display_->verticalScrollBar();
    QScrollBar* h = display_->horizontalScrollBar();
    bool beyond = false;
    if (point.y() < 0) {
        v->setValue(v->value() - 1);
        beyond = true;
    } else if (point.y() >= area.height()) {
        v->setValue(v->value() + 1);
        beyond = true;
    }
    if (point.x() < 0) {
        h->setValue(h->value() - cellWidth_);
        beyond = true;
    } else if (point.x() >= area.width()) {
        h->setValue(h->value() + cellWidth_);
        beyond = true;
    }
    if (beyond) {
        // The scroll bars have moved, so the view is refreshed before positionAt reads snap_
        // below.
        refresh();
        // A running timer is left alone: restarting it on every mouse move would keep pushing the
        // next beat back.
        if (!dragTimer_.isActive()) dragTimer_.start();
    } else {
        dragTimer_.stop();
    }
    auto& screen = session_->core().screen();
    // If the screen is busy this step is skipped and the selection stays as it was; the next move
    // tries again.
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Brings the point back to the display, so a drag above the top selects on the first visible
    // row and one below the bottom on the last. The x may run two cells past the right edge.
    QPoint inside(std::clamp(point.x(), -leftMargin(), area.width() + cellWidth_ * 2),
                  std::clamp(point.y(), 0, std::max(0, area.height() - 1)));
    if (point.y() >= area.height()) inside.setX(area.width() + cellWidth_ * 2);  // to the line's end
    session_->core().selection().extendTo(screen, positionAt(inside));
    // The lock covers just the step that works on the screen; the notifications and the repaint
    // run without it.
    lock.unlock();
    selectionEdited();
}

// ---- mouse

void CTalikoView::displayMousePress(QMouseEvent* event) {
    readMouseOptions();  // the options may have changed since the last press
    const QPoint point = event->position().toPoint();
    switch (event->button()) {
        case Qt::LeftButton: {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            const bool again = clickCount_ > 0 && now - lastClickTime_ <= QApplication::doubleClickInterval() &&
                               SameClickSpot(point, lastClickPoint_);
            // The count stops at 3, so a fourth quick press selects the line again. Qt reports the
            // second press as a double click, which sets the count to 2 in
            // displayMouseDoubleClick; the third arrives here and makes it 3.
            clickCount_ = again ? std::min(clickCount_ + 1, 3) : 1;
            lastClickTime_ = now;
            lastClickPoint_ = point;
            if (!mouse_->leftDown()) return;  // a chunk is being processed
            if (clickCount_ == 3 && !mouse_->leftDoubleClick()) return;
            const xSelectUnit unit = clickCount_ == 3 ? xSelectUnit::Line : xSelectUnit::Character;
            auto& screen = session_->core().screen();
            std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
            if (!lock.owns_lock()) return;
            // Shift with an existing selection moves its end to the click; with nothing selected,
            // Shift makes no difference and a new selection begins.
            if ((event->modifiers() & Qt::ShiftModifier) && hasSelection()) {
                session_->core().selection().extendTo(screen, positionAt(point));
            } else {
                session_->core().selection().begin(screen, positionAt(point), unit);
            }
            lock.unlock();
            // Set after the selection has really begun. A press refused above returns earlier, so
            // the moves that follow it don't drag.
            selecting_ = true;
            dragPoint_ = point;
            selectionEdited();
            return;
        }
        case Qt::MiddleButton: mouse_->middleDown(); return;
        case Qt::RightButton: mouse_->rightDown(); return;
        default: return;
    }
}

// Qt sends this event in place of the second press of a quick pair. Other buttons are passed on as
// ordinary presses, or their second press would not reach the mouse rules at all.
void CTalikoView::displayMouseDoubleClick(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        displayMousePress(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    clickCount_ = 2;
    lastClickTime_ = QDateTime::currentMSecsSinceEpoch();
    lastClickPoint_ = point;
    mouse_->leftDown();
    if (!mouse_->leftDoubleClick()) return;
    auto& screen = session_->core().screen();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    session_->core().selection().begin(screen, positionAt(point), xSelectUnit::Word);
    lock.unlock();
    selecting_ = true;
    dragPoint_ = point;
    selectionEdited();
}

void CTalikoView::displayMouseMove(QMouseEvent* event) {
    // The rules are told of every move, even with no drag going on, so this call comes before the
    // checks.
    const bool allowed = mouse_->move();
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) return;
    if (!allowed) return;  // no dragging while a chunk is being processed
    dragPoint_ = event->position().toPoint();
    dragSelectionTo(dragPoint_);
}

void CTalikoView::displayMouseRelease(QMouseEvent* event) {
    switch (event->button()) {
        case Qt::LeftButton:
            selecting_ = false;
            dragTimer_.stop();
            mouse_->leftUp();
            return;
        case Qt::MiddleButton: {
            // Read before middleUp() ends the press. A release without a press known to the rules
            // pastes nothing.
            const bool pressed = mouse_->held(xMouseRules::kMiddle);
            mouse_->middleUp();
            if (pressed && middleButtonPaste_) {
                // Linux habit: the middle button pastes the primary selection (the display's own
                // selection first, as every paste does).
                std::u16string text = selectedText();
                if (text.empty()) {
                    // Where the platform has no primary selection, such as Windows, the ordinary
                    // clipboard is used instead.
                    QClipboard* clipboard = QApplication::clipboard();
                    text = U16s(clipboard->text(clipboard->supportsSelection() ? QClipboard::Selection
                                                                               : QClipboard::Clipboard));
                }
                pasteText(text);
            }
            return;
        }
        case Qt::RightButton:
            // Stored before rightUp(), so that openContextMenu finds the point of this click. It
            // is in global coordinates, as QMenu::exec expects.
            menuPoint_ = event->globalPosition().toPoint();
            mouse_->rightUp();
            return;
        default: return;
    }
}

void CTalikoView::displayFocusLost() {
    // Focus can also be lost while the window is being torn down, when the session may already be
    // gone.
    if (destroying_ || !session_) return;
    selecting_ = false;
    dragTimer_.stop();
    mouse_->focusLost();
}

void CTalikoView::openContextMenu() {
    QMenu menu(display_);
    fillContextMenu(menu);
    menu.exec(menuPoint_);
}

// A negative time stops the timer; any other value starts it, or restarts it from the full time if
// it is already running. setAutoCopyTimer follows the same convention.
void CTalikoView::setLongPressTimer(int ms) {
    if (ms < 0)
        longPressTimer_.stop();
    else
        longPressTimer_.start(ms);
}

void CTalikoView::setAutoCopyTimer(int ms) {
    if (ms < 0)
        autoCopyTimer_.stop();
    else
        autoCopyTimer_.start(ms);
}

// ---- clipboard

void CTalikoView::copySelection() {
    if (!hasSelection()) return;
    std::u16string text;
    // The retry runs this method from the start, so it copies what is selected by then and ends
    // quietly if the selection has gone.
    if (!session_->core().trySelectedText(text)) {
        // A chunk holds the screen: copy right after it.
        QTimer::singleShot(15, this, [this] { copySelection(); });
        return;
    }
    if (text.empty()) return;
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(Qs(text), QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(Qs(text), QClipboard::Selection);
}

void CTalikoView::paste() {
    std::u16string text = selectedText();
    if (text.empty()) text = U16s(QApplication::clipboard()->text());
    pasteText(text);
}

void CTalikoView::pasteText(const std::u16string& text) {
    if (text.empty()) return;
    const xSessionInfo& s = settings();
    const xPasteTargets targets{s.GetSingleLinePasteToMain(), s.GetMultiLinePasteToMain()};
    // RoutePaste picks the target from the single-line and multi-line settings. The outcome
    // decides what is left to do here: ask the user, scroll to the end, or just update the status.
    xPasteOutcome outcome = RoutePaste(session_->core(), commandWindow_, text, targets);
    if (outcome == xPasteOutcome::NeedsCommandWindow) {
        // No command window to hold the text for checking: the user confirms here instead, so
        // nothing is sent unasked.
        const std::u16string question = IsMultiLineText(text)
            ? u"粘贴内容包含多行文字，是否直接发送到会话？"
            : u"粘贴内容设置为粘贴到命令窗口，是否直接发送到会话？";
        if (appPrompter_.Ask(question, xButtons::YesNo) != xAnswer::Yes) return;
        session_->sendText(text, false);
        outcome = xPasteOutcome::Sent;
    }
    // Sent text scrolls the display to the bottom; text that went elsewhere leaves the scroll
    // position alone.
    if (outcome == xPasteOutcome::Sent) {
        display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
    }
    statusChanged(kPastedText);
}

// ---- find

void CTalikoView::showFind() {
    if (!find_) find_ = new xFrmFind(*this);
    find_->show();
    find_->raise();
    find_->activateWindow();
}

// Null until showFind has created the dialog.
xFrmFind* CTalikoView::findDialog() const { return find_.data(); }

// Busy is kept apart from NotFound, so the caller can tell a screen it couldn't search from a
// search without a hit.
CTalikoView::FindResult CTalikoView::findNext(const xFindRequest& request) {
    xFindHit hit;
    if (!session_->core().tryFind(request, hit)) return FindResult::Busy;
    if (!hit.found) return FindResult::NotFound;
    // The hit is scrolled into view: its line in the middle when it is out of sight.
    QScrollBar* v = display_->verticalScrollBar();
    const int visible = visibleLines();
    if (hit.from.line < v->value() || hit.to.line >= v->value() + visible) {
        v->setValue(static_cast<int>(std::max(0L, hit.from.line - visible / 2)));
    }
    refresh();
    // Sideways too, to the hit's first character.
    if (snap_.valid && hit.from.line >= snap_.top && hit.from.line - snap_.top < static_cast<long>(snap_.lines.size())) {
        const std::u16string& text = snap_.lines[static_cast<std::size_t>(hit.from.line - snap_.top)].text;
        const int x = leftMargin() + static_cast<int>(ColumnOfIndex(text, hit.from.index, snap_.qualifier)) * cellWidth_;
        QScrollBar* h = display_->horizontalScrollBar();
        // Scrolls sideways if the hit's first cell isn't wholly in view, and then puts it near the
        // middle.
        if (x < h->value() || x + cellWidth_ > h->value() + display_->viewport()->width()) {
            h->setValue(x - display_->viewport()->width() / 2);
        }
    }
    selectionEdited();
    return FindResult::Found;
}

// ---- logs

void CTalikoView::logFailed(xLogKind, const std::u16string& message) {
    // Connection thread: the message waits for this window's thread and never for the user.
    link_.postCall([this, message] {
        // The message is captured by value, since the caller's string may be gone when this runs.
        // The message box comes last, after the log state and status line are up to date.
        emit logStateChanged();
        statusChanged(message);
        appPrompter_.Message(message);
    });
}
