#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct xBase64Case {
    std::string data;
    std::string text;
};

// RFC 4648 test vectors plus bytes that use '+' and '/' and the high bit.
const xBase64Case kCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
    {std::string("\xFF\xFF\xFF", 3), "////"},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
    for (const auto& c : kCases) {
        EXPECT_EQ(Base64Encode(c.data), c.text);
        auto decoded = Base64Decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.data) << c.text;
    }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (size_t n = 0; n <= all.size(); n += 1) {
        const std::string data = all.substr(all.size() - n);
        auto decoded = Base64Decode(Base64Encode(data));
        ASSERT_TRUE(decoded.has_value()) << n;
        EXPECT_EQ(*decoded, data) << n;
    }
}

TEST(Base64, RejectsMalformedText) {
    const std::string bad[] = {
        "Z",         // length not a multiple of four
        "Zm9",       //
        "Zm9vY",     //
        "Zm=v",      // padding before a data character
        "Z===",      // three padding characters
        "====",      //
        "Zg==Zg==",  // padding inside the text
        "Zm9v*A==",  // character outside the alphabet
        "Zm9-",      // URL-safe alphabet is not accepted
        " Zm9v",     // white space is not skipped
        "Zm9v\n",    //
        "Zm 9v",     //
        std::string("Zm9\0", 4),
        "Zm9\xC3",  // a byte above 0x7F
    };
    for (const auto& text : bad) EXPECT_FALSE(Base64Decode(text).has_value()) << text;
}

}  // namespace
