// fwgate-processor against FortiGate stand-ins on loopback (TLS, the test
// CA) that play sequences of processor answers; the history is the real
// SQLite file in the run's temporary directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"
#include "testing/fortios.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;
namespace fortios = harness::fortios;

constexpr const char* PLUGIN = "fwgate-processor";
constexpr const char* DB_FILE = "quorvane-monitoring-plugins-fwgate-processor.db";

json cpu(const json& current) { return fortios::results({{"cpu", {{{"current", current}}}}}); }

// An appliance that answers the processor loads in turn (the last one for
// every later request) and the global settings.
json appliance(const std::vector<json>& loads, const json& global = json::object()) {
    json answers = json::array();
    for (const auto& load : loads) answers.push_back(cpu(load));
    return {fortios::route("monitor/system/resource/usage", "resource=cpu&interval=1-min", answers),
            fortios::route("cmdb/system/global", "", fortios::results(global))};
}

std::string out(const std::string& load, const std::string& warn, const std::string& crit = "90") {
    return load + "%|'processor-load'=" + load + "%;" + warn + ";" + crit + ";0;100\n";
}

TEST(FwgateProcessor, AlertsOnlyWhenTheWholeHistoryIsOver) {
    fortios::Appliance fw{appliance({95, 95, 95, 95, 95, 90, 12.5})};
    harness::TempDir tmp;
    const Case runs[] = {
        {"1st of 5 over critical", fw.args(), out("95", "80"), 0},
        {"2nd", fw.args(), out("95", "80"), 0},
        {"3rd", fw.args(), out("95", "80"), 0},
        {"4th: history still short", fw.args(), out("95", "80"), 0},
        {"5th", fw.args(), out("95", "80"), 2},
        {"exactly critical is not over it", fw.args(), out("90", "80"), 1},
        {"one sample under warning", fw.args(), out("12.5", "80"), 0},
        {"always ok", fw.args({"--always-ok", "--count", "1", "-w", "10", "-c", "12"}),
         "12.5% (always ok)|'processor-load'=12.5%;10;12;0;100\n", 0},
    };
    for (const auto& c : runs) fortios::check(PLUGIN, c, {.tmpdir = tmp.path()});
}

TEST(FwgateProcessor, TheAppliancesOwnWarningThreshold) {
    fortios::Appliance fw{appliance({75}, {{"cpu-use-threshold", 70}, {"memory-use-threshold-red", 88}})};
    harness::TempDir tmp;
    const Case runs[] = {
        {"short history", fw.args({"--count", "2", "-w", "80"}), out("75", "70"), 0},
        {"both over 70", fw.args({"--count", "2", "-w", "80"}), out("75", "70"), 1},
        {"critical still from the option", fw.args({"--count", "2", "-c", "74"}), out("75", "70", "74"), 2},
    };
    for (const auto& c : runs) fortios::check(PLUGIN, c, {.tmpdir = tmp.path()});
}

// Runs against several firewalls share the file but not the history: one
// busy box makes no other CRIT, and a quiet one hides no real alert.
TEST(FwgateProcessor, OneHistoryPerAppliance) {
    fortios::Appliance busy{appliance({95})}, quiet{appliance({5})};
    harness::TempDir tmp;
    for (int run = 1; run <= 3; ++run) {
        const int code = run == 3 ? 2 : 0;
        fortios::check(PLUGIN, {"busy", busy.args({"--count", "3"}), out("95", "80"), code}, {.tmpdir = tmp.path()});
        fortios::check(PLUGIN, {"quiet", quiet.args({"--count", "3"}), out("5", "80"), 0}, {.tmpdir = tmp.path()});
    }

    auto db = lib::db_sqlite::connect(tmp.path(), DB_FILE);
    ASSERT_TRUE(db.ok) << db.error;
    auto tables = lib::db_sqlite::select(db.value, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;",
                                         json::object(), false, false);
    ASSERT_TRUE(tables.ok) << tables.error;
    ASSERT_EQ(tables.value.size(), 2u) << tables.value.dump();
    for (const auto& table : tables.value) {
        auto rows = lib::db_sqlite::select(db.value, "SELECT processor_load FROM \"" +
                                                         table[0].get<std::string>() + "\";");
        ASSERT_TRUE(rows.ok) << rows.error;
        EXPECT_EQ(rows.value.size(), 3u) << table;
    }
}

// The sample is stored before the global settings are asked for.
TEST(FwgateProcessor, FailuresEndUnknown) {
    fortios::Appliance fw{{fortios::route("monitor/system/resource/usage", "resource=cpu&interval=1-min", cpu(99))}};
    harness::TempDir tmp;
    fortios::check(PLUGIN,
                   {"settings refused", fw.args({"--count", "1"}),
                    "HTTP error \"404 Not Found\" while fetching https://" + fw.host +
                        "/api/v2/cmdb/system/global?access_token********\n",
                    3},
                   {.tmpdir = tmp.path()});
    auto db = lib::db_sqlite::connect(tmp.path(), DB_FILE);
    ASSERT_TRUE(db.ok) << db.error;
    auto rows = lib::db_sqlite::select(
        db.value, "SELECT count(*) AS n FROM sqlite_master WHERE name LIKE 'perfdata_127001%';", json::object(), true);
    ASSERT_TRUE(rows.ok) << rows.error;
    EXPECT_EQ(rows.value["n"], 1);

    harness::TempDir planted;
    // The file passes the guard (the owner's, 0600) but holds no database.
    planted.write(DB_FILE, "some text, no database", 0600);
    auto r = harness::run_plugin(PLUGIN, fw.args(), {.tmpdir = planted.path()});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_NE(r.out.find("not a database"), std::string::npos) << r.out;
}

}  // namespace
