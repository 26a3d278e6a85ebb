/*
 * Checks the plugin base helpers: ending a run, perfdata, number and state texts, thresholds,
 * ranges and rounding. Calls that may end the run go through harness::capture, which hands back
 * the printed text and the exit code, or -1 when the callable simply returned. The other helpers
 * are called directly, mostly over tables of cases whose inputs are streamed into the failure
 * message. Errors arrive in three ways, kept apart here: a failed Result, a std::invalid_argument,
 * or a printed message with an exit code.
 */
#include "lib/base.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "testing/run.hpp"

namespace {

using namespace lib::base;

// The four fields after the label are the arguments of oao() in order; out and code are what it
// must print and exit with.
struct OaoCase {
    const char* name;
    std::string message;
    int state;
    std::string perfdata;
    bool always_ok;
    std::string out;
    int code;
};

TEST(Oao, PrintsTheStatusLineAndExits) {
    // A bar separates message from perfdata, so one inside the message becomes "!". Perfdata and "
    // (always ok)" go behind the last line, the latter first. Perfdata of blanks still adds the
    // bar, while an empty one adds nothing.
    const OaoCase cases[] = {
        {"pipe becomes bang", "a|b", 1, "", false, "a!b\n", 1},
        {"perfdata behind the last line", "sum\n\nrow 1\nrow 2\n", 2, "'a'=1;;;; 'b'=2;;;; ", false,
         "sum\n\nrow 1\nrow 2|'a'=1;;;; 'b'=2;;;;\n", 2},
        {"blank perfdata is not empty", "msg", 0, "   ", false, "msg|\n", 0},
        {"always ok", "broken", 2, "", true, "broken (always ok)\n", 0},
        {"always ok behind a table", "sum\n\ntable\n", 2, "'x'=1;;;; ", true,
         "sum\n\ntable (always ok)|'x'=1;;;;\n", 0},
        {"message stripped", " \t\nhello \n", 3, "", false, "hello\n", 3},
        {"empty message", "", 0, "", false, "\n", 0},
    };
    for (const auto& c : cases) {
        auto r = harness::capture([&] { oao(c.message, c.state, c.perfdata, c.always_ok); });
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
    }
}

TEST(Coe, ReturnsTheValueOrPrintsTheErrorAndExits) {
    // The inner check runs only because coe() returns; code -1 confirms that nothing ended the
    // run.
    auto ok = harness::capture([] { EXPECT_EQ(coe(lib::ok(std::string("v"))), "v"); });
    EXPECT_EQ(ok.code, -1);
    EXPECT_EQ(ok.out, "");

    auto failed = harness::capture([] { (void)coe(lib::Result<int>(lib::fail("cannot read x"))); });
    EXPECT_EQ(failed.out, "cannot read x\n");
    EXPECT_EQ(failed.code, 3);

    // The second argument replaces the default exit state 3, so this failure ends with 2.
    auto crit = harness::capture([] { (void)coe(lib::Result<int>(lib::fail("gone")), STATE_CRIT); });
    EXPECT_EQ(crit.code, 2);
}

TEST(Cu, PrintsMessageAndTheReportOfTheFailureBeingHandled) {
    auto plain = harness::capture([] { cu(" just this \n"); });
    EXPECT_EQ(plain.out, "just this\n");
    EXPECT_EQ(plain.code, 3);

    // Without a message or an exception in flight nothing is printed, not even the line break that
    // oao() gives for an empty message.
    auto silent = harness::capture([] { cu(); });
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.code, 3);

    // cu() has to be called inside the handler, since it reports the exception being handled. A
    // blank line sets the report apart, and angle brackets become single quotes.
    auto handled = harness::capture([] {
        try {
            throw std::out_of_range("map<int, int>::at");
        } catch (...) {
            cu("Lookup failed");
        }
    });
    EXPECT_EQ(handled.out, "Lookup failed\n\nstd::out_of_range: map'int, int'::at\n");
    EXPECT_EQ(handled.code, 3);
}

