// A large session library in the session manager: 50,000 sessions in one folder, and the same
// number in 100 folders of 500. For each layout it prints the time to load the tree (the core
// tree alone, and the pane with its tree control), the time of a find that matches nothing and of
// one that matches the last session: in a first run (no summary index), once right after the load,
// while the tree's worker thread is still reading the summaries (the find reads those it has not
// reached yet), and once after the worker has finished (with the time the worker took); and in
// the next run, when the summaries come from the summary index the worker wrote. Then the live
// search of the quick-connect bar in the pane: right after the pane is shown without an index,
// after its worker has finished, and with the index (time until the match is selected, and the
// longest time the window's event loop was kept from running meanwhile, in real time and in the
// processor time of the window's thread, which a busy machine does not stretch), and the pane's
// resident memory with the library shown and after the search.
//
//   session_library [SESSIONS]      (default 50000; runs each layout in a process of its own)
//
// Build: cmake --build BUILD --target session_library (a Release build for figures worth quoting).
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/codepage.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"
#include "gui/qt_text.h"
#include "gui/sessions/file_view.h"
#include "sessions/session_tree.h"
#include "sessions/summary_index.h"
#include "settings/session_info.h"

namespace {

// Real time, the process's processor time and that of the calling (window) thread: on a busy
// machine the first is stretched by waiting for a processor, the others are not; the process's
// includes the tree's worker thread.
struct Time {
    double wall = 0;
    double cpu = 0;
    double thread = 0;
};

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

Time Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuSeconds(), thread = ThreadCpuSeconds();
    run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ProcessCpuSeconds() - cpu,
            ThreadCpuSeconds() - thread};
}

std::string Text(const Time& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f s (cpu %.3f, window thread %.3f)", t.wall, t.cpu, t.thread);
    return buf;
}

long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

std::u16string HostOf(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "h%06d.lab", i);
    return U16(buf);
}

// Writes `count` session files below `root`/会话: all in one folder (`folders` 0) or spread over
// `folders` folders. Session i has the host h<i>.lab.
void Generate(const std::u16string& root, int count, int folders) {
    for (int i = 0; i < count; ++i) {
        std::u16string dir = root + u"/会话";
        if (folders > 0) dir += u"/组" + ToDecimal(i % folders);
        if (i < std::max(folders, 1)) MakeFolders(dir);
        const std::u16string name = u"SSH_" + HostOf(i) + u"_22";
        const std::string xml = ToGbk(u"<会话配置>\n    <连接配置>\n        <IP>" + HostOf(i) +
                                      u"</IP>\n        <PORT>22</PORT>\n        <协议>SSH</协议>\n        <会话名称>" +
                                      name + u"</会话名称>\n    </连接配置>\n</会话配置>\n");
        std::ofstream(NativePath(dir + u"/" + name + u".XML"), std::ios::binary) << xml;
    }
}

// The host of the session that comes last in the tree's order.
std::u16string LastHost(xSessionTree& tree) {
    const std::vector<xTreeItem*> items = tree.Items();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!(*it)->folder) {
            const std::u16string& text = (*it)->text;  // SSH_<host>_22
            return text.substr(4, text.size() - 7);
        }
    }
    return u"";
}

struct LiveSearch {
    double seconds = 0;
    double longestWall = 0;  // the longest time the event loop had to wait
    double longestCpu = 0;   // the processor time the window's thread spent meanwhile
    bool found = false;
};

