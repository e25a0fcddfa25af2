/*
 * Converts script values between text and numbers, applies the functions attached to variable
 * names, and stores the results. Variables hold text, so a number is formatted on its way in and
 * parsed again when it is used. An assignment runs from Assign through ConditionOf to SetNumber,
 * which resolves the name, applies the functions after "@" and hands the text to Store; Store
 * picks the host or a scope. While text is being processed, substituted values and brace blocks
 * are stood in for by numbered markers into textRefs_ and blocks_. A reference has to be resolved
 * while its entry is still in the table, since ResolveRefs drops an id it cannot find.
 */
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
#include "script/interpreter_text.h"

using namespace xScriptText;

namespace {

const char16_t* const kTooLongMessage = u"文本长度超过16M个字符的上限，脚本无法继续运行";

// Integer arguments of the text functions: optional sign, leading digits; none gives 0.
long long IntArg(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && IsBlank(t[i])) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) neg = t[i++] == u'-';
    long long v = 0;
    for (; i < t.size() && IsDigit(t[i]); ++i) {
        v = v * 10 + (t[i] - u'0');
        // Capping after every digit keeps the next multiplication within range, so an argument of
        // any length reads as a large number instead of overflowing.
        if (v > 1000000000000LL) v = 1000000000000LL;
    }
    return neg ? -v : v;
}

// Empty text gives no arguments, but a trailing comma adds an empty one: "2," gives "2" and "".
// Callers rely on the count to tell a missing argument from an empty one. Blanks are kept.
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

}  // namespace


// ---------------------------------------------------------------------------------------------
// Free helpers

bool ScriptIsNumber(std::u16string_view text, double* value) {
    // *value is written only on success, so callers can preset a default. value may be null when
    // only the test matters.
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
        // The scan above stops at 16 digits, so whole cannot overflow; a longer number fails this
        // test and goes through the general parse below.
        if (k == n && k > digitsAt && k - digitsAt <= 15) {
            if (value) *value = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
            return true;
        }
    }
    // Only characters already checked are copied, so strtod never meets forms it would accept by
    // itself, such as hexadecimal or "inf".
    std::string ascii;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) ascii += static_cast<char>(text[i++]);
    int digits = 0;
    while (i < n && IsDigit(text[i])) ascii += static_cast<char>(text[i++]), ++digits;
    if (i < n && text[i] == u'.') {
        ascii += '.';
        ++i;
        while (i < n && IsDigit(text[i])) ascii += static_cast<char>(text[i++]), ++digits;
    }
    // "5." and ".5" pass, while "", "+" and "." have no digit and fail.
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
    // A number too large for a double, such as 1e999, is refused rather than read as infinity.
    if (!std::isfinite(v)) return false;
    if (value) *value = v;
    return true;
}

// Also reads the three words ScriptFormatNumber writes for non-finite values, in exactly that
// spelling, so such a result survives being stored as text. On failure *value is left alone; the
// evaluator presets it to 0.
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
    // Whole values take the integer path, which also turns -0 into "0".
    if (value == std::trunc(value) && std::fabs(value) < 1e15) return ToDecimal(static_cast<long long>(value));
    std::string buf(400, '\0');
    // Fixed notation never produces an exponent, whose "-" would be cut as an operator if the text
    // were evaluated again. 2.5 is written as "2.500000000000" and then trimmed to "2.5".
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
    // A tiny negative such as -0.0000000000001 rounds to "-0.000000000000" and is trimmed to "-0".
    if (buf == "-0") buf = "0";
    return U16(buf);
}

// Positions start at 0 and count UTF-16 units, so a character outside the basic plane counts as
// two. SUB with "1,3" turns "hello" into "ell". An unknown function name returns the value
// unchanged.
std::u16string ScriptTextFunction(const std::u16string& value, std::u16string_view name, std::u16string_view argText) {
    const std::u16string f = UpperLatin(TrimAll(name));
    const auto args = SplitArgs(argText);
    const long long len = static_cast<long long>(value.size());
    // A missing argument reads as 0, so LEFT and RIGHT without one give empty text.
    auto arg = [&](std::size_t k) { return k < args.size() ? IntArg(args[k]) : 0LL; };
    if (f == u"SUB" || f == u"MID") {
        long long start = std::max(0LL, arg(0));
        if (start >= len) return {};
        // Only a missing count means "to the end"; a count that is present but empty reads as 0
        // and gives empty text.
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
        // An empty search text must leave here: the counting loop below advances by its length and
        // would never end.
        if (args.size() < 2 || args[0].empty()) return value;
        // Only a longer replacement can make the text grow. Replacing "a" by "bcd" in "aaa" is
        // measured as 3 + 3 * (3 - 1) = 9 before anything is built.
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
            // The argument is the number of decimals: with 2, 3.14159 becomes 314 / 100 = 3.14. A
            // negative one rounds to the left of the point, so -2 turns 1234 into 1200. The clamp
            // keeps the power of ten finite and above zero.
            const double p = std::pow(10.0, static_cast<double>(std::clamp(IntArg(args[0]), -300LL, 300LL)));
            return std::round(value * p) / p;
        }
        // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
        return std::round(value);
    }
    return value;
}