// Three ways a plugin's main can finish: by an escaping exception, by oao(), or by a plain return.
void throws_in_main(int, char**) { throw std::invalid_argument("bad <value>"); }
void ends_warn(int, char**) { oao("careful", STATE_WARN); }
void returns(int, char**) {}

TEST(Run, CatchAllTurnsAnyFailureIntoUnknown) {
    char prog[] = "x";
    char* argv[] = {prog, nullptr};
    // The check on run() sits inside the capture because run() returns the exit code to its
    // caller, even when the body ended through oao().
    auto failed = harness::capture([&] { EXPECT_EQ(run(throws_in_main, 1, argv), 3); });
    EXPECT_EQ(failed.out, "std::invalid_argument: bad 'value'\n");
    auto warn = harness::capture([&] { EXPECT_EQ(run(ends_warn, 1, argv), 1); });
    EXPECT_EQ(warn.out, "careful\n");
    auto quiet = harness::capture([&] { EXPECT_EQ(run(returns, 1, argv), 0); });
    EXPECT_EQ(quiet.out, "");
}

TEST(GetPerfdata, AlwaysFourSemicolonsAndATrailingBlank) {
    EXPECT_EQ(get_perfdata("x", 1), "'x'=1;;;; ");
    // Empty braces leave warn and crit blank, while a minimum of 0 is a real value and is printed.
    EXPECT_EQ(get_perfdata("load", 0.5, "", {}, {}, 0), "'load'=0.5;;;0; ");
    EXPECT_EQ(get_perfdata("used", 5.0, "%", 80, 90, 0, 100), "'used'=5.0%;80;90;0;100 ");
    EXPECT_EQ(get_perfdata("t", 12.5, "s", "10:", "@5:8"), "'t'=12.5s;10:;@5:8;; ");
    // The largest unsigned 64-bit number fits neither a signed integer nor, exactly, a double, so
    // it must keep its own type up to the text.
    EXPECT_EQ(get_perfdata("big", 18446744073709551615ULL, "B"), "'big'=18446744073709551615B;;;; ");
    // An empty optional leaves its field blank; a filled one prints like its content, so the
    // double 2.0 keeps its decimal.
    std::optional<long long> none;
    EXPECT_EQ(get_perfdata("n", -3, "", none, std::optional<double>(2.0)), "'n'=-3;;2.0;; ");
}

TEST(Num2str, ShortestFormThatReadsBack) {
    // Whole doubles keep ".0", and 0.1 + 0.2 needs all 17 digits to read back as the same double.
    // The exponent form is used for 1e16 and 1e-5, but not yet for 0.0001.
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"}, {12.5, "12.5"}, {1000000.0, "1000000.0"}, {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0.0"}, {1e16, "1e+16"}, {1e-5, "1e-05"}, {0.0001, "0.0001"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(num2str(v), text);
    EXPECT_EQ(num2str(42), "42");
    EXPECT_EQ(num2str(-7LL), "-7");
}

