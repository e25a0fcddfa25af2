// The questions and messages the core asks of the user.
//
// The core never opens a window: whatever needs the user goes through an xPrompter. The Qt
// application implements it with message boxes on the user-interface thread; tests implement it
// with scripted answers (tests/support). Calls come on the user-interface thread, or from a worker
// that has been handed over to it through the session-window link.
#pragma once

#include <string>
#include <vector>

enum class xAnswer { Ok, Yes, No, Cancel };

enum class xButtons { Ok, YesNo, YesNoCancel };

// A login prompt: one edit field (password-style when `secret`) and a "save" check box, with the
// buttons "确定" and "取消". The caller fills the texts; the prompter fills `value` and `save`.
struct xLoginRequest {
    std::u16string caption;    // e.g. "请输入用户名"
    std::u16string label;      // e.g. "用户名"
    std::u16string saveLabel;  // e.g. "保存用户名"
    bool secret = false;
    std::u16string value;      // the text typed
    bool save = false;         // the state of the check box
    bool offerSave = true;     // false: no check box (a server's one-time question)
    std::u16string note;       // shown above the field when not empty (a server's instructions)
};

inline const std::u16string kPromptCaption = u"Taliko提示";

class xPrompter {
public:
    virtual ~xPrompter() = default;
    // A message box with an OK button.
    virtual void Message(const std::u16string& text, const std::u16string& caption = kPromptCaption) = 0;
    // A question; the answer is one of the buttons offered.
    virtual xAnswer Ask(const std::u16string& text, xButtons buttons,
                        const std::u16string& caption = kPromptCaption) = 0;
    // A question with buttons of the caller's own labels; gives the index pressed (-1: closed).
    virtual int Choose(const std::u16string& text, const std::vector<std::u16string>& labels,
                       const std::u16string& caption = kPromptCaption) = 0;
    // A login prompt (SSH user name or password); true on "确定". A prompter that cannot ask
    // answers as if "取消" had been pressed.
    virtual bool AskLogin(xLoginRequest& request) {
        (void)request;
        return false;
    }
    // A file-save dialog. `filter` is written "文本文件(*.txt)|*.txt|所有文件(*.*)|*.*||" (name and
    // patterns in pairs); a name typed without an extension gets `defaultExtension`. The dialog
    // does not ask about an existing file (the caller does). False: cancelled, or no one to ask.
    virtual bool AskSavePath(const std::u16string& filter, const std::u16string& defaultExtension,
                             std::u16string& path) {
        (void)filter, (void)defaultExtension, (void)path;
        return false;
    }
};

// A prompter that shows nothing: every message is dropped, every question answered `answer`
// (Choose gives -1). For headless callers that have no one to ask.
class xSilentPrompter : public xPrompter {
public:
    explicit xSilentPrompter(xAnswer answer = xAnswer::No) : answer_(answer) {}
    void Message(const std::u16string&, const std::u16string&) override {}
    xAnswer Ask(const std::u16string&, xButtons, const std::u16string&) override { return answer_; }
    int Choose(const std::u16string&, const std::vector<std::u16string>&, const std::u16string&) override {
        return -1;
    }

private:
    xAnswer answer_;
};
