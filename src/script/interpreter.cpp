#include "script/interpreter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/regex.h"
#include "base/text.h"
#include "script/commands.h"

namespace {

// Protection marks for brackets inside values and for "\{" "\}" while blocks are cut. They are
// noncharacters, which never stand in text a user or a host writes.
constexpr char16_t kOpenMark = u'\uFDD0';
constexpr char16_t kCloseMark = u'\uFDD1';
constexpr char16_t kEscOpenMark = u'\uFDD2';
constexpr char16_t kEscCloseMark = u'\uFDD3';
// One-character codes of the two-character operators.
constexpr char16_t kGe = u'\uFDE0', kLe = u'\uFDE1', kNe = u'\uFDE2', kAnd = u'\uFDE3', kOr = u'\uFDE4';

const char16_t* const kTooLongMessage = u"文本长度超过16M个字符的上限，脚本无法继续运行";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\u3000'; }
bool IsBlankOrBreak(char16_t c) { return IsBlank(c) || c == u'\n' || c == u'\r'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool AllBlank(std::u16string_view t) {
    for (char16_t c : t)
        if (!IsBlankOrBreak(c)) return false;
    return true;
}

std::u16string StripLeading(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] <= 32 || t[i] == u'\u3000')) ++i;
    return std::u16string(t.substr(i));
}

std::u16string RemoveBlanks(std::u16string_view t) {
    std::u16string out;
    for (char16_t c : t)
        if (!IsBlank(c)) out += c;
    return out;
}

// Upper-cased with spaces (and U+3000) removed: the form of every name.
std::u16string NormaliseName(std::u16string_view t) { return UpperLatin(RemoveBlanks(t)); }

std::u16string TrimAll(std::u16string_view t) {
    std::size_t a = 0, b = t.size();
    while (a < b && (IsBlankOrBreak(t[a]) || t[a] == u'\v' || t[a] == u'\f')) ++a;
    while (b > a && (IsBlankOrBreak(t[b - 1]) || t[b - 1] == u'\v' || t[b - 1] == u'\f')) --b;
    return std::u16string(t.substr(a, b - a));
}

std::u16string Protect(std::u16string v) {
    for (auto& c : v) {
        if (c == u'[') c = kOpenMark;
        else if (c == u']') c = kCloseMark;
    }
    return v;
}

std::u16string Unprotect(std::u16string v) {
    for (auto& c : v) {
        if (c == kOpenMark) c = u'[';
        else if (c == kCloseMark) c = u']';
    }
    return v;
}

std::u16string RandomMarker(std::mt19937& gen) {
    std::uniform_int_distribution<int> d(100000, 999999);
    return u":" + ToDecimal(d(gen)) + ToDecimal(d(gen)) + u":";
}

// Program-wide block references: one marker per program run, one counter for every block.
const std::u16string& BlockMarker() {
    static const std::u16string marker = [] {
        std::random_device rd;
        std::mt19937 gen(rd());
        return RandomMarker(gen);
    }();
    return marker;
}
std::atomic<std::uint64_t> g_blockCounter{0};

// Integer arguments of the text functions: optional sign, leading digits; none gives 0.
long long IntArg(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && IsBlank(t[i])) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) neg = t[i++] == u'-';
    long long v = 0;
    for (; i < t.size() && IsDigit(t[i]); ++i) {
        v = v * 10 + (t[i] - u'0');
        if (v > 1000000000000LL) v = 1000000000000LL;
    }
    return neg ? -v : v;
}

std::vector<std::u16string> SplitArgs(std::u16string_view t) {
    std::vector<std::u16string> out;
    if (t.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t c = t.find(u',', start);
        out.emplace_back(t.substr(start, c == std::u16string_view::npos ? std::u16string_view::npos : c - start));
        if (c == std::u16string_view::npos) break;
        start = c + 1;
    }
    return out;
}

int Precedence(char16_t op) {
    switch (op) {
        case u'^': return 200;
        case u'!': return 120;
        case u'*': case u'/': case u'%': return 100;
        case u'+': case u'-': return 50;
        case u'>': case u'<': case kGe: case kLe: case kNe: return 20;
        case u'=': return 15;
        case kAnd: case kOr: return 10;
        default: return 0;
    }
}

bool IsOperator(char16_t c) {
    switch (c) {
        case u'!': case u'+': case u'-': case u'*': case u'/': case u'^': case u'%': case u'\\':
        case u'=': case u'<': case u'>': case kGe: case kLe: case kNe: case kAnd: case kOr: return true;
        default: return false;
    }
}

// Rounds through the number format, as every intermediate result is written.
double Formatted(double v) {
    double r = 0;
    if (!std::isfinite(v)) return v;
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return v + 0.0;  // whole: written exactly
    ScriptIsNumber(ScriptFormatNumber(v), &r);
    return r;
}