bool ScriptValidIdentifier(std::u16string_view id) {
    if (id.empty()) return false;
    auto letter = [](char16_t c) {
        // Almost everything beyond ASCII counts as a letter, so names may be Chinese. The excluded
        // range includes U+FDE0 to U+FDE4, which the evaluator uses as its operator codes; a name
        // holding one would be cut apart.
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' ||
               (c >= 0x80 && c != u'\u3000' && !(c >= 0xFDD0 && c <= 0xFDEF) && c != 0xFFFE && c != 0xFFFF);
    };
    if (!letter(id[0])) return false;
    for (char16_t c : id)
        if (!letter(c) && !IsDigit(c) && c != u'-' && c != u'.') return false;
    return true;
}

// Looks in this scope and then in the scopes it is a copy-on-write copy of, so the copy's own
// value wins. It does not go out to parent scopes.
const std::u16string* xScriptScope::FindHere(const std::u16string& name) const {
    for (const xScriptScope* s = this; s; s = s->base_) {
        auto it = s->vars_.find(name);
        if (it != s->vars_.end()) return &it->second;
    }
    return nullptr;
}

// Goes outwards level by level, finishing each level's copies before moving to its parent; the
// innermost variable hides the outer ones.
const std::u16string* xScriptScope::Find(const std::u16string& name) const {
    for (const xScriptScope* s = this; s; s = s->parent_)
        if (const std::u16string* v = s->FindHere(name)) return v;
    return nullptr;
}

// Finds the variable a plain assignment changes: the innermost existing one, or else a new one in
// this scope.
std::u16string& xScriptScope::AssignmentTarget(const std::u16string& name) {
    for (xScriptScope* s = this; s; s = s->parent_) {
        auto it = s->vars_.find(name);
        if (it != s->vars_.end()) return it->second;
        // The variable exists only in the scope this one copies. A new entry is made in the copy,
        // so the write does not reach the original; this is what keeps an expression from changing
        // the scope it was started from.
        for (const xScriptScope* b = s->base_; b; b = b->base_)
            if (b->vars_.count(name)) return s->vars_[name];
    }
    return vars_[name];
}

// ---------------------------------------------------------------------------------------------
// Tables and guards

xScriptInterpreter::xScriptInterpreter(xScriptHost& host) : host_(host), random_(std::random_device{}()) {
    std::uniform_int_distribution<int> d(100000, 999999);
    // Twelve random digits make it unlikely that a script's own text reads as a reference.
    textRefPrefix_ = u"##:" + ToDecimal(d(random_)) + ToDecimal(d(random_)) + u":";
}

void xScriptInterpreter::CheckLength(std::size_t length) {
    if (length > kScriptMaxValue) throw xScriptError{kScriptErrTooLong, kTooLongMessage};
}

// Parks the value in textRefs_ and returns a marker for it, for example the prefix followed by
// "7#" for id 7. Scans for operators, parentheses or names then cannot see into the value.
std::u16string xScriptInterpreter::MakeTextRef(std::u16string value) {
    const std::uint64_t id = textRefCounter_++;
    textRefs_[id] = std::move(value);
    return textRefPrefix_ + ToDecimal(static_cast<long long>(id)) + u"#";
}

