// From Qt key events to the virtual-key codes of the key mapping (terminal/keymap.h).
//
// The key-name table and the settings files name keys by virtual-key code; Qt names them by
// Qt::Key and modifiers. VirtualKeyOf maps the key a press stands for, whatever the shift state
// produced ('!' is the key "1", '{' the key "［"); keypad keys map to the NUMPAD codes.
// KeyEventOf fills the routing event. User-interface thread.
#pragma once

#include <Qt>

#include "terminal/keymap.h"

class QKeyEvent;

// 0 for keys that have no virtual-key code here.
unsigned VirtualKeyOf(int qtKey, Qt::KeyboardModifiers modifiers);

// The routing event of a key press. Alt combinations and F10 count as system keys.
xKeyEvent KeyEventOf(const QKeyEvent& event);
