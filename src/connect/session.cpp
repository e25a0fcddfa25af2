/*
 * Ties one terminal session's settings, screen, triggers and connection thread together.
 * ConnectDispatch turns the settings into connection parameters and starts the thread; its news
 * comes back as messages through link_, which handleMessage, connectionEvent and timerFired act
 * on. Once a connection runs, window code only tries the screen lock and leaves what it could not
 * do to a retry timer, because the connection thread may hold that lock while it waits for the
 * window. Disconnecting is a request: thread_ stays until EV_DISCONNECTED releases it, and a
 * pending reconnect or close goes on from there.
 */
#include "connect/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/file_names.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"
#include "base/window_link.h"
#include "settings/settings_pane.h"
#include "terminal/codec.h"

// A null ui is replaced by the built-in defaultUi_, so the rest of the class calls ui_ without a
// null check. The settings are attached to the window before the core is built from them.
xSession::xSession(xWindowLink& link, xPrompter& prompter, xSessionUi* ui)
    : link_(link), prompter_(prompter), ui_(ui ? ui : &defaultUi_) {
    settings_.AttachWindow(&link_);
    keys_ = std::make_unique<xSessionKeySettings>(settings_);
    core_ = std::make_unique<xSessionWindowCore>(readWindowSettings(), *keys_, static_cast<xSessionWindowEvents*>(this));
    // What the send path queues wakes the connection thread's pump.
    core_->output().setWake([this] {
        // Without a connection the wake is dropped: the queued output stays in the core's output
        // until something takes or clears it.
        if (thread_) thread_->Post(TM_SEND_PENDING);
    });
    core_->screen().setObserver(this);
    publishScreenSize(core_->settings().term.cols, core_->settings().term.rows);
}

xSession::~xSession() {
    // The quit request goes first: a write that finds the window refusing data then knows why.
    if (thread_) thread_->StopReadingAndQuit();
    core_->setClosing(true);
    // The wake callback reads thread_, so it is taken away before thread_ is destroyed on the next
    // line.
    core_->output().setWake(nullptr);
    thread_.reset();  // joins
    core_->screen().setObserver(nullptr);
    settings_.AttachWindow(nullptr);
}

xSessionWindowSettings xSession::readWindowSettings() const {
    const xSessionInfo& s = settings_;
    xSessionWindowSettings w;
    w.term.cols = s.GetScreenWidth();
    w.term.rows = s.GetScreenHeight();
    // Clamped while still 64 bits wide, so the narrowing to int cannot wrap: a parsed 5000000000
    // becomes 0x10FFFF and a negative number becomes 0.
    w.term.doubleByteQualifier = static_cast<int>(std::clamp<long long>(ParseDecimal(s.GetDoubleByteQualifier()), 0, 0x10FFFF));
    w.term.localWrap = s.GetLocalWrap();
    w.term.foreground = s.GetForeground();
    w.term.background = s.GetBackground();
    w.term.ansiColoursEnabled = s.GetAnsiColorsEnabled();
    for (int i = 0; i < 16; ++i) w.term.ansiColours[i] = s.GetAnsiColor(i, true);
    w.term.cacheLimit = s.GetCacheLines();
    w.term.emulation = s.GetEmulation();
    w.term.sizeNegotiation = s.GetNegotiateSize();
    w.term.realTimeTriggers = s.GetRealtimeLineTriggers();
    w.protocol = s.GetProtocol();
    w.peerEncoding = s.GetPeerEncoding();
    w.lineBreakMode = ParseLineBreakMode(s.GetEnterMode(), w.protocol);
    w.inputFocusCheck = s.GetInputFocusCheck();
    w.commandInputToCommandWindow = s.GetCmdInputTarget() == u"命令行窗口";
    w.zmodem = s.GetZmodemEnabled();
    return w;
}

// Gives the core a fresh copy of the settings and drops a temporary local-wrap override. Options
// of the live screen go through applyScreenOptions, so callers that change them while the screen
// is in use call that next.
void xSession::applySettings() {
    localWrapOverride_ = -1;
    core_->applySettings(readWindowSettings());
    setTriggersEnabled(settings_.GetTriggersEnabled());
    // Until the screen has been set up or resized, its size is the configured one (the window's
    // start); from then on the variables follow the screen itself.
    if (!screenSized_) publishScreenSize(core_->settings().term.cols, core_->settings().term.rows);
}

void xSession::publishScreenSize(int cols, int rows) {
    setVariable(u"$ScreenWidth", ToDecimal(ClampTermValue(cols, kTermMinCols, kTermMaxCols)));
    setVariable(u"$ScreenHeight", ToDecimal(ClampTermValue(rows, kTermMinRows, kTermMaxRows)));
}

