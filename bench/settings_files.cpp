// Time to save and to load large session files: many keys under one element, and many triggers.
// Each is measured at two sizes; a ratio of times close to the ratio of sizes (5) means the cost
// per key stays the same as the file grows. Prints seconds and the ratios.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"

namespace {

double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Saves `fill`ed session to `<folder>/<name>.XML`, then loads it again; returns both times.
std::pair<double, double> SaveAndLoad(const std::u16string& folder, const std::u16string& name,
                                      const std::function<void(xSessionInfo&)>& fill) {
    xSessionInfo s;
    fill(s);
    s.SetFilePath(folder + u"/会话/" + name + u".XML");
    s.SetLocation(folder, u"会话", name);
    const double save = Seconds([&] {
        if (!s.Save(false).ok) std::fprintf(stderr, "save failed\n");
    });
    xSessionInfo back;
    const double load = Seconds([&] { back.LoadSessionFile(s.FilePath()); });
    return {save, load};
}

}  // namespace

int main() {
    char name[] = "/tmp/settings_files_bench.XXXXXX";
    if (!mkdtemp(name)) return 1;
    const std::u16string folder = U16(name);
    MakeFolders(folder + u"/会话");
    xSilentPrompter prompter;
    xSessionFolderTree tree(folder, prompter);
    SetSettingsServices({&prompter, &tree});

    const int keys[] = {20000, 100000};
    const int triggers[] = {10000, 50000};
    std::pair<double, double> k[2], t[2];
    for (int i = 0; i < 2; ++i) {
        k[i] = SaveAndLoad(folder, u"keys" + ToDecimal(i), [&](xSessionInfo& s) {
            for (int n = 0; n < keys[i]; ++n) s.SetValue(u"会话配置/键/K" + ToDecimal(n), u"v");
        });
        t[i] = SaveAndLoad(folder, u"triggers" + ToDecimal(i), [&](xSessionInfo& s) {
            for (int n = 0; n < triggers[i]; ++n) {
                xTriggerItem item;
                item.id = u"T" + ToDecimal(n);
                item.description = u"d";
                s.Triggers().push_back(item);
            }
        });
        std::printf("%6d keys:     save %7.2f s  load %7.2f s\n", keys[i], k[i].first, k[i].second);
        std::printf("%6d triggers: save %7.2f s  load %7.2f s\n", triggers[i], t[i].first, t[i].second);
    }
    std::printf("ratio (5x the size): keys save %.1f load %.1f, triggers save %.1f load %.1f\n",
                k[1].first / k[0].first, k[1].second / k[0].second, t[1].first / t[0].first,
                t[1].second / t[0].second);
    SetSettingsServices({});
    std::filesystem::remove_all(name);
    return 0;
}
