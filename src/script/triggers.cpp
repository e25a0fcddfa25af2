#include "script/triggers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <tuple>

#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"

namespace {
const std::u16string kRule = u"@@@@@@@@@@@@@@@@@@@@@@@@";

// The first character start of `bytes` (code page 936) at or after `at`, counted from `boundary`,
// a character start at or before it.
std::size_t CharacterStartFrom(std::string_view bytes, std::size_t boundary, std::size_t at) {
    std::size_t i = boundary;
    while (i < at) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        i += (c >= 0x81 && c <= 0xFE && i + 1 < bytes.size()) ? 2 : 1;
    }
    return i;
}
}  // namespace

void xTriggerEngine::Bytes::enlarge(std::size_t needed) {
    const std::size_t wanted = std::max(needed, 2 * capacity + 256);
    auto larger = std::make_unique<char[]>(wanted);
    if (size) std::memcpy(larger.get(), data.get(), size);
    data = std::move(larger);
    capacity = wanted;
}

bool xTriggerEngine::Bytes::append(std::u16string_view text) {
    const std::size_t old = size;
    char* out = grow(text.size());
    std::size_t ascii = 0;
    if (text.size() < 32) {
        // A short piece (a word between colour changes) is narrowed as it is read.
        for (; ascii < text.size() && text[ascii] < 0x80; ++ascii) out[ascii] = static_cast<char>(text[ascii]);
        if (ascii == text.size()) return false;
    } else {
        // Plain loops the compiler turns into vector code: is it all ASCII, then narrow it.
        char16_t all = 0;
        for (char16_t c : text) all |= c;
        if (all < 0x80) {
            ascii = text.size();
        } else {
            while (text[ascii] < 0x80) ++ascii;
        }
        for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(text[i]);
        if (ascii == text.size()) return false;
    }
    size = old + ascii;
    const std::string rest = ToGbk(text.substr(ascii));
    std::memcpy(grow(rest.size()), rest.data(), rest.size());
    return true;
}

xTriggerEngine::xTriggerEngine(xSession& session, Fire fire, Console console)
    : session_(session), fire_(std::move(fire)), console_(std::move(console)) {
    listChanged();
}

xTriggerEngine::~xTriggerEngine() = default;

const xRegex* xTriggerEngine::compiled(const std::u16string& pattern) {
    auto it = patterns_.find(pattern);
    if (it == patterns_.end()) {
        Compiled c;
        if (auto r = xRegex::Compile(pattern)) c.regex = std::make_shared<const xRegex>(std::move(*r));
        // Patterns the list no longer uses are let go when the cache grows.
        if (patterns_.size() > 4 * session_.settings().Triggers().size() + 16) patterns_.clear();
        it = patterns_.emplace(pattern, std::move(c)).first;
    }
    return it->second.regex.get();
}

std::u16string xTriggerEngine::masked(const std::u16string& text) const {
    if (secret_) return u"******";
    const std::u16string password = session_.settings().GetPassword();
    if (password.empty()) return text;
    return ReplaceAll(text, password, u"******");
}

void xTriggerEngine::matched(xTriggerItem& t, const std::u16string& text, unsigned kind) {
    if (depth_ >= kMaxChainDepth) {
        if (console_)
            console_(u"触发器连锁已达" + ToDecimal(kMaxChainDepth) + u"层，不再触发:" + t.id);
        return;
    }
    if (console_) {
        if (kind == TRIGGER_BY_ID) {
            console_(u"触发匹配:<" + t.description + u">\n" + kRule + u"\n匹配ID:" + UpperLatin(Trim(t.id)) + u"\n" + kRule);
        } else {
            console_(u"触发匹配:<" + t.description + u">\n" + kRule + u"\n匹配:" + t.pattern + u"\n内容 : " + masked(text) +
                     u"\n" + kRule);
        }
    }
    if (t.disableAfterFiring) t.enabled = false;
    // The task gets a copy: the list may change while it starts.
    const xTriggerItem copy = t;
    if (fire_) fire_(copy, depth_ + 1);
}

void xTriggerEngine::offer(const std::u16string& text, unsigned kind) {
    if (kind == 0) return;
    auto& list = session_.settings().Triggers();
    if (kind == TRIGGER_CURRENT_LINE) session_.setVariable(u"$CurrentLine", text);
    // Firing may start tasks whose window calls change the list; walk it by index and by name.
    std::vector<std::u16string> ids;
    ids.reserve(list.size());
    for (const auto& t : list) ids.push_back(t.id);
    for (const auto& id : ids) {
        auto it = std::find_if(list.begin(), list.end(), [&](const xTriggerItem& t) { return t.id == id; });
        if (it == list.end() || !it->enabled || !(it->timing & kind)) continue;
        xTriggerItem& t = *it;
        if (kind == TRIGGER_BY_ID) {
            const std::u16string asked = UpperLatin(Trim(text));
            const std::u16string name = UpperLatin(Trim(t.id));
            if (asked.empty() || asked != name) continue;
            session_.setVariable(u"$Caps", name);
            if (fired_.count(name) && console_) console_(u"重复触发!" + t.id);
            fired_.insert(name);
            matched(t, text, kind);
            continue;
        }
        if (!t.pattern.empty()) {
            const xRegex* re = compiled(t.pattern);
            if (!re || !re->Search(text)) continue;
        }
        matched(t, text, kind);
    }
    listChanged();
}

