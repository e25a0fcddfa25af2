// The mouse rules of a session window's display: which button presses select, copy, paste or open
// the context menu, and the flow control that goes with them.
//
// Every button held over the display is a held flag of the terminal core, and any held flag (like
// a non-empty selection) pauses reception (session_window.h). So that reception never stays paused
// after the user has let go:
// - every release of a button clears its flag, also a release that ends nothing else;
// - losing the focus (another window, a menu, a dialog) clears all three flags, since the release
//   may never reach the display.
//
// Right button: a press starts the long-press timer (when the long press is enabled); when it
// fires the long press is armed. The release then pastes (armed, display settled, reception not
// waiting), else copies the selection (copy on right click on, text selected), else opens the
// context menu. More than five mouse moves while armed cancel the long press. The selection is
// collapsed after a right-click copy unless reception is waiting for it.
//
// Automatic copy: a selection changed while the display is settled and the screen is free
// (re)starts a 500 ms timer; when it fires and text is still selected, the selection is copied.
//
// "The screen is busy" means a chunk is being processed (the screen lock is held); presses and
// drags are then ignored as the rules say. "Settled" means the caret was placed after the last
// chunk. All calls on the user-interface thread.
#pragma once

#include <string>

class xSessionWindowCore;

// What the rules ask of the display around them.
class xMouseRulesHost {
public:
    virtual ~xMouseRulesHost() = default;
    virtual void setStatusText(const std::u16string& text) = 0;
    virtual bool hasSelection() = 0;
    virtual void copySelection() = 0;
    virtual void paste() = 0;
    virtual void collapseSelection() = 0;
    virtual void openContextMenu() = 0;
    // Single-shot timers that call longPressFired() / autoCopyFired(); ms < 0 stops one.
    virtual void setLongPressTimer(int ms) = 0;
    virtual void setAutoCopyTimer(int ms) = 0;
};

class xMouseRules {
public:
    xMouseRules(xSessionWindowCore& core, xMouseRulesHost& host) : core_(core), host_(host) {}

    // "会话配置/选项/鼠标右键/单击/选择文字时复制到粘贴板" and "会话配置/选项/鼠标右键/长按粘贴" (< 0: off).
    void setOptions(bool copyOnRightClick, int longPressMs) {
        copyOnRightClick_ = copyOnRightClick;
        longPressMs_ = longPressMs;
    }

    // Each returns whether the display should act on the event (select, drag); false: ignored.
    bool leftDown();
    bool leftDoubleClick();
    bool move();
    void leftUp();
    bool middleDown();
    void middleUp();
    void rightDown();
    void rightUp();
    void longPressFired();
    void autoCopyFired();
    // The display's selection changed (by the mouse or a find hit).
    void selectionChanged();
    // The display lost the keyboard focus.
    void focusLost();
    // The caret was placed: the display has settled after the chunks so far.
    void caretPlaced();
    bool displaySettled() const;

    bool longPressArmed() const { return armed_; }
    // Whether a button's press reached the display and it has not been released since.
    static constexpr int kLeft = 0, kMiddle = 1, kRight = 2;
    bool held(int button) const { return (down_ >> button) & 1u; }

    static constexpr int kAutoCopyMs = 500;
    static constexpr const char16_t* kSelectHint = u"选择文字后，单击右键可复制到粘贴板，长按右键松开可粘贴。";
    static constexpr const char16_t* kMovedText = u"由于移动鼠标，当前右键粘贴功能取消。";
    static constexpr const char16_t* kArmedText =
        u"松开右键会执行粘贴。如不希望粘贴，可在不松开右键的情况下移动鼠标即可解除。";
    static constexpr const char16_t* kCopiedText = u"已复制文字到粘贴板。";
    static constexpr const char16_t* kAutoCopiedText =
        u"已自动复制内容到粘贴板，如不希望使用此功能，请在选项里进行设置...";

private:
    bool screenBusy();
    void setHeld(int button, bool held);

    xSessionWindowCore& core_;
    xMouseRulesHost& host_;
    bool copyOnRightClick_ = true;
    int longPressMs_ = 500;
    unsigned down_ = 0;  // the buttons whose press reached the display: bit 0 left, 1 middle, 2 right
    bool armed_ = false;
    int moves_ = 0;
    unsigned long settledSerial_ = ~0ul;  // the chunk count when the caret was last placed
};
