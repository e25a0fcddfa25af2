// Throughput of the terminal receive path (parser and screen, 2000 lines of cache) against
// libvterm with its screen layer, on identical byte streams fed in 4096-byte chunks, and the memory
// a 300000-line cache of 80 coloured columns takes. Prints MB/s for both and the ratio per stream.
// Then the session's receive path with the trigger matcher: without a matcher, with the matcher but
// no real-time trigger, and with one simple real-time trigger, and a progress line redrawn with CR
// for 1 and 10 MB (linear time: the same MB/s for both). The trigger figures count the CPU time of
// the receiving thread, so a busy machine changes them less.
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/codepage.h"
#include "base/prompter.h"
#include "connect/headless_session.h"
#include "script/triggers.h"
#include "base/text.h"
#include "settings/session_info.h"
#include "terminal/keymap.h"
#include "terminal/session_window.h"

namespace {

constexpr size_t kChunk = 4096;
// Stream size in MiB (TALIKO_BENCH_MB, default 16) and an optional stream-name filter
// (TALIKO_BENCH_ONLY), for profiling one stream under a slow tool.
const size_t kStreamBytes = (std::getenv("TALIKO_BENCH_MB") ? std::strtoul(std::getenv("TALIKO_BENCH_MB"), nullptr, 10)
                                                            : 16u) << 20;
// Runs of each trigger case, the best counted (TALIKO_BENCH_RUNS, default 3; 1 under a profiler).
const int kTriggerRuns = std::getenv("TALIKO_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("TALIKO_BENCH_RUNS"))) : 3;
// Only one trigger case and one stream, for a profiler (TALIKO_BENCH_CASE: none, 0, 1, 10 or 100
// real-time triggers; TALIKO_BENCH_STREAM: part of a stream's name); the others are not run.
const char* const kTriggerCase = std::getenv("TALIKO_BENCH_CASE");
const char* const kTriggerStream = std::getenv("TALIKO_BENCH_STREAM");
bool RunCase(const char* name) { return !kTriggerCase || std::strcmp(kTriggerCase, name) == 0; }

std::string Repeat(const std::function<std::string(size_t)>& line) {
    std::string s;
    s.reserve(kStreamBytes + 4096);
    for (size_t i = 0; s.size() < kStreamBytes; ++i) s += line(i);
    return s;
}

std::string AsciiStream() {
    return Repeat([](size_t i) {
        return "Line " + std::to_string(i) + ": The quick brown fox jumps over the lazy dog; 0123456789 abcdef.\r\n";
    });
}

std::string ColourfulStream() {
    return Repeat([](size_t i) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "\x1b[0m\x1b[01;34mdrwxr-xr-x\x1b[0m \x1b[33m%2zu\x1b[0m \x1b[32mroot\x1b[0m \x1b[32mroot\x1b[0m "
                      "\x1b[35m%6zu\x1b[0m \x1b[36mDec 15 01:52\x1b[0m \x1b[01;32mfile_%zu.txt\x1b[0m\r\n",
                      i % 10, i * 7 % 100000, i);
        return std::string(buf);
    });
}

std::string ChineseText() {
    return "终端仿真器接收远程主机的输出并显示在屏幕上，每一行都包含中文字符和标点符号。";
}

std::string GbkStream() {
    const std::string line = ToGbk(U16(ChineseText())) + "\r\n";
    return Repeat([&](size_t) { return line; });
}

std::string Utf8Stream() {
    const std::string line = ChineseText() + "\r\n";
    return Repeat([&](size_t) { return line; });
}

