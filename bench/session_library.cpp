// A large session library in the session manager: 50,000 sessions in one folder, and the same
// number in 100 folders of 500. For each layout it prints the time to load the tree (the core
// tree alone, and the pane with its tree control), the time of a find that matches nothing and of
// one that matches the last session (the first find reads every session's summary, a second one
// finds them read), the live search of the quick-connect bar in the pane (time until the match
// is selected, and the longest time the window's event loop was kept from running meanwhile),
// and the pane's resident memory with the library shown and every summary read.
//
//   session_library [SESSIONS]      (default 50000; runs each layout in a process of its own)
//
// Build: cmake --build BUILD --target session_library (a Release build for figures worth quoting).
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/codepage.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"
#include "gui/qt_text.h"
#include "gui/sessions/file_view.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"

namespace {

double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

int Measure(const std::u16string& root, const char* layout) {
    xSilentPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    const long baseKiB = ResidentKiB();

    // The core tree alone.
    double load = 0, noMatch = 0, noMatchAgain = 0, atEnd = 0;
    std::u16string last;
    {
        std::unique_ptr<xSessionTree> tree;
        load = Seconds([&] { tree = std::make_unique<xSessionTree>(root, prompter); });
        last = LastHost(*tree);
        noMatch = Seconds([&] { tree->FindSession(u"no-such-host", true); });
        noMatchAgain = Seconds([&] { tree->FindSession(u"no-such-host", true); });
        tree->Select(u"");
        atEnd = Seconds([&] { tree->FindSession(last, true); });
    }

    // The pane: its tree control shown, then the quick-connect bar's live search for the last session.
    std::unique_ptr<CFileView> view;
    const double paneLoad = Seconds([&] {
        view = std::make_unique<CFileView>(root, prompter);
        view->resize(300, 600);
        view->show();
        QApplication::processEvents();
    });
    const long shownKiB = ResidentKiB();
    QElapsedTimer clock;
    qint64 longestStall = 0, lastTick = 0;
    QTimer beat;
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestStall = std::max(longestStall, now - lastTick);
        lastTick = now;
    });
    const QString wanted = Qs(u"SSH_" + last + u"_22");
    auto selected = [&] {
        QTreeWidgetItem* item = view->treeControl()->currentItem();
        return item && item->text(0) == wanted;
    };
    view->sessionTree().Select(u"");
    beat.start();
    clock.start();
    view->FindLive(last);
    while (!selected() && clock.elapsed() < 120000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double live = clock.nsecsElapsed() / 1e9;
    beat.stop();
    QApplication::processEvents();
    const long searchedKiB = ResidentKiB();

    std::printf("%-7s  tree %.3f s  pane %.3f s  | find, no match: %.3f s (again %.3f s)  match at the end: %.3f s"
                "  | live search in the pane: %.3f s, longest stall %.1f ms%s  | memory: %ld MiB shown, %ld MiB after"
                " the search (%ld MiB before)\n",
                layout, load, paneLoad, noMatch, noMatchAgain, atEnd, live, longestStall / 1e6,
                selected() ? "" : " (NOT FOUND)", shownKiB / 1024, searchedKiB / 1024, baseKiB / 1024);
    std::fflush(stdout);
    const bool found = selected();
    view.reset();
    SetSettingsServices({});
    return found ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc == 4 && std::string(argv[1]) == "--measure") {
        QApplication app(argc, argv);
        return Measure(U16(argv[2]), argv[3]);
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
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 1;
    const std::string self(exe, static_cast<size_t>(n));
    int failed = 0;
    for (const auto& [root, layout] : {std::pair{flat, "flat"}, std::pair{nested, "nested"}}) {
        // Each layout in a fresh process, so that its memory figure is its own.
        const std::string cmd = "'" + self + "' --measure '" + NativePath(root) + "' " + layout;
        failed += std::system(cmd.c_str()) != 0;
    }
    std::system(("rm -rf '" + base + "'").c_str());
    return failed ? 1 : 0;
}
