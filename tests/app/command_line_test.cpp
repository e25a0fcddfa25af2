// The command line reader, what applying its request does, and the quick-connect address split.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "base/text.h"

namespace {

// Fields compared as UTF-8 so a failure prints readable text.
struct ParseCase {
    const char* line;
    const char* address;
    const char* protocol;
    const char* userName;
    const char* password;
    bool fillOnly;
};

TEST(ParseCommandLine, CollectsValuesWordByWord) {
    const ParseCase cases[] = {
        // The address comes first without -a; a value ends at the blank before the next switch and
        // starts after the blanks that follow its letter.
        {"192.168.1.1 22 -u name", "192.168.1.1 22", "", "name", "", false},
        {"-a192.168.1.1:2323 -t telnet", "192.168.1.1:2323", "telnet", "", "", false},
        {"host 22 -t ssh -u user -p pw", "host 22", "ssh", "user", "pw", false},
        {"host -p secret", "host", "", "", "secret", false},
        {"host -psecret", "host", "", "", "secret", false},
        // A password followed by another switch is the password as typed, however many blanks follow.
        {"host -psecret   -uroot", "host", "", "root", "secret", false},
        {"host -psecret\t -uroot", "host", "", "root", "secret", false},
        // "/" works like "-", letters in any case.
        {"host /Uroot /pPW", "host", "", "root", "PW", false},
        {"HOST -Aalias -T SSH", "HOST alias", "SSH", "", "", false},
        // Inside a word "-" and "/" are ordinary characters.
        {"a-b/c -uad-min", "a-b/c", "", "ad-min", "", false},
        // Runs of blanks and tabs inside a value become one blank.
        {"host \t  23", "host 23", "", "", "", false},
        {"host -p two  words -uroot", "host", "", "root", "two words", false},
        // Repeated switches append to the same field, one blank between their values.
        {"-ahost -uad -umin -a:23", "host :23", "", "ad min", "", false},
        // Everything after -t belongs to the protocol until the next switch.
        {"-t ssh2 10.0.0.1", "", "ssh2 10.0.0.1", "", "", false},
        // -k takes no value: what follows it is a new word, the address when nothing else is open.
        {"-k host", "host", "", "", "", true},
        {"-khost", "host", "", "", "", true},
        {"host -K -uroot", "host", "", "root", "", true},
        {"-uroot -k host", "host", "", "root", "", true},
        // ...and a switch may follow it without a blank.
        {"host -k-uroot", "host", "", "root", "", true},
        // A blank at the very end of the line stays with the last value.
        {"host -upw ", "host", "", "pw ", "", false},
        {"", "", "", "", "", false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        const xQuickConnectRequest r = ParseCommandLine(U16(c.line));
        EXPECT_FALSE(r.errorOrHelp);
        EXPECT_EQ(U8(r.message), "");
        EXPECT_EQ(U8(r.address), c.address);
        EXPECT_EQ(U8(r.protocol), c.protocol);
        EXPECT_EQ(U8(r.userName), c.userName);
        EXPECT_EQ(U8(r.password), c.password);
        EXPECT_EQ(r.fillOnly, c.fillOnly);
    }
}

TEST(ParseCommandLine, KeepsTheLineWithoutLeadingWhiteSpace) {
    const xQuickConnectRequest r = ParseCommandLine(u" \t\r\n host -uroot  ");
    EXPECT_EQ(U8(r.commandLine), "host -uroot  ");
    EXPECT_EQ(U8(r.address), "host");
    EXPECT_EQ(U8(r.userName), "root ");
}

struct MessageCase {
    const char* line;
    const char* messageBeforeHelp;  // the message is this followed by the help text
    const char* address;
    const char* userName;
};

TEST(ParseCommandLine, ErrorsAndHelpComposeTheMessage) {
    const MessageCase cases[] = {
        {"host -x", "host -x\n-x 无法识别", "host", ""},
        {"host -X", "host -X\n-X 无法识别", "host", ""},
        {"host /x", "host /x\n-x 无法识别", "host", ""},
        // A blank right after "-" is an unknown letter; the switch that follows is then inside a word.
        {"host - -uroot", "host - -uroot\n-  无法识别", "host -uroot", ""},
        // An unknown letter does not stop the reading; a later error replaces the message. The
        // characters after the unknown letter are read like any word.
        {"host -x -y -uroot", "host -x -y -uroot\n-y 无法识别", "host", "root"},
        {"host -xyz", "host -xyz\n-x 无法识别", "host yz", ""},
        // "-" or "/" as the last character.
        {"host -", "host -\n最后一个 - 后面未跟随参数", "host", ""},
        {"host -x /", "host -x /\n最后一个 - 后面未跟随参数", "host", ""},
        {"  host -uroot -", "host -uroot -\n最后一个 - 后面未跟随参数", "host", "root"},
        // Help ends the reading, after an error as well.
        {"-h", "-h", "", ""},
        {"/?", "/?", "", ""},
        {"host -H -uroot", "host -H -uroot", "host", ""},
        {"host -x -? -uroot", "host -x -? -uroot", "host", ""},
        {"  host -h", "host -h", "host", ""},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.line);
        const xQuickConnectRequest r = ParseCommandLine(U16(c.line));
        EXPECT_TRUE(r.errorOrHelp);
        EXPECT_EQ(U8(r.message), std::string(c.messageBeforeHelp) + U8(CommandLineHelpText()));
        EXPECT_EQ(U8(r.address), c.address);
        EXPECT_EQ(U8(r.userName), c.userName);
    }
}

struct DecisionCase {
    const char* line;
    xCommandLineDecision::Action action;
    const char* protocol;
    const char* userName;
    const char* password;
    bool connect;
};

TEST(DecideCommandLine, FillsTheBarWithTheProtocolTheAddressImplies) {
    using A = xCommandLineDecision;
    const DecisionCase cases[] = {
        // No -t: exactly port 22 after the first separator selects SSH.
        {"192.168.1.1 22 -u name", A::FillBar, "SSH", "name", "", true},
        {"host:22", A::FillBar, "SSH", "", "", true},
        {"host：22", A::FillBar, "SSH", "", "", true},
        {"host，22", A::FillBar, "SSH", "", "", true},
        {"host, 22 -k", A::FillBar, "SSH", "", "", false},
        {"host:2222", A::FillBar, "TELNET", "", "", true},
        {"host 22 33", A::FillBar, "TELNET", "", "", true},
        {"host", A::FillBar, "TELNET", "", "", true},
        // The blank a value gets before the next switch is not a separator with an empty port...
        {"host -u name", A::FillBar, "TELNET", "name", "", true},
        // ...nor is the blank after "-a" one in front of the host.
        {"-a host 22 -u name", A::FillBar, "SSH", "name", "", true},
        // A given protocol decides on its own: only "SSH" (any case, blanks ignored) selects SSH.
        {"-a192.168.1.1:2323 -t telnet", A::FillBar, "TELNET", "", "", true},
        {"10.0.0.1 -t ssh2", A::FillBar, "TELNET", "", "", true},
        {"10.0.0.1 22 -t ssh2", A::FillBar, "TELNET", "", "", true},
        {"10.0.0.1 22 -t foo", A::FillBar, "TELNET", "", "", true},
        {"10.0.0.1 23 -t  sSh  -u x", A::FillBar, "SSH", "x", "", true},
        // The user name is trimmed; the password is the value as typed, without the blanks around it.
        {"host -p pw -u  me ", A::FillBar, "TELNET", "me", "pw", true},
        {"host 22 -t ssh -u me -p pw", A::FillBar, "SSH", "me", "pw", true},
        {"-k host -upi", A::FillBar, "TELNET", "pi", "", false},
        // Nothing to connect to.
        {"", A::Nothing, "", "", "", false},
        {"-u name -p pw", A::Nothing, "", "", "", false},
        {"-t ssh2 10.0.0.1", A::Nothing, "", "", "", false},  // the address went into the protocol
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.line);
        const xQuickConnectRequest r = ParseCommandLine(U16(c.line));
        const xCommandLineDecision d = DecideCommandLine(r);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(U8(d.protocol), c.protocol);
        EXPECT_EQ(U8(d.userName), c.userName);
        EXPECT_EQ(U8(d.password), c.password);
        EXPECT_EQ(d.connect, c.connect);
        EXPECT_EQ(U8(d.message), "");
        // The bar gets the address exactly as collected.
        EXPECT_EQ(d.address, c.action == A::FillBar ? r.address : u"");
    }
}

