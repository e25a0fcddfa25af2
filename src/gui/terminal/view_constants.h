// Timer intervals and small helpers shared by the terminal view's source files (talikoview.cpp,
// view_input.cpp, view_geometry.cpp, view_painting.cpp). User-interface thread.
#pragma once

#include <cstdint>

#include <QColor>

constexpr int kCaretTimerMs = 10;   // place the caret after a chunk
constexpr int kAdaptTimerMs = 200;  // recompute the screen size after a resize or zoom
constexpr int kRetryMs = 15;        // the screen lock was busy

inline QColor Rgb(std::uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }
