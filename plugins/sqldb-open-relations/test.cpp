// sqldb-open-relations against the fixture's server (table_open_cache 10):
// nothing open right after FLUSH TABLES, a good hit rate after reading one
// table again and again, a bad one after reading many more tables at once
// than the cache holds. The counters are never reset, so the test reads
// until the share it needs is reached.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Placeholder pattern for fx::like: the {} stand for figures that differ from run to run, while
// the handles limit is pinned to 105. A fixture server started with another open_files_limit would
// fail the three checks below that use this pattern.
constexpr const char* PERF =
    "'sqldb_handles_limit'=105;;;0; 'mysql_table_open_cache'={};;;0; 'mysql_open_tables'={};;;0; "
    "'mysql_opened_tables'={};;;0; 'sqldb_open_relations_hit_rate'={}%;;;0;100\n";
// These two counters stand ahead of PERF in the good and the bad answer. The idle answer is
// expected without them, directly after "Everything is ok.|".
constexpr const char* HIT_PERF =
    "'mysql_table_open_cache_hits'={}c;;;0; 'mysql_table_open_cache_misses'={}c;;;0; ";

// A fraction between 0 and 1, not a percentage: 30 hits and 70 misses give 0.3. Both counters are
// totals of the whole server, so work done earlier in the test weighs in. With both at zero the
// division gives NaN, for which the comparisons below are false; a load runs before the first
// call.
double hit_share(fx::Admin& admin) {
    const double hits = static_cast<double>(admin.status("Table_open_cache_hits"));
    return hits / (hits + static_cast<double>(admin.status("Table_open_cache_misses")));
}

// "select count(*) from t<first> a0, ..." over `count` tables, `step` apart.
std::string join(int first, int step, int count) {
    std::string from;
    // The aliases a0, a1, ... keep the references apart, which SQL demands as soon as one table is
    // named twice. join(0, 1, 3) reads t0 a0, t1 a1, t2 a2, while join(0, 0, 3) reads t0 three
    // times. A count of 60 stays just below the 61 tables MySQL and MariaDB allow in one join.
    for (int i = 0; i < count; ++i)
        from += fmt::format("{}qmp_relations.t{} a{}", i ? ", " : "", first + i * step, i);
    return "select count(*) from " + from;
}

TEST(SqldbOpenRelations, JudgesTheHitRateOfTheTableCache) {
    // Declared first because settings and scratch are built on it; C++ destroys locals in reverse
    // order, so the connection outlives them both.
    fx::Admin admin;
    fx::GlobalSettings settings(admin);
    fx::Scratch scratch(admin, "qmp_relations");
    // The tables stay empty, so a cross join over sixty of them opens sixty tables but has no rows
    // to multiply.
    for (int i = 0; i < 60; ++i)
        admin.exec(fmt::format("create table qmp_relations.t{} (i int) engine=memory", i));

    // Has to follow the create statements and come directly before the check, since a table used
    // in between would be open again and the count of 0 below would fail.
    admin.exec("flush tables");
    auto idle = fx::check("sqldb-open-relations");
    EXPECT_PRED2(fx::like, idle.out, std::string("Everything is ok.|") + PERF);
    // The pattern above accepts whatever number stands for the open tables, so the zero needs a
    // check of its own.
    EXPECT_NE(idle.out.find("'mysql_open_tables'=0;;;0;"), std::string::npos) << idle.out;
    EXPECT_EQ(idle.code, 0);

    // Sixty instances of one table, kept by a cache large enough for them.
    settings.set("table_open_cache", "64");
    // Step 0 makes this sixty references to t0. Each alias needs its own open instance of the
    // table, so the statement takes sixty cache entries, which fit into the 64 set above and can
    // be reused by the next run.
    const std::string same = join(0, 0, 60);
    auto hits = [&] {
        for (int i = 0; i < 10; ++i) admin.exec(same);
    };
    // One batch runs whatever the counters already say, so the plugin is asked after at least ten
    // of these joins.
    hits();
    // The plugin accepts 20 %, so 0.22 leaves a margin for the misses that the status queries and
    // the plugin's own connection may add before it reads the counters.
    ASSERT_TRUE(fx::drive(
        hits, [&] { return hit_share(admin) > 0.22; }, 1000));
    auto good = fx::check("sqldb-open-relations");
    EXPECT_PRED2(fx::like, good.out,
                 std::string("{}% table cache hit rate ({} hits / {} requests)|") + HIT_PERF + PERF);
    EXPECT_EQ(good.code, 0);

    // Sixty tables at once through a cache of ten: nearly all misses.
    admin.set_global("table_open_cache", "10");
    // Step 1 makes this t0 to t59, sixty different tables. With room for ten, a run finds few of
    // them still open from the run before.
    const std::string all = join(0, 1, 60);
    auto misses = [&] {
        for (int i = 0; i < 10; ++i) admin.exec(all);
    };
    misses();
    // The hits of the first load stay in the totals, so the misses have to outweigh them. After
    // 900 hits and 100 misses, for example, the share falls below 0.18 only past 5000 requests,
    // which takes more than 4000 further misses. That is why the loop may need many rounds.
    ASSERT_TRUE(fx::drive(
        misses, [&] { return hit_share(admin) < 0.18; }, 1000));
    auto bad = fx::check("sqldb-open-relations");
    // The advice must name the values in force, 10 for the cache and 105 for the file limit, so
    // this also checks that the plugin reads the setting changed a moment ago.
    EXPECT_PRED2(
        fx::like, bad.out,
        std::string("{}% table cache hit rate ({} hits / {} requests) [WARNING]. Set table_open_cache > 10. "
                    "Beware that open_files_limit (105) should be greater than table_open_cache (10). "
                    "Increase table_open_cache gradually to avoid file descriptor limits. Make sure that "
                    "your operating system can cope with the number of open file descriptors required by "
                    "the table_open_cache setting. If table_open_cache is set too high, the DB may start "
                    "to refuse connections as the operating system runs out of file descriptors. Also "
                    "note that the MyISAM (and Aria?) storage engines need two file descriptors per open "
                    "table.|") +
            HIT_PERF + PERF);
    EXPECT_EQ(bad.code, 1);
}

}  // namespace

