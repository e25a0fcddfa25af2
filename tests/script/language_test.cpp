// The script language: statements and blocks, placeholders and modifiers, the evaluator, the
// comparison register and the errors, from script texts and what they write to the console.
#include <gtest/gtest.h>

#include "script/commands.h"
#include "fake_host.h"

namespace {

struct Case {
    const char16_t* script;
    const char16_t* out;  // console lines joined with "|"
    int code = 0;
    const char16_t* message = nullptr;
};

void RunTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        FakeHost host;
        ScriptRun r = RunScript(host, c.script);
        EXPECT_EQ(U8(r.out), U8(c.out)) << U8(c.script);
        EXPECT_EQ(r.code, c.code) << U8(c.script) << " -> " << U8(r.message);
        if (c.message) {
            EXPECT_EQ(U8(r.message), U8(c.message)) << U8(c.script);
        }
    }
}

}  // namespace

TEST(ScriptLanguage, PlaceholdersAndModifiers) {
    RunTable({
        {u"sh \\[x\\]", u"[x]"},
        {u"sh [x", u"[x"},
        {u"sh a]b", u"a]b"},
        {u"str my var=abc\nsh [ my var ]/[MYVAR]", u"abc/abc"},
        {u"str s = abc\nsh <[s]>", u"< abc>"},  // the value keeps its leading blank
        {u"str x=Hello\nsh [x@sub:1,2|toupper]", u"EL"},
        {u"str x=banana\nsh [x@replace:a,b]", u"banana"},  // arguments are upper-cased with the name
        {u"str x=BANANA\nsh [x@replace:a,b]", u"BBNBNB"},
        {u"str x=abc\nsh <[x@replace:,Z]>", u"<abc>"},  // an empty old text changes nothing
        {u"str x=abc\nsh <[x@replace:a]>", u"<abc>"},
        {u"str x=abc\nsh <[x@sub:99]>|<[x@sub:1]>|<[x@mid:0,-1]>", u"<>|<bc>|<>"},
        {u"str x=abcdef\nsh [x@left:2]/[x@left:99]/<[x@left:-1]>/[x@right:2]/[x@reverse]", u"ab/abcdef/<>/ef/fedcba"},
        {u"str x=  ab  \nsh <[x@trim]>|<[x@trimleft]>|<[x@trimright]>", u"<ab>|<ab  >|<  ab>"},
        {u"str x=AbC\nsh [x@tolower][x@toupper][x@nosuch]", u"abcABCAbC"},
        {u"sh <[nothing]>", u"<>"},
        {u"sh [$tab]|[$cr]", u"\t|\n"},
        {u"sh [$username@trim]", u"admin"},
        {u"var i = 2\nstr a2=two\nsh [a[i]]", u"two"},
        {u"sh [@toupper]<", u"<"},
        {u"str x=1.50\nsh [x]", u"1.50"},  // a text stays as written
        {u"sh {returnstr in[1]}", u"in1"},
        {u"sh {break}", u"", -6, u"不应该有 break/continue 语句"},
    });
}

TEST(ScriptLanguage, EvaluatorPrecedenceAndNumbers) {
    RunTable({
        {u"var a = 2+3*4\nsh [a]", u"14"},
        {u"var a = 2^3^2\nsh [a]", u"64"},
        {u"var a = (1+2)*3\nsh [a]", u"9"},
        {u"var a = 7%0\nsh [a]", u"0"},
        {u"var a = 7%-2.5\nsh [a]", u"1"},
        {u"var a = 1/3\nsh [a]", u"0.333333333333"},
        {u"var a = 1/3*3\nsh [a]", u"0.999999999999"},  // every intermediate is written as a number
        {u"var a = 2*-3\nsh [a]", u"-6"},
        {u"var a = -2^2\nsh [a]", u"-4"},
        {u"var a = 5 - -3\nsh [a]", u"8"},
        {u"var a = 1e30 % 7\nsh [a]", u"5"},
        {u"var a = +3 + .5 + 1e3\nsh [a]", u"1003.5"},
        {u"var a = inf + 1\nsh [a]", u"1"},
        {u"var a = 0x10 + 1\nsh [a]", u"1"},
        {u"var a = 1 \\ 2\nsh [a]", u"0"},
        {u"var a = !0\nvar b = !5\nsh [a][b]", u"10"},
        {u"var a = 3!2", u"", -2, u"! 运算符用法错误。"},
        {u"var a = 1\nvar b = 1\nvar c = a >= 1 && b < 2\nvar d = a != 1 || b <= 0\nsh [c][d]", u"10"},
        {u"var a = 2 = 2\nsh [a]", u"1"},
        {u"var a = -0.5\nvar b = 2.50\nvar c\nsh [a] [b] [c]", u"-0.5 2.5 0"},
        {u"var x@round:2 = 3.14159\nvar y@floor = -2.5\nvar z@round = -2.5\nvar w@ceil = 1.2\nsh [x] [y] [z] [w]",
         u"3.14 -3 -3 2"},
        {u"fun f = {\n return 20\n}\nvar a = f + 1\nsh [a]", u"21"},
        {u"var a = ((2))+((3)*(4))\nsh [a]", u"14"},
    });
}