std::string TopStream() {
    return Repeat([](size_t frame) {
        std::string s = "\x1b[H";
        char buf[160];
        std::snprintf(buf, sizeof buf, "top - 01:52:%02zu up 3 days, load average: 0.%02zu, 0.10, 0.05\x1b[K\r\n", frame % 60,
                      frame % 100);
        s += buf;
        s += "\x1b[7m  PID USER      PR  NI    VIRT    RES  %CPU %MEM     TIME+ COMMAND            \x1b[0m\r\n";
        for (int row = 3; row <= 24; ++row) {
            std::snprintf(buf, sizeof buf, "\x1b[%d;1H%5zu root      20   0  %6zu  %5zu  %4.1f  %3.1f   0:%02zu.%02zu proc%-12d\x1b[K",
                          row, 1000 + row + frame % 7, frame * 13 % 999999, frame * 7 % 99999,
                          static_cast<double>((frame + row) % 100) / 10.0, static_cast<double>(row % 10) / 10.0,
                          frame % 60, frame % 100, row);
            s += buf;
        }
        return s;
    });
}

// ---- our receive path

double RunOurs(const std::string& stream, const std::u16string& encoding, long cacheLines, xSessionWindowCore** keep) {
    static xSessionInfo keys(xSessionInfo::Session);
    static xSessionKeySettings keySettings(keys);
    xSessionWindowSettings w;
    w.term.cols = 80;
    w.term.rows = 24;
    w.term.cacheLimit = static_cast<int>(cacheLines);
    w.peerEncoding = encoding;
    w.term.doubleByteQualifier = DefaultDoubleByteQualifier(encoding);
    w.protocol = u"SSH";
    auto* core = new xSessionWindowCore(w, keySettings);
    {
        std::lock_guard<ScreenLock> lock(core->screen().lock());
        core->initSession();
    }
    auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < stream.size(); at += kChunk) {
        size_t n = std::min(kChunk, stream.size() - at);
        core->receiveChunk(stream.data() + at, n, kChunk);
        // The view trims the cache a second after the last chunk; trimming at every chunk here
        // costs more than it would, and keeps the document at the size being measured.
        std::lock_guard<ScreenLock> lock(core->screen().lock());
        core->screen().trimCache();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (keep) {
        *keep = core;
    } else {
        delete core;
    }
    return seconds;
}

// ---- libvterm

struct VtermSide {
    VTerm* vt = nullptr;
    std::vector<std::vector<VTermScreenCell>> scrollback;
    size_t limit = 2000;
};

int PushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* side = static_cast<VtermSide*>(user);
    side->scrollback.emplace_back(cells, cells + cols);
    if (side->scrollback.size() > 2 * side->limit) {
        side->scrollback.erase(side->scrollback.begin(), side->scrollback.end() - static_cast<long>(side->limit));
    }
    return 1;
}

double RunVterm(const std::string& stream) {
    VtermSide side;
    side.vt = vterm_new(24, 80);
    vterm_set_utf8(side.vt, 1);
    VTermScreen* screen = vterm_obtain_screen(side.vt);
    static VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = PushLine;
    vterm_screen_set_callbacks(screen, &callbacks, &side);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCREEN);
    vterm_screen_reset(screen, 1);
    auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < stream.size(); at += kChunk) {
        size_t n = std::min(kChunk, stream.size() - at);
        vterm_input_write(side.vt, stream.data() + at, n);
        vterm_screen_flush_damage(screen);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    vterm_free(side.vt);
    return seconds;
}

// ---- the session's receive path with triggers

enum class TriggerCase { NoMatcher, NoRealTimeTrigger, OneRealTimeTrigger, ManyRealTimeTriggers };