double Combine(char16_t op, double a, double b) {
    switch (op) {
        case u'+': return a + b;
        case u'-': return a - b;
        case u'*': return a * b;
        case u'/': return a / b;
        case u'%': {
            const double ta = std::trunc(a), tb = std::trunc(b);
            if (tb == 0 || !std::isfinite(ta) || !std::isfinite(tb)) return 0;
            return std::fmod(ta, tb);
        }
        case u'^': return std::pow(a, b);
        case u'>': return a > b;
        case u'<': return a < b;
        case kGe: return a >= b;
        case kLe: return a <= b;
        case u'=': return a == b;
        case kNe: return a != b;
        case kAnd: return a != 0 && b != 0;
        case kOr: return a != 0 || b != 0;
        default: return 0;
    }
}

// Walks the modifier chain "fn|fn:args|..." after the "@" of a name, in order.
template <class Apply>
void ForEachModifier(std::u16string_view mods, Apply apply) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = mods.find(u'|', start);
        const std::u16string_view m =
            mods.substr(start, bar == std::u16string_view::npos ? std::u16string_view::npos : bar - start);
        const std::size_t colon = m.find(u':');
        apply(m.substr(0, colon), colon == std::u16string_view::npos ? std::u16string_view() : m.substr(colon + 1));
        if (bar == std::u16string_view::npos) break;
        start = bar + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

bool ScriptIsNumber(std::u16string_view text, double* value) {
    std::size_t i = 0, n = text.size();
    while (i < n && IsBlankOrBreak(text[i])) ++i;
    while (n > i && IsBlankOrBreak(text[n - 1])) --n;
    {
        // Whole numbers of up to 15 digits, most numbers of a script, are exact without strtod.
        std::size_t k = i;
        const bool negative = k < n && text[k] == u'-';
        if (k < n && (text[k] == u'+' || text[k] == u'-')) ++k;
        const std::size_t digitsAt = k;
        long long whole = 0;
        while (k < n && IsDigit(text[k]) && k - digitsAt < 16) whole = whole * 10 + (text[k++] - u'0');
        if (k == n && k > digitsAt && k - digitsAt <= 15) {
            if (value) *value = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
            return true;
        }
    }
    std::string ascii;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) ascii += static_cast<char>(text[i++]);
    int digits = 0;
    while (i < n && IsDigit(text[i])) ascii += static_cast<char>(text[i++]), ++digits;
    if (i < n && text[i] == u'.') {
        ascii += '.';
        ++i;
        while (i < n && IsDigit(text[i])) ascii += static_cast<char>(text[i++]), ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        ascii += 'e';
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-')) ascii += static_cast<char>(text[i++]);
        int expDigits = 0;
        while (i < n && IsDigit(text[i])) ascii += static_cast<char>(text[i++]), ++expDigits;
        if (expDigits == 0) return false;
    }
    if (i != n) return false;
    const double v = std::strtod(ascii.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    if (value) *value = v;
    return true;
}

bool ScriptNumberValue(std::u16string_view text, double* value) {
    if (ScriptIsNumber(text, value)) return true;
    std::size_t i = 0, n = text.size();
    while (i < n && IsBlankOrBreak(text[i])) ++i;
    while (n > i && IsBlankOrBreak(text[n - 1])) --n;
    const std::u16string_view t = text.substr(i, n - i);
    double v;
    if (t == u"inf") v = std::numeric_limits<double>::infinity();
    else if (t == u"-inf") v = -std::numeric_limits<double>::infinity();
    else if (t == u"nan") v = std::numeric_limits<double>::quiet_NaN();
    else return false;
    if (value) *value = v;
    return true;
}

std::u16string ScriptFormatNumber(double value) {
    if (std::isnan(value)) return u"nan";
    if (std::isinf(value)) return value > 0 ? u"inf" : u"-inf";
    if (value == std::trunc(value) && std::fabs(value) < 1e15) return ToDecimal(static_cast<long long>(value));
    std::string buf(400, '\0');
    int n = std::snprintf(buf.data(), buf.size(), "%.12f", value);
    if (n >= static_cast<int>(buf.size())) {
        buf.resize(static_cast<std::size_t>(n) + 1);
        n = std::snprintf(buf.data(), buf.size(), "%.12f", value);
    }
    buf.resize(static_cast<std::size_t>(n));
    if (buf.find('.') != std::string::npos) {
        while (!buf.empty() && buf.back() == '0') buf.pop_back();
        if (!buf.empty() && buf.back() == '.') buf.pop_back();
    }
    if (buf == "-0") buf = "0";
    return U16(buf);
}

