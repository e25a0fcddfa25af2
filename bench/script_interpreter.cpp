// Speed of the script interpreter: the task manager's sample loop (sum 1..n with a function, a
// loop, a comparison and a conditional break) at two sizes, against the same loop in busybox sh
// when it is installed. Each loop pass runs five statements. Prints the times, the passes per
// second, the ratio of times between the sizes (close to the ratio of sizes, 4, means the cost per
// pass stays the same: nothing grows with the number of passes) and the ratio to the shell.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/text.h"
#include "script/interpreter.h"

namespace {

class NullHost : public xScriptHost {
public:
    std::u16string last;
    void CheckInterrupt() override {}
    void Sleep(int) override {}
    void Report(const std::u16string& text) override { last = text; }
    bool Send(const std::u16string&) override { return true; }
    void Connect() override {}
    void Disconnect() override {}
    void Reconnect() override {}
    void MessageBox(const std::u16string&) override {}
    void OfferToTriggers(const std::u16string&, unsigned, bool) override {}
    std::optional<std::u16string> SessionVariable(const std::u16string&) override { return std::nullopt; }
    void SetSessionVariable(const std::u16string&, const std::u16string&) override {}
    std::u16string SettingValue(const std::u16string&) override { return {}; }
    std::u16string UserName() override { return {}; }
    std::u16string Password() override { return {}; }
    void EditTriggers(const std::function<void(std::vector<xTriggerItem>&, bool&)>&) override {}
    bool EditTunnels(const std::function<void(xScriptTunnels&, bool&)>&) override { return false; }
};

double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Script(long n, std::u16string& result) {
    const std::u16string text = u"fun f11 = {\n\tvar i = 0\n\tvar m = 0\n\tloop {\n\t\ti = i + 1\n\t\tm = m + i\n\t\tif i >= n\n"
                                u"\t\tiftrue break\n\t}\n\treturn [m]\n}\nvar n = " + ToDecimal(n) + u"\nsh [f11]\n";
    NullHost host;
    const double s = Seconds([&] {
        xScriptInterpreter in(host);
        in.Run(text);
    });
    result = host.last;
    return s;
}

double Shell(long n) {
    const std::string cmd = "busybox sh -c 'i=0; m=0; while [ $i -lt " + std::to_string(n) +
                            " ]; do i=$((i+1)); m=$((m+i)); done; echo $m' >/dev/null 2>&1";
    int rc = 0;
    const double s = Seconds([&] { rc = std::system(cmd.c_str()); });
    return rc == 0 ? s : -1;
}

}  // namespace

int main() {
    const long small = 50000, large = 200000;
    std::u16string a, b;
    const double ts = Script(small, a), tl = Script(large, b);
    std::printf("script loop %ld passes: %.3f s (%.0f passes/s), result %s\n", small, ts, small / ts, U8(a).c_str());
    std::printf("script loop %ld passes: %.3f s (%.0f passes/s), result %s\n", large, tl, large / tl, U8(b).c_str());
    std::printf("ratio of times (sizes 1:4): %.2f\n", tl / ts);
    const double sh = Shell(large);
    if (sh > 0) std::printf("busybox sh, same loop, %ld passes: %.3f s; script/shell time ratio: %.2f\n", large, sh, tl / sh);
    else std::printf("busybox sh not available: no side-by-side figure\n");
    return 0;
}
