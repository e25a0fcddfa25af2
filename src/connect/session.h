// The toolkit-free session window: settings, terminal and connection of one session.
//
// xSession is what a session window is without its widgets. It owns the session's settings object,
// the terminal core (screen, parser, receive and send paths, key mapping, logs) and, while
// connected, the connection thread. It runs the connect dispatch, disconnect, reconnect and close,
// handles every window message of the connection side (events, status texts, the outgoing queue,
// size changes, login values) and keeps the status text, the title and the session variables.
// The Qt view owns one and draws its screen; taliko-tool and the tests drive one headless.
//
// Threads: everything runs on the window's (user-interface) thread, except receiveChunk, which the
// connection thread calls. Messages reach handleMessage through the window's xWindowLink, whose
// implementation calls it on the user-interface thread. The link must stay open until the session
// is destroyed; closing it first lets a thread that is still reporting finish without waiting.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connect/cthread.h"
#include "connect/ssh_socket.h"
#include "settings/session_info.h"
#include "terminal/keymap.h"
#include "terminal/session_window.h"

class xPrompter;

// What the session asks of its window and frame. Every method has a harmless default.
class xSessionUi {
public:
    virtual ~xSessionUi() = default;
    virtual void statusChanged(const std::u16string& text) { (void)text; }
    virtual void titleChanged(const std::u16string& title) { (void)title; }
    // The session options (the settings pane) should be shown.
    virtual void showOptions() {}
    // The window should close now (the session has let its connection go).
    virtual void closeWindow() {}
    // Single-shot timers of the window, served on the user-interface thread; when one fires the
    // window calls xSession::timerFired(id).
    virtual void setTimer(int id, int ms) { (void)id, (void)ms; }
    virtual void killTimer(int id) { (void)id; }
    // The screen changed outside a received chunk (a message appended, a reset).
    virtual void screenChanged() {}
    // The document's modified state (settings modified, or the close confirmation asks for it).
    virtual void modifiedChanged(bool modified) { (void)modified; }
    // A text for the main window's status line (the SSH login's progress).
    virtual void mainStatusChanged(const std::u16string& text) { (void)text; }
    // A connection is about to start: the session has been initialised and no thread runs yet.
    // The window applies its font and colours and, when the size adapts, its size now.
    virtual void connectionStarting() {}
    // The connection is up: a window whose size adapts applies a size it took on meanwhile (the
    // login may have lasted through a resize).
    virtual void connected() {}
    // A received chunk has been applied to the screen. Connection thread, screen lock held: the
    // window only schedules a repaint (and the caret) on its own thread.
    virtual void chunkApplied() {}
    // The input-focus check: whether the cursor is out of sight in the window, and the scroll
    // that brings it back. User-interface thread.
    virtual bool cursorOutOfSight() { return false; }
    virtual void scrollCursorIntoSight() {}
    // Sending collapsed the display's selection. User-interface thread, screen lock held: the
    // window only repaints later.
    virtual void selectionCollapsed() {}
    // Writing a log file failed and the log was closed: the window unchecks its command and shows
    // `message` once. Connection thread, screen lock held: the window only schedules this.
    virtual void logFailed(xLogKind kind, const std::u16string& message) { (void)kind, (void)message; }
    // The settings pane changed the font: the window applies it (the document is recoloured by
    // the session) and, when the size adapts, recomputes the size.
    virtual void fontChanged() {}
    // The default colours were applied to the screen again.
    virtual void coloursChanged() {}
    // The adapt switch changed in the settings pane.
    virtual void adaptChanged(bool on) { (void)on; }
    // Shows `value` in the settings pane's row of `key` (no change handling); false when the window
    // has no such row.
    virtual bool showSettingRow(const std::u16string& key, const std::u16string& value) {
        (void)key, (void)value;
        return false;
    }
    // ZMODEM (see terminal/zmodem.h). The host started a transfer (receiving: it runs sz).
    virtual void zmodemStarted(bool receiving) { (void)receiving; }
    // The folder received files go into, filled with the session's download folder (else the
    // documents folder); false declines the transfer.
    virtual bool zmodemReceiveFolder(std::u16string& folder) {
        (void)folder;
        return true;
    }
    // The files to send when the host runs rz; false or none declines the transfer.
    virtual bool zmodemFilesToSend(std::vector<std::u16string>& files) {
        (void)files;
        return false;
    }
    // Progress of the file being moved (at most about five times a second), and the end.
    virtual void zmodemProgress(const xZmodemProgress& progress) { (void)progress; }
    virtual void zmodemFinished(bool ok, const std::u16string& message) { (void)ok, (void)message; }
};

