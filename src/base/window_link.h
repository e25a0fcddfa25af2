// The link from the core to a session window's thread.
//
// A session window receives numbered messages from its settings object, its connection thread and
// its script tasks. `post` queues a message and returns at once; `send` runs it on the window's
// thread and waits until the window has handled it (the window may fill `data`). The Qt window
// implements the link with queued and blocking-queued invocations; tests implement it directly.
#pragma once

#include <cstdint>
#include <string>

// Window message numbers, relative to the platform's first user message number.
constexpr unsigned kWmUser = 0x0400;
constexpr unsigned WM_SETTINGS_MODIFIED = kWmUser + 146;   // wparam: the new modified flag (1 or 0)
constexpr unsigned WM_SETTINGS_SAVED = kWmUser + 154;      // text: the session name saved under
constexpr unsigned WM_GET_QUICK_COMMANDS = kWmUser + 121;  // data: std::vector<xQuickCmdItem>* to fill
constexpr unsigned WM_NEGOTIATE_SIZE = kWmUser + 14;       // wparam: width, lparam: height
constexpr unsigned WM_CACHE_LINES = kWmUser + 15;          // wparam: the display-cache line count

struct xWindowMessage {
    unsigned id = 0;
    std::intptr_t wparam = 0;
    std::intptr_t lparam = 0;
    std::u16string text;
    void* data = nullptr;
    std::intptr_t result = 0;  // set by the receiver of a sent message
};

class xWindowLink {
public:
    virtual ~xWindowLink() = default;
    virtual void post(const xWindowMessage& message) = 0;
    virtual void send(xWindowMessage& message) = 0;
};
