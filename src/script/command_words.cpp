/*
 * Turns the command word of a script statement into a command number, and a number back into its
 * accepted words. The static table, grouped by command, is the single source; a map derived from
 * it on first use serves the lookup by word. Keys and looked-up words go through the same
 * UpperLatin call, which is what makes "loop" and "LOOP" meet. The way back reads the table
 * itself, so it returns the words as spelled there. Both structures are built once and then only
 * read.
 */
#include <map>

#include "base/text.h"
#include "script/commands.h"

namespace {

// One command with its accepted spellings. ScriptCommandWords hands the list out in this order, so
// a reordering shows in whatever uses it.
struct Entry {
    int command;
    std::vector<std::u16string> words;
};

// Builds the list as a product instead of spelling it out: 2 heads times 6 tails give 12 bases,
// and 4 prefixes make 48 words, 49 with IFTRUE. For example 如果判断 + 结果为真 + 时运行 gives 如果判断结果为真时运行.
std::vector<std::u16string> IfTrueWords() {
    std::vector<std::u16string> out{u"IFTRUE"};
    std::vector<std::u16string> base;
    for (const char16_t* head : {u"结果为真", u"结果是真"})
        for (const char16_t* tail : {u"", u"时", u"则", u"运行", u"时运行", u"则运行"}) base.push_back(std::u16string(head) + tail);
    for (const char16_t* prefix : {u"", u"判断", u"如果", u"如果判断"})
        for (const auto& b : base) out.push_back(prefix + b);
    return out;
}

// Same scheme with a third head, 结果不成立, added in its own loop: 18 bases times 2 prefixes plus
// IFFALSE make 37 words. The prefixes 如果 and 如果判断 belong to the true form only.
std::vector<std::u16string> IfFalseWords() {
    std::vector<std::u16string> out{u"IFFALSE"};
    std::vector<std::u16string> base;
    for (const char16_t* head : {u"结果为假", u"结果是假"})
        for (const char16_t* tail : {u"", u"时", u"则", u"运行", u"时运行", u"则运行"}) base.push_back(std::u16string(head) + tail);
    for (const char16_t* tail : {u"", u"时", u"则", u"运行", u"时运行", u"则运行"}) base.push_back(std::u16string(u"结果不成立") + tail);
    for (const char16_t* prefix : {u"", u"判断"})
        for (const auto& b : base) out.push_back(prefix + b);
    return out;
}

// Built inside the function on the first call, so a lookup made during static initialization of
// another file still finds it complete.
const std::vector<Entry>& Table() {
    static const std::vector<Entry> table = {
        {kCmdIf, {u"IF", u"如果", u"判断表达式", u"表达式判断", u"判断运算式", u"运算式判断", u"判断算术", u"算术判断"}},
        {kCmdIfTrue, IfTrueWords()},
        {kCmdIfFalse, IfFalseWords()},
        {kCmdLoop, {u"Loop", u"循环", u"循环运行"}},
        {kCmdBreak, {u"Break", u"跳出", u"跳出循环", u"中断循环", u"中止循环"}},
        {kCmdContinue, {u"Continue", u"继续循环", u"回到循环开头继续"}},
        {kCmdFunction, {u"Fun", u"Func", u"Function", u"函数", u"函数定义"}},
        {kCmdReturn, {u"Return", u"返回", u"返回表达式值", u"返回结果", u"返回结果值"}},
        {kCmdReturnStr, {u"ReturnStr"}},
        {kCmdRun, {u"Run", u"Call"}},
        {kCmdEnd, {u"End", u"Stop", u"结束", u"结束脚本", u"脚本结束", u"脚本中止"}},
        {kCmdCompStr, {u"CompStr", u"CompareStr", u"比较字符串", u"字符串比较", u"对比字符串", u"字符串对比", u"字符串判断",
                       u"判断字符串", u"结果值判断"}},
        {kCmdIfEq, {u"IFEq", u"IF=", u"IF==", u"comp=", u"comp==", u"对比字符串相等", u"相等对比字符串"}},
        {kCmdIfNotEq, {u"IF!Eq", u"IF!=", u"IF!==", u"comp!=", u"comp!==", u"对比字符串不相等", u"不相等对比字符串"}},
        {kCmdIfNoCaseEq, {u"IFNCASEEq", u"IFNCASE=", u"IFNCASE==", u"compNCASE=", u"compNCASE==", u"不区分大小写对比",
                          u"对比不区分大小写", u"不区分大小写对比相等", u"对比不区分大小写相等"}},
        {kCmdIfNoCaseNotEq, {u"IFNCASE!Eq", u"IFNCASE!=", u"IFNCASE!==", u"compNCASE!=", u"compNCASE!==",
                             u"不相等不区分大小写对比", u"不相等对比不区分大小写"}},
        {kCmdIfMatch, {u"IFMatch", u"CompMatch", u"字符串匹配"}},
        {kCmdDim, {u"Dim", u"Var", u"变量", u"变量定义", u"变量定义并赋值", u"定义", u"定义变量", u"定义变量并赋值"}},
        {kCmdLet, {u"Let", u"变量赋值", u"直接赋值", u"赋值", u"将结果存入", u"将结果存入变量"}},
        {kCmdStr, {u"str", u"字符串", u"字符串定义", u"字符串定义赋值", u"字符串定义并赋值", u"字符串拼接"}},
        {kCmdText, {u"Text", u"文本", u"文本块", u"文本块定义"}},
        {kCmdAdd, {u"Add", u"加1"}},
        {kCmdShow, {u"Sh", u"Show", u"Debug", u"Print", u"显示"}},
        {kCmdMsg, {u"Msg", u"MsgBox"}},
        {kCmdSend, {u"Send", u"发送", u"发送信息", u"发送数据"}},
        {kCmdSendLn, {u"SendLn", u"发送并回车", u"发送信息并回车", u"发送数据并回车", u"发送并换行", u"发送信息并换行",
                      u"发送数据并换行"}},
        {kCmdWait, {u"Wait", u"Sleep", u"Delay", u"等待"}},
        {kCmdConnect, {u"Connect", u"连接", u"连接会话", u"会话连接"}},
        {kCmdDisconnect, {u"DisConnect", u"连接断开", u"断开会话", u"会话断开", u"断开"}},
        {kCmdReconnect, {u"ReConnect"}},
        {kCmdTriggerProcId, {u"TriggerProcID"}},
        {kCmdTrigAdd, {u"TrigAdd"}},
        {kCmdTrigList, {u"TrigList"}},
        {kCmdTrigDelete, {u"TrigDelete", u"TrigDel"}},
        {kCmdTrigEdit, {u"TrigEdit"}},
        {kCmdTrigOn, {u"Trig+", u"Trigg+", u"Trigge+", u"Trigger+"}},
        {kCmdTrigOff, {u"Trig-", u"Trigg-", u"Trigge-", u"Trigger-"}},
        {kCmdTunnelAdd, {u"TunnelAdd"}},
        {kCmdTunnelEdit, {u"TunnelEdit"}},
        {kCmdTunnelDelete, {u"TunnelDel", u"TunnelDelete"}},
        {kCmdTunnelList, {u"TunnelList"}},
        {kCmdTunnelRun, {u"TunnelRun", u"TunnelStart"}},
        {kCmdTunnelStop, {u"TunnelStop"}},
        {kCmdZmodemRecv, {u"ZmodemRecv", u"ZmodemReceive", u"ZMODEM接收", u"ZMODEM接收文件", u"接收文件"}},
        {kCmdZmodemSend, {u"ZmodemSend", u"ZMODEM发送", u"ZMODEM发送文件", u"发送文件"}},
    };
    return table;
}

const std::map<std::u16string, int>& Index() {
    static const std::map<std::u16string, int> index = [] {
        std::map<std::u16string, int> m;
        // emplace keeps the entry already there. Should two commands ever share a word after
        // UpperLatin, the one standing earlier in the table wins without a message.
        for (const auto& e : Table())
            for (const auto& w : e.words) m.emplace(UpperLatin(w), e.command);
        return m;
    }();
    return index;
}

}  // namespace

int ScriptCommandOf(std::u16string_view word) {
    // The length limit spares the conversion and the search for long text that cannot be a
    // command. A table word of more than 32 UTF-16 units would never be found, so raise the limit
    // before adding one.
    if (word.empty() || word.size() > 32) return kCmdNone;
    auto it = Index().find(UpperLatin(word));
    return it == Index().end() ? kCmdNone : it->second;
}

// Searches linearly and returns a copy; a command without a table entry gives an empty list.
std::vector<std::u16string> ScriptCommandWords(int command) {
    for (const auto& e : Table())
        if (e.command == command) return e.words;
    return {};
}
