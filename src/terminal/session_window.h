// The toolkit-free core of a session window: its two byte boundaries.
//
// xSessionWindowCore owns the screen document and the parser of one session window and carries
// bytes across both boundaries:
// - Inbound, receiveChunk takes every block a transport reads. It waits while the user selects
//   (or holds a mouse button over the display), then holds the screen lock for the whole chunk,
//   cuts full reads at a safe byte so that no multibyte character is decoded in two halves (the
//   rest waits as the pending tail for the next read), and runs the parser; the parser hands text
//   runs back to be decoded from the peer encoding, logged and written to the screen.
// - Outbound, everything the window sends (typed text, mapped keys, pasted and command-window
//   text, parser answers) passes sendToHost, which converts line breaks when asked, applies the
//   input-focus check and queues the bytes for the connection; Enter in a disconnected window
//   asks for a connection instead.
// Key presses are mapped here too (keymap.h), and the session and raw data logs are written here
// (session_log.h).
// - ZMODEM: before anything else the receive path looks for the start of a transfer (sz or rz run
//   on the host). From that point the bytes belong to the transfer (zmodem.h) and reach neither
//   the parser, the screen nor the logs; what follows its end is shown as usual. While it runs,
//   what the user types is not sent (Ctrl+C cancels the transfer); once it has finished, what is
//   sent waits until the sender's last bytes have come, then goes out. The connection thread's
//   pump takes the sender's data stream through takeOutput a burst at a time, reading between
//   bursts.
//
// Threads: receiveChunk runs on the connection (transport) thread; everything else on the
// user-interface thread, which touches the screen only with ScreenLock::try_lock and skips or
// retries when it is busy. The events interface below is called from both threads, as each
// method says. The outgoing queue may be drained from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "terminal/codec.h"
#include "terminal/find.h"
#include "terminal/keymap.h"
#include "terminal/parser.h"
#include "terminal/screen.h"
#include "terminal/selection.h"
#include "terminal/session_log.h"
#include "terminal/term_settings.h"
#include "terminal/zmodem.h"

// The options the window core reads, copied from the session's settings by the window (the
// getters of the settings catalogue apply the default rule; this struct only carries the values).
struct xSessionWindowSettings {
    xTermSettings term;
    // "会话配置/连接配置/协议", e.g. "SSH2", "TELNET", "MUD", "Serial".
    std::u16string protocol = u"TELNET";
    // "会话配置/选项/对端编码"; empty means the protocol's built-in default.
    std::u16string peerEncoding;
    // "会话配置/选项/键盘/回车".
    xLineBreakMode lineBreakMode = xLineBreakMode::Lf;
    // "会话配置/选项/输入时终端焦点判断".
    bool inputFocusCheck = false;
    // "会话配置/选项/命令行窗口/命令输入到" is "命令行窗口".
    bool commandInputToCommandWindow = false;
    // "会话配置/ZMODEM/启用".
    bool zmodem = true;
};

// What the core asks of the window around it. Every method has a harmless default, so a test
// double overrides only what it watches.
class xSessionWindowEvents {
public:
    virtual ~xSessionWindowEvents() = default;
    // Status text of the session window. Called on either thread.
    virtual void setStatusText(const std::u16string& text) { (void)text; }
    // One pause step of the receive path: waits 10 ms. Transport thread.
    virtual void pauseStep();
    // A chunk begins (caret timers stop, redrawing is suspended) / has ended (caret placed, trigger
    // line and trimming timers restarted, redrawing resumed). Transport thread, lock held.
    virtual void chunkBegins() {}
    virtual void chunkEnds() {}
    // The selection was collapsed to its later end (sending ends a selection): the display
    // repaints it. User-interface thread, lock held.
    virtual void collapseSelection() {}
    // Writing a log file failed: the log has been closed; the window unchecks its command and
    // says so once (`message`). Transport thread, lock held: the window only schedules this.
    virtual void logFailed(xLogKind kind, const std::u16string& message) { (void)kind, (void)message; }
    // Whether the cursor is out of sight in the view (its character position outside the visible
    // part, or beyond the end of its line's text), and the scroll that brings it back.
    // User-interface thread.
    virtual bool cursorOutOfSight() { return false; }
    virtual void scrollCursorIntoSight() {}
    // The single-shot 50 ms Telnet reply timer that calls telnetReplyTimerFired(); run = false
    // stops it. Either thread.
    virtual void setTelnetReplyTimer(bool run) { (void)run; }
    // The window should connect as if the user had asked. User-interface thread.
    virtual void connectRequested() {}
    // Who answers a ZMODEM transfer's questions; none: a transfer's start is shown as text.
    // Connection thread.
    virtual xZmodemHost* zmodemHost() { return nullptr; }
    // A transfer has started / has ended (its host heard how). Connection thread, or the
    // user-interface thread when a cancel or a timeout ends it there.
    virtual void zmodemStarted(xZmodemTransfer::Role role) { (void)role; }
    virtual void zmodemEnded() {}
};

