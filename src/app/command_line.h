// The program's command line and the quick-connection request it turns into.
//
// ParseCommandLine reads "地址 -参数 参数内容 ..." into a request; DecideCommandLine works out what
// applying it to the main frame does (message, or fill the quick-connect bar and maybe connect),
// without touching any window, so the Qt main frame only carries the decision out.
// Pure functions; called on the user-interface thread at start-up.
#pragma once

#include <string>

struct xQuickConnectRequest {
    bool errorOrHelp = false;   // a message is to be shown and no connection made
    std::u16string message;
    std::u16string protocol;    // as typed after -t
    std::u16string commandLine; // the command line, leading white space removed
    std::u16string address;     // host, optionally followed by a port
    std::u16string userName;
    std::u16string password;
    bool fillOnly = false;      // -k: fill the quick-connect bar, do not connect
};

// The help text shown with -h, -? and with every command-line error.
const std::u16string& CommandLineHelpText();

xQuickConnectRequest ParseCommandLine(std::u16string_view commandLine);

// A link given as the program's only argument (the desktop opens ssh: and telnet: links with it):
// "ssh://[user@]host[:port][/]" or "telnet://[user@]host[:port][/]", the scheme in any case.
bool IsConnectionUrl(std::u16string_view text);
// The link as the request of a quick connection: protocol SSH or TELNET, address "host port" (the
// port of the link, else 22 or 23), the user name percent-decoded. A password in the link
// ("user:password@") is not taken: the login asks for it. A link that is not of this form (another
// scheme, a host with characters a host name cannot have, a port outside 1..65535, a path) makes a
// request that shows a message and connects to nothing.
xQuickConnectRequest ParseConnectionUrl(std::u16string_view url);

// What applying a request does.
struct xCommandLineDecision {
    enum Action { Nothing, ShowMessage, FillBar };
    Action action = Nothing;
    std::u16string message;    // ShowMessage
    std::u16string address;    // FillBar: text for the bar's address field (with any port)
    std::u16string protocol;   // FillBar: "SSH" or "TELNET"
    std::u16string userName;   // FillBar: trimmed; empty leaves the field as it is
    std::u16string password;   // FillBar: as given; empty leaves the field as it is
    bool connect = false;      // FillBar: start the quick connection from the bar
};
xCommandLineDecision DecideCommandLine(const xQuickConnectRequest& request);

// The bar's address field split the way a quick connection does: every "。" read as ".", trimmed,
// then split at the first of " ,，:：" into host and port (both trimmed). When the port is empty
// it becomes "23" for protocol "TELNET" and "22" otherwise.
struct xHostPort {
    std::u16string host;
    std::u16string port;
};
xHostPort SplitQuickAddress(std::u16string_view address, std::u16string_view protocol);