// Real-time triggers of the kinds users write (prompts, pagers, errors, literal words), none of
// which matches the streams.
std::vector<xTriggerItem> RealTimeTriggers(int count) {
    std::vector<xTriggerItem> list;
    for (int k = 0; k < count; ++k) {
        xTriggerItem t;
        t.id = u"rt" + ToDecimal(k);
        const std::string n = std::to_string(k);
        switch (k % 5) {
            case 0: t.pattern = U16("alarm" + n + ":"); break;
            case 1: t.pattern = U16("^error " + n + "\\b"); break;
            case 2: t.pattern = U16("fail(ed|ure) #" + n); break;
            case 3: t.pattern = U16("--More-- \\(" + n + "%\\)"); break;
            default: t.pattern = U16("[Pp]assword for host" + n + ":\\s*$"); break;
        }
        t.timing = TRIGGER_REALTIME_LINE;
        list.push_back(t);
    }
    return list;
}

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The measured part, a function of its own so that a profiler can count it alone (callgrind:
// --toggle-collect='*FeedSession*' --dump-after='*FeedSession*').
[[gnu::noinline]] void FeedSession(xSession& session, const std::string& stream) {
    for (size_t at = 0; at < stream.size(); at += kChunk) {
        size_t n = std::min(kChunk, stream.size() - at);
        session.receiveChunk(stream.data() + at, n, kChunk);
        std::lock_guard<ScreenLock> lock(session.core().screen().lock());
        session.core().screen().trimCache();
    }
}

double RunSession(const std::string& stream, TriggerCase mode, int manyCount = 0) {
    xSilentPrompter prompter;
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    xSessionInfo& s = session.settings();
    s.SetValue(u"会话配置/脚本/启用行接收数据时实时触发", mode == TriggerCase::NoMatcher ? u"否" : u"是");
    s.Triggers() = BuiltInTriggers();
    if (mode == TriggerCase::OneRealTimeTrigger) {
        xTriggerItem t;
        t.id = u"more";
        t.pattern = u"--More--";
        t.timing = TRIGGER_REALTIME_LINE;
        s.Triggers().push_back(t);
    }
    if (mode == TriggerCase::ManyRealTimeTriggers)
        for (auto& t : RealTimeTriggers(manyCount)) s.Triggers().push_back(t);
    session.applySettings();
    {
        std::lock_guard<ScreenLock> lock(session.core().screen().lock());
        session.core().initSession();
    }
    std::unique_ptr<xTriggerEngine> engine;
    if (mode != TriggerCase::NoMatcher) {
        engine = std::make_unique<xTriggerEngine>(session, nullptr, nullptr);
        session.setTriggerSink(engine.get());
    }
    const double start = ThreadSeconds();
    FeedSession(session, stream);
    const double seconds = ThreadSeconds() - start;
    session.setTriggerSink(nullptr);
    window.loop().close();
    return seconds;
}

// A progress bar redrawn with CR: the cursor never leaves the line.
std::string ProgressStream(size_t bytes) {
    std::string s;
    s.reserve(bytes + 128);
    for (size_t i = 0; s.size() < bytes; ++i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "\r[%-50.*s] %3zu%% %8zu KB", static_cast<int>(i % 51),
                      "##################################################", i % 101, i);
        s += buf;
    }
    return s;
}

