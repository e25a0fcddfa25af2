// The trigger matcher of a session window.
//
// xTriggerEngine is the session's trigger sink: the window offers it texts with their event kind
// (current line, connection state, reception state, identifier, sent text) and it matches them
// against the session's trigger list, writes the console lines of a match and fires: a trigger
// that disables itself after firing is disabled, and a script task is started with its send
// string. Patterns are compiled once per pattern text and kept while the list uses them; a pattern
// that does not compile never matches and costs the other triggers nothing.
//
// Real-time lines (kind 128) are matched on the connection thread, against a snapshot of the
// enabled real-time triggers taken on the window's thread whenever the list may have changed;
// only the firings cross to the window's thread. The pieces of a received chunk are collected and
// searched when the chunk ends (or when the cursor leaves the line), from a bounded look-back
// before the new text, so a long line without a line feed costs linear time.
//
// Chains are bounded: an offer made by a task that a trigger started carries the task's depth, and
// a firing at kMaxChainDepth is refused with a console line.
//
// Threads: everything on the window's thread except matchRealTime and realTimeChunkEnd (connection
// thread, one call at a time).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/literal_set.h"
#include "base/regex.h"
#include "connect/session.h"

class xTriggerEngine : public xTriggerSink {
public:
    // Starts the task of a firing trigger; `depth` is the chain depth the task gets.
    using Fire = std::function<void(const xTriggerItem& trigger, int depth)>;
    using Console = std::function<void(const std::u16string& line)>;
    static constexpr int kMaxChainDepth = 8;
    // Bytes of look-back before a new piece of a real-time line: the longest stretch of earlier
    // text a match may begin in.
    static constexpr std::size_t kRealTimeLookBack = 256;

    xTriggerEngine(xSession& session, Fire fire, Console console);
    ~xTriggerEngine() override;

    // The chain depth of the offers made until it is set again (0: offers of the window itself).
    void setOfferDepth(int depth) { depth_ = depth; }
    // Whether the offers made until it is set again carry a secret (a text into which the stored
    // password was expanded, whatever its modifiers): their console lines show it masked whole.
    void setOfferSecret(bool secret) { secret_ = secret; }
    // The trigger list may have changed: the real-time snapshot is taken again when it did.
    void listChanged();
    // The triggers that have fired by identifier (the fired set).
    const std::set<std::u16string>& firedSet() const { return fired_; }

    // xTriggerSink
    void offer(const std::u16string& text, unsigned eventKind) override;
    bool matchRealTime(const std::u16string& line, std::size_t added) override;
    bool realTimeChunkEnd() override;
    bool wantsRealTime() const override { return rtAny_.load(std::memory_order_relaxed); }
    void fireRealTime() override;

private:
    struct Compiled {
        std::shared_ptr<const xRegex> regex;  // null: the pattern does not compile
    };
    const xRegex* compiled(const std::u16string& pattern);
    void matched(xTriggerItem& t, const std::u16string& text, unsigned kind);
    std::u16string masked(const std::u16string& text) const;
    // Searches the real-time line's text that came since the last search (rtMutex_ held).
    bool searchPending();

    xSession& session_;
    Fire fire_;
    Console console_;
    int depth_ = 0;
    bool secret_ = false;
    std::map<std::u16string, Compiled> patterns_;
    std::set<std::u16string> fired_;

    // The real-time side. rtMutex_ guards the snapshot and the pending firings. The line state
    // (rtBytes_ to rtSearched_, and rtFound_) belongs to the receiving side, which the session
    // lets in one call at a time.
    struct RealTime {
        std::u16string id;
        std::u16string pattern;
        std::shared_ptr<const xRegex> regex;  // null: matches every piece (an empty pattern)
        bool inUnion = false;                 // part of rtUnion_
        int literal = -1;                     // the text every match holds, in rtLiterals_ (-1: none known)
    };
    std::mutex rtMutex_;
    std::atomic<bool> rtAny_{false};
    std::vector<RealTime> rt_;
    // All patterns of rt_ that can stand side by side in one alternation (compiled to machine
    // code), searched in one pass first: where it finds nothing, none of them can match and they
    // are not searched one by one.
    std::shared_ptr<const xRegex> rtUnion_;
    // The texts that the matches of the other patterns must hold, looked for in one pass: a
    // pattern whose text is not in the line is not searched.
    std::shared_ptr<const xLiteralSet> rtLiterals_;
    std::vector<unsigned char> rtFound_;  // which of rtLiterals_ the last pass found
    bool rtAlways_ = false;               // a pattern in neither is searched every time
    std::vector<std::tuple<std::u16string, unsigned, std::u16string>> rtSignature_;  // id, timing, pattern
    // A byte buffer that grows without being filled first: the line is written into it piece by
    // piece.
    struct Bytes {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t capacity = 0;
        // Room for n more bytes at the end, counted in size.
        char* grow(std::size_t n) {
            if (size + n > capacity) enlarge(size + n);
            char* at = data.get() + size;
            size += n;
            return at;
        }
        void enlarge(std::size_t needed);
        // Appends `text` in code page 936, plain ASCII as it stands; true when a character of it
        // is not ASCII.
        bool append(std::u16string_view text);
        std::string_view view() const { return {data.get(), size}; }
    };
    Bytes rtBytes_;                // the line in code page 936
    bool rtDoubleByte_ = false;    // rtBytes_ holds a double-byte character
    std::size_t rtBoundary_ = 0;   // a character start in rtBytes_ at or before every later look-back
    std::size_t rtLength_ = 0;     // the line's length when last seen
    std::size_t rtSearched_ = 0;   // bytes of rtBytes_ searched so far
    struct Pending {
        std::u16string id;
        std::u16string text;
    };
    std::vector<Pending> rtPending_;
};

// Session files made elsewhere: the user triggers of a file run unseen only once this machine has
// allowed them. The note (`notePath`, one line per allowed file) holds a digest of the file's path
// and of its enabled user triggers, so a file whose triggers changed is asked about again.
// Whether `settings`, read from `sessionPath`, has enabled user triggers not allowed yet.
bool HasUnseenUserTriggers(const xSessionInfo& settings, const std::u16string& sessionPath, const std::u16string& notePath);
// Notes that the user triggers of the file are allowed; false when the note cannot be written.
bool NoteUserTriggersAllowed(const xSessionInfo& settings, const std::u16string& sessionPath, const std::u16string& notePath);
// Switches the user triggers off for this window (the file keeps its enable-on-open flags).
void DisableUserTriggers(xSessionInfo& settings);
// The note's place in the data root.
std::u16string TriggerNotePath();
