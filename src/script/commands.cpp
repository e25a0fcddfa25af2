// The commands of the script language: flow control, comparison, variables, output and session
// control, triggers, tunnels and ZMODEM transfers.
#include <algorithm>

#include "base/regex.h"
#include "base/text.h"
#include "script/commands.h"
#include "script/interpreter.h"

namespace {

// Counts the ideographic space U+3000 and line breaks as blank, so an argument of several empty
// lines is still blank. RemoveBlanks below uses a narrower set.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\u3000' || c == u'\n' || c == u'\r'; }

bool AllBlank(std::u16string_view t) {
    for (char16_t c : t)
        if (!IsBlank(c)) return false;
    return true;
}

// Drops blanks inside the text as well as around it, so "my id" becomes "myid". Line breaks stay
// in, which leaves them for the identifier check to judge.
std::u16string RemoveBlanks(std::u16string_view t) {
    std::u16string out;
    for (char16_t c : t)
        if (c != u' ' && c != u'\t' && c != u'\u3000') out += c;
    return out;
}

std::u16string RemoveLineFeeds(std::u16string_view t) {
    std::u16string out;
    for (char16_t c : t)
        if (c != u'\n' && c != u'\r') out += c;
    return out;
}

// Only the front is cut; blanks at the end stay part of the text, as they may belong to a value.
std::u16string StripLeadingBlanks(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && IsBlank(t[i])) ++i;
    return std::u16string(t.substr(i));
}

// Fills %s and %d alike, in order, with ready-made strings. Inserted text is not scanned again, so
// an id containing "%s" comes out unchanged. A placeholder without an argument disappears, a
// surplus argument is ignored, and a "%" before another character is copied.
std::u16string Fmt(std::u16string_view pattern, std::initializer_list<std::u16string> args) {
    std::u16string out;
    auto it = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == u'%' && i + 1 < pattern.size() && (pattern[i + 1] == u's' || pattern[i + 1] == u'd')) {
            if (it != args.end()) out += *it++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::u16string Bit(bool b) { return b ? u"1" : u"0"; }

// "id,name=value": false when either part is empty.
bool SplitEdit(const std::u16string& text, std::u16string& id, std::u16string& name, std::u16string& value) {
    // The first comma ends the id and the first "=" after it ends the name, so the value may hold
    // both signs: "t1,描述=a=b,c" gives t1, 描述 and "a=b,c". The value keeps its blanks and may be
    // empty; each caller trims it as the field needs.
    const std::size_t comma = text.find(u',');
    if (comma == std::u16string::npos) return false;
    const std::size_t eq = text.find(u'=', comma + 1);
    if (eq == std::u16string::npos) return false;
    id = RemoveBlanks(text.substr(0, comma));
    name = RemoveBlanks(text.substr(comma + 1, eq - comma - 1));
    value = text.substr(eq + 1);
    return !id.empty() && !name.empty();
}

}  // namespace

// Shared by IfTrue and IfFalse; the caller has already turned the flag into `run`. The code
// argument is read even for a branch that is not taken, so text after the closing brace is an
// error either way, while missing code is one only when the branch should run.
xScriptInterpreter::Outcome xScriptInterpreter::RunConditional(bool run, bool isTrue, const std::u16string& word,
                                                              const std::u16string& arg, xScriptScope& scope,
                                                              const Lines& lines, std::size_t& i) {
    CodeArg code = ReadCodeArg(arg, lines, i);
    if (!code.present) {
        if (!run) return {};
        if (isTrue) throw xScriptError{-8, word + u"命令错误:没有找到跟随命令定义的待运行的代码块"};
        throw xScriptError{-10, word + u"命令错误:没有找到跟随命令定义的待运行的代码模块"};
    }
    if (code.isBlock) {
        // Each combination throws; only code and wording differ. A skipped IfFalse gives -9, the
        // other three cases give -99.
        if (!AllBlank(code.trailing)) {
            if (run && isTrue) throw xScriptError{-99, word + u" {} 后面不应该有内容"};
            if (!run && !isTrue) throw xScriptError{-9, word + u"{}后面不应该有内容"};
            throw xScriptError{-99, word + u"{}后面不应该有内容"};
        }
        if (!run) return {};
        return ExecuteBlock(scope, code.block, Conditional);
    }
    if (!run) return {};
    // The statement runs as written: it is expanded once, when it runs.
    DepthGuard depth(*this);
    // A single statement runs as a one-line program in a child scope of its own. The guard is
    // declared before the run and so lives until the statement has ended, by return or by
    // exception.
    xScriptScope inner(&scope);
    return ExecuteLines(inner, Lines{code.statement}, Conditional);
}

