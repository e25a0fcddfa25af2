// Where pasted text goes: the paste routing of a session window.
//
// A paste is single-line or multi-line; it is multi-line when it holds any CR or LF (text from
// Linux programs ends its lines with LF alone), so several lines never reach the host at once
// unless the session's option for multi-line pastes says "主窗口". Each kind goes to the target its
// option names: the main window (the session's send path, with its line-break conversion) or the
// command window, which shows the text for the user to check before sending.
//
// The command window is reached through xCommandWindowPort; a window without one gets
// xPasteOutcome::NeedsCommandWindow and decides itself (nothing has been sent).
// User-interface thread.
#pragma once

#include <string>
#include <string_view>

class xSessionWindowCore;

class xCommandWindowPort {
public:
    virtual ~xCommandWindowPort() = default;
    // Puts the text into the command window; with `sendAtOnce` it is sent as the command window
    // sends, otherwise it waits there for the user.
    virtual void placeText(const std::u16string& text, bool sendAtOnce) = 0;
};

enum class xPasteOutcome { Nothing, Sent, Placed, NeedsCommandWindow };

bool IsMultiLineText(std::u16string_view text);

struct xPasteTargets {
    bool singleLineToMain = true;  // "会话配置/选项/粘贴/单行文本" is "主窗口"
    bool multiLineToMain = false;  // "会话配置/选项/粘贴/多行文本" is "主窗口"
};

xPasteOutcome RoutePaste(xSessionWindowCore& core, xCommandWindowPort* commandWindow, const std::u16string& text,
                         const xPasteTargets& targets);

inline constexpr const char16_t* kPastedText = u"已自动粘贴内容到会话中，如不希望使用此功能，请在选项里进行设置";
