/*
 * Turns a Qt key press into a virtual-key code plus the modifier flags used for routing.
 * KeyEventOf hands the event's key and modifiers to VirtualKeyOf, which asks the keypad table
 * first when the keypad modifier is set, then tries the consecutive ranges, then a switch over
 * single keys. A 0 from the keypad table means keep looking, while a 0 from VirtualKeyOf ends up
 * in the event's virtualKey.
 */
#include "gui/terminal/qt_keys.h"

#include <QKeyEvent>

namespace {

// Returning 0 sends the caller on to the general mapping, so with NumLock off a keypad Home or
// arrow gets the same code as its counterpart elsewhere on the keyboard.
unsigned KeypadKey(int key) {
    // Works by offset, so the codes must be consecutive on both sides: Key_7 lies 7 above Key_0
    // and gives Numpad0 + 7.
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return xVk::Numpad0 + static_cast<unsigned>(key - Qt::Key_0);
    switch (key) {
        case Qt::Key_Asterisk: return xVk::Multiply;
        case Qt::Key_Plus: return xVk::Add;
        case Qt::Key_Minus: return xVk::Subtract;
        case Qt::Key_Period:
        // Some layouts type a comma with the decimal key, so both characters give one code.
        case Qt::Key_Comma: return xVk::Decimal;
        case Qt::Key_Slash: return xVk::Divide;
        case Qt::Key_Enter: return xVk::Return;
        default: return 0;
    }
}

}  // namespace

unsigned VirtualKeyOf(int key, Qt::KeyboardModifiers modifiers) {
    if (modifiers & Qt::KeypadModifier) {
        // Has to come before the general mapping, which would turn keypad 5 into Digit0 + 5 and
        // keypad * into Digit0 + 8.
        if (unsigned vk = KeypadKey(key)) return vk;
    }
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return xVk::A + static_cast<unsigned>(key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return xVk::Digit0 + static_cast<unsigned>(key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return xVk::F1 + static_cast<unsigned>(key - Qt::Key_F1);
    switch (key) {
        case Qt::Key_Backspace: return xVk::Back;
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as Backtab; KeyEventOf restores the Shift part.
        case Qt::Key_Backtab: return xVk::Tab;
        case Qt::Key_Return:
        case Qt::Key_Enter: return xVk::Return;
        case Qt::Key_Shift: return xVk::Shift;
        case Qt::Key_Control: return xVk::Control;
        case Qt::Key_Alt:
        case Qt::Key_AltGr: return xVk::Menu;
        case Qt::Key_Pause: return xVk::Pause;
        case Qt::Key_CapsLock: return xVk::Capital;
        case Qt::Key_Escape: return xVk::Escape;
        case Qt::Key_Space: return xVk::Space;
        case Qt::Key_PageUp: return xVk::PageUp;
        case Qt::Key_PageDown: return xVk::PageDown;
        case Qt::Key_End: return xVk::End;
        case Qt::Key_Home: return xVk::Home;
        case Qt::Key_Left: return xVk::Left;
        case Qt::Key_Up: return xVk::Up;
        case Qt::Key_Right: return xVk::Right;
        case Qt::Key_Down: return xVk::Down;
        case Qt::Key_Insert: return xVk::Insert;
        case Qt::Key_Delete: return xVk::Delete;
        case Qt::Key_Meta:
        // Key_Meta does not tell left from right, so it counts as the left key.
        case Qt::Key_Super_L: return xVk::LWin;
        case Qt::Key_Super_R: return xVk::RWin;
        case Qt::Key_Menu: return xVk::Apps;
        case Qt::Key_NumLock: return xVk::NumLock;
        case Qt::Key_ScrollLock: return xVk::Scroll;
        // Shifted digits stand for their digit keys.
        case Qt::Key_ParenRight: return xVk::Digit0;
        case Qt::Key_Exclam: return xVk::Digit0 + 1;
        case Qt::Key_At: return xVk::Digit0 + 2;
        case Qt::Key_NumberSign: return xVk::Digit0 + 3;
        case Qt::Key_Dollar: return xVk::Digit0 + 4;
        case Qt::Key_Percent: return xVk::Digit0 + 5;
        case Qt::Key_AsciiCircum: return xVk::Digit0 + 6;
        case Qt::Key_Ampersand: return xVk::Digit0 + 7;
        case Qt::Key_Asterisk: return xVk::Digit0 + 8;
        case Qt::Key_ParenLeft: return xVk::Digit0 + 9;
        // Punctuation keys of a US layout, both shift states.
        case Qt::Key_Semicolon:
        case Qt::Key_Colon: return xVk::Oem1;
        case Qt::Key_Equal:
        case Qt::Key_Plus: return xVk::OemPlus;
        case Qt::Key_Comma:
        case Qt::Key_Less: return xVk::OemComma;
        case Qt::Key_Minus:
        case Qt::Key_Underscore: return xVk::OemMinus;
        case Qt::Key_Period:
        case Qt::Key_Greater: return xVk::OemPeriod;
        case Qt::Key_Slash:
        case Qt::Key_Question: return xVk::Slash;
        case Qt::Key_QuoteLeft:
        case Qt::Key_AsciiTilde: return xVk::Oem3;
        case Qt::Key_BracketLeft:
        case Qt::Key_BraceLeft: return xVk::LBracket;
        case Qt::Key_Backslash:
        case Qt::Key_Bar: return xVk::Backslash;
        case Qt::Key_BracketRight:
        case Qt::Key_BraceRight: return xVk::RBracket;
        case Qt::Key_Apostrophe:
        case Qt::Key_QuoteDbl: return xVk::Oem7;
        default: return 0;
    }
}

xKeyEvent KeyEventOf(const QKeyEvent& event) {
    xKeyEvent e;
    const Qt::KeyboardModifiers m = event.modifiers();
    e.virtualKey = VirtualKeyOf(event.key(), m);
    e.shift = (m & Qt::ShiftModifier) || event.key() == Qt::Key_Backtab;
    e.ctrl = m & Qt::ControlModifier;
    e.alt = m & Qt::AltModifier;
    // Plain F10 and Shift+F10 are system keys and Ctrl+F10 is not, but Ctrl+Alt+F10 is one again
    // because Alt alone is enough.
    e.systemKey = e.alt || (e.virtualKey == xVk::F10 && !e.ctrl);
    return e;
}