// ---- real-time lines

void xTriggerEngine::listChanged() {
    decltype(rtSignature_) signature;
    for (const auto& t : session_.settings().Triggers())
        if (t.enabled && (t.timing & TRIGGER_REALTIME_LINE)) signature.emplace_back(t.id, t.timing, t.pattern);
    {
        std::lock_guard<std::mutex> lock(rtMutex_);
        if (signature == rtSignature_) return;
    }
    std::vector<RealTime> snapshot;
    for (const auto& [id, timing, pattern] : signature) {
        RealTime r{id, pattern, nullptr};
        if (!pattern.empty()) {
            compiled(pattern);
            r.regex = patterns_[pattern].regex;
            if (!r.regex) continue;  // never matches
        }
        snapshot.push_back(std::move(r));
    }
    // Patterns that refer to their own groups by number or name, or that set options for the
    // whole pattern, mean something else inside an alternation: they are searched on their own.
    auto joinable = [](const std::u16string& p) {
        for (std::size_t i = 0; i + 1 < p.size(); ++i) {
            const char16_t c = p[i], d = p[i + 1];
            if (c == u'\\') {
                if ((d >= u'1' && d <= u'9') || d == u'k' || d == u'g') return false;
                ++i;
            } else if (c == u'(' && (d == u'*' || (d == u'?' && i + 2 < p.size() &&
                                                    std::u16string_view(u"(P&R+-0123456789").find(p[i + 2]) != std::u16string_view::npos))) {
                return false;
            }
        }
        return true;
    };
    // Most patterns hold a text that every match of theirs contains: these texts are looked for
    // all at once, and only a pattern whose text is found is searched.
    std::vector<std::string> literals;
    for (auto& r : snapshot) {
        if (!r.regex) continue;
        std::string text = xRegex::RequiredText(ToGbk(r.pattern));
        if (text.size() < 4) continue;  // too common to tell lines apart
        text.resize(std::min<std::size_t>(text.size(), 32));  // its start is held as well
        const auto same = std::find(literals.begin(), literals.end(), text);
        r.literal = static_cast<int>(same - literals.begin());
        if (same == literals.end()) literals.push_back(text);
    }
    std::u16string alternation;
    int joined = 0;
    for (auto& r : snapshot) {
        if (!r.regex || r.literal >= 0 || !joinable(r.pattern)) continue;
        alternation += (joined ? u"|(?:" : u"(?:") + r.pattern + u")";
        r.inUnion = true;
        ++joined;
    }
    std::shared_ptr<const xRegex> combined;
    if (joined >= 1) {
        if (auto re = xRegex::Compile(alternation, xRegex::Jit)) combined = std::make_shared<const xRegex>(std::move(*re));
    }
    if (!combined)
        for (auto& r : snapshot) r.inUnion = false;
    std::lock_guard<std::mutex> lock(rtMutex_);
    rtSignature_ = std::move(signature);
    rt_ = std::move(snapshot);
    rtUnion_ = std::move(combined);
    rtLiterals_ = literals.empty() ? nullptr : std::make_shared<const xLiteralSet>(literals);
    rtAlways_ = std::any_of(rt_.begin(), rt_.end(), [](const RealTime& r) { return r.literal < 0 && !r.inUnion; });
    rtAny_ = !rt_.empty();
    session_.setRealTimeWanted(rtAny_);
}

bool xTriggerEngine::matchRealTime(const std::u16string& line, std::size_t added) {
    // The line's state is the receiving side's alone; only a search takes the lock.
    if (!rtAny_.load(std::memory_order_relaxed) || added == 0) return false;
    added = std::min(added, line.size());
    const std::u16string_view piece = std::u16string_view(line).substr(line.size() - added);
    bool any = false;
    if (rtLength_ > 0 && line.size() == rtLength_ + added) {
        // The line grew by the new piece: only the piece is converted; it is searched with the
        // rest of the chunk.
        rtDoubleByte_ |= rtBytes_.append(piece);
    } else {
        // A new line, or the buffer was trimmed: what is pending of the old text is searched first,
        // then the line is converted again and the new part counted from the end.
        any = searchPending();
        rtBytes_.size = 0;
        rtDoubleByte_ = rtBytes_.append(std::u16string_view(line).substr(0, line.size() - added));
        rtSearched_ = rtBytes_.size;
        rtBoundary_ = 0;
        rtDoubleByte_ |= rtBytes_.append(piece);
    }
    rtLength_ = line.size();
    return any;
}

