// sqldb-ordering against the fixture's server: sorts of a table far larger
// than a small sort buffer need merge passes.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

TEST(SqldbOrdering, MergePassesOfARealServer) {
    fx::Admin admin;
    fx::Scratch scratch(admin, "qmp_ordering");
    admin.exec("create table qmp_ordering.t (i int, s varchar(200)) engine=innodb");
    // seq_1_to_20000 is a virtual table of MariaDB's Sequence engine, so it needs no create
    // statement. A row holds 6 * 32 = 192 characters, which fits varchar(200), and 20000 rows make
    // about 3.8 MB to sort. The md5 values also keep the rows from arriving in order.
    admin.exec("insert into qmp_ordering.t select seq, repeat(md5(seq), 6) from qmp_ordering.seq_1_to_20000");
    // The sorting is done by another connection, which at the usual isolation levels sees
    // committed rows only.
    admin.commit();
    // A connection of its own, because the small sort buffer is a session setting. The global
    // value stays as it is, and the plugin is expected to report that one.
    fx::Admin sorter;
    sorter.exec("set session sort_buffer_size = 32768");
    // Returns a single row, yet the server has to put the first 1001 in order. At 192 characters
    // each they come to about 192 kB, far more than the 32 KiB buffer, so the sort has to write
    // runs and merge them.
    ASSERT_TRUE(fx::drive([&] { sorter.exec("select * from qmp_ordering.t order by s limit 1000, 1"); },
                          [&] {
                              // The share in whole numbers without a division: passes / sorts > 12
                              // %. With 200 sorts, 25 passes are enough (2500 > 2400) and 24 are
                              // not. Aiming at 12 instead of the plugin's 10 leaves room for sorts
                              // counted before the plugin reads the status.
                              return admin.status("Sort_merge_passes") * 100 >
                                     12 * (admin.status("Sort_scan") + admin.status("Sort_range"));
                          },
                          2000));
    auto r = fx::check("sqldb-ordering");
    // The two sizes are spelled out: they are the server's global values, not the 32768 of the
    // sorting session. The counters depend on the run and stay open.
    EXPECT_PRED2(fx::like, r.out,
                 "{} sorts used a full table scan. Sorts requiring temporary tables: {}% ({} temp sorts / {} sorts) "
                 "[WARNING]. Set sort_buffer_size > 2097152 and/or read_rnd_buffer_size > 262144.|"
                 "'mysql_read_rnd_buffer_size'=262144B;;;0; 'mysql_sort_buffer_size'=2097152B;;;0; "
                 "'mysql_sort_merge_passes'={}c;;;0; 'mysql_sort_range'={}c;;;0; 'mysql_sort_scan'={}c;;;0; "
                 "'mysql_pct_temp_sort_table'={}%;;;0;100 'mysql_total_sorts'={}c;;;0;\n");
    EXPECT_EQ(r.code, 1);
}

}  // namespace

TEST(SqldbOrdering, CannedServers) {
    // The arguments follow the order of the performance data: merge passes, range sorts, scan
    // sorts.
    auto server = [](const char* merges, const char* range, const char* scan) {
        fx::Canned c;
        c.variables = {{"read_rnd_buffer_size", "262144"}, {"sort_buffer_size", "2097152"}};
        c.status = {{"Sort_merge_passes", merges}, {"Sort_range", range}, {"Sort_scan", scan}};
        return c;
    };
    // Percentage and total are handed in as finished text rather than computed, so a slip in the
    // plugin's arithmetic cannot repeat itself in the expectation.
    auto perf = [](const char* merges, const char* range, const char* scan, const char* pct, const char* sorts) {
        return std::string("|'mysql_read_rnd_buffer_size'=262144B;;;0; 'mysql_sort_buffer_size'=2097152B;;;0; "
                           "'mysql_sort_merge_passes'=") +
               merges + "c;;;0; 'mysql_sort_range'=" + range + "c;;;0; 'mysql_sort_scan'=" + scan +
               "c;;;0; 'mysql_pct_temp_sort_table'=" + pct + "%;;;0;100 'mysql_total_sorts'=" + sorts + "c;;;0;\n";
    };
    // Both sides of the limit with 200 sorts: 21 passes are 10.5 %, expected as 10 and no warning,
    // and 22 passes are 11 % and warn. The last case splits the sorts into 150 and 50 to show that
    // the first sentence counts scans alone while the share uses the sum.
    fx::expect_canned(
        "sqldb-ordering",
        {
            {"no sorts", server("0", "0", "0"),
             "0.0 sorts used a full table scan. No sort required temporary tables." + perf("0", "0", "0", "0", "0"),
             0},
            {"10.5 % rounds to 10", server("21", "100", "100"),
             "100.0 sorts used a full table scan. Sorts requiring temporary tables: 10% (21.0 temp sorts / 200.0 "
             "sorts)." +
                 perf("21", "100", "100", "10", "200"),
             0},
            {"11 % warns", server("22", "150", "50"),
             "50.0 sorts used a full table scan. Sorts requiring temporary tables: 11% (22.0 temp sorts / 200.0 "
             "sorts) [WARNING]. Set sort_buffer_size > 2097152 and/or read_rnd_buffer_size > 262144." +
                 perf("22", "150", "50", "11", "200"),
             1},
        });
}