// An expression works on a copy of the innermost scope: what a function called from it defines or
// changes there is gone after the expression; a change to an enclosing scope stays.
TEST(ScriptLanguage, ExpressionsWorkOnACopyOfTheInnermostScope) {
    const std::u16string f = u"fun f = {\n i = i + 5\n var j = 2\n k = 7\n return 1\n}\n";
    RunTable({
        {(f + u"var i = 1\nvar a = f + 0\nsh [a] [i] <[j]> <[k]>").c_str(), u"1 1 <> <>"},
        {(f + u"var i = 1\nif 1\niftrue {\n var a = f + f\n sh [a] [i]\n}\nsh [i]").c_str(), u"2 11|11"},
        {(f + u"var i = 1\nvar i2 = 3\nvar a = f + i + i2\nsh [a] [i]").c_str(), u"10 1"},
    });
}

// Division by zero and overflow follow floating-point rules: the result is the formatted infinity
// or not-a-number, never a zero, and a script can test it and compute on with it.
TEST(ScriptLanguage, DivisionByZeroAndOverflowGiveInfinityAndNotANumber) {
    RunTable({
        {u"var a = 1/0\nsh [a]", u"inf"},
        {u"var a = -1/0\nsh [a]", u"-inf"},
        {u"var a = 0/0\nsh [a]", u"nan"},
        {u"var a = 10^400\nsh [a]", u"inf"},
        {u"var a = 1e308*10\nsh [a]", u"inf"},
        {u"a = 1/0\nsh [a]", u"inf"},
        {u"var a = (1/0) + 1\nsh [a]", u"inf"},
        {u"var x@floor = 1/0\nsh [x]", u"inf"},
        {u"sh {return 0/0}", u"nan"},
        {u"var a = 1/0\nvar b = a - 1\nvar c = -a\nvar d = a - a\nsh [b] [c] [d]", u"inf -inf nan"},
        {u"var a = 1/0\nadd a\nsh [a]", u"inf"},
        {u"var a = 1/0\nif a > 1e300\niftrue sh big", u"big"},
        {u"var n = 0/0\nif n = n\niffalse sh nan", u"nan"},
        {u"var a = 1/0\ncompstr [a]\nifeq inf\niftrue sh yes", u"yes"},
        {u"str s=-inf\nvar b = [s] * 2\nsh [b]", u"-inf"},
        {u"var inf = 2\nvar b = inf + 1\nsh [b]", u"3"},  // a bare word stays a name
    });
}