std::u16string ScriptTextFunction(const std::u16string& value, std::u16string_view name, std::u16string_view argText) {
    const std::u16string f = UpperLatin(TrimAll(name));
    const auto args = SplitArgs(argText);
    const long long len = static_cast<long long>(value.size());
    auto arg = [&](std::size_t k) { return k < args.size() ? IntArg(args[k]) : 0LL; };
    if (f == u"SUB" || f == u"MID") {
        long long start = std::max(0LL, arg(0));
        if (start >= len) return {};
        long long count = args.size() > 1 ? arg(1) : len - start;
        if (count <= 0) return {};
        return value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(std::min(count, len - start)));
    }
    if (f == u"LEFT") {
        long long k = arg(0);
        if (k <= 0) return {};
        return value.substr(0, static_cast<std::size_t>(std::min(k, len)));
    }
    if (f == u"RIGHT") {
        long long k = arg(0);
        if (k <= 0) return {};
        k = std::min(k, len);
        return value.substr(static_cast<std::size_t>(len - k));
    }
    if (f == u"TRIM") return TrimAll(value);
    if (f == u"TRIMLEFT" || f == u"TRIMRIGHT") {
        auto ws = [](char16_t c) { return IsBlankOrBreak(c) || c == u'\v' || c == u'\f'; };
        std::size_t a = 0, b = value.size();
        if (f == u"TRIMLEFT")
            while (a < b && ws(value[a])) ++a;
        else
            while (b > a && ws(value[b - 1])) --b;
        return value.substr(a, b - a);
    }
    if (f == u"TOUPPER") return UpperLatin(value);
    if (f == u"TOLOWER") return LowerLatin(value);
    if (f == u"REVERSE") return std::u16string(value.rbegin(), value.rend());
    if (f == u"REPLACE") {
        if (args.size() < 2 || args[0].empty()) return value;
        if (args[1].size() > args[0].size()) {
            // The result's length is known before it is built.
            std::size_t count = 0;
            for (std::size_t at = value.find(args[0]); at != std::u16string::npos; at = value.find(args[0], at + args[0].size())) ++count;
            if (value.size() + count * (args[1].size() - args[0].size()) > kScriptMaxValue)
                throw xScriptError{kScriptErrTooLong, kTooLongMessage};
        }
        return ReplaceAll(value, args[0], args[1]);
    }
    return value;
}

double ScriptNumberFunction(double value, std::u16string_view name, std::u16string_view argText) {
    const std::u16string f = UpperLatin(TrimAll(name));
    if (f == u"FLOOR") return std::floor(value);
    if (f == u"CEIL") return std::ceil(value);
    if (f == u"ROUND") {
        const auto args = SplitArgs(argText);
        if (!args.empty() && !args[0].empty() && args[0] != u"0") {
            const double p = std::pow(10.0, static_cast<double>(std::clamp(IntArg(args[0]), -300LL, 300LL)));
            return std::round(value * p) / p;
        }
        return std::round(value);
    }
    return value;
}

bool ScriptValidIdentifier(std::u16string_view id) {
    if (id.empty()) return false;
    auto letter = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' ||
               (c >= 0x80 && c != u'\u3000' && !(c >= 0xFDD0 && c <= 0xFDEF) && c != 0xFFFE && c != 0xFFFF);
    };
    if (!letter(id[0])) return false;
    for (char16_t c : id)
        if (!letter(c) && !IsDigit(c) && c != u'-' && c != u'.') return false;
    return true;
}

const std::u16string* xScriptScope::FindHere(const std::u16string& name) const {
    for (const xScriptScope* s = this; s; s = s->base_) {
        auto it = s->vars_.find(name);
        if (it != s->vars_.end()) return &it->second;
    }
    return nullptr;
}

const std::u16string* xScriptScope::Find(const std::u16string& name) const {
    for (const xScriptScope* s = this; s; s = s->parent_)
        if (const std::u16string* v = s->FindHere(name)) return v;
    return nullptr;
}

