// The transport contract: the seam between the connection thread and the protocols.
//
// The connection thread knows only ConnectionTransport; each protocol (plain TCP for Telnet and
// MUD, SSH, the serial port) is one class behind it. A transport never touches the terminal: it
// reaches the session window only through xConnectionWindow. All calls are made on the
// connection thread, except where a method says otherwise.
#pragma once

#include <cstddef>
#include <string>

#include "base/window_link.h"

class xPrompter;

// What a connection needs of its session window.
class xConnectionWindow {
public:
    virtual ~xConnectionWindow() = default;
    // Window messages (ConnectionEvent, QueueOutput, TakeOutput, ...): send or post.
    virtual xWindowLink& link() = 0;
    // The receive entry, called on the connection thread with every received block. False: the
    // window is going away and the transport stops reading.
    virtual bool receiveChunk(const char* data, std::size_t length, std::size_t capacity) = 0;
    // The window's screen lock, taken by the open step without waiting.
    virtual bool tryLockScreen() = 0;
    virtual void unlockScreen() = 0;
    // Questions during the login (user name, password, host key), asked on the window's behalf.
    virtual xPrompter& prompter() = 0;
    // Takes the oldest chunk the window queued for sending; false when nothing waits. Called by
    // the send pump on the connection thread. A window whose queue is thread-safe hands the chunk
    // over directly, so the pump never waits for the window's thread; by default the window is
    // asked through the TakeOutput message.
    virtual bool takeOutput(std::string& place);
};

class ConnectionTransport {
public:
    virtual ~ConnectionTransport() = default;

    struct OpenResult {
        bool ok = false;
        std::u16string text;
    };
    // Opens the connection with the parameters given at construction. May send progress texts
    // (ConnectionEvent code 1) and ask login questions.
    virtual OpenResult Open() = 0;
    // Writes the whole chunk; gives the bytes written (0 on failure).
    virtual std::size_t Write(const char* data, std::size_t length) = 0;
    // The transport has data: deliver every available block to the window. False on a fatal
    // error, which ends the connection thread.
    virtual bool ReadReady() = 0;
    virtual void Resize(int columns, int rows) = 0;
    virtual void Close() = 0;
    // The descriptor the connection thread waits on for ReadReady, or -1 when the transport
    // delivers from a thread of its own (the serial port).
    virtual int PollDescriptor() const = 0;
    // True when the peer closed the connection during the last ReadReady.
    virtual bool PeerClosed() const { return false; }
    // True when received data waits inside the transport (already taken off the socket), so the
    // descriptor will not report it again.
    virtual bool HasBufferedData() const { return false; }
    // Milliseconds until the transport wants Tick (0: now), or −1 for never. The connection thread
    // waits no longer than that for its descriptor.
    virtual long TimerMs() const { return -1; }
    // Periodic work of a quiet connection (keep-alives). False: the connection is dead, which ends
    // the connection thread as a fatal read does.
    virtual bool Tick() { return true; }
    // After a fatal read, write or Tick: why the connection ended, as the window's status says it
    // ("服务器在60秒内没有响应，连接已断开", the server's own reason, a network fault), or empty
    // when there is nothing to add to "连接已断开...".
    virtual std::u16string EndReason() const { return {}; }
    // After such an end: whether input that the transport had already taken went down with it.
    virtual bool InputLost() const { return false; }
};