TEST(GetWorst, CritOverWarnOverUnknownOverOk) {
    // The numeric maximum would be wrong: 3 (unknown) against 1 (warning) must give 1. Each pair
    // is tried both ways round, as the order must not matter.
    const int cases[][3] = {{3, 1, 1}, {0, 3, 3}, {2, 3, 2}, {0, 0, 0}, {1, 0, 1}, {3, 3, 3}, {2, 1, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(get_worst(c[0], c[1]), c[2]) << c[0] << "," << c[1];
        EXPECT_EQ(get_worst(c[1], c[0]), c[2]) << c[1] << "," << c[0];
    }
}

TEST(State2str, MarkersWithPrefixAndSuffix) {
    EXPECT_EQ(state2str(0), "");
    // OK gives an empty text by default; passing false makes its marker appear.
    EXPECT_EQ(state2str(0, false, " (", ")"), " ([OK])");
    EXPECT_EQ(state2str(1), "[WARNING]");
    EXPECT_EQ(state2str(2, true, "", " "), "[CRITICAL] ");
    EXPECT_EQ(state2str(3, true, "x"), "x[UNKNOWN]");
    EXPECT_EQ(state2str(7), "7");
}

TEST(Str2state, FirstFourCharactersLowerCased) {
    // "WARNING" is cut to "warn" and matches, but "okay" stays "okay" and "ok " keeps its blank,
    // so both fall back to 3.
    const std::pair<const char*, int> cases[] = {
        {"ok", 0}, {"OK", 0}, {"warn", 1}, {"WARNING", 1}, {"crit", 2}, {"CRITICAL", 2},
        {"unknown", 3}, {"unk", 3}, {"okay", 3}, {"ok ", 3}, {"", 3},
    };
    for (auto [word, state] : cases) EXPECT_EQ(str2state(word), state) << word;
    // With false an unmatched word gives no state instead of 3, so a caller can tell it from a
    // real "unknown".
    EXPECT_EQ(str2state("okidoki", false), std::nullopt);
    EXPECT_EQ(str2state("Warnung", false), 1);
}

struct StateCase {
    Value value, warn, crit;
    const char* op;
    int state;
};

TEST(GetState, OperatorsAndRanges) {
    // Crit wins over warn: 20 with "ge" meets both 10 and 20 and is critical. A missing threshold
    // raises no alert. For "range" the alert comes when the value lies outside: 15 is outside 0 to
    // 10 but inside 0 to 20, hence a warning.
    const StateCase cases[] = {
        {15, 10, 20, "ge", STATE_WARN},
        {20, 10, 20, "ge", STATE_CRIT},
        {10, 10, 20, "gt", STATE_OK},
        {25, {}, {}, "ge", STATE_OK},
        {25, {}, {}, "lt", STATE_OK},
        {25, {}, {}, "eq", STATE_OK},
        {5, 20, 10, "le", STATE_CRIT},
        {15, 20, 10, "le", STATE_WARN},
        {15, 20, 10, "lt", STATE_WARN},
        {3, 3, {}, "eq", STATE_WARN},
        {3, {}, 4, "ne", STATE_CRIT},
        {"15.5", "10", "20.0", "ge", STATE_WARN},
        {15, "10", "20", "range", STATE_WARN},
        {25, "10", "20", "range", STATE_CRIT},
        {-1, "10", "20", "range", STATE_CRIT},
        {5, "10", "20", "range", STATE_OK},
        {"85%", "80", "90", "range", STATE_WARN},
        {5, "NONE", "None", "range", STATE_OK},
        {5, 1, 2, "abc", STATE_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_state(c.value, c.warn, c.crit, c.op), c.state)
            << c.value.text() << " " << c.warn.text() << " " << c.crit.text() << " " << c.op;
}

TEST(GetState, ValueThatIsNoNumberRaises) {
    EXPECT_THROW((void)get_state("abc", 1, 2), std::invalid_argument);
}

TEST(GetState, MalformedRangeEndsTheRunThroughCoe) {
    auto r = harness::capture([] { (void)get_state(5, "1:2:3", {}, "range"); });
    EXPECT_EQ(r.out, "Not using range definition correctly\n");
    EXPECT_EQ(r.code, 3);
}

// matches is true when the value is acceptable, that is, when it raises no alert.
struct RangeCase {
    Value value;
    Value range;
    bool matches;
};

TEST(MatchRange, NagiosRangeSemantics) {
    // A lone number is the end of a range starting at 0, and both ends belong to it. "~" removes
    // the lower limit, and "@" inverts the result: 15 fails "@10:20" while 9 and 21 pass. A bare
    // "@" inverts 0 to infinity, so -1 passes and 0 does not.
    const RangeCase cases[] = {
        {10, "10", true},     {0, "10", true},      {-1, "10", false},     {11, "10", false},
        {10, "10:", true},    {9, "10:", false},    {1e9, "10:", true},    {-1e9, "~:10", true},
        {11, "~:10", false},  {10, "10:20", true},  {20, "10:20", true},   {21, "10:20", false},
        {0, ":", true},       {-1, ":", false},     {15, "@10:20", false}, {9, "@10:20", true},
        {21, "@10:20", true}, {21, "@~:20", true},  {20, "@~:20", false},  {-1, "@", true},
        {0, "@", false},      {"85%", "90", true},  {"95%", "90", false},  {1.5, "1.5", true},
        {1.6, "1.5", false},  {-3, "-5:-1", true},  {0, "-5:-1", false},   {0, "@-5:5", false},
        {7, "none", true},    {7, "NoNe", true},    {7, {}, true},         {2.5, "2.5:3", true},
    };
    for (const auto& c : cases) {
        auto r = match_range(c.value, c.range);
        // Stops the test at a failed Result, before its value is compared.
        ASSERT_TRUE(r.ok) << c.range.text() << ": " << r.error;
        EXPECT_EQ(r.value, c.matches) << c.value.text() << " in " << c.range.text();
    }
}

TEST(MatchRange, MalformedRanges) {
    // "-10" fails because a lone number is the end and the start is 0. The messages show the
    // parsed numbers: "3.0" keeps its decimal, "+1" loses its sign.
    const std::pair<const char*, const char*> cases[] = {
        {"1:2:3", "Not using range definition correctly"},
        {"-10", "Start 0 must not be greater than end -10"},
        {"20:10", "Start 20 must not be greater than end 10"},
        {"2.5:1", "Start 2.5 must not be greater than end 1"},
        {"@3.0:+1", "Start 3.0 must not be greater than end 1"},
    };
    for (auto [range, error] : cases) {
        auto r = match_range(1, range);
        EXPECT_FALSE(r.ok) << range;
        EXPECT_EQ(r.error, error);
    }
}

TEST(MatchRange, BoundThatIsNoNumberRaises) {
    // A bound that is no number throws rather than giving a failed Result. "10%" is refused here,
    // although a value such as "85%" is accepted.
    for (const char* range : {"abc", "1:x", "1.2.3", "10%"})
        EXPECT_THROW((void)match_range(1, range), std::invalid_argument) << range;
}

TEST(Round1, RoundsLikeTheDecimalTextOfTheValue) {
    // 0.25 is an exact tie and goes to the even digit, 0.2. 12.35 is stored slightly below its
    // text and gives 12.3, while 0.45 is stored slightly above and gives 0.5.
    const std::pair<double, double> cases[] = {
        {12.34, 12.3}, {12.35, 12.3}, {12.36, 12.4}, {0.25, 0.2}, {0.45, 0.5},
        {99.96, 100.0}, {-0.04, 0.0}, {1e300, 1e300},
    };
    for (const auto& [value, rounded] : cases) EXPECT_EQ(round1(value), rounded) << value;
    // -0.0 equals 0.0, so the comparison above cannot see a minus sign; this line does.
    EXPECT_FALSE(std::signbit(round1(-0.04)));
}

TEST(Round1, TiesGoToEven) {
    struct Case {
        double value;
        double expected;
    };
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
    // Ties go to the even neighbour: 10.5 gives 10, 11.5 gives 12. Anything past the half, like
    // 10.51, goes up.
    EXPECT_EQ(round_int(10.5), 10);
    EXPECT_EQ(round_int(11.5), 12);
    EXPECT_EQ(round_int(10.51), 11);
    EXPECT_EQ(round_int(-0.5), 0);
}

TEST(ToFloat, ReadsNumbersAsUsersWriteThem) {
    EXPECT_EQ(to_float(" 12.5 "), 12.5);
    EXPECT_EQ(to_float("+3"), 3);
    EXPECT_EQ(to_float("-3e2"), -300);
    EXPECT_EQ(to_float(".5"), 0.5);
    // Overflow yields infinity, not an exception.
    EXPECT_TRUE(std::isinf(to_float("1e400")));
    // The whole text must be one decimal number: a comma, an inner blank, a doubled sign or a hex
    // prefix is refused.
    for (const char* bad : {"", "abc", "1,5", "--1", "+-1", "1 2", "0x10"})
        EXPECT_THROW((void)to_float(bad), std::invalid_argument) << bad;
}

}  // namespace