// Where texts for the triggers go (lines, connection state); the trigger list plugs in here.
class xTriggerSink {
public:
    virtual ~xTriggerSink() = default;
    virtual void offer(const std::u16string& text, unsigned eventKind) = 0;
    // Real-time line triggering, on the connection thread with the screen lock held: `line` is the
    // text of the cursor line so far, of which the last `added` characters are new; after the
    // chunk realTimeChunkEnd follows. True from either when a trigger matched; the window then
    // calls fireRealTime on its own thread.
    virtual bool matchRealTime(const std::u16string& line, std::size_t added) {
        (void)line, (void)added;
        return false;
    }
    virtual bool realTimeChunkEnd() { return false; }
    // Whether any real-time trigger is enabled (any thread).
    virtual bool wantsRealTime() const { return false; }
    virtual void fireRealTime() {}
};

// The script tasks of a session window, as the window sees them (user-interface thread).
class xSessionScripts {
public:
    virtual ~xSessionScripts() = default;
    // The window disconnects: the tasks that stop on disconnect are asked to stop.
    virtual void disconnecting() = 0;
    // The window is asked to close: true when no task runs; otherwise every running task is asked
    // to stop, and the window is asked to close again when the last of them has ended.
    virtual bool closing() = 0;
    // All tasks were paused from the task manager: the triggers that start tasks rest meanwhile.
    virtual bool triggersPaused() const { return false; }
};

// A ZMODEM transfer asked for by a script: a command sent to the host starts it, and the transfer
// that starts next takes the folder or the files given here instead of asking the window. The
// session fills in how it went. User-interface thread only.
struct xZmodemOrder {
    bool receive = true;
    std::u16string folder;              // receiving; empty: the session's download folder, else the documents folder
    std::vector<std::u16string> files;  // sending
    bool started = false;               // a transfer took it up
    bool ended = false;
    bool ok = false;
    std::u16string message;             // the transfer's last word
};

// Trigger event kinds.
constexpr unsigned TRIGGER_CURRENT_LINE = 1;
constexpr unsigned TRIGGER_CONNECTION = 8;
constexpr unsigned TRIGGER_RECEPTION = 16;
constexpr unsigned TRIGGER_BY_ID = 32;
constexpr unsigned TRIGGER_SENT_TEXT = 64;
constexpr unsigned TRIGGER_REALTIME_LINE = 128;

// Timer identifiers of the session window.
constexpr int TIMER_TELNET_REPLY = 5;
constexpr int TIMER_READ_WATCHDOG = 24;
constexpr int TIMER_SCREEN_RETRY = 30;  // a screen edit found the lock busy
constexpr int TIMER_CURRENT_LINE = 31;  // the current-line trigger timer
constexpr int TIMER_ZMODEM = 32;        // a running transfer's timeouts

// Window messages of the session's own (not part of the numbered catalogue).
constexpr unsigned WM_RUN_ON_WINDOW = kWmUser + 500;  // data: std::function<void()>* run on the window's thread
constexpr unsigned WM_MAIN_STATUS = kWmUser + 501;    // text: the main window's status line
constexpr unsigned WM_REALTIME_FIRED = kWmUser + 502; // real-time triggers matched on the connection thread
constexpr unsigned WM_ZMODEM_EVENT = kWmUser + 503;   // a transfer's news waits in the session's list