// The window's outgoing bytes, in the order sent, waiting for the connection thread. Any thread.
class xOutgoingQueue {
public:
    // Appends a chunk and calls the wake function (when set) so the connection thread drains it.
    void queue(std::string bytes);
    // Takes the oldest chunk into `place`; false when the queue is empty.
    bool TakeOutput(std::string& place);
    // Everything queued, joined, and the queue emptied.
    std::string takeAll();
    bool empty() const;
    void clear();
    void setWake(std::function<void()> wake);
    // Calls the wake function without queuing: the pump should come by (more is to be made).
    void poke();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> chunks_;
    std::function<void()> wake_;
};

enum class xMouseButton { Left = 0, Middle = 1, Right = 2 };

class xSessionWindowCore : private xTermParserHost {
public:
    xSessionWindowCore(const xSessionWindowSettings& settings, const xKeySettings& keys,
                       xSessionWindowEvents* events = nullptr);
    ~xSessionWindowCore() override;
    xSessionWindowCore(const xSessionWindowCore&) = delete;
    xSessionWindowCore& operator=(const xSessionWindowCore&) = delete;

    xTermScreen& screen() { return screen_; }
    xTermParser& parser() { return parser_; }
    xOutgoingQueue& output() { return output_; }
    // The two logs. Opening and closing them needs the screen lock (the receive path writes them).
    xSessionLogs& logs() { return logs_; }

    // ---- settings (user-interface thread)
    // New options. What the user-interface thread uses (line breaks, focus check, encoding for
    // sending, key emulation) applies at once; the receive path picks up the peer encoding, the
    // double-byte qualifier, the ANSI-colour switch and the real-time trigger switch at the start
    // of its next chunk. Size, colours and cache limit reach the screen through initSession or
    // the view.
    void applySettings(const xSessionWindowSettings& settings);
    const xSessionWindowSettings& settings() const { return settings_; }

    // Session initialisation, each time a connection starts: the screen takes the options and
    // starts a session, the parser is reset, the pending tail is dropped, the peer encoding is
    // read (an encoding without a converter is announced in the terminal, once). The caller holds
    // the screen lock (the connection thread does while it opens).
    void initSession();

    // ---- connection state
    void setConnected(bool connected) { connected_ = connected; }
    bool isConnected() const { return connected_; }
    // The session is closing or about to reconnect: receiveChunk abandons its chunks.
    void setClosing(bool closing) { closing_ = closing; }
    bool isClosing() const { return closing_; }

    // ---- selection and find (user-interface thread; reading text needs the screen lock)
    // The display's selection. After changing it call selectionUpdated(), which pauses or resumes
    // reception.
    xTermSelection& selection() { return selection_; }
    void selectionUpdated() { selectionActive_ = !selection_.empty(); }
    // The selection's text, or nothing when the screen is busy (false).
    bool trySelectedText(std::u16string& text);
    // Searches the document and selects the hit. False without a search when the screen is busy
    // (the finder keeps its position); otherwise `hit` tells.
    bool tryFind(const xFindRequest& request, xFindHit& hit);
    xTermFinder& finder() { return finder_; }
    // Clears the document (clearAll) with the selection and the finder's position.
    void clearDocument();

    // ---- logs (user-interface thread): opened and closed under the screen lock, tried without
    // waiting. False: the screen is busy and nothing was done (try again later).
    bool tryCloseLog(xLogKind kind);
    // Opens (creates anew) a log file; `opened` and `message` tell the outcome.
    bool tryOpenLog(xLogKind kind, const std::u16string& path, bool& opened, std::u16string& message);
    bool isLogOpen(xLogKind kind) const { return logs_.log(kind).isOpen(); }

    // ---- state the view keeps here, read by the receive path while it waits
    void setSelectionActive(bool nonEmpty) { selectionActive_ = nonEmpty; }
    void setMouseButtonHeld(xMouseButton button, bool held);
    bool receptionPaused() const { return selectionActive_ || buttonsHeld_ != 0; }
    // True while the receive path waits for the selection or a button.
    bool isReceiveWaiting() const { return receiveWaiting_; }
    // True while a chunk is being processed.
    bool isBusy() const { return busy_; }
    // Counts the chunks processed so far (each counts from its start).
    unsigned long chunkSerial() const { return chunkSerial_; }

