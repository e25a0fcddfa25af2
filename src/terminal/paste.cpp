// Paste routing; see paste.h.
#include "terminal/paste.h"

#include "terminal/session_window.h"

// One CR or LF anywhere is enough, so a single command copied with its line end, such as "ls\n",
// already follows the multi-line option.
bool IsMultiLineText(std::u16string_view text) { return text.find_first_of(u"\r\n") != std::u16string_view::npos; }

xPasteOutcome RoutePaste(xSessionWindowCore& core, xCommandWindowPort* commandWindow, const std::u16string& text,
                         const xPasteTargets& targets) {
    if (text.empty()) return xPasteOutcome::Nothing;
    const bool toMain = IsMultiLineText(text) ? targets.multiLineToMain : targets.singleLineToMain;
    if (toMain) {
        core.sendText(text, false);
        return xPasteOutcome::Sent;
    }
    // Checked only on this path: a paste meant for the main window works without a port.
    if (!commandWindow) return xPasteOutcome::NeedsCommandWindow;
    commandWindow->placeText(text, false);
    return xPasteOutcome::Placed;
}
