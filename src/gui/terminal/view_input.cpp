// The terminal view's input: the display and input-box widgets, the routing of keys, and the
// display's context menu.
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

// What the display and the input box take before Qt does: the shortcuts the terminal claims
// against the frame's, and Tab, which belongs to the terminal rather than to the focus chain.
// `press` is the widget's own key handler. True when the event was taken.
bool TakeTerminalKey(const CTalikoView& view, QEvent* event, const std::function<void(QKeyEvent*)>& press) {
    // Qt offers a key to the focused widget as a ShortcutOverride before it tries the shortcuts.
    // Accepting it here makes Qt deliver the key as an ordinary KeyPress instead, so nothing is
    // sent to the session at this stage. A key the view does not want falls through to false and
    // can still fire a shortcut of the frame.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (view.wantsKey(key)) {
            key->accept();
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The base class's event() would use Tab and Backtab to move the focus before
        // keyPressEvent ever saw them, so the handler is called directly. The result is true
        // whatever the handler decided, which keeps the focus chain out of it.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            press(key);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// xTermDisplay

xTermDisplay::xTermDisplay(CTalikoView& view) : QAbstractScrollArea(&view), view_(view) {
    setFrameShape(QFrame::NoFrame);
    // adaptedScreenSize() derives the columns from the viewport's width. A bar that came and went
    // would change that width and so the column count.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::ClickFocus);
    // Qt no longer erases the viewport before a paint, so paintDisplay() has to fill the whole
    // requested area itself, including the strip below the last line.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::IBeamCursor);
    // Composition belongs to xInputBox, which turns the same attribute on.
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

bool xTermDisplay::event(QEvent* event) {
    if (TakeTerminalKey(view_, event, [this](QKeyEvent* key) { keyPressEvent(key); })) return true;
    return QAbstractScrollArea::event(event);
}

void xTermDisplay::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    // Painting uses the view's last snapshot, not the live screen, so it needs no screen lock. The
    // region lets rows that did not change be skipped.
    view_.paintDisplay(painter, event->region());
}

void xTermDisplay::keyPressEvent(QKeyEvent* event) {
    if (view_.displayKey(event)) {
        event->accept();
        return;
    }
    // An ignored key travels on to the parent widget; this is how keys the session has no use for
    // get out of the display.
    event->ignore();
}

void xTermDisplay::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        const int delta = event->angleDelta().y();
        // Only the sign of the delta counts: 120 and 15 both zoom in by one step, a factor of 1.1.
        // A purely horizontal movement gives 0 and leaves the zoom alone, but the event is still
        // accepted, so Ctrl with the wheel does not scroll.
        if (delta != 0) view_.wheelZoom(delta > 0 ? 1 : -1);
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void xTermDisplay::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    view_.displayResized();
}

// Qt calls this when a scroll bar moves; a new snapshot is taken at the new position instead of
// shifting pixels. applySnapshot() moves the bars too and so lands here again, where refresh()
// returns at once because refreshing_ is set.
void xTermDisplay::scrollContentsBy(int, int) { view_.refresh(); }

void xTermDisplay::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    view_.focusChanged();
}

void xTermDisplay::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    view_.displayFocusLost();
    view_.focusChanged();
}

void xTermDisplay::contextMenuEvent(QContextMenuEvent* event) {
    // The mouse's right button follows the display's own rules (the release opens the menu);
    // the keyboard's menu key opens it here.
    if (event->reason() == QContextMenuEvent::Mouse) {
        event->accept();
        return;
    }
    QMenu menu(this);
    view_.fillContextMenu(menu);
    menu.exec(event->globalPos());
}

void xTermDisplay::mousePressEvent(QMouseEvent* event) { view_.displayMousePress(event); }

void xTermDisplay::mouseMoveEvent(QMouseEvent* event) { view_.displayMouseMove(event); }

void xTermDisplay::mouseReleaseEvent(QMouseEvent* event) { view_.displayMouseRelease(event); }

void xTermDisplay::mouseDoubleClickEvent(QMouseEvent* event) { view_.displayMouseDoubleClick(event); }