xScriptScope* xScriptScope::Holder(const std::u16string& name) {
    for (xScriptScope* s = this; s; s = s->parent_)
        if (s->FindHere(name)) return s;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tables and guards

xScriptInterpreter::xScriptInterpreter(xScriptHost& host) : host_(host), random_(std::random_device{}()) {
    std::uniform_int_distribution<int> d(100000, 999999);
    textRefPrefix_ = u"##:" + ToDecimal(d(random_)) + ToDecimal(d(random_)) + u":";
}

void xScriptInterpreter::CheckLength(std::size_t length) {
    if (length > kScriptMaxValue) throw xScriptError{kScriptErrTooLong, kTooLongMessage};
}

std::u16string xScriptInterpreter::MakeTextRef(std::u16string value) {
    const std::uint64_t id = textRefCounter_++;
    textRefs_[id] = std::move(value);
    return textRefPrefix_ + ToDecimal(static_cast<long long>(id)) + u"#";
}

bool xScriptInterpreter::IsTextRefAt(const std::u16string& text, std::size_t at, std::size_t& end,
                                     std::uint64_t& id) const {
    if (text.compare(at, textRefPrefix_.size(), textRefPrefix_) != 0) return false;
    std::size_t i = at + textRefPrefix_.size();
    std::uint64_t v = 0;
    const std::size_t digitsAt = i;
    while (i < text.size() && IsDigit(text[i]) && i - digitsAt < 18) v = v * 10 + (text[i++] - u'0');
    if (i == digitsAt || i >= text.size() || text[i] != u'#') return false;
    end = i + 1;
    id = v;
    return true;
}

std::u16string xScriptInterpreter::ResolveRefs(const std::u16string& text) const {
    if (text.find(textRefPrefix_) == std::u16string::npos) return text;
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end;
        std::uint64_t id;
        if (IsTextRefAt(text, i, end, id)) {
            auto it = textRefs_.find(id);
            if (it != textRefs_.end()) out += it->second;
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool xScriptInterpreter::IsBlockRefAt(const std::u16string& text, std::size_t at, std::size_t& end,
                                      std::uint64_t& id) const {
    const std::u16string& marker = BlockMarker();
    if (text.compare(at, marker.size(), marker) != 0) return false;
    std::size_t i = at + marker.size();
    std::uint64_t v = 0;
    const std::size_t digitsAt = i;
    while (i < text.size() && IsDigit(text[i]) && i - digitsAt < 18) v = v * 10 + (text[i++] - u'0');
    if (i == digitsAt || text.compare(i, 2, u"::") != 0) return false;
    if (!blocks_.count(v)) return false;
    end = i + 2;
    id = v;
    return true;
}

std::u16string xScriptInterpreter::Written(const std::u16string& text) const {
    if (text.find(BlockMarker()) == std::u16string::npos) return text;
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end;
        std::uint64_t id;
        if (text[i] == u':' && IsBlockRefAt(text, i, end, id)) {
            // The stored text is the block's inside as written, nested blocks included.
            out += u'{';
            out += blocks_.at(id);
            out += u'}';
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

void xScriptInterpreter::SetRegister(const std::u16string& text) {
    compText_ = text;
    compFlag_ = !text.empty() && text != u"0";
}

// ---------------------------------------------------------------------------------------------
// Blocks and statements

void xScriptInterpreter::Run(const std::u16string& text) { ExecuteBlock(root_, text, Plain); }

xScriptInterpreter::Outcome xScriptInterpreter::ExecuteBlock(xScriptScope& parent, const std::u16string& source,
                                                            Kind kind) {
    host_.CheckInterrupt();
    DepthGuard depth(*this);
    // Line ends become "\n"; "\{" and "\}" are hidden while the blocks are cut.
    std::u16string text;
    text.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        char16_t c = source[i];
        if (c == u'\r') {
            text += u'\n';
            if (i + 1 < source.size() && source[i + 1] == u'\n') ++i;
        } else if (c == u'\\' && i + 1 < source.size() && (source[i + 1] == u'{' || source[i + 1] == u'}')) {
            text += source[++i] == u'{' ? kEscOpenMark : kEscCloseMark;
        } else {
            text += c;
        }
    }
    // The blocks of this level become block references; their entries go when this call returns.
    std::vector<std::uint64_t> mine;
    struct Release {
        std::map<std::uint64_t, std::u16string>& table;
        std::vector<std::uint64_t>& ids;
        ~Release() {
            for (auto id : ids) table.erase(id);
        }
    } release{blocks_, mine};
    std::u16string cut;
    cut.reserve(text.size());
    bool unbalanced = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'}') {
            unbalanced = true;
            break;
        }
        if (c != u'{') {
            cut += c;
            continue;
        }
        int depth = 0;
        std::size_t j = i;
        for (; j < text.size(); ++j) {
            if (text[j] == u'{') ++depth;
            else if (text[j] == u'}' && --depth == 0) break;
        }
        if (j >= text.size()) {
            unbalanced = true;
            break;
        }
        std::u16string stored;
        for (char16_t ch : text.substr(i + 1, j - i - 1)) {
            if (ch == kEscOpenMark) stored += u"\\{";
            else if (ch == kEscCloseMark) stored += u"\\}";
            else stored += ch;
        }
        const std::uint64_t id = g_blockCounter++;
        blocks_[id] = std::move(stored);
        mine.push_back(id);
        cut += BlockMarker() + ToDecimal(static_cast<long long>(id)) + u"::";
        i = j;
    }
    if (unbalanced) throw xScriptError{-99, u"{}不匹配！"};
    for (auto& ch : cut) {
        if (ch == kEscOpenMark) ch = u'{';
        else if (ch == kEscCloseMark) ch = u'}';
    }
    Lines lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = cut.find(u'\n', start);
        lines.push_back(StripLeading(std::u16string_view(cut).substr(start, nl == std::u16string::npos ? std::u16string::npos : nl - start)));
        if (nl == std::u16string::npos) break;
        start = nl + 1;
    }
    xScriptScope scope(&parent);
    return ExecuteLines(scope, lines, kind);
}

xScriptInterpreter::Outcome xScriptInterpreter::ExecuteLines(xScriptScope& scope, const Lines& lines, Kind kind) {
    // The caller's comparison register comes back whatever the block does.
    const std::u16string savedText = compText_;
    const bool savedFlag = compFlag_;
    struct Restore {
        xScriptInterpreter& in;
        const std::u16string& text;
        bool flag;
        ~Restore() {
            in.compText_ = text;
            in.compFlag_ = flag;
        }
    } restore{*this, savedText, savedFlag};
    for (;;) {
        host_.CheckInterrupt();  // every pass, so that even an empty loop can be stopped
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Outcome r = RunStatement(scope, lines, i);
            if (r.result == Completed) continue;
            // Return travels out to the function or text that is running, through conditional
            // blocks and loops alike.
            if (r.result == Return) return r;
            if (kind == LoopBody) {
                if (r.result == Break) return Outcome{};
                break;  // Continue: the next pass
            }
            if (kind == Conditional) {
                r.fromConditional = true;
                return r;
            }
            if (r.fromConditional) throw xScriptError{-9, u"Break/Continue 没有循环。"};
            return r;  // written directly here: it ends this block
        }
        if (kind != LoopBody) break;
    }
    return Outcome{};
}

