/*
 * Runs compute_load, open_history and newest_first on SQLite databases. The ComputeLoad cases
 * create a table, fill it through add_samples and compare the records with rates worked out by
 * hand, or check the error texts. The History case opens a file through open_history instead and
 * also uses the cache functions on that connection. Records are compared as JSON arrays, so their
 * order counts as well as their values.
 */
#include "lib/frames/rates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/io/disk.hpp"
#include "testing/run.hpp"
#include "testing/sqlite.hpp"

namespace {

using namespace lib::db_sqlite;
using json = nlohmann::ordered_json;

using lib::rates::compute_load;

using harness::open_db;

// A failed ASSERT_TRUE returns from this helper only; the calling test goes on with the rows
// stored so far. tx is 0 in each row, so its rates are 0 too.
void add_samples(Connection& conn, const std::string& sensor, const std::vector<std::pair<long long, json>>& samples) {
    for (const auto& [ts, value] : samples)
        ASSERT_TRUE(insert(conn, {{"name", sensor}, {"timestamp", ts}, {"rx", value}, {"tx", 0}}).ok);
}

TEST(ComputeLoad, RatesPerSensor) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    ASSERT_TRUE(create_table(conn, "name TEXT, timestamp INT, rx INT, tx INT").ok);
    auto empty = compute_load(conn, "name", {"rx"}, 3);
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_FALSE(empty.value.has_value());

    add_samples(conn, "eth1", {{100, 1000}, {110, 1500}, {120, 3500}});
    add_samples(conn, "eth0", {{100, 0}, {160, 900}, {160, 900}});  // equal newest timestamps
    auto loads = compute_load(conn, "name", {"rx", "missing", "tx"}, 3);
    ASSERT_TRUE(loads.ok) << loads.error;
    ASSERT_TRUE(loads.value.has_value());
    // For eth0, rx1 spans 0 seconds and becomes 0, while rxn is 900 / 60 = 15. For eth1 they are
    // 2000 / 10 = 200 and 2500 / 20 = 125. The column "missing" leaves no key behind, and eth0
    // leads although it was added second.
    EXPECT_EQ(json(*loads.value), json::parse(R"([
        {"name": "eth0", "rx1": 0.0, "rxn": 15.0, "tx1": 0.0, "txn": 0.0},
        {"name": "eth1", "rx1": 200.0, "rxn": 125.0, "tx1": 0.0, "txn": 0.0}])"));

    // One sensor short of the count: no rates at all.
    add_samples(conn, "eth1", {{130, 4000}});
    add_samples(conn, "eth1", {{140, 4000}});
    add_samples(conn, "eth0", {{170, 1000}});
    // eth1 now has 5 rows and eth0 only 4, so a count of 5 is out of reach for eth0 alone.
    auto short_one = compute_load(conn, "name", {"rx"}, 5);
    ASSERT_TRUE(short_one.ok);
    EXPECT_FALSE(short_one.value.has_value());
}

// A counter that went down was reset: the interval it went down in counts
// neither its increase nor its time.
TEST(ComputeLoad, ResetsAreLeftOut) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    ASSERT_TRUE(create_table(conn, "name TEXT, timestamp INT, rx INT, tx INT").ok);
    add_samples(conn, "a-steady", {{0, 100}, {10, 200}, {20, 400}, {30, 700}});
    add_samples(conn, "b-reset-last", {{0, 100}, {10, 200}, {20, 400}, {30, 50}});
    add_samples(conn, "c-reset-between", {{0, 1000}, {10, 2000}, {20, 100}, {30, 400}});
    add_samples(conn, "d-always-down", {{0, 400}, {10, 300}, {20, 200}, {30, 100}});
    add_samples(conn, "e-reset-then-same-second", {{0, 500}, {10, 20}, {10, 80}, {30, 380}});
    auto loads = compute_load(conn, "name", {"rx"}, 4);
    ASSERT_TRUE(loads.ok) << loads.error;
    ASSERT_TRUE(loads.value.has_value());
    // b loses its newest interval: rx1 is 0 and rxn is (200 + 100) / 20 = 15. e gains 300 in 20 s
    // and 60 in no time, then loses the interval back to 500, so rxn is 360 / 20 = 18.
    EXPECT_EQ(json(*loads.value), json::parse(R"([
        {"name": "a-steady", "rx1": 30.0, "rxn": 20.0},
        {"name": "b-reset-last", "rx1": 0.0, "rxn": 15.0},
        {"name": "c-reset-between", "rx1": 30.0, "rxn": 65.0},
        {"name": "d-always-down", "rx1": 0.0, "rxn": 0.0},
        {"name": "e-reset-then-same-second", "rx1": 15.0, "rxn": 18.0}])"));
}

TEST(ComputeLoad, Failures) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    EXPECT_EQ(compute_load(conn, "name", {"rx"}, 2, "nothere").error,
              "Query failed: SELECT DISTINCT name FROM nothere ORDER BY name ASC;, Error: no such table: nothere, Data: {}");
    // Columns without a declared type convert nothing, so rx can hold the number 5 and the text
    // n/a side by side.
    ASSERT_TRUE(create_table(conn, "name TEXT, timestamp INT, rx, tx").ok);
    add_samples(conn, "eth0", {{1, 5}, {2, "n/a"}});
    EXPECT_EQ(compute_load(conn, "name", {"rx"}, 2).error, "Column rx of name eth0 holds no number: n/a");
    EXPECT_FALSE(compute_load(conn, "name", {"rx"}, 1).ok);
}

// One object's history comes newest first, rows of one second in the
// order written backwards, and no row of another object; the file is the
// cache's, so the highest rate seen can be kept beside the history.
TEST(History, NewestFirstPerObject) {
    const std::string file = "qmp-rates-history-test.db";
    // The file outlives a run, so rows left by an earlier one would disturb the order checked
    // below.
    std::filesystem::remove(lib::disk::get_tmpdir() + "/" + file);
    auto conn = lib::rates::open_history(file, "name TEXT NOT NULL, rx INT, timestamp INT", "name");
    ASSERT_TRUE(conn.ok) << conn.error;
    for (const auto& [name, rx, ts] : {std::tuple{"eth0", 1, 100}, {"eth1", 2, 300}, {"eth0", 3, 200},
                                       {"eth0", 4, 200}, {"eth0", 5, 150}})
        ASSERT_TRUE(insert(conn.value, {{"name", name}, {"rx", rx}, {"timestamp", ts}}).ok);
    auto rows = lib::rates::newest_first(conn.value, "name", "eth0");
    ASSERT_TRUE(rows.ok) << rows.error;
    std::vector<long long> order;
    for (const auto& row : rows.value) order.push_back(row["rx"].get<long long>());
    // rx 3 and 4 share the time 200, so the later insert, 4, comes first; 5 was written last, but
    // its time of 150 puts it third.
    EXPECT_EQ(order, (std::vector<long long>{4, 3, 5, 1}));
    EXPECT_TRUE(lib::cache::write(conn.value, "eth0-max", 7).ok);
    EXPECT_EQ(lib::cache::read_number(conn.value, "eth0-max"), 7);
}

}  // namespace
