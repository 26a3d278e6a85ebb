// sqldb-txlog-spill against the fixture's server (binary log on): the
// counters start from FLUSH STATUS, small transactions stay in the binary
// log cache, large ones spill to disk past binlog_cache_size.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

void transactions(int small, int large) {
    // A session of its own, so the cache takes the new binlog_cache_size.
    fx::Admin session;
    session.exec("set session binlog_format = 'ROW'");
    for (int i = 0; i < small + large; ++i) {
        session.exec("insert into qmp_txlog.t (s) values (repeat('x', %s))", {i < small ? 10 : 50000});
        session.commit();
    }
}

TEST(SqldbTxlogSpill, ShareOfTransactionsThatStayedInMemory) {
    fx::Admin admin;
    fx::GlobalSettings settings(admin);
    settings.set("binlog_cache_size", "4096");
    fx::Scratch scratch(admin, "qmp_txlog");
    admin.exec("create table qmp_txlog.t (i int auto_increment primary key, s longtext) engine=innodb");
    admin.exec("flush status");
    struct Case {
        int small, large;
        std::string out;
        int code;
    };
    const Case cases[] = {
        {0, 0,
         "0% binlog cache memory access (0.0 memory / 0.0 total).|'sqldb_txlog_spill_size'=4096B;;;0; "
         "'sqldb_txlog_spill_disk_use'=0c;;;0; 'sqldb_txlog_spill_use'=0c;;;0; "
         "'mysql_pct_binlog_cache'=0%;;;0;100\n",
         0},
        // 9 of 10 in memory: exactly the limit.
        {9, 1,
         "90.0% binlog cache memory access (9.0 memory / 10.0 total).|'sqldb_txlog_spill_size'=4096B;;;0; "
         "'sqldb_txlog_spill_disk_use'=1c;;;0; 'sqldb_txlog_spill_use'=10c;;;0; "
         "'mysql_pct_binlog_cache'=90.0%;;;0;100\n",
         0},
        {0, 1,
         "81.8% binlog cache memory access (9.0 memory / 11.0 total) [WARNING]. Set binlog_cache_size to "
         "16.0MiB."
         "|'sqldb_txlog_spill_size'=4096B;;;0; 'sqldb_txlog_spill_disk_use'=2c;;;0; "
         "'sqldb_txlog_spill_use'=11c;;;0; "
         "'mysql_pct_binlog_cache'=81.8%;;;0;100\n",
         1},
    };
    for (const auto& c : cases) {
        transactions(c.small, c.large);
        auto r = fx::check("sqldb-txlog-spill");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace

// A server without a binary log, from a CannedServer.
TEST(SqldbTxlogSpill, BinaryLogOff) {
    fx::Canned canned;
    canned.variables = {{"binlog_cache_size", "32768"}, {"log_bin", "OFF"}};
    canned.status = {{"Binlog_cache_disk_use", "0"}, {"Binlog_cache_use", "0"}};
    for (bool always_ok : {false, true}) {
        auto r = fx::check_canned(
            "sqldb-txlog-spill", canned,
            always_ok ? std::vector<std::string>{"--always-ok"} : std::vector<std::string>{});
        EXPECT_EQ(r.out, "Binary logging is disabled.\n");
        EXPECT_EQ(r.code, 3);
    }
}
