// The control-sequence parser of a session window.
//
// xTermParser turns the bytes received from the host into screen operations. It separates text
// runs from control functions, executes the escape and CSI sequences it knows, answers Telnet
// option negotiation that arrives inside the byte stream and the few status requests a host may
// make. It only decides: every edit is a call on xTermScreen, and everything else it needs from the
// session window (decoding a text run, sending an answer, the logs, the Telnet reply timer) goes
// through the small xTermParserHost interface below.
//
// One parser belongs to each screen. It is driven by the window's receive path (receiveChunk) on
// the connection thread while the screen lock is held, and by the Telnet reply timer on the
// user-interface thread; the caller serialises the two. Its state survives from one chunk to the
// next, so any sequence may be split across chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class xTermScreen;

// What the parser needs from the session window. Every call is made from within feed() or
// telnetReplyTimerFired(), on the caller's thread.
class xTermParserHost {
public:
    virtual ~xTermParserHost() = default;

    // A piece of received text, in the peer encoding, cut at TAB, BS, LF and CR (it never holds
    // one of them, may hold other control characters, and is never empty). The host decodes it
    // as a whole, writes it to the session log when that log is open (as received, or re-encoded
    // in UTF-8 for a UTF-8 peer) and puts the decoded text on the screen with writeText.
    virtual void writeTextRun(std::string_view bytes) = 0;

    // An answer for the host (a status report or Telnet replies), to be sent through the
    // window's send operation as it is, without line-break conversion.
    virtual void sendAnswer(std::string_view bytes) = 0;

    // The session log, when open: a TAB character; a line break. The host ignores the calls
    // while the log is closed.
    virtual void logTab() = 0;
    virtual void logLineBreak() = 0;

    // The raw data log, when open: every chunk given to feed(), unchanged, before it is parsed.
    virtual void logRaw(std::string_view bytes) = 0;

    // The Telnet reply timer. run = true: (re)start a single-shot 50 ms timer that calls
    // xTermParser::telnetReplyTimerFired() (asked at the end of a chunk that started a Telnet
    // capture which no CR ended). run = false: stop it if it runs (a CR ended the capture and the
    // pending replies are dropped).
    virtual void setTelnetReplyTimer(bool run) = 0;
};

class xTermParser {
public:
    xTermParser(xTermScreen& screen, xTermParserHost& host);

    // Processes one received chunk. The bytes go to the raw data log first. Text before an escape
    // sequence is written out before the sequence takes effect. At the end of the chunk the text
    // collected is written out, unless keepText is given (it is then kept and joined with the next
    // chunk's text, so a character split between the two is decoded whole) or a sequence is
    // still open (the text then waits for it).
    void feed(const char* bytes, std::size_t length, bool keepText);
    void feed(std::string_view bytes, bool keepText = false) { feed(bytes.data(), bytes.size(), keepText); }

    // Session start: ground state, empty buffers, Telnet capture off and its pending replies
    // dropped, application cursor keys off.
    void reset();

    // The 50 ms Telnet reply timer has fired: the last command collected is answered and the
    // replies collected since the capture began are sent as one answer.
    void telnetReplyTimerFired();

    // Whether the host switched the cursor keys to application mode (ESC [ ? 1 h / l); read by
    // the key mapping.
    bool applicationCursorKeys() const { return applicationCursorKeys_; }

    // Whether an escape, CSI, OSC or skip-one sequence is open at the end of the last chunk.
    bool sequenceOpen() const { return state_ != State::Ground; }

    // Whether a Telnet capture is running (it runs on into the next chunk when a chunk ends in IAC).
    bool telnetCaptureOn() const { return capture_; }

    // On Telnet and MUD connections every IAC is a command, wherever it falls in a line: a host's
    // late answer often arrives in one read with the prompt before it, and it must neither show
    // as text nor go unanswered. Text between such a command and the next stays text. Off (the
    // default) an IAC starts a command only at the start of a line, as on the other connections.
    void setTelnetCommandsAnywhere(bool on) { telnetAnywhere_ = on; }

    // Limits that keep hostile input bounded: parameters of a CSI sequence beyond the first
    // kMaxParams are merged into the last one, parameter texts keep their first kMaxParamText
    // bytes, and numeric values saturate at kMaxParamValue.
    static constexpr std::size_t kMaxParams = 32;
    static constexpr std::size_t kMaxParamText = 16;
    static constexpr int kMaxParamValue = 9999;

private:
    enum class State { Ground, Escape, Csi, SkipOne, Osc, OscEscape };

    struct Param {
        char text[kMaxParamText];
        std::uint8_t length = 0;  // bytes kept in text
        int value = 0;            // leading decimal digits, saturated; 0 when there are none
        bool digitsEnded = false; // a non-digit has been seen, later digits no longer count
        void clear() { length = 0; value = 0; digitsEnded = false; }
        void append(unsigned char b);
        std::string_view view() const { return {text, length}; }
        bool startsWithQuestion() const { return length > 0 && text[0] == '?'; }
    };

    // The byte loop, split by stage.
    void groundOrSequence(unsigned char b);   // steps after the Telnet capture
    void dispatchGround(unsigned char b);
    void onEscape(unsigned char b);
    void onCsi(unsigned char b);
    void onOsc(unsigned char b);
    void onOscEscape(unsigned char b);
    void unrecognised(unsigned char b);
    void flushText();

    // Actions.
    void executeCsi(unsigned char final);
    void selectGraphicRendition();
    int value(std::size_t i) const { return i < paramCount_ ? params_[i].value : 0; }
    int atLeastOne(std::size_t i) const { int v = value(i); return v < 1 ? 1 : v; }
    void logLine();
    int emulationCode() const;

    // Telnet capture.
    void telnetByte(unsigned char b);
    void startCapture();
    void endCaptureAtCr();
    void endCaptureAtChunkEnd();
    bool commandComplete() const;
    void completeCommand();
    void replayTrail();

    xTermScreen& screen_;
    xTermParserHost& host_;

    State state_ = State::Ground;
    std::string text_;            // bytes of the current text run, not yet written out
    Param params_[kMaxParams];
    std::size_t paramCount_ = 0;
    bool atLineStart_ = true;
    bool applicationCursorKeys_ = false;

    // Telnet capture: the command being collected (IAC, verb, option; longer subnegotiation data
    // is counted, not kept), bytes after a complete command that belong to no command, the verb
    // of the last WILL/WONT/DO/DONT answered, and the replies waiting for the timer.
    bool capture_ = false;
    bool captureMidLine_ = false;   // began at an IAC inside a line (Telnet and MUD only)
    bool telnetAnywhere_ = false;
    bool captureStartedInChunk_ = false;
    std::string command_;
    std::string trail_;
    int lastVerb_ = -1;
    std::string replies_;
};