// Carries out one statement. An empty Outcome means "go on with the next line"; Break, Continue
// and Return travel up as outcomes for the enclosing block to handle, and errors are thrown as
// xScriptError. `i` is the index of the current line and is moved when a command takes further
// lines as its argument.
xScriptInterpreter::Outcome xScriptInterpreter::RunCommand(int command, const std::u16string& word,
                                                          const std::u16string& arg, const std::u16string& line,
                                                          xScriptScope& scope, const Lines& lines, std::size_t& i) {
    switch (command) {
        case kCmdIf: {
            std::u16string cond = arg;
            if (AllBlank(cond)) {
                std::size_t k = i + 1;
                while (k < lines.size() && AllBlank(lines[k])) ++k;
                if (k >= lines.size()) throw xScriptError{-99, word + u"命令错误:没有找到 条件表达式"};
                i = k;
                cond = lines[k];
            }
            SetRegister(ConditionOf(scope, cond));
            return {};
        }
        // Both branches test compFlag_ as it stands when they are reached, and neither resets it.
        // IfTrue and IfFalse can therefore follow one comparison, but a comparison inside the
        // IfTrue block decides whether a following IfFalse runs.
        case kCmdIfTrue: return RunConditional(compFlag_, true, word, arg, scope, lines, i);
        case kCmdIfFalse: return RunConditional(!compFlag_, false, word, arg, scope, lines, i);
        case kCmdLoop: {
            CodeArg code = ReadCodeArg(arg, lines, i);
            if (!code.present) throw xScriptError{-9, word + u"命令错误:没有找到命令后待运行的代码块"};
            if (!code.isBlock || !AllBlank(code.trailing))
                throw xScriptError{-9, word + u"命令错误:\n" + Written(code.text) + u"\n不能用于该命令"};
            // Called once: the repeating is done by ExecuteBlock in LoopBody mode. Of the outcome
            // that ended the loop only Return is passed on, to leave the enclosing code too; a
            // Break stops here and so cannot end an outer loop.
            Outcome r = ExecuteBlock(scope, code.block, LoopBody);
            if (r.result == Return) return r;
            return {};
        }
        case kCmdBreak: return Outcome{Break, {}, false};
        case kCmdContinue: return Outcome{Continue, {}, false};
        case kCmdFunction: {
            static const std::u16string kBad =
                u"Function自定义函数必须是以 { 开始并且以 } 结束，大括号}后面不应有内容。";
            const std::size_t eq = arg.find(u'=');
            if (eq == std::u16string::npos) throw xScriptError{-99, kBad};
            // Function names are stored without blanks and through UpperLatin, so a lookup has to
            // convert the name the same way. Defining a name again replaces the earlier body.
            const std::u16string name = UpperLatin(RemoveBlanks(arg.substr(0, eq)));
            CodeArg code = ReadCodeArg(arg.substr(eq + 1), lines, i);
            if (!code.present) throw xScriptError{-99, kBad};
            if (code.isBlock) {
                if (!AllBlank(code.trailing)) throw xScriptError{-99, kBad};
                // A block is stored as written and meets the variables when it is called. The
                // single statement below is expanded now, so it keeps the values the variables
                // have at the definition.
                functions_[name] = code.block;
            } else {
                functions_[name] = ExpandText(scope, code.statement);
            }
            return {};
        }
        // Return evaluates its argument with ConditionOf, as If does, while ReturnStr only expands
        // it as text; the same argument can thus give different results.
        case kCmdReturn: return Outcome{Return, ConditionOf(scope, arg), false};
        case kCmdReturnStr: return Outcome{Return, ExpandText(scope, arg), false};
        case kCmdRun: {
            // The one place where a value is run as script: the user asked for it.
            const std::u16string code = ExpandText(scope, arg);
            // The outcome is dropped on purpose of scope: a Break, Continue or Return in the
            // expanded text ends at this Run and does not act on the lines around it. An
            // exception, End included, still passes through.
            ExecuteBlock(scope, code, Plain);
            return {};
        }
        // Thrown rather than returned, because Loop and Run discard outcomes; the exception leaves
        // whatever nesting of blocks the statement stands in.
        case kCmdEnd: throw xScriptError{-7, u"脚本命令结束"};
        case kCmdCompStr: SetRegister(ExpandText(scope, arg)); return {};
        // These four tests compare with compText_ and write only compFlag_. The text stays, so a
        // series of tests can follow a single CompStr.
        case kCmdIfEq: compFlag_ = ExpandText(scope, arg) == compText_; return {};
        case kCmdIfNotEq: compFlag_ = ExpandText(scope, arg) != compText_; return {};
        case kCmdIfNoCaseEq: compFlag_ = EqualsIgnoreCase(ExpandText(scope, arg), compText_); return {};
        case kCmdIfNoCaseNotEq: compFlag_ = !EqualsIgnoreCase(ExpandText(scope, arg), compText_); return {};
        case kCmdIfMatch: {
            const std::u16string pattern = ExpandText(scope, arg);
            std::string error;
            // Compiled before anything is changed: a bad pattern throws with the flag and the
            // captures of the previous match intact.
            auto re = xRegex::Compile(pattern, xRegex::None, &error);
            if (!re) throw xScriptError{kScriptErrRegex, u"正则表达式不正确:" + U16(error)};
            std::vector<std::u16string> groups;
            compFlag_ = re->Search(compText_, &groups);
            // The old captures must go first. If the last match set %0 to %4 and this one yields
            // two groups, %2 to %4 would otherwise survive as if they belonged to it. They are
            // cleared when nothing matches, too. The range search needs the variables in sorted
            // order.
            auto& vars = scope.vars();
            // The names "%" + digits sort between "%0" and "%:".
            for (auto it = vars.lower_bound(u"%0"); it != vars.end() && it->first < u"%:";) {
                // The range also covers names such as "%1a", which belong to the script and are
                // kept; only "%" followed by nothing but digits is erased.
                const std::u16string& n = it->first;
                const bool match = n.size() > 1 && n[0] == u'%' &&
                                   std::all_of(n.begin() + 1, n.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
                it = match ? vars.erase(it) : std::next(it);
            }
            if (compFlag_)
                for (std::size_t k = 0; k < groups.size(); ++k) vars[u"%" + ToDecimal(static_cast<long long>(k))] = groups[k];
            return {};
        }
        case kCmdDim: Assign(scope, arg, true); return {};
        case kCmdLet: Assign(scope, arg, false); return {};
        case kCmdStr: {
            // Splits at the first "=", so in "s=a=b" the variable is s and the text to expand is
            // "a=b". Without "=" the variable is set to an empty text.
            const std::u16string a = StripLeadingBlanks(arg);
            const std::size_t eq = a.find(u'=');
            if (eq == std::u16string::npos) {
                SetText(scope, a, u"", true, a);
                return {};
            }
            SetText(scope, a.substr(0, eq), ExpandText(scope, a.substr(eq + 1)), true, a.substr(0, eq));
            return {};
        }
        case kCmdText: {
            const std::u16string a = StripLeadingBlanks(arg);
            const std::size_t eq = a.find(u'=');
            if (eq == std::u16string::npos) {
                SetText(scope, a, u"", true, a);
                return {};
            }
            const std::u16string name = a.substr(0, eq);
            // The block may run over several lines, hence the line index. Nothing after the "=" is
            // accepted and gives an empty text, whereas a statement without braces is an error.
            CodeArg code = ReadCodeArg(a.substr(eq + 1), lines, i);
            if (!code.present) {
                SetText(scope, name, u"", true, name);
                return {};
            }
            if (!code.isBlock) throw xScriptError{-99, u"Text 文本变量定义必须是以 { 开始并且以 } 结束"};
            if (!AllBlank(code.trailing))
                throw xScriptError{-99, u"Text 文本变量定义必须是以 { 开始并且以 } 结束，大括号}后面不应有内容。"};
            // Unlike Str, the block goes in without ExpandText, so placeholders in it remain as
            // typed.
            SetText(scope, name, code.block, true, name);
            return {};
        }
        case kCmdAdd: {
            // The result of the conversion is not looked at. Starting from 0 means that a value
            // which leaves `v` untouched ends up as 1.
            double v = 0;
            ScriptNumberValue(ValueOf(scope, arg), &v);
            SetText(scope, arg, ScriptFormatNumber(v + 1), false, arg);
            return {};
        }
        case kCmdShow: host_.Report(ExpandText(scope, arg)); return {};
        case kCmdMsg: host_.MessageBox(ExpandText(scope, arg)); return {};
        case kCmdSend:
        case kCmdSendLn: {
            // ExpandOutgoing reports through `secret` whether the text holds something
            // confidential, and the mark travels with the text to the triggers. They are offered
            // the text only after Send has accepted it, with the line feed of SendLn included.
            bool secret = false;
            std::u16string text = ExpandOutgoing(scope, arg, secret);
            if (command == kCmdSendLn) text += u'\n';
            if (host_.Send(text)) host_.OfferToTriggers(text, kScriptTriggerSentText, secret);
            return {};
        }
        case kCmdWait: {
            double v = 0;
            ScriptIsNumber(ValueOf(scope, arg), &v);
            // The limits are applied before the cast, since converting a double beyond the range
            // of long long is undefined. Zero and negative values skip the loop.
            long long ms = v >= 9e15 ? 9000000000000000LL : v <= 0 ? 0 : static_cast<long long>(v);
            while (ms > 0) {
                // Waiting in slices of at most 1000 keeps the script stoppable: 2500 is slept as
                // 1000, 1000 and 500 with a check before each. One long Sleep would hold back an
                // interrupt until its end.
                host_.CheckInterrupt();
                const int slice = static_cast<int>(std::min<long long>(ms, 1000));
                host_.Sleep(slice);
                ms -= slice;
            }
            return {};
        }
        case kCmdConnect: host_.Connect(); return {};
        case kCmdDisconnect: host_.Disconnect(); return {};
        case kCmdReconnect: host_.Reconnect(); return {};
        case kCmdTriggerProcId: {
            bool secret = false;
            // Nothing is sent to the host here: the expanded id is offered to the triggers under
            // its own kind, so that they can tell it from sent text.
            const std::u16string id = ExpandOutgoing(scope, arg, secret);
            host_.OfferToTriggers(id, kScriptTriggerById, secret);
            return {};
        }
        case kCmdTrigAdd: TrigAdd(scope, arg); return {};
        case kCmdTrigList: TrigList(Trim(ExpandText(scope, arg))); return {};
        case kCmdTrigDelete: TrigDelete(Trim(ExpandText(scope, arg))); return {};
        case kCmdTrigEdit: {
            // The stored password stays a placeholder in a trigger: it is never written into the
            // session file in the clear.
            keepSecrets_ = true;
            std::u16string expanded;
            try {
                expanded = ExpandText(scope, arg);
            } catch (...) {
                // The flag is a member that later expansions see as well. It has to be cleared on
                // the error path too, or the next Send would still work with the placeholder.
                keepSecrets_ = false;
                throw;
            }
            keepSecrets_ = false;
            TrigEdit(expanded, line);
            return {};
        }
        case kCmdTrigOn: TrigEnable(Trim(ExpandText(scope, arg)), true); return {};
        case kCmdTrigOff: TrigEnable(Trim(ExpandText(scope, arg)), false); return {};
        case kCmdTunnelAdd: TunnelAdd(scope, arg); return {};
        case kCmdTunnelEdit: TunnelEdit(ExpandText(scope, arg), line); return {};
        case kCmdTunnelDelete: TunnelDelete(Trim(ExpandText(scope, arg))); return {};
        case kCmdTunnelList: TunnelList(Trim(ExpandText(scope, arg))); return {};
        case kCmdTunnelRun: TunnelRun(Trim(ExpandText(scope, arg)), true); return {};
        case kCmdTunnelStop: TunnelRun(Trim(ExpandText(scope, arg)), false); return {};
        case kCmdZmodemRecv:
        case kCmdZmodemSend: Zmodem(command == kCmdZmodemRecv, word, ExpandText(scope, arg)); return {};
        // A number without a case does nothing and lets the script go on.
        default: return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Triggers. The list is edited on the window's side; errors are thrown here, after the edit.

void xScriptInterpreter::TrigAdd(xScriptScope& scope, const std::u16string& arg) {
    // Blanks are removed before the check, so "my trig" is added as "mytrig" instead of being
    // refused.
    const std::u16string id = RemoveBlanks(ExpandText(scope, arg));
    if (id.empty()) throw xScriptError{-99, u"TrigAdd 命令后面必须有标识参数。"};
    if (!ScriptValidIdentifier(id)) throw xScriptError{-99, u"标识:" + id + u" 不是有效的标识，不能增加！"};
    // The callback reports through locals captured by reference, so EditTriggers must have
    // finished with it before it returns. That holds for the other callbacks in these commands
    // too.
    bool duplicate = false;
    host_.EditTriggers([&](std::vector<xTriggerItem>& list, bool& modified) {
        for (const auto& t : list)
            if (EqualsIgnoreCase(t.id, id)) duplicate = true;
        if (duplicate) return;
        xTriggerItem t;
        t.id = id;
        t.enabled = false;
        t.enableOnOpen = false;
        list.push_back(t);
        modified = true;
    });
    if (duplicate) throw xScriptError{-99, u"标识:" + id + u" 已存在，不能增加！"};
    // Reached only when the trigger was added. The id is stored in root_ as well as in the calling
    // scope, so it is still there when the scope of a surrounding block is gone.
    root_.vars()[u"%%TRIGEDITID"] = id;
    scope.vars()[u"%%TRIGEDITID"] = id;
    host_.Report(Fmt(u"已添加编号为:%s 的触发器，当前状态为禁用状态，并且<会话打开时启用>状态为0。", {id}));
}

void xScriptInterpreter::TrigList(const std::u16string& filter) {
    std::u16string out;
    host_.EditTriggers([&](std::vector<xTriggerItem>& list, bool&) {
        for (const auto& t : list) {
            // An id match is tried next to the keywords, not instead of them: the filter "Enable"
            // takes each enabled trigger and also one whose id is "Enable". An empty filter lists
            // everything.
            bool take = filter.empty() || EqualsIgnoreCase(t.id, filter) ||
                        (EqualsIgnoreCase(filter, u"Enable") && t.enabled) ||
                        (EqualsIgnoreCase(filter, u"Disable") && !t.enabled) ||
                        (EqualsIgnoreCase(filter, u"SYS") && t.builtIn) || (EqualsIgnoreCase(filter, u"User") && !t.builtIn);
            if (!take) continue;
            out += u"\n\n>>标识================:" + t.id;
            out += u"\n>>会话打开时启用\t:" + Bit(t.enableOnOpen);
            out += u"\n>>已启用\t:" + Bit(t.enabled);
            out += u"\n>>描述\t\t:" + t.description;
            out += u"\n>>系统\t\t:" + Bit(t.builtIn);
            out += u"\n>>分类名\t:" + t.category;
            out += u"\n>>触发后关闭\t:" + Bit(t.disableAfterFiring);
            out += u"\n>>触发时机\t:" + ToDecimal(t.timing);
            out += u"\n>>触发字符串\t:" + t.pattern;
            out += u"\n>>发送字符串\t:" + t.sendString;
        }
    });
    host_.Report(out);
}

void xScriptInterpreter::TrigDelete(const std::u16string& arg) {
    host_.EditTriggers([&](std::vector<xTriggerItem>& list, bool& modified) {
        modified = true;
        if (EqualsIgnoreCase(arg, u"ALL")) {
            list.clear();
            return;
        }
        // SYS and USER are decided before ids, so a trigger with such an id cannot be picked by
        // it. An empty argument is not a shorthand for ALL here, unlike in TrigEnable.
        std::erase_if(list, [&](const xTriggerItem& t) {
            if (EqualsIgnoreCase(arg, u"SYS")) return t.builtIn;
            if (EqualsIgnoreCase(arg, u"USER")) return !t.builtIn;
            return EqualsIgnoreCase(t.id, arg);
        });
    });
    if (EqualsIgnoreCase(arg, u"ALL")) host_.Report(u"已清除所有触发器！");
    else host_.Report(Fmt(u"已删除指定触发器%s！", {arg}));
}

// Changes one field of one trigger. `arg` is the expanded text that is split, `line` the statement
// as written, needed only for the error message. Outcomes are collected in locals during the edit
// and thrown or reported afterwards.
void xScriptInterpreter::TrigEdit(const std::u16string& arg, const std::u16string& line) {
    std::u16string id, name, value;
    int error = 0;
    std::u16string message, report;
    bool valid = SplitEdit(arg, id, name, value);
    host_.EditTriggers([&](std::vector<xTriggerItem>& list, bool& modified) {
        modified = true;
        if (!valid) return;
        auto it = std::find_if(list.begin(), list.end(), [&](const xTriggerItem& t) { return EqualsIgnoreCase(t.id, id); });
        if (it == list.end()) {
            error = -99;
            message = u"未找到标识为:<" + id + u">的触发器。";
            return;
        }
        xTriggerItem& t = *it;
        enum { Text, Flag } kind = Text;
        bool flag = false;
        if (name == u"描述") {
            t.description = Trim(value);
        } else if (name == u"会话打开时启用") {
            t.enableOnOpen = flag = Trim(value) == u"1";
            kind = Flag;
        } else if (name == u"已启用" || name == u"启用") {
            // Exactly "1" switches the flag on; any other value switches it off and is not an
            // error.
            t.enabled = flag = value == u"1";
            kind = Flag;
        } else if (name == u"标识") {
            const std::u16string newId = RemoveLineFeeds(Trim(value));
            if (!ScriptValidIdentifier(newId)) {
                error = -99;
                message = u"标识:" + newId + u" 不是有效的标识，不能修改！";
                return;
            }
            // The trigger itself is left out of the comparison, so changing only the case of its
            // id, "abc" to "ABC", is allowed although the two count as equal.
            for (const auto& other : list)
                if (&other != &t && EqualsIgnoreCase(other.id, newId)) {
                    error = -99;
                    message = u"标识:" + newId + u" 已存在，不能修改！";
                    return;
                }
            t.id = newId;
        } else if (name == u"分类名") {
            t.category = Trim(RemoveLineFeeds(value));
        } else if (name == u"触发后关闭") {
            t.disableAfterFiring = flag = value == u"1";
            kind = Flag;
        } else if (name == u"触发时机") {
            // Clamped while still signed, so -5 becomes 0 instead of wrapping round to a huge
            // unsigned value.
            t.timing = static_cast<unsigned>(std::clamp<long long>(ParseDecimal(Trim(value)), 0, 0xFFFFFFFFLL));
        } else if (name == u"触发字符串") {
            // Pattern and send string are stored untrimmed, because blanks and line breaks at
            // their ends can be part of what is matched or sent.
            t.pattern = value;
        } else if (name == u"发送字符串") {
            t.sendString = value;
        } else {
            error = -99;
            message = u"未找到标识为:" + id + u"<" + name + u"> 的关键词。";
            return;
        }
        // A successful edit makes a built-in trigger the user's: from then on the User filter
        // lists it and "TrigDelete USER" removes it. The error branches return earlier and leave
        // the mark alone.
        t.builtIn = false;
        // The id is read from the trigger after the change, so the report on a rename names the
        // new id.
        if (kind == Flag)
            report = Fmt(flag ? u"已修改标识为:%s 的关键词:%s 为启用状态" : u"已修改标识为:%s 的关键词:%s 为禁用状态", {t.id, name});
        else
            report = Fmt(u"已修改标识为:%s 的关键词:%s", {t.id, name});
    });
    // The statement is quoted as written, so that a secret it expands to is never shown.
    if (!valid) throw xScriptError{-99, u"TrigEdit 参数不正确:\n" + Written(line)};
    // Only now may an error be thrown, with the callback finished; a message set in it never
    // reaches Report.
    if (error) throw xScriptError{error, message};
    host_.Report(report);
}

void xScriptInterpreter::TrigEnable(const std::u16string& arg, bool on) {
    // Items are separated by their signs; each applies in order with its own sign.
    std::vector<std::pair<bool, std::u16string>> items;
    // An empty argument means ALL. Otherwise the text is cut at each "+" and "-", so a category
    // containing one of these signs cannot be named. Text before the first sign counts as
    // included: "A-B" gives (+, A) and (-, B).
    const std::u16string list = arg.empty() ? u"ALL" : arg;
    bool include = true;
    std::u16string current;
    bool started = false;
    for (char16_t c : list) {
        if (c == u'+' || c == u'-') {
            if (started) items.emplace_back(include, Trim(current));
            include = c == u'+';
            current.clear();
            started = true;
        } else {
            current += c;
            started = true;
        }
    }
    if (started) items.emplace_back(include, Trim(current));
    host_.EditTriggers([&](std::vector<xTriggerItem>& triggers, bool&) {
        for (const auto& [inc, item] : items) {
            // Two signs in a row, as in "++A", leave an empty item, which would otherwise match
            // triggers without a category.
            if (item.empty()) continue;
            const bool all = EqualsIgnoreCase(item, u"ALL");
            for (auto& t : triggers) {
                // "+X" selects the triggers of category X, "-X" those of every other category, and
                // "-ALL" none. Selected triggers get the value `on`; no item takes back what an
                // earlier one did, so "+A-B" covers A together with all that is not B.
                if (inc ? (all || EqualsIgnoreCase(t.category, item)) : (!all && !EqualsIgnoreCase(t.category, item)))
                    t.enabled = on;
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Tunnels

void xScriptInterpreter::RunTunnels(const std::function<void(xScriptTunnels&, bool&)>& edit, const std::u16string& id) {
    // Throwing here keeps the callers from reporting on an edit that did not happen. TunnelList
    // and TunnelRun pass their filter as the id, so the message quotes what the user typed.
    if (!host_.EditTunnels(edit)) throw xScriptError{-99, u"未找到标识为:<" + id + u">的隧道。"};
}

namespace {

// Decides whether a filter covers a tunnel. The id is tested before the keywords, so a tunnel with
// the id "Run" is taken even when it is stopped; a category named like a keyword is never reached.
// `byCategory` is set for listing but not for starting and stopping, which therefore cannot
// address a category.
bool TunnelSelected(xScriptTunnels& control, const TunnelRecord& t, const std::u16string& filter, bool byCategory) {
    if (filter.empty() || EqualsIgnoreCase(filter, u"ALL") || EqualsIgnoreCase(filter, t.id)) return true;
    if (EqualsIgnoreCase(filter, u"Run")) return control.IsRunning(t);
    if (EqualsIgnoreCase(filter, u"Stop")) return !control.IsRunning(t);
    if (EqualsIgnoreCase(filter, u"Direct")) return t.kind == 0;
    if (EqualsIgnoreCase(filter, u"Forward")) return t.kind == 1;
    if (EqualsIgnoreCase(filter, u"Socks")) return t.kind == 2;
    return byCategory && EqualsIgnoreCase(filter, t.category);
}

}  // namespace

void xScriptInterpreter::TunnelAdd(xScriptScope& scope, const std::u16string& arg) {
    const std::u16string id = RemoveBlanks(ExpandText(scope, arg));
    if (id.empty()) throw xScriptError{-99, u"TunnelAdd 命令后面必须有标识参数。"};
    if (!ScriptValidIdentifier(id)) throw xScriptError{-99, u"标识:" + id + u" 不是有效的标识，不能增加！"};
    bool duplicate = false;
    RunTunnels(
        [&](xScriptTunnels& control, bool&) {
            // A reference to the control's own list, so the push_back below acts on it directly.
            // The duplicate test ignores case, as the later lookups by id do.
            auto& list = control.List();
            for (const auto& t : list)
                if (EqualsIgnoreCase(t.id, id)) duplicate = true;
            if (duplicate) return;
            // Only the id is set; the other fields keep the defaults of TunnelRecord until
            // TunnelEdit fills them in.
            TunnelRecord t;
            t.id = id;
            list.push_back(t);
        },
        id);
    if (duplicate) throw xScriptError{-99, u"标识:" + id + u" 已存在，不能增加！"};
    // Set after the duplicate check has passed, in both scopes for the same reason as the trigger
    // id in TrigAdd.
    root_.vars()[u"%%TUNNELEDITID"] = id;
    scope.vars()[u"%%TUNNELEDITID"] = id;
    host_.Report(Fmt(u"已添加编号为:%s 的隧道，请用TunnelEdit %s,名称=值 对其进行修改。", {id, id}));
}

void xScriptInterpreter::TunnelEdit(const std::u16string& arg, const std::u16string& line) {
    std::u16string id, name, value;
    if (!SplitEdit(arg, id, name, value))
        throw xScriptError{-99, u"TunnelEdit 参数不正确:\n正确格式为:TunnelEdit 标识,名称=值\n" + Written(line)};
    value = Trim(RemoveLineFeeds(value));
    int error = 0;
    std::u16string message, report;
    RunTunnels(
        [&](xScriptTunnels& control, bool& modified) {
            auto& list = control.List();
            auto it = std::find_if(list.begin(), list.end(), [&](const TunnelRecord& t) { return EqualsIgnoreCase(t.id, id); });
            if (it == list.end()) {
                error = -99;
                message = u"未找到标识为:<" + id + u">的隧道。";
                return;
            }
            TunnelRecord& t = *it;
            // Changing a running tunnel is refused with a report, not an error, so the script
            // carries on; `modified` stays as it was.
            if (control.IsRunning(t)) {
                report = Fmt(u"隧道%s正在运行，无法修改。", {t.id});
                return;
            }
            // Matches the field name against its aliases: the Chinese ones exactly, the Latin ones
            // without regard to case.
            auto is = [&](std::initializer_list<const char16_t*> chinese, std::initializer_list<const char16_t*> latin) {
                for (auto c : chinese)
                    if (name == c) return true;
                for (auto l : latin)
                    if (EqualsIgnoreCase(name, l)) return true;
                return false;
            };
            // Worked out for every field, although only the port fields use it. Out-of-range
            // numbers are pulled to the limits: 70000 becomes 65535, -1 becomes 0.
            const int port = static_cast<int>(std::clamp<long long>(ParseDecimal(value), 0, 65535));
            if (is({u"远程监听IP"}, {u"RemoteListenIP", u"Remote_ListenIP"})) t.remoteListenIp = value;
            else if (is({u"远程监听端口", u"远程监听Port"}, {u"RemoteListenPort", u"Remote_ListenPort"})) t.remoteListenPort = port;
            else if (is({u"远程目的IP", u"远程目标IP"}, {u"RemoteDestIP", u"Remote_DestIP"})) t.remoteTargetIp = value;
            else if (is({u"远程目的端口", u"远程目标端口"}, {u"RemoteDestPort", u"Remote_DestPort"})) t.remoteTargetPort = port;
            else if (is({u"本地监听IP"}, {u"LocalListenIP", u"Local_ListenIP"})) t.localListenIp = value;
            else if (is({u"本地监听端口", u"本地监听Port"}, {u"LocalListenPort", u"Local_ListenPort"})) t.localListenPort = port;
            else if (is({u"本地目的IP", u"本地目标IP"}, {u"LocalDestIP", u"Local_DestIP"})) t.localTargetIp = value;
            else if (is({u"本地目的端口", u"本地目标端口"}, {u"LocalDestPort", u"Local_DestPort"})) t.localTargetPort = port;
            else if (name == u"类型") {
                // The letter or the full word is accepted for kinds 0 and 1; Socks, kind 2, cannot
                // be chosen here. A wrong type is reported without throwing and returns before
                // `modified` is raised.
                if (EqualsIgnoreCase(value, u"D") || EqualsIgnoreCase(value, u"Direct")) {
                    t.kind = 0;
                    report = Fmt(u"已修改标识为:%s 的类型为:Direct(正向代理)方式。", {t.id});
                } else if (EqualsIgnoreCase(value, u"F") || EqualsIgnoreCase(value, u"Forward")) {
                    t.kind = 1;
                    report = Fmt(u"已修改标识为:%s 的类型为:Forward(反向代理)方式。", {t.id});
                } else {
                    report = Fmt(u"修改:%s隧道参数 类型时，类型不正确，有效值为:(D)irect、和(F)orward", {t.id});
                    return;
                }
                modified = true;
                return;
            } else if (name == u"描述") t.description = value;
            else if (name == u"标识") {
                if (!ScriptValidIdentifier(value)) {
                    error = -99;
                    message = u"标识:" + value + u" 不是有效的标识，不能修改！";
                    return;
                }
                // As with triggers, the record being renamed is skipped, so its id may change in
                // case only.
                for (const auto& other : list)
                    if (&other != &t && EqualsIgnoreCase(other.id, value)) {
                        error = -99;
                        message = u"标识:" + value + u" 已存在，不能修改！";
                        return;
                    }
                t.id = value;
            } else if (name == u"分类名") t.category = value;
            else {
                error = -99;
                message = u"未找到标识为:" + id + u"  <" + name + u"> 的关键词。";
                return;
            }
            modified = true;
            // `id` is the text the user typed, so after a rename the report shows the old id and,
            // as the value, the new one.
            report = Fmt(u"已修改标识为:%s 的字段:%s = %s", {id, name, value});
        },
        id);
    if (error) throw xScriptError{error, message};
    host_.Report(report);
}

// Takes ALL or a single id; the keywords of TunnelSelected have no meaning here. An id that
// matches nothing is no error and leaves just the closing line in the report.
void xScriptInterpreter::TunnelDelete(const std::u16string& arg) {
    std::u16string out;
    RunTunnels(
        [&](xScriptTunnels& control, bool& modified) {
            modified = true;
            auto& list = control.List();
            for (auto it = list.begin(); it != list.end();) {
                if (!(EqualsIgnoreCase(arg, u"ALL") || EqualsIgnoreCase(arg, it->id))) {
                    ++it;
                    continue;
                }
                // Running tunnels are kept and named in the report, even under ALL, so nothing is
                // erased while the control is using it.
                if (control.IsRunning(*it)) {
                    out += Fmt(u"隧道%s正在使用中，无法删除。", {it->id}) + u"\n";
                    ++it;
                } else {
                    // The message is built before the erase, which invalidates `it`; erase returns
                    // the following element, so this branch must not advance the iterator again.
                    out += Fmt(u"隧道%s已删除。", {it->id}) + u"\n";
                    it = list.erase(it);
                }
            }
        },
        arg);
    host_.Report(out + u"TunnelDelete命令执行完毕！");
}

void xScriptInterpreter::TunnelList(const std::u16string& filter) {
    std::u16string out;
    RunTunnels(
        [&](xScriptTunnels& control, bool&) {
            for (const auto& t : control.List()) {
                // Here a category works as a filter as well. The text is gathered during the visit
                // and reported once at the end, empty if nothing was selected.
                if (!TunnelSelected(control, t, filter, true)) continue;
                const bool running = control.IsRunning(t);
                out += u"\n\n>>标识================:" + t.id;
                out += u"\n>>类型\t:" + std::u16string(t.kind == 0 ? u"(D)irect" : t.kind == 1 ? u"(F)orward" : u"不支持");
                out += u"\n>>描述\t\t:" + t.description;
                out += u"\n>>分类名\t:" + t.category;
                if (t.kind == 0) {
                    out += u"\n\n>>本地监听IP\t\t:" + t.localListenIp;
                    out += u"\n>>本地监听端口\t\t:" + ToDecimal(t.localListenPort);
                    out += u"\n>>远程目标IP\t\t:" + t.remoteTargetIp;
                    out += u"\n>>远程目标端口\t\t:" + ToDecimal(t.remoteTargetPort);
                } else if (t.kind == 1) {
                    out += u"\n\n>>远程监听IP\t\t:" + t.remoteListenIp;
                    // The port actually bound is added in brackets when it differs from the
                    // configured one. With port 0, which lets an SSH server choose, a running
                    // tunnel may show "0(40022)"; a stopped one shows just the configured port.
                    if (running && t.boundRemotePort != 0 && t.boundRemotePort != t.remoteListenPort)
                        out += u"\n>>远程监听端口\t\t:" + ToDecimal(t.remoteListenPort) + u"(" + ToDecimal(t.boundRemotePort) + u")";
                    else
                        out += u"\n>>远程监听端口\t\t:" + ToDecimal(t.remoteListenPort);
                    out += u"\n>>本地目标IP\t\t:" + t.localTargetIp;
                    out += u"\n>>本地目标端口\t\t:" + ToDecimal(t.localTargetPort);
                }
                out += u"\n\n>>正在运行\t\t:" + std::u16string(running ? u"是" : u"否");
                out += u"\n>>最后消息\n" + t.log;
            }
        },
        filter);
    host_.Report(out);
}

void xScriptInterpreter::TunnelRun(const std::u16string& filter, bool start) {
    std::u16string out;
    RunTunnels(
        [&](xScriptTunnels& control, bool&) {
            // The records are taken by non-const reference, because Start and Stop get the
            // control's own entries and not copies.
            for (auto& t : control.List()) {
                if (!TunnelSelected(control, t, filter, false)) continue;
                if (start) {
                    // The texts returned by Start are put on separate lines; the separator is
                    // added only once there is text before it. Stopping collects nothing and so
                    // ends without a report.
                    if (!out.empty()) out += u"\n";
                    out += control.Start(t);
                } else {
                    control.Stop(t, u"用户停止服务\n");
                }
            }
        },
        filter);
    if (start) host_.Report(out);
}

// ---------------------------------------------------------------------------------------------
// ZMODEM. "ZmodemRecv 文件夹,远端命令" and "ZmodemSend 文件|文件...[,远端命令]": the local part
// ends at the first ",", the rest is the command that starts the transfer on the host (sending:
// "rz -b" when none is given). The comparison register takes the result: its text is the
// transfer's last word, the flag whether every file went.

void xScriptInterpreter::Zmodem(bool receive, const std::u16string& word, const std::u16string& arg) {
    xScriptZmodem order;
    order.receive = receive;
    const std::size_t comma = arg.find(u',');
    // Without a comma the length is npos, which substr takes as "to the end", so the whole
    // argument is the local part. Later commas belong to the remote command.
    const std::u16string local = Trim(std::u16string_view(arg).substr(0, comma));
    const std::u16string command =
        comma == std::u16string::npos ? std::u16string() : Trim(std::u16string_view(arg).substr(comma + 1));
    if (receive) {
        // When receiving, the remote command is mandatory, since it names what the host is to
        // send, and no default could supply that.
        if (command.empty())
            throw xScriptError{-99, word + u" 命令的参数应为:接收文件夹,远端命令（如 sz -b 文件名）"};
        order.folder = local;
        order.command = command;
    } else {
        std::size_t from = 0;
        for (;;) {
            const std::size_t bar = local.find(u'|', from);
            // Takes the part up to the next bar, or the rest when there is none. Blank parts are
            // dropped: "a.txt| |b.txt" gives two files. Commas cannot occur in a file name here,
            // as the first one has already ended the local part.
            std::u16string file = Trim(std::u16string_view(local).substr(from, bar == std::u16string::npos ? bar : bar - from));
            if (!file.empty()) order.files.push_back(std::move(file));
            if (bar == std::u16string::npos) break;
            from = bar + 1;
        }
        if (order.files.empty())
            throw xScriptError{-99, word + u" 命令的参数应为:本地文件|本地文件...,远端命令（远端命令可省略，默认为 rz -b）"};
        order.command = command.empty() ? std::u16string(u"rz -b") : command;
    }
    std::u16string message;
    // Malformed arguments have thrown before this point, so the comparison register changes only
    // after a transfer was attempted. IfTrue and IfFalse can then branch on success, and IfEq or
    // IfMatch can examine the message.
    const bool ok = host_.Zmodem(order, message);
    host_.Report(message);
    compText_ = message;
    compFlag_ = ok;
}
