// The regular-expression engine: ECMAScript reading, code page 936 text, limits.
#include "base/regex.h"

#include <gtest/gtest.h>

#include "base/codepage.h"
#include "base/text.h"

namespace {
bool Finds(const char* pattern, const std::string& subject, unsigned flags = xRegex::None) {
    auto re = xRegex::Compile(std::string_view(pattern), flags);
    EXPECT_TRUE(re.has_value()) << pattern;
    return re && re->Search(subject);
}
}  // namespace

TEST(Regex, ReadsPatternsAsEcmaScriptDoes) {
    struct Case {
        const char* pattern;
        std::string subject;
        bool found;
        unsigned flags;
    } cases[] = {
        {"\\u0041", "A", true, 0},               // \u escapes
        {"[]", "anything", false, 0},            // an empty class matches nothing
        {"a[^]b", "a\nb", true, 0},              // [^] matches any character
        {"(a)?\\1b", "b", true, 0},              // an unset group matches empty
        {"x$", "x\n", false, 0},                 // "$" only at the very end ...
        {"x$", "x\ny", false, 0},
        {"^y", "x\ny", true, xRegex::Multiline}, // ... unless multi-line
        {"x$", "x\ny", true, xRegex::Multiline},
        {"a.b", "a\rb", false, 0},               // "." stops at CR as well as LF
        {"a\\vb", "a\x0b" "b", true, 0},
        {"LOGIN", "login:", true, xRegex::IgnoreCase},
        {"\\S*[Pp]assword:\\s*$", "root@host's password: ", true, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Finds(c.pattern, c.subject, c.flags), c.found) << c.pattern;
}

TEST(Regex, CapturesIncludeUnsetGroupsAsEmpty) {
    auto re = xRegex::Compile(std::string_view("^(a)?(b)(c)?$"));
    ASSERT_TRUE(re);
    std::vector<std::string> g;
    ASSERT_TRUE(re->Search(std::string_view("b"), &g));
    EXPECT_EQ(g, (std::vector<std::string>{"b", "", "b", ""}));
    EXPECT_TRUE(re->FullMatch(std::string_view("abc")));
    EXPECT_FALSE(re->FullMatch(std::string_view("abcd")));
}

TEST(Regex, WorksOnCodePage936Text) {
    auto re = xRegex::Compile(std::u16string_view(u"^会话配置/触发器/列表/([^ /]+)/([^ /]+)$"));
    ASSERT_TRUE(re);
    std::vector<std::u16string> g;
    ASSERT_TRUE(re->Search(std::u16string_view(u"会话配置/触发器/列表/登录一/描述"), &g));
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[1], u"登录一");
    EXPECT_EQ(g[2], u"描述");
}

TEST(Regex, BadPatternsReportInsteadOfThrowing) {
    std::string error;
    EXPECT_FALSE(xRegex::Compile(std::string_view("(unclosed"), 0, &error));
    EXPECT_NE(error.find("offset"), std::string::npos);
    EXPECT_FALSE(xRegex::Compile(std::string_view("a{2,1}")));
}

TEST(Regex, LongLinesAndCatastrophicPatternsEndInNoMatch) {
    // Lines far longer than a screen line match normally ...
    std::string line(200'000, 'a');
    EXPECT_TRUE(Finds("(a|b)*$", line));
    EXPECT_TRUE(Finds("^(?:a)+$", line));
    // ... and a line of megabytes never exhausts the stack: at worst the limit says no match.
    std::string huge(4'000'000, 'a');
    (void)Finds("^(a|b)*$", huge);
    EXPECT_TRUE(Finds("a$", huge));
    // Exponential backtracking stops at the limit and counts as no match.
    std::string hostile(40, 'a');
    hostile += "!";
    EXPECT_FALSE(Finds("^(a+)+$", hostile));
}

// The text every match must hold: read from the top level of the pattern only, never claiming a
// byte that a match may lack (an optional atom, a class, an escape's argument, a GBK trail byte
// under a quantifier, which this byte-wise engine applies to that byte alone).
TEST(Regex, RequiredTextIsInEveryMatch) {
    struct Case {
        std::string pattern;
        std::string required;
        std::string matching;  // a subject that matches ("" for none)
    } cases[] = {
        {"--More--", "--More--", "x --More-- y"},
        {"^error 12\\b", "error 12", "error 12 here"},
        {"fail(ed|ure) #7", "fail", "failure #7"},
        {"--More-- \\(8%\\)", "--More-- (8%)", "--More-- (8%)"},
        {"[Pp]assword for host9:\\s*$", "assword for host9:", "Password for host9: "},
        {"colou?r", "colo", "color"},
        {"ab*c", "a", "ac"},
        {"x{0,2}yz", "yz", "yz"},
        {"ab{2}cd", "ab", "abbcd"},
        {"[[:digit:]]]x", "]x", "5]x"},
        {"\\cAbc", "bc", "\x01" "bc"},
        {"\\d+ items", " items", "3 items"},
        {"a\\.b\\*", "a.b*", "a.b*"},
        {ToGbk(u"中文?字"), ToGbk(u"中").append(1, ToGbk(u"文")[0]), ToGbk(u"中文字")},
        {"a|bcd", "", "a"},
        {"(?i)login", "", "LOGIN"},
        {"(*CR)abc", "", "abc"},
        {"\\Qa|b\\E", "", "a|b"},
        {"x.y", "x", "x-y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(xRegex::RequiredText(c.pattern), c.required);
        auto re = xRegex::Compile(std::string_view(c.pattern));
        ASSERT_TRUE(re);
        ASSERT_TRUE(re->Search(std::string_view(c.matching)));
        EXPECT_NE(c.matching.find(c.required), std::string::npos);
    }
}

// Compiled to machine code, a pattern finds what the interpreter finds, from any start.
TEST(Regex, MachineCodeFindsWhatTheInterpreterFinds) {
    const char* patterns[] = {"--More--", "^ab", "b$", "(x)\\1", "(?:alarm \\d+:)|(?:fail(ed|ure))"};
    const std::string subject = "ab xx alarm 12: failed --More-- b";
    for (const char* p : patterns) {
        auto plain = xRegex::Compile(std::string_view(p));
        auto jit = xRegex::Compile(std::string_view(p), xRegex::Jit);
        ASSERT_TRUE(plain && jit) << p;
        for (std::size_t start = 0; start <= subject.size(); ++start) {
            std::size_t a = 0, b = 0;
            const bool x = plain->SearchFrom(subject, start, &a), y = jit->SearchFrom(subject, start, &b);
            EXPECT_EQ(x, y) << p << " from " << start;
            if (x && y) {
                EXPECT_EQ(a, b) << p << " from " << start;
            }
        }
    }
}