// Brings the live screen in line with the core's settings, or leaves that to the retry timer when
// the lock is busy. The recolour wish is remembered in recolourPending_: if a font change asks for
// it and finds the lock taken, the timer's later call with false still recolours the document.
void xSession::applyScreenOptions(bool recolour) {
    recolourPending_ = recolourPending_ || recolour;
    std::unique_lock<ScreenLock> lock(core_->screen().lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // A chunk is being applied: the retry timer applies them right after it.
        screenOptionsPending_ = true;
        ui_->setTimer(TIMER_SCREEN_RETRY, 10);
        return;
    }
    screenOptionsPending_ = false;
    xTermScreen& screen = core_->screen();
    xTermSettings term = core_->settings().term;
    // The screen may have been resized away from the configured size. Its present size is put into
    // the copy, so that changing a colour, for example, does not set 80 columns again on a screen
    // that now has 132.
    term.cols = screen.cols();
    term.rows = screen.rows();
    // -1 means no override; 0 and 1 replace the configured local wrap.
    if (localWrapOverride_ >= 0) term.localWrap = localWrapOverride_ != 0;
    screen.applySettings(term);
    if (recolourPending_) screen.recolourDocument();
    // The flag is copied because the ui is told only after the lock has been released, when the
    // member is already reset.
    const bool recoloured = recolourPending_;
    recolourPending_ = false;
    lock.unlock();
    if (recoloured) ui_->coloursChanged();
    ui_->screenChanged();
}

void xSession::settingsChainChanged(bool recolour) {
    applySettings();
    applyScreenOptions(recolour);
}

namespace {
// Session variables are named upper-cased, without blanks.
std::u16string VariableKey(const std::u16string& name) {
    std::u16string key;
    for (char16_t c : name)
        if (c != u' ' && c != u'\t' && c != u'\u3000') key += c;
    return UpperLatin(key);
}
}  // namespace

// Gives an empty string both for an unset variable and for one set to empty; findVariable tells
// the two apart by its null pointer.
std::u16string xSession::variable(const std::u16string& name) const {
    const std::u16string* v = findVariable(name);
    return v ? *v : std::u16string();
}

// The pointer leads into variables_ itself, so a later setVariable under the same key changes the
// text behind it. Copy the value if it has to outlast that.
const std::u16string* xSession::findVariable(const std::u16string& name) const {
    auto it = variables_.find(VariableKey(name));
    return it == variables_.end() ? nullptr : &it->second;
}

