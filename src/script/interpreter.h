// The script language: statements and blocks, variables and scopes, placeholders with their
// modifier functions, the expression evaluator, the comparison register and every command word.
//
// One xScriptInterpreter runs one task's script text on the task's thread. Everything it needs
// from the session window (sending, connecting, the console, session variables, triggers,
// tunnels, pausing and stopping) it asks through xScriptHost, so the language is tested with a
// scripted host and no window. Script errors are thrown as xScriptError and end the whole task;
// they never leave the task's thread.
//
// A value is data: a text substituted into a statement (a variable, a placeholder, an inline
// block's result, a received line captured by IFMatch) is never parsed as script again, except by
// an explicit Run, Call or Fun. Inside a statement, substituted values travel as text references
// that the evaluator reads as operands; a one-line IFTRUE/IFFALSE runs its statement as written,
// so the statement is expanded once, when it runs. Error texts quote statements as written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "settings/records.h"

struct xScriptError {
    int code;
    std::u16string message;
};

// Error codes beyond the language's own (-1 .. -10, -99).
constexpr int kScriptErrDepth = -11;     // calls and blocks nested deeper than kScriptMaxDepth
constexpr int kScriptErrTooLong = -12;   // a value longer than kScriptMaxValue
constexpr int kScriptErrRegex = -13;     // a regular expression that does not compile
constexpr int kScriptMaxDepth = 256;
constexpr std::size_t kScriptMaxValue = 16u * 1024 * 1024;  // 16-bit units

// Trigger event kinds offered by scripts.
constexpr unsigned kScriptTriggerById = 32;
constexpr unsigned kScriptTriggerSentText = 64;

// The tunnel control as the tunnel commands see it. Called on the window's thread.
class xScriptTunnels {
public:
    virtual ~xScriptTunnels() = default;
    virtual std::vector<TunnelRecord>& List() = 0;
    virtual bool IsRunning(const TunnelRecord& tunnel) = 0;
    // Starts the tunnel; gives the window's answer.
    virtual std::u16string Start(TunnelRecord& tunnel) = 0;
    virtual void Stop(TunnelRecord& tunnel, const std::u16string& reason) = 0;
};

// A ZMODEM transfer a script asks for (ZmodemRecv, ZmodemSend): a command sent to the host starts
// it, and the transfer takes the folder or the files given here instead of asking.
struct xScriptZmodem {
    bool receive = true;
    std::u16string folder;               // receiving; empty: the session's download folder
    std::vector<std::u16string> files;   // sending
    std::u16string command;              // sent to the host with a line end
};

// What a task asks of its session window. Called on the task's thread.
class xScriptHost {
public:
    virtual ~xScriptHost() = default;
    // Before every step: waits while the task is paused; throws -1 "用户中断" when a stop was asked.
    virtual void CheckInterrupt() = 0;
    // Sleeps up to `ms` (at most one slice of a wait); may return early when a stop is asked.
    virtual void Sleep(int ms) = 0;
    // A console line of the task (the window puts the task number in front).
    virtual void Report(const std::u16string& text) = 0;
    // Sends text to the host as script output (never typed input); "\n" ends a line. False when
    // nothing was sent (the window is not connected).
    virtual bool Send(const std::u16string& text) = 0;
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual void Reconnect() = 0;
    virtual void MessageBox(const std::u16string& text) = 0;
    // `secret`: a secret placeholder was expanded into the text; the console never shows it.
    virtual void OfferToTriggers(const std::u16string& text, unsigned kind, bool secret) = 0;
    // Session variables ("$" names, upper-cased, blanks removed) and, for a "$" name that is not
    // one, the session setting stored under that key.
    virtual std::optional<std::u16string> SessionVariable(const std::u16string& name) = 0;
    virtual void SetSessionVariable(const std::u16string& name, const std::u16string& value) = 0;
    virtual std::u16string SettingValue(const std::u16string& key) = 0;
    virtual std::u16string UserName() = 0;
    virtual std::u16string Password() = 0;
    // Runs `edit` on the session's trigger list, guarded against the window; when it sets
    // `modified` the session is marked modified.
    virtual void EditTriggers(const std::function<void(std::vector<xTriggerItem>&, bool& modified)>& edit) = 0;
    // The same for the tunnel list and its control; false (and `edit` not run) when the session
    // has no tunnel control.
    virtual bool EditTunnels(const std::function<void(xScriptTunnels&, bool& modified)>& edit) = 0;
    // Sends the order's command and runs the ZMODEM transfer it starts; returns when that has
    // ended, or when none started. `message` says how it went. A folder or file that is not there
    // throws a script error before anything is sent; a stop asked meanwhile cancels the transfer
    // and throws -1.
    virtual bool Zmodem(const xScriptZmodem& order, std::u16string& message) = 0;
};

