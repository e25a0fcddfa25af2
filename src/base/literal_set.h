// Which of a set of byte strings occur in a text, in one pass over it (an Aho-Corasick automaton
// over the bytes the strings use). Where every string has at least four bytes, a text is first
// sampled for their pieces of three or four bytes (a bit table of hashes, read at a spacing that
// no string can fall between), and the automaton runs only over a text that may hold one. A few
// strings shorter than six bytes would force a close spacing on all: they are looked for on their
// own instead, and the others sampled by four bytes. Built once, immutable, and may be shared by
// threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class xLiteralSet {
public:
    xLiteralSet() = default;
    // Empty strings are never found.
    explicit xLiteralSet(const std::vector<std::string>& strings);

    std::size_t size() const { return count_; }
    // Whether any string occurs in `text`; when one does, found[i] (resized to size()) tells
    // for every string i whether it occurs. Left as it was when none does.
    bool Find(std::string_view text, std::vector<unsigned char>& found) const;

private:
    std::size_t count_ = 0;
    std::string single_;                    // the one string, when there is one: searched directly
    std::size_t singleIndex_ = 0;
    std::size_t piece_ = 4;                 // bytes of a sampled piece
    std::size_t spacing_ = 0;               // 0: no sampling
    // Strings looked for on their own, by index, when the others are sampled; sampling that
    // finds nothing then leaves only these to look for.
    std::vector<std::pair<std::size_t, std::string>> apart_;
    std::vector<std::uint8_t> pieces_;      // bit table of the hashed four-byte pieces
    unsigned classes_ = 1;                  // byte classes; class 0 is every byte no string uses
    std::uint8_t classOf_[256] = {};
    // A state is the offset of its row, state number * classes_, with kEnds set where a string
    // ends; next_[row + class] is the next state.
    static constexpr std::uint32_t kEnds = 0x80000000u;
    std::vector<std::uint32_t> next_;
    std::vector<std::vector<std::uint32_t>> endings_;  // by state number: the strings that end there
};