    // ---- inbound (transport thread)
    // Takes one read of a transport; capacity is the size of its read buffer. False: the chunk
    // was abandoned because the session is closing, and the transport stops reading.
    bool receiveChunk(const char* buffer, std::size_t length, std::size_t capacity);
    // Bytes of an earlier full read held back for the next one (for diagnostics and tests).
    const std::string& pendingTail() const { return pending_; }
    // The Telnet reply timer fired (user-interface thread). When a chunk is being processed the
    // timer is started again and false returned.
    bool telnetReplyTimerFired();

    // ---- ZMODEM
    // What the connection thread's pump sends next: the queue first, then a burst of a running
    // transfer's data stream; after each burst one call answers false (and wakes the pump again),
    // so that the connection is read between bursts. Connection thread.
    bool takeOutput(std::string& place);
    // A transfer runs (it has not finished); what the user types is dropped meanwhile.
    bool zmodemActive() const { return zmodemActive_; }
    // A transfer is still held (it may wait for the sender's last "OO"); what is sent meanwhile
    // waits and follows.
    bool zmodemPresent() const { return transferExists_; }
    // Cancels a running transfer (the abort goes out; a partial file is kept). Any thread; the
    // connection thread carries it out when it holds the transfer at the moment.
    void cancelZmodem();
    // The transfer's timeouts, from a timer of the window (about every half second); a cancel
    // asked for meanwhile is carried out here too. User-interface thread; never waits.
    void zmodemTick();
    // The connection ended: a running transfer ends with it. User-interface thread, after the
    // connection thread has gone.
    void zmodemConnectionLost();
    // How long a transfer that starts from now on waits for the peer (xZmodemTransfer::setTimeouts).
    // Any thread.
    void setZmodemTimeouts(int64_t ms, int retries) { zmodemTimeoutMs_ = ms, zmodemRetries_ = retries; }

    // ---- conversions of the peer encoding (user-interface thread)
    std::u16string decodeRun(std::string_view bytes) const { return sendCodec_.decode(bytes); }
    std::string encodeText(std::u16string_view text) const { return sendCodec_.encode(text); }

    // ---- outbound (user-interface thread)
    // Always true: the bytes were sent, refused by the input-focus check, or used to connect.
    bool sendToHost(std::string_view bytes, bool convertLineBreaks);
    // Text from quick commands, the command window and scripts: "\n" appended when asked, encoded,
    // sent with line-break conversion. False when the encoded text is empty (nothing is sent).
    bool sendText(std::u16string_view text, bool addLineBreak);
    // Text typed into the input box: encoded and sent without line-break conversion.
    bool sendTypedText(std::u16string_view text);
    // Text a script sends: encoded and sent with line-break conversion. It is not typed input: the
    // input-focus check does not apply and a disconnected window neither sends nor connects.
    // False when nothing could be sent (not connected, or the encoded text is empty).
    bool sendScriptText(std::u16string_view text);

    // ---- keys (user-interface thread)
    // Maps a key-down event; when the mapping gives bytes they are sent and the key is handled.
    bool translateKey(unsigned virtualKey, bool shift, bool ctrl, bool alt);
    std::u16string lookupKey(std::u16string_view name) const { return keyMap_.lookupKey(name); }
    // Routes a key-down event: fills `route` with what the window does and returns whether the
    // event is consumed (commands and refocusing always are; a translated key when it was mapped).
    bool keyDown(const xKeyEvent& event, xKeyFocus focus, xKeyRoute& route);
    // Where typing goes when the input box receives the focus.
    bool inputGoesToCommandWindow() const { return settings_.commandInputToCommandWindow; }

    static constexpr const char16_t* kPausedStatus = u"屏幕内容被选择，暂停中...";
    static constexpr const char16_t* kReceivingStatus = u"... ...";
    static constexpr const char16_t* kFocusRefusedStatus =
        u"由于当前屏幕显示内容中输入焦点可能不在此区域，忽略输入";

private:
    // xTermParserHost, called within feed() with the screen lock held.
    void writeTextRun(std::string_view bytes) override;
    void sendAnswer(std::string_view bytes) override;
    void logTab() override;
    void logLineBreak() override;
    void logRaw(std::string_view bytes) override;
    void setTelnetReplyTimer(bool run) override;

