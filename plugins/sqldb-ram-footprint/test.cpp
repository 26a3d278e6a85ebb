// sqldb-ram-footprint: the fixture's server (with the Performance Schema on)
// and canned servers, on a host of 1 GiB whose other processes hold 15 MiB
// (fixtures/host: a /proc tree in which the database server, the service
// manager, kernel threads, a process that ended, a listing with "PID" and
// command lines that are blank or begin with a blank are not counted).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/core/human.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

const char* const PLUGIN = "sqldb-ram-footprint";

// Points the plugin at the fixture tree through its environment, so the expected 1.0GiB and
// 15.0MiB do not depend on the machine that runs the tests. RealHost leaves these options out to
// read the live machine.
harness::RunOptions host() { return {.env = {{"QMP_TEST_ROOT", harness::fixture(PLUGIN, "host")}}}; }

// A server as MySQL 8 reports it: no query cache, no Aria, no InnoDB
// additional pool.
fx::Canned mysql8(const char* max_connections, const char* max_used, const char* pool) {
    // The parameters are what the cases vary. The fixed values below are repeated in
    // SERVER_BUFFERS and perfdata(), so a change here has to be made there too.
    fx::Canned c;
    // The six per-thread values add up to 65.875 MiB (128 KiB, three times 256 KiB, 1 MiB and 64
    // MiB), the factor behind each total below. tmp_table_size is larger than max_heap_table_size,
    // and the expected output counts the larger, 32 MiB.
    c.variables = {
        {"innodb_buffer_pool_size", pool},   {"innodb_log_buffer_size", "16777216"},
        {"join_buffer_size", "262144"},      {"key_buffer_size", "8388608"},
        {"max_allowed_packet", "67108864"},  {"max_connections", max_connections},
        {"max_heap_table_size", "16777216"}, {"performance_schema", "OFF"},
        {"read_buffer_size", "131072"},      {"read_rnd_buffer_size", "262144"},
        {"sort_buffer_size", "262144"},      {"thread_stack", "1048576"},
        {"tmp_table_size", "33554432"},
    };
    c.status = {{"Max_used_connections", max_used}};
    return c;
}

// The same with the Performance Schema on, reporting `memory` bytes.
fx::Canned with_performance_schema(fx::Canned c, const char* memory) {
    // The list now holds this name twice, OFF from mysql8() and ON at its end. The expected pfm
    // values rely on the later entry counting.
    c.variables.push_back({"performance_schema", "ON"});
    // One canned row answers the status statement. Its Name must be exactly this one, since the
    // plugin takes the total from that row, and Status carries the bytes as text.
    c.rows = {{"show engine performance_schema status",
               {{"Type", "performance_schema"}, {"Name", "performance_schema.memory"}, {"Status", memory}}}};
    return c;
}

// Shared by both cases of CannedServersOnAFixedHost, so it holds for a pool of 134217728 bytes: 8
// + 32 + 128 + 16 = 184 MiB. The three 0.0B lines are variables that mysql8() does not report;
// unlike key_buffer_size, their absence counts as zero.
const std::string SERVER_BUFFERS =
    "* Server Buffers: sb = 184.0MiB\n"
    "      8.0MiB key_buffer_size\n"
    "    + 32.0MiB max_tmp_table_size\n"
    "    + 128.0MiB innodb_buffer_pool_size\n"
    "    + 0.0B innodb_additional_mem_pool_size\n"
    "    + 16.0MiB innodb_log_buffer_size\n"
    "    + 0.0B query_cache_size\n"
    "    + 0.0B aria_pagecache_buffer_size\n"
    "* Per Thread Buffers: ptb = 65.9MiB\n"
    "      128.0KiB read_buffer_size\n"
    "    + 256.0KiB read_rnd_buffer_size\n"
    "    + 256.0KiB sort_buffer_size\n"
    "    + 1.0MiB thread_stack\n"
    "    + 64.0MiB max_allowed_packet\n"
    "    + 256.0KiB join_buffer_size\n";