// Leaves $CurrentLine at its previous value when the screen lock is busy, rather than making the
// window wait.
void xSession::refreshCurrentLine() {
    std::unique_lock<ScreenLock> lock(core_->screen().lock(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    const std::u16string line = core_->screen().cursorLineText();
    lock.unlock();
    setVariable(u"$CurrentLine", line);
}

// Names that differ only in Latin case or in blanks share one entry, so "$Screen Width" overwrites
// "$ScreenWidth".
void xSession::setVariable(const std::u16string& name, const std::u16string& value) { variables_[VariableKey(name)] = value; }

void xSession::setStatus(const std::u16string& text) {
    status_ = text;
    ui_->statusChanged(text);
}

void xSession::setStatusText(const std::u16string& text) {
    // The receive path reports from the connection thread; the status belongs to the window. Every
    // chunk reports that it is receiving: one such report at a time is on its way.
    const bool receiving = text == xSessionWindowCore::kReceivingStatus;
    // connectionEvent clears the flag when it handles the message. Three chunks arriving before
    // that give one message, not three; other status texts are not held back.
    if (receiving && receivingPosted_.exchange(true)) return;
    xWindowMessage m;
    m.id = WM_CONNECTION_EVENT;
    m.wparam = -1;  // a status text only
    m.text = text;
    link_.post(m);
}

// Timers belong to the window, so the wish is posted as code -2 or -3 and connectionEvent starts
// or stops the timer there.
void xSession::setTelnetReplyTimer(bool run) {
    if (run) {
        xWindowMessage m;
        m.id = WM_CONNECTION_EVENT;
        m.wparam = -2;  // start the Telnet reply timer on the window's thread
        link_.post(m);
    } else {
        xWindowMessage m;
        m.id = WM_CONNECTION_EVENT;
        m.wparam = -3;
        link_.post(m);
    }
}

// The prefix shows the connection and a trailing star unsaved settings: a connected, modified
// session named "host" reads "+host*", and "-host" once saved and disconnected.
std::u16string xSession::title() const {
    std::u16string t = (connected_ ? u"+" : u"-") + settings_.SessionName();
    if (settings_.IsModified()) t += u"*";
    return t;
}

void xSession::refreshTitle() {
    std::u16string t = title();
    if (t != lastTitle_) {
        lastTitle_ = t;
        ui_->titleChanged(t);
    }
}

bool xSession::documentModified() {
    if (settings_.IsModified()) return true;
    // A value of 1 asks for confirmation on closing in every case, 2 only while connected; other
    // values leave it to unsaved settings alone.
    int confirm = settings_.GetCloseConfirm();
    return confirm == 1 || (confirm == 2 && connected_);
}

// Queues the text and writes the whole queue at once if the screen lock is free. Empty text adds
// nothing but still writes what is waiting, which is how the retry timer calls it.
void xSession::appendToTerminal(const std::u16string& text) {
    std::lock_guard<std::mutex> appends(appendsMutex_);
    if (!text.empty()) pendingAppends_.push_back(text);
    if (pendingAppends_.empty()) return;
    // The connection thread holds the screen lock through its open step and waits for this
    // thread meanwhile: never wait for the lock here. What cannot be written now is written by the
    // retry timer or, whichever comes first, by the receive path before the next chunk, so a
    // message always lands before the host's bytes that followed it.
    std::unique_lock<ScreenLock> lock(core_->screen().lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // Tells receiveChunk that messages are waiting, so it writes them before the next chunk
        // even if the timer has not fired yet.
        appendsWaiting_ = true;
        ui_->setTimer(TIMER_SCREEN_RETRY, 10);
        return;
    }
    writePendingAppends();
    lock.unlock();
    ui_->screenChanged();
}

// ---------------------------------------------------------------------------------------------
// ZMODEM

namespace {

// Changes unit at ten of the larger one, so small counts stay exact: 10239 is shown in bytes,
// 10240 as "10.0 KB", and 10485760 as "10.0 MB".
std::u16string ByteCount(unsigned long long n) {
    char text[32];
    if (n >= 10ull * 1024 * 1024) std::snprintf(text, sizeof text, "%.1f MB", n / 1048576.0);
    else if (n >= 10 * 1024) std::snprintf(text, sizeof text, "%.1f KB", n / 1024.0);
    else std::snprintf(text, sizeof text, "%llu 字节", n);
    return U16(text);
}

// The steady clock is used because only differences matter; a change of the system time cannot
// stall or flood the progress reports.
long long SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Hands work to the window's thread without waiting for it. The call is queued before the message
// is posted, so the message finds it there. One message runs everything queued by then, so a later
// one may find the list empty. Since the call runs later, it must capture values and not the
// caller's locals by reference.
void xSession::postToWindow(std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        posted_.push_back(std::move(call));
    }
    xWindowMessage m;
    m.id = WM_ZMODEM_EVENT;
    link_.post(m);
}

xZmodemHost* xSession::zmodemHost() { return &zmodemHost_; }

void xSession::zmodemStarted(xZmodemTransfer::Role role) {
    const bool receiving = role == xZmodemTransfer::Role::Receive;
    zmodemHost_.receiving = receiving;
    // Zero lies far behind the steady clock's usual reading, so the first progress report of a
    // transfer passes the 200 ms limit.
    zmodemHost_.lastProgressMs = 0;
    postToWindow([this, receiving] {
        // Binds a script's waiting order to this transfer as soon as it starts. The later calls
        // from receiveFolder and filesToSend then get the same order back.
        takeUpOrder();
        setStatus(receiving ? u"ZMODEM：准备接收文件..." : u"ZMODEM：准备发送文件...");
        ui_->setTimer(TIMER_ZMODEM, 500);
        ui_->zmodemStarted(receiving);
    });
}

// Blocks until the window has answered, which is why the call may write to locals by reference.
// False means that the window did not run it, the user declined, or a script's order wanted the
// other direction; in the last case the reason is left in the order for finished to keep.
bool xSession::ZmodemHost::receiveFolder(std::string& folder) {
    bool ok = false;
    std::u16string chosen;
    const bool ran = session_.RunOnWindow([&] {
        if (xZmodemOrder* order = session_.takeUpOrder()) {
            // A script asked for this transfer: its folder, no question.
            ok = order->receive;
            if (ok) chosen = order->folder;
            else order->message = u"远端运行的是 sz（要发来文件），与脚本要求的发送不符，传输已取消";
            return;
        }
        // The configured folder, or else the documents folder, is handed to the ui as a starting
        // value that it may change.
        chosen = session_.settings_.GetZmodemDownloadFolder();
        if (chosen.empty()) chosen = DocumentsFolder();
        ok = session_.ui_->zmodemReceiveFolder(chosen);
    });
    if (!ran || !ok) return false;
    folder = NativePath(chosen);
    return true;
}

// The counterpart of receiveFolder for sending: a script's order supplies its file list, otherwise
// the user is asked. An empty choice counts as a refusal, so a true result comes with at least one
// path.
bool xSession::ZmodemHost::filesToSend(std::vector<std::string>& paths) {
    bool ok = false;
    std::vector<std::u16string> files;
    const bool ran = session_.RunOnWindow([&] {
        if (xZmodemOrder* order = session_.takeUpOrder()) {
            ok = !order->receive;
            if (ok) files = order->files;
            else order->message = u"远端运行的是 rz（要求发送文件），与脚本要求的接收不符，传输已取消";
            return;
        }
        ok = session_.ui_->zmodemFilesToSend(files);
    });
    if (!ran || !ok) return false;
    for (const auto& f : files) paths.push_back(NativePath(f));
    return !paths.empty();
}

// Moves a placed order to the running place once and marks it started; further calls return the
// same order. Null means that no script asked for this transfer. The raw pointer is good while
// runningOrder_ holds the order, that is, until finished takes it away.
xZmodemOrder* xSession::takeUpOrder() {
    if (!runningOrder_ && placedOrder_) {
        runningOrder_ = std::move(placedOrder_);
        runningOrder_->started = true;
    }
    return runningOrder_.get();
}

// Checks the order, sends the command that makes the host start its side, and then places the
// order for takeUpOrder. A bad path is reported in refused before anything is sent; a busy or
// missing connection is reported in failed. Just one of the two texts is set when the result is
// false.
bool xSession::OrderZmodem(const std::shared_ptr<xZmodemOrder>& order, const std::u16string& command,
                           std::u16string& refused, std::u16string& failed) {
    struct stat st;
    if (order->receive) {
        // The default is written into the order itself, because receiveFolder later reads the
        // folder from there.
        if (order->folder.empty()) order->folder = settings_.GetZmodemDownloadFolder();
        if (order->folder.empty()) order->folder = DocumentsFolder();
        if (::stat(NativePath(order->folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            refused = u"接收文件夹不存在:" + order->folder;
            return false;
        }
    } else {
        for (const auto& f : order->files) {
            if (::stat(NativePath(f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                refused = u"要发送的文件不存在或不是普通文件:" + f;
                return false;
            }
        }
    }
    // A transfer that has finished but still holds the terminal lets the command follow it.
    if (placedOrder_ || runningOrder_ || core_->zmodemActive()) {
        failed = u"已有 ZMODEM 传输正在进行，未能开始新的传输";
        return false;
    }
    if (!connected_ || !core_->sendScriptText(command + u"\n")) {
        failed = u"会话未连接，ZMODEM 传输未能开始";
        return false;
    }
    // Placed only after the command was accepted, so a failed send leaves no order behind for an
    // unrelated transfer to pick up.
    placedOrder_ = order;
    return true;
}

// An order that no transfer has taken up is simply forgotten; one in progress has its transfer
// cancelled. After finished has run, neither place holds the order and nothing happens.
void xSession::WithdrawZmodemOrder(const std::shared_ptr<xZmodemOrder>& order) {
    if (placedOrder_ == order) placedOrder_.reset();
    if (runningOrder_ == order && !order->ended) CancelZmodem();
}

xZmodemExisting xSession::ZmodemHost::existingFile(const std::string& name) {
    // Stays -1 if the window did not run the question. That, like any answer other than the first
    // two, ends in Skip, so no file is overwritten without a clear choice.
    int choice = -1;
    session_.RunOnWindow([&] {
        choice = session_.prompter_.Choose(u"文件“" + DisplayName(FileNameText(name)) + u"”已存在，如何处理？",
                                           {u"覆盖", u"重命名保存", u"跳过"});
    });
    if (choice == 0) return xZmodemExisting::Overwrite;
    if (choice == 1) return xZmodemExisting::Rename;
    return xZmodemExisting::Skip;
}

void xSession::ZmodemHost::progress(const xZmodemProgress& p) {
    const long long now = SteadyMs();
    // At most one report per 200 ms reaches the window: of reports at 1000, 1100 and 1200 ms the
    // middle one is dropped. The report that completes a file of known size is let through
    // regardless, so the display ends at the full count.
    if (now - lastProgressMs < 200 && !(p.sizeKnown && p.done == p.size)) return;
    lastProgressMs = now;
    // Copied now because the posted call runs later, when another transfer may have changed the
    // direction.
    const bool rx = receiving;
    session_.postToWindow([this, p, rx] {
        std::u16string text = (rx ? u"ZMODEM 接收：" : u"ZMODEM 发送：") + DisplayName(FileNameText(p.name)) + u"  " +
                              ByteCount(p.done);
        if (p.sizeKnown) text += u" / " + ByteCount(p.size);
        session_.setStatus(text);
        session_.ui_->zmodemProgress(p);
    });
}

void xSession::ZmodemHost::notice(const std::u16string& text) {
    session_.postToWindow([this, text] { session_.appendToTerminal(u"\n" + text + u"\n"); });
}

void xSession::ZmodemHost::finished(bool ok, const std::u16string& message) {
    session_.postToWindow([this, ok, message] {
        // Taking the order out of runningOrder_ lets OrderZmodem accept the next one. The posted
        // calls run in the order they were queued, so the take-up posted by zmodemStarted comes
        // before this.
        if (std::shared_ptr<xZmodemOrder> order = std::move(session_.runningOrder_)) {
            order->ended = true;
            // A transfer of the other direction was declined: the order says why.
            order->ok = ok && order->message.empty();
            if (order->message.empty()) order->message = message;
        }
        session_.appendToTerminal(u"\n" + message + u"\n");
        session_.setStatus(message);
        session_.ui_->zmodemFinished(ok, message);
    });
}

// The caller must hold both the screen lock and appendsMutex_, as appendToTerminal and
// receiveChunk do.
void xSession::writePendingAppends() {
    for (const auto& t : pendingAppends_) core_->screen().appendMessage(t);
    pendingAppends_.clear();
    appendsWaiting_ = false;
}

void xSession::setTriggerSink(xTriggerSink* sink) {
    // The connection thread reaches the sink from the receive path under sinkMutex_; the screen
    // lock is not taken here, since the connection thread holds it while it waits for this thread.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    triggers_ = sink;
    // Kept as a flag so that wantsRealTime can answer for the receive path without taking
    // sinkMutex_.
    realTimeWanted_ = sink && sink->wantsRealTime();
}

bool xSession::wantsRealTime() {
    return realTimeOn_.load(std::memory_order_relaxed) && realTimeWanted_.load(std::memory_order_relaxed);
}

// The switch is kept twice: triggersEnabled_ for triggersActive, and the atomic realTimeOn_ for
// the receive path.
void xSession::setTriggersEnabled(bool on) {
    triggersEnabled_ = on;
    realTimeOn_ = on;
}

bool xSession::triggersActive() const { return triggersEnabled_ && !(scripts_ && scripts_->triggersPaused()); }

void xSession::offerToTriggers(const std::u16string& text, unsigned kind) {
    if (!triggers_) return;
    // Connection and reception events reach the sink even while triggers are switched off or
    // paused by scripts; lines of text do not.
    const bool always = kind == TRIGGER_CONNECTION || kind == TRIGGER_RECEPTION;
    if (always || triggersActive()) triggers_->offer(text, kind);
}

void xSession::realTimeText(const std::u16string& line, std::size_t added) {
    if (!realTimeOn_.load(std::memory_order_relaxed)) return;
    if (!chunkSink_.owns_lock()) {  // a piece outside a chunk's screen work
        std::lock_guard<std::mutex> lock(sinkMutex_);
        if (triggers_ && triggers_->matchRealTime(line, added)) postRealTimeFiring();
        return;
    }
    // chunkSink_ already holds sinkMutex_ for this chunk. Locking it again on the same thread
    // would block it for good, hence the separate branch above.
    if (triggers_ && triggers_->matchRealTime(line, added)) postRealTimeFiring();
}

void xSession::chunkBegins() {
    // Between here and chunkEnds the connection thread waits for nothing of the window's thread,
    // which takes the sink lock only to change the sink.
    if (wantsRealTime()) chunkSink_ = std::unique_lock<std::mutex>(sinkMutex_);
}

void xSession::chunkEnds() {
    // The lock is held only if real-time triggers were wanted when the chunk began. It must be
    // free before receiveChunk locks sinkMutex_ itself for the final search.
    if (chunkSink_.owns_lock()) chunkSink_.unlock();
    ui_->chunkApplied();
}

void xSession::postRealTimeFiring() {
    // One notice at a time is on its way; the window takes every firing pending then.
    if (realTimePosted_.exchange(true)) return;
    xWindowMessage m;
    m.id = WM_REALTIME_FIRED;
    link_.post(m);
}

void xSession::startCurrentLineTimer() { ui_->setTimer(TIMER_CURRENT_LINE, static_cast<int>(settings_.GetCurrentLineTimerMs())); }

void xSession::currentLineTick() {
    if (!connected_) return;
    // Armed again before the early returns below, so paused triggers or a busy screen skip one
    // tick and do not end the series. A lost connection ends it; EV_CONNECTED starts it anew.
    startCurrentLineTimer();
    if (!triggersActive()) return;
    std::unique_lock<ScreenLock> lock(core_->screen().lock(), std::try_to_lock);
    if (!lock.owns_lock()) return;  // a chunk is being applied: the next tick sees the line
    const long index = static_cast<long>(core_->screen().cursorLineIndex());
    const std::u16string line = core_->screen().cursorLineText();
    lock.unlock();
    setVariable(u"$CurrentLine", line);
    if (index == lastLineIndex_ && line == lastLine_) return;
    lastLineIndex_ = index;
    lastLine_ = line;
    offerToTriggers(line, TRIGGER_CURRENT_LINE);
}

// Keeps three steps in order: waiting messages go to the screen first, then the core handles the
// chunk, then the real-time triggers search what it brought. The core's result is returned
// unchanged.
bool xSession::receiveChunk(const char* data, std::size_t length, std::size_t capacity) {
    if (appendsWaiting_) {
        // The user-interface thread only ever tries the screen lock, so waiting for it here is safe;
        // it is taken before the list lock on this side, and the other side never waits with the
        // list lock held.
        std::lock_guard<ScreenLock> screen(core_->screen().lock());
        std::lock_guard<std::mutex> appends(appendsMutex_);
        writePendingAppends();
    }
    const bool ok = core_->receiveChunk(data, length, capacity);
    if (realTimeOn_.load(std::memory_order_relaxed)) {
        // The pieces of the chunk are searched now, once.
        std::lock_guard<std::mutex> lock(sinkMutex_);
        if (triggers_ && triggers_->realTimeChunkEnd()) postRealTimeFiring();
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Commands

void xSession::Connect() {
    setStatus(u"请求连接...");
    ConnectDispatch();
}

void xSession::ConnectDispatch() {
    const std::u16string protocol = settings_.GetProtocolKey();
    // A serial line has no host address, so an empty one sends the user to the options for the
    // other protocols only.
    if (settings_.GetIp().empty() && protocol != u"SERIAL") {
        ui_->showOptions();
        return;
    }
    if (thread_) {
        setStatus(u"会话为已连接状态...");
        return;
    }
    // Session initialisation: the options are read again and the screen starts a new session.
    setStatus(u"会话初始化...");
    // Read again before initSession, so the new session starts with the settings as they are now.
    applySettings();
    {
        // No connection runs now, so nothing but a moment's painting can hold the lock.
        std::lock_guard<ScreenLock> lock(core_->screen().lock());
        core_->initSession();
        publishScreenSize(core_->screen().cols(), core_->screen().rows());
        screenSized_ = true;
    }
    // Disconnect and RequestClose leave the closing state set; it is lifted here before the new
    // thread starts.
    core_->setClosing(false);
    ui_->connectionStarting();
    setStatus(u"开始连接...");
    refreshTitle();

    xConnectParams p;
    p.host = settings_.GetIp();
    p.port = static_cast<int>(settings_.GetPort());
    p.userName = settings_.GetUserName();
    p.password = settings_.GetPassword();
    // Taken from the screen after initSession, so the host is told the size that is really in use.
    p.columns = core_->screen().cols();
    p.rows = core_->screen().rows();
    if (protocol == u"TELNET" || protocol == u"MUD") {
        p.kind = KIND_TELNET;
        p.terminalType = u"ansi";
    } else if (protocol == u"SSH2" || protocol == u"SSH" || protocol == u"SSH1") {
        // "SSH1" selects a kind of its own, while "SSH2" and "SSH" share KIND_SSH; only "SSH2"
        // sets ssh2Only.
        p.kind = protocol == u"SSH1" ? KIND_SSH1 : KIND_SSH;
        p.ssh2Only = protocol == u"SSH2";
        p.terminalType = settings_.GetTerminalType();
    } else if (protocol == u"SERIAL") {
        p.kind = KIND_SERIAL;
        p.portName = settings_.GetSerialName();
        p.baud = settings_.GetSerialBaud();
        p.dataBits = static_cast<int>(settings_.GetSerialDataBits());
        p.parity = settings_.GetSerialParity();
        p.stopBits = settings_.GetSerialStopBits();
    } else {
        // Returns with thread_ still empty, so another connect attempt is possible once the
        // protocol has been changed.
        appendToTerminal(u"\n暂不支持：" + settings_.GetProtocol() + u"方式！\n");
        return;
    }
    selector_ = p.kind;
    keptKind_ = p.kind;
    // thread_ is set before Start, so output queued from the first moment finds a thread to wake.
    // The parameters are moved away here and are read back through Params() afterwards.
    thread_ = std::make_unique<xCThread>(*this, selector_, std::move(p), factory_);
    thread_->Start();
}

// Only asks the connection to end. thread_ stays set until EV_DISCONNECTED arrives, so a Connect
// in between reports the session as still connected.
void xSession::Disconnect() {
    setStatus(u"请求断开...");
    if (scripts_) scripts_->disconnecting();
    if (thread_) {
        thread_->RequestQuit(false);
        core_->setClosing(true);
    }
}

void xSession::Reconnect() {
    setStatus(u"请求重新连接...");
    if (!thread_) {
        ConnectDispatch();
        return;
    }
    // A request made while the connection is still opening is dropped, not remembered.
    if (thread_->IsOpening()) return;
    // Set before Disconnect, since EV_DISCONNECTED looks at it to decide whether to connect again.
    reconnectRequested_ = true;
    Disconnect();
}

// Saving over an old-format file needs the user's yes; with another answer nothing is written and
// a default result is returned.
xSaveResult xSession::SaveSettings() {
    setStatus(u"正在保存会话配置...");
    if (settings_.IsOldFormat() &&
        prompter_.Ask(u"会话文件:" + settings_.GetSessionName() +
                          u" 可能是TalikoNet版本的会话文件，是否继续保存？\n保存后，由于兼容问题，导致低于2.6版本的"
                          u"TalikoNet将不能读取该会话信息。",
                      xButtons::YesNo, kPromptCaption) != xAnswer::Yes) {
        return {};
    }
    xSaveResult r = settings_.Save(true);
    setStatus((r.ok ? u"已成功保存:" : u"保存失败:") + r.message);
    return r;
}

// True means the window may close now. False means the close comes later: either the scripts ask
// again once they have ended, or EV_DISCONNECTED closes the window because closeWhenDisconnected_
// is set.
bool xSession::RequestClose() {
    // Running scripts end first; the last of them asks for the close again.
    if (scripts_ && !scripts_->closing()) return false;
    if (!thread_) {
        core_->setClosing(true);
        return true;
    }
    closeWhenDisconnected_ = true;
    thread_->StopReadingAndQuit();
    core_->setClosing(true);
    return false;
}

void xSession::releaseThread() {
    thread_.reset();  // the thread has ended: it posted the disconnected event last
    keptKind_ = 0;
    setStatus(u"释放会话连接线程...");
}

// ---------------------------------------------------------------------------------------------
// The SSH login's questions to the window

void xSession::runOnWindow(const std::function<void()>& call) { RunOnWindow(call); }

// The function is passed by address, not copied, and send returns with the result, so it may refer
// to the caller's locals. A result of -1 is taken as not run; handleMessage leaves the result
// alone for this message.
bool xSession::RunOnWindow(const std::function<void()>& call) {
    xWindowMessage m;
    m.id = WM_RUN_ON_WINDOW;
    m.data = const_cast<std::function<void()>*>(&call);
    link_.send(m);
    return m.result != -1;
}

// The settings are read on the window's thread, where they are changed. If the call could not run,
// the caller gets a default-constructed value.
xSshLoginSettings xSession::SshLoginSettings() {
    xSshLoginSettings r;
    runOnWindow([&] { r = SshLoginSettingsOf(settings_); });
    return r;
}

std::u16string xSession::StoredHostKey() {
    std::u16string r;
    runOnWindow([&] { r = StoredHostKeyOf(settings_); });
    return r;
}

void xSession::StoreHostKey(const std::u16string& fingerprint) {
    runOnWindow([&] { StoreHostKeyIn(settings_, fingerprint); });
}

void xSession::ShowMainStatus(const std::u16string& text) {
    xWindowMessage m;
    m.id = WM_MAIN_STATUS;
    m.text = text;
    link_.post(m);
}

// ---------------------------------------------------------------------------------------------
// Messages

void xSession::connectionEvent(int code, const std::u16string& text) {
    switch (code) {
        case -1:  // status from the receive path
            // Cleared as the report is handled, so the next chunk can post a new one.
            if (text == xSessionWindowCore::kReceivingStatus) receivingPosted_ = false;
            setStatus(text);
            return;
        case -2: ui_->setTimer(TIMER_TELNET_REPLY, 50); return;
        case -3: ui_->killTimer(TIMER_TELNET_REPLY); return;
        case EV_FORGOTTEN: prompter_.Message(u"不应出现此提示！"); return;
        case EV_DISCONNECTED: {
            core_->zmodemConnectionLost();
            connected_ = false;
            core_->setConnected(false);
            // Input queued while the connection was ending can no longer go out: it is dropped (a
            // later connection must not receive the rest of an old paste), and the user is told,
            // unless the connection's last words already said so.
            if (!core_->output().empty()) {
                core_->output().clear();
                if (!lostInputReported_) appendToTerminal(kWriteFailedText);
            }
            lostInputReported_ = false;
            setVariable(u"$Connected", u"0");
            ui_->killTimer(TIMER_CURRENT_LINE);
            offerToTriggers(u"Disconnected", TRIGGER_CONNECTION);
            // Must come before the reconnect below, because ConnectDispatch refuses to start while
            // thread_ is set.
            releaseThread();
            refreshTitle();
            // A connection that died on its own says why (the thread's reason); one that ended as
            // asked, or without a known cause, says only that it has ended.
            setStatus(text.empty() ? u"连接已断开..." : text);
            if (reconnectRequested_) {
                // A reconnect wins over a close that was also waiting; otherwise the new
                // connection's end would close the window.
                closeWhenDisconnected_ = false;
                reconnectRequested_ = false;
                setStatus(u"正在重新连接...");
                ConnectDispatch();
            } else if (closeWhenDisconnected_) {
                setStatus(u"正在关闭会话...");
                ui_->closeWindow();
            }
            return;
        }
        case EV_CONNECTED:
            connected_ = true;
            core_->setConnected(true);
            setVariable(u"$Connected", u"1");
            setVariable(u"$IP", settings_.GetIp());
            setVariable(u"$Port", ToDecimal(settings_.GetPort()));
            // No line has this index, so the first line after connecting is offered even if it
            // equals the last one of the previous connection.
            lastLineIndex_ = -1;
            lastLine_.clear();
            startCurrentLineTimer();
            offerToTriggers(u"Connected", TRIGGER_CONNECTION);
            // A serial line has no host: its status names the port that was opened.
            setStatus(u"已连接 " + (keptKind_ == KIND_SERIAL && thread_ ? thread_->Params().portName : settings_.GetIp()));
            refreshTitle();
            ui_->connected();
            return;
        case EV_RECEIVING: offerToTriggers(u"Receiving", TRIGGER_RECEPTION); return;
        case EV_RECEIVED: offerToTriggers(u"Received", TRIGGER_RECEPTION); return;
        case EV_SCRIPT_CLOSE:
            setStatus(u"正在从脚本中关闭会话...");
            if (RequestClose()) ui_->closeWindow();
            return;
        case EV_CONNECT_REQUEST:
            Connect();
            return;
        default:
            if (text.empty()) return;
            // Remembers that the user has been told about lost input, so EV_DISCONNECTED clears
            // the queue without writing the same text again.
            if (text.ends_with(kWriteFailedText)) lostInputReported_ = true;
            setStatus(text);
            appendToTerminal(text);
            return;
    }
}

void xSession::handleMessage(xWindowMessage& m) {
    switch (m.id) {
        case WM_CONNECTION_EVENT: connectionEvent(static_cast<int>(m.wparam), m.text); break;
        case WM_SCREEN_SIZE_CHANGED: {
            setStatus(u"屏幕参数变更...");
            int cols = std::clamp(static_cast<int>(m.wparam), kMinColumns, kMaxColumns);
            int rows = std::clamp(static_cast<int>(m.lparam), kMinRows, kMaxRows);
            {
                std::unique_lock<ScreenLock> lock(core_->screen().lock(), std::try_to_lock);
                if (lock.owns_lock()) {
                    core_->screen().resize(cols, rows);
                } else {
                    // Only the latest size is kept: if 100x30 and then 120x40 arrive while the
                    // lock is busy, the timer applies 120x40. The variables and the host get the
                    // new size at once in either case.
                    pendingResize_ = {cols, rows};
                    ui_->setTimer(TIMER_SCREEN_RETRY, 10);
                }
            }
            publishScreenSize(cols, rows);
            screenSized_ = true;
            if (settings_.GetNegotiateSize() && thread_) thread_->RequestResize(cols, rows);
            break;
        }
        case WM_USER_NAME_ENTERED:
            settings_.UserNameEntered(m.text);
            if (m.wparam) settings_.SetUserName(m.text);
            break;
        case WM_PASSWORD_ENTERED: settings_.SetPassword(m.text, m.wparam != 0); break;
        case WM_QUEUE_OUTPUT: core_->output().queue(*static_cast<const std::string*>(m.data)); break;
        // The result is 0 when output was taken into the caller's string and 1 when it was not.
        case WM_TAKE_OUTPUT: m.result = core_->output().TakeOutput(*static_cast<std::string*>(m.data)) ? 0 : 1; break;
        case WM_INTERRUPT_PROBE: {
            int* row = static_cast<int*>(m.data);
            *row = core_->screen().cy();
            break;
        }
        case WM_READ_WATCHDOG:
            // Each message restarts the 2000 ms wait or, with a zero parameter, ends it. If it
            // runs out, timerFired asks the connection thread to poll for input.
            ui_->killTimer(TIMER_READ_WATCHDOG);
            if (m.wparam) ui_->setTimer(TIMER_READ_WATCHDOG, 2000);
            break;
        case WM_SETTINGS_MODIFIED:
            refreshTitle();
            ui_->modifiedChanged(documentModified());
            break;
        case WM_SETTINGS_SAVED:
            // The session is now called by the name it was saved under, in its settings and its pane.
            settings_.SetValue(u"会话配置/连接配置/会话名称", m.text);
            ui_->showSettingRow(u"会话配置/连接配置/会话名称", m.text);
            refreshTitle();
            break;
        case WM_FONT_CHANGED:
            ui_->fontChanged();
            applySettings();
            applyScreenOptions(true);
            break;
        case WM_COLOURS_CHANGED:
            applySettings();
            applyScreenOptions(true);
            break;
        case WM_SESSION_NAME_CHANGED: refreshTitle(); break;
        case WM_LOCAL_WRAP:
            applySettings();
            // Set after applySettings, which resets the override to -1; the other way round the
            // choice would be lost.
            localWrapOverride_ = m.wparam != 0;
            applyScreenOptions(false);
            break;
        case WM_ADAPT_SIZE: ui_->adaptChanged(m.wparam != 0); break;
        case WM_CACHE_LINES:
        case WM_EMULATION_CHANGED:
        case WM_PEER_ENCODING_CHANGED:
            // The receive path takes the encoding and the qualifier at its next chunk; the cache
            // limit and the emulation reach the screen now.
            applySettings();
            applyScreenOptions(false);
            break;
        case WM_TRIGGERS_ENABLED: setTriggersEnabled(m.wparam != 0); break;
        case WM_REALTIME_FIRED:
            // Cleared before the firings are taken, so one that arrives during fireRealTime posts
            // a notice of its own and is not left lying.
            realTimePosted_ = false;
            if (triggers_) triggers_->fireRealTime();
            break;
        case WM_RUN_ON_WINDOW: (*static_cast<std::function<void()>*>(m.data))(); break;
        case WM_ZMODEM_EVENT: {
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard<std::mutex> lock(postedMutex_);
                // The list is swapped out and run without the lock, so a call may itself use
                // postToWindow; what it adds runs with its own message.
                calls.swap(posted_);
            }
            for (auto& call : calls) call();
            break;
        }
        case WM_MAIN_STATUS: ui_->mainStatusChanged(m.text); break;
        case WM_GET_QUICK_COMMANDS:
            *static_cast<std::vector<xQuickCmdItem>*>(m.data) = settings_.QuickCommands();
            break;
        default: break;
    }
}

void xSession::timerFired(int id) {
    switch (id) {
        case TIMER_TELNET_REPLY:
            // Tries again every 50 ms until the core reports the reply as dealt with.
            if (!core_->telnetReplyTimerFired()) ui_->setTimer(TIMER_TELNET_REPLY, 50);
            break;
        case TIMER_SCREEN_RETRY: {
            // The resize comes first because applyScreenOptions keeps whatever size the screen
            // has. While the lock is busy, the options and waiting messages stay pending too, and
            // the timer is set again for the lot.
            if (pendingResize_.first > 0) {
                std::unique_lock<ScreenLock> lock(core_->screen().lock(), std::try_to_lock);
                if (lock.owns_lock()) {
                    core_->screen().resize(pendingResize_.first, pendingResize_.second);
                    pendingResize_ = {0, 0};
                } else {
                    ui_->setTimer(TIMER_SCREEN_RETRY, 10);
                    break;
                }
            }
            // False does not lose a recolouring asked for earlier; recolourPending_ still holds
            // it.
            if (screenOptionsPending_) applyScreenOptions(false);
            appendToTerminal(u"");
            break;
        }
        case TIMER_CURRENT_LINE: currentLineTick(); break;
        case TIMER_ZMODEM:
            core_->zmodemTick();
            // Checked after the tick, which may have ended the transfer; the timer then stops by
            // not being set again.
            if (core_->zmodemPresent()) ui_->setTimer(TIMER_ZMODEM, 500);
            break;
        case TIMER_READ_WATCHDOG:
            ui_->killTimer(TIMER_READ_WATCHDOG);
            if (thread_) thread_->Post(TM_POLL_READ);
            break;
        default: break;
    }
}
