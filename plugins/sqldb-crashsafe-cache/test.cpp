// sqldb-crashsafe-cache against the fixture's server (1 MiB Aria page cache):
// the system tables' Aria indexes fit, a large indexed Aria table of the
// test does not, and scanning its index makes the cache miss.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Sums the same tables as the plugin's own query, so the result is the exact number the plugin
// should print.
constexpr const char* INDEXES =
    "select ifnull(sum(index_length), 0) as n from information_schema.tables "
    "where table_schema not in ('information_schema') and engine = 'aria'";

constexpr const char* HIT_RATE = "{}% Aria pagecache hit rate ({} cached / {} reads)|";
// PERF passes through fmt::format once: {0} becomes the index size, and each {{}} shrinks to {}.
// The remaining {} stand for numbers that change with every run, and fx::like matches them as open
// places. HIT_RATE is used as it is and therefore has single braces.
constexpr const char* PERF =
    "'sqldb_crashsafe_cache_pagecache_buffer_size'=1048576B;;;0; 'mysql_total_aria_indexes'={0};;;0; "
    "'mysql_pct_aria_keys_from_mem'={{}}%;95;;0;100 "
    "'sqldb_crashsafe_cache_pagecache_read_requests'={{}}c;;;0; "
    "'sqldb_crashsafe_cache_pagecache_reads'={{}}c;;;0;\n";

// The share of misses from the same two counters the plugin uses; 0.1 here corresponds to a hit
// rate of 90%.
double miss_share(fx::Admin& admin) {
    return static_cast<double>(admin.status("Aria_pagecache_reads")) /
           static_cast<double>(admin.status("Aria_pagecache_read_requests"));
}

TEST(SqldbCrashsafeCache, PageCacheAgainstTheAriaIndexes) {
    fx::Admin admin;
    const long long system = admin.exec(INDEXES)[0]["n"].get<long long>();
    // The first half holds only if the system tables' indexes fit into the 1 MiB cache. Checking
    // it here shows a changed fixture as such and not as a wrong plugin result.
    ASSERT_LT(system, 1048576);
    auto fits = fx::check("sqldb-crashsafe-cache");
    EXPECT_PRED2(fx::like, fits.out,
                 fmt::format("Total Aria indexes: {}, Aria pagecache size: 1.0MiB; ",
                             lib::human::bytes2human(static_cast<double>(system))) +
                     HIT_RATE + fmt::format(PERF, system));
    EXPECT_EQ(fits.code, 0);

    fx::Scratch scratch(admin, "qmp_aria");
    admin.exec("create table qmp_aria.t (i int primary key, k char(64), key (k)) engine=aria");
    // The 30000 rows come from MariaDB's sequence engine; their md5 texts fill the index on k
    // until the total exceeds the cache.
    admin.exec("insert into qmp_aria.t select seq, md5(seq) from qmp_aria.seq_1_to_30000");
    const long long total = admin.exec(INDEXES)[0]["n"].get<long long>();
    ASSERT_GT(total, 1048576);
    // The warning also needs a hit rate below 95%. The counters accumulate, so the forced index
    // scan is repeated until enough misses have piled up. Waiting for more than 10% misses, not
    // just 5%, leaves room for the requests the plugin's own query may add.
    ASSERT_TRUE(fx::drive([&] { admin.exec("select count(*) from qmp_aria.t force index (k) where k > ''"); },
                          [&] { return miss_share(admin) > 0.1; }, 1000));
    auto spills = fx::check("sqldb-crashsafe-cache");
    EXPECT_PRED2(fx::like, spills.out,
                 fmt::format("Total Aria indexes: {}, Aria pagecache size: 1.0MiB "
                             "(adjust aria_pagecache_buffer_size > {}) [WARNING]; ",
                             lib::human::bytes2human(static_cast<double>(total)), total) +
                     HIT_RATE + fmt::format(PERF, total));
    EXPECT_EQ(spills.code, 1);
}

}  // namespace

// Servers without Aria or without reads, from a CannedServer.
TEST(SqldbCrashsafeCache, CannedServers) {
    // Only the engine list differs between the cases. The key in rows is a piece of the plugin's
    // query text and has to follow it if the alias changes.
    auto server = [](std::vector<std::pair<std::string, std::string>> engines) {
        fx::Canned c;
        c.engines = std::move(engines);
        c.variables = {{"aria_pagecache_buffer_size", "134217728"}};
        c.status = {{"Aria_pagecache_reads", "0"}, {"Aria_pagecache_read_requests", "0"}};
        c.rows = {{"as total_aria_indexes", {{"total_aria_indexes", 0}}}};
        return c;
    };
    // The first two cases end as UNKNOWN with a message about the engine. In the third, 0 bytes of
    // indexes fit into 134217728 bytes of cache, so the run is OK despite the missing rate, and
    // the perfdata holds only the two sizes.
    fx::expect_canned(
        "sqldb-crashsafe-cache",
        {
            {"no Aria", server({{"InnoDB", "DEFAULT"}}), "Aria Storage Engine not available.\n", 3},
            {"Aria disabled", server({{"Aria", "DISABLED"}}), "Aria Storage Engine is disabled.\n", 3},
            {"no Aria tables, no reads", server({{"Aria", "YES"}}),
             "Total Aria indexes: 0.0B, Aria pagecache size: 128.0MiB;|"
             "'sqldb_crashsafe_cache_pagecache_buffer_size'=134217728B;;;0; "
             "'mysql_total_aria_indexes'=0;;;0;\n",
             0},
        });
}
