// sqldb-laggard-statements against the fixture's server, whose counters
// keep growing during the suite: long_query_time 0 makes every statement of
// a new session slow, which pushes the slow share past its limit.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Checks the slow share twice, on a real server pushed over the limit and on canned servers with
// fixed counters. The real server's counters move between runs, so its output is matched against
// patterns with {} in place of the numbers, and this perfdata pattern belongs to the healthy first
// run. The canned part compares whole outputs and so covers the exact limits.
constexpr const char* PERF =
    "|'mysql_long_query_time'=10.000000s;;;0; 'mysql_questions'={}c;;;0; 'sqldb_laggard_statements'={}c;;;0; "
    "'mysql_pct_slow_queries'={}%;;;0;100\n";

TEST(SqldbLaggardStatements, SlowShareFromARealServer) {
    fx::Admin admin;
    auto ok = fx::check("sqldb-laggard-statements");
    EXPECT_PRED2(fx::like, ok.out, std::string("Slow queries: {}% ({} slow queries/{} questions).") + PERF);
    EXPECT_EQ(ok.code, 0);

    // Needed before the second session is opened: a session takes its long_query_time from the
    // global value when it connects, so the older admin session keeps the old one.
    fx::GlobalSettings settings(admin);
    settings.set("long_query_time", "0");
    fx::Admin slow;  // a session that takes the new long_query_time
    // Aims at more than 7 %, above the 6.0 % where the plugin warns, because the check itself adds
    // questions before it reads the counters. Whole numbers avoid a division: with 1000 questions,
    // 71 slow ones are enough, since 7100 > 7000.
    ASSERT_TRUE(fx::drive([&] { slow.exec("do 1"); },
                          [&] { return admin.status("Slow_queries") * 100 > 7 * admin.status("Questions"); },
                          200000));
    auto r = fx::check("sqldb-laggard-statements");
    EXPECT_PRED2(fx::like, r.out,
                 "Slow queries: {}% ({} slow queries/{} questions) [WARNING]. Enable the slow_query_log to "
                 "troubleshoot bad queries.|'mysql_long_query_time'=0.000000s;;;0; 'mysql_questions'={}c;;;0; "
                 "'sqldb_laggard_statements'={}c;;;0; 'mysql_pct_slow_queries'={}%;;;0;100\n");
    EXPECT_EQ(r.code, 1);
}

}  // namespace

// The limits and settings exactly, from a CannedServer.
TEST(SqldbLaggardStatements, CannedServers) {
    // Values are given as text, so a case also fixes how a setting such as 10.000000 is carried
    // into the perfdata.
    auto server = [](const char* questions, const char* slow, const char* long_query_time, const char* log) {
        fx::Canned c;
        c.variables = {{"long_query_time", long_query_time}, {"slow_query_log", log}};
        c.status = {{"Questions", questions}, {"Slow_queries", slow}};
        return c;
    };
    auto perf = [](const char* lqt, const char* q, const char* slow, const char* pct) {
        return std::string("|'mysql_long_query_time'=") + lqt + "s;;;0; 'mysql_questions'=" + q +
               "c;;;0; 'sqldb_laggard_statements'=" + slow + "c;;;0; 'mysql_pct_slow_queries'=" + pct +
               "%;;;0;100\n";
    };
    // The first two rows differ by one slow query in 1000 and sit on either side of the limit. The
    // third has the log on and 10.5 seconds, which swaps the advice about the log for the one
    // about long_query_time. In the fourth, 0 questions show up as 1. The last leaves out the
    // variables, and the run ends with code 3 instead of judging half a reading.
    fx::expect_canned(
        "sqldb-laggard-statements",
        {
            {"5.9 % is ok", server("1000", "59", "10.000000", "OFF"),
             "Slow queries: 5.9% (59.0 slow queries/1.0K questions)." + perf("10.000000", "1000", "59", "5.9"), 0},
            {"6.0 % warns", server("1000", "60", "2", "OFF"),
             "Slow queries: 6.0% (60.0 slow queries/1.0K questions) [WARNING]. Enable the slow_query_log to "
             "troubleshoot bad queries." +
                 perf("2", "1000", "60", "6.0"),
             1},
            {"log on, long_query_time too long", server("1000", "60", "10.5", "ON"),
             "Slow queries: 6.0% (60.0 slow queries/1.0K questions) [WARNING]. Set long_query_time <= 10." +
                 perf("10.5", "1000", "60", "6.0"),
             1},
            {"no questions count as one", server("0", "0", "1", ""),
             "Slow queries: 0.0% (0.0 slow queries/1.0 questions)." + perf("1", "1", "0", "0.0"), 0},
            {"setting missing", fx::Canned{.status = {{"Questions", "1"}, {"Slow_queries", "0"}}},
             "std::runtime_error: the server did not report \"long_query_time\"\n", 3},
        });
}