bool xTriggerEngine::realTimeChunkEnd() {
    if (!rtAny_.load(std::memory_order_relaxed)) return false;
    return searchPending();
}

bool xTriggerEngine::searchPending() {
    const std::string_view bytes = rtBytes_.view();
    const std::size_t from = rtSearched_;
    rtSearched_ = bytes.size();
    if (from >= bytes.size()) return false;
    std::lock_guard<std::mutex> lock(rtMutex_);
    if (rt_.empty()) return false;
    // A match must end in the new text and begin at most the look-back before it (at a character
    // start); a match that ends before it was found with the earlier text.
    std::size_t start = 0;
    if (from > kRealTimeLookBack) {
        start = from - kRealTimeLookBack;
        if (rtDoubleByte_) start = CharacterStartFrom(bytes, rtBoundary_, start);
    }
    rtBoundary_ = start;  // later look-backs begin after it
    bool any = false;
    // One pass for the texts the patterns must hold, one for the patterns of the alternation (a
    // match of any of them is a match of it).
    const bool literalFound = rtLiterals_ && rtLiterals_->Find(bytes.substr(start), rtFound_);
    const bool unionFound = rtUnion_ && rtUnion_->SearchFrom(bytes, start);
    if (!literalFound && !unionFound && !rtAlways_) return false;
    for (const auto& r : rt_) {
        if (r.literal >= 0 && (!literalFound || !rtFound_[static_cast<std::size_t>(r.literal)])) continue;
        if (r.inUnion && !unionFound) continue;
        if (r.regex) {
            std::size_t at = start, end = 0;
            bool found = false;
            while (at <= bytes.size() && r.regex->SearchFrom(bytes, at, &end)) {
                if (end > from) {
                    found = true;
                    break;
                }
                at = end > at ? end : at + 1;  // the next match after the old one
            }
            if (!found) continue;
        }
        rtPending_.push_back({r.id, FromGbk(bytes)});
        any = true;
    }
    // Pending firings are bounded: a window that cannot keep up sees the latest.
    if (rtPending_.size() > 256) rtPending_.erase(rtPending_.begin(), rtPending_.end() - 256);
    return any;
}

void xTriggerEngine::fireRealTime() {
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> lock(rtMutex_);
        pending.swap(rtPending_);
    }
    if (!session_.triggersActive()) return;
    auto& list = session_.settings().Triggers();
    for (const auto& p : pending) {
        auto it = std::find_if(list.begin(), list.end(), [&](const xTriggerItem& t) { return t.id == p.id; });
        if (it == list.end() || !it->enabled || !(it->timing & TRIGGER_REALTIME_LINE)) continue;
        matched(*it, p.text, TRIGGER_REALTIME_LINE);
    }
    listChanged();
}

// ---- session files made elsewhere

namespace {
std::string TriggerDigest(const xSessionInfo& settings, const std::u16string& sessionPath) {
    // FNV-1a over the path and every enabled user trigger's fields.
    std::uint64_t h = 1469598103934665603ull;
    auto add = [&](const std::u16string& text) {
        for (char16_t c : text) {
            h = (h ^ static_cast<std::uint64_t>(c & 0xFF)) * 1099511628211ull;
            h = (h ^ static_cast<std::uint64_t>(c >> 8)) * 1099511628211ull;
        }
        h = (h ^ 0xFFFFu) * 1099511628211ull;
    };
    add(sessionPath);
    for (const auto& t : settings.Triggers()) {
        if (t.builtIn || !t.enabled) continue;
        add(t.id);
        add(t.pattern);
        add(t.sendString);
        add(ToDecimal(t.timing));
    }
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

bool HasEnabledUserTriggers(const xSessionInfo& settings) {
    return std::any_of(settings.Triggers().begin(), settings.Triggers().end(),
                       [](const xTriggerItem& t) { return !t.builtIn && t.enabled && t.timing != 0; });
}
}  // namespace

bool HasUnseenUserTriggers(const xSessionInfo& settings, const std::u16string& sessionPath, const std::u16string& notePath) {
    if (!HasEnabledUserTriggers(settings)) return false;
    const std::string digest = TriggerDigest(settings, sessionPath);
    std::ifstream in(U8(notePath), std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (line == digest) return false;
    return true;
}

bool NoteUserTriggersAllowed(const xSessionInfo& settings, const std::u16string& sessionPath, const std::u16string& notePath) {
    std::ofstream out(U8(notePath), std::ios::binary | std::ios::app);
    out << TriggerDigest(settings, sessionPath) << "\n";
    return static_cast<bool>(out);
}

void DisableUserTriggers(xSessionInfo& settings) {
    for (auto& t : settings.Triggers())
        if (!t.builtIn) t.enabled = false;
}

std::u16string TriggerNotePath() {
    const std::u16string& root = DataRoot();
    return root.empty() ? std::u16string() : root + u"/已允许的触发器";
}
