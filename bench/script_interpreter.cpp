// Speed of the script interpreter, each figure beside its peer in the same run:
// - the task manager's sample loop (sum 1..n with a function, a loop, a comparison and a
//   conditional break; five statements a pass) at 250,000 and 1,000,000 passes, against the same
//   loop in busybox sh and dash (CPU seconds; the ratio of the two sizes near 4 means the cost
//   per pass stays the same);
// - a loop that keeps a captured line in a variable of its own every pass (v1, v2, ...), at
//   5,000, 10,000 and 20,000 variables, against the same loop over one variable: the cost of a
//   statement must not grow with the number of variables its scope holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <ctime>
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
    bool Zmodem(const xScriptZmodem&, std::u16string&) override { return false; }
};

struct Times {
    double wall = 0, cpu = 0;
};

double CpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

Times Measure(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuNow();
    run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuNow() - cpu};
}

Times Script(const std::u16string& text, std::u16string& result) {
    NullHost host;
    const Times t = Measure([&] {
        xScriptInterpreter in(host);
        in.Run(text);
    });
    result = host.last;
    return t;
}

Times SumLoop(long n, std::u16string& result) {
    return Script(u"fun f11 = {\n\tvar i = 0\n\tvar m = 0\n\tloop {\n\t\ti = i + 1\n\t\tm = m + i\n\t\tif i >= n\n"
                  u"\t\tiftrue break\n\t}\n\treturn [m]\n}\nvar n = " + ToDecimal(n) + u"\nsh [f11]\n",
                  result);
}

// Every pass keeps a line in v[i] (distinct: a new variable each pass) or in v (one variable).
Times Captures(long n, bool distinct, std::u16string& result) {
    const std::u16string target = distinct ? u"v[i]" : u"v";
    return Script(u"var i = 0\nloop {\n\ti = i + 1\n\tstr " + target + u"=captured line [i] of the host\n\tif i >= " +
                      ToDecimal(n) + u"\n\tiftrue break\n}\nsh [v[i]][v]\n",
                  result);
}

// CPU seconds of a shell running the same loop (its children's time); negative when it is missing.
double Shell(const char* shell, long n) {
    const std::string cmd = std::string(shell) + " -c 'i=0; m=0; while [ $i -lt " + std::to_string(n) +
                            " ]; do i=$((i+1)); m=$((m+i)); done; echo $m' >/dev/null 2>&1";
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const int rc = std::system(cmd.c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    return rc == 0 ? cpu : -1;
}

}  // namespace

int main() {
    const long small = 250000, large = 1000000;
    std::u16string a, b;
    const Times ts = SumLoop(small, a), tl = SumLoop(large, b);
    std::printf("sample loop %7ld passes: %6.3f s CPU (%.3f s wall, %.0f passes/s), result %s\n", small, ts.cpu, ts.wall,
                small / ts.cpu, U8(a).c_str());
    std::printf("sample loop %7ld passes: %6.3f s CPU (%.3f s wall, %.0f passes/s), result %s\n", large, tl.cpu, tl.wall,
                large / tl.cpu, U8(b).c_str());
    std::printf("ratio of CPU times (sizes 1:4): %.2f\n", tl.cpu / ts.cpu);
    for (const char* shell : {"busybox sh", "dash"}) {
        const double sh = Shell(shell, large);
        if (sh > 0)
            std::printf("%-10s same loop %ld passes: %6.3f s CPU; script/shell CPU ratio %.2f (at most 1 is as fast)\n", shell,
                        large, sh, tl.cpu / sh);
        else
            std::printf("%-10s not available: no side-by-side figure\n", shell);
    }

    const long counts[] = {5000, 10000, 20000};
    double first = 0;
    for (long n : counts) {
        std::u16string r1, r2;
        const Times many = Captures(n, true, r1), one = Captures(n, false, r2);
        if (first == 0) first = many.cpu;
        std::printf("%6ld captured lines: %d variables %6.3f s CPU, one variable %6.3f s CPU, ratio %.2f; "
                    "time against %ld: %.2f (linear: %.0f)\n",
                    n, static_cast<int>(n), many.cpu, one.cpu, many.cpu / one.cpu, counts[0], many.cpu / first,
                    static_cast<double>(n) / counts[0]);
    }
    return 0;
}
