// The application's looks: the fixed set of window looks the user picks from "选项(&V)", each a
// command number (205 to 210, 215 to 219) mapped onto a Qt style and palette. The choice is kept
// in the application's settings under "ApplicationLook"; 210 is the default.
#pragma once

#include <QString>
#include <vector>

struct xLook {
    int command;
    QString caption;
};

const std::vector<xLook>& Looks();
constexpr int kDefaultLook = 210;

// The look stored in the application's settings (the default when none or an unknown one is).
int StoredLook();
// Applies a look to the running application and stores it. Unknown commands change nothing.
bool ApplyLook(int command);
