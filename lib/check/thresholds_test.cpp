/*
 * Checks how values are judged and reported: performance-data items, the worst of two states,
 * state markers and words, and the comparison with thresholds and ranges. Most tests walk a table
 * of inputs and name the failing case in the message. Failures come in three forms that the tests
 * keep apart: a failed result from match_range for a malformed range, an exception for text that
 * is no number, and an ended run when get_state meets a malformed range.
 */
#include "lib/check/thresholds.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace {

using namespace lib::base;

TEST(GetPerfdata, AlwaysFourSemicolonsAndATrailingBlank) {
    EXPECT_EQ(get_perfdata("x", 1), "'x'=1;;;; ");
    EXPECT_EQ(get_perfdata("load", 0.5, "", {}, {}, 0), "'load'=0.5;;;0; ");
    EXPECT_EQ(get_perfdata("used", 5.0, "%", 80, 90, 0, 100), "'used'=5.0%;80;90;0;100 ");
    EXPECT_EQ(get_perfdata("t", 12.5, "s", "10:", "@5:8"), "'t'=12.5s;10:;@5:8;; ");
    EXPECT_EQ(get_perfdata("big", 18446744073709551615ULL, "B"), "'big'=18446744073709551615B;;;; ");
    // An empty optional becomes an absent value and leaves its field blank, as the default
    // arguments do.
    std::optional<long long> none;
    EXPECT_EQ(get_perfdata("n", -3, "", none, std::optional<double>(2.0)), "'n'=-3;;2.0;; ");
}

// A label from outside (a mount point named so) cannot end early or add
// items of its own.
TEST(GetPerfdata, LabelsCannotForgeItems) {
    // In the first label the quotes are doubled and "=" becomes "_", so its semicolons stay inside
    // the quoted label. Bytes from 0x80 up, as in the last label, are no control characters and
    // pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"/mnt/x' 'fake'=99;1;1", "'/mnt/x'' ''fake''_99;1;1'=1;;;; "},
        {"/mnt/it's", "'/mnt/it''s'=1;;;; "},
        {"a\nb\r\x1b|c", "'a_b__|c'=1;;;; "},
        {"/mnt/space d/caf\xc3\xa9", "'/mnt/space d/caf\xc3\xa9'=1;;;; "},
    };
    for (const auto& [label, item] : cases) EXPECT_EQ(get_perfdata(label, 1), item) << label;
}

