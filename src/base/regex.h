// The one regular-expression engine of the program.
//
// Patterns use the ECMAScript grammar and are applied to text in code page 936, as every
// pattern of the system (key lists, triggers, script comparisons, import rules) expects. Built on
// PCRE2 in 8-bit mode, configured to read the grammar as ECMAScript does (\u escapes, empty
// classes, unset back-references match empty, "$" only at the very end unless multi-line), with
// match and depth limits so a hostile pattern or a very long line ends in "no match" instead of
// exhausting the stack: the standard library's engine recurses once per character and crashes on
// lines of some tens of kilobytes. A compiled xRegex is immutable and may be shared by threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class xRegex {
public:
    // Jit: compiled to machine code as well (for a pattern searched very often); a search that
    // runs out of the machine code's stack is run again by the interpreter, so results never differ.
    enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, Jit = 4 };

    // Compiles `pattern` (bytes in code page 936). On failure gives nullopt and, when `error` is
    // given, a description of the fault with its offset.
    static std::optional<xRegex> Compile(std::string_view pattern, unsigned flags = None,
                                         std::string* error = nullptr);
    // The same for 16-bit text: pattern converted to code page 936 first.
    static std::optional<xRegex> Compile(std::u16string_view pattern, unsigned flags = None,
                                         std::string* error = nullptr);

    // Searches anywhere in `subject`. On a match fills `groups` (when given) with the whole match
    // followed by every capture; a capture that did not take part is empty. A limit hit counts as
    // no match.
    bool Search(std::string_view subject, std::vector<std::string>* groups = nullptr) const;
    // Searches for a match that begins at or after byte `start`; the text before it is context
    // only (an anchor or a look-behind sees it, so "^" does not match at `start`).
    // With `end`, gives where the match ends.
    bool SearchFrom(std::string_view subject, std::size_t start, std::size_t* end = nullptr) const;
    // The whole subject must match.
    bool FullMatch(std::string_view subject, std::vector<std::string>* groups = nullptr) const;

    // A run of bytes that every match of `pattern` (code page 936, compiled without flags)
    // contains, the longest that a plain reading of the pattern finds; empty when none is known
    // (an alternation at the top, options, or nothing literal). A text without it cannot match,
    // so it can be looked for first, among many patterns at once.
    static std::string RequiredText(std::string_view pattern);

    // Conveniences over 16-bit text: subject converted to code page 936, captures converted back.
    bool Search(std::u16string_view subject, std::vector<std::u16string>* groups = nullptr) const;

private:
    struct Code;
    explicit xRegex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    bool Run(std::string_view subject, bool anchoredWhole, std::vector<std::string>* groups, std::size_t start = 0,
             std::size_t* end = nullptr) const;
    std::shared_ptr<const Code> code_;
};
