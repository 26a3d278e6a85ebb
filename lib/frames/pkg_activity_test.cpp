/*
 * Checks `judge` with fixed listings and a fixed current time, so neither a package tool nor the
 * clock is involved. One test covers ages around the thresholds, the other listings from which no
 * time can be taken. Verdicts are compared whole, state and message together.
 */
#include "lib/frames/pkg_activity.hpp"

#include <gtest/gtest.h>

#include "lib/core/globals.hpp"

namespace {

using lib::pkg_activity::Verdict;

const lib::pkg_activity::Tool APT{
    .version = "1",
    .description = "",
    .command = {},
    .canned = true,
    .missing_timestamp = "missing",
    .failure = "no info",
};
// Differs from APT in having no text for a missing timestamp, so the same listing gives UNKNOWN
// here and WARN there.
const lib::pkg_activity::Tool RPM{
    .version = "1", .description = "", .command = {}, .canned = false, .missing_timestamp = {}, .failure = "no rpm info"};

constexpr long long T = 1700000000;
constexpr long long DAY = 86400;

TEST(PkgActivity, JudgesTheNewestChange) {
    // The newest row stands between older ones, so taking the first or the last row would give a
    // wrong age.
    const std::string newest_in_the_middle =
        std::to_string(T - 400 * DAY) + " old\n" + std::to_string(T) + " new\n" +
        std::to_string(T - 5 * DAY) + " other\n";
    // The ages sit on the thresholds and one second below the warning one, to pin down that
    // reaching a threshold is enough. The last case also wraps the row in white space, which must
    // be ignored, and its 3 days pass both 1 and 2.
    const struct {
        const char* name;
        std::string listing;
        long long now;
        long long warn, crit;
        Verdict verdict;
    } cases[] = {
        {"a day", newest_in_the_middle, T + DAY + 5, 90, 365,
         {lib::base::STATE_OK, "Last package manager activity is 1D 5s ago (thresholds 90D/365D)."}},
        {"exactly the warning age", newest_in_the_middle, T + 90 * DAY, 90, 365,
         {lib::base::STATE_WARN, "Last package manager activity is 3M ago [WARNING] (thresholds 90D/365D)."}},
        {"a second less", newest_in_the_middle, T + 90 * DAY - 1, 90, 365,
         {lib::base::STATE_OK, "Last package manager activity is 2M 4W ago (thresholds 90D/365D)."}},
        {"critical", newest_in_the_middle, T + 365 * DAY, 90, 365,
         {lib::base::STATE_CRIT, "Last package manager activity is 1Y ago [CRITICAL] (thresholds 90D/365D)."}},
        {"own thresholds", "\r\n\t" + std::to_string(T) + " pkg\n\n", T + 3 * DAY, 1, 2,
         {lib::base::STATE_CRIT, "Last package manager activity is 3D ago [CRITICAL] (thresholds 1D/2D)."}},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::pkg_activity::judge(APT, c.listing, c.now, c.warn, c.crit), c.verdict) << c.name;
}

TEST(PkgActivity, ListingsWithoutATime) {
    // The row " beta" has only a name. Its "b" sorts after the digits of the other rows, so it is
    // taken as the newest although two rows have times.
    const std::string one_missing = std::to_string(T) + " alpha\n beta\n" + std::to_string(T - 1) + " gamma";
    // A blank line between two good rows gives the failure text even for APT: the text for a
    // missing timestamp applies only when a word was found that is no number.
    const struct {
        const char* name;
        const lib::pkg_activity::Tool& tool;
        std::string listing;
        Verdict verdict;
    } cases[] = {
        {"a package without its time, apt", APT, one_missing, {lib::base::STATE_WARN, "missing"}},
        {"a package without its time, rpm", RPM, one_missing, {lib::base::STATE_UNKNOWN, "no rpm info"}},
        {"no output", APT, "", {lib::base::STATE_UNKNOWN, "no info"}},
        {"white space only", RPM, " \n\t\n", {lib::base::STATE_UNKNOWN, "no rpm info"}},
        {"a blank line inside", APT, std::to_string(T) + " a\n\n" + std::to_string(T) + " b",
         {lib::base::STATE_UNKNOWN, "no info"}},
    };
    // The current time and the thresholds have no influence here, as each case ends before an age
    // is computed.
    for (const auto& c : cases) EXPECT_EQ(lib::pkg_activity::judge(c.tool, c.listing, T, 90, 365), c.verdict) << c.name;
}

}  // namespace
