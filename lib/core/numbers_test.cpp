/*
 * Pins the text form, rounding, reading and percentage functions, mostly with tables of inputs and
 * expected results run in a loop. Many cases sit on edges: decimal ties, the limits of integer
 * types, doubled signs and a zero total.
 */
#include "lib/core/numbers.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <limits>
#include <stdexcept>

namespace {

using namespace lib::base;

TEST(Num2str, ShortestFormThatReadsBack) {
    // fmt writes -0.0 as "-0", so it gains ".0" like other whole values; 1e16 already has an
    // exponent and gains nothing.
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"}, {12.5, "12.5"}, {1000000.0, "1000000.0"}, {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0.0"}, {1e16, "1e+16"}, {1e-5, "1e-05"}, {0.0001, "0.0001"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(num2str(v), text);
    EXPECT_EQ(num2str(42), "42");
    EXPECT_EQ(num2str(-7LL), "-7");
}

TEST(Round1, RoundsLikeTheDecimalTextOfTheValue) {
    // 12.35 is stored a little below and goes down, 0.45 a little above and goes up; 0.25 is exact
    // and ties to the even 0.2.
    const std::pair<double, double> cases[] = {
        {12.34, 12.3}, {12.35, 12.3}, {12.36, 12.4}, {0.25, 0.2}, {0.45, 0.5},
        {99.96, 100.0}, {-0.04, 0.0}, {1e300, 1e300},
    };
    for (const auto& [value, rounded] : cases) EXPECT_EQ(round1(value), rounded) << value;
    // -0.0 equals 0.0 in the comparison above, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(round1(-0.04)));
}

TEST(Round2, RoundsLikeTheDecimalTextOfTheValue) {
    // 0.125 is exact and ties to even; 0.135 is stored a little above.
    const std::pair<double, double> cases[] = {
        {0.125, 0.12}, {0.135, 0.14}, {33.333333, 33.33}, {66.666666, 66.67}, {99.999, 100.0}, {-0.001, 0.0},
    };
    for (const auto& [value, rounded] : cases) EXPECT_EQ(round2(value), rounded) << value;
    EXPECT_FALSE(std::signbit(round2(-0.001)));
}

TEST(Round1, TiesGoToEven) {
    struct Case {
        double value;
        double expected;
    };
    // Of these only 92.25 and 0.25 are true ties; 0.05 and 99.95 are stored a little above, 92.35
    // a little below.
    const Case cases[] = {
        {92.28, 92.3},
        {92.25, 92.2},
        {92.35, 92.3},
        {0.05, 0.1},
        {0.25, 0.2},
        {99.95, 100.0},
        {66.66666666666667, 66.7},
        {-0.04, -0.0},
        {1e300, 1e300},
    };
    for (const auto& c : cases) EXPECT_EQ(round1(c.value), c.expected) << c.value;
    EXPECT_EQ(round_int(10.5), 10);
    EXPECT_EQ(round_int(11.5), 12);
    EXPECT_EQ(round_int(10.51), 11);
    EXPECT_EQ(round_int(-0.5), 0);
}

TEST(ToInteger, WholeTextWithinTheRangeOfTheType) {
    using L = std::optional<long long>;
    // The longest accepted texts are the exact ends of the 64-bit range; one past the upper end
    // gives none. "+-1" is refused by the check after the stripped plus, "++1" by from_chars,
    // which takes no plus.
    const std::pair<const char*, L> signed_cases[] = {
        {"42", 42}, {"+42", 42}, {"-42", -42}, {"007", 7}, {"9223372036854775807", L(INT64_MAX)},
        {"-9223372036854775808", L(INT64_MIN)}, {"9223372036854775808", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
        {"-+1", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1.0", std::nullopt}, {"0x10", std::nullopt}, {"12abc", std::nullopt},
    };
    for (auto [text, expected] : signed_cases) EXPECT_EQ(to_integer<long long>(text), expected) << text;
    // from_chars accepts no minus for unsigned types, so -1 does not wrap round to a large value.
    EXPECT_EQ(to_integer<unsigned>("-1"), std::nullopt);
    EXPECT_EQ(to_integer<unsigned>("4294967295"), 4294967295u);
    EXPECT_EQ(to_integer<unsigned>("4294967296"), std::nullopt);
    EXPECT_EQ(to_integer<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(ToFloat, ReadsNumbersAsUsersWriteThem) {
    EXPECT_EQ(to_float(" 12.5 "), 12.5);
    EXPECT_EQ(to_float("+3"), 3);
    EXPECT_EQ(to_float("-3e2"), -300);
    EXPECT_EQ(to_float(".5"), 0.5);
    EXPECT_TRUE(std::isinf(to_float("1e400")));
    // "0x10" fails because parsing stops after the 0, and "1,5" after the 1: a partly read text
    // throws.
    for (const char* bad : {"", "abc", "1,5", "--1", "+-1", "1 2", "0x10"})
        EXPECT_THROW((void)to_float(bad), std::invalid_argument) << bad;
}

}  // namespace

namespace {

TEST(Percent, ShareOfTheWholeAndZeroForAnEmptyWhole) {
    // Without the zero branch, 5 of 0 would give infinity and 0 of 0 NaN.
    const struct {
        double part, whole, percent;
    } cases[] = {
        {1, 4, 25.0}, {3, 2, 150.0}, {0, 7, 0.0}, {5, 0, 0.0}, {0, 0, 0.0}, {1, 3, 100.0 / 3},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(lib::base::percent(c.part, c.whole), c.percent) << c.part << "/" << c.whole;
    EXPECT_FALSE(std::isnan(lib::base::percent(0, 0)));
}

}  // namespace
