// The control-sequence parser: the byte loop, the escape and CSI tables, SGR and the Telnet capture.
#include "terminal/parser.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "terminal/screen.h"

namespace {
constexpr unsigned char NUL = 0x00, BEL = 0x07, BS = 0x08, TAB = 0x09, LF = 0x0A, CR = 0x0D, ESC = 0x1B;
constexpr unsigned char SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255;
constexpr unsigned char kOptSuppressGoAhead = 3, kOptTerminalType = 24, kOptWindowSize = 31,
                        kOptNewEnvironment = 39;

// The number following a leading "?" of a mode parameter ("?1" gives 1); -1 when there is none.
int PrivateModeNumber(std::string_view text) {
    if (text.size() < 2 || text[0] != '?' || text[1] < '0' || text[1] > '9') return -1;
    int v = 0;
    for (std::size_t i = 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min(v * 10 + (text[i] - '0'), 99999);
    return v;
}

// Bytes that the ground state only appends to the text buffer (IAC only away from a line start).
inline bool IsPlainText(unsigned char b) { return b != NUL && b != BEL && b != CR && b != ESC; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

void xTermParser::Param::append(unsigned char b) {
    if (length < kMaxParamText) text[length++] = char(b);
    if (digitsEnded) return;
    if (b >= '0' && b <= '9') value = std::min(value * 10 + (b - '0'), kMaxParamValue);
    else digitsEnded = true;
}

xTermParser::xTermParser(xTermScreen& screen, xTermParserHost& host) : screen_(screen), host_(host) {}

void xTermParser::reset() {
    state_ = State::Ground;
    text_.clear();
    paramCount_ = 0;
    atLineStart_ = true;
    applicationCursorKeys_ = false;
    capture_ = false;
    captureMidLine_ = false;
    captureStartedInChunk_ = false;
    command_.clear();
    trail_.clear();
    lastVerb_ = -1;
    replies_.clear();
}

// ---- Byte loop ---------------------------------------------------------------------------------

void xTermParser::feed(const char* bytes, std::size_t length, bool keepText) {
    host_.logRaw(std::string_view(bytes, length));
    if (state_ == State::Ground) atLineStart_ = true;
    captureStartedInChunk_ = false;
    for (std::size_t i = 0; i < length; ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (state_ == State::Ground && !capture_ && IsPlainText(b) && !(b == IAC && (atLineStart_ || telnetAnywhere_))) {
            // A run of ordinary text goes to the text buffer in one step.
            std::size_t end = i + 1;
            while (end < length && IsPlainText(static_cast<unsigned char>(bytes[end])) &&
                   !(telnetAnywhere_ && static_cast<unsigned char>(bytes[end]) == IAC))
                ++end;
            text_.append(bytes + i, end - i);
            atLineStart_ = false;
            i = end - 1;
            continue;
        }
        if (capture_) {
            if (b != CR) {
                telnetByte(b);
                continue;
            }
            endCaptureAtCr();  // and the CR goes on as an ordinary byte
        }
        groundOrSequence(b);
    }
    if (capture_ && length > 0 && static_cast<unsigned char>(bytes[length - 1]) != IAC) endCaptureAtChunkEnd();
    if (state_ == State::Ground && !keepText) flushText();
    if (captureStartedInChunk_) host_.setTelnetReplyTimer(true);
}

void xTermParser::groundOrSequence(unsigned char b) {
    switch (state_) {
    case State::Ground: dispatchGround(b); break;
    case State::Escape: onEscape(b); break;
    case State::Csi: onCsi(b); break;
    case State::SkipOne: state_ = State::Ground; break;
    case State::Osc: onOsc(b); break;
    case State::OscEscape: onOscEscape(b); break;
    }
}

void xTermParser::dispatchGround(unsigned char b) {
    if (b == NUL || b == BEL) return;
    if (b == CR) {
        text_.push_back(char(b));
        atLineStart_ = true;
        return;
    }
    const bool lineStart = atLineStart_;
    atLineStart_ = false;
    if (b == ESC) {
        flushText();  // the text before a sequence reaches the screen before the sequence acts
        state_ = State::Escape;
        return;
    }
    if (b == IAC && (lineStart || telnetAnywhere_)) {
        startCapture();
        captureMidLine_ = !lineStart;
        return;
    }
    text_.push_back(char(b));
}

// An escape sequence that is not recognised is shown as text: ESC, then the byte as in ground state.
void xTermParser::unrecognised(unsigned char b) {
    state_ = State::Ground;
    text_.push_back(char(ESC));
    dispatchGround(b);
}

// Writes out the text buffer: pieces between TAB, BS, LF and CR are decoded and written by the
// host; the separators act on the screen.
void xTermParser::flushText() {
    if (text_.empty()) return;
    std::string_view all(text_);
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto c = static_cast<unsigned char>(all[i]);
        if (c != TAB && c != BS && c != LF && c != CR) continue;
        if (i > start) host_.writeTextRun(all.substr(start, i - start));
        start = i + 1;
        switch (c) {
        case BS: screen_.moveColumn(-1); break;
        case TAB: screen_.tab(); host_.logTab(); break;
        case LF: screen_.lineFeed(); host_.logLineBreak(); break;
        case CR: screen_.carriageReturn(); break;
        }
    }
    if (start < all.size()) host_.writeTextRun(all.substr(start));
    text_.clear();
}

// ---- Escape, OSC -------------------------------------------------------------------------------

void xTermParser::onEscape(unsigned char b) {
    switch (b) {
    case '[':
        state_ = State::Csi;
        paramCount_ = 1;
        params_[0].clear();
        return;
    case ']': state_ = State::Osc; return;
    case '#': case '%': case '(': case ')': case '*': case '+': state_ = State::SkipOne; return;
    default: break;
    }
    state_ = State::Ground;
    switch (b) {
    case '7': screen_.saveCursor(); break;
    case '8': screen_.restoreCursor(); break;
    case '=': case '>': case 'H': break;
    case 'D': screen_.moveRowTo(screen_.cy() + 1); break;
    case 'E':
        if (emulationCode() == 2) screen_.moveRowTo(screen_.cy() + 1);
        else screen_.carriageReturn();
        break;
    case 'M': screen_.reverseIndex(); break;
    case 'c': screen_.resetWithRule(); break;
    default: unrecognised(b); break;
    }
}

// An operating-system command (window title and the like) is swallowed; it ends at BEL or at the
// string terminator ESC \. Any other byte after ESC ends it and starts a new escape sequence.
void xTermParser::onOsc(unsigned char b) {
    if (b == BEL) state_ = State::Ground;
    else if (b == ESC) state_ = State::OscEscape;
}

void xTermParser::onOscEscape(unsigned char b) {
    if (b == '\\') {
        state_ = State::Ground;
        return;
    }
    state_ = State::Escape;
    onEscape(b);
}

// ---- CSI ---------------------------------------------------------------------------------------

void xTermParser::onCsi(unsigned char b) {
    if (b == '[') return;
    if (b >= 0x40 && b <= 0x7B) {
        state_ = State::Ground;
        executeCsi(b);
        return;
    }
    if (b == ';' && paramCount_ < kMaxParams) {
        params_[paramCount_++].clear();
        return;
    }
    params_[paramCount_ - 1].append(b);
}

void xTermParser::logLine() { host_.logLineBreak(); }

int xTermParser::emulationCode() const { return TermEmulationCode(screen_.settings().emulation); }

void xTermParser::executeCsi(unsigned char final) {
    xTermScreen& s = screen_;
    const int n = atLeastOne(0);
    switch (final) {
    case '@': s.insertBlanks(n); break;                                                    // ICH
    case 'A': s.moveRowTo(s.cy() - n); s.applyRememberedColumn(); logLine(); break;        // CUU
    case 'B': s.moveRowTo(s.cy() + n); s.applyRememberedColumn(); logLine(); break;        // CUD
    case 'C': s.moveColumn(n); break;                                                      // CUF
    case 'D': s.moveColumn(-n); break;                                                     // CUB
    case 'E': s.setRememberedColumn(-1); s.moveRowTo(s.cy() + n); s.carriageReturn(); logLine(); break;  // CNL
    case 'F': s.moveRowTo(s.cy() - n); s.setRememberedColumn(-1); s.carriageReturn(); logLine(); break;  // CPL
    case 'G': case '`': s.setRememberedColumn(-1); s.setColumn(n - 1); break;              // CHA
    case 'H': case 'f':                                                                    // CUP
        if (paramCount_ < 2) s.cursorPosition(n, 1);
        // Column 999 sends the cursor to the last column of the bottom row, so the common size
        // probe "ESC [ 999 ; 999 H, ESC [ 6 n" reads back the screen size, and text written there
        // stays on that row.
        else if (value(1) == 999) s.cursorPosition(s.rows() + 1, s.cols());
        else s.cursorPosition(atLeastOne(0), atLeastOne(1));
        logLine();
        break;
    case 'J': s.eraseInDisplay(value(0)); logLine(); break;                                // ED
    case 'K':                                                                              // EL
        if (value(0) <= 2) s.eraseInLine(value(0));
        if (value(0) == 2) logLine();
        break;
    case 'L': s.insertLines(n); logLine(); break;                                          // IL
    case 'M': s.deleteLines(n); logLine(); break;                                          // DL
    case 'P': s.deleteCells(n); logLine(); break;                                          // DCH
    case 'S': s.scrollUp(n); logLine(); break;                                             // SU
    case 'T': s.scrollDown(n); logLine(); break;                                           // SD
    case 'X': s.eraseCells(n); break;                                                      // ECH
    case 'b': s.repeatPrecedingCharacter(n); break;                                        // REP
    case 'd': s.cursorPosition(n, 0); logLine(); break;                                    // VPA
    case 'h': case 'l':                                                                    // SM, RM
        for (std::size_t i = 0; i < paramCount_; ++i)
            if (PrivateModeNumber(params_[i].view()) == 1) applicationCursorKeys_ = (final == 'h');
        break;
    case 'j': case 's': s.saveCursor(); break;
    case 'k': case 'u': s.restoreCursor(); break;
    case 'm': selectGraphicRendition(); break;                                             // SGR
    case 'n':                                                                              // DSR
        if (value(0) == 6) {
            // The cursor's screen position, each coordinate kept within the screen.
            int row = std::clamp(s.cursorRow(), 1, s.rows());
            int col = std::clamp(s.cx() + 1, 1, s.cols());
            host_.sendAnswer("\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "R");
        } else if (value(0) == 5) {
            host_.sendAnswer("\x1b[0n");
        }
        break;
    case 'r':                                                                              // DECSTBM
        if (paramCount_ < 2) s.setRegion(n, s.rows());
        else s.setRegion(atLeastOne(0), atLeastOne(1));
        break;
    default: break;  // "N", "c", "i", "q", "t" and every final without an entry: nothing
    }
}

void xTermParser::selectGraphicRendition() {
    xTermScreen& s = screen_;
    bool foregroundMarked = false, backgroundMarked = false;
    auto component = [this](std::size_t i) { return std::uint32_t(std::min(value(i), 255)); };
    auto setMarked = [&](std::uint32_t rgb) {
        if (backgroundMarked) s.setBackground(rgb);
        else if (foregroundMarked) s.setForeground(rgb);
    };
    auto ansiForeground = [&](int n) {
        std::uint32_t rgb;
        if (s.ansiColour(n, rgb)) s.setForeground(rgb);
    };
    auto ansiBackground = [&](int n) {
        std::uint32_t rgb;
        if (s.ansiColour(n, rgb)) s.setBackground(rgb);
    };
    for (std::size_t i = 0; i < paramCount_; ++i) {
        const int v = params_[i].value;
        switch (v) {
        case 0: s.resetAttributes(); continue;
        case 1: case 3: continue;
        case 4: s.setUnderline(true); continue;
        case 7: s.setReverse(true); continue;
        case 27: s.setReverse(false); continue;
        case 8: ansiForeground(1); continue;
        case 38: foregroundMarked = true; continue;
        case 48: backgroundMarked = true; continue;
        case 2: {  // red, green, blue for the marked colour
            std::uint32_t rgb = (component(i + 1) << 16) | (component(i + 2) << 8) | component(i + 3);
            i += 3;
            setMarked(rgb);
            continue;
        }
        case 5: {  // an index of the 256-colour palette for the marked colour
            int index = value(i + 1);
            i += 1;
            if (index <= 255) setMarked(xTermScreen::paletteColour(index));
            continue;
        }
        case 39: s.setForeground(s.defaultForeground()); continue;
        case 49: s.setBackground(s.defaultBackground()); continue;
        case 24: s.setUnderline(false); continue;
        case 22: case 23: case 25: case 26: case 28: case 29: continue;
        default: break;
        }
        // Every other value is judged by its text.
        std::string_view t = params_[i].view();
        if (t.size() == 2 && t[1] >= '0' && t[1] <= '7') {
            int d = t[1] - '0';
            if (t[0] == '3') ansiForeground(d);
            else if (t[0] == '4') ansiBackground(d);
            else if (t[0] == '9') ansiForeground(d + 8);
        } else if (t.size() == 3 && t[0] == '1' && t[1] == '0' && t[2] >= '0' && t[2] <= '7') {
            ansiBackground(t[2] - '0' + 8);
        }
        if (t.size() == 2 && t[0] == '2') {
            s.setBackground(s.defaultBackground());
            int x = HexDigit(t[1]);
            if (x >= 0) ansiForeground(x);
        }
    }
}

// ---- Telnet capture ----------------------------------------------------------------------------

void xTermParser::startCapture() {
    flushText();
    if (!command_.empty()) completeCommand();  // left by an earlier capture whose timer has not fired
    capture_ = true;
    captureStartedInChunk_ = true;
    command_.assign(1, char(IAC));
    trail_.clear();
}

void xTermParser::telnetByte(unsigned char b) {
    if (b == IAC) {
        completeCommand();
        if (captureMidLine_) replayTrail();  // text that a host wrote between two commands
        else trail_.clear();                 // bytes between two commands belong to the capture
        command_.assign(1, char(IAC));
        return;
    }
    if (command_.empty() || commandComplete()) {
        trail_.push_back(char(b));
        return;
    }
    if (command_.size() < 3) command_.push_back(char(b));  // subnegotiation data is not kept
}

// A command is complete after IAC and its verb, plus the option byte for WILL, WONT, DO and DONT;
// a subnegotiation runs on to the next IAC.
bool xTermParser::commandComplete() const {
    if (command_.size() < 2) return false;
    auto verb = static_cast<unsigned char>(command_[1]);
    if (verb == SB) return false;
    if (verb >= WILL && verb <= DONT) return command_.size() >= 3;
    return true;
}

void xTermParser::completeCommand() {
    std::string cmd;
    cmd.swap(command_);
    if (cmd.size() < 3) return;  // too short to answer (and verbs that take no option are ignored)
    auto verb = static_cast<unsigned char>(cmd[1]);
    auto opt = static_cast<unsigned char>(cmd[2]);
    auto reply = [this](std::initializer_list<unsigned char> bytes) {
        for (unsigned char c : bytes) replies_.push_back(char(c));
    };
    switch (verb) {
    case WILL:
        lastVerb_ = WILL;
        if (opt == kOptSuppressGoAhead) reply({IAC, DO, opt});
        else reply({IAC, DONT, opt});
        break;
    case WONT:
        lastVerb_ = WONT;
        reply({IAC, DONT, opt});
        break;
    case DONT:
        lastVerb_ = DONT;
        reply({IAC, WONT, opt});
        break;
    case DO:
        lastVerb_ = DO;
        if (opt == kOptTerminalType) {
            reply({IAC, WILL, kOptTerminalType, IAC, WILL, kOptWindowSize});
        } else if (opt == kOptWindowSize) {
            const xTermSettings& set = screen_.settings();
            int w = set.sizeNegotiation ? screen_.cols() : 80, h = set.sizeNegotiation ? screen_.rows() : 24;
            reply({IAC, WILL, kOptWindowSize, IAC, SB, kOptWindowSize});
            for (int v : {w >> 8, w & 0xFF, h >> 8, h & 0xFF}) {
                replies_.push_back(char(v));
                if (v == IAC) replies_.push_back(char(IAC));  // a data byte 255 is doubled
            }
            reply({IAC, SE});
        } else if (opt == kOptNewEnvironment) {
            reply({IAC, WILL, kOptNewEnvironment});
        } else {
            reply({IAC, WONT, opt});  // line mode (34) included
        }
        break;
    case SB:
        if (lastVerb_ != DO) break;
        if (opt == kOptTerminalType) {
            reply({IAC, SB, kOptTerminalType, 0});
            replies_ += TermTypeName(screen_.settings().emulation);
            reply({IAC, SE});
        } else {
            reply({IAC, SB, opt, 0, IAC, SE});
        }
        break;
    default: break;
    }
}

// Bytes after the last complete command go through the byte loop as if no capture had held them.
void xTermParser::replayTrail() {
    std::string trail;
    trail.swap(trail_);
    for (char c : trail) groundOrSequence(static_cast<unsigned char>(c));
}

void xTermParser::endCaptureAtCr() {
    // The commands collected before the CR are answered all the same: a host often writes its
    // option requests and the first line of its greeting at once, and a dropped answer leaves it
    // without the window size (its programs then see 0 x 0) and the other options.
    capture_ = false;
    completeCommand();
    if (replies_.empty()) {
        captureStartedInChunk_ = false;
        host_.setTelnetReplyTimer(false);
    }
    replayTrail();
}

void xTermParser::endCaptureAtChunkEnd() {
    capture_ = false;
    replayTrail();  // the command collected last stays for the reply timer
}

void xTermParser::telnetReplyTimerFired() {
    // A lone IAC that ended the last chunk is still being collected and stays.
    if (!(capture_ && command_.size() < 2)) completeCommand();
    if (!replies_.empty()) {
        std::string out;
        out.swap(replies_);
        host_.sendAnswer(out);
    }
}
