/*
 * Tests the time functions with fixed instants, fixed texts and, where the current time matters,
 * readings taken around the call. Tests that depend on the zone derive from ZoneTest and set TZ
 * before they convert; those that read or compare date-time texts work on plain calendar fields
 * and need no zone. Several tests feed one function's output to another, such as now_iso() to
 * timestr2datetime(), so a failure may lie in either.
 */
#include "lib/core/time.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "testing/env.hpp"

namespace {

using lib::time::DateTime;

// Sets TZ for one test; the old value comes back afterwards. POSIX zone
// rules need no zone files, so the tests run on hosts without tzdata too.
class ZoneTest : public testing::Test {
protected:
    // Takes effect at the next conversion, since the library reads TZ again then; a test may
    // switch zones between cases.
    void zone(const char* tz) { env_.set("TZ", tz); }

private:
    harness::EnvGuard env_;
};

// POSIX offsets count westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the last
// Sunday of March to the last Sunday of October, ending at 3 o'clock.
constexpr const char* BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
// Five hours behind UTC, with summer time from the second Sunday of March to the first Sunday of
// November.
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

TEST_F(ZoneTest, Epoch2isoIsLocalTime) {
    struct Case {
        const char* tz;
        double epoch;
        const char* text;
    };
    const Case cases[] = {
        {BERLIN, 1620459129, "2021-05-08 09:32:09"},  // summer time, two hours ahead
        {BERLIN, 1705312800, "2024-01-15 11:00:00"},  // winter time, one hour ahead
        {"UTC0", 1620459129, "2021-05-08 07:32:09"},
        {NEW_YORK, 1620459129, "2021-05-08 03:32:09"},
        {"UTC0", 0, "1970-01-01 00:00:00"},
        {"UTC0", 1620459129.999, "2021-05-08 07:32:09"},  // fractions are cut
        {"UTC0", -1.5, "1969-12-31 23:59:58"},
        {"UTC0", 1711929599, "2024-03-31 23:59:59"},
    };
    for (const auto& c : cases) {
        zone(c.tz);
        EXPECT_EQ(lib::time::epoch2iso(c.epoch), c.text) << c.tz << " " << c.epoch;
    }
    zone("UTC0");
    // The text form accepts blanks around the number and a fraction.
    EXPECT_EQ(lib::time::epoch2iso(" 1620459129 "), "2021-05-08 07:32:09");
    EXPECT_EQ(lib::time::epoch2iso("1620459129.5"), "2021-05-08 07:32:09");
    EXPECT_THROW((void)lib::time::epoch2iso("yesterday"), std::invalid_argument);
    // Refused by the range check, before the number is converted to an integer.
    EXPECT_THROW((void)lib::time::epoch2iso(1e300), std::out_of_range);
}

TEST_F(ZoneTest, MomentIsLocalTimeAndItsAge) {
    zone(BERLIN);
    // 7530 seconds are 2h 5m 30s, of which the two largest units show. In the next check the empty
    // hours and minutes are skipped: "3D 5s".
    EXPECT_EQ(lib::time::moment(1710405000, 1710405000 + 7530), "2024-03-14 09:30:00 (2h 5m ago)");
    zone("UTC0");
    EXPECT_EQ(lib::time::moment(1710405000, 1710405000 + 86400 * 3 + 5), "2024-03-14 08:30:00 (3D 5s ago)");
}

TEST_F(ZoneTest, UtcOffsetOfTheZone) {
    // The zone rules carry the opposite sign of the expected offset. None has summer time, so the
    // result does not depend on the day the test runs.
    const std::pair<const char*, const char*> cases[] = {
        {"UTC0", "+0000"},
        {"<+0200>-2", "+0200"},
        {"<+0530>-5:30", "+0530"},
        {"<-0330>3:30", "-0330"},
        {"<-10>10", "-1000"},
    };
    for (auto [tz, offset] : cases) {
        zone(tz);
        EXPECT_EQ(lib::time::utc_offset(), offset) << tz;
    }
}

TEST_F(ZoneTest, NowInItsForms) {
    zone(BERLIN);
    // The readings before and after enclose the calls between them, so the clock may tick during
    // the test.
    long long before = lib::time::now();
    double fractional = lib::time::now_float();
    DateTime local = lib::time::now_datetime();
    std::string iso = lib::time::now_iso();
    long long after = lib::time::now();

    EXPECT_GE(fractional, static_cast<double>(before));
    // `after` is cut to whole seconds, so the fractional time can exceed it by less than one.
    EXPECT_LT(fractional, static_cast<double>(after + 1));
    // The local forms are those of the same instant as epoch2iso shows it.
    std::string from_epoch_before = lib::time::epoch2iso(static_cast<double>(before));
    std::string from_epoch_after = lib::time::epoch2iso(static_cast<double>(after));
    EXPECT_TRUE(iso == from_epoch_before || iso == from_epoch_after) << iso;
    std::string shown = lib::time::format(local);
    EXPECT_TRUE(shown == from_epoch_before || shown == from_epoch_after) << shown;
    EXPECT_GE(local.microsecond, 0);
    EXPECT_LT(local.microsecond, 1000000);
    // now_iso() drops the fraction and was called slightly later, so the two differ a little; two
    // seconds leave room for both.
    EXPECT_LE(std::fabs(lib::time::timestr2datetime(iso) - local), 2.0);
}

TEST_F(ZoneTest, MomentsInMillisecondsWithTheirAge) {
    struct Case {
        const char* tz;
        double epoch_ms;
        long long now;
        const char* moment;
    };
    constexpr long long NOW = 1704164645;  // 2024-01-02 03:04:05 UTC
    // The first age is 7500 seconds, exactly 2h 5m. The third is about 16 and a half days, shown
    // as 2W 2D without the hours. The fourth lies 60 seconds ahead and so has a minus sign.
    const Case cases[] = {
        {"UTC0", 1704157145000, NOW, "2024-01-02 00:59:05 (2h 5m ago)"},
        // milliseconds do not show in the time, but count in the age
        {"UTC0", 1704164644250, NOW, "2024-01-02 03:04:04 (750ms ago)"},
        {BERLIN, 1702739045999, NOW, "2023-12-16 16:04:05 (2W 2D ago)"},
        {"UTC0", 1704164705000, NOW, "2024-01-02 03:05:05 (-1m ago)"},
        {"UTC0", 0, NOW, "1970-01-01 00:00:00 (54Y 2W ago)"},
    };
    for (const auto& c : cases) {
        zone(c.tz);
        EXPECT_EQ(lib::time::moment_ms(c.epoch_ms, c.now), c.moment) << c.epoch_ms;
    }
    zone("UTC0");
    EXPECT_EQ(lib::time::age_ms(1704157145000, NOW), "2h 5m");
    const long long before = lib::time::now();
    EXPECT_EQ(lib::time::age_ms(static_cast<double>(before - 86400 * 3) * 1000).substr(0, 3), "3D");
}

TEST(Timestr2datetime, PatternsThePluginsUse) {
    struct Case {
        const char* text;
        const char* pattern;
        DateTime value;
    };
    // Besides plain dates the table covers a padded day, one-digit fields, names in lower case and
    // a "t" for the pattern's "T". Fields the pattern lacks are expected at their defaults: {2024}
    // means 1 January at midnight.
    const Case cases[] = {
        {"2024-03-21 09:05:07", "%Y-%m-%d %H:%M:%S", {2024, 3, 21, 9, 5, 7}},
        {"2024-03-21", "%Y-%m-%d", {2024, 3, 21}},
        {"2024-03-21T23:59:59", "%Y-%m-%dT%H:%M:%S", {2024, 3, 21, 23, 59, 59}},
        {"Thu, 21 Mar 2024 09:05:07", "%a, %d %b %Y %H:%M:%S", {2024, 3, 21, 9, 5, 7}},
        {"Jun  1 12:00:00 2025 GMT", "%b %d %H:%M:%S %Y %Z", {2025, 6, 1, 12}},
        {"Dec 31 23:59:59 2024 UTC", "%b %d %H:%M:%S %Y %Z", {2024, 12, 31, 23, 59, 59}},
        {"mar 4 1:2:3 2025 gmt", "%b %d %H:%M:%S %Y %Z", {2025, 3, 4, 1, 2, 3}},
        {"2024-3-5 7:08:09", "%Y-%m-%d %H:%M:%S", {2024, 3, 5, 7, 8, 9}},
        {"2024-02-29t00:00:00", "%Y-%m-%dT%H:%M:%S", {2024, 2, 29}},
        {"Friday 15 March 24", "%A %d %B %y", {2024, 3, 15}},
        {"12:30:45.25", "%H:%M:%S.%f", {1900, 1, 1, 12, 30, 45, 250000}},
        {"100% 2024", "100%% %Y", {2024}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib::time::timestr2datetime(c.text, c.pattern), c.value) << c.text;
}

TEST(Timestr2datetime, TextThatDoesNotFitRaises) {
    // The cases fail at different points. "2024-13-01" reads month 1 and then meets "3" where "-"
    // is due, the 60 seconds and the trailing blank leave text over, and 29 February 2023 fits the
    // pattern but fails the day check at the end.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-13-01 00:00:00", "%Y-%m-%d %H:%M:%S"},
        {"2023-02-29 00:00:00", "%Y-%m-%d %H:%M:%S"},
        {"2024-04-31", "%Y-%m-%d"},
        {"2024-01-01 24:00:00", "%Y-%m-%d %H:%M:%S"},
        {"2024-01-01 00:00:60", "%Y-%m-%d %H:%M:%S"},
        {"2024-01-01 00:00:00 ", "%Y-%m-%d %H:%M:%S"},
        {"2024-01-01", "%Y-%m-%d %H:%M:%S"},
        {"24-01-01", "%Y-%m-%d"},
        {"", "%Y"},
        {"Jux 01 00:00:00 2024 GMT", "%b %d %H:%M:%S %Y %Z"},
        {"Jun 01 00:00:00 2024 +0100", "%b %d %H:%M:%S %Y %Z"},
        {"2024", "%Q"},
    };
    for (auto [text, pattern] : cases)
        EXPECT_THROW((void)lib::time::timestr2datetime(text, pattern), std::invalid_argument)
            << text << " / " << pattern;
}

// The text comes from outside (an answer, a log): its control characters are
// written visibly, so the message stays on the status line.
TEST(Timestr2datetime, ErrorTextShowsTheTextOnOneLine) {
    // One case for each of three errors: a mismatch, text left over and a day the month does not
    // have.
    const struct {
        const char* text;
        const char* pattern;
        const char* error;
    } cases[] = {
        {"2024\n01", "%Y-%m", "time data \"2024\\n01\" does not match format \"%Y-%m\""},
        {"2024\r\nOK", "%Y", "unconverted data remains: \"\\r\\nOK\""},
        // A blank of the pattern matches the line break.
        {"2023-02-29\n00", "%Y-%m-%d %H", "day is out of range for month: \"2023-02-29\\n00\""},
    };
    for (const auto& c : cases) {
        // Caught by hand because the exact message is compared; the failure after the call reports
        // a text that was accepted.
        try {
            (void)lib::time::timestr2datetime(c.text, c.pattern);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(Timestr2datetime, FormatRoundTrips) {
    // The numbers are padded as format() writes them; "2024-3-5" would be read but come back as
    // "2024-03-05".
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-21 09:05:07", "%Y-%m-%d %H:%M:%S"},
        {"1999-12-31", "%Y-%m-%d"},
        {"2024-02-29T00:00:00", "%Y-%m-%dT%H:%M:%S"},
        {"Thu, 21 Mar 2024 09:05:07", "%a, %d %b %Y %H:%M:%S"},
        {"Sun, 01 Sep 2024 00:00:00", "%a, %d %b %Y %H:%M:%S"},
        {"Monday 01 January 2024", "%A %d %B %Y"},
        {"12:30:45.250000", "%H:%M:%S.%f"},
    };
    for (auto [text, pattern] : cases)
        EXPECT_EQ(lib::time::format(lib::time::timestr2datetime(text, pattern), pattern), text);
    // Uses the default pattern for the output, since %Z writes nothing and this text could not
    // come back unchanged.
    EXPECT_EQ(lib::time::format(lib::time::timestr2datetime("Jun  1 12:00:00 2025 GMT",
                                                            "%b %d %H:%M:%S %Y %Z")),
              "2025-06-01 12:00:00");
}

TEST(Timestrdiff, AbsoluteDifferenceInSeconds) {
    EXPECT_EQ(lib::time::timestrdiff("2024-03-21 09:00:00", "2024-03-21 10:00:00"), 3600.0);
    EXPECT_EQ(lib::time::timestrdiff("2024-03-21 10:00:00", "2024-03-21 09:00:00"), 3600.0);
    // Two days, because 2024 has a 29 February.
    EXPECT_EQ(lib::time::timestrdiff("2024-02-28 12:00:00", "2024-03-01 12:00:00"), 172800.0);
    EXPECT_EQ(lib::time::timestrdiff("2023-12-31 23:59:59", "2024-01-01 00:00:00"), 1.0);
    // The first text has its own pattern and counts from midnight, while the second uses the
    // default one.
    EXPECT_EQ(lib::time::timestrdiff("2024-03-21", "2024-03-21 00:00:30", "%Y-%m-%d"), 30.0);
    EXPECT_EQ(lib::time::timestrdiff("00:00:01.5", "00:00:00.25", "%H:%M:%S.%f", "%H:%M:%S.%f"),
              1.25);
    // The default pattern needs a time of day, so a date alone is refused.
    EXPECT_THROW((void)lib::time::timestrdiff("2024-03-21", "2024-03-21"), std::invalid_argument);
}

TEST(DateTimeDifference, CalendarSecondsAndOrder) {
    DateTime expiry{2025, 3, 4, 12};
    DateTime now{2025, 3, 4, 13};
    EXPECT_EQ(expiry - now, -3600.0);
    EXPECT_EQ(std::floor((expiry - now) / 86400), -1);  // expired an hour ago: -1 day
    // The 70 years from 1900 to 1970 hold 17 leap days, 1904 to 1968, as 1900 is not a leap year;
    // the last 86400 is for 2 January.
    EXPECT_EQ(DateTime({1970, 1, 2}) - DateTime(), 70 * 365 * 86400.0 + 17 * 86400.0 + 86400.0);
    // 2000 is divisible by 400 and has a 29 February; 1900 in the next check has none.
    EXPECT_EQ(DateTime({2000, 3, 1}) - DateTime({2000, 2, 28}), 2 * 86400.0);
    EXPECT_EQ(DateTime({1900, 3, 1}) - DateTime({1900, 2, 28}), 86400.0);
    // The order compares the fields as declared, from the year down, so here the hour decides.
    EXPECT_LT(expiry, now);
}

}  // namespace