void TriggerFigures() {
    std::printf("\n%-18s %12s %12s %12s %9s %9s   (MB per CPU second)\n", "triggers", "none MB/s", "no RT MB/s", "one RT MB/s", "no RT", "one RT");
    struct Stream {
        const char* name;
        std::string bytes;
    } streams[] = {{"plain ASCII", AsciiStream()}, {"colourful ls -l", ColourfulStream()}, {"top redraws", TopStream()}};
    for (auto& st : streams) {
        if (kTriggerStream && !std::strstr(st.name, kTriggerStream)) continue;
        const double mb = static_cast<double>(st.bytes.size()) / (1 << 20);
        double none = 1e9, noRt = 1e9, oneRt = 1e9, tenRt = 1e9, hundredRt = 1e9;
        for (int i = 0; i < kTriggerRuns; ++i) {
            if (RunCase("none")) none = std::min(none, RunSession(st.bytes, TriggerCase::NoMatcher));
            if (RunCase("0")) noRt = std::min(noRt, RunSession(st.bytes, TriggerCase::NoRealTimeTrigger));
            if (RunCase("1")) oneRt = std::min(oneRt, RunSession(st.bytes, TriggerCase::OneRealTimeTrigger));
            if (RunCase("10")) tenRt = std::min(tenRt, RunSession(st.bytes, TriggerCase::ManyRealTimeTriggers, 10));
            if (RunCase("100")) hundredRt = std::min(hundredRt, RunSession(st.bytes, TriggerCase::ManyRealTimeTriggers, 100));
        }
        std::printf("%-18s %12.1f %12.1f %12.1f %8.1f%% %8.1f%%   (goals: >= 95%%, >= 33.3%%)\n", st.name, mb / none,
                    mb / noRt, mb / oneRt, 100.0 * none / noRt, 100.0 * none / oneRt);
        std::printf("%-18s 10 RT %8.1f MB/s (%.2fx of none), 100 RT %8.1f MB/s (%.2fx of none; goal >= 0.8x)\n", "",
                    mb / tenRt, none / tenRt, mb / hundredRt, none / hundredRt);
    }
    if (kTriggerCase || kTriggerStream) return;
    // One line without a line feed, 1 and 10 MB, with one real-time trigger.
    double rate[2] = {0, 0};
    const size_t sizes[2] = {1u << 20, 10u << 20};
    for (int k = 0; k < 2; ++k) {
        const std::string line = ProgressStream(sizes[k]);
        double best = 1e9;
        for (int i = 0; i < kTriggerRuns; ++i) best = std::min(best, RunSession(line, TriggerCase::OneRealTimeTrigger));
        rate[k] = static_cast<double>(line.size()) / (1 << 20) / best;
    }
    std::printf("CR-redrawn line, one RT trigger: 1 MB %.1f MB/s, 10 MB %.1f MB/s (ratio %.2f; linear is about 1)\n",
                rate[0], rate[1], rate[1] / rate[0]);
}

long ResidentKiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

}  // namespace

int main() {
    struct Stream {
        const char* name;
        std::string bytes;
        std::u16string encoding;
    } streams[] = {
        {"plain ASCII", AsciiStream(), u"UTF-8"},
        {"colourful ls -l", ColourfulStream(), u"UTF-8"},
        {"Chinese GBK", GbkStream(), u"GB2312"},
        {"Chinese UTF-8", Utf8Stream(), u"UTF-8"},
        {"top redraws", TopStream(), u"UTF-8"},
    };
    std::printf("%-18s %12s %12s %8s\n", "stream", "Taliko MB/s", "libvterm MB/s", "ratio");
    const char* only = std::getenv("TALIKO_BENCH_ONLY");
    for (auto& s : streams) {
        if (only && !std::strstr(s.name, only)) continue;
        const double mb = static_cast<double>(s.bytes.size()) / (1 << 20);
        // Best of three runs each, measured side by side in this run.
        double ours = 1e9, theirs = 1e9;
        for (int i = 0; i < 3; ++i) {
            ours = std::min(ours, RunOurs(s.bytes, s.encoding, 2000, nullptr));
            theirs = std::min(theirs, RunVterm(s.bytes));
        }
        std::printf("%-18s %12.1f %12.1f %7.2fx\n", s.name, mb / ours, mb / theirs, theirs / ours);
    }

    if (!only || std::strstr("triggers", only)) TriggerFigures();
    if (only) return 0;
    // Memory of a full 300000-line cache of 80 coloured columns.
    std::string coloured;
    for (size_t i = 0; i < 300100; ++i) {
        coloured += "\x1b[3" + std::to_string(i % 8) + "m";
        for (int c = 0; c < 8; ++c) {
            coloured += "\x1b[3" + std::to_string((i + c) % 8) + "m" + "colour" + std::to_string(c) + "!!!";  // 10 characters, 80 per line
        }
        coloured += "\r\n";
    }
    long before = ResidentKiB();
    xSessionWindowCore* core = nullptr;
    RunOurs(coloured, u"UTF-8", 300000, &core);
    long after = ResidentKiB();
    size_t lines = core->screen().lineCount();
    std::printf("cache of %zu lines x 80 coloured columns: %.1f MB resident (target at most 80 MB)\n", lines,
                static_cast<double>(after - before) / 1024.0);
    delete core;
    return 0;
}