class xScriptScope {
public:
    explicit xScriptScope(xScriptScope* parent = nullptr) : parent_(parent) {}
    // A copy of `base` that costs nothing to make: it reads base's variables, and what is written
    // to it (new variables, and base's variables changed) stays in it; base's ancestors are its
    // own. `base` must outlive it.
    static xScriptScope CopyOnWrite(xScriptScope& base) {
        xScriptScope s(base.parent_);
        s.base_ = &base;
        return s;
    }
    xScriptScope* parent() const { return parent_; }
    // The variables written to this scope itself (for a copy-on-write scope, not those it reads
    // from its base).
    std::map<std::u16string, std::u16string>& vars() { return vars_; }
    // The value of `name` in this scope (a copy-on-write scope: or in its base), else null.
    const std::u16string* FindHere(const std::u16string& name) const;
    // The value in the nearest scope (this or an ancestor) that holds `name`, else null.
    const std::u16string* Find(const std::u16string& name) const;
    // Where assigning to `name` writes: its entry in the nearest scope that holds it (a
    // copy-on-write scope that reads it from its base gets an entry of its own), else a new entry
    // here.
    std::u16string& AssignmentTarget(const std::u16string& name);

private:
    xScriptScope* parent_;
    xScriptScope* base_ = nullptr;
    std::map<std::u16string, std::u16string> vars_;
};

// Whether `text` reads as a decimal floating-point number: blanks around, optional sign, digits
// with an optional point (at least one digit), optional exponent; nothing else, finite.
bool ScriptIsNumber(std::u16string_view text, double* value = nullptr);
// "%.12f" without trailing zeros and point; infinities and not-a-number as "inf", "-inf", "nan".
std::u16string ScriptFormatNumber(double value);
// A value read as a number: what ScriptIsNumber reads, and also the texts ScriptFormatNumber writes
// for infinities and not-a-number, so that they carry on through later arithmetic. (A name is
// never read this way: "inf" written in a script stays a variable name.)
bool ScriptNumberValue(std::u16string_view text, double* value);
// Text and number modifier functions.
std::u16string ScriptTextFunction(const std::u16string& value, std::u16string_view name, std::u16string_view args);
double ScriptNumberFunction(double value, std::u16string_view name, std::u16string_view args);
// Whether `id` can name a trigger or tunnel in a session file (an XML element name, no "/").
bool ScriptValidIdentifier(std::u16string_view id);

class xScriptInterpreter {
public:
    enum Result { Completed = 2, Break = 4, Continue = 5, Return = 6 };
    enum Kind { Plain = 0, Conditional = 1, LoopBody = 2 };
    struct Outcome {
        Result result = Completed;
        std::u16string value;
        bool fromConditional = false;  // a Break/Continue that came out of a conditional block
    };

    explicit xScriptInterpreter(xScriptHost& host);

    // Runs a task's whole text in the root scope; throws xScriptError.
    void Run(const std::u16string& text);

