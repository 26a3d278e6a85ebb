// sqldb-lock-contention against the fixture's server (FLUSH STATUS resets
// the table-lock counters) and canned servers for the exact limits.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Follows one MyISAM table from reset counters to a few inserts, and expects the rating to go from
// 0 % with a warning to 100 % without one. The order matters: the table is created before the
// counters are reset, and the first check runs before any row is written.
TEST(SqldbLockContention, MyisamLocksTakenImmediately) {
    fx::Admin admin;
    fx::Scratch scratch(admin, "qmp_locks");
    // MyISAM locks whole tables, so each insert below is counted as a table lock.
    admin.exec("create table qmp_locks.t (i int) engine=myisam");
    // Comes after the create statement, so that whatever locks the setup took are not in the
    // counts.
    admin.exec("flush status");
    auto none = fx::check("sqldb-lock-contention");
    // An exact comparison works here because both counters are 0 right after the reset. No locks
    // at all rates as 0 % and warns.
    EXPECT_EQ(none.out,
              "0% table locks acquired immediately (0.0 immediate / 0.0 locks) [WARNING]. Optimize queries and/or "
              "use InnoDB to reduce lock wait.|'sqldb_lock_contention_immediate'=0c;;;0; "
              "'sqldb_lock_contention_waited'=0c;;;0; 'mysql_pct_table_locks_immediate'=0%;;;0;100\n");
    EXPECT_EQ(none.code, 1);

    // The inserts run one after the other in a single session, so none has to wait and the waited
    // counter stays 0.
    for (int i = 0; i < 3; ++i) admin.exec("insert into qmp_locks.t values (%s)", {i});
    auto r = fx::check("sqldb-lock-contention");
    // The number of immediate locks is left open, but the zero waits and the 100 % are fixed.
    EXPECT_PRED2(fx::like, r.out,
                 "100% table locks acquired immediately ({} immediate / {} locks).|"
                 "'sqldb_lock_contention_immediate'={}c;;;0; 'sqldb_lock_contention_waited'=0c;;;0; "
                 "'mysql_pct_table_locks_immediate'=100%;;;0;100\n");
    EXPECT_EQ(r.code, 0);
}

}  // namespace

TEST(SqldbLockContention, CannedServers) {
    auto server = [](const char* immediate, const char* waited) {
        return fx::Canned{.status = {{"Table_locks_immediate", immediate}, {"Table_locks_waited", waited}}};
    };
    // The first two rows keep the total at 1000 and move one lock across the limit, from 950 (95.0
    // %) to 949 (94.9 %). The third has 7 waits and no immediate lock, which must print as a plain
    // 0% and not as 0.0%.
    fx::expect_canned(
        "sqldb-lock-contention",
        {
            {"95 % is ok", server("950", "50"),
             "95.0% table locks acquired immediately (950.0 immediate / 1.0K locks).|"
             "'sqldb_lock_contention_immediate'=950c;;;0; 'sqldb_lock_contention_waited'=50c;;;0; "
             "'mysql_pct_table_locks_immediate'=95.0%;;;0;100\n",
             0},
            {"94.9 % warns", server("949", "51"),
             "94.9% table locks acquired immediately (949.0 immediate / 1.0K locks) [WARNING]. Optimize queries "
             "and/or use InnoDB to reduce lock wait.|'sqldb_lock_contention_immediate'=949c;;;0; "
             "'sqldb_lock_contention_waited'=51c;;;0; 'mysql_pct_table_locks_immediate'=94.9%;;;0;100\n",
             1},
            {"only waits", server("0", "7"),
             "0% table locks acquired immediately (0.0 immediate / 7.0 locks) [WARNING]. Optimize queries and/or "
             "use InnoDB to reduce lock wait.|'sqldb_lock_contention_immediate'=0c;;;0; "
             "'sqldb_lock_contention_waited'=7c;;;0; 'mysql_pct_table_locks_immediate'=0%;;;0;100\n",
             1},
        });
}
