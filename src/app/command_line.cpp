// The program's command line: "地址 -参数 参数内容 ...", read one character at a time.
//
// Rules the reader keeps (the help text states the ones a user notices):
// - a switch is "-" or "/" at the start of a word, followed by one letter (any case); inside a
//   word both are ordinary characters, so "a-b" stays one word;
// - the value follows the letter directly or after blanks, and runs until the next switch; each
//   blank run inside a value becomes one blank, so a value followed by another switch keeps one
//   trailing blank, and a value typed after a blank starts with one;
// - repeated switches of one letter append to the same field; text before any switch is the
//   address;
// - an unknown letter is reported but reading goes on (a later error replaces the message);
//   "-" with nothing after it and -h / -? end the reading.
#include "app/command_line.h"

#include <algorithm>

#include "base/text.h"

namespace {

constexpr std::u16string_view kAddressSeparators = u" ,，:：";

bool IsLeadingSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

}  // namespace

const std::u16string& CommandLineHelpText() {
    static const std::u16string text =
        u"\n命令格式：Taliko 地址 -参数 参数内容 \n"
        u"参数字母不区分大小写，紧跟在 - 之后，中间不需要空格；各参数之间必须用空格分开\n"
        u"-a 地址：要连接的设备地址，地址中的中文句号“。”按“.”处理；"
        u"地址后可跟端口，地址与端口之间用空格、逗号（,，）或冒号（:：）分开\n"
        u"不使用 -a 时，地址必须是第一个参数\n"
        u"-t 协议：SSH 或 TELNET\n"
        u"-u 用户名：用户名前后的空格将被忽略\n"
        u"-p 密码：密码原样使用；参数内容到下一个参数前的空格为止，-p 可以放在任何位置\n"
        u"同一参数出现多次时，各次的参数内容依次连接在一起，中间以一个空格分开\n"
        u"示例：\n"
        u"Taliko 192.168.10.8 22 -u operator -pTk2024!\n"
        u"Taliko -a192.168.10.8 22 -u operator -pTk2024!\n"
        u"Taliko 192.168.10.8 22 -pTk2024! -u operator\n"
        u"（三例的密码都是“Tk2024!”）";
    return text;
}

xQuickConnectRequest ParseCommandLine(std::u16string_view commandLine) {
    size_t start = 0;
    while (start < commandLine.size() && IsLeadingSpace(commandLine[start])) ++start;

    xQuickConnectRequest request;
    request.commandLine = std::u16string(commandLine.substr(start));
    const std::u16string& line = request.commandLine;

    // A value runs from its first character to its last one: the blanks after a switch letter and
    // those before the next switch are not part of it (a password followed by "-u name" would
    // otherwise fail the login). Blanks inside a value become one blank, and the values of a
    // field given more than once are joined by one blank. Only a blank at the very end of the line
    // stays, so a password ending in a blank can still be given last.
    bool afterSeparator = true;
    std::u16string* target = nullptr;
    bool valueStarted = false;  // the current value has a character
    bool pendingBlank = false;  // a blank inside the current value, kept if the value goes on

    for (size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        if (c == u' ' || c == u'\t') {
            if (afterSeparator) continue;
            afterSeparator = true;
            if (target && valueStarted) pendingBlank = true;
            continue;
        }
        if ((c != u'-' && c != u'/') || !afterSeparator) {
            afterSeparator = false;
            if (!target) target = &request.address;
            if (pendingBlank || (!valueStarted && !target->empty())) target->push_back(u' ');
            pendingBlank = false;
            valueStarted = true;
            target->push_back(c);
            continue;
        }

        // A switch at the start of a word.
        afterSeparator = false;
        target = nullptr;
        valueStarted = false;
        pendingBlank = false;
        if (i + 1 >= line.size()) {
            request.errorOrHelp = true;
            request.message = line + u"\n最后一个 - 后面未跟随参数" + CommandLineHelpText();
            break;
        }
        const char16_t letter = line[++i];
        switch (letter) {
        case u'a': case u'A': target = &request.address; break;
        case u't': case u'T': target = &request.protocol; break;
        case u'u': case u'U': target = &request.userName; break;
        case u'p': case u'P': target = &request.password; break;
        case u'k': case u'K':
            request.fillOnly = true;
            afterSeparator = true;
            break;
        case u'h': case u'H': case u'?':
            request.errorOrHelp = true;
            request.message = line + CommandLineHelpText();
            return request;
        default:
            request.errorOrHelp = true;
            request.message = line + u"\n-" + letter + u" 无法识别" + CommandLineHelpText();
            break;
        }
    }
    if (target && pendingBlank) target->push_back(u' ');
    return request;
}

