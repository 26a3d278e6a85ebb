/*
 * Tests the breach helpers against real SQLite files, each in a temporary directory of its own. A
 * helper fills a one-column table of loads, and the tests then ask for a state, a row count or the
 * rows left after a trim. The condition is passed in as SQL text with a :threshold placeholder, so
 * the same check runs once strictly, once inclusively and once per container. Failures are checked
 * by the start or a part of their text, not just by the flag.
 */
#include "lib/frames/breach.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib/core/globals.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace db = lib::db_sqlite;

constexpr const char* OVER = "load > :threshold";

// A fresh history holding the loads, oldest first.
db::Connection history(const harness::TempDir& dir, const std::vector<double>& loads) {
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    auto conn = db::connect(dir.path(), "h.db");
    EXPECT_TRUE(conn.ok) << conn.error;
    EXPECT_TRUE(db::create_table(conn.value, "load REAL NOT NULL").ok);
    for (double load : loads) EXPECT_TRUE(db::insert(conn.value, {{"load", load}}).ok);
    EXPECT_TRUE(db::commit(conn.value).ok);
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(conn.value);
}

TEST(Breach, AlertsOnlyWhenEveryOneOfCountSamplesIsOver) {
    using lib::base::STATE_CRIT, lib::base::STATE_OK, lib::base::STATE_WARN;
    struct Case {
        const char* name;
        std::vector<double> loads;
        double warn, crit;
        long long count;
        int state;
    };
    // The count over a threshold must equal the wanted count. In "one sample between", five loads
    // exceed 80 but only four exceed 90, which gives WARN. Six high rows with count 5 give OK, so
    // the history has to be trimmed to the count before it is judged.
    const Case cases[] = {
        {"all over crit", {95, 95, 95, 95, 95}, 80, 90, 5, STATE_CRIT},
        {"history too short", {95, 95, 95, 95}, 80, 90, 5, STATE_OK},
        {"one low sample", {95, 95, 10, 95, 95}, 80, 90, 5, STATE_OK},
        {"one sample between", {95, 95, 85, 95, 95}, 80, 90, 5, STATE_WARN},
        {"equal is not over", {90, 90, 90, 90, 90}, 80, 90, 5, STATE_WARN},
        {"equal to warn too", {80, 80, 80}, 80, 90, 3, STATE_OK},
        {"warn above crit: crit first", {92, 92, 92}, 95, 90, 3, STATE_CRIT},
        {"count 1", {95}, 80, 90, 1, STATE_CRIT},
        {"more rows than count", {95, 95, 95, 95, 95, 95}, 80, 90, 5, STATE_OK},
    };
    for (const auto& c : cases) {
        // A new directory per case, because every history uses the file name h.db and rows would
        // otherwise carry over.
        harness::TempDir dir;
        auto conn = history(dir, c.loads);
        auto state = lib::breach::sustained_threshold_check(conn, OVER, c.warn, c.crit, c.count);
        ASSERT_TRUE(state.ok) << c.name << ": " << state.error;
        EXPECT_EQ(state.value, c.state) << c.name;
    }
}

TEST(Breach, AddSampleKeepsTheNewestRows) {
    harness::TempDir dir;
    auto conn = history(dir, {10, 20, 30});
    ASSERT_TRUE(lib::breach::add_sample(conn, {{"load", 95}}, 2).ok);
    ASSERT_TRUE(db::commit(conn).ok);
    auto rows = db::select(conn, "SELECT load FROM perfdata ORDER BY rowid;");
    // Four rows trimmed to two: 10 and 20 go, being the oldest by rowid.
    EXPECT_EQ(rows.value, json::parse(R"([{"load": 30.0}, {"load": 95.0}])"));
    // Trimming happens before judging: the newest two are over.
    EXPECT_EQ(lib::breach::sustained_threshold_check(conn, OVER, 20, 25, 2).value, lib::base::STATE_CRIT);

    // The table has no such column, so the insert itself fails.
    auto bad = lib::breach::add_sample(conn, {{"nope", 1}}, 2);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("Query failed: INSERT INTO"), std::string::npos) << bad.error;
}

