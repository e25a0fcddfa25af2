// Receive and send paths of a session window; see session_window.h.
//
// Rules kept here:
// - A read that fills the transport's buffer may end inside a character, so it is cut after the
//   last LF, else the last ESC, else the last byte below 0x80; the rest waits as the pending tail
//   and is fed, with its text kept open, in front of the next read. A read with no such byte is
//   held back whole when nothing is pending. A read shorter than the buffer is taken as ending on
//   a character boundary and is fed whole.
// - Every received byte is fed to the parser exactly once and in order, so the raw data log sees
//   the stream as it arrived. An HZ stream is translated into GB2312 bytes first (its mode kept
//   from one read to the next); the raw log then takes the bytes as received, before translation,
//   and the parser's copy is not logged again.
// - An encoding without a converter is announced once in the terminal when a session starts with
//   it or switches to it.
// - The receive path waits for a selection or a held button without the screen lock, and holds
//   the lock from the start of processing to the end of the chunk.
// - Parser answers (status reports, Telnet replies) are produced inside a chunk or inside the
//   Telnet reply timer, with the lock held; they skip the selection step and the input-focus
//   check, which concern what the user types, and are queued as they are.
#include "terminal/session_window.h"

#include <chrono>
#include <thread>

void xSessionWindowEvents::pauseStep() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// ---- outgoing queue ---------------------------------------------------------------------------

void xOutgoingQueue::queue(std::string bytes) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> g(mutex_);
        chunks_.push_back(std::move(bytes));
        wake = wake_;
    }
    if (wake) wake();
}

bool xOutgoingQueue::TakeOutput(std::string& place) {
    std::lock_guard<std::mutex> g(mutex_);
    if (chunks_.empty()) return false;
    place = std::move(chunks_.front());
    chunks_.pop_front();
    return true;
}

std::string xOutgoingQueue::takeAll() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string all;
    for (const std::string& c : chunks_) all += c;
    chunks_.clear();
    return all;
}

bool xOutgoingQueue::empty() const {
    std::lock_guard<std::mutex> g(mutex_);
    return chunks_.empty();
}

void xOutgoingQueue::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    chunks_.clear();
}

void xOutgoingQueue::setWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(mutex_);
    wake_ = std::move(wake);
}