xCommandLineDecision DecideCommandLine(const xQuickConnectRequest& request) {
    xCommandLineDecision decision;
    if (request.errorOrHelp) {
        decision.action = xCommandLineDecision::ShowMessage;
        decision.message = request.message;
        return decision;
    }
    if (request.address.empty()) return decision;

    decision.action = xCommandLineDecision::FillBar;
    decision.address = request.address;

    // Without -t the port decides: exactly "22" after the first separator means SSH. The address
    // is trimmed first, the way the quick connection splits it, so the blank a value gets before
    // the next switch ("host -u ...") or after "-a" ("-a host 22") never counts as the separator.
    const std::u16string protocol = Trim(UpperLatin(request.protocol));
    if (protocol.empty()) {
        const std::u16string address = Trim(request.address);
        const size_t at = address.find_first_of(kAddressSeparators);
        const bool ssh = at != std::u16string::npos &&
                         Trim(std::u16string_view(address).substr(at + 1)) == u"22";
        decision.protocol = ssh ? u"SSH" : u"TELNET";
    } else {
        decision.protocol = protocol == u"SSH" ? u"SSH" : u"TELNET";
    }

    decision.userName = Trim(request.userName);
    decision.password = request.password;
    decision.connect = !request.fillOnly;
    return decision;
}

xHostPort SplitQuickAddress(std::u16string_view address, std::u16string_view protocol) {
    const std::u16string text = Trim(ReplaceAll(address, u"。", u"."));
    xHostPort result;
    const size_t at = text.find_first_of(kAddressSeparators);
    if (at == std::u16string::npos) {
        result.host = text;
    } else {
        const std::u16string_view view(text);
        result.host = Trim(view.substr(0, at));
        result.port = Trim(view.substr(at + 1));
    }
    if (result.port.empty()) result.port = protocol == u"TELNET" ? u"23" : u"22";
    return result;
}

// ---- links

namespace {

constexpr std::u16string_view kSsh = u"ssh://", kTelnet = u"telnet://";

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && UpperLatin(text.substr(0, prefix.size())) == UpperLatin(prefix);
}

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "%XX" escapes decoded as UTF-8 bytes; false on a broken escape or a control character.
bool PercentDecode(std::u16string_view text, std::u16string& out) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'%') {
            if (i + 2 >= text.size()) return false;
            const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            bytes.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            bytes += U8(std::u16string_view(&text[i], 1));
        }
    }
    out = U16(bytes);
    return std::none_of(out.begin(), out.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

bool IsHostName(std::u16string_view host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
               c == u'-' || c == u'_';
    });
}

}  // namespace

bool IsConnectionUrl(std::u16string_view text) { return StartsWithNoCase(text, kSsh) || StartsWithNoCase(text, kTelnet); }

xQuickConnectRequest ParseConnectionUrl(std::u16string_view url) {
    xQuickConnectRequest request;
    request.commandLine = std::u16string(url);
    auto refuse = [&] {
        request = {};
        request.commandLine = std::u16string(url);
        request.errorOrHelp = true;
        request.message = u"无法识别的链接：" + std::u16string(url) +
                          u"\n链接的格式为 ssh://用户名@地址:端口 或 telnet://地址:端口（用户名和端口可以省略）";
        return request;
    };
    const bool ssh = StartsWithNoCase(url, kSsh);
    if (!ssh && !StartsWithNoCase(url, kTelnet)) return refuse();
    std::u16string_view rest = url.substr(ssh ? kSsh.size() : kTelnet.size());
    if (!rest.empty() && rest.back() == u'/') rest.remove_suffix(1);
    if (rest.find_first_of(u"/?#") != std::u16string_view::npos) return refuse();

    const std::size_t at = rest.rfind(u'@');
    if (at != std::u16string_view::npos) {
        std::u16string_view user = rest.substr(0, at);
        // "user;fingerprint=..." parameters and "user:password" are left out.
        user = user.substr(0, std::min(user.find(u';'), user.find(u':')));
        if (!PercentDecode(user, request.userName)) return refuse();
        rest = rest.substr(at + 1);
    }
    std::u16string_view host = rest, port;
    const std::size_t colon = rest.find(u':');
    if (colon != std::u16string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (!IsHostName(host)) return refuse();
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
            return refuse();
        }
        const long long value = ParseDecimal(port);
        if (value < 1 || value > 65535) return refuse();
    }
    request.protocol = ssh ? u"SSH" : u"TELNET";
    request.address = std::u16string(host) + u" " + (port.empty() ? std::u16string(ssh ? u"22" : u"23") : ToDecimal(ParseDecimal(port)));
    return request;
}
