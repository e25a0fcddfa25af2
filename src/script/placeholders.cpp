// The script interpreter: expanding placeholders and evaluating names with their modifiers.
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

// ---------------------------------------------------------------------------------------------
// Expansion and names

std::u16string xScriptInterpreter::Expand(xScriptScope& scope, const std::u16string& text, bool asRefs) {
    host_.CheckInterrupt();
    // A number goes back exactly as written, blanks included, and never becomes a text reference,
    // even with `asRefs`: it holds nothing that could be read as script.
    if (ScriptIsNumber(text)) return text;
    {
        std::size_t end;
        std::uint64_t id;
        // When the whole text is one reference, its value is taken as data and not scanned for
        // brackets. With `asRefs` the value gets a new reference of its own; an id no longer in
        // the table reads as empty text.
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
    // Substituted values and block results go through here and are not scanned again. The length
    // is checked after each one, so growth stops early; with `asRefs` it counts the reference, not
    // the value behind it.
    auto put = [&](std::u16string value) {
        if (asRefs) out += MakeTextRef(std::move(value));
        else out += value;
        CheckLength(out.size());
    };
    for (std::size_t i = 0; i < text.size();) {
        const char16_t c = text[i];
        // An escaped bracket is copied as plain text. A backslash before any other character falls
        // through to the end of the loop and stays in the output.
        if (c == u'\\' && i + 1 < text.size() && (text[i + 1] == u'[' || text[i + 1] == u']')) {
            out += text[i + 1];
            i += 2;
            continue;
        }
        if (c == u'[') {
            // The bracket that closes this one, "\[" and "\]" not counting.
            int depth = 0;
            // In "a[x[y]]b" the depth goes 1, 2, 1, 0, so the name handed on is "x[y]" and
            // scanning resumes at "b".
            std::size_t j = i;
            for (; j < text.size(); ++j) {
                if (text[j] == u'\\' && j + 1 < text.size() && (text[j + 1] == u'[' || text[j + 1] == u']')) {
                    ++j;
                    continue;
                }
                if (text[j] == u'[') ++depth;
                else if (text[j] == u']' && --depth == 0) break;
            }
            // An unclosed "[" is ordinary text and only that one character is passed over, so in
            // "[a [b]" the inner "[b]" is still expanded.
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
            // No loop encloses an inline block's result, so a Break or Continue has nowhere to go
            // and ends the task; Completed and Return both give their value.
            if (r.result == Break || r.result == Continue) throw xScriptError{-6, u"不应该有 break/continue 语句"};
            put(r.value);
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    // Plain characters and escapes are added without `put`, so the finished text is checked once
    // more.
    CheckLength(out.size());
    return out;
}

std::u16string xScriptInterpreter::EvaluateName(xScriptScope& scope, const std::u16string& source, bool inPlaceholder) {
    host_.CheckInterrupt();
    std::u16string text = source;
    // NormaliseName removes blanks but not line breaks; turning them into spaces first lets a name
    // written over several lines still match.
    for (auto& c : text)
        if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
    if (ScriptIsNumber(text)) {
        if (inPlaceholder) return text;
        throw xScriptError{-4, text + u" 不能在此处运行"};
    }
    std::u16string name = NormaliseName(text);
    // Nested placeholders build the name, innermost first; their values never open brackets.
    for (;;) {
        // Finds the first "]" and the nearest "[" before it, an innermost pair. With C holding 1,
        // "A[B[C]]" becomes "A[B1]", and the next round evaluates B1.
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
        // The inserted value is now part of a name, so it takes the same form: "my var" becomes
        // "MYVAR".
        name = NormaliseName(name);
    }
    // Inline blocks inside the name.
    if (name.find(BlockMarker()) != std::u16string::npos) {
        // The block marker is only colons and digits, so upper-casing and blank removal have left
        // it recognisable here.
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
    // Tested after nested parts are joined, so a name assembled from pieces is caught too, and
    // before the "@" is cut, so modifiers stay in the placeholder instead of running on it.
    if (keepSecrets_ && (name == u"$PASSWORD" || name.rfind(u"$PASSWORD@", 0) == 0)) return u"[" + name + u"]";
    const std::size_t at = name.find(u'@');
    if (at != std::u16string::npos) {
        const std::u16string base = name.substr(0, at);
        std::u16string value = base.empty() ? std::u16string() : EvaluateName(scope, Unprotect(base), true);
        // Modifiers run left to right, each on the result of the one before: in "X@F|G:1", F gets
        // X's value with no arguments, then G gets F's result with "1".
        ForEachModifier(std::u16string_view(name).substr(at + 1), [&](std::u16string_view fn, std::u16string_view args) {
            value = ScriptTextFunction(value, std::u16string(fn), args.empty() ? std::u16string() : Unprotect(std::u16string(args)));
            CheckLength(value.size());
        });
        return value;
    }
    return PlaceholderValue(scope, name);
}

std::u16string xScriptInterpreter::PlaceholderValue(xScriptScope& scope, const std::u16string& name) {
    // The order of these tests is the precedence: built-in names come before session variables,
    // and script variables before functions. A name found nowhere gives empty text, where
    // CallStatement throws -5.
    if (name == u"\\") return u"\\";
    if (name == u"$USERNAME") return host_.UserName();
    if (name == u"$PASSWORD") {
        secretExpanded_ = true;
        return host_.Password();
    }
    if (name == u"$CR") return u"\n";
    if (name == u"$TAB") return u"\t";
    // Both ends are included and no zeros are put in front, so the text has one to six digits;
    // each expansion draws anew.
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
        // A session variable that exists but is empty still wins; only a missing one falls back to
        // the setting.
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
    // If the enclosing text had already read the password and an inner block sends plain text,
    // `secret` is false for the inner one, yet the flag returns to true for the outer.
    secretExpanded_ = outer || secret;
    return out;
}

std::u16string xScriptInterpreter::CallFunction(xScriptScope& scope, const std::u16string& body) {
    const std::u16string copy = body;  // the function may be redefined while it runs
    Outcome r = ExecuteBlock(scope, copy, Plain);
    // Only an explicit Return gives a function a value; a body that runs to its end gives empty
    // text, unlike an inline block.
    return r.result == Return ? r.value : std::u16string();
}

void xScriptInterpreter::CallStatement(xScriptScope& scope, const std::u16string& data, const std::u16string& written) {
    std::u16string text = data;
    for (auto& c : text)
        if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
    const std::u16string shown = TrimAll(Written(written));
    // EvaluateName tested only the source text; a name built from placeholders can still turn out
    // to be a number, such as "[A]" with A holding 12.
    if (ScriptIsNumber(text)) throw xScriptError{-4, shown + u" 不能在此处运行"};
    // Brackets from substituted values are still marks at this point and must be turned back
    // before the lookup.
    const std::u16string name = Unprotect(NormaliseName(text));
    auto f = functions_.find(name);
    if (f == functions_.end()) throw xScriptError{-5, shown + u" 不能在此处运行，未找到此定义的函数或访问方法"};
    // Called as a statement, the function runs for its effects and its value is dropped.
    CallFunction(scope, f->second);
}
