// nas-processor against a NAS stand-in on loopback that plays a sequence of
// processor loads; the history is the real SQLite file in the run's
// temporary directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/qts.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;
namespace qts = harness::qts;

// Plays a series of loads to the plugin, one per run, and checks how the exit code follows the
// history that the runs build up together. They share one temporary directory, and with it the
// database, so their order is part of the test. A second test puts a file that is no database in
// its place.
constexpr const char* PLUGIN = "nas-processor";

// Swaps the route's single answer for a list that is played in order, one per request.
json loads(const std::vector<std::string>& samples) {
    json answers = json::array();
    for (const auto& load : samples)
        answers.push_back(qts::xml_answer(qts::sysinfo({{"processor_load", load}})));
    json route = qts::route(qts::SYSINFO, nullptr);
    route.erase("answer");
    route["answers"] = answers;
    return route;
}

// The load appears in the message and in the performance data, which are passed separately.
std::string out(const std::string& shown, const std::string& value, const std::string& warn = "80",
                const std::string& crit = "90") {
    return shown + "%|'processor-load'=" + value + "%;" + warn + ";" + crit + ";0;100\n";
}

TEST(NasProcessor, AlertsOnlyWhenTheWholeHistoryIsOver) {
    qts::Nas nas({loads({"95 %", "95%", "95%", "95%", "95%", "90.0%", "7.25%"})});
    harness::TempDir tmp;
    // Eight runs meet seven loads, so the last one, 7.25%, is served again. With a count of 1 and
    // limits of 5 and 7 it would be critical, which --always-ok turns into 0.
    const Case runs[] = {
        {"1st of 5 over critical", nas.args(), out("95.0", "95.0"), 0},
        {"2nd", nas.args(), out("95.0", "95.0"), 0},
        {"3rd", nas.args(), out("95.0", "95.0"), 0},
        {"4th: history still short", nas.args(), out("95.0", "95.0"), 0},
        {"5th", nas.args(), out("95.0", "95.0"), 2},
        {"exactly critical is not over it", nas.args(), out("90.0", "90.0"), 1},
        {"one sample under warning", nas.args(), out("7.25", "7.25"), 0},
        {"always ok", nas.args({"--always-ok", "--count", "1", "-w", "5", "-c", "7"}),
         "7.25% (always ok)|'processor-load'=7.25%;5;7;0;100\n", 0},
    };
    for (const auto& c : runs) harness::check_case(PLUGIN, c, {.tmpdir = tmp.path()});
}

TEST(NasProcessor, ABrokenHistoryEndsUnknown) {
    qts::Nas nas({loads({"12%"})});
    harness::TempDir planted;
    // The name must match the plugin's database file, or the plugin would start a new history and
    // succeed.
    planted.write("quorvane-monitoring-plugins-nas-processor.db", "some text, no database", 0600);
    const auto r = harness::run_plugin(PLUGIN, nas.args(), {.tmpdir = planted.path()});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_NE(r.out.find("not a database"), std::string::npos) << r.out;
}

}  // namespace
