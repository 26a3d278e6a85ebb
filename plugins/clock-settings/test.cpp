// The fixtures are `timedatectl status` answers: "synced" and "local-rtc" of
// systemd 252, "systemd-219" of an older systemd with other names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Has no line break at its end, because one case adds only that and the other puts " (always ok)"
// before it.
const std::string LOCAL_RTC =
    "System clock synchronized: no, NTP service: inactive. The system is configured to read the "
    "RTC time in the local time zone. This mode cannot be fully supported. It will create "
    "various problems with time zone changes and daylight saving time adjustments. The RTC time "
    "is never updated, it relies on external facilities to maintain it. If at all possible, use "
    "RTC in UTC by calling `timedatectl set-local-rtc 0` [WARNING].";

TEST(ClockSettings, ShowsTheSettings) {
    // The first two cases cover both sets of names, each finding two of the markers. The case
    // without a line break ends right after "active" and has no RTC line, which is shown as "no".
    // In the last case the error text wins over exit code 1 of the tool, and the result stays a
    // warning in spite of --always-ok.
    const Case cases[] = {
        {"synced", harness::canned("clock-settings", "synced"),
         "System clock synchronized: yes, NTP service: active, RTC in local TZ: no\n", 0},
        {"older names", harness::canned("clock-settings", "systemd-219"),
         "NTP synchronized: yes, NTP enabled: yes, RTC in local TZ: no\n", 0},
        {"RTC in local time", harness::canned("clock-settings", "local-rtc"), LOCAL_RTC + "\n", 1},
        {"RTC in local time, always ok", harness::canned("clock-settings", "local-rtc", {"--always-ok"}),
         LOCAL_RTC + " (always ok)\n", 0},
        {"the last line has no line break", {"--test", "NTP service: active,,0"},
         "NTP service: active, RTC in local TZ: no\n", 0},
        {"standard error warns, also with always ok",
         {"--test", ",Failed to query server: Connection refused,1", "--always-ok"},
         "Failed to query server: Connection refused\n", 1},
    };
    for (const auto& c : cases) harness::check_case("clock-settings", c);
}

TEST(ClockSettings, RunsTimedatectl) {
    harness::FakeTools tools;
    // The fake answers only to the argument "status", so this also checks the command line the
    // plugin builds when --test is absent.
    tools.replies("timedatectl", {{.args = {"status"},
                                   .out_file = harness::fixture("clock-settings", "synced")}});
    harness::check_case("clock-settings",
                        {"timedatectl status", {},
                         "System clock synchronized: yes, NTP service: active, RTC in local TZ: no\n", 0},
                        tools.options());
    // The markers are English texts, so the plugin has to call timedatectl in the C locale to find
    // them.
    EXPECT_EQ(tools.calls("timedatectl").at(0).env.at("LC_ALL"), "C");

    // No reply is set up for this second set of tools, so timedatectl cannot be found. That is an
    // error with exit code 3, unlike an error text from timedatectl itself, which only warns.
    harness::FakeTools none;
    harness::check_case("clock-settings",
                        {"timedatectl missing", {},
                         "OS Error \"2 No such file or directory\" calling command \"timedatectl status\"\n", 3},
                        none.options(true));
}

}  // namespace
