/*
 * Checks with tables of real-looking version texts how they become tuples and single numbers, and
 * that the tuples sort as versions should.
 */
#include "lib/core/version.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <utility>

namespace {

using lib::version::version;
using lib::version::VersionTuple;

TEST(Version, KeepsDigitsDotsAndDashesAndFillsUp) {
    // Skipped characters join the digits around them: "0+deb12u1" is read as 0121 and gives 121.
    // Separators without digits between them add no element, so "..1...2.." is (1, 2, 0). The
    // 20-digit number exceeds long long and becomes LLONG_MAX.
    const struct {
        const char* text;
        std::size_t parts;
        VersionTuple want;
    } cases[] = {
        {"1", 3, {1, 0, 0}},
        {"1.2.3alpha", 3, {1, 2, 3}},
        {"v5.13.19-4-pve", 3, {5, 13, 19}},
        {"v5.13.19-4-pve", 4, {5, 13, 19, 4}},
        {"v3.0.7-2", 3, {3, 0, 7}},
        {"3.13.0rc1", 3, {3, 13, 1}},
        {"1.8.0.412.b08-2", 3, {1, 8, 0}},
        {"10.11.19-0+deb12u1", 4, {10, 11, 19, 121}},
        {"..1...2..", 3, {1, 2, 0}},
        {"no digits", 3, {0, 0, 0}},
        {"", 2, {0, 0}},
        {"1.2.3", 2, {1, 2}},
        {"99999999999999999999.1", 3, {LLONG_MAX, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(version(c.text, c.parts), c.want) << c.text;
}

TEST(Version, TuplesCompareNumberByNumber) {
    // Compared as text, "3.0.11" would sort below "3.0.7".
    EXPECT_LT(version("3.0.7"), version("3.0.11"));
    EXPECT_GT(version("10.0"), version("9.9.9"));
    EXPECT_EQ(version("v2.4"), version("2.4.0"));
}

TEST(Version2Float, FirstNumberThenTheOtherDigitsRunTogether) {
    // Only the first dot survives and dashes are dropped, so "21.60-53-93285" is parsed as
    // 21.605393285.
    const std::pair<const char*, double> cases[] = {
        {"21.60-53-93285", 21.605393285},
        {"17.3.2.0", 17.32},
        {"8", 8.0},
        {"8.1.2", 8.12},
        {"1.8.0.412", 1.80412},
        {"Fedora Linux 38 (Workstation Edition)", 38.0},
        {"Red Hat Enterprise Linux 8.8 (Ootpa)", 8.8},
        {"v.5", 0.5},
    };
    for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(lib::version::version2float(text), want) << text;
    EXPECT_THROW((void)lib::version::version2float(""), std::invalid_argument);
    EXPECT_THROW((void)lib::version::version2float("v."), std::invalid_argument);
}

}  // namespace
