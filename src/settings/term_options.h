// Terminal options as the settings know them: the ranges a screen size and a display cache limit are
// clamped to, and the code of an emulation name. The settings pane checks and reports with them; the
// terminal's own copy of the options (terminal/term_settings.h) uses the same. Any thread.
#pragma once

#include <string_view>

// Ranges a screen size and cache limit are clamped to.
constexpr int kTermMinCols = 32, kTermMaxCols = 500;
constexpr int kTermMinRows = 10, kTermMaxRows = 300;
constexpr int kTermMinCacheLimit = 100, kTermMaxCacheLimit = 300000;

inline int ClampTermValue(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Emulation code of an emulation name: "linux" 1, "xterm" (and an empty name or "默认") 2,
// "vt320" 4, "sco" 5, "scoansi" and "scoxterm" 6, anything else 0.
inline int TermEmulationCode(std::u16string_view name) {
    if (name.empty() || name == u"默认" || name == u"xterm") return 2;
    if (name == u"linux") return 1;
    if (name == u"vt320") return 4;
    if (name == u"sco") return 5;
    if (name == u"scoansi" || name == u"scoxterm") return 6;
    return 0;
}