bool xScriptInterpreter::IsTextRefAt(const std::u16string& text, std::size_t at, std::size_t& end,
                                     std::uint64_t& id) const {
    // at must not lie beyond the end of text, or compare throws. end and id are set only when a
    // whole reference is found.
    if (text.compare(at, textRefPrefix_.size(), textRefPrefix_) != 0) return false;
    std::size_t i = at + textRefPrefix_.size();
    std::uint64_t v = 0;
    const std::size_t digitsAt = i;
    while (i < text.size() && IsDigit(text[i]) && i - digitsAt < 18) v = v * 10 + (text[i++] - u'0');
    // At most 18 digits are read, so v cannot overflow; with a longer run the next character is a
    // digit instead of "#" and the match fails.
    if (i == digitsAt || i >= text.size() || text[i] != u'#') return false;
    end = i + 1;
    id = v;
    return true;
}

// Makes a single pass: text put in for a reference is not searched again, so a value that looks
// like a reference stays as it is.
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
    // A marker counts only if its block exists; otherwise the characters are kept as ordinary
    // text.
    if (!blocks_.count(v)) return false;
    end = i + 2;
    id = v;
    return true;
}

// Turns block markers back into the braces the script was written with, for example for error
// messages.
std::u16string xScriptInterpreter::Written(const std::u16string& text) const {
    if (text.find(BlockMarker()) == std::u16string::npos) return text;
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end;
        std::uint64_t id;
        // The quick test for ":" spares most positions the full comparison, but holds only while
        // BlockMarker() starts with that character.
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
    // Only empty text and exactly "0" are false; "0.0" and " 0" count as true.
    compFlag_ = !text.empty() && text != u"0";
}

// ---------------------------------------------------------------------------------------------
// Variables

std::u16string xScriptInterpreter::NameOf(xScriptScope& scope, const std::u16string& nameText, int numberCode,
                                          const std::u16string& written) {
    // The name is expanded before it is checked, so it may be built from variables, and one that
    // turns out to be a number is still refused. written serves only the message; numberCode lets
    // each caller report its own error.
    std::u16string name = ResolveRefs(Expand(scope, nameText, false));
    if (ScriptIsNumber(name))
        throw xScriptError{numberCode, u"变量名:[" + TrimAll(Written(written)) + u"]不正确，不能为数字"};
    return NormaliseName(name);
}

void xScriptInterpreter::Store(xScriptScope& scope, const std::u16string& name, std::u16string value, bool define) {
    CheckLength(value.size());
    // Names starting with "$" belong to the session and go to the host, whatever define says.
    if (!name.empty() && name[0] == u'$') {
        host_.SetSessionVariable(name, value);
        return;
    }
    // A definition always writes to the given scope, hiding an outer variable of that name;
    // without define the existing variable is changed.
    if (define) {
        scope.vars()[name] = std::move(value);
        return;
    }
    scope.AssignmentTarget(name) = std::move(value);
}

void xScriptInterpreter::SetText(xScriptScope& scope, const std::u16string& nameText, std::u16string value, bool define,
                                 const std::u16string& written) {
    std::u16string name = NameOf(scope, nameText, -3, written);
    const std::size_t at = name.find(u'@');
    if (at != std::u16string::npos) {
        ForEachModifier(std::u16string_view(name).substr(at + 1), [&](std::u16string_view fn, std::u16string_view args) {
            value = ScriptTextFunction(value, fn, args);
            // Checked after each function, so that a chain cannot pass the limit halfway and
            // shrink again before Store looks.
            CheckLength(value.size());
        });
        // The name is cut only now, because the loop above was reading the functions out of it.
        name.resize(at);
    }
    Store(scope, name, std::move(value), define);
}

void xScriptInterpreter::SetNumber(xScriptScope& scope, const std::u16string& nameText, double value, bool define,
                                   const std::u16string& written) {
    SetNumberNamed(scope, NameOf(scope, nameText, -6, written), value, define);
}

// For callers whose name is already expanded and normalised; it may still carry functions after
// "@".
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
    // The first "=" separates name and value, and later ones compare: "x=a=1" stores 1 in x if a
    // equals 1, otherwise 0.
    const std::size_t eq = arg.find(u'=');
    if (eq == std::u16string::npos) {
        // A name without "=" is set to 0.
        SetNumber(scope, arg, 0, define, arg);
        return;
    }
    const std::u16string name = arg.substr(0, eq);
    // Evaluated before the name is expanded or anything is stored, so an error in the value leaves
    // the variable as it was.
    const std::u16string value = ConditionOf(scope, arg.substr(eq + 1));
    double v = 0;
    ScriptNumberValue(value, &v);
    SetNumber(scope, name, v, define, name);
}
