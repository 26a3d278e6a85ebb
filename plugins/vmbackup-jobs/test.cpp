/*
 * Runs the plugin as a whole and checks its output and exit code, first on canned records, then
 * against a scripted HTTP server. Both ways start from the same fixture, reports.json, which ends
 * in a warning for one repository at 85 %; cases differ from it by a few changed fields, arguments
 * or routes. So exit code 1 is the normal result here, and 0, 2 or 3 shows the effect of a change.
 * The server tests also look at the recorded requests, because the order of calls and the logout
 * can't be seen in the output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "vmbackup-jobs";
// The password holds a colon, so the Basic credentials "monitor:s3cret:pw" show that only the
// first colon separates name and password.
const std::vector<std::string> LOGIN = {"--username", "monitor", "--password", "s3cret:pw"};

// Parsed anew on each call, so a test may change its copy without touching the next one.
json reports() { return json::parse(harness::read_file(harness::fixture(PLUGIN, "reports.json"))); }

// `args` is taken by value: the caller's list, often the shared LOGIN, stays unchanged, and calls
// can be nested.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// All counts 0, the longest jobs below a day, one repository at 85 %: the
// message opens with that repository alone, then the table of every figure.
TEST(VmbackupJobs, CannedReportsRepositoryWarning) {
    harness::check_case(PLUGIN, {"85 % used", harness::canned(PLUGIN, "reports.json", LOGIN),
                                 harness::read_file(harness::fixture(PLUGIN, "reports.expected")), 1});
}

// Each finding opens the summary before the repository parts, marks its
// table row, and raises the state; limits are exceeded only when passed.
TEST(VmbackupJobs, Findings) {
    struct Row {
        const char* name;
        // Fields to overwrite in the fixture before the run; an empty list keeps it as it is.
        std::vector<std::pair<std::string, json>> set;  // "report/field" = value
        std::vector<std::string> args;
        std::string summary;  // the first line of the output
        // The start of a table line. It is matched as a prefix, so a mark following it would not
        // be noticed; the summary and the code cover that.
        std::string table_row;
        int code;
    };
    // The repository's part of the summary in the unchanged fixture: 8.5 of 10 TiB is 85.0 %,
    // between the default limits of 80 and 90. Rows that expect it alone must therefore end with
    // code 1, not 0.
    const std::string repo = "\"Main Repo\" 85.0% [WARNING] used - total: 10.0TiB, used: 8.5TiB, free: 1.5TiB";
    const std::vector<Row> rows = {
        {"one failed job run", {{"job_statistics/FailedJobRuns", 1}}, {},
         "1 Job failed [CRITICAL], " + repo, "FailedJobRuns               ! 1 [CRITICAL]", 2},
        {"failed VMs above their limit", {{"overview/FailedVmLastestStates", 3}}, {"--failed-vm-lastest-states", "2"},
         "3 VMs failed [CRITICAL], " + repo, "FailedVmLastestStates       ! 3 [CRITICAL]", 2},
        {"failed VMs at their limit", {{"overview/FailedVmLastestStates", 2}}, {"--failed-vm-lastest-states", "2"},
         repo, "FailedVmLastestStates       ! 2", 1},
        {"backup job of exactly a day", {{"job_statistics/MaxBackupJobDuration", 86400}}, {}, repo,
         "MaxBackupJobDuration        ! 1D", 1},
        {"backup job above a day", {{"job_statistics/MaxBackupJobDuration", 86401}}, {},
         "\"Nightly VMs\" ran for 1D 1s [WARNING], " + repo, "MaxBackupJobDuration        ! 1D 1s [WARNING]", 1},
        {"replica job above its limit", {{"job_statistics/MaxReplicaJobDuration", 620}},
         {"--max-replica-job-duration", "600"}, "DR copy ran for 10m 20s [WARNING], " + repo,
         "MaxReplicaJobDuration       ! 10m 20s [WARNING]", 1},
        {"job runs with warnings", {{"job_statistics/WarningsJobRuns", 2}}, {},
         "2 Jobs with warnings [WARNING], " + repo, "WarningsJobRuns             ! 2 [WARNING]", 1},
        {"one VM with warnings", {{"overview/WarningVmLastestStates", 1}}, {},
         "1 VM with warnings [WARNING], " + repo, "WarningVmLastestStates      ! 1 [WARNING]", 1},
        {"repository exactly at warning", {}, {"--warning", "85"}, repo, "RunningJobs                 ! 1", 1},
        {"repository at critical", {}, {"--critical", "85"},
         "\"Main Repo\" 85.0% [CRITICAL] used - total: 10.0TiB, used: 8.5TiB, free: 1.5TiB",
         "RunningJobs                 ! 1", 2},
        {"repository below warning", {}, {"--warning", "86"},
         "\"Main Repo\" 85.0% used - total: 10.0TiB, used: 8.5TiB, free: 1.5TiB", "RunningJobs                 ! 1", 0},
        {"no repository and nothing found", {{"repository/Periods", json::array()}}, {},
         "Key                         ! Value       ", "RunningJobs                 ! 1", 0},
        {"repository without capacity",
         {{"repository/Periods", json::parse(R"([{"Name": "Gone", "Capacity": 0, "FreeSpace": 0, "BackupSize": 0}])")}},
         {}, "\"Gone\" n/a [UNKNOWN] used - total: 0.0B, used: 0.0B, free: 0.0B", "RunningJobs                 ! 1", 3},
        {"always ok", {{"job_statistics/FailedJobRuns", 4}}, {"--always-ok"},
         "4 Jobs failed [CRITICAL], " + repo, "FailedJobRuns               ! 4 [CRITICAL]", 0},
    };
    harness::TempDir dir;
    for (const auto& row : rows) {
        json record = reports();
        for (const auto& [where, value] : row.set) {
            // "job_statistics/FailedJobRuns" is split into the report and the field. The
            // assignment replaces an existing value and would silently add a misspelt one.
            const auto slash = where.find('/');
            record[where.substr(0, slash)][where.substr(slash + 1)] = value;
        }
        // The case name doubles as the file name, so names have to differ and must not contain a
        // slash.
        const std::string file = dir.write(std::string(row.name) + ".json", record.dump());
        const auto run = harness::run_plugin(PLUGIN, with(with(LOGIN, {"--test", file + ",,0"}), row.args));
        EXPECT_EQ(first_line(run.out), row.summary) << row.name;
        // The leading newline ties the match to the start of a line, so the text can't be found in
        // the middle of another row.
        EXPECT_NE(run.out.find("\n" + row.table_row), std::string::npos) << row.name << "\n" << run.out;
        EXPECT_EQ(run.code, row.code) << row.name;
        EXPECT_EQ(run.err, "") << row.name;
    }
}

// Two kinds of broken input, both ending with code 3: a record that lacks one figure, whose name
// must appear in the message, and a file that is no JSON at all.
TEST(VmbackupJobs, BrokenReportsEndUnknown) {
    harness::TempDir dir;
    json record = reports();
    record["vms_overview"].erase("RestorePoints");
    const auto missing = harness::run_plugin(
        PLUGIN, with(LOGIN, {"--test", dir.write("missing.json", record.dump()) + ",,0"}));
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.out.find("RestorePoints"), std::string::npos) << missing.out;
    const auto garbled = harness::run_plugin(PLUGIN, with(LOGIN, {"--test", dir.write("garbled", "<html>") + ",,0"}));
    EXPECT_EQ(garbled.code, 3);
    EXPECT_NE(garbled.out.find("No JSON object could be decoded"), std::string::npos) << garbled.out;
}

// The scripted Enterprise Manager: a login that hands out `session` in its
// header (none when null), the four reports for that session, and the logout.
json api(const json& session) {
    // The id in the body differs from the one in the header. The body's id names the session in
    // the logout path, the header's id authorizes the requests, and a mix-up of the two would
    // match no route.
    json login_answer = {{"json", {{"SessionId", "e1f0c7a2-11"}, {"UserName", "monitor"}}}};
    if (!session.is_null()) login_answer["headers"] = {{"X-RestSvcSessionId", session}};
    json routes = json::array();
    // The position of each route matters: 0 is the login, 1 to 4 are the reports in the order they
    // are requested, 5 is the logout. Other tests replace answers by these indexes.
    routes.push_back({{"request", {{"method", "POST"}, {"path", "/api/sessionMngr/"}, {"query", {{"v", "latest"}}}}},
                      {"auth", {{"basic", "monitor:s3cret:pw"}}},
                      {"answer", login_answer}});
    // Asked for on the reports and on the logout alike, so each of them has to carry the session
    // header.
    const json auth = {{"header", {{"X-RestSvcSessionId", "c2Vzc2lvbg=="}}}};
    const json record = reports();
    for (const char* report : {"overview", "job_statistics", "vms_overview", "repository"})
        routes.push_back({{"request", {{"method", "GET"}, {"path", std::string("/api/reports/summary/") + report}}},
                          {"auth", auth},
                          {"answer", {{"json", record[report]}}}});
    // Status 204 comes without a body, so the client must not insist on JSON for this answer.
    routes.push_back({{"request", {{"method", "DELETE"}, {"path", "/api/logonSessions/e1f0c7a2-11"}}},
                      {"auth", auth},
                      {"answer", {{"status", 204}}}});
    return routes;
}

TEST(VmbackupJobs, ReportsOfOneSessionThenLogout) {
    harness::HttpServer server({.extra = api("c2Vzc2lvbg==")});
    harness::check_case(PLUGIN, {"session", with(LOGIN, {"--url", server.url("")}),
                                 harness::read_file(harness::fixture(PLUGIN, "reports.expected")), 1});
    const auto seen = server.requests();
    // One login, four reports and one logout; the fixed indexes below rely on this count, hence
    // ASSERT.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/sessionMngr/?v=latest");
    EXPECT_EQ(seen[0].body, "");
    // An empty POST still has to state its length.
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    const std::vector<std::string> paths = {"/api/reports/summary/overview", "/api/reports/summary/job_statistics",
                                            "/api/reports/summary/vms_overview",
                                            "/api/reports/summary/repository"};
    // Shifted by one because seen[0] is the login.
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(seen[i + 1].method, "GET");
        EXPECT_EQ(seen[i + 1].target, paths[i]);
        EXPECT_EQ(seen[i + 1].header("X-RestSvcSessionId"), "c2Vzc2lvbg==");
    }
    EXPECT_EQ(seen[5].method, "DELETE");
    EXPECT_EQ(seen[5].target, "/api/logonSessions/e1f0c7a2-11");
}

TEST(VmbackupJobs, LoginFailures) {
    const std::string unauthorized = "Something went wrong, maybe user is unauthorized.\n";
    // Null leaves the header out, "" sends it empty; both must count as a failed login although
    // the server accepted the password.
    for (const json& session : {json(nullptr), json("")}) {
        harness::HttpServer server({.extra = api(session)});
        harness::check_case(PLUGIN, {"no session", with(LOGIN, {"--url", server.url("")}), unauthorized, 3});
        // Only the login was sent: without a session id neither a report nor a logout may follow.
        EXPECT_EQ(server.requests().size(), 1u) << session;
    }
    harness::HttpServer server({.extra = api("c2Vzc2lvbg==")});
    harness::check_case(PLUGIN, {"wrong password",
                                 {"--username", "monitor", "--password", "wrong", "--url", server.url("")},
                                 "HTTP error \"401 Unauthorized\" while fetching " + server.url("") +
                                     "/api/sessionMngr/?v=latest\n",
                                 3});
    // The rejected login is not repeated, and nothing is requested after it.
    EXPECT_EQ(server.requests().size(), 1u);
}

// A report that fails ends the run with the HTTP error, and the session is
// still logged out.
TEST(VmbackupJobs, FailedReportStillLogsOut) {
    json routes = api("c2Vzc2lvbg==");
    // Index 3 is vms_overview, the third report, so two reports succeed before the failure and one
    // is left over.
    routes[3]["answer"] = {{"status", 500}};
    harness::HttpServer server({.extra = routes});
    harness::check_case(PLUGIN, {"report fails", with(LOGIN, {"--url", server.url("")}),
                                 "HTTP error \"500 Internal Server Error\" while fetching " + server.url("") +
                                     "/api/reports/summary/vms_overview\n",
                                 3});
    const auto seen = server.requests();
    // Login, three reports and the logout: the repository report is no longer requested after the
    // failure.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].method, "DELETE");
}

// A logout that the server redirects to another host is not followed: the
// session id stays with its server, and the run reports as usual.
TEST(VmbackupJobs, LogoutRedirectedElsewhereCarriesNoSession) {
    // Answers any path with 204, so a redirect that was followed would succeed and leave a
    // recorded request instead of failing unnoticed.
    harness::HttpServer elsewhere({.extra = {{{"request", {{"path", "*"}}}, {"answer", {{"status", 204}}}}},
                                   .address = "127.0.0.2"});
    json routes = api("c2Vzc2lvbg==");
    // Index 5 is the logout. A 307 asks the client to repeat the same method, here DELETE, at the
    // new place.
    routes[5]["answer"] = {{"status", 307}, {"location_base", elsewhere.url("")}};
    harness::HttpServer server({.extra = routes});
    // The failed logout must leave no trace: same text and same code as a normal run.
    harness::check_case(PLUGIN, {"logout redirected", with(LOGIN, {"--url", server.url("")}),
                                 harness::read_file(harness::fixture(PLUGIN, "reports.expected")), 1});
    EXPECT_EQ(server.requests().back().method, "DELETE");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(VmbackupJobs, CertificateVerifiedUnlessInsecure) {
    harness::HttpServer server({.extra = api("c2Vzc2lvbg=="), .tls = true});
    const auto args = with(LOGIN, {"--url", server.url("")});
    // The test CA is not made known to this run, so the TLS handshake has to fail before any login
    // is sent.
    const auto untrusted = harness::run_plugin(PLUGIN, args);
    EXPECT_EQ(untrusted.code, 3);
    EXPECT_TRUE(untrusted.out.starts_with("URL error")) << untrusted.out;
    harness::RunOptions trusting;
    // Makes the test CA's certificate visible to the plugin for this run only.
    trusting.binds = {harness::TestCa::shared().trusted()};
    // Code 1 is the fixture's repository warning, which proves that the reports were read.
    EXPECT_EQ(harness::run_plugin(PLUGIN, args, trusting).code, 1);
    // Runs without the CA again, so only --insecure can account for the success.
    EXPECT_EQ(harness::run_plugin(PLUGIN, with(args, {"--insecure"})).code, 1);
}

}  // namespace
