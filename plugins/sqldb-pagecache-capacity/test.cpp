// sqldb-pagecache-capacity against the fixture's server: a 4 MiB redo log
// (one file on MariaDB 10.6 and later) against buffer pools resized by the
// test, and InnoDB data of the test's own that outgrows the smallest pool.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/human.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

constexpr const char* DATA =
    "select ifnull(sum(data_length+index_length), 0) as n from information_schema.tables "
    "where table_schema not in ('information_schema', 'performance_schema', 'mysql') and engine = 'innodb'";

std::string b2h(long long bytes) { return lib::human::bytes2human(static_cast<double>(bytes)); }

std::string expected(long long data, long long mib, int ratio, const std::string& log_advice) {
    const long long pool = mib * 1048576;
    std::string out = fmt::format("Data size: {}, innodb_buffer_pool_size: {}", b2h(data), b2h(pool));
    if (pool <= data)
        out += fmt::format(" doesn't fit [WARNING]. Set innodb_buffer_pool_size >= {}. ", b2h(data));
    out += fmt::format(
        "\nRatio innodb_log_file_size (4.0MiB) * innodb_log_files_in_group (1) vs. innodb_buffer_pool_size "
        "({}): {}% ",
        b2h(pool), ratio);
    if (!log_advice.empty())
        out += fmt::format(
            " [WARNING] (should be 25% of innodb_buffer_pool_size). Set innodb_log_file_size to {}.",
            log_advice);
    while (out.back() == ' ') out.pop_back();
    return out + fmt::format(
                     "|'sqldb_pagecache_capacity'={}B;;;0; 'mysql_innodb_log_file_size'=4194304B;;;0; "
                     "'mysql_innodb_log_files_in_group'=1;;;0; 'mysql_innodb_log_size_pct'={}%;;;0;100\n",
                     pool, ratio);
}

TEST(SqldbPagecacheCapacity, PoolAgainstDataAndRedoLog) {
    fx::Admin admin;
    fx::GlobalSettings settings(admin);
    settings.set("innodb_buffer_pool_size", "16777216");
    const long long data = admin.exec(DATA)[0]["n"].get<long long>();
    struct Case {
        long long mib;
        int ratio;
        const char* advice;  // the log file size to set, when the ratio is off
        int code;
    };
    const Case cases[] = {
        {16, 25, "", 0}, {20, 20, "", 0}, {21, 19, "5.2MiB", 1}, {13, 30, "", 0}, {12, 33, "3.0MiB", 1},
    };
    for (const auto& c : cases) {
        admin.set_global("innodb_buffer_pool_size", std::to_string(c.mib * 1048576));
        auto r = fx::check("sqldb-pagecache-capacity");
        EXPECT_EQ(r.out, expected(data, c.mib, c.ratio, c.advice)) << c.mib << " MiB";
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, "");
    }

    // Data that does not fit the smallest pool.
    fx::Scratch scratch(admin, "qmp_capacity");
    admin.exec("create table qmp_capacity.t (i int primary key, s varchar(1000)) engine=innodb");
    admin.exec("insert into qmp_capacity.t select seq, repeat('x', 1000) from qmp_capacity.seq_1_to_8000");
    admin.commit();
    admin.exec("analyze table qmp_capacity.t");
    const long long more = admin.exec(DATA)[0]["n"].get<long long>();
    admin.set_global("innodb_buffer_pool_size", "6291456");
    ASSERT_GE(more, 6291456);
    auto r = fx::check("sqldb-pagecache-capacity");
    EXPECT_EQ(r.out, expected(more, 6, 66, "1.5MiB"));
    EXPECT_EQ(r.code, 1);
}

}  // namespace