    bool waitWhilePaused();
    // The receive path after ZMODEM detection.
    bool receiveShown(const char* buffer, std::size_t length, std::size_t capacity);
    // Runs detection and a transfer over a chunk; false when the chunk is all for the screen as it
    // came, else `shown` holds what is. Transfer lock not held.
    bool filterTransfer(const char* buffer, std::size_t length, std::string& shown);
    // Transfer lock held: feeds a transfer, sends its answers, ends it when it is over.
    void feedTransfer(std::string_view data, std::string& shown);
    void flushTransfer();
    void endTransferIfOver();
    // Queues bytes for the host, or while a finished transfer still holds the terminal keeps them
    // until it lets go.
    void queueOrHold(std::string data);
    // Closes a log whose writes failed and tells the window.
    void dropFailedLogs();
    void refreshReceiveOptions();
    // full: the read filled the transport's buffer (more may follow).
    void processChunk(const char* buffer, std::size_t length, bool full);
    void feedPendingTail();
    // Writes the notice of an encoding without a converter, once for each switch to one.
    void announceUnavailableEncoding();
    // Steps 2 to 5 of the send operation, without the selection step.
    void deliver(std::string_view bytes, bool convertLineBreaks, bool userInput);

    xSessionWindowEvents defaultEvents_;
    xSessionWindowEvents& events_;
    xSessionWindowSettings settings_;       // user-interface thread's copy
    mutable std::mutex sharedMutex_;        // guards shared_ between the two threads
    xSessionWindowSettings shared_;         // the copy the receive path reads at each chunk
    xTermScreen screen_;
    xTermParser parser_;
    xPeerCodec receiveCodec_;               // receive path
    xPeerCodec sendCodec_;                  // user-interface thread
    xKeyMap keyMap_;
    xSessionLogs logs_;
    xTermSelection selection_;
    xTermFinder finder_;
    xOutgoingQueue output_;
    std::string pending_;
    xHzDecoder hzIn_;                       // the receive path's HZ mode and waiting byte
    bool rawLogged_ = false;                // the bytes being fed are in the raw log already
    bool pendingLogged_ = false;            // likewise for the pending tail
    std::u16string noticedEncoding_;        // the unavailable encoding last announced

    // ZMODEM. transferMutex_ guards the detector and the transfer; the user-interface thread only
    // ever tries it.
    std::mutex transferMutex_;
    zm::xZmodemDetector detector_;
    std::unique_ptr<xZmodemTransfer> transfer_;
    std::string telnetIac_;                 // an IAC sequence cut by the end of a read
    bool burstGiven_ = false;
    std::atomic<bool> zmodemEnabled_{true};
    // A transfer object exists (it may still take the sender's last "OO") / it has not finished
    // yet: what the user types is dropped while it runs (Ctrl+C cancels it), and waits in held_
    // while a finished one still holds the terminal. zmodemActive_ is cleared before the window
    // hears that the transfer has finished. heldMutex_ guards held_ and the clearing of
    // transferExists_, so that nothing is held after the transfer has let go.
    std::atomic<bool> transferExists_{false};
    std::mutex heldMutex_;
    std::string held_;
    std::atomic<bool> zmodemActive_{false};
    // Passes a transfer's questions and news to the window's host, marking the end first.
    class HostRelay : public xZmodemHost {
    public:
        explicit HostRelay(xSessionWindowCore& core) : core_(core) {}
        xZmodemHost* target = nullptr;
        bool receiveFolder(std::string& folder) override { return target->receiveFolder(folder); }
        bool filesToSend(std::vector<std::string>& paths) override { return target->filesToSend(paths); }
        xZmodemExisting existingFile(const std::string& name) override { return target->existingFile(name); }
        void progress(const xZmodemProgress& p) override { target->progress(p); }
        void notice(const std::u16string& text) override { target->notice(text); }
        void finished(bool ok, const std::u16string& message) override {
            core_.zmodemActive_ = false;
            target->finished(ok, message);
        }

    private:
        xSessionWindowCore& core_;
    };
    HostRelay hostRelay_{*this};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> telnet_{false};
    std::atomic<int64_t> zmodemTimeoutMs_{xZmodemTransfer::kTimeoutMs};
    std::atomic<int> zmodemRetries_{xZmodemTransfer::kRetries};

    std::atomic<bool> connected_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> selectionActive_{false};
    std::atomic<unsigned> buttonsHeld_{0};
    std::atomic<bool> receiveWaiting_{false};
    std::atomic<bool> busy_{false};
    std::atomic<unsigned long> chunkSerial_{0};
    // The parser's application-cursor-keys flag as of the last chunk, for the key mapping.
    std::atomic<bool> applicationCursorKeys_{false};
};
