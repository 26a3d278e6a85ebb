/*
 * Pins the text and byte formats of lib::human with tables of inputs and exact expected results.
 * Each test walks its table and compares whole strings or whole byte counts, so a change in
 * rounding, spacing or a unit's name shows up as a failure. EXPECT_EQ carries on after a mismatch,
 * and the input streamed behind it names the row that failed. The tests share no state and can run
 * in any order.
 */
#include "lib/core/human.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace {

using namespace lib::human;

TEST(Bytes2human, BinaryUnitsOneDecimal) {
    const std::pair<double, const char*> cases[] = {
        {0, "0.0B"},
        {1, "1.0B"},
        {1023, "1023.0B"},
        {1024, "1.0KiB"},
        {1536, "1.5KiB"},
        {1048575, "1024.0KiB"},  // just below the next unit, rounded up by the decimal
        {1048576, "1.0MiB"},
        {1.5 * 1099511627776, "1.5TiB"},
        {10.0 * 1073741824, "10.0GiB"},
        {1125899906842624.0 * 1024, "1.0EiB"},
        {1208925819614629174706176.0, "1.0YiB"},
        {1208925819614629174706176.0 * 2048, "2048.0YiB"},
        {1.25 * 1024, "1.2KiB"},  // ties round to even, as printf does
        {1.35 * 1024, "1.4KiB"},
        {-5000, "-5000.0B"},
        {0.5, "0.5B"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(bytes2human(bytes), text) << bytes;
}

TEST(Bits2human, EighthInByteUnits) {
    // 8191 bits are 1023.875 bytes, which stay in B and round to 1023.9; one bit more makes
    // exactly 1024 bytes and so the next unit.
    const std::pair<double, const char*> cases[] = {
        {4, "0.5B"}, {8, "1.0B"}, {8191, "1023.9B"}, {8192, "1.0KiB"}, {0, "0.0B"},
        {8.0 * 1048576, "1.0MiB"},
    };
    for (auto [bits, text] : cases) EXPECT_EQ(bits2human(bits), text) << bits;
}

TEST(Bps2human, DecimalRateUnits) {
    // 999950 is 999.95K: the unit is settled before the decimal is rounded, so the result is
    // 1000.0Kbps and not 1.0Mbps. Past the last unit the number just keeps growing.
    const std::pair<double, const char*> cases[] = {
        {0, "0.0bps"},       {999, "999.0bps"},     {1000, "1.0Kbps"},    {72000000, "72.0Mbps"},
        {999950, "1000.0Kbps"}, {1e9, "1.0Gbps"},   {1e24, "1.0Ybps"},    {2.5e27, "2500.0Ybps"},
        {-5000, "-5000.0bps"},
    };
    for (auto [bps, text] : cases) EXPECT_EQ(bps2human(bps), text) << bps;
}

TEST(Number2human, DecimalSuffixes) {
    // Unlike the byte and rate forms, the suffix here follows the magnitude, so -2500 becomes
    // -2.5K. 9223372036854775808 is one more than a signed 64-bit integer holds.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0.0"},
        {"999.9", "999.9"},
        {"1000", "1.0K"},
        {"123456.8", "123.5K"},
        {"-2500", "-2.5K"},
        {"0.05", "0.1"},  // magnitudes below 1 keep no suffix
        {"9223372036854775808", "9.2E"},
        {"1e24", "1.0Y"},
        {"1e30", "1000000.0Y"},
        {"abc", "abc"},
        {"", ""},
        {" 42 ", "42.0"},
    };
    // The table holds C strings, which convert to string_view and not to double, so this loop runs
    // the text overload; the numeric one is called below.
    for (auto [number, text] : cases) EXPECT_EQ(number2human(number), text) << number;
    EXPECT_EQ(number2human(1500), "1.5K");
    EXPECT_EQ(number2human(-0.5), "-0.5");
}

struct DurationCase {
    double seconds;
    bool keep_short;
    bool full_name;
    const char* text;
};

TEST(Seconds2human, AtMostTwoPartsByDefault) {
    // 1387775 is 2 weeks (1209600), 2 days (172800), 1 hour, 29 minutes and 35 seconds. Zero units
    // are skipped and do not use up one of the two parts, hence "1D 1s" for 86401. The finest step
    // is a rounded picosecond: 1e-13 vanishes, while 0.9999999999999 carries up to a full second.
    const DurationCase cases[] = {
        {0, true, false, ""},
        {1, true, false, "1s"},
        {60, true, false, "1m"},
        {61, true, false, "1m 1s"},
        {3600, true, false, "1h"},
        {90061, true, false, "1D 1h"},
        {90061, false, false, "1D 1h 1m 1s"},
        {86401, true, false, "1D 1s"},
        {1387775, true, false, "2W 2D"},
        {1387775, false, true, "2weeks 2days 1hour 29minutes 35seconds"},
        {1, true, true, "1second"},
        {2592000, true, false, "1M"},
        {31536000, true, false, "1Y"},
        {31536000 + 2592000 * 2, true, true, "1year 2months"},
        {365.0 * 86400 * 1000, true, false, "1000Y"},
        {0.5, true, false, "500ms"},
        {1.5, true, false, "1s 500ms"},
        {61.1, false, false, "1m 1s 100ms"},
        {0.001234, false, false, "1ms 234us"},
        {0.000001, true, true, "1microsec"},
        {2e-9, true, true, "2nanosecs"},
        {3e-12, true, false, "3ps"},
        {1e-13, true, false, ""},
        {0.9999999999999, true, false, "1s"},
        {-61, true, false, "-1m 1s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seconds2human(c.seconds, c.keep_short, c.full_name), c.text) << c.seconds;
}

TEST(Seconds2human, NumericText) {
    EXPECT_EQ(seconds2human("3600"), "1h");
    EXPECT_EQ(seconds2human(" 90.5 ", false), "1m 30s 500ms");
    // The cast to void drops the [[nodiscard]] result, which would otherwise draw a warning.
    EXPECT_THROW((void)seconds2human("soon"), std::invalid_argument);
}

struct BytesCase {
    // An owning string, because one row builds its 400 digits at run time.
    std::string size;
    bool binary;
    long long bytes;
};

TEST(Human2bytes, UnitsInAnyCase) {
    // Fractions of a byte are cut off, not rounded: 3.072 * 1024^3 is 3298534883.328, and " 4096.9
    // " gives 4096. The flag changes "1K" but not "1KiB". Infinite or oversized values end at the
    // limit of their sign, while nan counts as unreadable and gives 0.
    const BytesCase cases[] = {
        {"3.072GiB", true, 3298534883},
        {"3.072 gib", true, 3298534883},
        {"3.072G", true, 3298534883},
        {"3.072GB", false, 3072000000},
        {"9.5G", true, 10200547328},
        {"9.5g", false, 9500000000},
        {"512 kb", true, 524288},
        {"512b", true, 512},
        {"512 B", false, 512},
        {"1K", false, 1000},
        {"1KiB", false, 1024},
        {"5 MiB", true, 5242880},
        {"1.5T", true, 1649267441664},
        {"2E", true, 2305843009213693952},
        {"1024", true, 1024},
        {" 4096.9 ", false, 4096},
        {"", true, 0},
        {"abc", true, 0},
        {"xK", true, 0},
        {"infK", true, std::numeric_limits<long long>::max()},
        {std::string(400, '9') + "K", true, std::numeric_limits<long long>::max()},
        {"-1e400", true, std::numeric_limits<long long>::min()},
        {"nanK", true, 0},
        {"-1K", true, -1024},
        {"0.1k", true, 102},
        {"1Y", true, std::numeric_limits<long long>::max()},
        {"1 yib", false, std::numeric_limits<long long>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(human2bytes(c.size, c.binary), c.bytes) << c.size;
}

TEST(Humanrange2bytes, BoundsInBytes) {
    // An empty bound and "~" must stay as written: turning them into 0 would change what the range
    // means. Bounds lose their fraction too, so 1.5 becomes 1.
    const std::pair<const char*, const char*> cases[] = {
        {"@4K:5 MiB", "@4096:5242880"},
        {"~:10M", "~:10485760"},
        {"10M:", "10485760:"},
        {":5M", ":5242880"},
        {"5G", "5368709120"},
        {"-1K:1K", "-1024:1024"},
        {"@~:2k", "@~:2048"},
        {"10:20", "10:20"},
        {"500000", "500000"},
        {"@1.5:2K", "@1:2048"},
        {"", ""},
    };
    for (auto [range, bytes] : cases) EXPECT_EQ(humanrange2bytes(range), bytes) << range;
}

}  // namespace
