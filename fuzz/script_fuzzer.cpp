// libFuzzer target: arbitrary bytes read as a script text (UTF-8) and run by the interpreter
// against a window that answers everything at once. A script may fail with any script error; it
// must never crash, hang (every run is cut after a fixed number of steps), throw anything else or
// leave entries of its calls behind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "script/interpreter.h"

namespace {

class Tunnels : public xScriptTunnels {
public:
    std::vector<TunnelRecord> list;
    std::vector<TunnelRecord>& List() override { return list; }
    bool IsRunning(const TunnelRecord& t) override { return t.localListenPort % 2 == 1; }
    std::u16string Start(TunnelRecord& t) override { return t.id; }
    void Stop(TunnelRecord&, const std::u16string&) override {}
};

class Host : public xScriptHost {
public:
    int steps = 0;
    std::vector<xTriggerItem> triggers = BuiltInTriggers();
    Tunnels tunnels;
    std::map<std::u16string, std::u16string> vars;
    void CheckInterrupt() override {
        if (++steps > 20000) throw xScriptError{-1, u"用户中断"};
    }
    void Sleep(int) override {}
    void Report(const std::u16string&) override {}
    bool Send(const std::u16string& text) override { return !text.empty(); }
    void Connect() override {}
    void Disconnect() override {}
    void Reconnect() override {}
    void MessageBox(const std::u16string&) override {}
    void OfferToTriggers(const std::u16string&, unsigned, bool) override {}
    std::optional<std::u16string> SessionVariable(const std::u16string& name) override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    void SetSessionVariable(const std::u16string& name, const std::u16string& value) override { vars[name] = value; }
    std::u16string SettingValue(const std::u16string&) override { return {}; }
    std::u16string UserName() override { return u"user"; }
    std::u16string Password() override { return u"p[x]{y}  z"; }
    void EditTriggers(const std::function<void(std::vector<xTriggerItem>&, bool&)>& edit) override {
        bool modified = false;
        edit(triggers, modified);
    }
    bool EditTunnels(const std::function<void(xScriptTunnels&, bool&)>& edit) override {
        bool modified = false;
        edit(tunnels, modified);
        return true;
    }
    bool Zmodem(const xScriptZmodem& order, std::u16string& message) override {
        message = order.command;
        return order.receive;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::u16string text = U16(std::string_view(reinterpret_cast<const char*>(data), size));
    Host host;
    xScriptInterpreter interpreter(host);
    try {
        interpreter.Run(text);
    } catch (const xScriptError& e) {
        if (e.code >= 0) __builtin_trap();
    }
    if (interpreter.tableEntries() != 0) __builtin_trap();
    // Identifiers that were let in must be ones the session file can hold.
    for (const auto& t : host.triggers)
        if (!ScriptValidIdentifier(t.id)) __builtin_trap();
    for (const auto& t : host.tunnels.list)
        if (!ScriptValidIdentifier(t.id)) __builtin_trap();
    return 0;
}
