// sqldb-pagecache-partitions against the fixture's server: MariaDB 10.6 and
// later have no innodb_buffer_pool_instances, so nothing is judged.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

TEST(SqldbPagecachePartitions, ServerWithoutInstanceSetting) {
    fx::Admin admin;
    // The precondition of the test: on a server that still has the setting the plugin would judge
    // it, and the expectations below would not apply.
    ASSERT_TRUE(admin.exec("show global variables like 'innodb_buffer_pool_instances'").empty());
    // Nothing is judged here, so --always-ok must make no difference to the output or the exit
    // code.
    for (bool always_ok : {false, true}) {
        auto r = fx::check("sqldb-pagecache-partitions",
                           always_ok ? std::vector<std::string>{"--always-ok"} : std::vector<std::string>{});
        EXPECT_EQ(r.out, "Everything is ok (although nothing checked).\n");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace

// Servers that still have innodb_buffer_pool_instances (MySQL, MariaDB
// before 10.6), from a CannedServer.
TEST(SqldbPagecachePartitions, CannedServers) {
    // Most cases need a working InnoDB, so that is the default; the last two replace the list to
    // test how a missing or disabled engine is answered.
    auto server = [](const char* instances, const char* size,
                     std::vector<std::pair<std::string, std::string>> engines = {{"InnoDB", "DEFAULT"}}) {
        fx::Canned c;
        c.variables = {{"innodb_buffer_pool_instances", instances}, {"innodb_buffer_pool_size", size}};
        c.engines = std::move(engines);
        return c;
    };
    // Starts with the separator, so it can follow the message directly. The blank the plugin
    // leaves after its last sentence is expected to be gone at that point.
    auto perf = [](const char* instances, const char* size) {
        return fmt::format("|'sqldb_pagecache_partitions'={};;;0; 'sqldb_pagecache_capacity'={}B;;;0;\n",
                           instances, size);
    };
    // 8589934592 bytes are 8 GiB and want 8 instances. 1073741824 is exactly 1 GiB, which is not
    // above the limit and so wants one instance. 107374182400 is 100 GiB, held at 64, and 65
    // instances there draw two warnings, one for the maximum and one for the target. The engine
    // cases end with code 3 and carry no performance data, because no judgement is made.
    fx::expect_canned(
        "sqldb-pagecache-partitions",
        {
            {"example: 8 GiB in one instance", server("1", "8589934592"),
             "1 InnoDB buffer pool instance. Set innodb_buffer_pool_instances to 8 [WARNING]." +
                 perf("1", "8589934592"),
             1},
            {"1 GiB exactly wants one instance", server("8", "1073741824"),
             "8 InnoDB buffer pool instances. innodb_buffer_pool_size <= 1G and innodb_buffer_pool_instances "
             "!=1 "
             "[WARNING]. Set innodb_buffer_pool_instances to 1." +
                 perf("8", "1073741824"),
             1},
            {"1 GiB in one instance", server("1", "1073741824"),
             "1 InnoDB buffer pool instance." + perf("1", "1073741824"), 0},
            {"100 GiB in 64 instances", server("64", "107374182400"),
             "64 InnoDB buffer pool instances." + perf("64", "107374182400"), 0},
            {"more than 64", server("65", "107374182400"),
             "65 InnoDB buffer pool instances [WARNING]. Set innodb_buffer_pool_instances <= 64. "
             "Set innodb_buffer_pool_instances to 64 [WARNING]." +
                 perf("65", "107374182400"),
             1},
            {"no InnoDB", server("1", "1073741824", {{"MyISAM", "DEFAULT"}}),
             "InnoDB Storage Engine not available.\n", 3},
            {"InnoDB disabled", server("1", "1073741824", {{"InnoDB", "DISABLED"}}),
             "InnoDB Storage Engine is disabled.\n", 3},
        });
}
