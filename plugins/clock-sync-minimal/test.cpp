// The fixtures are answers of systemd 252's `timedatectl show-timesync --all`:
// "synced", "stratum-9" (a far server), "starting" (a server chosen that has
// not answered yet) and "no-server".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Exactly one character is cut off the end, whatever it is, so each fixture must end in a single
// newline. The plugin's own output continues on the same line with "|" or ends with its own line
// break, which the expected texts below add themselves.
std::string answer(const char* name) {
    std::string text = harness::read_file(harness::fixture("clock-sync-minimal", name));
    return text.substr(0, text.size() - 1);
}

// Each case gives a label, the arguments, the whole expected output and the exit code. Stratum 9
// already warns because the threshold counts as reached at equality. Only a judged stratum brings
// performance data, so the cases without one expect no "|".
TEST(ClockSyncMinimal, JudgesTheServersStratum) {
    const Case cases[] = {
        {"synced", harness::canned("clock-sync-minimal", "synced"),
         "Stratum is 2\n\n" + answer("synced") + "|'stratum'=2;9;;0;\n", 0},
        {"stratum 9", harness::canned("clock-sync-minimal", "stratum-9"),
         "Stratum is 9 is >= 9 [WARNING]\n\n" + answer("stratum-9") + "|'stratum'=9;9;;0;\n", 1},
        {"no server", harness::canned("clock-sync-minimal", "no-server"), "No NTP server used.\n", 1},
        {"an empty address names none", {"--test", "ServerName=\nServerAddress=\n,,0"},
         "No NTP server used.\n", 1},
        {"no answer yet", harness::canned("clock-sync-minimal", "starting"),
         "NTP server 192.0.2.123 has not answered yet.\n\n" + answer("starting") + "\n", 1},
        {"standard error",
         {"--test", ",Failed to query server: Unit dbus-org.freedesktop.timesync1.service not found.,1"},
         "Failed to query server: Unit dbus-org.freedesktop.timesync1.service not found.\n", 3},
    };
    for (const auto& c : cases) harness::check_case("clock-sync-minimal", c);
}

TEST(ClockSyncMinimal, RunsTimedatectl) {
    harness::FakeTools tools;
    // The reply is bound to these exact arguments, so the test also pins down how the tool is
    // called.
    tools.replies("timedatectl", {{.args = {"show-timesync", "--all"},
                                   .out_file = harness::fixture("clock-sync-minimal", "synced")}});
    harness::check_case("clock-sync-minimal",
                        {"timedatectl show-timesync --all", {},
                         "Stratum is 2\n\n" + answer("synced") + "|'stratum'=2;9;;0;\n", 0},
                        tools.options());
    // The C locale keeps the tool's output in the untranslated form that the plugin parses.
    EXPECT_EQ(tools.calls("timedatectl").at(0).env.at("LC_ALL"), "C");
}

}  // namespace