void xOutgoingQueue::poke() {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> g(mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

// ---- construction and settings ------------------------------------------------------------------

namespace {

std::u16string EncodingOf(const xSessionWindowSettings& s) {
    return s.peerEncoding.empty() ? DefaultPeerEncoding(s.protocol) : s.peerEncoding;
}

bool SpeaksTelnet(const std::u16string& protocol) {
    std::u16string p;
    for (char16_t c : protocol) p.push_back(c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c);
    return p == u"TELNET" || p == u"MUD";
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The largest piece of a transfer's data stream the pump sends before it reads again.
constexpr std::size_t kTransferBurst = 64 * 1024;

// Telnet's own bytes inside a transfer's stream: IAC IAC is the byte 0xFF; option negotiation
// (IAC with a command, IAC SB ... IAC SE) is dropped. `cut` keeps a sequence split by a read.
std::string TelnetData(std::string_view in, std::string& cut) {
    std::string all = cut + std::string(in);
    cut.clear();
    std::string out;
    out.reserve(all.size());
    const auto* b = reinterpret_cast<const unsigned char*>(all.data());
    const std::size_t n = all.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] != 0xFF) {
            out.push_back(static_cast<char>(b[i]));
            continue;
        }
        if (i + 1 >= n) {
            cut.assign(all, i, std::string::npos);
            break;
        }
        const unsigned char c = b[i + 1];
        if (c == 0xFF) {
            out.push_back('\xFF');
            ++i;
        } else if (c >= 251 && c <= 254) {  // WILL WONT DO DONT option
            if (i + 2 >= n) {
                cut.assign(all, i, std::string::npos);
                break;
            }
            i += 2;
        } else if (c == 250) {  // SB ... IAC SE
            const std::size_t end = all.find("\xFF\xF0", i + 2);
            if (end == std::string::npos) {
                cut.assign(all, i, std::string::npos);
                break;
            }
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

xSessionWindowCore::xSessionWindowCore(const xSessionWindowSettings& settings, const xKeySettings& keys,
                                       xSessionWindowEvents* events)
    : events_(events ? *events : defaultEvents_),
      settings_(settings),
      shared_(settings),
      screen_(settings.term),
      parser_(screen_, *this),
      receiveCodec_(EncodingOf(settings)),
      sendCodec_(EncodingOf(settings)),
      keyMap_(keys) {
    keyMap_.setEmulation(settings.term.emulation);
    parser_.setTelnetCommandsAnywhere(SpeaksTelnet(settings.protocol));
    zmodemEnabled_ = settings.zmodem;
    telnet_ = SpeaksTelnet(settings.protocol);
}

xSessionWindowCore::~xSessionWindowCore() = default;

void xSessionWindowCore::applySettings(const xSessionWindowSettings& settings) {
    settings_ = settings;
    zmodemEnabled_ = settings.zmodem;
    telnet_ = SpeaksTelnet(settings.protocol);
    sendCodec_.setEncoding(EncodingOf(settings));
    keyMap_.setEmulation(settings.term.emulation);
    std::lock_guard<std::mutex> g(sharedMutex_);
    shared_ = settings;
}

void xSessionWindowCore::initSession() {
    xSessionWindowSettings s;
    {
        std::lock_guard<std::mutex> g(sharedMutex_);
        s = shared_;
    }
    screen_.applySettings(s.term);
    screen_.initSession();
    parser_.reset();
    parser_.setTelnetCommandsAnywhere(SpeaksTelnet(s.protocol));
    pending_.clear();
    {
        std::lock_guard<std::mutex> g(transferMutex_);
        detector_ = zm::xZmodemDetector();
        telnetIac_.clear();
    }
    receiveCodec_.setEncoding(EncodingOf(s));
    hzIn_.reset();
    announceUnavailableEncoding();
    applicationCursorKeys_ = parser_.applicationCursorKeys();
}

void xSessionWindowCore::announceUnavailableEncoding() {
    const std::u16string notice = receiveCodec_.unavailableNotice();
    if (notice.empty()) {
        noticedEncoding_.clear();
        return;
    }
    if (receiveCodec_.encodingName() == noticedEncoding_) return;
    noticedEncoding_ = receiveCodec_.encodingName();
    screen_.appendMessage(notice);
}

void xSessionWindowCore::setMouseButtonHeld(xMouseButton button, bool held) {
    const unsigned bit = 1u << static_cast<unsigned>(button);
    if (held)
        buttonsHeld_ |= bit;
    else
        buttonsHeld_ &= ~bit;
}

// ---- receive path -----------------------------------------------------------------------------

bool xSessionWindowCore::waitWhilePaused() {
    bool first = true;
    while (receptionPaused()) {
        if (first) {
            receiveWaiting_ = true;
            events_.setStatusText(kPausedStatus);
            first = false;
        }
        events_.pauseStep();
        if (closing_) {
            receiveWaiting_ = false;
            return false;
        }
    }
    receiveWaiting_ = false;
    return true;
}

void xSessionWindowCore::refreshReceiveOptions() {
    std::u16string encoding;
    int qualifier;
    bool ansi, realTime;
    {
        std::lock_guard<std::mutex> g(sharedMutex_);
        encoding = EncodingOf(shared_);
        qualifier = shared_.term.doubleByteQualifier;
        ansi = shared_.term.ansiColoursEnabled;
        realTime = shared_.term.realTimeTriggers;
    }
    if (NormalizeEncodingName(encoding) != receiveCodec_.encodingName()) {
        receiveCodec_.setEncoding(encoding);
        hzIn_.reset();
        announceUnavailableEncoding();
    }
    const xTermSettings& current = screen_.settings();
    if (current.doubleByteQualifier != qualifier || current.ansiColoursEnabled != ansi ||
        current.realTimeTriggers != realTime) {
        xTermSettings changed = current;
        changed.doubleByteQualifier = qualifier;
        changed.ansiColoursEnabled = ansi;
        changed.realTimeTriggers = realTime;
        screen_.applySettings(changed);
    }
}

bool xSessionWindowCore::receiveChunk(const char* buffer, std::size_t length, std::size_t capacity) {
    if (closing_) return false;
    if (zmodemEnabled_ || transferExists_) {
        std::string shown;
        if (filterTransfer(buffer, length, shown)) {
            // What is shown after a transfer, or before its start, ends where the transfer began:
            // it is taken as a read that ends on a character boundary.
            if (shown.empty()) return true;
            return receiveShown(shown.data(), shown.size(), shown.size() + 1);
        }
    }
    return receiveShown(buffer, length, capacity);
}

bool xSessionWindowCore::receiveShown(const char* buffer, std::size_t length, std::size_t capacity) {
    if (!waitWhilePaused()) return false;

    std::lock_guard<ScreenLock> lock(screen_.lock());
    busy_ = true;
    ++chunkSerial_;
    events_.setStatusText(kReceivingStatus);
    refreshReceiveOptions();
    events_.chunkBegins();
    screen_.trimCache();

    const bool full = length >= capacity;
    if (receiveCodec_.translatesReceivedStream()) {
        logs_.logRaw(std::string_view(buffer, length));
        const std::string gb = hzIn_.translate(std::string_view(buffer, length));
        rawLogged_ = true;
        processChunk(gb.data(), gb.size(), full);
        rawLogged_ = false;
    } else {
        processChunk(buffer, length, full);
    }

    applicationCursorKeys_ = parser_.applicationCursorKeys();
    logs_.flush();
    dropFailedLogs();
    busy_ = false;
    events_.chunkEnds();
    return true;
}

void xSessionWindowCore::feedPendingTail() {
    if (pending_.empty()) return;
    // Moved out first: the parser never sees the tail again, whatever the feed does.
    const std::string tail = std::move(pending_);
    pending_.clear();
    const bool logged = rawLogged_;
    rawLogged_ = pendingLogged_;
    parser_.feed(tail.data(), tail.size(), true);
    rawLogged_ = logged;
}

void xSessionWindowCore::processChunk(const char* buffer, std::size_t length, bool full) {
    if (!full) {
        feedPendingTail();
        parser_.feed(buffer, length, false);
        return;
    }
    // A full read: more may follow, and the last character may be incomplete.
    std::size_t cut = std::string_view::npos;
    for (const char wanted : {'\n', '\x1b'}) {
        for (std::size_t i = length; i-- > 0;) {
            if (buffer[i] == wanted) {
                cut = i;
                break;
            }
        }
        if (cut != std::string_view::npos) break;
    }
    if (cut == std::string_view::npos) {
        for (std::size_t i = length; i-- > 0;) {
            if (static_cast<unsigned char>(buffer[i]) < 0x80) {
                cut = i;
                break;
            }
        }
    }
    if (cut == std::string_view::npos) {
        if (pending_.empty()) {
            pending_.assign(buffer, length);  // nothing is shown until the next read
            pendingLogged_ = rawLogged_;
            return;
        }
        feedPendingTail();
        parser_.feed(buffer, length, false);
        return;
    }
    feedPendingTail();
    pending_.assign(buffer + cut + 1, length - cut - 1);
    pendingLogged_ = rawLogged_;
    parser_.feed(buffer, cut + 1, false);
}

void xSessionWindowCore::dropFailedLogs() {
    for (xLogKind kind : {xLogKind::Session, xLogKind::Raw}) {
        xLogFile& log = logs_.log(kind);
        if (!log.isOpen() || !log.failed()) continue;
        const std::u16string message = LogWriteFailedMessage(log.path());
        log.close();
        events_.logFailed(kind, message);
    }
}

bool xSessionWindowCore::telnetReplyTimerFired() {
    if (!screen_.lock().try_lock()) {
        events_.setTelnetReplyTimer(true);  // a chunk is being processed: try again later
        return false;
    }
    std::lock_guard<ScreenLock> lock(screen_.lock(), std::adopt_lock);
    parser_.telnetReplyTimerFired();
    return true;
}

// ---- ZMODEM -----------------------------------------------------------------------------------

bool xSessionWindowCore::filterTransfer(const char* buffer, std::size_t length, std::string& shown) {
    std::lock_guard<std::mutex> lock(transferMutex_);
    const std::string_view in(buffer, length);
    if (transfer_) {
        feedTransfer(in, shown);
        return true;
    }
    std::string rest;
    const auto start = detector_.scan(in, shown, rest);
    if (start == zm::xZmodemDetector::Start::None) return !(shown.size() == length && detector_.held().empty());
    xZmodemHost* host = events_.zmodemHost();
    if (!host) {
        shown += rest;
        return true;
    }
    const auto role = start == zm::xZmodemDetector::Start::Receive ? xZmodemTransfer::Role::Receive
                                                                    : xZmodemTransfer::Role::Send;
    hostRelay_.target = host;
    transfer_ = std::make_unique<xZmodemTransfer>(role, hostRelay_, telnet_);
    transfer_->setTimeouts(zmodemTimeoutMs_, zmodemRetries_);
    telnetIac_.clear();
    burstGiven_ = false;
    cancelRequested_ = false;
    zmodemActive_ = true;
    transferExists_ = true;
    events_.zmodemStarted(role);
    feedTransfer(rest, shown);
    return true;
}

void xSessionWindowCore::feedTransfer(std::string_view data, std::string& shown) {
    std::string unstuffed;
    if (telnet_) {
        unstuffed = TelnetData(data, telnetIac_);
        data = unstuffed;
    }
    if (cancelRequested_.exchange(false)) transfer_->cancel();
    const std::size_t used = transfer_->feed(data.data(), data.size(), NowMs());
    flushTransfer();
    if (transfer_ && !transfer_->active()) shown.append(data.substr(used));
    endTransferIfOver();
}

void xSessionWindowCore::flushTransfer() {
    // The answers go out through the queue at once; the data stream is the pump's to take.
    std::string answers = transfer_->takeOutput(0, NowMs());
    if (!answers.empty()) output_.queue(std::move(answers));
    if (transfer_->hasOutput()) output_.poke();
}

void xSessionWindowCore::endTransferIfOver() {
    if (!transfer_ || transfer_->active()) return;
    transfer_.reset();
    detector_ = zm::xZmodemDetector();
    zmodemActive_ = false;
    std::string held;
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        transferExists_ = false;
        held.swap(held_);
    }
    if (!held.empty()) output_.queue(std::move(held));
    events_.zmodemEnded();
}

void xSessionWindowCore::queueOrHold(std::string data) {
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        if (transferExists_) {
            held_ += data;
            return;
        }
    }
    output_.queue(std::move(data));
}

bool xSessionWindowCore::takeOutput(std::string& place) {
    if (output_.TakeOutput(place)) return true;
    if (!transferExists_) return false;
    std::lock_guard<std::mutex> lock(transferMutex_);
    if (!transfer_) return false;
    if (cancelRequested_.exchange(false)) {
        transfer_->cancel();
        flushTransfer();  // the abort goes out through the queue
        endTransferIfOver();
        return output_.TakeOutput(place);
    }
    if (burstGiven_) {
        // Read what came meanwhile before the next burst.
        burstGiven_ = false;
        if (transfer_->hasOutput()) output_.poke();
        return false;
    }
    if (!transfer_->hasOutput()) return false;
    place = transfer_->takeOutput(kTransferBurst, NowMs());
    burstGiven_ = true;
    endTransferIfOver();
    return !place.empty();
}

void xSessionWindowCore::cancelZmodem() {
    if (!transferExists_) return;
    cancelRequested_ = true;
    zmodemTick();
    output_.poke();
}

void xSessionWindowCore::zmodemTick() {
    std::unique_lock<std::mutex> lock(transferMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !transfer_) return;
    if (cancelRequested_.exchange(false)) transfer_->cancel();
    transfer_->tick(NowMs());
    flushTransfer();
    endTransferIfOver();
}

void xSessionWindowCore::zmodemConnectionLost() {
    std::lock_guard<std::mutex> lock(transferMutex_);
    detector_ = zm::xZmodemDetector();
    if (!transfer_) return;
    transfer_->connectionLost();
    transfer_->takeOutput(0, NowMs());
    transfer_.reset();
    zmodemActive_ = false;
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        transferExists_ = false;
        held_.clear();  // no connection to send it on
    }
    events_.zmodemEnded();
}

// ---- parser host ------------------------------------------------------------------------------

void xSessionWindowCore::writeTextRun(std::string_view bytes) {
    const std::u16string text = receiveCodec_.decodeReceived(bytes);
    if (logs_.sessionLog().isOpen()) logs_.logText(receiveCodec_.logBytes(bytes, text));
    screen_.writeText(text);
}

void xSessionWindowCore::sendAnswer(std::string_view bytes) { deliver(bytes, false, false); }

void xSessionWindowCore::logTab() { logs_.logText("\t"); }

void xSessionWindowCore::logLineBreak() { logs_.logText("\n"); }

void xSessionWindowCore::logRaw(std::string_view bytes) {
    if (!rawLogged_) logs_.logRaw(bytes);
}

void xSessionWindowCore::setTelnetReplyTimer(bool run) { events_.setTelnetReplyTimer(run); }

// ---- send path --------------------------------------------------------------------------------

bool xSessionWindowCore::sendToHost(std::string_view bytes, bool convertLineBreaks) {
    // Sending ends a selection, so that reception resumes; skipped when a chunk holds the lock.
    if (selectionActive_ && screen_.lock().try_lock()) {
        std::lock_guard<ScreenLock> lock(screen_.lock(), std::adopt_lock);
        selection_.collapseToEnd();
        selectionUpdated();
        events_.collapseSelection();
    }
    deliver(bytes, convertLineBreaks, true);
    return true;
}

void xSessionWindowCore::deliver(std::string_view bytes, bool convertLineBreaks, bool userInput) {
    if (zmodemActive_) {
        // Nothing else may go into a running transfer's stream; Ctrl+C typed meanwhile cancels it.
        if (userInput && bytes.find('\x03') != std::string_view::npos) cancelZmodem();
        return;
    }
    std::string data = convertLineBreaks ? ConvertLineBreaks(bytes, settings_.lineBreakMode) : std::string(bytes);
    if (connected_) {
        if (userInput && settings_.inputFocusCheck && events_.cursorOutOfSight()) {
            events_.scrollCursorIntoSight();
            events_.setStatusText(kFocusRefusedStatus);
            return;
        }
        if (!data.empty()) queueOrHold(std::move(data));
        return;
    }
    // Disconnected: Enter connects, everything else is dropped.
    if (userInput && !data.empty() && data[0] == '\r') events_.connectRequested();
}

bool xSessionWindowCore::sendText(std::u16string_view text, bool addLineBreak) {
    std::u16string full(text);
    if (addLineBreak) full += u'\n';
    const std::string bytes = encodeText(full);
    if (bytes.empty()) return false;
    return sendToHost(bytes, true);
}

bool xSessionWindowCore::sendScriptText(std::u16string_view text) {
    const std::string bytes = encodeText(text);
    if (bytes.empty() || !connected_) return false;
    deliver(bytes, true, false);
    return true;
}

bool xSessionWindowCore::sendTypedText(std::u16string_view text) {
    const std::string bytes = encodeText(text);
    if (bytes.empty()) return false;
    return sendToHost(bytes, false);
}

// ---- keys -------------------------------------------------------------------------------------

bool xSessionWindowCore::translateKey(unsigned virtualKey, bool shift, bool ctrl, bool alt) {
    const auto bytes = keyMap_.translateKey(virtualKey, shift, ctrl, alt, applicationCursorKeys_);
    if (!bytes) return false;
    sendToHost(*bytes, false);
    return true;
}

bool xSessionWindowCore::keyDown(const xKeyEvent& event, xKeyFocus focus, xKeyRoute& route) {
    route = RouteKey(event, focus);
    switch (route.action) {
        case xKeyRoute::Command:
        case xKeyRoute::Refocus: return true;
        case xKeyRoute::Translate: return translateKey(event.virtualKey, event.shift, event.ctrl, event.alt);
        case xKeyRoute::PassOn: return false;
    }
    return false;
}

// ---- selection, find and logs ------------------------------------------------------------------

bool xSessionWindowCore::trySelectedText(std::u16string& text) {
    std::unique_lock<ScreenLock> lock(screen_.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    text = selection_.text(screen_);
    return true;
}

bool xSessionWindowCore::tryFind(const xFindRequest& request, xFindHit& hit) {
    std::unique_lock<ScreenLock> lock(screen_.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    hit = finder_.findNext(screen_, request);
    if (hit.found) {
        selection_.set(hit.from, hit.to);
        selectionUpdated();
    }
    return true;
}

void xSessionWindowCore::clearDocument() {
    screen_.clearAll();
    selection_.clear();
    selectionUpdated();
    finder_.forget();
}

bool xSessionWindowCore::tryCloseLog(xLogKind kind) {
    std::unique_lock<ScreenLock> lock(screen_.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    logs_.log(kind).close();
    return true;
}

bool xSessionWindowCore::tryOpenLog(xLogKind kind, const std::u16string& path, bool& opened, std::u16string& message) {
    std::unique_lock<ScreenLock> lock(screen_.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    message.clear();
    opened = logs_.log(kind).open(path, &message);
    return true;
}