// The quick-connect bar's live search for `host` from the top of the pane's tree.
LiveSearch SearchLive(CFileView& view, const std::u16string& host) {
    LiveSearch r;
    QElapsedTimer clock;
    double lastWall = 0, lastCpu = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const double wall = clock.nsecsElapsed() / 1e9, cpu = ThreadCpuSeconds();
        r.longestWall = std::max(r.longestWall, wall - lastWall);
        r.longestCpu = std::max(r.longestCpu, cpu - lastCpu);
        lastWall = wall;
        lastCpu = cpu;
    });
    const QString wanted = Qs(u"SSH_" + host + u"_22");
    auto selected = [&] {
        QTreeWidgetItem* item = view.treeControl()->currentItem();
        return item && item->text(0) == wanted;
    };
    view.sessionTree().Select(u"");
    QApplication::processEvents();
    beat.start();
    clock.start();
    lastCpu = ThreadCpuSeconds();
    view.FindLive(host);
    while (!selected() && clock.elapsed() < 120000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    r.seconds = clock.nsecsElapsed() / 1e9;
    // The event loop's next turn, which paints the match, counts too.
    QApplication::processEvents();
    const double wall = clock.nsecsElapsed() / 1e9, cpu = ThreadCpuSeconds();
    r.longestWall = std::max(r.longestWall, wall - lastWall);
    r.longestCpu = std::max(r.longestCpu, cpu - lastCpu);
    beat.stop();
    r.found = selected();
    return r;
}

std::unique_ptr<CFileView> ShowPane(const std::u16string& root, xPrompter& prompter, Time& loadTime) {
    std::unique_ptr<CFileView> view;
    loadTime = Seconds([&] {
        view = std::make_unique<CFileView>(root, prompter);
        view->resize(300, 600);
        view->show();
        QApplication::processEvents();
    });
    return view;
}

void PrintLive(const char* what, const LiveSearch& r) {
    std::printf("  live search in the pane, %s: %.3f s to the match, longest hold-up %.1f ms (processor %.1f ms)%s\n",
                what, r.seconds, r.longestWall * 1e3, r.longestCpu * 1e3, r.found ? "" : " (NOT FOUND)");
}

