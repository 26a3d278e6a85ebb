// sqldb-noindex-merges against the fixture's server: joins of tables
// without indexes, counted per day of its (short) uptime.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Joins two small tables without keys until the server's own counters are over the limit, then
// expects the plugin to warn. Uptime and counters keep moving, so the output is matched with
// placeholders, and the loop stops with some margin above the limit.
TEST(SqldbNoindexMerges, JoinsWithoutIndexesOfARealServer) {
    fx::Admin admin;
    fx::Scratch scratch(admin, "qmp_joins");
    // Neither table gets a key, so the join on i has no index to use and raises Select_full_join.
    admin.exec("create table qmp_joins.a (i int) engine=innodb");
    admin.exec("create table qmp_joins.b (i int) engine=innodb");
    admin.exec("insert into qmp_joins.a values (1), (2), (3)");
    admin.exec("insert into qmp_joins.b values (1), (2), (3)");
    admin.commit();
    ASSERT_TRUE(fx::drive([&] { admin.exec("select * from qmp_joins.a join qmp_joins.b on a.i = b.i"); },
                          [&] {
                              // At least two, so the message says "JOINs" on a young server too.
                              const long long joins =
                                  admin.status("Select_full_join") + admin.status("Select_range_check");
                              // Asks for 300 joins per day instead of the limit of 250 and adds
                              // two seconds of uptime, so that the rate still holds when the
                              // plugin reads the counters a moment later. Multiplying both sides
                              // avoids dividing by the uptime. Two joins are enough up to an
                              // uptime of 573 seconds: 2 * 86400 = 172800 is more than 300 * 575 =
                              // 172500.
                              return joins >= 2 && joins * 86400 > 300 * (admin.status("Uptime") + 2);
                          },
                          100000));
    auto r = fx::check("sqldb-noindex-merges");
    // The duration has its own placeholder {t}. The buffer size and the zero range checks are
    // fixed, so the warning has to come from full joins alone.
    EXPECT_PRED2(fx::like, r.out,
                 "{} JOINs without indexes while MySQL/MariaDB is {t} up (approx. {} joins without indexes per "
                 "day) [WARNING]\n\nRecommendations:\n* Use JOIN with indexes\n"
                 "* Otherwise set join_buffer_size > 256.0KiB|'mysql_join_buffer_size'=262144B;;;0; "
                 "'mysql_select_full_join'={}c;;;0; 'mysql_select_range_check'=0c;;;0; 'mysql_uptime'={}s;;;0; "
                 "'sqldb_noindex_merges_without_indexes'={}c;;;0; "
                 "'sqldb_noindex_merges_without_indexes_per_day'={};;;0;\n");
    EXPECT_EQ(r.code, 1);
}

}  // namespace

TEST(SqldbNoindexMerges, CannedServers) {
    auto server = [](const char* full, const char* range, const char* uptime) {
        fx::Canned c;
        c.variables = {{"join_buffer_size", "262144"}};
        c.status = {{"Select_full_join", full}, {"Select_range_check", range}, {"Uptime", uptime}};
        return c;
    };
    // The first row sits exactly on the limit: 500 joins in two days are 250.0 per day and pass.
    // The second puts its one join in the other counter, which shows that both are added, and
    // checks the singular "JOIN" and the rate of 1440.0, shortened to 1.4K in the message.
    fx::expect_canned(
        "sqldb-noindex-merges",
        {
            {"250 per day is ok", server("500", "0", "172800"),
             "Everything is ok.|'mysql_join_buffer_size'=262144B;;;0; 'mysql_select_full_join'=500c;;;0; "
             "'mysql_select_range_check'=0c;;;0; 'mysql_uptime'=172800s;;;0; "
             "'sqldb_noindex_merges_without_indexes'=500c;;;0; "
             "'sqldb_noindex_merges_without_indexes_per_day'=250.0;;;0;\n",
             0},
            {"one join in a minute", server("0", "1", "60"),
             "1.0 JOIN without indexes while MySQL/MariaDB is 1m up (approx. 1.4K joins without indexes per day) "
             "[WARNING]\n\nRecommendations:\n* Use JOIN with indexes\n* Otherwise set join_buffer_size > "
             "256.0KiB|'mysql_join_buffer_size'=262144B;;;0; 'mysql_select_full_join'=0c;;;0; "
             "'mysql_select_range_check'=1c;;;0; 'mysql_uptime'=60s;;;0; "
             "'sqldb_noindex_merges_without_indexes'=1c;;;0; "
             "'sqldb_noindex_merges_without_indexes_per_day'=1440.0;;;0;\n",
             1},
        });
}