// Values given as text (a count a device sends) cannot add items either:
// a value that is no number is "U", a threshold or bound that is none is
// left out, and numbers, units and ranges pass as they are.
TEST(GetPerfdata, TextValuesCannotForgeItems) {
    struct Case {
        Value value, warn, crit, min, max;
        std::string item;
    };
    // The loop passes "%" as the unit, which is added to accepted text even if that has its own,
    // hence "12.5ms%", and dropped for "U". "ms" is refused because a unit needs something before
    // it: "s" comes off, and the "m" left over is no number.
    const Case cases[] = {
        {"20", "10:", "@5:8", "0", "-1.5", "'x'=20%;10:;@5:8;0;-1.5 "},
        {"12.5ms", "~:3", {}, {}, {}, "'x'=12.5ms%;~:3;;; "},
        {"", {}, {}, 0, {}, "'x'=%;;;0; "},
        {"20 'fake'=99;1;1", {}, {}, 0, {}, "'x'=U;;;0; "},
        {"20;1;2;3;4 'y'=1", {}, {}, {}, {}, "'x'=U;;;; "},
        {"1e3", {}, {}, {}, {}, "'x'=U;;;; "},
        {"ms", {}, {}, {}, {}, "'x'=U;;;; "},
        {"20", "80 'y'=1", "9=9", "0;1", "100'", "'x'=20%;;;; "},
        {"20", "80%", "90", "0%", "100", "'x'=20%;;90;;100 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_perfdata("x", c.value, "%", c.warn, c.crit, c.min, c.max), c.item) << c.value.text();
}

TEST(GetWorst, CritOverWarnOverUnknownOverOk) {
    // The third number is the expected worst state. It is not the larger number: 3 (UNKNOWN) with
    // 1 (WARN) gives 1, so a plain maximum would fail here.
    const int cases[][3] = {{3, 1, 1}, {0, 3, 3}, {2, 3, 2}, {0, 0, 0}, {1, 0, 1}, {3, 3, 3}, {2, 1, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(get_worst(c[0], c[1]), c[2]) << c[0] << "," << c[1];
        EXPECT_EQ(get_worst(c[1], c[0]), c[2]) << c[1] << "," << c[0];
    }
}

TEST(State2str, MarkersWithPrefixAndSuffix) {
    EXPECT_EQ(state2str(0), "");
    EXPECT_EQ(state2str(0, false, " (", ")"), " ([OK])");
    EXPECT_EQ(state2str(1), "[WARNING]");
    EXPECT_EQ(state2str(2, true, "", " "), "[CRITICAL] ");
    EXPECT_EQ(state2str(3, true, "x"), "x[UNKNOWN]");
    EXPECT_EQ(state2str(7), "7");
}

TEST(Str2state, FirstFourCharactersLowerCased) {
    // The head must match exactly: "okay" and "ok " differ from "ok", and "unk" from "unkn", so
    // these reach UNKNOWN through the ignore_error default.
    const std::pair<const char*, int> cases[] = {
        {"ok", 0}, {"OK", 0}, {"warn", 1}, {"WARNING", 1}, {"crit", 2}, {"CRITICAL", 2},
        {"unknown", 3}, {"unk", 3}, {"okay", 3}, {"ok ", 3}, {"", 3},
    };
    for (auto [word, state] : cases) EXPECT_EQ(str2state(word), state) << word;
    EXPECT_EQ(str2state("okidoki", false), std::nullopt);
    EXPECT_EQ(str2state("Warnung", false), 1);
}

struct StateCase {
    Value value, warn, crit;
    const char* op;
    int state;
};

TEST(GetState, OperatorsAndRanges) {
    // crit is asked first, so 5 with "le" is critical at 10 although it is below 20 as well. An
    // absent threshold is skipped, not read as 0. In range mode "20" means 0 to 20, which makes -1
    // critical.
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
    // coe ends the run instead of returning, so the call goes through capture, which gives back
    // the printed text and the exit code; 3 is STATE_UNKNOWN.
    auto r = harness::capture([] { (void)get_state(5, "1:2:3", {}, "range"); });
    EXPECT_EQ(r.out, "Not using range definition correctly\n");
    EXPECT_EQ(r.code, 3);
}

struct RangeCase {
    Value value;
    Value range;
    bool matches;
};

TEST(MatchRange, NagiosRangeSemantics) {
    // With "@" the ends belong to the excluded part, so 20 fails "@~:20". Where two numbers share
    // one double, the digits decide: "1e+19 " is stripped and read as 0.1 times 10^20, while the
    // bound 9999999999999999999 has exponent 19, so the value lies above it.
    const RangeCase cases[] = {
        {10, "10", true},     {0, "10", true},      {-1, "10", false},     {11, "10", false},
        {10, "10:", true},    {9, "10:", false},    {1e9, "10:", true},    {-1e9, "~:10", true},
        {11, "~:10", false},  {10, "10:20", true},  {20, "10:20", true},   {21, "10:20", false},
        {0, ":", true},       {-1, ":", false},     {15, "@10:20", false}, {9, "@10:20", true},
        {21, "@10:20", true}, {21, "@~:20", true},  {20, "@~:20", false},  {-1, "@", true},
        {0, "@", false},      {"85%", "90", true},  {"95%", "90", false},  {1.5, "1.5", true},
        {1.6, "1.5", false},  {-3, "-5:-1", true},  {0, "-5:-1", false},   {0, "@-5:5", false},
        {7, "none", true},    {7, "NoNe", true},    {7, {}, true},         {2.5, "2.5:3", true},
        // Numbers past 2^53 that round to one double are compared as written.
        {18446744073709551615ULL, "~:100", false},
        {18446744073709551615ULL, "18446744073709551615", true},
        {18446744073709551615ULL, "18446744073709551614", false},
        {9223372036854775808ULL, "9223372036854775807", false},
        {9223372036854775807LL, "9223372036854775808:", false},
        {9223372036854775807LL, "@9223372036854775808:", true},
        {-9007199254740993LL, "-9007199254740992:0", false},
        {"12345678901234567.89", "12345678901234567", false},
        {"12345678901234567.00", "12345678901234567", true},
        {"1e+19 ", "9999999999999999999:", true},
    };
    for (const auto& c : cases) {
        auto r = match_range(c.value, c.range);
        // Leaves the test at a failed parse, so the value below is read only from a good result.
        ASSERT_TRUE(r.ok) << c.range.text() << ": " << r.error;
        EXPECT_EQ(r.value, c.matches) << c.value.text() << " in " << c.range.text();
    }
}

TEST(MatchRange, MalformedRanges) {
    // "-10" has no colon and is therefore an end, with the start left at 0; that is why the
    // message names a start of 0.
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

// A bound beyond a double's range too: read as infinity, it would let the
// range hold every value.
TEST(MatchRange, BoundThatIsNoNumberRaises) {
    // ".1e400" and the 400 nines are well-formed numbers that overflow a double; they raise just
    // as "abc" does.
    for (const std::string& range :
         std::vector<std::string>{"abc", "1:x", "1.2.3", "10%", "1.5e999", "@~:.1e400", std::string(400, '9')})
        EXPECT_THROW((void)match_range(1, range), std::invalid_argument) << range;
}

}  // namespace
