// The commands "会话日志" and the raw data log of a session window: switching a log file on or off.
//
// toggle(kind): an open log is closed; otherwise the user picks a file in a save dialog (text
// files for the session log, ".log" files for the raw data log), is asked before an existing file
// is overwritten ("No" cancels), and the file is created anew; a file that cannot be created is
// reported. Opening and closing need the screen lock, which the connection thread may hold
// through a login prompt that waits for this thread: the lock is only tried, and when it is busy
// the step is kept and tried again on the window's retry timer (`retryLater`). The dialog and
// the question are never repeated by a retry.
//
// `changed` is called after every opening or closing, so the window updates its check marks.
// User-interface thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "terminal/session_log.h"

class xPrompter;
class xSessionWindowCore;

class xLogSwitch {
public:
    xLogSwitch(xSessionWindowCore& core, xPrompter& prompter, std::function<void()> retryLater,
               std::function<void(xLogKind)> changed)
        : core_(core), prompter_(prompter), retryLater_(std::move(retryLater)), changed_(std::move(changed)) {}

    void toggle(xLogKind kind);
    // The retry timer fired: the waiting step is tried again.
    void retry();
    bool waiting() const { return pending_.has_value(); }

    static constexpr const char16_t* kSessionFilter = u"文本文件(*.txt)|*.txt|所有文件(*.*)|*.*||";
    static constexpr const char16_t* kRawFilter = u"文本文件(*.log)|*.log|所有文件(*.*)|*.*||";

private:
    struct Step {
        xLogKind kind;
        bool open;
        std::u16string path;
    };
    void run(const Step& step);

    xSessionWindowCore& core_;
    xPrompter& prompter_;
    std::function<void()> retryLater_;
    std::function<void(xLogKind)> changed_;
    std::optional<Step> pending_;
};
