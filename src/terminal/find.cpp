// Finding text in the document; see find.h.
#include "terminal/find.h"

#include <algorithm>
#include <vector>

#include "terminal/screen.h"

namespace {

// Adding 32 maps A..Z to a..z and also U+FF21..U+FF3A to U+FF41..U+FF5A. One unit stays one unit,
// so offsets remain valid.
char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);  // full-width Ａ..Ｚ
    return c;
}

// Characters outside ASCII are not word characters, so "ls" between two Chinese characters counts
// as a whole word.
bool WordChar(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

// The caller must ensure that at + text.size() does not exceed doc.size(); findInText() does so by
// limiting lastStart.
bool MatchesAt(std::u16string_view doc, std::size_t at, std::u16string_view text, bool matchCase) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t a = doc[at + i], b = text[i];
        if (matchCase ? a != b : Fold(a) != Fold(b)) return false;
    }
    return true;
}

bool WholeWordAt(std::u16string_view doc, std::size_t at, std::size_t length) {
    if (at > 0 && WordChar(doc[at - 1])) return false;
    if (at + length < doc.size() && WordChar(doc[at + length])) return false;
    return true;
}

}  // namespace

// last_ holds where the next search begins. Finding "abc" downwards in "abcabc" hits 0, then 3,
// then fails. A failure clears haveLast_, so the call after it starts over when `wrap` is set and
// otherwise fails again, unless fromStart is set.
bool xTermFinder::findInText(std::u16string_view doc, const xFindRequest& r, std::size_t& hit) {
    const long n = static_cast<long>(doc.size());
    const long length = static_cast<long>(r.text.size());
    long first = 0, lastStart = -1;  // hit starts searched: [first, lastStart]
    if (r.down) {
        long start;
        if (r.fromStart) {
            start = 0;
        } else if (haveLast_) {
            start = last_;
        } else {
            start = r.wrap ? 0 : n;  // n: nothing left to search
        }
        first = std::max(0L, start);
        lastStart = n - 1;
    } else {
        long end;
        if (r.fromStart) {
            end = n - 1;
        } else if (haveLast_) {
            end = last_;
        } else {
            end = r.wrap ? n - 1 : -1;
        }
        first = 0;
        lastStart = std::min(end, n - 1);
    }
    // A text longer than the document makes this negative and no start is tried; the signed type
    // is needed for that.
    lastStart = std::min(lastStart, n - length);  // the hit ends within the document
    bool found = false;
    if (length > 0 && first <= lastStart) {
        auto ok = [&](long at) {
            return MatchesAt(doc, static_cast<std::size_t>(at), r.text, r.matchCase) &&
                   (!r.wholeWord || WholeWordAt(doc, static_cast<std::size_t>(at), r.text.size()));
        };
        if (r.down) {
            for (long at = first; at <= lastStart && !found; ++at) {
                if (ok(at)) {
                    hit = static_cast<std::size_t>(at);
                    found = true;
                }
            }
        } else {
            for (long at = lastStart; at >= first && !found; --at) {
                if (ok(at)) {
                    hit = static_cast<std::size_t>(at);
                    found = true;
                }
            }
        }
    }
    if (found) {
        haveLast_ = true;
        // Moving one character, not the length of the hit, lets overlapping hits be found: "aa" in
        // "aaa" at 0 and 1. After an upward hit at 0 this is -1, which leaves the next upward
        // search nothing.
        last_ = r.down ? static_cast<long>(hit) + 1 : static_cast<long>(hit) - 1;
    } else {
        haveLast_ = false;
    }
    return found;
}

// Joins the lines with LF, so a request containing LF can match across lines. The document is
// rebuilt on each call, while last_ stays a plain offset into it.
xFindHit xTermFinder::findNext(const xTermScreen& screen, const xFindRequest& request) {
    std::u16string doc;
    std::vector<std::size_t> starts;  // offset of each line in doc
    const std::size_t count = screen.lineCount();
    starts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) doc += u'\n';
        starts.push_back(doc.size());
        doc += screen.lineText(i);
    }
    xFindHit result;
    std::size_t at = 0;
    if (!findInText(doc, request, at)) return result;
    auto position = [&](std::size_t offset) {
        const auto it = std::upper_bound(starts.begin(), starts.end(), offset);
        const std::size_t line = static_cast<std::size_t>(it - starts.begin()) - 1;
        return xTermPos{static_cast<long>(line), offset - starts[line]};
    };
    result.found = true;
    result.from = position(at);
    // The end is exclusive: the position just after the last matched character.
    result.to = position(at + request.text.size());
    return result;
}
