/*
 * Turns button contents and command-window text into what a session is sent, and keeps the history
 * of sent texts. A button passes through QuickCmdPayload(), which filters and unescapes it, and is
 * then encoded and sent by SendQuickCommand(). xCommandLine itself sends nothing: takeForSending()
 * records and returns the text, and SendCommandText() is the separate step that hands text to the
 * session. The xCommandLine calls share the history, the walk position and shadow_, which pairs a
 * single-line edit with its exact text and counts only while the edit still shows that line.
 */
#include "terminal/command_window.h"

#include <algorithm>

#include "terminal/session_window.h"

std::u16string ProcessEscapes(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    bool pending = false;
    for (char16_t c : text) {
        if (c == u'\\') {
            // The second backslash of a pair emits one and clears `pending`, so the characters \\n
            // give a backslash and a plain n, not a line feed.
            if (pending) out.push_back(u'\\');
            pending = !pending;
            continue;
        }
        if (pending) {
            switch (c) {
                case u'n': out.push_back(u'\n'); break;
                case u'r': out.push_back(u'\r'); break;
                case u't': out.push_back(u'\t'); break;
                case u'e': out.push_back(char16_t(27)); break;
                case u'b': out.push_back(char16_t(8)); break;
                default:
                    out.push_back(u'\\');
                    out.push_back(c);
                    break;
            }
            pending = false;
            continue;
        }
        out.push_back(c);
    }
    return out;  // a backslash left pending at the very end is dropped
}

// "a;b", CR LF, "c" becomes "a\;b;c". Backslashes themselves are not escaped.
std::u16string ToLineForm(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u';') {
            out += u"\\;";
        } else if (c == u'\r') {
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            out.push_back(u';');
        } else if (c == u'\n') {
            out.push_back(u';');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::u16string FromLineForm(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Only a backslash directly before ";" is consumed; any other stays in the text.
        if (c == u'\\' && i + 1 < text.size() && text[i + 1] == u';') {
            out.push_back(u';');
            ++i;
        } else if (c == u';') {
            out += u"\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<xQuickCmdPayload> QuickCmdPayload(const xQuickCmdItem& item) {
    if (item.type != u"字符串") return std::nullopt;
    xQuickCmdPayload payload;
    if (item.noLineBreak) {
        // Runs before the escapes are expanded, so only typed line ends are dropped: a content of
        // "ls\n" written with the escape still sends its LF, and with conversion off it goes out
        // as LF.
        for (char16_t c : item.content) {
            if (c != u'\r' && c != u'\n') payload.text.push_back(c);
        }
        payload.convertLineBreaks = false;
    } else {
        payload.text = item.content;
    }
    if (item.escape) payload.text = ProcessEscapes(payload.text);
    return payload;
}

std::u16string SendQuickCommand(xSessionWindowCore& core, const xQuickCmdItem& item) {
    const std::optional<xQuickCmdPayload> payload = QuickCmdPayload(item);
    if (!payload) return kQuickCmdScriptNotReady;
    const std::string bytes = core.encodeText(payload->text);
    if (!bytes.empty()) core.sendToHost(bytes, payload->convertLineBreaks);
    return {};
}

std::u16string QuickCmdGroupOf(const xQuickCmdItem& item) { return item.group.empty() ? u"默认" : item.group; }

std::vector<std::u16string> QuickCmdGroups(const std::vector<xQuickCmdItem>& items) {
    std::vector<std::u16string> groups;
    for (const auto& item : items) {
        const std::u16string g = QuickCmdGroupOf(item);
        bool seen = false;
        for (const auto& known : groups) seen = seen || known == g;
        if (!seen) groups.push_back(g);
    }
    return groups;
}

// ---- the command window

std::u16string xCommandLine::resolve(const std::u16string& lineEdit) const {
    // The comparison detects editing: once the user changes the line, the stored text no longer
    // belongs to it and the line is parsed instead.
    if (shadow_ && shadow_->lineForm == lineEdit) return shadow_->text;
    return FromLineForm(lineEdit);
}

std::u16string xCommandLine::switchForm(bool multiLine, const std::u16string& editText) {
    if (multiLine == multiLine_) return editText;
    multiLine_ = multiLine;
    if (multiLine) {
        std::u16string text = resolve(editText);
        shadow_.reset();
        return text;
    }
    shadow_ = Entry{ToLineForm(editText), editText};
    return shadow_->lineForm;
}

std::u16string xCommandLine::takeForSending(const std::u16string& editText) {
    Entry entry;
    if (multiLine_) {
        entry = {ToLineForm(editText), editText};
    } else {
        entry = {editText, resolve(editText)};
    }
    // Compares the exact text, not the line form: "a;b" typed in one line stands for a CR LF
    // between a and b, so it differs from a multi-line text with a lone LF there, and both are
    // kept.
    if (history_.empty() || history_.back().text != entry.text) history_.push_back(entry);
    walk_ = history_.size();
    // Real line breaks, LF alone: the send path turns each into the session's Enter key.
    std::u16string text;
    for (std::size_t i = 0; i < entry.text.size(); ++i) {
        const char16_t c = entry.text[i];
        if (c == u'\r') {
            if (i + 1 < entry.text.size() && entry.text[i + 1] == u'\n') ++i;
            text.push_back(u'\n');
        } else {
            text.push_back(c);
        }
    }
    return text;
}

std::vector<std::u16string> xCommandLine::history() const {
    std::vector<std::u16string> out;
    for (const auto& e : history_) out.push_back(e.lineForm);
    return out;
}

std::optional<std::u16string> xCommandLine::pick(std::size_t index) {
    if (index >= history_.size()) return std::nullopt;
    walk_ = index;
    shadow_ = history_[index];
    return shadow_->lineForm;
}

std::optional<std::u16string> xCommandLine::older() {
    if (walk_ == 0 || history_.empty()) return std::nullopt;
    // With three entries and walk_ at 3, successive calls show entries 2, 1 and 0, then nullopt
    // with walk_ left at 0.
    walk_ = std::min(walk_, history_.size()) - 1;
    shadow_ = history_[walk_];
    return shadow_->lineForm;
}

std::optional<std::u16string> xCommandLine::newer() {
    if (walk_ + 1 >= history_.size()) {
        // Stepping past the newest entry parks the walk below it, so the next older() shows the
        // newest again.
        walk_ = history_.size();
        return std::nullopt;
    }
    shadow_ = history_[++walk_];
    return shadow_->lineForm;
}

bool xCommandLine::place(const std::u16string& text, std::u16string& editText) {
    const bool lines = text.find_first_of(u"\r\n") != std::u16string::npos;
    const bool switched = lines && !multiLine_;
    // Text without line breaks leaves the form as it is. In the single-line form a ";" in it
    // therefore separates lines when it is sent.
    if (lines) multiLine_ = true;
    shadow_.reset();
    editText = text;
    return switched;
}

bool SendCommandText(xSessionWindowCore& core, const std::u16string& text, bool addLineEnd) {
    return core.sendText(text, addLineEnd);
}
