// The keyed reversible scrambler for stored passwords, passphrases, private keys and markers.
//
// Scrambled text is "////" followed by Base64; it is an obfuscation that keeps stored secrets from
// a casual reader, not encryption. Stateless: the same data and key always give the same text.
#pragma once

#include <string>
#include <string_view>

// data and key are byte strings (callers convert text to code page 936 first).
std::string Scramble(std::string_view data, std::string_view key);
// A wrong key is not detected: it yields a wrong result. Text that does not decode gives "".
std::string Unscramble(std::string_view text, std::string_view key);

// Text forms: the text is converted to code page 936 before scrambling and back afterwards.
std::u16string ScrambleText(std::u16string_view text, std::string_view key);
std::u16string UnscrambleText(std::u16string_view text, std::string_view key);
