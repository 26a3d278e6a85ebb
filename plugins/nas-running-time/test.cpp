// nas-running-time against a NAS stand-in on loopback.
#include <gtest/gtest.h>

#include "testing/qts.hpp"
#include "testing/run.hpp"

namespace {

namespace qts = harness::qts;

TEST(NasRunningTime, UptimeFromItsParts) {
    qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({{"uptime_day", "1"}, {"uptime_hour", "2"},
                                                                         {"uptime_min", "3"}, {"uptime_sec", "4"}})))});
    // The text keeps the two largest units, 1D 2h, while the performance data carries the exact
    // 93784 seconds, so a wrong factor for minutes or seconds shows only there.
    harness::check_case("nas-running-time", {"one day and more", nas.args(), "Up 1D 2h|'uptime'=93784s;;;0;\n", 0});
}

TEST(NasRunningTime, APartThatIsNoNumberEndsUnknown) {
    // Only the hours are malformed; the other three parts are valid numbers, so the failure can
    // come from no other field.
    qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({{"uptime_day", "1"}, {"uptime_hour", "two"},
                                                                         {"uptime_min", "3"}, {"uptime_sec", "4"}})))});
    const auto r = harness::run_plugin("nas-running-time", nas.args());
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_NE(r.out.find("uptime_hour"), std::string::npos) << r.out;
}

}  // namespace