    // The operations of the language (public for tests).
    Outcome ExecuteBlock(xScriptScope& parent, const std::u16string& text, Kind kind);
    std::u16string ExpandText(xScriptScope& scope, const std::u16string& text) { return Expand(scope, text, false); }
    std::u16string EvaluateExpression(xScriptScope& scope, const std::u16string& text);
    xScriptScope& root() { return root_; }
    const std::u16string& comparisonText() const { return compText_; }
    bool comparisonFlag() const { return compFlag_; }
    // Entries of the block and text-reference tables (they are freed when their call returns).
    std::size_t tableEntries() const { return blocks_.size() + textRefs_.size(); }

private:
    using Lines = std::vector<std::u16string>;
    struct CodeArg {
        bool present = false;
        bool isBlock = false;
        std::u16string block;     // a block's inner text
        std::u16string trailing;  // what follows the block reference
        std::u16string statement;
        std::u16string text;      // the code argument as it stands, blanks before it removed
    };
    class DepthGuard;
    class RefMark;

    // An expression without parentheses cut at its operators (two-character operators already
    // one character): what evaluating it needs of its text, found once.
    struct Operand {
        enum Kind : unsigned char { Empty, Number, Name, Other };
        Kind kind = Empty;
        bool blank = true;  // nothing but blanks: a sign or "!" before it applies to what follows
        double number = 0;  // Number: its value
        std::u16string text;  // Name: upper-cased; Other: as written
    };
    struct FlatExpression {
        std::vector<Operand> operands;  // one more than ops
        std::vector<char16_t> ops;
    };
    // What running a statement needs of its text alone, found once per distinct text: its command
    // word, or, for an assignment or an IF condition that holds no placeholder, escape, block or
    // text reference, the name and the expression, so that running it again reads no text.
    struct Prepared {
        std::size_t wordEnd = 0;
        int command = 0;  // a command word's command, else kCmdNone
        std::size_t argAt = 0;  // a command's argument, blanks before it skipped
        bool comment = false;
        bool direct = false;    // an assignment to `name`, or an IF condition: `expression` holds it
        std::u16string name;
        FlatExpression expression;
    };
    // The prepared form of a statement; entries are never removed, so a reference stays valid
    // while the statement runs (past the table's limit, `local` holds it).
    const Prepared& PreparedFor(const std::u16string& line, Prepared& local);
    Prepared Prepare(const std::u16string& line) const;
    // The text of an expression as the evaluator reads it (two-character operators as one).
    static std::u16string OperatorsAsOne(const std::u16string& source);
    // A condition or value text that expands to itself: no placeholder, escape, block or reference.
    bool ExpandsToItself(const std::u16string& text) const;
    static FlatExpression Cut(const std::u16string& flat);
    double FlatValue(xScriptScope& scope, const FlatExpression& flat);
    // ExpressionOfRefs for a text prepared as `flat`.
    std::u16string DirectExpression(xScriptScope& outer, const FlatExpression& flat);

    Outcome ExecuteLines(xScriptScope& scope, const Lines& lines, Kind kind);
    Outcome RunStatement(xScriptScope& scope, const Lines& lines, std::size_t& i);
    Outcome RunCommand(int command, const std::u16string& word, const std::u16string& arg, const std::u16string& line,
                       xScriptScope& scope, const Lines& lines, std::size_t& i);
    Outcome RunConditional(bool run, bool isTrue, const std::u16string& word, const std::u16string& arg,
                           xScriptScope& scope, const Lines& lines, std::size_t& i);
    CodeArg ReadCodeArg(const std::u16string& arg, const Lines& lines, std::size_t& i);

    // Expansion: placeholders and inline blocks; with `asRefs` every substituted value becomes a
    // text reference, so that later steps read it as data.
    std::u16string Expand(xScriptScope& scope, const std::u16string& text, bool asRefs);
    std::u16string EvaluateName(xScriptScope& scope, const std::u16string& text, bool inPlaceholder);
    std::u16string PlaceholderValue(xScriptScope& scope, const std::u16string& name);
    std::u16string CallFunction(xScriptScope& scope, const std::u16string& body);
    void CallStatement(xScriptScope& scope, const std::u16string& name, const std::u16string& written);
    // Value forms of command arguments.
    std::u16string ValueOf(xScriptScope& scope, const std::u16string& arg);
    std::u16string ConditionOf(xScriptScope& scope, const std::u16string& arg);
    std::u16string ExpressionOfRefs(xScriptScope& scope, const std::u16string& refText);
    double FlatValue(xScriptScope& scope, const std::u16string& flat);
    double OperandValue(xScriptScope& scope, const std::u16string& operand);

