// The fixtures are answers of `w32tm /query /status /verbose` of Windows
// Server: "synced" with a domain controller as source, "unsynced" after the
// source went away 30 hours ago, "far-and-stale" a stratum 5 source last
// reached 40 hours ago.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Runs the plugin on recorded w32tm reports and compares its complete output, in which the report
// itself stands between the message and the performance data. This function supplies that middle
// part from the same fixture the plugin is given, so the expected text follows the fixture when it
// changes. The table in the first test feeds reports through --test; the second test lets the
// plugin start a fake w32tm, and then has it run with none to be found.
std::string answer(const char* name) {
    std::string text = harness::read_file(harness::fixture("wintime-sync", name));
    // Drops the last character of the file, because the expected output continues with "|" right
    // there. For an empty file the count wraps to npos and the result is empty too.
    return text.substr(0, text.size() - 1);
}

TEST(WintimeSync, JudgesTheTimeService) {
    // Message parts come in the order of the report's lines. With the default limits of 28800 and
    // 129600 s, 30 hours (108000 s) warn and 40 hours (144000 s) are critical; stratum 4 passes
    // and 5 warns. The last two cases write the answer inline as output, error text and exit code,
    // separated by commas: "Stratum: unknown,,0" has no error text and code 0.
    const Case cases[] = {
        {"synced", harness::canned("wintime-sync", "synced"),
         "Everything is ok.\n\n" + answer("synced") +
             "|'clock_rate'=15.625ms;;;; 'leap_indicator'=0;;;0; 'phase_offset'=0.1234ms;;;; "
             "'precision'=-23;;;; 'root_delay'=31.25ms;;;; 'root_dispersion'=7775.599999999999ms;;;; "
             "'stratum'=4;5;;0; 'time_since_last_good_sync_time'=283.4567s;;;;\n",
         0},
        {"unsynced for 30 hours", harness::canned("wintime-sync", "unsynced"),
         "Leap Indicator: 3 (not synchronized), No NTP server used [WARNING], Last Sync Error: 1 "
         "(The computer did not resync because no time data was available.), Time since Last "
         "Good Sync Time: 108000.0000000s [WARNING]\n\n" +
             answer("unsynced") +
             "|'clock_rate'=15.625ms;;;; 'leap_indicator'=3;;;0; 'phase_offset'=0.0ms;;;; "
             "'precision'=-23;;;; 'root_delay'=0.0ms;;;; 'root_dispersion'=0.0ms;;;; "
             "'stratum'=0;5;;0; 'time_since_last_good_sync_time'=108000.0s;;;;\n",
         1},
        {"stratum 5, 40 hours", harness::canned("wintime-sync", "far-and-stale"),
         "Stratum: 5 (secondary reference - syncd by (S)NTP) [WARNING], Time since Last Good Sync "
         "Time: 144000.0000000s [CRITICAL]\n\n" +
             answer("far-and-stale") +
             "|'clock_rate'=15.625ms;;;; 'leap_indicator'=0;;;0; 'phase_offset'=0.1234ms;;;; "
             "'precision'=-23;;;; 'root_delay'=31.25ms;;;; 'root_dispersion'=7775.599999999999ms;;;; "
             "'stratum'=5;5;;0; 'time_since_last_good_sync_time'=144000.0s;;;;\n",
         2},
        {"own thresholds", harness::canned("wintime-sync", "synced", {"-w", "200", "-c", "300"}),
         "Time since Last Good Sync Time: 283.4567000s [WARNING]\n\n" + answer("synced") +
             "|'clock_rate'=15.625ms;;;; 'leap_indicator'=0;;;0; 'phase_offset'=0.1234ms;;;; "
             "'precision'=-23;;;; 'root_delay'=31.25ms;;;; 'root_dispersion'=7775.599999999999ms;;;; "
             "'stratum'=4;5;;0; 'time_since_last_good_sync_time'=283.4567s;;;;\n",
         1},
        {"an unreadable stratum", {"--test", "Stratum: unknown,,0"},
         "Unable to read the w32tm line \"Stratum: unknown\".\n", 3},
        {"standard error",
         {"--test", ",The following error occurred: The service has not been started. (0x80070426),1"},
         "The following error occurred: The service has not been started. (0x80070426)\n", 3},
    };
    for (const auto& c : cases) harness::check_case("wintime-sync", c);
}

// There is no w32tm here, as on any host but Windows.
TEST(WintimeSync, RunsW32tm) {
    harness::FakeTools tools;
    // Without --test the plugin has to start the command itself, with exactly these arguments. The
    // exit code is enough here, as the table above already compares the text for this fixture.
    tools.replies("w32tm", {{.args = {"/query", "/status", "/verbose"},
                             .out_file = harness::fixture("wintime-sync", "synced")}});
    EXPECT_EQ(harness::run_plugin("wintime-sync", {}, tools.options()).code, 0);

    harness::FakeTools none;
    harness::check_case("wintime-sync",
                        {"not on Windows", {},
                         "OS Error \"2 No such file or directory\" calling command \"w32tm /query "
                         "/status /verbose\"\n",
                         3},
                        none.options(true));
}

}  // namespace
