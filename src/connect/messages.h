// The messages between a session window and its connection thread.
//
// Window messages travel over the window's xWindowLink (send: handled on the user-interface thread
// while the sender waits; post: queued). Thread messages are posted into the connection thread's
// own queue and handled by its loop. The numbers are part of the program's contract with its
// scripts and tunnels and stay as they are.
#pragma once

#include <string>

// ---- window messages
constexpr unsigned WM_CONNECTION_EVENT = 1025;   // wparam: event code; text: the record's text
constexpr unsigned WM_SCREEN_SIZE_CHANGED = 1038;  // wparam: columns; lparam: rows
constexpr unsigned WM_USER_NAME_ENTERED = 1101;  // text: the name; wparam: save flag
constexpr unsigned WM_PASSWORD_ENTERED = 1102;   // text: the password; wparam: save flag
constexpr unsigned WM_QUEUE_OUTPUT = 1122;       // data: const std::string* chunk to append
constexpr unsigned WM_TAKE_OUTPUT = 1123;        // data: std::string* place; result 0 taken, 1 empty
constexpr unsigned WM_INTERRUPT_PROBE = 1125;    // data: int* cursor row offset
constexpr unsigned WM_READ_WATCHDOG = 1187;      // wparam: 1 start, 0 cancel

// ---- ConnectionEvent codes
constexpr int EV_FORGOTTEN = 0;        // a sender that forgot its code
constexpr int EV_TEXT = 1;             // status text, also written into the terminal
constexpr int EV_DISCONNECTED = 1027;
constexpr int EV_CONNECTED = 1029;
constexpr int EV_RECEIVING = 1061;     // posted by the window to itself from its receive path
constexpr int EV_RECEIVED = 1062;
constexpr int EV_SCRIPT_CLOSE = 1077;  // a script closes the session
constexpr int EV_CONNECT_REQUEST = 32774;

// ---- thread messages
constexpr unsigned TM_QUIT_CONNECTION = 1027;  // wparam: non-zero when asked from the window side
constexpr unsigned TM_SEND_PENDING = 1060;
constexpr unsigned TM_POLL_READ = 1187;

// ---- protocol selector values and connection kinds
constexpr int KIND_NONE = 0;
constexpr int KIND_TELNET = 1;   // "TELNET" and "MUD"
constexpr int KIND_SSH = 2;      // "SSH", "SSH2": detect the version
constexpr int KIND_SSH1 = 3;     // "SSH1": protocol 1 forced
constexpr int KIND_SERIAL = 6;

// Screen-size limits of resize requests.
constexpr int kMinColumns = 32, kMaxColumns = 500, kMinRows = 10, kMaxRows = 300;