// Builds the performance data that follows the message, from its leading bar to the final newline.
// The arguments are raw numbers in the order they are printed. mtptb covers the peak number of
// connections, not max_connections: 3 * 69074944 = 207224832. The sums for the server and
// per-thread buffers are fixed, so a case with another pool size cannot use it.
std::string perfdata(const char* max_connections, const char* max_used, const char* ppm, const char* mtptb,
                     const char* mum, const char* mpmu, const char* mump) {
    return std::string("|'sqldb_crashsafe_cache_pagecache_buffer_size'=0B;;;0; 'sqldb_pagecache_capacity'=134217728B;;;0; "
                       "'mysql_innodb_log_buffer_size'=16777216B;;;0; 'mysql_join_buffer_size'=262144B;;;0; "
                       "'mysql_key_buffer_size'=8388608B;;;0; 'mysql_max_allowed_packet'=67108864B;;;0; "
                       "'mysql_max_connections'=") +
           max_connections +
           ";;;0; 'mysql_max_heap_table_size'=16777216B;;;0; 'sqldb_custom_statement_cache_size'=0B;;;0; "
           "'mysql_read_buffer_size'=131072B;;;0; 'mysql_read_rnd_buffer_size'=262144B;;;0; "
           "'mysql_sort_buffer_size'=262144B;;;0; 'mysql_thread_stack'=1048576B;;;0; "
           "'mysql_tmp_table_size'=33554432B;;;0; 'mysql_max_used_connections'=" +
           max_used + ";;;0; 'mysql_physical_memory'=1073741824B;;;0; 'mysql_max_peak_memory'=" + ppm +
           "B;;;0; 'mysql_max_tmp_table_size'=33554432B;;;0; 'mysql_max_total_per_thread_buffers'=" + mtptb +
           "B;;;0; 'mysql_max_used_memory'=" + mum + "B;;;0; 'mysql_pct_max_physical_memory'=" + mpmu +
           "%;;;0;100 'mysql_pct_max_used_memory'=" + mump +
           "%;;;0;100 'mysql_per_thread_buffers'=69074944B;;;0; 'mysql_server_buffers'=192937984B;;;0;\n";
}

