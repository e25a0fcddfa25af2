// Find and the live search of the session tree: a walk of the items in depth-first order that
// matches a folder by its text and a session by its summary.
#include "base/prompter.h"
#include "base/text.h"
#include "sessions/session_tree.h"

// Returns the index of the first match in [from, to), or `to` both when nothing matches and when
// the deadline cuts the walk short; `stoppedAt` tells these apart and is left untouched on a
// match. `upperText` must already be upper-cased, since only the item's side is converted here.
size_t xSessionTree::FindIn(const std::vector<xTreeItem*>& items, size_t from, size_t to,
                            const std::u16string& upperText, const std::chrono::steady_clock::time_point* deadline,
                            size_t* stoppedAt) {
    for (size_t i = from; i < to; ++i) {
        // The first item is exempt from the clock, so even a spent budget cannot end a slice here
        // before one item is tried.
        if (deadline && i > from && std::chrono::steady_clock::now() >= *deadline) {
            if (stoppedAt) *stoppedAt = i;
            return to;
        }
        xTreeItem& item = *items[i];
        if (item.folder) {
            if (UpperLatin(item.text).find(upperText) != std::u16string::npos) return i;
            continue;
        }
        // A live search does not wait for the worker: it goes on from this item next time.
        if (deadline && !FillSummary(item, false)) {
            if (stoppedAt) *stoppedAt = i;
            return to;
        }
        const auto& summary = Summary(item);
        auto it = summary.find(u"MSG");
        if (it != summary.end() && UpperLatin(it->second).find(upperText) != std::u16string::npos) return i;
    }
    if (stoppedAt) *stoppedAt = to;
    return to;
}

bool xSessionTree::FindSession(const std::u16string& rawText, bool live) {
    const std::u16string text = UpperLatin(rawText);
    const std::vector<xTreeItem*> items = Items();
    size_t start = 0;
    if (xTreeItem* sel = Selected()) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i] == sel) {
                start = i + 1;
                break;
            }
        }
    }
    // Without a deadline the walk is never cut short, so `to` can only mean no match.
    auto search = [&](size_t from, size_t to) -> bool {
        const size_t found = FindIn(items, from, to, text);
        if (found == to) return false;
        SelectItem(items[found]);
        return true;
    };
    if (search(start, items.size())) return true;
    if (live) return false;
    // The whole list was just searched, so there is nothing to wrap round to.
    if (start == 0) {
        prompter_.Message(u"未找到会话。");
        return false;
    }
    if (prompter_.Ask(u"未找到会话，是否从头开始？", xButtons::YesNo) != xAnswer::Yes) return false;
    // With item 3 of 10 selected, the first pass covers 4 to 9 and this one 0 to 3, so the
    // selected item itself is tried last.
    return search(0, start);
}

// ---------------------------------------------------------------------------------------------
// Live search in slices

xSessionSearch::xSessionSearch(xSessionTree& tree, const std::u16string& text)
    : tree_(tree), text_(UpperLatin(text)), items_(tree.Items()), generation_(tree.Generation()) {
    if (const xTreeItem* sel = tree.Selected()) {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (items_[i] == sel) {
                next_ = i + 1;
                break;
            }
        }
    }
}

xSessionSearch::Result xSessionSearch::Run(std::chrono::steady_clock::duration budget) {
    // `items_` dates from construction, so a changed generation ends the search before its
    // pointers are used.
    if (tree_.Generation() != generation_ || next_ >= items_.size()) return Result::NotFound;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    size_t stopped = items_.size();
    const size_t found = tree_.FindIn(items_, next_, items_.size(), text_, &deadline, &stopped);
    if (found < items_.size()) {
        // A hit finishes the search: another Run returns NotFound.
        next_ = items_.size();
        tree_.SelectItem(items_[found]);
        return Result::Found;
    }
    // With 10 items, stopping at 6 gives Going and the next Run resumes there; 10 gives NotFound.
    // An unfilled summary can leave `next_` where it was.
    next_ = stopped;
    return next_ >= items_.size() ? Result::NotFound : Result::Going;
}