xScriptInterpreter::Outcome xScriptInterpreter::RunStatement(xScriptScope& scope, const Lines& lines, std::size_t& i) {
    host_.CheckInterrupt();
    const std::u16string& line = lines[i];
    std::size_t w = 0;
    while (w < line.size() && !IsBlankOrBreak(line[w])) ++w;
    if (w == 0) return {};
    const std::u16string_view wordView(line.data(), w);
    const int command = ScriptCommandOf(wordView);
    if (command != kCmdNone) {
        std::size_t a = w;
        while (a < line.size() && IsBlankOrBreak(line[a])) ++a;
        return RunCommand(command, std::u16string(wordView), line.substr(a), line, scope, lines, i);
    }
    const std::u16string_view word = wordView;
    if (word == u"/" || word.compare(0, 2, u"//") == 0) return {};
    // An assignment or a call. Substituted values stay data: they travel as text references, so
    // neither their "=" nor their brackets change what the statement does.
    RefMark mark(*this);
    const std::u16string expanded = Expand(scope, line, true);
    if (AllBlank(ResolveRefs(expanded))) return {};
    const std::size_t eq = expanded.find(u'=');
    if (eq != std::u16string::npos && eq > 0) {
        const std::size_t weq = line.find(u'=');
        const std::u16string writtenName = weq == std::u16string::npos ? line : line.substr(0, weq);
        const std::u16string name = NameOf(scope, expanded.substr(0, eq), -6, writtenName);
        const std::u16string value = ExpressionOfRefs(scope, expanded.substr(eq + 1));
        double v = 0;
        ScriptNumberValue(value, &v);
        SetNumberNamed(scope, name, v, false);
        return {};
    }
    CallStatement(scope, ResolveRefs(expanded), line);
    return {};
}