// Checks the full text, performance data and exit code of one warning and one clean run. With 151
// connections the peak is 184 + 151 * 65.875 = 10131.125 MiB, or 989.4% of 1024, and the exit code
// is 1 although just 37.3% was ever used. With 4 connections and 1 MiB of Performance Schema
// memory it is 184 + 263.5 + 1 = 448.5 MiB, which fits and draws no recommendation.
TEST(SqldbRamFootprint, CannedServersOnAFixedHost) {
    fx::expect_canned(
        PLUGIN,
        {
            {"151 connections cannot fit in 1 GiB", mysql8("151", "3", "134217728"),
             "37.3% - total: 1.0GiB, used: 381.6MiB. Maximum possible memory usage is 989.4% (possible peak: "
             "9.9GiB). Overall possible memory usage (9.9GiB) with other processes (15.0MiB) will exceed physical "
             "memory (1.0GiB). [WARNING]\n\nRecommendations:\n"
             "* Reduce your overall MySQL memory footprint for system stability.\n\nCalculations:\n"
             "* Memory usage according to Performance Schema: pfm = 0.0B\n" +
                 SERVER_BUFFERS +
                 "* Max Total per Thread Buffers: mtptb = ptb * max_used_conns = 65.9MiB * 3 = 197.6MiB\n"
                 "* Total per Thread Buffers: tptb = ptb * max_conns = 65.9MiB * 151 = 9.7GiB\n"
                 "* Max Used Memory: mum = sb + mtptb + pfm = 184.0MiB + 197.6MiB + 0.0B = 381.6MiB\n"
                 "* Possible Peak Memory: ppm = sb + tptb + pfm = 184.0MiB + 9.7GiB + 0.0B = 9.9GiB\n"
                 "* Other Process Memory: 15.0MiB\n"
                 "* Physical Memory: pm = 1.0GiB\n"
                 "* Max Used Memory %: mump = mum / pm * 100 = 381.6MiB / 1.0GiB * 100 = 37.3%\n"
                 "* Max Possible Memory Usage %: mpmu = ppm / pm * 100 = 9.9GiB / 1.0GiB * 100 = 989.4%" +
                 perfdata("151", "3", "10623254528", "207224832", "400162816", "989.4", "37.3"),
             1},
            {"4 connections fit, with the Performance Schema's memory",
             with_performance_schema(mysql8("4", "2", "134217728"), "1048576"),
             "30.9% - total: 1.0GiB, used: 316.8MiB. Maximum possible memory usage is 43.8% (possible peak: "
             "448.5MiB). \n\nCalculations:\n"
             "* Memory usage according to Performance Schema: pfm = 1.0MiB\n" +
                 SERVER_BUFFERS +
                 "* Max Total per Thread Buffers: mtptb = ptb * max_used_conns = 65.9MiB * 2 = 131.8MiB\n"
                 "* Total per Thread Buffers: tptb = ptb * max_conns = 65.9MiB * 4 = 263.5MiB\n"
                 "* Max Used Memory: mum = sb + mtptb + pfm = 184.0MiB + 131.8MiB + 1.0MiB = 316.8MiB\n"
                 "* Possible Peak Memory: ppm = sb + tptb + pfm = 184.0MiB + 263.5MiB + 1.0MiB = 448.5MiB\n"
                 "* Other Process Memory: 15.0MiB\n"
                 "* Physical Memory: pm = 1.0GiB\n"
                 "* Max Used Memory %: mump = mum / pm * 100 = 316.8MiB / 1.0GiB * 100 = 30.9%\n"
                 "* Max Possible Memory Usage %: mpmu = ppm / pm * 100 = 448.5MiB / 1.0GiB * 100 = 43.8%" +
                 perfdata("4", "2", "470286336", "138149888", "332136448", "43.8", "30.9"),
             0},
        },
        host());
}

// The first line of a run's output.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

// Places servers on both sides of the limits. With 4 connections allowed and 2 used, the buffers
// give 184 + 263.5 = 447.5 MiB at peak for the 128 MiB pool, and the Performance Schema's memory
// fills up the rest to the wanted total. For example, 562 * 1048576 + 524288 bytes are 562.5 MiB,
// which makes 1010 MiB.
TEST(SqldbRamFootprint, WhereEachRuleStarts) {
    // advice tells whether the recommendation is expected and code is the exit code. They are
    // separate because advice can come with exit code 0, as when the total exactly equals the
    // host's memory.
    struct Case {
        const char* name;
        fx::Canned canned;
        std::string first_line;
        bool advice;
        int code;
    };
    // The sum with the other processes must exceed the host's memory to warn: 1010 + 15 = 1025 MiB
    // does, 1009 + 15 = 1024 MiB does not. The last case peaks at 972.5 MiB, which is 94.97% and
    // prints as 95.0%.
    const std::vector<Case> cases = {
        // mum = 1211.75 MiB of 1024: the used share alone warns.
        {"used memory above the host's", mysql8("4", "2", "1073741824"),
         "118.3% - total: 1.0GiB, used: 1.2GiB [WARNING]. Maximum possible memory usage is 131.2% (possible peak: "
         "1.3GiB). Overall possible memory usage (1.3GiB) with other processes (15.0MiB) will exceed physical "
         "memory (1.0GiB). [WARNING]",
         true, 1},
        // ppm = 1010 MiB fits in the host, but not with the other processes'
        // 15 MiB.
        {"the other processes tip it over",
         with_performance_schema(mysql8("4", "2", "134217728"), std::to_string(562 * 1048576 + 524288).c_str()),
         "85.8% - total: 1.0GiB, used: 878.2MiB. Maximum possible memory usage is 98.6% (possible peak: "
         "1010.0MiB). Overall possible memory usage (1010.0MiB) with other processes (15.0MiB) will exceed "
         "physical memory (1.0GiB). [WARNING]",
         true, 1},
        // ppm = 1009 MiB and 15 MiB make exactly the host's 1024 MiB.
        {"exactly the host's memory",
         with_performance_schema(mysql8("4", "2", "134217728"), std::to_string(561 * 1048576 + 524288).c_str()),
         "85.7% - total: 1.0GiB, used: 877.2MiB. Maximum possible memory usage is 98.5% (possible peak: "
         "1009.0MiB). ",
         true, 0},
        // ppm at 95.0 % of the host draws no advice.
        {"95 % is no advice",
         with_performance_schema(mysql8("4", "2", "134217728"), std::to_string(525 * 1048576).c_str()),
         "82.1% - total: 1.0GiB, used: 840.8MiB. Maximum possible memory usage is 95.0% (possible peak: "
         "972.5MiB). ",
         false, 0},
    };
    for (const auto& c : cases) {
        auto r = fx::check_canned(PLUGIN, c.canned, {}, host());
        // The first line carries the shares and the warnings; the calculations below it are
        // compared in full by CannedServersOnAFixedHost.
        EXPECT_EQ(first_line(r.out), c.first_line) << c.name;
        // The searched text runs from one heading to the next, so it is found when this
        // recommendation stands alone between them. The comparison yields a bool to match against
        // advice.
        EXPECT_EQ(r.out.find("\n\nRecommendations:\n* Reduce your overall MySQL memory footprint for system "
                             "stability.\n\nCalculations:\n") != std::string::npos,
                  c.advice)
            << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
    }
}

