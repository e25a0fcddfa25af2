// The script interpreter: values, conditions and the expression evaluator.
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

// One-character codes of the two-character operators.
constexpr char16_t kGe = u'\uFDE0', kLe = u'\uFDE1', kNe = u'\uFDE2', kAnd = u'\uFDE3', kOr = u'\uFDE4';

// Larger numbers bind tighter, and equal ones group from the left. && and || share a level, so "1
// || 0 && 0" is (1 || 0) && 0 = 0. "=" sits below "!=", so "1 = 2 != 3" is 1 = (2 != 3) = 1.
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

// Each character here ends an operand in Cut. A lone "&" or "|" is not listed and stays part of
// the operand's text.
bool IsOperator(char16_t c) {
    switch (c) {
        case u'!': case u'+': case u'-': case u'*': case u'/': case u'^': case u'%': case u'\\':
        case u'=': case u'<': case u'>': case kGe: case kLe: case kNe: case kAnd: case kOr: return true;
        default: return false;
    }
}

// Rounds through the number format, as every intermediate result is written.
double Formatted(double v) {
    // The trip through text keeps 12 decimals: 0.1 + 0.2 comes back as exactly the 0.3 a script
    // would write, so "0.1+0.2=0.3" is 1. The loss is real too: 1/3*3 gives 0.999999999999.
    double r = 0;
    // ScriptIsNumber refuses inf and nan, which would leave r at 0, so they bypass the text form.
    if (!std::isfinite(v)) return v;
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return v + 0.0;  // whole: written exactly
    ScriptIsNumber(ScriptFormatNumber(v), &r);
    return r;
}

