/*
 * Runs the built plugin with different arguments and compares what it prints and its exit code. A
 * table covers the normal path from options to output, and two further tests cover the ways the
 * argument parser ends the run itself. Those use run_plugin directly, because they look at
 * standard output and standard error separately.
 */
#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace {

TEST(Dummy, ReturnsWhatItIsGiven) {
    // A bar in the message becomes "!", so that the first bar in the output starts the performance
    // data; one inside the performance data stays.
    const harness::Case cases[] = {
        {"no options", {}, "Everything is ok.\n", 0},
        {"warn", {"--state", "warn", "--message", "hi"}, "hi\n", 1},
        {"crit", {"--state", "crit", "--message", "down"}, "down\n", 2},
        {"unk takes the fallback", {"--state", "unk", "--message", "?"}, "?\n", 3},
        {"pipe in message", {"--message", "a|b|c"}, "a!b!c\n", 0},
        {"perfdata joined without blank", {"--message", "m", "--perfdata", "'x'=1;;;; "}, "m|'x'=1;;;;\n", 0},
        {"empty perfdata gives no bar", {"--message", "m", "--perfdata", ""}, "m\n", 0},
        {"always ok with crit", {"--state", "crit", "--always-ok", "--message", "bad"}, "bad (always ok)\n", 0},
        {"stripped", {"--message", " \n hi there \n\t", "--perfdata", "  'a'=1;;;; \n"}, "hi there|'a'=1;;;;\n", 0},
        {"multi-line message", {"--message", "sum\n\ntable", "--perfdata", "'p'=2"}, "sum\n\ntable|'p'=2\n", 0},
        {"prefix of options", {"--mess", "short", "--st", "warn"}, "short\n", 1},
        {"perfdata unchecked", {"--perfdata", "garbage | x"}, "Everything is ok.|garbage | x\n", 0},
    };
    for (const auto& c : cases) harness::check_case("dummy", c);
}

TEST(Dummy, StateOutsideTheChoicesIsRefused) {
    // "warning" is not short for "warn": the parser refuses it, leaving standard output empty.
    auto r = harness::run_plugin("dummy", {"--state", "warning"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("dummy: error: argument --state: invalid choice: 'warning' (choose from 'ok', "
                         "'warn', 'crit', 'unk')"),
              std::string::npos)
        << r.err;
}

TEST(Dummy, Version) {
    auto r = harness::run_plugin("dummy", {"--version"});
    EXPECT_EQ(r.out, "dummy: v2023112901 by Quorvane Monitoring Plugins\n");
    // Asking for the version also ends with 3, not 0.
    EXPECT_EQ(r.code, 3);
}

}  // namespace