// Both failures must end with exit code 3 and name their cause, rather than judge the host with a
// number that is missing.
TEST(SqldbRamFootprint, Failures) {
    auto no_key_buffer = mysql8("4", "2", "134217728");
    // Without this variable the server buffers cannot be summed, so the run has to stop instead of
    // counting it as zero.
    std::erase_if(no_key_buffer.variables, [](const auto& v) { return v.first == "key_buffer_size"; });
    auto r = fx::check_canned(PLUGIN, no_key_buffer, {}, host());
    EXPECT_EQ(r.out, "std::runtime_error: the server did not report \"key_buffer_size\"\n");
    EXPECT_EQ(r.code, 3);

    // The schema is on, but the server refuses its status statement.
    auto refused = mysql8("4", "2", "134217728");
    // No canned rows are set for the status statement, which is what makes it fail.
    refused.variables.push_back({"performance_schema", "ON"});
    r = fx::check_canned(PLUGIN, refused, {}, host());
    // Compares the start alone, because the rest is the server's own error text.
    EXPECT_TRUE(r.out.starts_with("Query failed: show engine performance_schema status;, Error: ")) << r.out;
    EXPECT_EQ(r.code, 3);
}

// The Performance Schema's total from a server's own status rows.
long long performance_schema_memory(fx::Admin& admin) {
    // Compares the whole name, since other rows also end in "memory". Without a match the result
    // is -1, which the caller's lower bound turns into a test failure.
    for (const auto& row : admin.exec("show engine performance_schema status"))
        if (row.at("Name") == "performance_schema.memory") return std::stoll(row.at("Status").get<std::string>());
    return -1;
}

