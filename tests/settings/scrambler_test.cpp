#include "settings/scrambler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/base64.h"
#include "base/codepage.h"

namespace {

struct xScrambleCase {
    const char* name;
    std::string data;
    std::string key;
};

std::string AllBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

const xScrambleCase kCases[] = {
    {"short", "abc", "key"},
    {"one byte", "x", "key"},
    {"longer than key", std::string(500, 'p') + "assword", "k2"},
    {"one-byte key", "secret password", "K"},
    {"empty key", "secret password", ""},
    {"binary data", AllBytes(), "TalikoTestKey"},
    {"binary key", "data", std::string("\x00\xFF\x80\x01", 4)},
    {"key longer than data", "ab", std::string(300, 'z')},
    {"gbk bytes", "\xC4\xE3\xBA\xC3", "machine"},
};

TEST(Scrambler, EmptyDataGivesEmptyText) {
    EXPECT_EQ(Scramble("", "key"), "");
    EXPECT_EQ(Scramble("", ""), "");
    EXPECT_EQ(Unscramble("", "key"), "");
}

TEST(Scrambler, RoundTripsAndIsDeterministic) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string text = Scramble(c.data, c.key);
        EXPECT_EQ(text.substr(0, 4), "////");
        EXPECT_TRUE(Base64Decode(text).has_value());
        EXPECT_EQ(Scramble(c.data, c.key), text);
        EXPECT_EQ(Unscramble(text, c.key), c.data);
    }
}

// Worked by hand from the algorithm, so that the stored format can never change silently.
//   R = Base64("abc") = "YWJj"; Base64("key") = "a2V5" is not longer than R, so
//   S = Base64("a2V5") = "YTJWNQ==".
//   c = 'Y'^'W'^'J'^'j' = 59^57^4A^6A = 2E; xor of S = 0F; x = 0F^2E = 21.
//   bytes: FF FF FF, c+1 = 2F, then (R[i]^x^S[i])+1:
//     (59^21^59)+1 = 22, (57^21^54)+1 = 23, (4A^21^4A)+1 = 22, (6A^21^57)+1 = 1D.
//   Base64(FF FF FF 2F 22 23 22 1D) = "////LyIjIh0=".
// With the empty key the stretched key is zero bytes, so x = c = 2E:
//   2F, (59^2E)+1 = 78, (57^2E)+1 = 7A, (4A^2E)+1 = 65, (6A^2E)+1 = 45 -> "////L3h6ZUU=".
TEST(Scrambler, KnownAnswers) {
    EXPECT_EQ(Scramble("abc", "key"), "////LyIjIh0=");
    EXPECT_EQ(Unscramble("////LyIjIh0=", "key"), "abc");
    EXPECT_EQ(Scramble("abc", ""), "////L3h6ZUU=");
    EXPECT_EQ(Unscramble("////L3h6ZUU=", ""), "abc");
}

// The older stored form: no FF FF FF prefix and no one-offsets.
std::string OldFormScramble(const std::string& data, const std::string& key) {
    const std::string r = Base64Encode(data);
    std::string s = Base64Encode(key);
    while (s.size() <= r.size()) s = Base64Encode(s);
    uint8_t c = 0, x = 0;
    for (char ch : r) c ^= uint8_t(ch);
    for (char ch : s) x ^= uint8_t(ch);
    x ^= c;
    std::string bytes(1, char(c));
    for (size_t i = 0; i < r.size(); ++i) bytes += char(uint8_t(r[i]) ^ x ^ uint8_t(s[i]));
    return Base64Encode(bytes);
}

TEST(Scrambler, ReadsTheOlderFormWithoutPrefix) {
    for (const auto& c : kCases) {
        if (c.key.empty()) continue;  // the older form had no rule for an empty key
        SCOPED_TRACE(c.name);
        const std::string old = OldFormScramble(c.data, c.key);
        ASSERT_NE(old.substr(0, 4), "////");
        EXPECT_EQ(Unscramble(old, c.key), c.data);
    }
}

TEST(Scrambler, WrongKeyGivesOtherData) {
    const std::string data = "correct horse battery staple";
    const std::string text = Scramble(data, "right key");
    const std::string wrongKeys[] = {"wrong key", "right kez", "", "r", std::string(200, 'w')};
    for (const auto& wrong : wrongKeys) {
        EXPECT_NE(Unscramble(text, wrong), data) << wrong;
    }
}

TEST(Scrambler, GarbageGivesEmpty) {
    const std::string garbage[] = {
        "////",      // prefix only
        "abc",       // not Base64
        "%%%",       //
        "////\n",    //
        "/////w==",  // prefix and c, no data bytes
        "AA==",      // a single old-form byte
        "////LyIj Ih0=",
    };
    for (const auto& text : garbage) EXPECT_EQ(Unscramble(text, "key"), "") << text;
}

// Arbitrary decoded bytes (with and without the prefix) must never crash or read out of bounds;
// the build with sanitizers checks the reads.
TEST(Scrambler, ArbitraryBytesNeverCrash) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(rng() % 40, '\0');
        for (auto& b : bytes) b = char(rng() & 0xFF);
        if (round % 2 == 0) bytes = "\xFF\xFF\xFF" + bytes;
        const std::string key(rng() % 5, 'k');
        (void)Unscramble(Base64Encode(bytes), key);
    }
}

TEST(Scrambler, TextFormsUseCodePage936) {
    const std::u16string text = u"会话密码 password";
    const std::u16string scrambled = ScrambleText(text, "key");
    EXPECT_EQ(scrambled.substr(0, 4), u"////");
    // The scrambled bytes are the code page 936 form of the text.
    EXPECT_EQ(Unscramble(std::string(scrambled.begin(), scrambled.end()), "key"), ToGbk(text));
    EXPECT_EQ(UnscrambleText(scrambled, "key"), text);
    EXPECT_EQ(ScrambleText(u"", "key"), u"");
    EXPECT_EQ(UnscrambleText(u"////", "key"), u"");
    EXPECT_EQ(UnscrambleText(u"密码", "key"), u"");
}

}  // namespace
