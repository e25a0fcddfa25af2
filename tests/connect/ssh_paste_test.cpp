// Large pastes into SSH sessions whose remote does not read yet, on a busy machine, through the
// whole session window (headless) against OpenSSH's sshd on loopback.
//
// sshd answers each write to a pty with echo off (and line editing on) with an SSH_MSG_IGNORE as
// long as the write. When the remote starts reading after a pause, sshd writes up to about 64 KB at
// once, so those packets grow far beyond the 40,000 bytes libssh2 1.10 accepted: the session then
// died in the middle of the paste. The machine is kept busy so that sshd's writes grow large.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "connect/headless_session.h"
#include "settings/schema.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

// Lines of base64 (76 characters and a line feed) of random bytes, about `size` bytes in all.
std::string PasteText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size + 80);
    std::string raw(57, '\0');
    while (text.size() < size) {
        for (char& c : raw) c = static_cast<char>(random() & 0xFF);
        text += Base64Encode(raw);
        text += '\n';
    }
    return text;
}

std::string Sha256Of(const TempDir& dir, const std::string& name, const std::string& data) {
    const std::string path = dir.write(name, data);
    return RunCommand("sha256sum < " + path).substr(0, 64);
}

// One session: logs in, lets the remote shell turn echo off and wait 4 s before it reads, pastes
// `text` meanwhile, ends the remote `cat` and reads back the size and digest of what it wrote.
struct PasteRun {
    std::string text;
    std::string expectedSum;
    // Outcome.
    bool connected = false;
    bool finished = false;
    std::string size, sum;
    std::u16string document;
    std::vector<std::u16string> statuses;

    void run(int port) {
        ScriptedPrompter prompter;
        xHeadlessSession window(prompter);
        xSession& session = window.session();
        auto& s = session.settings();
        s.SetValue(u"会话配置/连接配置/协议", u"SSH");
        s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
        s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(port));
        s.SetValue(u"会话配置/连接配置/UserName", U16(SshServer::TestUser()));
        s.SetPassword(U16(SshServer::TestPassword()));
        session.Connect();
        window.run(30000, [&] { return session.isConnected() || !session.hasThread(); });
        connected = session.isConnected();
        if (!connected) {
            document = window.documentText();
            return;
        }
        // The paste goes out only once the shell has set the tty up: typed earlier, it may meet a
        // line editor that leaves carriage returns alone.
        session.sendText(u"stty -echo; echo READY_$((6*7)); sleep 4; F=$(mktemp); cat > $F; "
                         u"echo; echo SIZE_$(wc -c < $F)_END; echo SUM_$(sha256sum < $F | cut -c1-64)_END; rm -f $F",
                         true);
        const bool ready = window.run(30000, [&] {
            return !session.hasThread() || window.documentText().find(u"READY_42") != std::u16string::npos;
        });
        if (ready && session.hasThread()) {
            session.sendText(U16(text), false);
            session.sendText(u"\x04", false);  // end of the remote cat's input
            // Each on a line of its own: a line longer than the terminal would wrap.
            const std::regex sizeLine("SIZE_([0-9]+)_END"), sumLine("SUM_([0-9a-f]{64})_END");
            window.run(240000, [&] {
                if (!session.hasThread()) return true;
                std::smatch a, b;
                const std::string doc = U8(window.documentText());
                if (!std::regex_search(doc, a, sizeLine) || !std::regex_search(doc, b, sumLine)) return false;
                size = a[1];
                sum = b[1];
                return true;
            });
            finished = !sum.empty();
        }
        document = window.documentText();
        statuses = window.statuses();
        if (session.hasThread()) {
            session.Disconnect();
            window.run(15000, [&] { return !session.hasThread(); });
        }
    }
};

// Keeps both cores busy at the lowest priority while it lives.
class CpuBurner {
public:
    CpuBurner() {
        for (int i = 0; i < 2; ++i) burners_.emplace_back(std::vector<std::string>{"nice", "-n", "19", "sh", "-c", "while :; do :; done"});
    }

private:
    std::vector<ChildProcess> burners_;
};

}  // namespace

TEST(SshPaste, TwoLargePastesIntoShellsThatReadLateArriveWholeOnABusyMachine) {
    xSessionInfo::ResetStatics();
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    TempDir dir;
    PasteRun runs[2];
    for (unsigned i = 0; i < 2; ++i) {
        runs[i].text = PasteText(3 * 1024 * 1024, 29 + i);
        runs[i].expectedSum = Sha256Of(dir, "paste" + std::to_string(i), runs[i].text);
    }
    {
        CpuBurner busy;
        std::vector<std::thread> sessions;
        for (auto& r : runs) sessions.emplace_back([&r, &server] { r.run(server.port()); });
        for (auto& t : sessions) t.join();
    }
    for (const auto& r : runs) {
        ASSERT_TRUE(r.connected) << U8(r.document);
        // A session that ended on the way says why in its terminal and its status.
        std::string statuses;
        for (const auto& s : r.statuses) statuses += U8(s) + " | ";
        EXPECT_TRUE(r.finished) << "statuses: " << statuses << "\nterminal tail: "
                                << U8(r.document.substr(r.document.size() > 600 ? r.document.size() - 600 : 0));
        EXPECT_EQ(r.size, std::to_string(r.text.size()));
        EXPECT_EQ(r.sum, r.expectedSum);
    }
    xSessionInfo::ResetStatics();
}