// Large per-thread buffers times max_connections outgrow the 1 GiB host
// (while the two connections of the peak still fit); the
// Performance Schema's memory is its total, not the first of its "memory"
// rows (the size of one table row).
TEST(SqldbRamFootprint, RealServerOutgrowsTheHost) {
    fx::Admin admin;
    // Declared after admin, so it is destroyed first, while the connection it was built on still
    // exists.
    fx::GlobalSettings settings(admin);
    // 64 MiB of sort buffer bring the listed per-thread buffers to 80.625 MiB before the thread
    // stack. Times 20 connections that is over 1612 MiB, well past the host's 1024 MiB.
    settings.set("sort_buffer_size", "67108864");
    const long long before = performance_schema_memory(admin);
    // The bound of 1 MiB tells the total from the size of a single row and also catches the -1 for
    // a missing row.
    ASSERT_GT(before, 1048576);
    // The peak number of connections starts again from this session's.
    admin.exec("flush status");
    auto r = harness::run_plugin(PLUGIN, {"--defaults-file", fx::file("client.cnf")}, host());
    // The total can change while the plugin runs, so it is read on both sides of the run.
    const long long after = performance_schema_memory(admin);
    // Cuts off the performance data and leaves placeholders for values that vary by server or run.
    // The fixed server buffers add up as 1 + 16 + 16 + 2 + 1 + 1 = 37 MiB.
    EXPECT_PRED2(fx::like, r.out.substr(0, r.out.find('|')),
                 "{}% - total: 1.0GiB, used: {}. Maximum possible memory usage is {}% (possible peak: {}). "
                 "Overall possible memory usage ({}) with other processes (15.0MiB) will exceed physical memory "
                 "(1.0GiB). [WARNING]\n\nRecommendations:\n"
                 "* Reduce your overall MySQL memory footprint for system stability.\n\nCalculations:\n"
                 "* Memory usage according to Performance Schema: pfm = {}\n"
                 "* Server Buffers: sb = 37.0MiB\n"
                 "      1.0MiB key_buffer_size\n"
                 "    + 16.0MiB max_tmp_table_size\n"
                 "    + 16.0MiB innodb_buffer_pool_size\n"
                 "    + 0.0B innodb_additional_mem_pool_size\n"
                 "    + 2.0MiB innodb_log_buffer_size\n"
                 "    + 1.0MiB query_cache_size\n"
                 "    + 1.0MiB aria_pagecache_buffer_size\n"
                 "* Per Thread Buffers: ptb = {}\n"
                 "      128.0KiB read_buffer_size\n"
                 "    + 256.0KiB read_rnd_buffer_size\n"
                 "    + 64.0MiB sort_buffer_size\n"
                 "    + {} thread_stack\n"
                 "    + 16.0MiB max_allowed_packet\n"
                 "    + 256.0KiB join_buffer_size\n"
                 "* Max Total per Thread Buffers: mtptb = ptb * max_used_conns = {} * {} = {}\n"
                 "* Total per Thread Buffers: tptb = ptb * max_conns = {} * 20 = {}\n"
                 "* Max Used Memory: mum = sb + mtptb + pfm = 37.0MiB + {} + {} = {}\n"
                 "* Possible Peak Memory: ppm = sb + tptb + pfm = 37.0MiB + {} + {} = {}\n"
                 "* Other Process Memory: 15.0MiB\n"
                 "* Physical Memory: pm = 1.0GiB\n"
                 "* Max Used Memory %: mump = mum / pm * 100 = {} / 1.0GiB * 100 = {}%\n"
                 "* Max Possible Memory Usage %: mpmu = ppm / pm * 100 = {} / 1.0GiB * 100 = {}%");
    const auto pfm = [](long long bytes) {
        return "* Memory usage according to Performance Schema: pfm = " + lib::human::bytes2human(double(bytes)) +
               "\n";
    };
    // The pattern accepts any pfm value, so this ties it to the server's own total. Either reading
    // may match, after the same rounding the plugin prints.
    EXPECT_TRUE(r.out.find(pfm(before)) != std::string::npos || r.out.find(pfm(after)) != std::string::npos)
        << r.out;
    EXPECT_EQ(r.code, 1);
}

// On the live host: the physical memory is the page size times the pages.
TEST(SqldbRamFootprint, RealHost) {
    auto r = fx::check(PLUGIN);
    // Both factors become double before the multiplication, so the product cannot overflow a long.
    const double pm = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
    EXPECT_NE(r.out.find("\n* Physical Memory: pm = " + lib::human::bytes2human(pm) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n* Memory usage according to Performance Schema: pfm = "), std::string::npos);
    // The shares depend on the machine, so a warning is as acceptable as an OK; just the UNKNOWN
    // exit code fails.
    EXPECT_NE(r.code, 3) << r.out;
}

}  // namespace
