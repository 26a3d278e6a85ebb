// sqldb-scratch-relations against the fixture's server: a small
// tmp_table_size sends the temporary tables of GROUP BY to disk.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Temporary tables with a TEXT column cannot be kept in memory, so the
// UNION below puts one on disk at once; a step makes many of them, so the
// share on disk climbs above 30 % quickly whatever the server counted before.
TEST(SqldbScratchRelations, DiskTemporaryTablesOfARealServer) {
    fx::Admin admin;
    fx::Scratch scratch(admin, "qmp_scratch");
    admin.exec("create table qmp_scratch.t (x text) engine=innodb");
    // md5 of 50 different numbers gives 50 different texts, so the union has real rows to tell
    // apart.
    admin.exec("insert into qmp_scratch.t select md5(seq) from qmp_scratch.seq_1_to_50");
    admin.commit();
    fx::GlobalSettings settings(admin);
    // The two sizes differ on purpose: the expected text then shows that each lands beside its own
    // name and that the larger, 32768, is reported as the maximum.
    settings.set("tmp_table_size", "16384");
    settings.set("max_heap_table_size", "32768");
    // The condition is in whole numbers: 31 of 100 passes as 3100 > 3000, 30 of 100 does not.
    // Stopping above 30 % instead of the plugin's 25 % leaves room for temporary tables counted
    // before the plugin reads the status.
    ASSERT_TRUE(fx::drive(
        [&] {
            for (int i = 0; i < 16; ++i)
                admin.exec("select count(*) from (select x from qmp_scratch.t union select x from qmp_scratch.t) u");
        },
        [&] { return admin.status("Created_tmp_disk_tables") * 100 > 30 * admin.status("Created_tmp_tables"); },
        20000));
    auto r = fx::check("sqldb-scratch-relations");
    // The share and both counters depend on what the server did before, so they are placeholders.
    // The settings are fixed by the test and are compared literally.
    EXPECT_PRED2(fx::like, r.out,
                 "{}% temporary tables created on disk ({} on disk / {} total) [WARNING]\n\nRecommendations:\n"
                 "* Set tmp_table_size > 16.0KiB and max_heap_table_size > 32.0KiB\n"
                 "* When making adjustments, make tmp_table_size/max_heap_table_size equal\n"
                 "* Reduce your SELECT DISTINCT queries which have no LIMIT clause|"
                 "'mysql_max_heap_table_size'=32768B;;;0; 'mysql_tmp_table_size'=16384B;;;0; "
                 "'mysql_created_tmp_disk_tables'={}c;;;0; 'mysql_created_tmp_tables'={}c;;;0; "
                 "'mysql_max_tmp_table_size'=32768B;;;0; 'mysql_pct_temp_disk'={}%;;;0;100\n");
    EXPECT_EQ(r.code, 1);
}

TEST(SqldbScratchRelations, CannedServers) {
    // max_heap_table_size stays at 16 MiB, so the size passed in, never smaller here, is also the
    // largest one the plugin reports.
    auto server = [](const char* disk, const char* total, const char* size) {
        fx::Canned c;
        c.variables = {{"max_heap_table_size", "16777216"}, {"tmp_table_size", size}};
        c.status = {{"Created_tmp_disk_tables", disk}, {"Created_tmp_tables", total}};
        return c;
    };
    // The percentage is passed as text because its form matters: "0" when nothing went to disk,
    // "25.0" when it was computed.
    auto perf = [](const char* size, const char* disk, const char* total, const char* largest, const char* pct) {
        return std::string("|'mysql_max_heap_table_size'=16777216B;;;0; 'mysql_tmp_table_size'=") + size +
               "B;;;0; 'mysql_created_tmp_disk_tables'=" + disk + "c;;;0; 'mysql_created_tmp_tables'=" + total +
               "c;;;0; 'mysql_max_tmp_table_size'=" + largest + "B;;;0; 'mysql_pct_temp_disk'=" + pct +
               "%;;;0;100\n";
    };
    // 25 and 26 of 100 sit on either side of the strict limit. The 26 % case uses 256 MiB to reach
    // the "already large" advice; the advice to raise the sizes is covered by the test on the real
    // server.
    fx::expect_canned(
        "sqldb-scratch-relations",
        {
            {"never a temporary table", server("0", "0", "16777216"),
             "Everything is ok." + perf("16777216", "0", "0", "16777216", "0"), 0},
            {"25 % is ok", server("25", "100", "16777216"),
             "25.0% temporary tables created on disk (25.0 on disk / 100.0 total)." +
                 perf("16777216", "25", "100", "16777216", "25.0"),
             0},
            {"none on disk", server("0", "100", "16777216"),
             "0% temporary tables created on disk (0.0 on disk / 100.0 total)." +
                 perf("16777216", "0", "100", "16777216", "0"),
             0},
            {"already large", server("26", "100", "268435456"),
             "26.0% temporary tables created on disk (26.0 on disk / 100.0 total) [WARNING]\n\n"
             "Recommendations:\n* Temporary table size is already large - reduce result set size\n"
             "* Reduce your SELECT DISTINCT queries which have no LIMIT clause" +
                 perf("268435456", "26", "100", "268435456", "26.0"),
             1},
        });
}

}  // namespace