TEST(DecideCommandLine, ShowsTheMessageAndNothingElse) {
    for (const char* line : {"host -x -uroot", "host -", "host 22 -uroot -h"}) {
        SCOPED_TRACE(line);
        const xQuickConnectRequest r = ParseCommandLine(U16(line));
        const xCommandLineDecision d = DecideCommandLine(r);
        EXPECT_EQ(d.action, xCommandLineDecision::ShowMessage);
        EXPECT_EQ(d.message, r.message);
        EXPECT_FALSE(d.connect);
        EXPECT_EQ(U8(d.address), "");
        EXPECT_EQ(U8(d.userName), "");
    }
}

// A request whose flag is set shows its message even when everything else is filled in.
TEST(DecideCommandLine, FlagWinsOverAFilledRequest) {
    xQuickConnectRequest r;
    r.errorOrHelp = true;
    r.message = u"消息";
    r.address = u"host:22";
    r.userName = u"root";
    const xCommandLineDecision d = DecideCommandLine(r);
    EXPECT_EQ(d.action, xCommandLineDecision::ShowMessage);
    EXPECT_EQ(U8(d.message), "消息");
    EXPECT_FALSE(d.connect);
}

struct SplitCase {
    const char* address;
    const char* protocol;
    const char* host;
    const char* port;
};