// A statement written without placeholders, escapes or blocks is cut once and run again from
// what was found then: an assignment "a = E" and a condition "if E" must give what "var a = E" and
// "if (E)" give, which are expanded and evaluated afresh every time. Each runs twice, in a loop,
// so that the second run reads what the first prepared.
TEST(ScriptLanguage, PlainStatementsEvaluateAsExpandedOnes) {
    const std::u16string setup =
        u"var a = 1\nvar b = 1\nvar 中文 = 5\nvar q = 2\n$w = 8\n"
        u"fun f = {\n return 41\n}\nfun g = {\n q = q + 1\n return q\n}\nfun h = {\n a = a + 10\n return 0\n}\n";
    const char16_t* expressions[] = {
        u"2+3*4", u"2^3^2", u"7%0", u"7%-2.5", u"1/3", u"1/3*3", u"2*-3", u"-2^2", u"5 - -3", u"1e30 % 7",
        u"+3 + .5 + 1e3", u"inf + 1", u"0x10 + 1", u"!0", u"!5", u"!!3", u"- - 3", u"-!0", u"3!2", u"a >= 1 && b < 2",
        u"a != 1 || b <= 0", u"2 = 2", u"-0.5", u"2.50", u"1/0", u"0/0", u"-1/0", u"10^400", u"1e308*10",
        u"9007199254740993", u"0.1+0.2", u"123456.123456789 * 1000", u"a", u"  a + b  ", u"A+B", u"f + 1", u"g + g",
        u"g * q", u"h + a", u"中文 + 1", u"$w * 2", u"nosuch + 1", u"a+", u"*3", u"1 2 + 3", u"a)+1", u"1 < 2 < 3",
        u"3 > 2 = 1", u"a_b1 + 1", u"(1+2)*3", u"((2))+((3)*(4))", u"2(3)", u"[a] + 1", u"[中文]*2", u"{return 3} + 1",
        u"1 \\ 2", u"\\[a\\]",
    };
    for (const char16_t* e : expressions) {
        const std::u16string expr = e;
        SCOPED_TRACE(U8(expr));
        auto run = [&](const std::u16string& body) {
            FakeHost host;
            return RunScript(host, setup + u"var k = 0\nloop {\n k = k + 1\n" + body + u"\n if k >= 2\n iftrue break\n}");
        };
        const ScriptRun expanded = run(u" var x = " + expr + u"\n sh [x] [a] [q]");
        const ScriptRun plain = run(u" x = " + expr + u"\n sh [x] [a] [q]");
        EXPECT_EQ(U8(plain.out), U8(expanded.out));
        EXPECT_EQ(plain.code, expanded.code);
        EXPECT_EQ(U8(plain.message), U8(expanded.message));
        const ScriptRun condition = run(u" if " + expr + u"\n iftrue sh yes [a] [q]\n iffalse sh no [a] [q]");
        const ScriptRun bracketed = run(u" if (" + expr + u")\n iftrue sh yes [a] [q]\n iffalse sh no [a] [q]");
        EXPECT_EQ(U8(condition.out), U8(bracketed.out));
        EXPECT_EQ(condition.code, bracketed.code);
        EXPECT_EQ(U8(condition.message), U8(bracketed.message));
    }
    // Names with modifiers, and a variable of an enclosing scope.
    RunTable({
        {u"x@round:2 = 3.14159\ny@floor = -2.5\nsh [x] [y]", u"3.14 -3"},
        {u"var n = 1\nif 1\niftrue {\n n = n + 1\n n = n + 1\n}\nsh [n]", u"3"},
        {u"5 = 1", u"", -6, u"变量名:[5]不正确，不能为数字"},
    });
}