class xSession : public xConnectionWindow,
                 public xSshSessionWindow,
                 private xSessionWindowEvents,
                 private xTermScreenObserver {
public:
    xSession(xWindowLink& link, xPrompter& prompter, xSessionUi* ui = nullptr);
    ~xSession() override;
    xSession(const xSession&) = delete;
    xSession& operator=(const xSession&) = delete;

    xSessionInfo& settings() { return settings_; }
    xSessionWindowCore& core() { return *core_; }
    // Reads the options into the terminal core again (after the settings changed).
    void applySettings();

    // ---- commands (user-interface thread)
    // The connect command ("请求连接..."), then the connect dispatch.
    void Connect();
    // The connect dispatch alone (a reconnect runs it without the command's status text).
    void ConnectDispatch();
    void Disconnect();
    void Reconnect();
    // The save command: status texts around the save, and for a file read in the old format the
    // question whether to write it in the current one (no: nothing is saved).
    xSaveResult SaveSettings();
    // Closing the window: true when it may close at once; false when it closes later, on the
    // disconnected event.
    bool RequestClose();
    // The connection setting for a quick connection or a test; the thread factory decides which
    // transport a kind gets (the default knows Telnet/MUD and the serial port).
    void setTransportFactory(xCThread::TransportFactory factory) { factory_ = std::move(factory); }
    void setTriggerSink(xTriggerSink* sink);
    // The sink tells whether it has real-time triggers now (the screen keeps no line buffer while
    // it has none).
    void setRealTimeWanted(bool wanted) { realTimeWanted_ = wanted; }
    void setScripts(xSessionScripts* scripts) { scripts_ = scripts; }
    // Offers a text to the triggers: connection and reception events always, the other kinds
    // while triggers are active (the switch is on and the task manager has not paused all).
    void OfferToTriggers(const std::u16string& text, unsigned kind) { offerToTriggers(text, kind); }
    // Text a script sends (see xSessionWindowCore::sendScriptText); false when not connected.
    bool sendScriptText(const std::u16string& text) { return core_->sendScriptText(text); }
    // Runs `call` on the window's thread and waits for it; false when the window's link was closed
    // and the call did not run. Any thread.
    bool RunOnWindow(const std::function<void()>& call);

    // ---- messages and timers (user-interface thread)
    void handleMessage(xWindowMessage& message);
    void timerFired(int id);
    // The global configuration changed under the session: what it reads through the default
    // chain is read again and reaches the screen (colours recoloured when `recolour`).
    void settingsChainChanged(bool recolour);
    // Whether triggers run ("会话配置/脚本/启用触发器", switched by the settings pane).
    bool triggersEnabled() const { return triggersEnabled_; }
    // The session menu's switch "启用触发器" (not written back to the setting).
    void setTriggersEnabled(bool on);
    // Triggers are active: the switch is on and the task manager has not paused all tasks.
    bool triggersActive() const;
    // Typing, pasting, command window: the send path of the terminal core.
    bool sendText(const std::u16string& text, bool addLineBreak) { return core_->sendText(text, addLineBreak); }

    // ---- state
    const std::u16string& statusText() const { return status_; }
    std::u16string title() const;
    bool isConnected() const { return connected_; }
    bool hasThread() const { return thread_ != nullptr; }
    xCThread* thread() { return thread_.get(); }
    int keptKind() const { return keptKind_; }
    std::atomic<int>& selector() { return selector_; }
    // Session variables, by name ignoring case and blanks. User-interface thread.
    std::u16string variable(const std::u16string& name) const;
    const std::u16string* findVariable(const std::u16string& name) const;
    void setVariable(const std::u16string& name, const std::u16string& value);
    const std::map<std::u16string, std::u16string>& variables() const { return variables_; }
    // Reads the terminal's cursor line into "$CurrentLine" (the last value stays while a chunk
    // holds the screen).
    void refreshCurrentLine();
    // The document's modified state: settings modified, or a close confirmation that asks.
    bool documentModified();

    // ---- xConnectionWindow (connection thread, except where noted)
    xWindowLink& link() override { return link_; }
    bool receiveChunk(const char* data, std::size_t length, std::size_t capacity) override;
    bool tryLockScreen() override { return core_->screen().lock().try_lock(); }
    void unlockScreen() override { core_->screen().lock().unlock(); }
    xPrompter& prompter() override { return prompter_; }
    // The outgoing queue is thread-safe: the pump takes from it without a call to the window. A
    // running ZMODEM transfer's data stream comes after it.
    bool takeOutput(std::string& place) override { return core_->takeOutput(place); }

    // ---- ZMODEM (user-interface thread)
    // Cancels a running transfer (the transfer dialog's Cancel; Ctrl+C typed does the same).
    void CancelZmodem() { core_->cancelZmodem(); }
    bool zmodemActive() const { return core_->zmodemActive(); }
    // The terminal still belongs to a transfer (a cancelled sender is still stopping).
    bool zmodemPresent() const { return core_->zmodemPresent(); }
    // A script's transfer: checks the folder or the files (false with `refused` when one is not
    // there), then, when the session is connected and no transfer runs, sends `command` and waits
    // for the transfer it starts (false with `failed` otherwise). True: the order is placed.
    bool OrderZmodem(const std::shared_ptr<xZmodemOrder>& order, const std::u16string& command,
                     std::u16string& refused, std::u16string& failed);
    // The order is given up: no transfer takes it any more, and one that runs for it is cancelled.
    void WithdrawZmodemOrder(const std::shared_ptr<xZmodemOrder>& order);

    // ---- xSshSessionWindow (connection thread: each call is carried out on the window's thread)
    xSshLoginSettings SshLoginSettings() override;
    std::u16string StoredHostKey() override;
    void StoreHostKey(const std::u16string& fingerprint) override;
    void ShowMainStatus(const std::u16string& text) override;

private:
    // Runs `call` on the window's thread and waits for it (directly when already there).
    void runOnWindow(const std::function<void()>& call);
    // xSessionWindowEvents
    void setStatusText(const std::u16string& text) override;
    void setTelnetReplyTimer(bool run) override;
    void connectRequested() override { Connect(); }
    void chunkBegins() override;
    void chunkEnds() override;
    bool cursorOutOfSight() override { return ui_->cursorOutOfSight(); }
    void scrollCursorIntoSight() override { ui_->scrollCursorIntoSight(); }
    void collapseSelection() override { ui_->selectionCollapsed(); }
    void logFailed(xLogKind kind, const std::u16string& message) override { ui_->logFailed(kind, message); }
    xZmodemHost* zmodemHost() override;
    void zmodemStarted(xZmodemTransfer::Role role) override;
    void zmodemEnded() override {}

    // The window's side of a transfer: its questions are asked on the window's thread, its news
    // is posted there.
    class ZmodemHost : public xZmodemHost {
    public:
        explicit ZmodemHost(xSession& session) : session_(session) {}
        bool receiveFolder(std::string& folder) override;
        bool filesToSend(std::vector<std::string>& paths) override;
        xZmodemExisting existingFile(const std::string& name) override;
        void progress(const xZmodemProgress& p) override;
        void notice(const std::u16string& text) override;
        void finished(bool ok, const std::u16string& message) override;
        bool receiving = true;
        long long lastProgressMs = 0;

    private:
        xSession& session_;
    };
    ZmodemHost zmodemHost_{*this};
    // A script's transfer: placed (waiting for a transfer to start) and taken up (by the transfer
    // that runs). Window thread.
    std::shared_ptr<xZmodemOrder> placedOrder_;
    std::shared_ptr<xZmodemOrder> runningOrder_;
    // The transfer that starts now takes up the placed order, if any; gives the running one.
    xZmodemOrder* takeUpOrder();
    // Runs `call` on the window's thread later (a transfer's news). Any thread.
    void postToWindow(std::function<void()> call);
    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;

    void setStatus(const std::u16string& text);
    void refreshTitle();
    void connectionEvent(int code, const std::u16string& text);
    void releaseThread();
    void appendToTerminal(const std::u16string& text);
    xSessionWindowSettings readWindowSettings() const;
    void offerToTriggers(const std::u16string& text, unsigned kind);
    // "$ScreenWidth" and "$ScreenHeight": the size the screen has, or takes when it is next set up.
    void publishScreenSize(int cols, int rows);
    bool screenSized_ = false;  // the screen was set up by a connect or resized since the start
    // xTermScreenObserver (connection thread, screen lock held)
    void realTimeText(const std::u16string& line, std::size_t added) override;
    bool wantsRealTime() override;
    void postRealTimeFiring();
    // The current-line timer: offers the cursor line when it changed.
    void currentLineTick();
    void startCurrentLineTimer();

    xWindowLink& link_;
    xPrompter& prompter_;
    xSessionUi defaultUi_;
    xSessionUi* ui_;
    xSessionInfo settings_;
    std::unique_ptr<xSessionKeySettings> keys_;
    std::unique_ptr<xSessionWindowCore> core_;
    std::unique_ptr<xCThread> thread_;
    xCThread::TransportFactory factory_;
    xTriggerSink* triggers_ = nullptr;
    std::mutex sinkMutex_;  // guards triggers_ against the receive path
    // Held from the start of a chunk's screen work to its end while real-time lines are wanted,
    // so that the pieces of the chunk reach the sink without a lock each. Touched only with the
    // screen lock held, which the receive path keeps over the same stretch.
    std::unique_lock<std::mutex> chunkSink_;
    std::atomic<bool> realTimeWanted_{false};
    xSessionScripts* scripts_ = nullptr;
    std::atomic<int> selector_{0};
    int keptKind_ = 0;
    bool connected_ = false;
    bool reconnectRequested_ = false;
    bool closeWhenDisconnected_ = false;
    bool lostInputReported_ = false;  // the connection's last words said that input was lost
    std::u16string status_;
    std::u16string lastTitle_;
    std::map<std::u16string, std::u16string> variables_;
    // Messages for the terminal that found the screen busy; guarded by appendsMutex_, since the
    // receive path writes them out on the connection thread.
    void writePendingAppends();
    std::mutex appendsMutex_;
    std::vector<std::u16string> pendingAppends_;
    std::atomic<bool> appendsWaiting_{false};
    // A "receiving" status report is on its way to the window thread (see setStatusText).
    std::atomic<bool> receivingPosted_{false};
    std::pair<int, int> pendingResize_{0, 0};
    // The screen takes the options read from the settings (size excepted); with `recolour` the
    // whole document takes the default colours. A busy screen is tried again by the retry timer.
    void applyScreenOptions(bool recolour);
    bool screenOptionsPending_ = false;
    bool recolourPending_ = false;
    int localWrapOverride_ = -1;  // the pane's local-wrap flag, until the next read of the settings
    bool triggersEnabled_ = true;
    std::atomic<bool> realTimeOn_{true};  // the switch, for the connection thread
    std::atomic<bool> realTimePosted_{false};
    long lastLineIndex_ = -1;
    std::u16string lastLine_;
};