TEST(SplitQuickAddress, SplitsAtTheFirstSeparator) {
    const SplitCase cases[] = {
        {"192.168.1.1 22 ", "SSH", "192.168.1.1", "22"},
        {"192.168.1.1:2323 ", "TELNET", "192.168.1.1", "2323"},
        {"host：2323", "SSH", "host", "2323"},
        {"host，2323", "SSH", "host", "2323"},
        {"host,2323", "SSH", "host", "2323"},
        {"  host  :  2323  ", "SSH", "host", ":  2323"},  // the first blank already splits
        {"host:22:33", "SSH", "host", "22:33"},
        // The Chinese full stop reads as a dot, in the host and in the port.
        {"192。168。1。1：8023", "TELNET", "192.168.1.1", "8023"},
        {"host:80。1", "SSH", "host", "80.1"},
        // A missing port depends on the protocol: 23 for TELNET only.
        {"host", "TELNET", "host", "23"},
        {"host", "SSH", "host", "22"},
        {"host", "SSH2", "host", "22"},
        {"host", "Serial", "host", "22"},
        {"host, ", "TELNET", "host", "23"},
        {"host：", "SSH", "host", "22"},
        {" host\t", "TELNET", "host", "23"},
        // Nothing before the separator leaves the host empty (the connection then asks for one).
        {":2323", "SSH", "", "2323"},
        {"", "TELNET", "", "23"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " / " + c.protocol);
        const xHostPort hp = SplitQuickAddress(U16(c.address), U16(c.protocol));
        EXPECT_EQ(U8(hp.host), c.host);
        EXPECT_EQ(U8(hp.port), c.port);
    }
}

// The command-line address travels through the bar into the split: the port a request implies
// and the protocol chosen for it agree.
TEST(SplitQuickAddress, AgreesWithTheCommandLineDecision) {
    const struct {
        const char* line;
        const char* host;
        const char* port;
    } cases[] = {
        {"192.168.1.1 22 -u name", "192.168.1.1", "22"},
        {"-a192.168.1.1:2323 -t telnet", "192.168.1.1", "2323"},
        {"-a host 22 -u name", "host", "22"},
        {"host -u name", "host", "23"},
        {"10.0.0.1 -t ssh", "10.0.0.1", "22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const xCommandLineDecision d = DecideCommandLine(ParseCommandLine(U16(c.line)));
        ASSERT_EQ(d.action, xCommandLineDecision::FillBar);
        const xHostPort hp = SplitQuickAddress(d.address, d.protocol);
        EXPECT_EQ(U8(hp.host), c.host);
        EXPECT_EQ(U8(hp.port), c.port);
    }
}

TEST(CommandLineHelpText, StartsWithTheFormatLine) {
    const std::string help = U8(CommandLineHelpText());
    EXPECT_EQ(help.rfind("\n命令格式：Taliko 地址 -参数 参数内容 \n", 0), 0u);
}

// The three examples at the end of the help text do what the help says they do.
TEST(CommandLineHelpText, ExamplesParseAsDescribed) {
    std::vector<std::string> examples;
    std::istringstream in(U8(CommandLineHelpText()));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Taliko ", 0) == 0) examples.push_back(line.substr(7));
    }
    ASSERT_EQ(examples.size(), 3u);
    EXPECT_NE(examples[1].find("-a"), std::string::npos);
    EXPECT_LT(examples[2].find("-p"), examples[2].find("-u"));

    xCommandLineDecision d[3];
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(examples[i]);
        d[i] = DecideCommandLine(ParseCommandLine(U16(examples[i])));
        ASSERT_EQ(d[i].action, xCommandLineDecision::FillBar);
        EXPECT_TRUE(d[i].connect);
        EXPECT_FALSE(d[i].userName.empty());
        EXPECT_EQ(d[i].userName, d[0].userName);
        EXPECT_EQ(d[i].protocol, d[0].protocol);
        const xHostPort hp = SplitQuickAddress(d[i].address, d[i].protocol);
        const xHostPort first = SplitQuickAddress(d[0].address, d[0].protocol);
        EXPECT_EQ(hp.host, first.host);
        EXPECT_EQ(hp.port, first.port);
    }
    // All three carry the password exactly, wherever -p stands, and the remark after them names it.
    EXPECT_FALSE(d[0].password.empty());
    EXPECT_EQ(d[1].password, d[0].password);
    EXPECT_EQ(d[2].password, d[0].password);
    EXPECT_NE(CommandLineHelpText().find(u"“" + d[2].password + u"”"), std::u16string::npos);
}

}  // namespace