TEST(ScriptLanguage, StatementsBlocksAndScopes) {
    RunTable({
        {u"// a comment\n/ another\n\n   \t\u3000sh ok", u"ok"},
        {u"var i\nsh [i]", u"0"},
        {u"var i = 0\nloop {\n i = i + 1\n if i >= 3\n iftrue break\n}\nsh [i]", u"3"},
        {u"var i = 0\nvar n = 0\nloop {\n add i\n if i > 4\n iftrue break\n if i % 2\n iftrue continue\n add n\n}\nsh [i] [n]",
         u"5 2"},
        {u"if 1\niftrue {\n break\n}", u"", -9, u"Break/Continue 没有循环。"},
        {u"break\nsh never", u""},  // written directly at the top level it ends the block
        {u"sh first\nsh {", u"", -99, u"{}不匹配！"},
        {u"sh first\n}", u"", -99, u"{}不匹配！"},
        {u"sh \\{ literal \\}", u"{ literal }"},
        {u"if 1\niftrue sh \\{x\\}", u"{x}"},
        {u"if 1\niftrue {\n compstr abc\n}\nifeq 1\niftrue sh kept", u"kept"},
        {u"if\n1 > 0\niftrue sh yes", u"yes"},
        {u"sh a\nif", u"a", -99, u"if命令错误:没有找到 条件表达式"},
        {u"compstr \ncomp!=\niftrue sh set\nsh end", u"end"},
        {u"str x=a\ncompstr [x]\ncomp!=\niftrue sh set", u"set"},
        {u"compstr 0\niftrue\nsh skipped\nsh after", u"after"},
        {u"compstr 0\niffalse\n\nsh ran", u"ran"},
        {u"compstr 1\niftrue", u"", -8, u"iftrue命令错误:没有找到跟随命令定义的待运行的代码块"},
        {u"compstr 0\niftrue", u""},
        {u"compstr 0\niffalse", u"", -10, u"iffalse命令错误:没有找到跟随命令定义的待运行的代码模块"},
        {u"compstr 1\niftrue {sh a} x", u"", -99, u"iftrue {} 后面不应该有内容"},
        {u"compstr 0\niftrue {sh a} x", u"", -99, u"iftrue{}后面不应该有内容"},
        {u"compstr 0\niffalse {sh a} x", u"", -99, u"iffalse{}后面不应该有内容"},
        {u"compstr 1\niffalse {sh a} x", u"", -9, u"iffalse{}后面不应该有内容"},
        {u"loop sendln x", u"", -9, u"loop命令错误:\nsendln x\n不能用于该命令"},
        {u"loop", u"", -9, u"loop命令错误:没有找到命令后待运行的代码块"},
        {u"sh a\nend\nsh b", u"a", -7, u"脚本命令结束"},
        {u"nothing here", u"", -5, u"nothing here 不能在此处运行，未找到此定义的函数或访问方法"},
        {u"5", u"", -4, u"5 不能在此处运行"},
        {u"str 5=x", u"", -3, u"变量名:[5]不正确，不能为数字"},
        {u"var 5 = 1", u"", -6, u"变量名:[5]不正确，不能为数字"},
        {u"fun f = {\n x = 5\n}\nvar x = 1\nf\nsh [x]", u"5"},  // a function updates the caller's variables
        {u"var x = 1\nif 1\niftrue {\n var x = 2\n x = 3\n}\nsh [x]", u"1"},
        {u"var x = 1\nif 1\niftrue {\n x = 3\n}\nsh [x]", u"3"},
        {u"fun g\n= {\nreturnstr hi [1]\n}\nsh [g]", u"", -99,
         u"Function自定义函数必须是以 { 开始并且以 } 结束，大括号}后面不应有内容。"},
        {u"fun g =\n{\nreturnstr hi [1]\n}\nsh [g]", u"hi 1"},
        {u"fun g = {sh a} b", u"", -99, u"Function自定义函数必须是以 { 开始并且以 } 结束，大括号}后面不应有内容。"},
        {u"fun g = sh from [1]\ng", u"from 1"},
        {u"fun f = {\n loop {\n  return 7\n }\n sh not here\n}\nsh [f]", u"7"},
        {u"fun f = {\n if 1\n iftrue {\n  loop {\n   compstr 0\n   iffalse {\n    return 8\n   }\n  }\n }\n sh not here\n}\nsh [f]", u"8"},
        {u"text t = {a[x]b\\{}\nsh [t]", u"a[x]b\\{"},
        {u"text t\nsh <[t]>", u"<>"},
        {u"text t = sh", u"", -99, u"Text 文本变量定义必须是以 { 开始并且以 } 结束"},
        {u"text t = {a} b", u"", -99, u"Text 文本变量定义必须是以 { 开始并且以 } 结束，大括号}后面不应有内容。"},
        {u"var n = 4\nadd n\nadd m\nsh [n] [m]", u"5 1"},
        {u"str code=sh ran [1]\nrun [code]\ncall sh called", u"ran 1|called"},
        {u"$ab = 5\nsh [$ab] [$AB]", u"5 5"},
        {u"\n\nfun f11 = {\n\tvar i = 0\n\tvar m = 0\n\tloop {\n\t\ti = i + 1\n\t\tm = m + i\n\t\tif i >= n\n\t\tiftrue break\n\t}\n"
         u"\treturn [m]\n}\n\nvar n = 100\n//调用f11函数\nsh 调用直接定义的f11函数的返回值 : [f11] ",
         u"调用直接定义的f11函数的返回值 : 5050 "},
        {u"如果 2 > 1\n结果为真 显示 真\n如果判断结果是真则运行 显示 也真\n判断结果不成立 显示 假", u"真|也真"},
    });
}