// Values this server cannot be brought to, from a CannedServer; servers
// before MariaDB 10.3 and MySQL 8 have no hit and miss counters.
TEST(SqldbOpenRelations, CannedServers) {
    // The two settings are the same for the cases below; they differ in the status values alone.
    // Leaving out the Table_open_cache counters plays a server that does not have them.
    auto server = [](std::vector<std::pair<std::string, std::string>> status) {
        fx::Canned c;
        c.variables = {{"open_files_limit", "4096"}, {"table_open_cache", "400"}};
        c.status = std::move(status);
        return c;
    };
    // The part of the performance data that the two settings determine. It comes after the hit and
    // miss counters, where there are some, and before the open tables.
    constexpr const char* LIMITS = "'sqldb_handles_limit'=4096;;;0; 'mysql_table_open_cache'=400;;;0; ";
    // A case holds its name, the server, the exact output and the exit code. 20 of 20 + 80
    // requests is 20.0 % and still passes. Without counters, 1 open of 30 opened tables is 3.3 %
    // and warns. The last two cases guard against dividing by zero: nothing opened yet, and
    // counters that are both 0, are each reported as 100 %.
    fx::expect_canned(
        "sqldb-open-relations",
        {
            {"exactly 20 % is ok, without a full stop",
             server({{"Open_tables", "7"},
                     {"Opened_tables", "9"},
                     {"Table_open_cache_hits", "20"},
                     {"Table_open_cache_misses", "80"}}),
             std::string("20.0% table cache hit rate (20.0 hits / 100.0 "
                         "requests)|'mysql_table_open_cache_hits'=20c;;;0; "
                         "'mysql_table_open_cache_misses'=80c;;;0; ") +
                 LIMITS +
                 "'mysql_open_tables'=7;;;0; 'mysql_opened_tables'=9;;;0; "
                 "'sqldb_open_relations_hit_rate'=20.0%;;;0;100\n",
             0},
            {"without the counters: open against opened",
             server({{"Open_tables", "1"}, {"Opened_tables", "30"}}),
             std::string(
                 "3.3% table cache hit rate (1.0 hits / 30.0 requests) [WARNING]. Set table_open_cache > "
                 "400. "
                 "Beware that open_files_limit (4096) should be greater than table_open_cache (400). "
                 "Increase table_open_cache gradually to avoid file descriptor limits. Make sure that your "
                 "operating system can cope with the number of open file descriptors required by the "
                 "table_open_cache setting. If table_open_cache is set too high, the DB may start to refuse "
                 "connections as the operating system runs out of file descriptors. Also note that the "
                 "MyISAM "
                 "(and Aria?) storage engines need two file descriptors per open table.|") +
                 LIMITS +
                 "'mysql_open_tables'=1;;;0; 'mysql_opened_tables'=30;;;0; "
                 "'sqldb_open_relations_hit_rate'=3.3%;;;0;100\n",
             1},
            {"just started", server({{"Open_tables", "0"}, {"Opened_tables", "0"}}),
             std::string("Everything is ok.|") + LIMITS +
                 "'mysql_open_tables'=0;;;0; 'mysql_opened_tables'=0;;;0; "
                 "'sqldb_open_relations_hit_rate'=100%;;;0;100\n",
             0},
            {"no cache requests counted yet",
             server({{"Open_tables", "2"},
                     {"Opened_tables", "2"},
                     {"Table_open_cache_hits", "0"},
                     {"Table_open_cache_misses", "0"}}),
             std::string(
                 "100% table cache hit rate (0.0 hits / 0.0 requests)|'mysql_table_open_cache_hits'=0c;;;0; "
                 "'mysql_table_open_cache_misses'=0c;;;0; ") +
                 LIMITS +
                 "'mysql_open_tables'=2;;;0; 'mysql_opened_tables'=2;;;0; "
                 "'sqldb_open_relations_hit_rate'=100%;;;0;100\n",
             0},
        });
}
