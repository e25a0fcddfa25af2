// Prepared text for a session: quick-command buttons and the command window, without a toolkit.
//
// A quick-command button (xQuickCmdItem) sends its content through the session window's send
// path after its own processing: "无换行" drops every CR and LF, "转义" turns backslash escapes into
// control characters, and the session's Enter key replaces the line ends that are left (unless
// "无换行" is set: then the text goes out as it is). Nothing is appended: a command runs only when
// its content ends with a line end or an escape for one.
//
// The command window holds one text in one of two forms. In the single-line form ";" separates
// lines and "\;" stands for a literal ";"; the multi-line form has real line breaks. xCommandLine
// keeps the form, the history of sent texts (in line form) and the walk through it, and turns the
// edit's text into what is sent. Text put into the window (a routed paste) that holds any CR or
// LF switches it to the multi-line form, so several lines never leave unseen.
//
// User-interface thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/records.h"

class xSessionWindowCore;

// The escape scan of a button's content: \\ \n \r \t \e \b; a backslash before any other character
// stays with it; a backslash at the very end is dropped.
std::u16string ProcessEscapes(std::u16string_view text);

// Multi-line text to line form: ";" becomes "\;", then every CR LF, LF and CR becomes ";".
std::u16string ToLineForm(std::u16string_view text);
// Line form to multi-line text: "\;" becomes ";", every other ";" becomes CR LF.
std::u16string FromLineForm(std::u16string_view text);

// What a button sends, or nothing when it sends nothing.
struct xQuickCmdPayload {
    std::u16string text;
    bool convertLineBreaks = true;  // the session's Enter key replaces the line ends
};
// The text of a "字符串" button after its processing; nullopt for another type (see below).
std::optional<xQuickCmdPayload> QuickCmdPayload(const xQuickCmdItem& item);
inline constexpr const char16_t* kQuickCmdScriptNotReady = u"脚本方式未完成，请期待新版本的支持！";

// Sends a button to the session window. Empty on success (also when the content is empty and
// nothing goes out); otherwise the message to show (a button of type "脚本").
std::u16string SendQuickCommand(xSessionWindowCore& core, const xQuickCmdItem& item);

// The groups of a button list in order of first appearance; an empty group is "默认".
std::u16string QuickCmdGroupOf(const xQuickCmdItem& item);
std::vector<std::u16string> QuickCmdGroups(const std::vector<xQuickCmdItem>& items);

class xCommandLine {
public:
    bool multiLine() const { return multiLine_; }
    // Switches the form and gives the edit's text converted to it (unchanged when the form stays).
    // Line form cannot tell every text apart (a line that ends in "\" reads back as "\;"), so the
    // exact text behind a single-line edit is kept while the edit still shows it: switching back
    // or sending then uses the text as it was.
    std::u16string switchForm(bool multiLine, const std::u16string& editText);

    // The edit's text sent: it joins the history unless it equals the last text added, the walk
    // starts again below the newest entry, and the text to send comes back with real line breaks
    // (LF).
    std::u16string takeForSending(const std::u16string& editText);

    // Up and Down in the single-line form: the older or newer history entry (in line form; the
    // exact text stays behind it), nullopt at either end.
    std::optional<std::u16string> older();
    std::optional<std::u16string> newer();
    // The history in line form, oldest first.
    std::vector<std::u16string> history() const;
    // An entry chosen from the history list (index as in history()): its line form, the exact
    // text staying behind it.
    std::optional<std::u16string> pick(std::size_t index);

    // Text put into the window from outside (a paste): true when it switched to the multi-line form.
    // The edit then holds `text`.
    bool place(const std::u16string& text, std::u16string& editText);

private:
    struct Entry {
        std::u16string lineForm;  // as the single-line edit shows it
        std::u16string text;      // exactly as it was typed or sent
    };
    // The exact text of a single-line edit that shows `lineForm`.
    std::u16string resolve(const std::u16string& lineEdit) const;

    bool multiLine_ = false;
    std::vector<Entry> history_;
    std::optional<Entry> shadow_;  // the exact text behind the single-line edit, while it shows it
    std::size_t walk_ = 0;         // position in the history walk; history_.size() is below the newest
};

// The command window's text handed to the session: "\n" appended when `addLineEnd`, encoded, sent
// through the session's send path with its line-break conversion. False when nothing was sent.
bool SendCommandText(xSessionWindowCore& core, const std::u16string& text, bool addLineEnd);

inline constexpr const char16_t* kPastedToCommandWindow =
    u"由于粘贴内容包含有回车符。\n 已将内容粘贴到 命令窗口 ，请自行确认后再发送。";
inline constexpr const char16_t* kCommandScriptParsingOff = u"暂未启用此功能！\n如需运行脚本，请打开脚本任务管理器。";
