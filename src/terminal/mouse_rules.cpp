// Mouse rules of the display; see mouse_rules.h.
#include "terminal/mouse_rules.h"

#include "terminal/session_window.h"

namespace {

constexpr int kMovesBeforeCancel = 5;

xMouseButton ButtonOf(int button) { return static_cast<xMouseButton>(button); }

}  // namespace

// Only a probe: the lock is released at once, so the answer may be outdated by the time the caller
// acts on it.
bool xMouseRules::screenBusy() {
    if (!core_.screen().lock().try_lock()) return true;
    core_.screen().lock().unlock();
    return false;
}

// Changes the local bit and the core's flag together, so the two agree; the right button is bit 2,
// value 4.
void xMouseRules::setHeld(int button, bool held) {
    if (held)
        down_ |= 1u << button;
    else
        down_ &= ~(1u << button);
    core_.setMouseButtonHeld(ButtonOf(button), held);
}

bool xMouseRules::displaySettled() const { return settledSerial_ == core_.chunkSerial() && !core_.isBusy(); }

void xMouseRules::caretPlaced() {
    if (!core_.isBusy()) settledSerial_ = core_.chunkSerial();
}

bool xMouseRules::leftDown() {
    host_.setStatusText(u".");
    // Set even when the press is then ignored as busy, so the flag follows the button and not the
    // outcome.
    setHeld(kLeft, true);
    armed_ = false;
    return !screenBusy();
}

bool xMouseRules::leftDoubleClick() {
    if (screenBusy()) return false;
    host_.setStatusText(kSelectHint);
    return true;
}

bool xMouseRules::move() {
    // Moves count only while armed; the sixth one cancels.
    if (armed_ && ++moves_ > kMovesBeforeCancel) {
        armed_ = false;
        // With the flag cleared, the later rightUp finds no matching press and neither pastes nor
        // opens the menu.
        setHeld(kRight, false);
        host_.setStatusText(kMovedText);
    }
    if (down_ == 0) return true;
    if (screenBusy()) return false;
    if (held(kLeft)) host_.setStatusText(kSelectHint);
    return true;
}

void xMouseRules::leftUp() { setHeld(kLeft, false); }

bool xMouseRules::middleDown() {
    setHeld(kMiddle, true);
    return host_.hasSelection();
}

void xMouseRules::middleUp() { setHeld(kMiddle, false); }

void xMouseRules::rightDown() {
    setHeld(kRight, true);
    moves_ = 0;
    // Stopped first because a timer from an earlier press would otherwise keep running when the
    // long press is now off.
    host_.setLongPressTimer(-1);
    if (longPressMs_ >= 0) host_.setLongPressTimer(longPressMs_);
}

void xMouseRules::longPressFired() {
    if (!held(kRight)) return;  // released or cancelled in the meantime
    armed_ = true;
    moves_ = 0;
    host_.setStatusText(kArmedText);
}

void xMouseRules::rightUp() {
    host_.setLongPressTimer(-1);
    // Both states must be read before they are cleared below.
    const bool matched = held(kRight);
    const bool armed = armed_;
    armed_ = false;
    // Every release clears the held flag, so reception never stays paused by a right click.
    setHeld(kRight, false);
    if (!matched) return;
    const bool busy = screenBusy();
    if (!busy) {
        // An armed release that may not paste falls through to copying or the menu; a busy screen
        // leads straight to the menu.
        if (armed && displaySettled() && !core_.isReceiveWaiting()) {
            host_.paste();
            return;
        }
        if (copyOnRightClick_ && host_.hasSelection()) {
            host_.copySelection();
            host_.setStatusText(kCopiedText);
            if (!core_.isReceiveWaiting()) host_.collapseSelection();
            return;
        }
    }
    host_.openContextMenu();
}

void xMouseRules::selectionChanged() {
    // The right-click copy option also governs the automatic copy.
    if (!copyOnRightClick_ || !host_.hasSelection()) return;
    if (!displaySettled() || screenBusy()) return;
    host_.setAutoCopyTimer(kAutoCopyMs);
}

void xMouseRules::autoCopyFired() {
    // The selection may have gone while the timer ran.
    if (!host_.hasSelection()) return;
    host_.copySelection();
    host_.setStatusText(kAutoCopiedText);
}

void xMouseRules::focusLost() {
    host_.setLongPressTimer(-1);
    armed_ = false;
    // A release that still arrives later then counts as unmatched in rightUp.
    for (int button : {kLeft, kMiddle, kRight}) setHeld(button, false);
}
