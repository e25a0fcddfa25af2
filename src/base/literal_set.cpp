#include "base/literal_set.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <queue>

namespace {
constexpr std::uint32_t kPieceBits = 1u << 16;

std::uint32_t PieceHash(const char* at, std::size_t length) {
    std::uint32_t v;
    if (length == 4) {
        std::memcpy(&v, at, 4);
    } else {
        const auto* b = reinterpret_cast<const unsigned char*>(at);
        v = b[0] | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16;
    }
    return (v * 2654435761u) >> 16;
}
}  // namespace

xLiteralSet::xLiteralSet(const std::vector<std::string>& strings) : count_(strings.size()) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i].empty()) continue;
        ++used;
        single_ = strings[i];
        singleIndex_ = i;
    }
    if (used <= 1) {
        if (used == 0) single_.clear();
        return;
    }
    single_.clear();
    // Sampling: a string of n bytes covers n - k + 1 consecutive starts of pieces of k bytes, so
    // pieces read every (shortest n - k + 1) bytes meet every occurrence. Pieces of four bytes
    // where that still leaves a spacing of three, else of three. Up to three strings shorter than
    // six bytes are set apart, so that the others can be sampled by four bytes.
    constexpr std::size_t kApartBelow = 6, kMostApart = 3;
    std::vector<std::size_t> shortOnes;
    for (std::size_t i = 0; i < strings.size(); ++i)
        if (!strings[i].empty() && strings[i].size() < kApartBelow) shortOnes.push_back(i);
    if (!shortOnes.empty() && shortOnes.size() <= kMostApart)
        for (std::size_t i : shortOnes) apart_.emplace_back(i, strings[i]);
    auto sampled = [&](const std::string& s) {
        return !s.empty() && (apart_.empty() || s.size() >= kApartBelow);
    };
    std::size_t shortest = SIZE_MAX;
    for (const auto& s : strings)
        if (sampled(s)) shortest = std::min(shortest, s.size());
    if (shortest != SIZE_MAX && shortest >= 4) {
        piece_ = shortest >= 6 ? 4 : 3;
        spacing_ = shortest - piece_ + 1;
        pieces_.assign(kPieceBits / 8, 0);
        for (const auto& s : strings)
            for (std::size_t at = 0; sampled(s) && at < spacing_; ++at) {
                const std::uint32_t h = PieceHash(s.data() + at, piece_);
                pieces_[h >> 3] |= static_cast<std::uint8_t>(1u << (h & 7));
            }
    } else if (shortest == SIZE_MAX) {
        spacing_ = SIZE_MAX;  // every string is set apart: nothing to sample
    } else {
        apart_.clear();  // too short to sample: the automaton reads every text
    }
    for (const auto& s : strings)
        for (unsigned char c : s)
            if (!classOf_[c]) classOf_[c] = static_cast<std::uint8_t>(classes_++);
    // The trie, its transitions filled in breadth first from the failure links.
    std::vector<std::map<unsigned, std::uint32_t>> children(1);
    endings_.assign(1, {});
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i].empty()) continue;
        std::uint32_t state = 0;
        for (unsigned char c : strings[i]) {
            const unsigned k = classOf_[c];
            auto it = children[state].find(k);
            if (it == children[state].end()) {
                children.emplace_back();
                endings_.emplace_back();
                it = children[state].emplace(k, static_cast<std::uint32_t>(children.size() - 1)).first;
            }
            state = it->second;
        }
        endings_[state].push_back(static_cast<std::uint32_t>(i));
    }
    const std::size_t states = children.size();
    next_.assign(states * classes_, 0);
    std::vector<std::uint32_t> fail(states, 0);
    std::queue<std::uint32_t> order;
    for (const auto& [k, child] : children[0]) {
        next_[k] = child;
        order.push(child);
    }
    while (!order.empty()) {
        const std::uint32_t state = order.front();
        order.pop();
        const auto& inherited = endings_[fail[state]];
        endings_[state].insert(endings_[state].end(), inherited.begin(), inherited.end());
        for (unsigned k = 0; k < classes_; ++k) next_[state * classes_ + k] = next_[fail[state] * classes_ + k];
        for (const auto& [k, child] : children[state]) {
            fail[child] = next_[fail[state] * classes_ + k];
            next_[state * classes_ + k] = child;
            order.push(child);
        }
    }
    // State numbers become row offsets, flagged where a string ends.
    for (auto& to : next_) to = to * classes_ | (endings_[to].empty() ? 0 : kEnds);
}

bool xLiteralSet::Find(std::string_view text, std::vector<unsigned char>& found) const {
    if (!single_.empty()) {
        if (text.find(single_) == std::string_view::npos) return false;
        found.assign(count_, 0);
        found[singleIndex_] = 1;
        return true;
    }
    if (next_.empty()) return false;
    if (spacing_) {
        bool maybe = false;
        if (spacing_ != SIZE_MAX) {
            const std::size_t spacing = spacing_;
            const std::uint8_t* bits = pieces_.data();
            if (piece_ == 4) {
                for (std::size_t at = 0; at + 4 <= text.size() && !maybe; at += spacing) {
                    const std::uint32_t h = PieceHash(text.data() + at, 4);
                    maybe = bits[h >> 3] & (1u << (h & 7));
                }
            } else {
                for (std::size_t at = 0; at + 3 <= text.size() && !maybe; at += spacing) {
                    const std::uint32_t h = PieceHash(text.data() + at, 3);
                    maybe = bits[h >> 3] & (1u << (h & 7));
                }
            }
        }
        if (!maybe) {
            // None of the sampled strings is in the text: only those set apart may be.
            bool any = false;
            for (const auto& [i, s] : apart_) {
                if (text.find(s) == std::string_view::npos) continue;
                if (!any) found.assign(count_, 0);
                any = true;
                found[i] = 1;
            }
            return any;
        }
    }
    bool any = false;
    std::uint32_t state = 0;
    const std::uint32_t* next = next_.data();
    for (unsigned char c : text) {
        state = next[state + classOf_[c]];
        if (state & kEnds) {
            state &= ~kEnds;
            if (!any) found.assign(count_, 0);
            any = true;
            for (std::uint32_t i : endings_[state / classes_]) found[i] = 1;
        }
    }
    return any;
}
