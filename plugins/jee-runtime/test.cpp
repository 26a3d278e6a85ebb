/*
 * Checks the jee-runtime plugin from the outside: one test compares output and exit code for
 * stored uptimes, the other the usage errors for thresholds that are not whole days or are too
 * large. Both go through the same helper, which sets the request the plugin is expected to send.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-runtime";

harness::RunResult runtime(const char* fixture, std::vector<std::string> more = {}) {
    return harness::run_wildfly(PLUGIN, harness::wildfly_read({{"core-service", "platform-mbean"}, {"type", "runtime"}}, false, "status"), fixture, std::move(more));
}

TEST(JeeRuntime, UptimeAgainstDays) {
    // The thresholds are given in days and come back in seconds, so --warning 1 shows as 86400.
    // The long uptime of 34560123.456 seconds is just over 400 days and thus past the default 366.
    const harness::WildflyCase cases[] = {
        {"defaults", "two-days.json", {}, "Up 2D|'uptime'=172800.0s;15552000;31622400;0;\n", 0},
        {"warn after a day", "two-days.json", {"--warning", "1"}, "Up 2D|'uptime'=172800.0s;86400;31622400;0;\n", 1},
        {"crit", "long-up.json", {}, "Up 1Y 1M|'uptime'=34560123.456s;15552000;31622400;0;\n", 2},
        {"always ok", "long-up.json", {"--always-ok"},
         "Up 1Y 1M (always ok)|'uptime'=34560123.456s;15552000;31622400;0;\n", 0},
    };
    for (const auto& c : cases) harness::check_case(runtime(c.fixture, c.args), {c.name, {}, c.out, c.code});
}

// The thresholds are judged where they are read: the run ends with a usage
// error naming the option before it asks the server.
TEST(JeeRuntime, DaysMustBeWholeNumbers) {
    // The last value is one above the largest number of days accepted, so it fails on the range
    // and not on its form.
    const std::pair<const char*, std::string> cases[] = {
        {"1.5", "argument --critical: invalid int value: '1.5'"},
        {"two", "argument --critical: invalid int value: 'two'"},
        {"100000000001", "argument --critical: 100000000001 days is more than this plugin counts"},
    };
    for (const auto& [days, error] : cases)
        harness::check_usage_error(runtime("two-days.json", {"--critical", days}), "jee-runtime", error);
}

}  // namespace