TEST(ScriptLanguage, ComparisonCommands) {
    RunTable({
        {u"compstr Abc\nifeq Abc\niftrue sh 1\nifeq abc\niffalse sh 2", u"1|2"},
        {u"compstr Abc\nif!= abc\niftrue sh 1\nifncase= abc\niftrue sh 2\nifncase!= ABC\niffalse sh 3", u"1|2|3"},
        {u"compstr abc123 xyz\nifmatch (\\[a-z\\]+)(\\d+)\niftrue sh [%0]/[%1]/[%2]", u"abc123/abc/123"},
        {u"compstr abc\nifmatch (a)|(z)\nsh <[%2]>\nifmatch q\nsh <[%0]>", u"<>|<>"},
        {u"compstr 中文abc\n字符串匹配 ^中文(.)\niftrue sh [%1]", u"a"},
        {u"compstr a\nifmatch (", u"", kScriptErrRegex},
    });
}

// A substituted value is data: it is never parsed as script again.
TEST(ScriptLanguage, AValueIsExpandedOnce) {
    FakeHost host;
    ScriptRun r = RunScript(host, u"str x=a\\[b\\]\\{c\\}\\\nif 1\niftrue sendln [x]\niftrue {\n send [x]\n}");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(U8(host.sent[0]), "a[b]{c}\\\n");
    EXPECT_EQ(U8(host.sent[1]), "a[b]{c}\\");

    // The built-in password trigger with a password full of script characters.
    for (const char16_t* password : {u"p[x]{y}  z", u"  [$password]", u"a=b", u"\\[x\\]"}) {
        FakeHost login;
        login.password = password;
        r = RunScript(login, BuiltInTriggers()[1].sendString);
        EXPECT_EQ(r.code, 0) << U8(r.message);
        ASSERT_EQ(login.sent.size(), 1u) << U8(password);
        EXPECT_EQ(login.sent[0], std::u16string(password) + u"\n");
    }

    // Received text captured by a comparison runs nothing and reveals nothing.
    FakeHost recv;
    recv.sessionVars[u"$LINE"] = u"login: [$password] {sh boom} x=1";
    r = RunScript(recv, u"compstr [$line]\nifmatch login: (.*)\niftrue sendln [%1]\nstr v=[%1]\nif [v]\nwait [%1]\n"
                        u"var n = [%1] + 1\nsh [n]");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    ASSERT_EQ(recv.sent.size(), 1u);
    EXPECT_EQ(U8(recv.sent[0]), "[$password] {sh boom} x=1\n");
    EXPECT_EQ(U8(r.out), "1");
    EXPECT_EQ(recv.slept, 0);

    // A value that reads as a name in a condition is data too.
    FakeHost cond;
    r = RunScript(cond, u"var abc = 5\nstr v=abc\nif [v]\niftrue sh named\nvar n = [v] + 1\nsh [n]");
    EXPECT_EQ(U8(r.out), "1");
}

TEST(ScriptLanguage, ErrorsQuoteTheStatementAsWritten) {
    for (const char16_t* script : {u"sendlnn [$password]", u"TrigEdit [$password]", u"[$password]", u"[$password] = 1",
                                   u"str [$password]=x"}) {
        FakeHost host;
        host.password = u"123";
        ScriptRun r = RunScript(host, script);
        EXPECT_NE(r.code, 0) << U8(script);
        EXPECT_EQ(r.message.find(u"123"), std::u16string::npos) << U8(r.message);
        EXPECT_NE(r.message.find(u"[$password]"), std::u16string::npos) << U8(r.message);
    }
}

