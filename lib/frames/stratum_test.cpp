/*
 * Runs judge() over a table of strata on both sides of the warning limit and compares the message,
 * the state and the perfdata of each.
 */
#include "lib/frames/stratum.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Stratum, WarnsFromNineOn) {
    const struct {
        long long stratum;
        const char* text;
        int state;
        const char* perfdata;
    } cases[] = {
        {0, "Stratum is 0", 0, "'stratum'=0;9;;0; "},
        {8, "Stratum is 8", 0, "'stratum'=8;9;;0; "},
        {9, "Stratum is 9 is >= 9 [WARNING]", 1, "'stratum'=9;9;;0; "},
        {16, "Stratum is 16 is >= 9 [WARNING]", 1, "'stratum'=16;9;;0; "},
    };
    // The stratum streamed into each check names the failing row.
    for (const auto& c : cases) {
        const auto judged = lib::stratum::judge(c.stratum);
        EXPECT_EQ(judged.text, c.text) << c.stratum;
        EXPECT_EQ(judged.state, c.state) << c.stratum;
        EXPECT_EQ(judged.perfdata, c.perfdata) << c.stratum;
    }
}

}  // namespace
