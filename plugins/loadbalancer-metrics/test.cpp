/*
 * Runs the loadbalancer-metrics plugin as a whole and compares its exit code and printed text with
 * what HAProxy statistics should give. The input comes from three places: canned CSV files passed
 * with --test, pages that page() builds cell by cell, and real answers over HTTP. The last kind is
 * served by a small test server or by a HAProxy process that the RealHaproxy suite starts once and
 * shares among its tests. That suite needs its setup to finish first, since the address and the
 * credentials the tests use come from the configuration written there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <vector>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

constexpr const char* PLUGIN = "loadbalancer-metrics";

// The --test value is a comma-separated list whose first field is the file with the canned answer.
// Tests that write their own file append the same ",,0" by hand.
std::string canned(const char* name) { return harness::fixture(PLUGIN, name) + ",,0"; }

// A CSV page of one row of 62 cells, empty but for the ones given by position.
std::string page(const std::vector<std::pair<int, std::string>>& set) {
    std::vector<std::string> cells(62);
    // The index is not checked, so positions must lie in 0 to 61. If a position is given twice,
    // the later value wins.
    for (const auto& [i, v] : set) cells[i] = v;
    // Two header names are enough for a row of 62 cells: the plugin accepts the page by how this
    // line begins.
    std::string line = "# pxname,svname\n";
    // Values are joined without quoting, so a value holding a comma would shift the cells after
    // it.
    for (size_t i = 0; i < cells.size(); ++i) line += (i ? "," : "") + cells[i];
    return line + "\n";
}
// Positions of the cells the tests set.
enum { PX = 0, SV = 1, QCUR = 2, SCUR = 4, SLIM = 6, STATUS = 17, QLIMIT = 25, RATE = 33, RATE_LIM = 34 };

// The performance data of the fixture's server that fails its check; its
// check reply holds a quoted comma, which must not move the later cells.
constexpr const char* S2_PERFDATA =
    "'app_s2_act'=1;;;0; 'app_s2_bck'=0;;;0; 'app_s2_bin'=512B;;;0; 'app_s2_bout'=2048B;;;0; "
    "'app_s2_chkdown'=1c;;;0; 'app_s2_chkfail'=5c;;;0; 'app_s2_cli_abrt'=0c;;;0; 'app_s2_ctime'=3ms;;;0; "
    "'app_s2_downtime'=90;;;0; 'app_s2_dresp'=0c;;;0; 'app_s2_econ'=2c;;;0; 'app_s2_eresp'=0c;;;0; "
    "'app_s2_hanafail'=0;;;0; 'app_s2_hrsp_2xx'=7c;;;0; 'app_s2_hrsp_4xx'=0c;;;0; 'app_s2_hrsp_5xx'=0c;;;0; "
    "'app_s2_last_chk'=U;;;0; 'app_s2_lastchg'=90s;;;0; 'app_s2_lastsess'=-1s;;;0; 'app_s2_lbtot'=7c;;;0; "
    "'app_s2_qcur'=0;;;0; 'app_s2_qtime'=0ms;;;0; 'app_s2_rate'=0;;;0; 'app_s2_rtime'=5ms;;;0; "
    "'app_s2_scur'=0;;;0; 'app_s2_srv_abrt'=0c;;;0; 'app_s2_stot'=7c;;;0; 'app_s2_ttime'=9ms;;;0; "
    "'app_s2_weight'=1;;;0; 'app_s2_wredis'=0c;;;0; 'app_s2_wretr'=0c;;;0; ";

TEST(LoadbalancerMetrics, DownServerWithCommaInItsCheckReply) {
    const auto r = harness::run_plugin(PLUGIN, {"--test", canned("mixed.csv")});
    EXPECT_EQ(r.code, 1);
    // The text ends in "!|": the padding of the very last cell is gone and the performance data
    // starts right there, while earlier rows keep their padding. The BACKEND row can be checked by
    // hand: 10.0KiB plus 512B gives 10.5KiB, and 512.0KiB plus 2.0KiB gives 514.0KiB.
    const std::string table =
        "app s2: DOWN\n\n"
        "Proxy name ! Server name ! Status         ! Sessions  ! RqBytes ! RspBytes ! Rsp5xx ! Rq/s \n"
        "-----------+-------------+----------------+-----------+---------+----------+--------+------\n"
        "web        ! FRONTEND    ! OPEN           ! 3.0/1.0K  ! 20.0KiB ! 1.0MiB   ! 3.0    ! 2    \n"
        "app        ! s1          ! UP             ! 1.0       ! 10.0KiB ! 512.0KiB ! 0.0    !      \n"
        "app        ! s2          ! DOWN [WARNING] ! 0.0       ! 512.0B  ! 2.0KiB   ! 0.0    !      \n"
        "app        ! BACKEND     ! UP             ! 1.0/100.0 ! 10.5KiB ! 514.0KiB ! 0.0    !|";
    EXPECT_TRUE(r.out.starts_with(table)) << r.out;
    // Searched as one string, so the order of the items counts too, and an extra item between two
    // of them would fail the test.
    EXPECT_NE(r.out.find(S2_PERFDATA), std::string::npos) << r.out;
    // Frontend labels; empty cells give no item.
    EXPECT_NE(r.out.find("'web_FRONTEND_scur'=3;;;0; 'web_FRONTEND_slim'=1000;;;0;"), std::string::npos);
    EXPECT_EQ(r.out.find("web_FRONTEND_qcur"), std::string::npos);
    EXPECT_EQ(r.out.find("web_FRONTEND_ttime"), std::string::npos);
}

// Same page as above, with the columns that --lengthy adds. The server s2 has a lastsess of -1 in
// its performance data and so a blank LastReq, while s1 shows 5s. A rate limit of 0 is still
// printed, as in "2/0". The expected text stops after s2, so the BACKEND row is not compared here.
TEST(LoadbalancerMetrics, LengthyTable) {
    const auto r = harness::run_plugin(PLUGIN, {"--test", canned("mixed.csv"), "--lengthy"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with(
        "app s2: DOWN\n\n"
        "Proxy name ! Server name ! Status         ! Queued ! Sessions  ! RqBytes ! RspBytes ! RqLB ! Rate ! Rsp2xx ! "
        "Rsp4xx ! Rsp5xx ! Rq/s ! LastReq ! RqRspTime \n"
        "-----------+-------------+----------------+--------+-----------+---------+----------+------+------+--------+"
        "--------+--------+------+---------+-----------\n"
        "web        ! FRONTEND    ! OPEN           !        ! 3.0/1.0K  ! 20.0KiB ! 1.0MiB   !      ! 2/0  ! 1.5K   ! "
        "12.0   ! 3.0    ! 2    !         !           \n"
        "app        ! s1          ! UP             ! 0      ! 1.0       ! 10.0KiB ! 512.0KiB ! 60.0 ! 1    ! 60.0   ! "
        "0.0    ! 0.0    !      ! 5s      ! 4         \n"
        "app        ! s2          ! DOWN [WARNING] ! 0      ! 0.0       ! 512.0B  ! 2.0KiB   ! 7.0  ! 0    ! 7.0    ! "
        "0.0    ! 0.0    !      !         ! 9         \n"))
        << r.out;
}

TEST(LoadbalancerMetrics, LimitsNearlyUsedUp) {
    // Shared by the first two cases, because -w and -c change the messages and markers but not
    // these items: their warning and critical fields stay blank. The leading "|" joins directly to
    // the last "!" of the table.
    const std::string perfdata =
        "|'api_BACKEND_bin'=0B;;;0; 'api_BACKEND_bout'=0B;;;0; 'api_BACKEND_lastsess'=3700s;;;0; "
        "'api_BACKEND_qcur'=9;;;0; 'api_BACKEND_qlimit'=10;;;0; 'api_BACKEND_rate'=17;;;0; "
        "'api_BACKEND_rate_lim'=20;;;0; 'api_BACKEND_scur'=96;;;0; 'api_BACKEND_slim'=100;;;0;\n";
    // The page uses 9 of 10 queue places (90%), 96 of 100 sessions (96%) and a rate of 17 out of
    // 20 (85%). The defaults make the first and last a warning and the sessions critical, and the
    // worst one sets exit code 2. With -w 96 the sessions still warn, so reaching a threshold
    // exactly is enough, while 90% and 85% drop out. The lastsess of 3700 seconds is shown as "1h
    // 1m", the remaining 40 seconds being left out.
    const harness::Case cases[] = {
        {"defaults",
         {"--test", canned("limits.csv"), "--lengthy"},
         "api BACKEND: 9 queued connections (90.0%) [WARNING], api BACKEND: 96 sessions (96.0%) [CRITICAL], "
         "api BACKEND: 17 sessions over the last second (rate 85.0%) [WARNING]\n\n"
         "Proxy name ! Server name ! Status ! Queued         ! Sessions              ! RqBytes ! RspBytes ! RqLB ! "
         "Rate            ! Rsp2xx ! Rsp4xx ! Rsp5xx ! Rq/s ! LastReq ! RqRspTime \n"
         "-----------+-------------+--------+----------------+-----------------------+---------+----------+------+"
         "-----------------+--------+--------+--------+------+---------+-----------\n"
         "api        ! BACKEND     ! UP     ! 9/10 [WARNING] ! 96.0/100.0 [CRITICAL] ! 0.0B    ! 0.0B     !      ! "
         "17/20 [WARNING] !        !        !        !      ! 1h 1m   !" +
             perfdata,
         2},
        {"higher thresholds",
         {"--test", canned("limits.csv"), "-w", "96", "-c", "99"},
         "api BACKEND: 96 sessions (96.0%) [WARNING]\n\n"
         "Proxy name ! Server name ! Status ! Sessions             ! RqBytes ! RspBytes ! Rsp5xx ! Rq/s \n"
         "-----------+-------------+--------+----------------------+---------+----------+--------+------\n"
         "api        ! BACKEND     ! UP     ! 96.0/100.0 [WARNING] ! 0.0B    ! 0.0B     !        !" +
             perfdata,
         1},
        {"only the header", {"--test", canned("header-only.csv")}, "The statistics page lists no proxies.\n", 0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(LoadbalancerMetrics, StatusesAndUnsetLimits) {
    // A limit of 0 or an empty one is not judged, however full the use.
    struct Row {
        // Goes into the STATUS cell and, for a row that warns, is also expected word for word in
        // the first line of the output.
        const char* status;
        // Further cells by position; the names and the status are added in the loop.
        std::vector<std::pair<int, std::string>> limits;
        int code;
    };
    // The first three rows must stay OK: two have use but no usable limit, the third has limits of
    // 1 with a use of 0. The last three set no limits, so the status alone causes the warning. "UP
    // 1/3" is among them to show that a status merely beginning with UP does not count as UP.
    const Row rows[] = {
        {"OPEN", {{QCUR, "5"}, {QLIMIT, "0"}, {SCUR, "5"}, {RATE, "5"}, {RATE_LIM, "0"}}, 0},
        {"UP", {{QCUR, "5"}, {SCUR, "5"}, {SLIM, "0"}, {RATE, "5"}}, 0},
        {"no check", {{QCUR, "0"}, {QLIMIT, "1"}, {SCUR, "0"}, {SLIM, "1"}}, 0},
        {"DOWN", {}, 1},
        {"MAINT", {}, 1},
        {"UP 1/3", {}, 1},
    };
    // One directory serves all rows. Each plugin run has ended before the next page is written
    // under the same name.
    harness::TempDir dir;
    for (const auto& row : rows) {
        // A copy, since the table is const and the cells common to all rows still have to be
        // added.
        auto cells = row.limits;
        cells.insert(cells.end(), {{PX, "px"}, {SV, "sv"}, {STATUS, row.status}});
        const auto r = harness::run_plugin(PLUGIN, {"--test", dir.write("s.csv", page(cells)) + ",,0"});
        EXPECT_EQ(r.code, row.code) << row.status << ": " << r.out;
        // The blank line right after the status matters: it proves that no message about a limit
        // follows it.
        if (row.code == 1)
            EXPECT_TRUE(r.out.starts_with(std::string("px sv: ") + row.status + "\n\n")) << r.out;
        else
            EXPECT_TRUE(r.out.starts_with("Everything is ok.\n\n")) << r.out;
    }
}

TEST(LoadbalancerMetrics, MalformedInputEndsUnknown) {
    harness::TempDir dir;
    // The header is fine but the row has only five cells, too few for the positions the plugin
    // reads. Exit code 3 is UNKNOWN, so a broken page is told apart from a server in trouble.
    const auto short_row = harness::run_plugin(
        PLUGIN, {"--test", dir.write("short.csv", "# pxname,svname\nfe,FRONTEND,1,2,3\n") + ",,0"});
    EXPECT_EQ(short_row.code, 3);
    EXPECT_TRUE(short_row.out.starts_with("Malformed HAProxy status info.\n\n")) << short_row.out;

    // A cell that a limit is computed from, or that is shown in units, must be a number.
    for (const auto& cells : std::vector<std::vector<std::pair<int, std::string>>>{
             {{PX, "fe"}, {SV, "FRONTEND"}, {STATUS, "OPEN"}, {QCUR, "abc"}, {QLIMIT, "10"}},
             {{PX, "fe"}, {SV, "FRONTEND"}, {STATUS, "OPEN"}, {SCUR, "1"}, {SLIM, "lots"}},
             {{PX, "fe"}, {SV, "FRONTEND"}, {STATUS, "OPEN"}, {8, "many"}},
         }) {
        // Only the exit code is compared here, the output being printed just to help when a case
        // fails.
        const auto r = harness::run_plugin(PLUGIN, {"--test", dir.write("text.csv", page(cells)) + ",,0"});
        EXPECT_EQ(r.code, 3) << r.out;
    }

    harness::check_case(PLUGIN, {"bad url", {"--url", "localhost/stats"},
                                 "--url parameter has to start with \"http://\" or https://\".\n", 3});
}

// An answer that is not the whole statistics page must not pass for one:
// before, each of these gave "Everything is ok." (the DOWN server of the
// page cut short vanished with its row).
TEST(LoadbalancerMetrics, AnswersThatAreNoStatisticsPage) {
    // The first case ends while a quote is still open, which the CSV reader reports with its line.
    // The second gives no --url, so the message names the default address.
    const harness::Case canned_cases[] = {
        {"cut short inside a quoted cell", {"--test", canned("cut-in-quotes.csv")},
         "Malformed HAProxy status info.\n\nlib::csv::Malformed: line 4: unexpected end of data\n", 3},
        {"an empty answer", {"--test", ",,0"}, "Got an empty answer from http://localhost/server-status;csv.\n", 3},
    };
    for (const auto& c : canned_cases) harness::check_case(PLUGIN, c);

    // The plugin appends ";csv" to the address it is given, so the paths served here carry that
    // suffix while the --url values below do not.
    harness::HttpServer server{{.extra = nlohmann::ordered_json::parse(R"([
        {"request": {"path": "/empty;csv"}, "answer": {"body": " \n"}},
        {"request": {"path": "/login;csv"}, "answer": {"body": "<html><body>Please log in | here</body></html>\n"}}])")}};
    // A body of only white space counts as empty. In the HTML case the quoted line comes back
    // altered: "<" and ">" turn into "'" and "|" into "!", because a raw "|" in plugin output
    // would start the performance data.
    const harness::Case served[] = {
        {"a blank body", {"--url", server.url("/empty")},
         "Got an empty answer from " + server.url("/empty") + ";csv.\n", 3},
        {"a one-line HTML page", {"--url", server.url("/login")},
         "Malformed HAProxy status info.\n\nstd::invalid_argument: the first line is not the header "
         "\"# pxname,svname,...\": \"'html''body'Please log in ! here'/body''/html'\"\n",
         3},
    };
    for (const auto& c : served) harness::check_case(PLUGIN, c);
}

}  // namespace

namespace {

// Debian's HAProxy in the foreground with a statistics page behind Basic
// authentication and a backend of four servers: one whose HTTP check
// passes, one whose check is answered "503 Busy, come back later", one on a
// closed port and one without a check.
class RealHaproxy : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite. The two HTTP servers have to
    // exist before the configuration is written, as their ports go into it.
    static void SetUpTestSuite() {
        healthy_ = new harness::HttpServer(
            {.extra = nlohmann::ordered_json::parse(R"({"request": {"path": "/health"}, "answer": {"status": 200}})")});
        busy_ = new harness::HttpServer({.extra = nlohmann::ordered_json::parse(
                                             R"({"request": {"path": "/health"},
                                                 "answer": {"status": 503, "reason": "Busy, come back later",
                                                            "body": "busy"}})")});
        dir_ = new harness::TempDir;
        stats_port_ = harness::closed_port();
        // With "fall 1 rise 1" a single check result is enough to switch a server's state, which
        // keeps the wait in JudgesEveryRow short. The server "unchecked" shares the port of
        // "healthy" and differs only by the absent "check". The global maxconn of 100 reappears in
        // the expected rows: 100.0 as the session limit of the stats frontend and a tenth of it,
        // 10.0, for the app backend.
        const std::string conf = dir_->write(
            "haproxy.cfg",
            "global\n  maxconn 100\n"
            "defaults\n  mode http\n  timeout connect 1s\n  timeout client 5s\n  timeout server 5s\n"
            "frontend web\n  bind 127.0.0.1:" + std::to_string(harness::closed_port()) + "\n  default_backend app\n"
            "backend app\n  option httpchk GET /health\n"
            "  server healthy 127.0.0.1:" + std::to_string(healthy_->port()) + " check inter 100ms fall 1 rise 1\n"
            "  server busy 127.0.0.1:" + std::to_string(busy_->port()) + " check inter 100ms fall 1 rise 1\n"
            "  server gone 127.0.0.1:" + std::to_string(harness::closed_port()) + " check inter 100ms fall 1 rise 1\n"
            "  server unchecked 127.0.0.1:" + std::to_string(healthy_->port()) + "\n"
            "listen stats\n  bind 127.0.0.1:" + std::to_string(stats_port_) + "\n"
            "  stats enable\n  stats uri /stats\n  stats auth haproxy-stats:s3cret\n");
        // The exec replaces the shell, so the process the harness started is HAProxy itself, and
        // -db keeps it from detaching into the background.
        haproxy_ = new harness::Background({"/bin/sh", "-c", "echo started; exec /usr/sbin/haproxy -q -db -f " + conf});
        // Waits only for the statistics port. The server checks may still be undecided when the
        // first test begins.
        ASSERT_TRUE(harness::wait_listening(stats_port_)) << "HAProxy did not start";
    }
    // HAProxy goes first, ahead of its configuration directory and the servers that its checks
    // call. Deleting a null pointer does nothing, so a setup that stopped early is no problem.
    static void TearDownTestSuite() {
        delete haproxy_;
        delete dir_;
        delete busy_;
        delete healthy_;
    }
    // Usable only after the suite's setup has chosen the port; until then it is 0.
    static std::string url() { return "http://127.0.0.1:" + std::to_string(stats_port_) + "/stats"; }

    // Static because GoogleTest creates a new fixture object for each test, while these have to
    // last for the whole suite.
    static inline harness::HttpServer* healthy_ = nullptr;
    static inline harness::HttpServer* busy_ = nullptr;
    static inline harness::TempDir* dir_ = nullptr;
    static inline harness::Background* haproxy_ = nullptr;
    static inline int stats_port_ = 0;
};

TEST_F(RealHaproxy, JudgesEveryRow) {
    // The blank line closes the list, so a message about any other row would keep this from
    // matching.
    const std::string expected = "app busy: DOWN, app gone: DOWN\n\n";
    harness::RunResult r;
    // The checks run every 100 ms; wait (bounded) until each has judged its server.
    for (int tries = 0; tries < 100; ++tries) {
        // No --username is given, so this also shows that the plugin's default user is the one in
        // the "stats auth" line.
        r = harness::run_plugin(PLUGIN, {"--url", url(), "--password", "s3cret", "--lengthy"});
        if (r.out.starts_with(expected)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.code, 1) << r.out;
    // Fatal, unlike the check before it: without both servers judged, the rows below would fail
    // for that reason alone.
    ASSERT_TRUE(r.out.starts_with(expected)) << r.out;
    // Each row is compared only up to its Sessions cell. The padding is part of the text and
    // follows the widest cell of a column, here "DOWN [WARNING]" for the status.
    for (const char* row : {"app        ! healthy     ! UP             ! 0      ! 0.0       !",
                            "app        ! busy        ! DOWN [WARNING] ! 0      ! 0.0       !",
                            "app        ! gone        ! DOWN [WARNING] ! 0      ! 0.0       !",
                            "app        ! unchecked   ! no check       ! 0      ! 0.0       !",
                            "app        ! BACKEND     ! UP             ! 0      ! 0.0/10.0  !"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    // The stats frontend counts this run's session, and an earlier try's that
    // the proxy has not closed yet.
    const std::string stats = "stats      ! FRONTEND    ! OPEN           !        ! ";
    const std::size_t at = r.out.find(stats);
    // Has to stop the test: with npos, the sum in the next line would wrap round to a small, wrong
    // position.
    ASSERT_NE(at, std::string::npos) << r.out;
    // Twelve characters hold "1.0/100.0 ! " and also just fit a count of two digits, "10.0/100.0
    // !".
    const std::string sessions = r.out.substr(at + stats.size(), 12);
    EXPECT_TRUE(sessions[0] >= '1' && sessions[0] <= '9' && sessions.find(".0/100.0 !") != std::string::npos)
        << sessions << "\n" << r.out;
    // The quoted check reply keeps every later cell in place: times stay numbers.
    for (const char* item : {"'app_busy_qtime'=0ms;;;0;", "'app_busy_ctime'=0ms;;;0;", "'app_busy_rtime'=0ms;;;0;",
                             "'app_busy_ttime'=0ms;;;0;", "'app_busy_lastsess'=-1s;;;0;"})
        EXPECT_NE(r.out.find(item), std::string::npos) << item << "\n" << r.out;
}

TEST_F(RealHaproxy, RefusedLogins) {
    // All three cases expect the same text, so a missing password and a wrong one look alike to
    // the user. No waiting is needed, as the login does not depend on the state of the servers.
    const std::string refused = "HTTP error \"401 Unauthorized\" while fetching " + url() + ";csv\n";
    const harness::Case cases[] = {
        {"no password sends no credentials", {"--url", url(), "--username", "haproxy-stats"}, refused, 3},
        {"wrong password", {"--url", url(), "-p", "wrong"}, refused, 3},
        {"wrong user", {"--url", url(), "--username", "admin", "-p", "s3cret"}, refused, 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

}  // namespace
