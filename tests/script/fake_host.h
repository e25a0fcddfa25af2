// A scripted session window for interpreter tests: records console lines, sends and window
// requests, keeps session variables, a trigger list and (optionally) a tunnel control.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "script/interpreter.h"

// Stands in for everything the interpreter asks of its surroundings, so that a script runs with no
// window, network or real waiting. RunScript hands a FakeHost to a new interpreter; what the
// script does through the host lands in public vectors and counters, which a test reads
// afterwards. Values the script should see are set on the host before the run. FakeTunnels comes
// into play only when a test points the host's tunnels member at one.
class FakeTunnels : public xScriptTunnels {
public:
    std::vector<TunnelRecord> list;
    std::vector<std::u16string> running;  // identifiers
    std::vector<std::u16string> stopped;  // "id:reason"
    std::vector<TunnelRecord>& List() override { return list; }
    bool IsRunning(const TunnelRecord& t) override {
        for (const auto& r : running)
            if (r == t.id) return true;
        return false;
    }
    std::u16string Start(TunnelRecord& t) override {
        running.push_back(t.id);
        return u"隧道" + t.id + u"已启动";
    }
    void Stop(TunnelRecord& t, const std::u16string& reason) override {
        stopped.push_back(t.id + u":" + reason);
        // Erases every equal identifier, so a tunnel started twice no longer counts as running
        // after one Stop. The line above records the stop even if the tunnel was not running.
        std::erase(running, t.id);
    }
};

class FakeHost : public xScriptHost {
public:
    std::vector<std::u16string> console;
    std::vector<std::u16string> sent;
    std::vector<std::u16string> requests;  // connect, disconnect, reconnect, msg:..., offer:kind:text
    std::map<std::u16string, std::u16string> sessionVars;
    std::u16string userName = u"admin";
    std::u16string password = u"secret";
    std::vector<xTriggerItem> triggers;
    FakeTunnels* tunnels = nullptr;
    int modifiedMarks = 0;
    long long slept = 0;
    int checks = 0;
    // With 8, calls 1 to 8 return and the 9th throws, as does each later one, because the count
    // keeps rising. A negative value sets no limit.
    int stopAfterChecks = -1;  // throws -1 once this many checks have passed

    void CheckInterrupt() override {
        ++checks;
        if (stopAfterChecks >= 0 && checks > stopAfterChecks) throw xScriptError{-1, u"用户中断"};
    }
    // Only adds up the time: waits of 2500 and 300 leave 2800 here, at once.
    void Sleep(int ms) override { slept += ms; }
    void Report(const std::u16string& text) override { console.push_back(text); }
    bool connected = true;
    bool Send(const std::u16string& text) override {
        if (connected) sent.push_back(text);
        return connected;
    }
    void Connect() override { requests.push_back(u"connect"); }
    void Disconnect() override { requests.push_back(u"disconnect"); }
    void Reconnect() override { requests.push_back(u"reconnect"); }
    void MessageBox(const std::u16string& text) override { requests.push_back(u"msg:" + text); }
    void OfferToTriggers(const std::u16string& text, unsigned kind, bool secret) override {
        // Kind 2 with text ab gives "offer:2:ab", or "offer:2:secret:ab" when secret.
        requests.push_back(u"offer:" + ToDecimal(kind) + (secret ? u":secret:" : u":") + text);
    }
    // nullopt tells an undefined variable from an empty one. The name must match the key exactly,
    // as no case is folded here.
    std::optional<std::u16string> SessionVariable(const std::u16string& name) override {
        auto it = sessionVars.find(name);
        if (it == sessionVars.end()) return std::nullopt;
        return it->second;
    }
    void SetSessionVariable(const std::u16string& name, const std::u16string& value) override { sessionVars[name] = value; }
    std::u16string SettingValue(const std::u16string&) override { return {}; }
    std::u16string UserName() override { return userName; }
    std::u16string Password() override { return password; }
    void EditTriggers(const std::function<void(std::vector<xTriggerItem>&, bool&)>& edit) override {
        bool modified = false;
        edit(triggers, modified);
        // Rises by one per edit that reports a change, however many items it touched.
        if (modified) ++modifiedMarks;
    }
    bool EditTunnels(const std::function<void(xScriptTunnels&, bool&)>& edit) override {
        if (!tunnels) return false;
        bool modified = false;
        edit(*tunnels, modified);
        if (modified) ++modifiedMarks;
        return true;
    }
    // ZMODEM orders as asked for; each is answered with zmodemOk and zmodemMessage.
    std::vector<xScriptZmodem> zmodemOrders;
    bool zmodemOk = true;
    std::u16string zmodemMessage = u"接收完成：1 个文件，共 3 字节";
    bool Zmodem(const xScriptZmodem& order, std::u16string& message) override {
        zmodemOrders.push_back(order);
        message = zmodemMessage;
        return zmodemOk;
    }
};

struct ScriptRun {
    std::u16string out;  // console lines joined with "|"
    int code = 0;
    std::u16string message;
};

// The interpreter outlives the call, so the pointer given through keep stays valid until the next
// RunScript on the same thread.
inline ScriptRun RunScript(FakeHost& host, const std::u16string& text, xScriptInterpreter** keep = nullptr) {
    static thread_local std::unique_ptr<xScriptInterpreter> last;
    last = std::make_unique<xScriptInterpreter>(host);
    if (keep) *keep = last.get();
    ScriptRun r;
    try {
        last->Run(text);
    } catch (const xScriptError& e) {
        r.code = e.code;
        r.message = e.message;
    }
    // Runs after an error too, so lines written before it are kept: "sh a", "end", "sh b" gives
    // out "a" with code -7. The console is not cleared, so a reused host brings its earlier lines
    // along.
    for (std::size_t i = 0; i < host.console.size(); ++i) r.out += (i ? u"|" : u"") + host.console[i];
    return r;
}
