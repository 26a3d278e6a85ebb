// sqldb-pagecache-capacity against the fixture's server: a 4 MiB redo log
// (one file on MariaDB 10.6 and later) against buffer pools resized by the
// test, and InnoDB data of the test's own that outgrows the smallest pool.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Selects the same tables as the plugin's own query. ifnull turns the NULL of a server without
// such tables into 0, so the result can be read as a number.
constexpr const char* DATA =
    "select ifnull(sum(data_length+index_length), 0) as n from information_schema.tables "
    "where table_schema not in ('information_schema', 'performance_schema', 'mysql') and engine = 'innodb'";

// Uses the library function the plugin uses, so both sides write a size in the same way; the
// literal sizes in the cases below check the wording independently.
std::string b2h(long long bytes) { return lib::human::bytes2human(static_cast<double>(bytes)); }

// Builds the whole output for a server with one 4 MiB redo log file. Ratio and advised size come
// from the caller as finished values, and an empty log_advice means that the ratio is accepted.
std::string expected(long long data, long long mib, int ratio, const std::string& log_advice) {
    const long long pool = mib * 1048576;
    std::string out = fmt::format("Data size: {}, innodb_buffer_pool_size: {}", b2h(data), b2h(pool));
    if (pool <= data)
        out += fmt::format(" doesn't fit [WARNING]. Set innodb_buffer_pool_size >= {}. ", b2h(data));
    out += fmt::format(
        "\nRatio innodb_log_file_size (4.0MiB) * innodb_log_files_in_group (1) vs. innodb_buffer_pool_size "
        "({}): {}% ",
        b2h(pool), ratio);
    // The text so far ends in a blank and the marker brings another, so two blanks stand before
    // [WARNING], as in the plugin. Without advice that last blank remains at the end and is
    // trimmed before the performance data is added.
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
    // Read once for the five cases, since resizing the pool does not change the size of the
    // tables.
    const long long data = admin.exec(DATA)[0]["n"].get<long long>();
    struct Case {
        long long mib;
        int ratio;
        const char* advice;  // the log file size to set, when the ratio is off
        int code;
    };
    // Traced with the 4 MiB log: 4/16 is 25 %, 4/20 exactly 20 and accepted, 4/21 is 19.05, cut to
    // 19, with 21/4 = 5.25 MiB advised. 4/13 is 30.8, cut to 30 and accepted, and 4/12 is 33 with
    // 3 MiB advised. The exit codes of 0 also require that the server's InnoDB data is smaller
    // than 13 MiB.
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
    // 8000 rows of 1000 characters are 8 MB before overhead, more than the 6291456 bytes the pool
    // is set to below.
    admin.exec("insert into qmp_capacity.t select seq, repeat('x', 1000) from qmp_capacity.seq_1_to_8000");
    admin.commit();
    // information_schema takes data_length from the table's statistics, which can lag behind a
    // large insert. Refreshing them keeps the sum read next and the one the plugin reads in step.
    admin.exec("analyze table qmp_capacity.t");
    // Read again because the new table raised the sum; the earlier figure would no longer match
    // the plugin's output.
    const long long more = admin.exec(DATA)[0]["n"].get<long long>();
    admin.set_global("innodb_buffer_pool_size", "6291456");
    // Stops here if the table turned out too small, since the exchange below is meant to show data
    // that does not fit.
    ASSERT_GE(more, 6291456);
    auto r = fx::check("sqldb-pagecache-capacity");
    // 4 MiB of 6 MiB is 66.7 %, cut to 66, and a quarter of the pool is 1.5 MiB. Both parts of the
    // judgement warn in this one answer.
    EXPECT_EQ(r.out, expected(more, 6, 66, "1.5MiB"));
    EXPECT_EQ(r.code, 1);
}

}  // namespace

// Servers with two redo log files, a pool too small for the data, and the
// limits of the ratio, from a CannedServer.
TEST(SqldbPagecacheCapacity, CannedServers) {
    // data is JSON so that a case can pass a number or the NULL of a sum over no tables.
    auto server = [](const char* pool, const char* log, const char* files, nlohmann::ordered_json data) {
        fx::Canned c;
        c.variables = {{"innodb_buffer_pool_size", pool}, {"innodb_log_file_size", log}};
        // An empty string leaves the setting out altogether, which makes the plugin fall back to
        // one file.
        if (*files) c.variables.emplace_back("innodb_log_files_in_group", files);
        // The key is a piece of the plugin's query text, so a change of the alias there has to be
        // repeated here.
        c.rows = {{"as InnoDB", {{"InnoDB", data}}}};
        return c;
    };
    // The first case has 2 * 48 MiB of log for 128 MiB, 75 %, and is advised 128 / 2 / 4 = 16 MiB.
    // The other two mark the upper limit with a pool of 100 MiB: 30 MiB pass, 31 MiB warn and 25
    // MiB are advised. They also cover the two ways to have no data, NULL and 0.
    fx::expect_canned(
        "sqldb-pagecache-capacity",
        {
            {"example", server("134217728", "50331648", "2", 1288490189),
             "Data size: 1.2GiB, innodb_buffer_pool_size: 128.0MiB doesn't fit [WARNING]. "
             "Set innodb_buffer_pool_size >= 1.2GiB. \n"
             "Ratio innodb_log_file_size (48.0MiB) * innodb_log_files_in_group (2) vs. "
             "innodb_buffer_pool_size "
             "(128.0MiB): 75%  [WARNING] (should be 25% of innodb_buffer_pool_size). Set "
             "innodb_log_file_size to "
             "16.0MiB.|'sqldb_pagecache_capacity'=134217728B;;;0; "
             "'mysql_innodb_log_file_size'=50331648B;;;0; "
             "'mysql_innodb_log_files_in_group'=2;;;0; 'mysql_innodb_log_size_pct'=75%;;;0;100\n",
             1},
            {"no InnoDB tables, 30 %", server("104857600", "31457280", "", nullptr),
             "Data size: 0.0B, innodb_buffer_pool_size: 100.0MiB\n"
             "Ratio innodb_log_file_size (30.0MiB) * innodb_log_files_in_group (1) vs. "
             "innodb_buffer_pool_size "
             "(100.0MiB): 30%|'sqldb_pagecache_capacity'=104857600B;;;0; "
             "'mysql_innodb_log_file_size'=31457280B;;;0; "
             "'mysql_innodb_log_files_in_group'=1;;;0; 'mysql_innodb_log_size_pct'=30%;;;0;100\n",
             0},
            {"31 %", server("104857600", "32505856", "1", 0),
             "Data size: 0.0B, innodb_buffer_pool_size: 100.0MiB\n"
             "Ratio innodb_log_file_size (31.0MiB) * innodb_log_files_in_group (1) vs. "
             "innodb_buffer_pool_size "
             "(100.0MiB): 31%  [WARNING] (should be 25% of innodb_buffer_pool_size). Set "
             "innodb_log_file_size to "
             "25.0MiB.|'sqldb_pagecache_capacity'=104857600B;;;0; "
             "'mysql_innodb_log_file_size'=32505856B;;;0; "
             "'mysql_innodb_log_files_in_group'=1;;;0; 'mysql_innodb_log_size_pct'=31%;;;0;100\n",
             1},
        });
}