TEST(Breach, RowsOfOneObjectAtOrAboveTheThreshold) {
    harness::TempDir dir;
    auto conn = db::connect(dir.path(), "c.db");
    ASSERT_TRUE(conn.ok);
    ASSERT_TRUE(db::create_table(conn.value, "container TEXT NOT NULL, processor_load REAL NOT NULL", "cpu").ok);
    // The first element spells out std::pair to fix the list's element type; the other braces
    // convert to it.
    for (auto [name, load] : {std::pair{"web", 90.0}, {"db", 10.0}, {"web", 95.0}, {"db", 99.0}})
        ASSERT_TRUE(db::insert(conn.value, {{"container", name}, {"processor_load", load}}, "cpu").ok);
    // Inclusive, so web's 90.0 counts at threshold 90 and both its rows are over. For db only 99
    // of 10 and 99 is, one short of the two needed.
    const char* at_or_above = "container = :container AND processor_load >= :threshold";
    auto web = lib::breach::count_over(conn.value, at_or_above, 90, "cpu", {{"container", "web"}});
    ASSERT_TRUE(web.ok) << web.error;
    EXPECT_EQ(web.value, 2);
    EXPECT_EQ(lib::breach::sustained_threshold_check(conn.value, at_or_above, 80, 90, 2, "cpu",
                                                     {{"container", "web"}})
                  .value,
              lib::base::STATE_CRIT);
    EXPECT_EQ(lib::breach::sustained_threshold_check(conn.value, at_or_above, 80, 90, 2, "cpu",
                                                     {{"container", "db"}})
                  .value,
              lib::base::STATE_OK);
}

TEST(Breach, NullNeverCountsAndQueryErrorsAreReported) {
    harness::TempDir dir;
    auto conn = db::connect(dir.path(), "n.db");
    ASSERT_TRUE(conn.ok);
    ASSERT_TRUE(db::create_table(conn.value, "user REAL DEFAULT NULL, load REAL NOT NULL").ok);
    ASSERT_TRUE(db::insert(conn.value, {{"user", nullptr}, {"load", 1}}).ok);
    // The threshold lies below zero so that a NULL taken for 0 would be counted and noticed.
    auto n = lib::breach::count_over(conn.value, "user > :threshold OR load > :threshold", -100);
    EXPECT_EQ(n.value, 1);  // load counts, the NULL does not
    n = lib::breach::count_over(conn.value, "user > :threshold", -100);
    EXPECT_EQ(n.value, 0);

    auto bad = lib::breach::count_over(conn.value, "missing > :threshold", 1);
    EXPECT_FALSE(bad.ok);
    // rfind from position 0 compared with 0 is a prefix test, leaving the rest of the message
    // free.
    EXPECT_EQ(bad.error.rfind("Query failed: SELECT count(*) AS cnt FROM \"perfdata\" WHERE missing > "
                              ":threshold;, Error: no such column: missing",
                              0),
              0u)
        << bad.error;
}

TEST(Breach, CountOfOneOrMore) {
    EXPECT_EQ(lib::breach::count("1"), 1);
    EXPECT_EQ(lib::breach::count(" 12"), 12);
    for (const char* refused : {"0", "-1", "-100"}) {
        // Caught by hand because the message is compared as well as the type.
        try {
            (void)lib::breach::count(refused);
            ADD_FAILURE() << refused;
        } catch (const lib::argparse::ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("must be 1 or more (the number of samples kept and judged), not '") +
                          refused + "'");
        }
    }
    // Text that is no whole number is refused as for any integer option.
    EXPECT_THROW((void)lib::breach::count("2.5"), std::invalid_argument);
}

}  // namespace
