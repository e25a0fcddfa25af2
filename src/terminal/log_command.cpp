// Switching the log files on and off; see log_command.h.
#include "terminal/log_command.h"

#include "base/files.h"
#include "base/prompter.h"
#include "terminal/session_window.h"

void xLogSwitch::toggle(xLogKind kind) {
    // There is one pending slot for both kinds of log, so a second step would overwrite the first.
    if (pending_) return;  // a step waits for the screen already
    if (core_.isLogOpen(kind)) {
        run({kind, false, {}});
        return;
    }
    const bool raw = kind == xLogKind::Raw;
    std::u16string path;
    if (!prompter_.AskSavePath(raw ? kRawFilter : kSessionFilter, raw ? u"log" : u"txt", path) || path.empty()) return;
    if (FileExists(path) && prompter_.Ask(LogOverwriteQuestion(path), xButtons::YesNo) != xAnswer::Yes) return;
    run({kind, true, path});
}

void xLogSwitch::retry() {
    if (!pending_) return;
    const Step step = *pending_;
    // Emptied before run, which fills it again when the lock is still busy; the copy above keeps
    // the step alive meanwhile.
    pending_.reset();
    run(step);
}

void xLogSwitch::run(const Step& step) {
    if (!step.open) {
        if (!core_.tryCloseLog(step.kind)) {
            pending_ = step;
            retryLater_();
            return;
        }
        changed_(step.kind);
        return;
    }
    bool opened = false;
    std::u16string message;
    if (!core_.tryOpenLog(step.kind, step.path, opened, message)) {
        pending_ = step;
        retryLater_();
        return;
    }
    if (!opened) prompter_.Message(message);
    // Also reached when the file could not be opened, so the window's check mark is set from the
    // real state.
    changed_(step.kind);
}