namespace {

struct UrlCase {
    const char* url;
    const char* protocol;  // nullptr: refused with the message
    const char* address;
    const char* userName;
};

}  // namespace

TEST(ParseConnectionUrl, MapsLinksToQuickConnections) {
    const UrlCase cases[] = {
        {"ssh://admin@10.1.2.3:2222", "SSH", "10.1.2.3 2222", "admin"},
        {"ssh://10.1.2.3", "SSH", "10.1.2.3 22", ""},
        {"SSH://Switch-1.example.net/", "SSH", "Switch-1.example.net 22", ""},
        {"telnet://router:2323", "TELNET", "router 2323", ""},
        {"telnet://router", "TELNET", "router 23", ""},
        {"ssh://op%20erator@h:022", "SSH", "h 22", "op erator"},
        {"ssh://%E7%AE%A1%E7%90%86@h", "SSH", "h 22", "管理"},
        // The password of a link is never taken; the login asks.
        {"ssh://root:secret@h", "SSH", "h 22", "root"},
        {"ssh://a@b@h", "SSH", "h 22", "a@b"},
        // Refused: no host, odd host characters, ports out of range or not numbers, paths, escapes.
        {"ssh://", nullptr, "", ""},
        {"ssh://user@", nullptr, "", ""},
        {"ssh://h -pX", nullptr, "", ""},
        {"ssh://h:0", nullptr, "", ""},
        {"ssh://h:65536", nullptr, "", ""},
        {"ssh://h:22x", nullptr, "", ""},
        {"ssh://[::1]:22", nullptr, "", ""},
        {"ssh://h/path", nullptr, "", ""},
        {"ssh://a%0Ab@h", nullptr, "", ""},
        {"ssh://a%4@h", nullptr, "", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_TRUE(IsConnectionUrl(U16(c.url)));
        const xQuickConnectRequest r = ParseConnectionUrl(U16(c.url));
        if (!c.protocol) {
            EXPECT_TRUE(r.errorOrHelp);
            EXPECT_NE(r.message.find(u"无法识别的链接：" + U16(c.url)), std::u16string::npos);
            EXPECT_TRUE(r.address.empty());
            EXPECT_EQ(DecideCommandLine(r).action, xCommandLineDecision::ShowMessage);
            continue;
        }
        EXPECT_FALSE(r.errorOrHelp) << U8(r.message);
        EXPECT_EQ(U8(r.protocol), c.protocol);
        EXPECT_EQ(U8(r.address), c.address);
        EXPECT_EQ(U8(r.userName), c.userName);
        EXPECT_TRUE(r.password.empty());
        // The decision connects at once, and the bar splits the address back into host and port.
        const xCommandLineDecision d = DecideCommandLine(r);
        EXPECT_EQ(d.action, xCommandLineDecision::FillBar);
        EXPECT_TRUE(d.connect);
        EXPECT_EQ(U8(d.protocol), c.protocol);
        const xHostPort hp = SplitQuickAddress(d.address, d.protocol);
        EXPECT_EQ(U8(hp.host) + " " + U8(hp.port), c.address);
    }
    EXPECT_FALSE(IsConnectionUrl(u"192.168.1.1 22 -u admin"));
    EXPECT_FALSE(IsConnectionUrl(u"http://example.com"));
}
