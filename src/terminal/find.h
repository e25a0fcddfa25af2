// Finding text in the whole document of a session window (display cache and screen).
//
// The document is searched as one text: its lines joined by one "\n" each, positions 0 to N − 1.
// xTermFinder keeps the position where the next search continues (after a hit: one past the hit's
// start going down, one before it going up) and whether there is one. The range searched:
// - down, from a start to N − 1: 0 with "从头开始"; the position kept when there is one; otherwise 0
//   with wrap and nothing (an empty range) without;
// - up, from 0 to an end: N − 1 with "从头开始"; the position kept when there is one; otherwise N − 1
//   with wrap and nothing without.
// A hit lies in the range when it starts there (and ends within the document). A position kept
// beyond either end gives an empty range: the search says "not found" and forgets the position,
// so the same hit is never found twice in a row and nothing wraps unless wrap is on.
//
// Case is folded for Latin letters (ASCII and full-width) when the case is not to be respected;
// whole words need a character other than a letter, digit or "_" (or the document's edge) on both
// sides of the hit.
//
// The caller holds the screen lock while the document is read. User-interface thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "terminal/selection.h"

class xTermScreen;

struct xFindRequest {
    std::u16string text;
    bool down = true;
    bool fromStart = true;
    bool matchCase = false;
    bool wholeWord = false;
    bool wrap = true;
};

struct xFindHit {
    bool found = false;
    xTermPos from, to;  // the hit in document positions, [from, to)
};

class xTermFinder {
public:
    // Searches the screen's document; on a hit the kept position moves past it, without one it
    // is forgotten.
    xFindHit findNext(const xTermScreen& screen, const xFindRequest& request);
    // The same on a text (the document's lines joined by "\n"); the hit is given as offsets.
    bool findInText(std::u16string_view document, const xFindRequest& request, std::size_t& hit);
    // The document was cleared or replaced: nothing is kept.
    void forget() { haveLast_ = false; }
    bool haveLast() const { return haveLast_; }
    long last() const { return last_; }

    static constexpr const char16_t* kFoundText = u"已找到，再次查询将查询下一个。";
    static constexpr const char16_t* kNotFoundText = u"未找到！再次点查询将从头开始。";

private:
    bool haveLast_ = false;
    long last_ = 0;
};
