// Which of a set of byte strings occur in a text: against a plain search of each string, over
// sets with short strings (the automaton alone), with long ones only (sampled first), with a few
// short ones looked for apart from the sampled rest, and one.
#include "base/literal_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {
std::vector<unsigned char> Plain(const std::vector<std::string>& strings, const std::string& text) {
    std::vector<unsigned char> found(strings.size(), 0);
    for (std::size_t i = 0; i < strings.size(); ++i)
        found[i] = !strings[i].empty() && text.find(strings[i]) != std::string::npos;
    return found;
}
}  // namespace

TEST(LiteralSet, FindsWhatAPlainSearchFinds) {
    const std::vector<std::vector<std::string>> sets = {
        {"he", "she", "his", "hers"},                                   // overlapping, short
        {"alarm7:", "fail", "--More--", "assword for", "ailu"},        // two short ones apart, the rest sampled
        {"ab", "fail", "sher", "--More--", "alarm7:", "his hers"},     // three apart, one of two bytes
        {"fail", "ailu", "hers", "rsh", "--More--", "alarm7:"},        // four short ones: all sampled by three
        {"fail", "sher", "ail"},                                        // all apart, nothing sampled
        {"abcab", "bcabc", "cabca", "aaaa"},                           // long ones made of one alphabet
        {"--More--"},                                                   // one
        {"", "abc", ""},                                                // empty ones never found
    };
    std::mt19937 random(7);
    const std::string alphabet = "abcehirs-Mo: fl";
    for (const auto& strings : sets) {
        const xLiteralSet set(strings);
        ASSERT_EQ(set.size(), strings.size());
        std::vector<std::string> texts = {"", "ushers", "xx failure --More-- x", "Password for root: alarm7:"};
        // Each string at every offset of a filler, so no sampling spacing can step over it.
        for (const auto& s : strings)
            for (std::size_t at = 0; at < 9; ++at) texts.push_back(std::string(at, 'z') + s + std::string(at % 3, 'z'));
        for (int n = 0; n < 3000; ++n) {
            std::string text(random() % 40, ' ');
            for (char& c : text) c = alphabet[random() % alphabet.size()];
            texts.push_back(text);
        }
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            std::vector<unsigned char> found = {9};
            const auto expected = Plain(strings, text);
            const bool any = set.Find(text, found);
            EXPECT_EQ(any, std::find(expected.begin(), expected.end(), 1) != expected.end());
            if (any) {
                EXPECT_EQ(found, expected);
            }
        }
    }
}