// ---------------------------------------------------------------------------------------------
// xInputBox

xInputBox::xInputBox(CTalikoView& view, QWidget* parent) : QLineEdit(parent), view_(view) {
    setFrame(false);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAutoFillBackground(false);
    resize(1, 16);
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        // clear() below emits textChanged again with an empty text, and this test ends that second
        // call. A committed "ls" is thus sent once and the box is left empty for the next input.
        // Text still being composed is not part of text() and is not sent.
        if (text.isEmpty()) return;
        view_.typedText(text);
        clear();
    });
}

bool xInputBox::event(QEvent* event) {
    if (TakeTerminalKey(view_, event, [this](QKeyEvent* key) { keyPressEvent(key); })) return true;
    return QLineEdit::event(event);
}

void xInputBox::keyPressEvent(QKeyEvent* event) {
    if (view_.inputBoxKey(event)) {
        event->accept();
        return;
    }
    // A key that was not consumed is left to the line edit. If it is printable it is inserted, and
    // the textChanged handler then sends it.
    QLineEdit::keyPressEvent(event);
}

void xInputBox::inputMethodEvent(QInputMethodEvent* event) {
    // The commit reaches the text (and so the send path); what is being composed is shown in the
    // box, which grows over the caret for as long as there is something to show.
    QLineEdit::inputMethodEvent(event);
    const QString preedit = event->preeditString();
    composing_ = !preedit.isEmpty();
    // A preedit 30 pixels wide makes the box 36 wide; with no preedit it shrinks back to 1.
    const int width = composing_ ? fontMetrics().horizontalAdvance(preedit) + 6 : 1;
    resize(width, height());
    raise();
    // composing_ decides whether paintEvent() draws at all, so a repaint is needed even when the
    // size stayed the same.
    update();
}

void xInputBox::paintEvent(QPaintEvent* event) {
    // With nothing composed the box stays invisible: it sits on the caret and must not cover it.
    if (composing_) QLineEdit::paintEvent(event);
}

void xInputBox::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Sessions whose commands are typed in the command window (MUD by default) pass the focus on.
    if (view_.session().core().inputGoesToCommandWindow() && event->reason() != Qt::PopupFocusReason) {
        view_.showCommandWindow(true);
        return;
    }
    view_.focusChanged();
}

void xInputBox::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    view_.focusChanged();
}

// ---- keys

bool CTalikoView::displayKey(QKeyEvent* event) {
    // The core decides what the key means for a press in the display and reports it in route.
    // Returning true ends the key here; false makes keyPressEvent() ignore it.
    const xKeyEvent key = KeyEventOf(*event);
    xKeyRoute route;
    const bool consumed = session_->core().keyDown(key, xKeyFocus::Display, route);
    switch (route.action) {
        case xKeyRoute::Command: runCommand(route.command); return true;
        case xKeyRoute::Refocus: {
            // The same key press again, now where typing goes. A key the input box leaves alone
            // comes back up here through its parents; it ends here.
            if (resending_ || input_->hasFocus()) return true;
            input_->setFocus(Qt::OtherFocusReason);
            // sendEvent() delivers synchronously, so the flag covers the whole nested delivery and
            // is restored on leaving the block.
            const QScopedValueRollback<bool> guard(resending_, true);
            QKeyEvent again(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                            event->nativeVirtualKey(), event->nativeModifiers(), event->text(),
                            event->isAutoRepeat(), static_cast<quint16>(event->count()));
            QCoreApplication::sendEvent(input_, &again);
            return true;
        }
        case xKeyRoute::Translate:
            // Being at the maximum also makes captureRequest() report atBottom, so later snapshots
            // follow new output instead of staying at a fixed line.
            if (consumed) display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
            return consumed;
        case xKeyRoute::PassOn: return false;
    }
    return false;
}

