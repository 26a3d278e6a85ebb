// sqldb-sessions against the fixture's server (which resolves client names:
// skip_name_resolve is OFF): failed logins, and a small max_connections
// nearly filled by sessions held open; canned servers for what it cannot show.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
namespace db = lib::db_mysql;

// Runs the plugin against two kinds of server: a live one pushed past its limits, and canned ones
// whose figures are chosen to the digit. The live test compares through patterns, in which {}
// stands for a figure that differs from run to run; the canned cases spell out the whole output.
// Order matters in the live test: failed logins first, then the lowered max_connections, then the
// sessions that fill it, and only then the plugin.
constexpr const char* PERF =
    "|'mysql_interactive_timeout'=28800s;;;0; 'mysql_max_connections'=10;;;0; 'mysql_wait_timeout'=28800s;;;0; "
    "'mysql_aborted_connects'={}c;;;0; 'sqldb_sessions'={}c;;;0; 'mysql_max_used_connections'={};;;0; "
    "'mysql_threads_connected'={};;;0; 'mysql_threads_running'={};;;0; "
    "'mysql_pct_connections_aborted'={}%;;;0;100 'mysql_pct_connections_used'={}%;;;0;100\n";

TEST(SqldbSessions, FailedLoginsAndAFullServer) {
    fx::Admin admin;
    // Wrong passwords are tried until more than 4 % of the connections are aborted, for example 5
    // of 120, since 500 > 480. The plugin still accepts 3.0 %, and the sessions opened further
    // down add to Connections and dilute the share, so stopping right at 3 % could lose the
    // warning again.
    ASSERT_TRUE(fx::drive([] { (void)db::connect({fx::file("wrong-password.cnf"), "client", 5}); },
                          [&] { return admin.status("Aborted_connects") * 100 > 4 * admin.status("Connections"); },
                          10000));
    fx::GlobalSettings settings(admin);
    settings.set("max_connections", "10");
    // Owns the sessions until the test ends. Being declared last of the three, it is destroyed
    // before settings and admin.
    std::vector<std::unique_ptr<fx::Admin>> held;
    // Seven sessions, admin and the plugin's own connection make 9 of 10, or 90 %, which is past
    // the 85 % that CannedServers shows as still ok.
    for (int i = 0; i < 7; ++i) held.push_back(std::make_unique<fx::Admin>());

    // The held sessions are idle, so the plugin's own query is the one running thread and can be
    // spelled out. The peak has no marker of its own.
    const std::string head =
        "{}% aborted connections ({}/{}) [WARNING]; current {}% used ({}/10, 1 thread running) [WARNING]; "
        "peak {}% used ({}/10); interactive_timeout = 8h, wait_timeout = 8h";
    // Kept apart from head because the name resolution finding, when reported, goes between the
    // two.
    const std::string advice =
        "\n\nRecommendations:\n* Reduce or eliminate unclosed connections and network issues.\n"
        "* Reduce or eliminate persistent connections to reduce connection usage (set connections > {}, "
        "wait_timeout < 28800 and/or interactive_timeout < 28800).";
    auto r = fx::check("sqldb-sessions");
    EXPECT_PRED2(fx::like, r.out,
                 head + "; Name resolution is active [WARNING]" + advice +
                     "\n* A reverse name resolution is made for each new connection and can reduce performance. "
                     "Configure your accounts with ip or subnets only, then update your configuration with "
                     "skip-name-resolve=ON." +
                     PERF);
    EXPECT_EQ(r.code, 1);
    // The option drops the name resolution finding and its recommendation and nothing else: the
    // other two warnings still give exit code 1.
    auto ignored = fx::check("sqldb-sessions", {"--ignore-name-resolution"});
    EXPECT_PRED2(fx::like, ignored.out, head + advice + PERF);
    EXPECT_EQ(ignored.code, 1);
}

}  // namespace

TEST(SqldbSessions, CannedServers) {
    // With max_connections at 100, connected reads directly as the percentage used; with 1000
    // connections, an aborted count of 30 is 3.0 %.
    auto server = [](const char* connected, const char* interactive, const char* skip, const char* aborted) {
        fx::Canned c;
        c.variables = {{"interactive_timeout", interactive},
                       {"max_connections", "100"},
                       {"skip_name_resolve", skip},
                       {"wait_timeout", "28800"}};
        // A peak of 101 out of 100 has to be shown as 100 %, not 101 %.
        c.status = {{"Aborted_connects", aborted},
                    {"Connections", "1000"},
                    {"Max_used_connections", "101"},
                    {"Max_used_connections_time", "2024-03-01 10:00:00"},
                    {"Threads_connected", connected},
                    {"Threads_running", "2"}};
        return c;
    };
    // The percentages come in as text because their form differs: a computed share has a decimal
    // ("85.0"), a capped one is the plain "100".
    auto perf = [](const char* interactive, const char* aborted, const char* connected, const char* aborted_pct,
                   const char* used) {
        return std::string("|'mysql_interactive_timeout'=") + interactive +
               "s;;;0; 'mysql_max_connections'=100;;;0; 'mysql_wait_timeout'=28800s;;;0; "
               "'mysql_aborted_connects'=" +
               aborted +
               "c;;;0; 'sqldb_sessions'=1000c;;;0; 'mysql_max_used_connections'=101;;;0; "
               "'mysql_threads_connected'=" +
               connected + ";;;0; 'mysql_threads_running'=2;;;0; 'mysql_pct_connections_aborted'=" + aborted_pct +
               "%;;;0;100 'mysql_pct_connections_used'=" + used + "%;;;0;100\n";
    };
    // The first case sits on both limits, 85 % used and 3.0 % aborted, and stays ok; the second
    // passes both. An interactive_timeout of 0 leaves the message's duration empty while the
    // perfdata says 0s. 101 of 100 is possible because the server keeps one connection beyond
    // max_connections for an administrator.
    fx::expect_canned(
        "sqldb-sessions",
        {
            {"85 % used is ok, names not resolved", server("85", "0", "ON", "30"),
             "3.0% aborted connections (30.0/1.0K); current 85.0% used (85/100, 2 threads running); peak 100% "
             "used (101/100) at 2024-03-01 10:00:00; interactive_timeout = , wait_timeout = 8h" +
                 perf("0", "30", "85", "3.0", "85.0"),
             0},
            {"the extra connection", server("101", "28800", "ON", "31"),
             "3.1% aborted connections (31.0/1.0K) [WARNING]; current 100% used (101/100, 2 threads running) "
             "[WARNING]; peak 100% used (101/100) at 2024-03-01 10:00:00; interactive_timeout = 8h, wait_timeout = "
             "8h\n\nRecommendations:\n* Reduce or eliminate unclosed connections and network issues.\n"
             "* Reduce or eliminate persistent connections to reduce connection usage (set connections > 1000, "
             "wait_timeout < 28800 and/or interactive_timeout < 28800)." +
                 perf("28800", "31", "101", "3.1", "100"),
             1},
        });
}