// The core tree without and with the summary index, then the pane's live search without it.
int MeasureRuns(const std::u16string& root, const char* layout) {
    xSilentPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    const std::string index = NativePath(SummaryIndexPath(root));
    ::unlink(index.c_str());

    // The first run (no index), twice: a find right after the load, while the tree's worker is
    // still reading the summaries (the find reads those the worker has not reached); then, after a
    // new load, finds once the worker has finished and written the index. The next run reads the
    // index with the tree.
    Time load, noMatch, noMatchAgain, atEnd, close;
    Time loadAgain, worker, noMatchAfter, atEndAfter;
    Time loadIndexed, noMatchIndexed, atEndIndexed;
    std::u16string last;
    {
        std::unique_ptr<xSessionTree> tree;
        load = Seconds([&] { tree = std::make_unique<xSessionTree>(root, prompter); });
        last = LastHost(*tree);
        noMatch = Seconds([&] { tree->FindSession(u"no-such-host", true); });
        noMatchAgain = Seconds([&] { tree->FindSession(u"no-such-host", true); });
        tree->Select(u"");
        atEnd = Seconds([&] { tree->FindSession(last, true); });
        close = Seconds([&] { tree.reset(); });
    }
    ::unlink(index.c_str());
    {
        std::unique_ptr<xSessionTree> tree;
        loadAgain = Seconds([&] { tree = std::make_unique<xSessionTree>(root, prompter); });
        worker = Seconds([&] { tree->WaitForSummaries(); });
        noMatchAfter = Seconds([&] { tree->FindSession(u"no-such-host", true); });
        tree->Select(u"");
        atEndAfter = Seconds([&] { tree->FindSession(last, true); });
    }
    struct stat st{};
    const long indexKiB = ::stat(index.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : -1;
    {
        std::unique_ptr<xSessionTree> tree;
        loadIndexed = Seconds([&] { tree = std::make_unique<xSessionTree>(root, prompter); });
        noMatchIndexed = Seconds([&] { tree->FindSession(u"no-such-host", true); });
        tree->Select(u"");
        atEndIndexed = Seconds([&] { tree->FindSession(last, true); });
    }
    std::printf("%s:\n"
                "  first run, no index: tree %s\n"
                "    first find right after the load, no match: %s | again %s | match at the end: %s"
                " | tree closed in %s\n"
                "  first run again, no index: tree %s | the worker finished %s later (index %ld KiB)\n"
                "    first find after the worker finished, no match: %s | match at the end: %s\n"
                "  next run, the index: tree %s | find, no match: %s | match at the end: %s\n",
                layout, Text(load).c_str(), Text(noMatch).c_str(), Text(noMatchAgain).c_str(), Text(atEnd).c_str(),
                Text(close).c_str(), Text(loadAgain).c_str(), Text(worker).c_str(), indexKiB,
                Text(noMatchAfter).c_str(), Text(atEndAfter).c_str(), Text(loadIndexed).c_str(),
                Text(noMatchIndexed).c_str(), Text(atEndIndexed).c_str());

    // The live search in the pane without an index: right after the pane is shown, while its
    // worker reads, and once the worker has finished.
    int failed = 0;
    for (const bool afterWorker : {false, true}) {
        ::unlink(index.c_str());
        Time paneLoad;
        auto view = ShowPane(root, prompter, paneLoad);
        if (afterWorker) view->sessionTree().WaitForSummaries();
        const LiveSearch r = SearchLive(*view, last);
        if (!afterWorker) std::printf("  pane shown, no index: %s\n", Text(paneLoad).c_str());
        PrintLive(afterWorker ? "no index, after the worker finished" : "no index, right after it is shown ", r);
        std::fflush(stdout);
        failed += !r.found;
    }
    SetSettingsServices({});
    return failed ? 1 : 0;
}

// In a process of its own, so that the memory figures are the pane's: the pane with the index,
// its live search, and its memory.
int MeasurePane(const std::u16string& root) {
    xSilentPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    const long baseKiB = ResidentKiB();
    Time paneLoad;
    auto view = ShowPane(root, prompter, paneLoad);
    const long shownKiB = ResidentKiB();
    const LiveSearch warm = SearchLive(*view, LastHost(view->sessionTree()));
    QApplication::processEvents();
    const long searchedKiB = ResidentKiB();
    std::printf("  pane shown, the index: %s\n", Text(paneLoad).c_str());
    PrintLive("with the index                     ", warm);
    std::printf("  memory of the pane with the index: %ld MiB shown, %ld MiB after the search (%ld MiB at the start)\n",
                shownKiB / 1024, searchedKiB / 1024, baseKiB / 1024);
    std::fflush(stdout);
    view.reset();
    SetSettingsServices({});
    return warm.found ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc == 4 && std::string(argv[1]) == "--runs") {
        QApplication app(argc, argv);
        return MeasureRuns(U16(argv[2]), argv[3]);
    }
    if (argc == 3 && std::string(argv[1]) == "--pane") {
        QApplication app(argc, argv);
        return MeasurePane(U16(argv[2]));
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 50000;
    char name[] = "/tmp/session_library_bench.XXXXXX";
    if (!mkdtemp(name)) return 1;
    const std::string base = name;
    const std::u16string flat = U16(base + "/flat"), nested = U16(base + "/nested");
    std::printf("Generating %d sessions, flat and in 100 folders, in %s ...\n", count, name);
    std::fflush(stdout);
    Generate(flat, count, 0);
    Generate(nested, count, 100);
    // A summary read within moments of its file's last change is not kept in the index.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 1;
    const std::string self(exe, static_cast<size_t>(n));
    int failed = 0;
    for (const auto& [root, layout] : {std::pair{flat, "flat"}, std::pair{nested, "nested"}}) {
        // Each layout in fresh processes; the pane with the index in one of its own, so that its memory
        // figure is its own.
        std::string runs = "'";
        runs += self;
        runs += "' --runs '";
        runs += NativePath(root);
        runs += "' ";
        std::string pane = runs;
        pane.replace(pane.find("--runs"), 6, "--pane");
        runs += layout;
        failed += std::system(runs.c_str()) != 0;
        failed += std::system(pane.c_str()) != 0;
    }
    std::system(("rm -rf '" + base + "'").c_str());
    return failed ? 1 : 0;
}
