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
    const harness::WildflyCase cases[] = {
        {"defaults", "two-days.json", {}, "Up 2D|'uptime'=172800.0s;15552000;31622400;0;\n", 0},
        {"warn after a day", "two-days.json", {"--warning", "1"}, "Up 2D|'uptime'=172800.0s;86400;31622400;0;\n", 1},
        {"crit", "long-up.json", {}, "Up 1Y 1M|'uptime'=34560123.456s;15552000;31622400;0;\n", 2},
        {"always ok", "long-up.json", {"--always-ok"},
         "Up 1Y 1M (always ok)|'uptime'=34560123.456s;15552000;31622400;0;\n", 0},
    };
    for (const auto& c : cases) harness::check_case(runtime(c.fixture, c.args), {c.name, {}, c.out, c.code});
}

TEST(JeeRuntime, DaysMustBeWholeNumbers) {
    for (const char* days : {"1.5", "two"}) {
        const auto run = runtime("two-days.json", {"--critical", days});
        EXPECT_EQ(run.code, 3) << days;
        EXPECT_NE(run.out.find("--critical \"" + std::string(days) + "\" is no whole number of days"), std::string::npos)
            << run.out;
    }
}

}  // namespace