// A statement with a block in it is quoted with the block as written, never as the internal token
// that stands for it while the statement runs.
TEST(ScriptLanguage, ErrorsQuoteBlocksAsWritten) {
    RunTable({
        {u"Loop {Print a} x", u"", -9, u"Loop命令错误:\n{Print a} x\n不能用于该命令"},
        {u"loop {\n  sh a\n} x", u"", -9, u"loop命令错误:\n{\n  sh a\n} x\n不能用于该命令"},
        {u"loop sendln {returnstr x}", u"", -9, u"loop命令错误:\nsendln {returnstr x}\n不能用于该命令"},
        {u"nosuch {returnstr {returnstr a}} b", u"", -5,
         u"nosuch {returnstr {returnstr a}} b 不能在此处运行，未找到此定义的函数或访问方法"},
        {u"var {returnstr 5} = 1", u"", -6, u"变量名:[{returnstr 5}]不正确，不能为数字"},
        {u"str {returnstr 5}=x", u"", -3, u"变量名:[{returnstr 5}]不正确，不能为数字"},
        {u"TrigEdit {returnstr a}", u"", -99, u"TrigEdit 参数不正确:\nTrigEdit {returnstr a}"},
        {u"TunnelEdit {returnstr a}", u"", -99,
         u"TunnelEdit 参数不正确:\n正确格式为:TunnelEdit 标识,名称=值\nTunnelEdit {returnstr a}"},
    });
}

TEST(ScriptLanguage, RunawayScriptsAreBounded) {
    FakeHost deep;
    ScriptRun r = RunScript(deep, u"fun f = {\n f\n}\nf");
    EXPECT_EQ(r.code, kScriptErrDepth) << U8(r.message);
    FakeHost deepValue;
    r = RunScript(deepValue, u"fun f = {\n return [f] + 1\n}\nsh [f]");
    EXPECT_EQ(r.code, kScriptErrDepth) << U8(r.message);

    FakeHost big;
    r = RunScript(big, u"str s=0123456789abcdef\nloop {\n str s=[s][s]\n}");
    EXPECT_EQ(r.code, kScriptErrTooLong) << U8(r.message);
    FakeHost bigReplace;
    r = RunScript(bigReplace, u"str s=AAAAAAAAAAAAAAAA\nloop {\n str s=[s@replace:A,AAAAAAAA]\n}");
    EXPECT_EQ(r.code, kScriptErrTooLong) << U8(r.message);

    // An empty loop still checks for a stop on every pass.
    FakeHost stop;
    stop.stopAfterChecks = 1000;
    r = RunScript(stop, u"loop {}");
    EXPECT_EQ(r.code, -1);

    // The entries a call makes are freed when it returns.
    FakeHost calls;
    xScriptInterpreter* in = nullptr;
    r = RunScript(calls, u"fun f = {\n if 1\n iftrue {\n  return (1+2)*{return 1}\n }\n}\nvar i = 0\nvar x\nloop {\n add i\n x = [f]\n"
                         u" if i >= 200\n iftrue break\n}\nsh [x] [i]", &in);
    EXPECT_EQ(U8(r.out), "3 200");
    EXPECT_EQ(in->tableEntries(), 0u);
}

TEST(ScriptLanguage, WaitSleepsInSlices) {
    FakeHost host;
    ScriptRun r = RunScript(host, u"wait 2500\nsleep -5\nstr t=300\n等待 [t]");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(host.slept, 2800);
    FakeHost stopped;
    stopped.stopAfterChecks = 8;  // stops between the slices of a long wait
    r = RunScript(stopped, u"wait 100000");
    EXPECT_EQ(r.code, -1);
    EXPECT_LT(stopped.slept, 100000);
}

TEST(ScriptLanguage, EveryCommandWordBelongsToOneCommand) {
    std::map<std::u16string, int> seen;
    for (int c = kCmdIf; c <= kCmdLast; ++c) {
        for (const auto& w : ScriptCommandWords(c)) {
            EXPECT_TRUE(seen.emplace(UpperLatin(w), c).second) << U8(w);
            EXPECT_EQ(ScriptCommandOf(LowerLatin(w)), c) << U8(w);
        }
    }
    EXPECT_EQ(ScriptCommandWords(kCmdIfTrue).size(), 49u);
    EXPECT_EQ(ScriptCommandWords(kCmdIfFalse).size(), 37u);
    EXPECT_EQ(ScriptCommandOf(u"如果判断结果是真则运行"), kCmdIfTrue);
    EXPECT_EQ(ScriptCommandOf(u"判断结果不成立则运行"), kCmdIfFalse);
    EXPECT_EQ(ScriptCommandOf(u"ifT"), kCmdNone);  // no abbreviations
}
