// The script interpreter: cutting a text into blocks and statements, and running them.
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
// Blocks and statements

void xScriptInterpreter::Run(const std::u16string& text) { ExecuteBlock(root_, text, Plain); }

// Replaces each outermost {...} by a numbered reference, splits the rest into lines and runs them
// in a new scope below `parent`. Inner blocks stay as text within the stored block and are cut
// when that block is itself executed. As the cut comes before the split, line ends inside a block
// do not divide the statement that holds it.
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
            // "\r\n" counts as one line end, and a lone "\r" is one too.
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
        // A destructor, so the entries also go when a statement throws. A block reference is
        // therefore valid only while the call that made it runs.
        ~Release() {
            for (auto id : ids) table.erase(id);
        }
    } release{blocks_, mine};
    std::u16string cut;
    cut.reserve(text.size());
    bool unbalanced = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Opening braces are consumed together with their partners below, so a closing one met
        // here has none.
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
            // For "{a{b}c}" the depth goes 1, 2, 1, 0 and j stops at the last brace; the stored
            // text is "a{b}c".
            if (text[j] == u'{') ++depth;
            else if (text[j] == u'}' && --depth == 0) break;
        }
        if (j >= text.size()) {
            unbalanced = true;
            break;
        }
        std::u16string stored;
        for (char16_t ch : text.substr(i + 1, j - i - 1)) {
            // Hidden braces go back to their escaped form because the stored text passes through
            // this method again when it runs. Plain braces would be counted as a block then.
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
    // Thrown before the first line runs, so an unbalanced text has no partial effect.
    if (unbalanced) throw xScriptError{-99, u"{}不匹配！"};
    // At this level the cutting is over, so the escaped braces can become ordinary characters.
    for (auto& ch : cut) {
        if (ch == kEscOpenMark) ch = u'{';
        else if (ch == kEscCloseMark) ch = u'}';
    }
    Lines lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = cut.find(u'\n', start);
        // The last line needs no line end: "a\nb" gives two lines, and an empty text gives one
        // empty line, which RunStatement skips.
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
    // A loop body repeats until a Break, a Return or an exception ends it; the other kinds make a
    // single pass.
    for (;;) {
        host_.CheckInterrupt();  // every pass, so that even an empty loop can be stopped
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // `i` goes by reference: a statement whose code stands on a following line moves it
            // forward, so that line is not run a second time.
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
                // Marks a Break or Continue on its way out of a conditional block. An enclosing
                // loop body takes it above; if it reaches a plain block instead, there was no loop
                // and -9 is thrown.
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

// Tells whether expansion would leave the text as it is: "a=1+2" passes, "a=[b]+1" does not
// because of its bracket. Text longer than kScriptMaxValue is refused too, so it takes the
// ordinary path.
bool xScriptInterpreter::ExpandsToItself(const std::u16string& text) const {
    return text.size() <= kScriptMaxValue && text.find_first_of(u"[\\") == std::u16string::npos &&
           text.find(BlockMarker()) == std::u16string::npos && text.find(textRefPrefix_) == std::u16string::npos;
}

// Works from the line's text alone and reads no variable, which is why one result can serve each
// later run of the same line. Whatever does not fit the direct form is left with `direct` unset
// and is expanded anew each time.
xScriptInterpreter::Prepared xScriptInterpreter::Prepare(const std::u16string& line) const {
    Prepared p;
    std::size_t w = 0;
    while (w < line.size() && !IsBlankOrBreak(line[w])) ++w;
    p.wordEnd = w;
    if (w == 0) return p;
    const std::u16string_view word(line.data(), w);
    p.command = ScriptCommandOf(word);
    if (p.command != kCmdNone) {
        std::size_t a = w;
        while (a < line.size() && IsBlankOrBreak(line[a])) ++a;
        p.argAt = a;
        if (p.command == kCmdIf && a < line.size()) {
            // The condition, when it expands to itself and has no parentheses.
            const std::u16string arg = line.substr(a);
            if (ExpandsToItself(arg)) {
                const std::u16string text = OperatorsAsOne(arg);
                if (text.find(u'(') == std::u16string::npos) {
                    p.direct = true;
                    p.expression = Cut(text);
                }
            }
        }
        return p;
    }
    // A lone "/" or a first word that begins with "//" makes a comment; "/x" does not.
    if (word == u"/" || word.compare(0, 2, u"//") == 0) {
        p.comment = true;
        return p;
    }
    // An assignment that expands to itself, to a name that is not a number, of an expression
    // without parentheses.
    const std::size_t eq = line.find(u'=');
    // Without a "=", or with one in first place, the line is no direct assignment, and
    // RunStatement decides after expanding it.
    if (eq == std::u16string::npos || eq == 0 || !ExpandsToItself(line)) return p;
    const std::u16string nameText = line.substr(0, eq);
    // A number as the name is left to the ordinary path, where NameOf deals with it.
    if (ScriptIsNumber(nameText)) return p;
    const std::u16string text = OperatorsAsOne(line.substr(eq + 1));
    if (text.find(u'(') != std::u16string::npos) return p;
    p.direct = true;
    // "a=1+2" is kept as the normalised name of "a" and the cut form of "1+2", so a loop that
    // repeats it neither searches nor cuts again.
    p.name = NormaliseName(nameText);
    p.expression = Cut(text);
    return p;
}

const xScriptInterpreter::Prepared& xScriptInterpreter::PreparedFor(const std::u16string& line, Prepared& local) {
    constexpr std::size_t kMaxPrepared = 4096;
    auto it = prepared_.find(line);
    if (it != prepared_.end()) return it->second;
    // Once 4096 different lines are kept, further ones are prepared on each run. The result then
    // lives in the caller's `local`, which has to outlast the returned reference.
    if (prepared_.size() >= kMaxPrepared) {
        local = Prepare(line);
        return local;
    }
    return prepared_.emplace(line, Prepare(line)).first->second;
}

// Tries the cheap cases first: an empty line, a command, a comment, a direct assignment. What is
// left is expanded and then taken as an assignment or a call.
xScriptInterpreter::Outcome xScriptInterpreter::RunStatement(xScriptScope& scope, const Lines& lines, std::size_t& i) {
    host_.CheckInterrupt();
    const std::u16string& line = lines[i];
    Prepared local;
    const Prepared& p = PreparedFor(line, local);
    if (p.wordEnd == 0) return {};
    if (p.command != kCmdNone) {
        if (p.command == kCmdIf && p.direct) {
            RefMark mark(*this);
            SetRegister(DirectExpression(scope, p.expression));
            return {};
        }
        // The command gets all lines and the index, so it can take its code from a later line and
        // move past it.
        return RunCommand(p.command, line.substr(0, p.wordEnd), line.substr(p.argAt), line, scope, lines, i);
    }
    if (p.comment) return {};
    if (p.direct) {
        // The statement as written is what expanding it gives: its name and expression were found
        // when it was first prepared.
        RefMark mark(*this);
        double v = 0;
        ScriptNumberValue(DirectExpression(scope, p.expression), &v);
        SetNumberNamed(scope, p.name, v, false);
        return {};
    }
    // An assignment or a call. Substituted values stay data: they travel as text references, so
    // neither their "=" nor their brackets change what the statement does.
    RefMark mark(*this);
    const std::u16string expanded = Expand(scope, line, true);
    // The references are resolved for this test only; a line that expands to nothing but blanks
    // does nothing.
    if (AllBlank(ResolveRefs(expanded))) return {};
    // Searched in the unresolved text, so only a "=" that was written counts. If a substituted
    // value is "x=1", its "=" is hidden in the reference and the line goes on to CallStatement.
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

// Finds the code a command is to run: the rest of its own line or, if that is blank, the next line
// that is not. The result is a stored block with whatever follows it, or a single statement.
xScriptInterpreter::CodeArg xScriptInterpreter::ReadCodeArg(const std::u16string& arg, const Lines& lines,
                                                           std::size_t& i) {
    CodeArg c;
    std::u16string text = arg;
    if (AllBlank(text)) {
        std::size_t k = i + 1;
        while (k < lines.size() && AllBlank(lines[k])) ++k;
        // With no code left, `present` stays unset and `i` is not moved.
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
