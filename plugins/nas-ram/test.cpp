// nas-ram against a NAS stand-in on loopback.
#include <gtest/gtest.h>

#include <string>

#include "testing/qts.hpp"
#include "testing/run.hpp"

namespace {

namespace qts = harness::qts;

constexpr const char* PLUGIN = "nas-ram";

TEST(NasRam, UsageOfTheTotal) {
    const struct {
        const char* name;
        const char* total;
        const char* free;
        std::string out;
        int code;
    } cases[] = {
        {"half used", "8192", "4096",
         "50.0% - total: 8.0GiB, used: 4.0GiB, free: 4.0GiB|'ram-utilisation'=50.0%;80;90;0;100 "
         "'total'=8589934592.0B;;;0;8589934592.0 'used'=4294967296.0B;;;0;8589934592.0 "
         "'free'=4294967296.0B;;;0;8589934592.0\n",
         0},
        {"exactly at warning is not over it", "1000", "200", "", 0},
        {"over critical, rounded to two decimals", "3000", "100", "", 2},
    };
    for (const auto& c : cases) {
        qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({{"total_memory", c.total},
                                                                             {"free_memory", c.free}})))});
        const auto r = harness::run_plugin(PLUGIN, nas.args());
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
        if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << c.name;
        else EXPECT_EQ(r.out.substr(0, 6), c.code == 0 ? "80.0% " : "96.67%") << c.name << ": " << r.out;
    }
}

TEST(NasRam, NoTotalIsNoUsage) {
    qts::Nas nas({qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({{"total_memory", "0"}, {"free_memory", "0"}})))});
    const auto r = harness::run_plugin(PLUGIN, nas.args({"--always-ok"}));
    EXPECT_EQ(r.code, 3) << r.out;
}

}  // namespace
