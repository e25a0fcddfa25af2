// Text helpers: decimal numbers.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/text.h"

TEST(Text, DecimalNumbersAsTheStandardLibraryWritesThem) {
    // LLONG_MIN has no positive counterpart in long long, so a conversion that simply negates
    // would overflow on it; LLONG_MIN + 1 still has one.
    for (long long v : {0LL, 7LL, -1LL, 10LL, -10LL, 99LL, 100LL, 123456789012LL, -500000500000LL, 999999999999999LL,
                        LLONG_MAX, LLONG_MIN, LLONG_MIN + 1}) {
        const std::string expected = std::to_string(v);
        EXPECT_EQ(ToDecimal(v), std::u16string(expected.begin(), expected.end())) << v;
    }
}
