/*
 * Runs the GitLab readiness plugin on recorded answers and against a local HTTP server, and
 * compares the full output, table included. The canned cases fix how services, messages and errors
 * are judged. The server cases show how a 503 is read from its body and which query the plugin
 * really sends. Both kinds share one expected text for a failing database, with the URL exchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "devforge-ready";

// The value for --test: the fixture as output, an empty error text and the return code 0.
std::string canned(const char* name) { return harness::fixture(PLUGIN, name) + ",,0"; }

// Columns are filled up with blanks, which is why the rows end in them; only the last row loses
// them, as the metric follows directly. The bars of the table appear as "!", because a "|" begins
// the perfdata.
constexpr const char* DB_FAILING =
    "There are issues with db_check. Run `curl http://localhost/-/readiness?all=1` for full results.\n\n"
    "Service ! Message                                                      \n"
    "--------+--------------------------------------------------------------\n"
    "cache   ! Running                                                      \n"
    "db      ! [CRITICAL] PG::ConnectionBad: could not connect to server... \n"
    "gitaly  ! Running|'devforge-ready'=2;;;0;3\n";

TEST(DevforgeReady, CannedAnswers) {
    harness::TempDir dir;
    // Files written with dir.write bear different names, since all of them have to exist before
    // the loop starts. In the URL cases the value of the token is masked in the output, while the
    // joined all=1 stays readable.
    const harness::Case cases[] = {
        {"every service ok, in the fixed order, unknown ones left out",
         {"--test", canned("all-ok.json")},
         "Everything is ok.\n\n"
         "Service ! Message \n"
         "--------+---------\n"
         "cache   ! Running \n"
         "db      ! Running \n"
         "gitaly  ! Running \n"
         "master  ! Running|'devforge-ready'=0;;;0;3\n",
         0},
        {"failing service with --severity crit", {"--test", canned("db-failing.json"), "--severity", "crit"},
         DB_FAILING, 2},
        {"a failed probe whose failing service is not among those read; the URL masked",
         {"--test", dir.write("s.json", R"({"status": "failed", "cache_check": [{"status": "ok"}]})") + ",,0",
          "--url", "http://git/-/readiness?token=abc"},
         "There are issues with status failed. Run `curl http://git/-/readiness?token********&all=1` for full "
         "results.\n\n"
         "Service ! Message \n"
         "--------+---------\n"
         "cache   ! Running|'devforge-ready'=1;;;0;3\n",
         1},
        {"message alone",
         {"--test", dir.write("m.json", R"({"status": "failed", "message": "Database is not ready"})") + ",,0"},
         "Database is not ready|'devforge-ready'=1;;;0;3\n", 1},
        {"error",
         {"--test", dir.write("e.json", R"({"error": "IP not allowed"})") + ",,0", "--severity", "crit"},
         "IP not allowed|'devforge-ready'=2;;;0;3\n", 2},
        {"neither",
         {"--test", dir.write("n.json", R"({"hello": 1})") + ",,0", "--url", "http://git/-/readiness?token=abc"},
         "Unknown error fetching URL http://git/-/readiness?token********&all=1|'devforge-ready'=3;;;0;3\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// Neither text can be judged: one is no JSON, the other has a cache_check without a first record.
// The status "ok" in the second must not make it pass.
TEST(DevforgeReady, BrokenAnswersEndUnknown) {
    harness::TempDir dir;
    for (const char* text : {"<html>no json</html>", R"({"status": "ok", "cache_check": []})"}) {
        // The file name is used again, which works because each run is over before the next text
        // is written.
        const auto r = harness::run_plugin(PLUGIN, {"--test", dir.write("a.json", text) + ",,0"});
        EXPECT_EQ(r.code, 3) << text << ": " << r.out;
    }
}

// GitLab answers a failed probe with 503 and the services in the body. A 503
// is a failed probe whatever its body says: a body that names no failure
// ends with the HTTP error.
TEST(DevforgeReady, FailedProbeIsJudgedFromItsBody) {
    // The database message is longer than the 46 characters the plugin keeps, so the cut is tested
    // together with the failure.
    const std::string failing = R"({"status": "failed", "cache_check": [{"status": "ok"}],
        "db_check": [{"status": "failed", "message": "PG::ConnectionBad: could not connect to server: Connection refused"}],
        "gitaly_check": [{"status": "ok"}]})";
    auto route = [](const char* path, long status, const std::string& body) {
        return nlohmann::ordered_json{{"request", {{"path", path}}},
                                      {"answer", {{"status", status}, {"body", body}}}};
    };
    // The first route asks for the query all=1, though the case passes the URL without it. The
    // plugin thus gets the failing body only if it adds the parameter itself.
    harness::HttpServer server({.extra = nlohmann::ordered_json::array({
                                    {{"request", {{"path", "/-/readiness"}, {"query", {{"all", "1"}}}}},
                                     {"answer", {{"status", 503}, {"body", failing}}}},
                                    route("/healthy", 503,
                                          R"({"status":"ok","cache_check":[{"status":"ok"}],)"
                                          R"("db_check":[{"status":"ok"}]})"),
                                    route("/unread", 503, R"({"hello": 1})"),
                                    route("/html", 503, "<html>Maintenance</html>"),
                                    route("/private", 404, "{\"error\": \"not allowed\"}"),
                                })});
    const std::string url = server.url("/-/readiness");
    std::string db_failing = DB_FAILING;
    // The shared text names the default URL, 34 characters long: 28 up to "readiness" and 6 for
    // "?all=1". It is exchanged for the server's URL, whose port changes.
    db_failing.replace(db_failing.find("http://localhost/-/readiness?all=1"), 34, url + "?all=1");
    auto http_error = [&](const char* status, const std::string& shown) {
        return "HTTP error \"" + std::string(status) + "\" while fetching " + shown + "\n";
    };
    // The failing service is judged from its body and follows --severity. The others end UNKNOWN
    // with the HTTP error and the URL as it was sent, with all=1 joined. The 404 ends that way
    // even though its body has an error key: only a 503 is read as a failed probe.
    const harness::Case cases[] = {
        {"a failing service", {"--url", url, "--severity", "crit"}, db_failing, 2},
        {"every service ok", {"--url", server.url("/healthy")},
         http_error("503 Service Unavailable", server.url("/healthy") + "?all=1"), 3},
        {"an answer of no known shape", {"--url", server.url("/unread")},
         http_error("503 Service Unavailable", server.url("/unread") + "?all=1"), 3},
        {"503 without JSON", {"--url", server.url("/html")},
         http_error("503 Service Unavailable", server.url("/html") + "?all=1"), 3},
        {"not on the allow list", {"--url", server.url("/private?all=1")},
         http_error("404 Not Found", server.url("/private?all=1")), 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// Checks the request itself, not only the output: a parameter that is already there is not added
// twice, a URL without a query gets "?", and one with a query gets "&".
TEST(DevforgeReady, QueryIsJoinedNotRepeated) {
    harness::HttpServer server({.extra = nlohmann::ordered_json::parse(
                                    R"({"request": {"path": "/-/readiness"}, "answer": {"json": {"status": "ok",
                                        "cache_check": [{"status": "ok"}]}}})")});
    for (const auto& [given, sent] : std::vector<std::pair<std::string, std::string>>{
             {"/-/readiness?all=1", "/-/readiness?all=1"},
             {"/-/readiness", "/-/readiness?all=1"},
             {"/-/readiness?token=t", "/-/readiness?token=t&all=1"},
         }) {
        const auto r = harness::run_plugin(PLUGIN, {"--url", server.url(given)});
        EXPECT_EQ(r.code, 0) << given << ": " << r.out;
        // back() is the request of the run just made, as the one server keeps the requests of all
        // three runs.
        EXPECT_EQ(server.requests().back().target, sent);
    }
}

}  // namespace