xScriptInterpreter::CodeArg xScriptInterpreter::ReadCodeArg(const std::u16string& arg, const Lines& lines,
                                                           std::size_t& i) {
    CodeArg c;
    std::u16string text = arg;
    if (AllBlank(text)) {
        std::size_t k = i + 1;
        while (k < lines.size() && AllBlank(lines[k])) ++k;
        if (k >= lines.size()) return c;
        i = k;
        text = lines[k];
    }
    c.present = true;
    std::size_t s = 0;
    while (s < text.size() && IsBlankOrBreak(text[s])) ++s;
    c.text = text.substr(s);
    std::size_t end;
    std::uint64_t id;
    if (IsBlockRefAt(text, s, end, id)) {
        c.isBlock = true;
        c.block = blocks_[id];
        c.trailing = text.substr(end);
    } else {
        c.statement = text.substr(s);
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Expansion and names

std::u16string xScriptInterpreter::Expand(xScriptScope& scope, const std::u16string& text, bool asRefs) {
    host_.CheckInterrupt();
    if (ScriptIsNumber(text)) return text;
    {
        std::size_t end;
        std::uint64_t id;
        if (IsTextRefAt(text, 0, end, id) && end == text.size()) {
            auto it = textRefs_.find(id);
            const std::u16string v = it == textRefs_.end() ? std::u16string() : it->second;
            return asRefs ? MakeTextRef(v) : v;
        }
    }
    // No placeholder, escape or block: the text as it stands.
    if (text.find_first_of(u"[\\") == std::u16string::npos && text.find(BlockMarker()) == std::u16string::npos) {
        CheckLength(text.size());
        return text;
    }
    std::u16string out;
    auto put = [&](std::u16string value) {
        if (asRefs) out += MakeTextRef(std::move(value));
        else out += value;
        CheckLength(out.size());
    };
    for (std::size_t i = 0; i < text.size();) {
        const char16_t c = text[i];
        if (c == u'\\' && i + 1 < text.size() && (text[i + 1] == u'[' || text[i + 1] == u']')) {
            out += text[i + 1];
            i += 2;
            continue;
        }
        if (c == u'[') {
            // The bracket that closes this one, "\[" and "\]" not counting.
            int depth = 0;
            std::size_t j = i;
            for (; j < text.size(); ++j) {
                if (text[j] == u'\\' && j + 1 < text.size() && (text[j + 1] == u'[' || text[j + 1] == u']')) {
                    ++j;
                    continue;
                }
                if (text[j] == u'[') ++depth;
                else if (text[j] == u']' && --depth == 0) break;
            }
            if (j >= text.size()) {
                out += c;
                ++i;
                continue;
            }
            put(EvaluateName(scope, text.substr(i + 1, j - i - 1), true));
            i = j + 1;
            continue;
        }
        std::size_t end;
        std::uint64_t id;
        if (c == u':' && IsBlockRefAt(text, i, end, id)) {
            const std::u16string body = blocks_[id];
            Outcome r = ExecuteBlock(scope, body, Plain);
            if (r.result == Break || r.result == Continue) throw xScriptError{-6, u"不应该有 break/continue 语句"};
            put(r.value);
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    CheckLength(out.size());
    return out;
}

std::u16string xScriptInterpreter::EvaluateName(xScriptScope& scope, const std::u16string& source, bool inPlaceholder) {
    host_.CheckInterrupt();
    std::u16string text = source;
    for (auto& c : text)
        if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
    if (ScriptIsNumber(text)) {
        if (inPlaceholder) return text;
        throw xScriptError{-4, text + u" 不能在此处运行"};
    }
    std::u16string name = NormaliseName(text);
    // Nested placeholders build the name, innermost first; their values never open brackets.
    for (;;) {
        std::size_t close = std::u16string::npos, open = std::u16string::npos;
        for (std::size_t k = 0; k < name.size(); ++k) {
            if (name[k] == u'[') open = k;
            else if (name[k] == u']' && open != std::u16string::npos) {
                close = k;
                break;
            }
        }
        if (close == std::u16string::npos) break;
        const std::u16string v = Protect(EvaluateName(scope, name.substr(open + 1, close - open - 1), true));
        name = name.substr(0, open) + v + name.substr(close + 1);
        CheckLength(name.size());
        name = NormaliseName(name);
    }
    // Inline blocks inside the name.
    if (name.find(BlockMarker()) != std::u16string::npos) {
        std::u16string out;
        for (std::size_t i = 0; i < name.size();) {
            std::size_t end;
            std::uint64_t id;
            if (name[i] == u':' && IsBlockRefAt(name, i, end, id)) {
                Outcome r = ExecuteBlock(scope, blocks_[id], Plain);
                if (r.result == Break || r.result == Continue) throw xScriptError{-6, u"不应该有 break/continue 语句"};
                out += Protect(r.value);
                i = end;
            } else {
                out += name[i++];
            }
        }
        name = NormaliseName(out);
    }
    if (!inPlaceholder) {
        CallStatement(scope, name, source);
        return {};
    }
    if (keepSecrets_ && (name == u"$PASSWORD" || name.rfind(u"$PASSWORD@", 0) == 0)) return u"[" + name + u"]";
    const std::size_t at = name.find(u'@');
    if (at != std::u16string::npos) {
        const std::u16string base = name.substr(0, at);
        std::u16string value = base.empty() ? std::u16string() : EvaluateName(scope, Unprotect(base), true);
        ForEachModifier(std::u16string_view(name).substr(at + 1), [&](std::u16string_view fn, std::u16string_view args) {
            value = ScriptTextFunction(value, std::u16string(fn), args.empty() ? std::u16string() : Unprotect(std::u16string(args)));
            CheckLength(value.size());
        });
        return value;
    }
    return PlaceholderValue(scope, name);
}

std::u16string xScriptInterpreter::PlaceholderValue(xScriptScope& scope, const std::u16string& name) {
    if (name == u"\\") return u"\\";
    if (name == u"$USERNAME") return host_.UserName();
    if (name == u"$PASSWORD") {
        secretExpanded_ = true;
        return host_.Password();
    }
    if (name == u"$CR") return u"\n";
    if (name == u"$TAB") return u"\t";
    if (name == u"$RAND" || name == u"$RND") return ToDecimal(std::uniform_int_distribution<int>(0, 999999)(random_));
    if (name == u"$TIME" || name == u"$DATE") {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[32];
        if (name == u"$TIME") std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        else std::snprintf(buf, sizeof buf, "%4d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return U16(buf);
    }
    if (!name.empty() && name[0] == u'$') {
        if (auto v = host_.SessionVariable(name)) return *v;
        return host_.SettingValue(name);
    }
    if (const std::u16string* v = scope.Find(name)) return *v;
    auto f = functions_.find(name);
    if (f != functions_.end()) return CallFunction(scope, f->second);
    return {};
}

std::u16string xScriptInterpreter::ExpandOutgoing(xScriptScope& scope, const std::u16string& text, bool& secret) {
    // A text expanded inside this one (an inline block that sends) keeps its own answer, and
    // this one's still counts for an enclosing expansion.
    const bool outer = secretExpanded_;
    secretExpanded_ = false;
    std::u16string out = ExpandText(scope, text);
    secret = secretExpanded_;
    secretExpanded_ = outer || secret;
    return out;
}

std::u16string xScriptInterpreter::CallFunction(xScriptScope& scope, const std::u16string& body) {
    const std::u16string copy = body;  // the function may be redefined while it runs
    Outcome r = ExecuteBlock(scope, copy, Plain);
    return r.result == Return ? r.value : std::u16string();
}

void xScriptInterpreter::CallStatement(xScriptScope& scope, const std::u16string& data, const std::u16string& written) {
    std::u16string text = data;
    for (auto& c : text)
        if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
    const std::u16string shown = TrimAll(Written(written));
    if (ScriptIsNumber(text)) throw xScriptError{-4, shown + u" 不能在此处运行"};
    const std::u16string name = Unprotect(NormaliseName(text));
    auto f = functions_.find(name);
    if (f == functions_.end()) throw xScriptError{-5, shown + u" 不能在此处运行，未找到此定义的函数或访问方法"};
    CallFunction(scope, f->second);
}

// ---------------------------------------------------------------------------------------------
// Values and expressions

std::u16string xScriptInterpreter::ValueOf(xScriptScope& scope, const std::u16string& arg) {
    RefMark mark(*this);
    const std::u16string refs = Expand(scope, arg, true);
    if (refs.find(textRefPrefix_) != std::u16string::npos) return TrimAll(ResolveRefs(refs));
    return EvaluateName(scope, refs, true);
}

std::u16string xScriptInterpreter::ConditionOf(xScriptScope& scope, const std::u16string& arg) {
    RefMark mark(*this);
    return ExpressionOfRefs(scope, Expand(scope, arg, true));
}

std::u16string xScriptInterpreter::EvaluateExpression(xScriptScope& scope, const std::u16string& text) {
    RefMark mark(*this);
    return ExpressionOfRefs(scope, text);
}

std::u16string xScriptInterpreter::ExpressionOfRefs(xScriptScope& outer, const std::u16string& source) {
    host_.CheckInterrupt();
    // The evaluator works on a copy of the innermost scope (made as it is written to, so that an
    // expression costs nothing for the variables the scope holds).
    xScriptScope scope = xScriptScope::CopyOnWrite(outer);
    std::u16string text;
    text.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char16_t c = source[i];
        const char16_t d = i + 1 < source.size() ? source[i + 1] : 0;
        if (c == u'>' && d == u'=') text += kGe, ++i;
        else if (c == u'<' && d == u'=') text += kLe, ++i;
        else if (c == u'!' && d == u'=') text += kNe, ++i;
        else if (c == u'&' && d == u'&') text += kAnd, ++i;
        else if (c == u'|' && d == u'|') text += kOr, ++i;
        else text += c;
    }
    for (;;) {
        host_.CheckInterrupt();
        std::size_t open = std::u16string::npos, close = std::u16string::npos;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] == u'(') open = k;
            else if (text[k] == u')' && open != std::u16string::npos) {
                close = k;
                break;
            }
        }
        if (close == std::u16string::npos) break;
        const double v = FlatValue(scope, text.substr(open + 1, close - open - 1));
        text = text.substr(0, open) + MakeTextRef(ScriptFormatNumber(v)) + text.substr(close + 1);
    }
    return ScriptFormatNumber(FlatValue(scope, text));
}

double xScriptInterpreter::OperandValue(xScriptScope& scope, const std::u16string& operand) {
    std::size_t a = 0, b = operand.size();
    while (a < b && IsBlankOrBreak(operand[a])) ++a;
    while (b > a && IsBlankOrBreak(operand[b - 1])) --b;
    if (a == b) return 0;
    double v = 0;
    const std::u16string_view word(operand.data() + a, b - a);
    if (ScriptIsNumber(word, &v)) return v;
    // A plain name (Latin letters, digits, "_"): what expanding and evaluating it would find,
    // looked up directly.
    if (std::all_of(word.begin(), word.end(), [](char16_t c) {
            return IsDigit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        })) {
        host_.CheckInterrupt();
        const std::u16string name = UpperLatin(word);
        if (const std::u16string* value = scope.Find(name)) {
            ScriptNumberValue(*value, &v);
            return v;
        }
        auto f = functions_.find(name);
        if (f != functions_.end()) ScriptNumberValue(CallFunction(scope, f->second), &v);
        return v;
    }
    const std::u16string t = TrimAll(operand);
    if (t.find(textRefPrefix_) != std::u16string::npos) {
        // A substituted value: read as a number, never as a name.
        ScriptNumberValue(ResolveRefs(t), &v);
        return v;
    }
    if (ScriptIsNumber(t, &v)) return v;
    ScriptNumberValue(EvaluateName(scope, Expand(scope, t, false), true), &v);
    return v;
}

double xScriptInterpreter::FlatValue(xScriptScope& scope, const std::u16string& flat) {
    std::vector<std::u16string> operands;
    std::vector<char16_t> ops;
    operands.reserve(8);
    ops.reserve(8);
    operands.emplace_back();
    for (char16_t c : flat) {
        if (IsOperator(c)) {
            ops.push_back(c);
            operands.emplace_back();
        } else {
            operands.back() += c;
        }
    }
    const std::size_t n = ops.size();
    std::function<double(std::size_t&, int)> from;
    std::function<double(std::size_t&)> primary = [&](std::size_t& k) -> double {
        if (k < n && TrimAll(operands[k]).empty() && (ops[k] == u'!' || ops[k] == u'-' || ops[k] == u'+')) {
            // A sign or "!" with nothing on its left applies to what follows it.
            const char16_t op = ops[k];
            ++k;
            host_.CheckInterrupt();
            DepthGuard depth(*this);
            const double v = from(k, Precedence(u'!'));
            return Formatted(op == u'!' ? (v == 0 ? 1 : 0) : op == u'-' ? -v : v);
        }
        return OperandValue(scope, operands[k]);
    };
    from = [&](std::size_t& k, int minPrec) -> double {
        double lhs = primary(k);
        while (k < n) {
            const char16_t op = ops[k];
            const int p = Precedence(op);
            if (p <= minPrec) break;
            if (op == u'!') throw xScriptError{-2, u"! 运算符用法错误。"};
            ++k;
            DepthGuard depth(*this);
            const double rhs = from(k, p);
            lhs = Formatted(Combine(op, lhs, rhs));
        }
        return lhs;
    };
    std::size_t k = 0;
    double v = from(k, -1);
    // Operators of precedence 0 ("\\" and the like) that stopped the climb combine to 0.
    while (k < n) {
        if (ops[k] == u'!') throw xScriptError{-2, u"! 运算符用法错误。"};
        ++k;
        from(k, 0);
        v = 0;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Variables

std::u16string xScriptInterpreter::NameOf(xScriptScope& scope, const std::u16string& nameText, int numberCode,
                                          const std::u16string& written) {
    std::u16string name = ResolveRefs(Expand(scope, nameText, false));
    if (ScriptIsNumber(name))
        throw xScriptError{numberCode, u"变量名:[" + TrimAll(Written(written)) + u"]不正确，不能为数字"};
    return NormaliseName(name);
}

void xScriptInterpreter::Store(xScriptScope& scope, const std::u16string& name, std::u16string value, bool define) {
    CheckLength(value.size());
    if (!name.empty() && name[0] == u'$') {
        host_.SetSessionVariable(name, value);
        return;
    }
    if (define || scope.FindHere(name)) {
        scope.vars()[name] = std::move(value);
        return;
    }
    xScriptScope* holder = scope.Holder(name);
    (holder ? holder : &scope)->vars()[name] = std::move(value);
}

void xScriptInterpreter::SetText(xScriptScope& scope, const std::u16string& nameText, std::u16string value, bool define,
                                 const std::u16string& written) {
    std::u16string name = NameOf(scope, nameText, -3, written);
    const std::size_t at = name.find(u'@');
    if (at != std::u16string::npos) {
        ForEachModifier(std::u16string_view(name).substr(at + 1), [&](std::u16string_view fn, std::u16string_view args) {
            value = ScriptTextFunction(value, fn, args);
            CheckLength(value.size());
        });
        name.resize(at);
    }
    Store(scope, name, std::move(value), define);
}

void xScriptInterpreter::SetNumber(xScriptScope& scope, const std::u16string& nameText, double value, bool define,
                                   const std::u16string& written) {
    SetNumberNamed(scope, NameOf(scope, nameText, -6, written), value, define);
}

void xScriptInterpreter::SetNumberNamed(xScriptScope& scope, std::u16string name, double value, bool define) {
    const std::size_t at = name.find(u'@');
    if (at != std::u16string::npos) {
        ForEachModifier(std::u16string_view(name).substr(at + 1), [&](std::u16string_view fn, std::u16string_view args) {
            value = ScriptNumberFunction(value, fn, args);
        });
        name.resize(at);
    }
    Store(scope, name, ScriptFormatNumber(value), define);
}

void xScriptInterpreter::Assign(xScriptScope& scope, const std::u16string& argIn, bool define) {
    const std::u16string arg = StripLeading(argIn);
    const std::size_t eq = arg.find(u'=');
    if (eq == std::u16string::npos) {
        SetNumber(scope, arg, 0, define, arg);
        return;
    }
    const std::u16string name = arg.substr(0, eq);
    const std::u16string value = ConditionOf(scope, arg.substr(eq + 1));
    double v = 0;
    ScriptNumberValue(value, &v);
    SetNumber(scope, name, v, define, name);
}