// Comparisons and logic give 1 or 0. Both operands are already evaluated when this is called, so
// "&&" and "||" do not skip their right side: a function named there runs in either case.
double Combine(char16_t op, double a, double b) {
    switch (op) {
        case u'+': return a + b;
        case u'-': return a - b;
        case u'*': return a * b;
        case u'/': return a / b;
        case u'%': {
            // Works on whole parts: 7.9 % 3.2 is 7 % 3 = 1, and the sign follows the left side, so
            // -7 % 3 is -1. A divisor such as 0.5 truncates to 0 and gives 0 instead of nan.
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values and expressions

std::u16string xScriptInterpreter::ValueOf(xScriptScope& scope, const std::u16string& arg) {
    RefMark mark(*this);
    const std::u16string refs = Expand(scope, arg, true);
    // A substituted value is the result itself, even if it happens to spell a variable's name.
    // Only text without references goes on to be looked up as a name.
    if (refs.find(textRefPrefix_) != std::u16string::npos) return TrimAll(ResolveRefs(refs));
    return EvaluateName(scope, refs, true);
}

// Expands the argument with values kept as references, so an operator or parenthesis inside a
// value is not taken for part of the expression.
std::u16string xScriptInterpreter::ConditionOf(xScriptScope& scope, const std::u16string& arg) {
    RefMark mark(*this);
    return ExpressionOfRefs(scope, Expand(scope, arg, true));
}

// Unlike ConditionOf, does not expand the text first; names are still looked up operand by
// operand.
std::u16string xScriptInterpreter::EvaluateExpression(xScriptScope& scope, const std::u16string& text) {
    RefMark mark(*this);
    return ExpressionOfRefs(scope, text);
}

// Gives every operator a single character, so that Cut can split the text by looking at one
// character at a time.
std::u16string xScriptInterpreter::OperatorsAsOne(const std::u16string& source) {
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
    return text;
}

// Reduces parentheses from the inside out. "2*(3+(4-1))" first replaces (4-1) by a reference to 3,
// then (3+ref) by one to 6, and the flat rest 2*ref gives 12. Each turn removes one pair, so the
// loop ends.
std::u16string xScriptInterpreter::ExpressionOfRefs(xScriptScope& outer, const std::u16string& source) {
    host_.CheckInterrupt();
    // The evaluator works on a copy of the innermost scope (made as it is written to, so that an
    // expression costs nothing for the variables the scope holds).
    xScriptScope scope = xScriptScope::CopyOnWrite(outer);
    std::u16string text = OperatorsAsOne(source);
    for (;;) {
        host_.CheckInterrupt();
        std::size_t open = std::u16string::npos, close = std::u16string::npos;
        for (std::size_t k = 0; k < text.size(); ++k) {
            // A later "(" overwrites the earlier one, so the first ")" found closes the innermost
            // pair. A ")" with no "(" before it is passed over.
            if (text[k] == u'(') open = k;
            else if (text[k] == u')' && open != std::u16string::npos) {
                close = k;
                break;
            }
        }
        if (close == std::u16string::npos) break;
        const double v = FlatValue(scope, Cut(text.substr(open + 1, close - open - 1)));
        // The result goes back as a reference, not as digits. Written out, (0-2)^2 would become
        // "-2^2", which is -4; as a reference the -2 stays one operand and the result is 4.
        text = text.substr(0, open) + MakeTextRef(ScriptFormatNumber(v)) + text.substr(close + 1);
    }
    return ScriptFormatNumber(FlatValue(scope, Cut(text)));
}

// Evaluates an expression that is already cut, so one FlatExpression can be run repeatedly.
// Nothing here handles parentheses or joins two-character operators; both must be dealt with
// before Cut.
std::u16string xScriptInterpreter::DirectExpression(xScriptScope& outer, const FlatExpression& flat) {
    host_.CheckInterrupt();
    xScriptScope scope = xScriptScope::CopyOnWrite(outer);
    return ScriptFormatNumber(FlatValue(scope, flat));
}

// Tries the operand as a number, then as text holding references, and last as a name to expand and
// evaluate. Whatever does not read as a number in the end counts as 0.
double xScriptInterpreter::OperandValue(xScriptScope& scope, const std::u16string& operand) {
    std::size_t a = 0, b = operand.size();
    while (a < b && IsBlankOrBreak(operand[a])) ++a;
    while (b > a && IsBlankOrBreak(operand[b - 1])) --b;
    if (a == b) return 0;
    double v = 0;
    const std::u16string_view word(operand.data() + a, b - a);
    if (ScriptIsNumber(word, &v)) return v;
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

namespace {

bool IsPlainNameCharacter(char16_t c) {
    return IsDigit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

}  // namespace

// Yields one operand more than operators, with operands[k] to the left of ops[k]. "3*-2" gives the
// operands "3", "", "2" and the operators "*", "-"; the blank in the middle is how FlatValue
// recognises a sign.
xScriptInterpreter::FlatExpression xScriptInterpreter::Cut(const std::u16string& flat) {
    FlatExpression e;
    std::vector<std::u16string> texts(1);
    for (char16_t c : flat) {
        if (IsOperator(c)) {
            e.ops.push_back(c);
            texts.emplace_back();
        } else {
            texts.back() += c;
        }
    }
    e.operands.resize(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::u16string& t = texts[k];
        Operand& o = e.operands[k];
        o.blank = TrimAll(t).empty();
        std::size_t a = 0, b = t.size();
        while (a < b && IsBlankOrBreak(t[a])) ++a;
        while (b > a && IsBlankOrBreak(t[b - 1])) --b;
        const std::u16string_view word(t.data() + a, b - a);
        if (word.empty()) {
            o.kind = Operand::Empty;
        } else if (ScriptIsNumber(word, &o.number)) {
            // Tested before the name check, because a run of digits would also pass as a plain
            // name.
            o.kind = Operand::Number;
        } else if (std::all_of(word.begin(), word.end(), IsPlainNameCharacter)) {
            // A plain name (Latin letters, digits, "_"): what expanding and evaluating it would
            // find, looked up directly.
            o.kind = Operand::Name;
            o.text = UpperLatin(word);
        } else {
            o.kind = Operand::Other;
            o.text = t;
        }
    }
    return e;
}

// "2+3*4" takes 2 and "+", then climbs from 3 with minPrec 50; "*" (100) binds tighter, so that
// level returns 12 and the sum is 14.
double xScriptInterpreter::FlatValue(xScriptScope& scope, const FlatExpression& flat) {
    const std::vector<Operand>& operands = flat.operands;
    const std::vector<char16_t>& ops = flat.ops;
    const std::size_t n = ops.size();
    auto operandValue = [&](const Operand& o) -> double {
        switch (o.kind) {
            case Operand::Empty: return 0;
            case Operand::Number: return o.number;
            case Operand::Name: {
                host_.CheckInterrupt();
                double v = 0;
                // A variable hides a function of the same name. A value that is not a number, like
                // a name that is neither, gives 0.
                if (const std::u16string* value = scope.Find(o.text)) {
                    ScriptNumberValue(*value, &v);
                    return v;
                }
                auto f = functions_.find(o.text);
                if (f != functions_.end()) ScriptNumberValue(CallFunction(scope, f->second), &v);
                return v;
            }
            default: return OperandValue(scope, o.text);
        }
    };
    // Precedence climbing from operand k: operators that bind tighter than minPrec.
    struct Climb {
        xScriptInterpreter& in;
        const std::vector<Operand>& operands;
        const std::vector<char16_t>& ops;
        std::size_t n;
        decltype(operandValue)& value;
        double primary(std::size_t& k) {
            if (k < n && operands[k].blank && (ops[k] == u'!' || ops[k] == u'-' || ops[k] == u'+')) {
                // A sign or "!" with nothing on its left applies to what follows it.
                const char16_t op = ops[k];
                ++k;
                in.host_.CheckInterrupt();
                DepthGuard depth(in);
                // Only "^" binds tighter than this level, so -2^2 is -(2^2) = -4, while in -2*3
                // the sign is applied before the multiplication.
                const double v = from(k, Precedence(u'!'));
                return Formatted(op == u'!' ? (v == 0 ? 1 : 0) : op == u'-' ? -v : v);
            }
            return value(operands[k]);
        }
        // k is shared by all levels. On return it rests on the operator that stopped this level,
        // and the caller carries on from there.
        double from(std::size_t& k, int minPrec) {
            double lhs = primary(k);
            while (k < n) {
                const char16_t op = ops[k];
                const int p = Precedence(op);
                // Stopping at an equal precedence groups from the left: 10-4-3 is (10-4)-3 = 3,
                // and 2^3^2 is 8^2 = 64.
                if (p <= minPrec) break;
                // A "!" reached here has an operand on its left, as in "3!2"; the valid prefix
                // form was consumed by primary.
                if (op == u'!') throw xScriptError{-2, u"! 运算符用法错误。"};
                ++k;
                DepthGuard depth(in);
                const double rhs = from(k, p);
                lhs = Formatted(Combine(op, lhs, rhs));
            }
            return lhs;
        }
    } climb{*this, operands, ops, n, operandValue};
    std::size_t k = 0;
    // Starting below 0 also lets in operators whose precedence is 0; Combine gives 0 for those.
    double v = climb.from(k, -1);
    // Operators of precedence 0 ("\\" and the like) that stopped the climb combine to 0.
    while (k < n) {
        if (ops[k] == u'!') throw xScriptError{-2, u"! 运算符用法错误。"};
        ++k;
        climb.from(k, 0);
        v = 0;
    }
    return v;
}
