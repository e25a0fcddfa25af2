// The connection thread of a session window.
//
// xCThread opens one transport, reports its progress to the window as ConnectionEvent messages,
// carries the window's outgoing bytes to the transport (the send pump), hands received bytes to
// the window's receive entry, applies size changes and tears the transport down when the
// connection ends. Its loop waits in poll() on the transport's descriptor and on the wake
// descriptor of its own message queue.
//
// Life: Opening → Running → Ended. The window creates it, starts it and keeps it until it has
// received the disconnected event (code 1027), which the thread posts exactly once when it ends;
// the window then destroys it, which joins the (by then finished) thread. The destructor also
// quits and joins a thread that is still running, so a thread never outlives its window; the
// window closes its link first so that nothing the thread sends can wait for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/message_queue.h"
#include "connect/messages.h"
#include "connect/transport.h"

// The result text of a connection that died under a write: the rest of what was sent is lost.
inline const std::u16string kWriteFailedText = u"\n连接已中断，未能发送全部数据！\n";
// The result text of an opening that the user cancelled (a disconnect while the name was being
// looked up or the connection attempted); `where` is host:port.
inline std::u16string ConnectionCancelledText(const std::u16string& where) {
    return u"\n已取消连接 ... " + where + u"\n";
}

struct xConnectParams {
    int kind = KIND_NONE;
    // SSH kind: the session's protocol is "SSH2", so a server of protocol 1 only is refused.
    bool ssh2Only = false;
    std::u16string host;
    int port = 23;
    std::u16string userName;
    std::u16string password;
    std::u16string terminalType = u"xterm";
    int columns = 80;
    int rows = 24;
    // Serial kind.
    std::u16string portName;
    long baud = 9600;
    int parity = 0;
    int dataBits = 8;
    int stopBits = 1;
    int ioMode = 0;
};

class xCThread {
public:
    // Makes the transport for a kind; the default one knows Telnet/MUD and the serial port.
    using TransportFactory = std::function<std::unique_ptr<ConnectionTransport>(xCThread&)>;

    xCThread(xConnectionWindow& window, std::atomic<int>& selector, xConnectParams params,
             TransportFactory factory = nullptr);
    ~xCThread();
    xCThread(const xCThread&) = delete;
    xCThread& operator=(const xCThread&) = delete;

    void Start();

    // Window side. Request quit: abort the open step if it runs; post QuitConnection(fromWindow).
    void RequestQuit(bool fromWindow = false);
    // Closing the window: stop reading and quit.
    void StopReadingAndQuit();
    // Resize request: clamped, stored, applied by the next send pump.
    void RequestResize(int columns, int rows);
    // Queue-and-wake: the chunk goes to the window's outgoing queue, the thread's pump writes it.
    void QueueAndWake(const std::string& chunk);
    void Post(unsigned id, std::intptr_t wparam = 0, std::intptr_t lparam = 0);

    bool IsOpening() const { return opening_.load(); }
    bool IsConnected() const { return connected_.load(); }
    bool Ended() const { return ended_.load(); }
    const xConnectParams& Params() const { return params_; }
    xConnectionWindow& Window() { return window_; }
    std::atomic<int>& Selector() { return selector_; }
    bool AbortRequested() const { return abortRequested_.load(); }
    bool StopReading() const { return stopReading_.load(); }
    void ClearStopReading() { stopReading_ = false; }

    // Sends a ConnectionEvent with a text to the window (waits until it is handled).
    void SendEvent(int code, const std::u16string& text);
    void PostEvent(int code, const std::u16string& text);

    // The send pump: pending resize, then every queued chunk written in order. Connection thread.
    // False when the connection can carry no more (a write failed: the connection is dead, and the
    // result text says so) or a quit request stopped it; the caller then ends the connection.
    bool SendPump();

    // A quit or close request has arrived from the window side. Any thread.
    bool QuitRequested() const { return quitRequested_.load(); }
    // For a transport's write that waits for a slow peer: waits until `fd` reports one of
    // `events` (revents are stored) or a quit request arrives (false). Without a time limit: a
    // peer may be slow for as long as the connection lives. Connection thread.
    bool WaitForPeer(int fd, short events, short& revents);

    // The window-size report (IAC WILL NAWS, IAC SB NAWS w h IAC SE), 255 doubled.
    static std::string WindowSizeReport(int columns, int rows);

private:
    void Run();
    bool OpenStep();
    void Loop();
    void Teardown();
    void HandleMessage(const xThreadMessage& m, bool& quit);
    // The connection died under a read, a write or a keep-alive (not at the window's request):
    // keeps the transport's reason for the window's status and, when typed input was still
    // waiting to go out, says that it was lost. A quit request already queued wins: the window
    // ended the connection itself, and nothing is reported.
    void EndedOnItsOwn();

    xConnectionWindow& window_;
    std::atomic<int>& selector_;
    xConnectParams params_;
    TransportFactory factory_;
    std::unique_ptr<ConnectionTransport> transport_;
    xMessageQueue queue_;
    std::thread thread_;

    // Set, and the descriptor made readable, by every quit request, so that a write waiting for a
    // slow peer ends at once.
    std::atomic<bool> quitRequested_{false};
    int quitFd_ = -1;
    bool writeFailed_ = false;
    std::atomic<bool> quitFromOutside_{false};
    std::atomic<bool> quitFlagSet_{false};
    std::atomic<bool> resizePending_{false};
    std::atomic<int> resizeColumns_{80}, resizeRows_{24};
    std::atomic<bool> abortRequested_{false};
    std::atomic<bool> stopReading_{false};
    std::atomic<bool> opening_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> ended_{false};
    std::u16string result_;
    std::u16string endReason_;  // the text of the disconnected event: why the connection ended
};

// The default transports: Telnet/MUD over TCP and the serial port.
std::unique_ptr<ConnectionTransport> MakeDefaultTransport(xCThread& thread);