    void SetText(xScriptScope& scope, const std::u16string& name, std::u16string value, bool define,
                 const std::u16string& written);
    void SetNumber(xScriptScope& scope, const std::u16string& name, double value, bool define,
                   const std::u16string& written);
    // The same for a name already expanded and normalised.
    void SetNumberNamed(xScriptScope& scope, std::u16string name, double value, bool define);
    void Store(xScriptScope& scope, const std::u16string& name, std::u16string value, bool define);
    std::u16string NameOf(xScriptScope& scope, const std::u16string& nameText, int numberCode,
                          const std::u16string& written);
    void Assign(xScriptScope& scope, const std::u16string& arg, bool define);

    std::u16string MakeTextRef(std::u16string value);
    bool IsTextRefAt(const std::u16string& text, std::size_t at, std::size_t& end, std::uint64_t& id) const;
    std::u16string ResolveRefs(const std::u16string& text) const;
    bool IsBlockRefAt(const std::u16string& text, std::size_t at, std::size_t& end, std::uint64_t& id) const;
    // A statement as the user wrote it: every block reference in it back to its block in braces.
    std::u16string Written(const std::u16string& text) const;
    void CheckLength(std::size_t length);
    void SetRegister(const std::u16string& text);

    // Command families.
    void TrigAdd(xScriptScope& scope, const std::u16string& arg);
    void TrigList(const std::u16string& filter);
    void TrigDelete(const std::u16string& arg);
    void TrigEdit(const std::u16string& arg, const std::u16string& line);
    void TrigEnable(const std::u16string& arg, bool on);
    void TunnelAdd(xScriptScope& scope, const std::u16string& arg);
    void TunnelEdit(const std::u16string& arg, const std::u16string& line);
    void TunnelDelete(const std::u16string& arg);
    void TunnelList(const std::u16string& filter);
    void TunnelRun(const std::u16string& filter, bool start);
    void RunTunnels(const std::function<void(xScriptTunnels&, bool&)>& edit, const std::u16string& id);
    void Zmodem(bool receive, const std::u16string& word, const std::u16string& arg);

    xScriptHost& host_;
    xScriptScope root_;
    std::map<std::u16string, std::u16string> functions_;
    std::map<std::uint64_t, std::u16string> blocks_;
    std::map<std::uint64_t, std::u16string> textRefs_;
    std::unordered_map<std::u16string, Prepared> prepared_;
    std::uint64_t textRefCounter_ = 0;
    std::u16string textRefPrefix_;
    std::u16string compText_;
    bool compFlag_ = false;
    int depth_ = 0;
    // While set, "[$password]" placeholders expand to themselves (a record being edited keeps the
    // placeholder instead of the secret).
    bool keepSecrets_ = false;
    // Set whenever the stored password is expanded into a text.
    bool secretExpanded_ = false;
    // Expands a text that leaves the task; `secret` tells whether the stored password went into it.
    std::u16string ExpandOutgoing(xScriptScope& scope, const std::u16string& text, bool& secret);
    std::mt19937 random_;
};

class xScriptInterpreter::DepthGuard {
public:
    explicit DepthGuard(xScriptInterpreter& in) : in_(in) {
        if (++in_.depth_ > kScriptMaxDepth) {
            --in_.depth_;
            throw xScriptError{kScriptErrDepth, u"调用或代码块嵌套超过256层，脚本无法继续运行"};
        }
    }
    ~DepthGuard() { --in_.depth_; }

private:
    xScriptInterpreter& in_;
};

// Frees the text references made after it when it goes.
class xScriptInterpreter::RefMark {
public:
    explicit RefMark(xScriptInterpreter& in) : in_(in), mark_(in.textRefCounter_) {}
    ~RefMark() { in_.textRefs_.erase(in_.textRefs_.lower_bound(mark_), in_.textRefs_.end()); }

private:
    xScriptInterpreter& in_;
    std::uint64_t mark_;
};

