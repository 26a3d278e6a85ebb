#include "lib/frames/rates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"
#include "testing/run.hpp"

namespace {

using namespace lib::db_sqlite;
using json = nlohmann::ordered_json;

using lib::rates::compute_load;

// An open connection to a fresh file; fails the test when it cannot be had.
Connection open_db(const std::string& dir, const std::string& name = "t.db") {
    auto conn = connect(dir, name);
    EXPECT_TRUE(conn.ok) << conn.error;
    return std::move(conn.value);
}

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
    EXPECT_EQ(json(*loads.value), json::parse(R"([
        {"name": "eth0", "rx1": 0.0, "rxn": 15.0, "tx1": 0.0, "txn": 0.0},
        {"name": "eth1", "rx1": 200.0, "rxn": 125.0, "tx1": 0.0, "txn": 0.0}])"));

    // One sensor short of the count: no rates at all.
    add_samples(conn, "eth1", {{130, 4000}});
    add_samples(conn, "eth1", {{140, 4000}});
    add_samples(conn, "eth0", {{170, 1000}});
    auto short_one = compute_load(conn, "name", {"rx"}, 5);
    ASSERT_TRUE(short_one.ok);
    EXPECT_FALSE(short_one.value.has_value());
}

TEST(ComputeLoad, Failures) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    EXPECT_EQ(compute_load(conn, "name", {"rx"}, 2, "nothere").error,
              "Query failed: SELECT DISTINCT name FROM nothere ORDER BY name ASC;, Error: no such table: nothere, Data: {}");
    ASSERT_TRUE(create_table(conn, "name TEXT, timestamp INT, rx, tx").ok);
    add_samples(conn, "eth0", {{1, 5}, {2, "n/a"}});
    EXPECT_EQ(compute_load(conn, "name", {"rx"}, 2).error, "Column rx of name eth0 holds no number: n/a");
    EXPECT_FALSE(compute_load(conn, "name", {"rx"}, 1).ok);
}

}  // namespace
