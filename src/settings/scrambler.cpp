// The keyed scrambler behind every stored password, passphrase, private key and marker.
//
// Scramble(D, K):
//   R := Base64(D); S := Base64(K), re-encoded with Base64 while |S| <= |R| (the stretched key);
//   c := xor of all bytes of R; x := (xor of all bytes of S) xor c;
//   bytes := FF FF FF, c + 1, then (R[i] xor x xor S[i]) + 1 for every i (all modulo 256);
//   result := Base64(bytes), which therefore begins with "////".
// Unscramble reverses it. Values written by older versions lack the FF FF FF prefix and the
// "+ 1" offsets; they are recognised by the missing prefix (their first byte is an xor of Base64
// characters and so is below 0x80, never FF).
//
// The stored files depend on this exact format: it must never change.
//
// An empty key has an empty Base64 form that stretching can never lengthen; its stretched key is
// taken as zero bytes of the needed length, so the data is only mixed with c.
//
// A wrong key is not detected; it gives a wrong result, or "" when the unscrambled bytes are not
// valid Base64. Every malformed input gives "" and nothing is read out of bounds.
#include "settings/scrambler.h"

#include <cstdint>

#include "base/base64.h"
#include "base/codepage.h"
#include "base/text.h"

namespace {

// The key stretched until it is longer than `length` bytes.
std::string StretchKey(std::string_view key, size_t length) {
    std::string s = Base64Encode(key);
    if (s.empty()) return std::string(length + 1, '\0');
    while (s.size() <= length) s = Base64Encode(s);
    return s;
}

uint8_t XorAll(std::string_view bytes) {
    uint8_t x = 0;
    for (char ch : bytes) x ^= static_cast<uint8_t>(ch);
    return x;
}

}  // namespace

std::string Scramble(std::string_view data, std::string_view key) {
    if (data.empty()) return {};
    const std::string r = Base64Encode(data);
    const std::string s = StretchKey(key, r.size());
    const uint8_t c = XorAll(r);
    const uint8_t x = XorAll(s) ^ c;

    std::string bytes = "\xFF\xFF\xFF";
    bytes.reserve(3 + 1 + r.size());
    bytes += static_cast<char>(uint8_t(c + 1));
    for (size_t i = 0; i < r.size(); ++i) {
        const uint8_t v = uint8_t(r[i]) ^ x ^ uint8_t(s[i]);
        bytes += static_cast<char>(uint8_t(v + 1));
    }
    return Base64Encode(bytes);
}

std::string Unscramble(std::string_view text, std::string_view key) {
    const std::optional<std::string> decoded = Base64Decode(text);
    if (!decoded || decoded->empty()) return {};
    std::string_view b = *decoded;

    uint8_t offset = 0;
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xFF\xFF") {
        b.remove_prefix(3);
        offset = 1;
    }
    if (b.size() < 2) return {};  // no scrambled bytes after c

    const std::string s = StretchKey(key, b.size() - 1);
    const uint8_t c = uint8_t(uint8_t(b[0]) - offset);
    const uint8_t x = XorAll(s) ^ c;

    std::string out;
    out.reserve(b.size() - 1);
    for (size_t k = 1; k < b.size(); ++k) {
        const uint8_t v = uint8_t(uint8_t(b[k]) - offset);
        out += static_cast<char>(v ^ x ^ uint8_t(s[k - 1]));
    }
    return Base64Decode(out).value_or(std::string());
}

std::u16string ScrambleText(std::u16string_view text, std::string_view key) {
    return U16(Scramble(ToGbk(text), key));
}

std::u16string UnscrambleText(std::u16string_view text, std::string_view key) {
    return FromGbk(Unscramble(U8(text), key));
}