bool CTalikoView::inputBoxKey(QKeyEvent* event) {
    const xKeyEvent key = KeyEventOf(*event);
    xKeyRoute route;
    const bool consumed = session_->core().keyDown(key, xKeyFocus::InputBox, route);
    // Only Command needs handling of its own here, as the key is already where typing goes. For
    // the rest, false hands the key to QLineEdit.
    if (route.action == xKeyRoute::Command) {
        runCommand(route.command);
        return true;
    }
    if (consumed) display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
    return consumed;
}

bool CTalikoView::wantsKey(const QKeyEvent* event) const {
    const xKeyEvent key = KeyEventOf(*event);
    // This only asks and sends nothing, since the real key press follows. For example, a key with
    // no accelerator and no bytes mapped to its name gives false and stays available to the frame.
    if (AcceleratorFor(key.virtualKey, key.shift, key.ctrl, key.alt) != xKeyCommand::None) return true;
    const std::u16string name = ComposeKeyName(key.virtualKey, key.shift, key.ctrl, key.alt, false);
    if (name.empty()) return false;
    return !ParseKeyBytes(session_->core().lookupKey(name)).empty();
}

void CTalikoView::typedText(const QString& text) {
    session_->core().sendTypedText(U16s(text));
    display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
}

void CTalikoView::focusChanged() {
    if (destroying_) return;
    blinkOn_ = true;
    // The display and the input box count as one: moving the focus between them keeps the caret
    // blinking.
    const bool focused = display_->hasFocus() || input_->hasFocus();
    if (focused) {
        blinkTimer_.start();
    } else {
        blinkTimer_.stop();
    }
    // This also repaints the caret's rectangle, which removes the caret when the focus is lost,
    // because paintDisplay() draws it only with focus.
    placeCaret(true);
}

void CTalikoView::fillContextMenu(QMenu& menu) {
    menu.addAction(QStringLiteral("断开(&D)"), this, [this] { disconnectSession(); });
    menu.addAction(QStringLiteral("重新连接(&R)"), this, [this] { reconnectSession(); });
    menu.addAction(QStringLiteral("会话选项(&P)"), this, [this] { showSessionOptions(); });
    menu.addAction(QStringLiteral("保存会话配置(&S)"), this, [this] { saveSession(); });
    QAction* adapt = menu.addAction(QStringLiteral("自适应本地屏幕调整"), this, [this] { toggleAdapt(); });
    adapt->setCheckable(true);
    // The menu is filled anew each time it opens, so the marks show the current state.
    // setChecked() does not emit triggered, so setting a mark does not run the toggle.
    adapt->setChecked(settings().GetAdaptSize());
    menu.addAction(QStringLiteral("换行"), this, [this] { toggleLocalWrap(); });
    QAction* middle = menu.addAction(QStringLiteral("鼠标中键粘贴"), this, [this] { toggleMiddleButtonPaste(); });
    middle->setCheckable(true);
    middle->setChecked(middleButtonPaste_);
    menu.addSeparator();
    // The text after the tab is only displayed beside the entry; it registers no shortcut. The
    // keys themselves go through the key routing.
    menu.addAction(QStringLiteral("复制(&C)\tCtrl+Ins"), this, [this] { copySelection(); });
    menu.addAction(QStringLiteral("粘贴(&P)\tShift+Ins"), this, [this] { paste(); });
    menu.addAction(QStringLiteral("查找"), this, [this] { showFind(); });
    QAction* sessionLog = menu.addAction(QStringLiteral("会话日志"), this, [this] { toggleSessionLog(); });
    sessionLog->setCheckable(true);
    sessionLog->setChecked(isLogOpen(xLogKind::Session));
    QAction* rawLog = menu.addAction(QStringLiteral("原始数据日志"), this, [this] { toggleRawLog(); });
    rawLog->setCheckable(true);
    rawLog->setChecked(isLogOpen(xLogKind::Raw));
    menu.addAction(QStringLiteral("清除屏幕(&E)"), this, [this] { clearScreen(); });
    menu.addSeparator();
    // Closing goes through runCommand(), the same path a key command takes.
    menu.addAction(QStringLiteral("关闭"), this, [this] { runCommand(xKeyCommand::CloseSession); });
}
