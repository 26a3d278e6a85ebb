// nms-release against the scripted server standing in for the LibreNMS API;
// each route prefix is one instance.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using json = nlohmann::ordered_json;

// The complete record from which the other instances are derived by dropping or replacing fields.
// A changed version here also changes the expected message and performance data of the cases
// below.
const json CURRENT = {{"local_ver", "24.1.0-32-g1a2b3c4"},
                      {"local_sha", "1a2b3c4d"},
                      {"local_branch", "master"},
                      {"db_schema", "2024_01_09_223917_drop_ports_stack_table (283)"},
                      {"database_ver", "MariaDB 10.11.6-MariaDB-0+deb12u2"},
                      {"netsnmp_ver", "NET-SNMP 5.9.3"},
                      {"php_ver", "8.2.7"},
                      {"python_ver", "3.11.2"},
                      {"rrdtool_ver", "1.7.2"}};

// The record is taken by value, so keys are erased from a copy and CURRENT stays intact for the
// other routes.
json without(json record, std::initializer_list<const char*> keys) {
    for (const char* key : keys) record.erase(key);
    return record;
}

// Fields in more replace those of the same name and new ones are added, again on a copy. For the
// older instance this adds mysql_ver after without has removed database_ver.
json with(json record, const json& more) {
    record.update(more);
    return record;
}

// One route of the server: it answers a GET below the given prefix, and only when the request
// carries the expected token. A different token gets a 401, which FetchFailuresEndUnknown relies
// on.
json instance(const std::string& prefix, const json& answer) {
    return {{"request", {{"method", "GET"}, {"path", prefix + "/api/v0/system"}}},
            {"auth", {{"header", {{"X-Auth-Token", "s3cret"}}}}},
            {"answer", {{"json", answer}}}};
}

// The record sits in an array of one element because the plugin looks it up as system.0.
json system(const json& record) { return {{"status", "ok"}, {"system", {record}}, {"count", 1}}; }

// GoogleTest builds a new fixture for each test, so every test has its own server. Requests
// recorded or routes added in one test are not seen by another.
class NmsRelease : public ::testing::Test {
protected:
    harness::HttpServer server{{.extra = {
                                    instance("/current", system(CURRENT)),
                                    instance("/older", system(with(without(CURRENT, {"local_branch", "database_ver"}),
                                                                   {{"mysql_ver", "5.7.44"}}))),
                                    instance("/no-db-number", system(with(CURRENT, {{"database_ver", ""},
                                                                                    {"mysql_ver", "10.5.1"},
                                                                                    {"python_ver", nullptr}}))),
                                    instance("/no-rrdtool", system(without(CURRENT, {"rrdtool_ver"}))),
                                    instance("/no-system", {{"status", "ok"}, {"system", json::array()}}),
                                    instance("/error", {{"status", "error"}, {"message", "Unable to connect | DB"}}),
                                }}};

    // The prefix picks the instance, since the plugin appends its API path to the URL it is given.
    // Tests that need another token or address call harness::run_plugin themselves.
    harness::RunResult run(const std::string& prefix, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--url", server.url(prefix), "--token", "s3cret"};
        args.insert(args.end(), more.begin(), more.end());
        return harness::run_plugin("nms-release", args);
    }
};

TEST_F(NmsRelease, ReportsTheVersions) {
    // The expected numbers keep the first dot of a version and drop everything else that is not a
    // digit: 24.1.0-32-g1a2b3c4 becomes 24.10321234 and 5.7.44 becomes 5.744. A field that is null
    // still lets the run finish, as python_ver shows, while an absent one such as rrdtool_ver ends
    // it with code 3. In the last case the bar in the server's message is printed as an
    // exclamation mark, because a bar in plugin output starts the performance data.
    const harness::Case cases[] = {
        {"current", {"/current"},
         "LibreNMS 24.1.0-32-g1a2b3c4 (Git: master), DB-Schema 2024_01_09_223917_drop_ports_stack_table (283), "
         "MariaDB 10.11.6-MariaDB-0+deb12u2, Net-SNMP NET-SNMP 5.9.3, PHP 8.2.7, Python 3.11.2, RRD-Tool 1.7.2"
         "|'nms-release'=24.10321234;;;0; 'db-version'=10.1160122;;;0; 'netsnmp-version'=5.93;;;0; "
         "'webscript-eol'=8.27;;;0; 'interpreter-eol'=3.112;;;0; 'rrdtool-version'=1.72;;;0;\n",
         0},
        // A URL ending in "/" gives one "/" before the path.
        {"trailing slash", {"/current/"},
         "LibreNMS 24.1.0-32-g1a2b3c4 (Git: master), DB-Schema 2024_01_09_223917_drop_ports_stack_table (283), "
         "MariaDB 10.11.6-MariaDB-0+deb12u2, Net-SNMP NET-SNMP 5.9.3, PHP 8.2.7, Python 3.11.2, RRD-Tool 1.7.2"
         "|'nms-release'=24.10321234;;;0; 'db-version'=10.1160122;;;0; 'netsnmp-version'=5.93;;;0; "
         "'webscript-eol'=8.27;;;0; 'interpreter-eol'=3.112;;;0; 'rrdtool-version'=1.72;;;0;\n",
         0},
        {"older instance", {"/older"},
         "LibreNMS 24.1.0-32-g1a2b3c4, DB-Schema 2024_01_09_223917_drop_ports_stack_table (283), 5.7.44, "
         "Net-SNMP NET-SNMP 5.9.3, PHP 8.2.7, Python 3.11.2, RRD-Tool 1.7.2"
         "|'nms-release'=24.10321234;;;0; 'db-version'=5.744;;;0; 'netsnmp-version'=5.93;;;0; "
         "'webscript-eol'=8.27;;;0; 'interpreter-eol'=3.112;;;0; 'rrdtool-version'=1.72;;;0;\n",
         0},
        // database_ver without a number: the message shows it, the
        // performance data take mysql_ver; a version that is null is "U".
        {"no numbers", {"/no-db-number"},
         "LibreNMS 24.1.0-32-g1a2b3c4 (Git: master), DB-Schema 2024_01_09_223917_drop_ports_stack_table (283), , "
         "Net-SNMP NET-SNMP 5.9.3, PHP 8.2.7, Python None, RRD-Tool 1.7.2"
         "|'nms-release'=24.10321234;;;0; 'db-version'=10.51;;;0; 'netsnmp-version'=5.93;;;0; "
         "'webscript-eol'=8.27;;;0; 'interpreter-eol'=U;;;0; 'rrdtool-version'=1.72;;;0;\n",
         0},
        {"field missing", {"/no-rrdtool"}, "lib::jsonpath::Missing: missing \"rrdtool_ver\" in the answer\n", 3},
        {"no system", {"/no-system"}, "lib::jsonpath::Missing: missing \"system.0\" in the answer\n", 3},
        {"status not ok", {"/error"},
         "Error fetching data: \"{'status': 'error', 'message': 'Unable to connect ! DB'}\"\n", 3},
    };
    // The args of these cases hold just the route prefix, and run builds the real command line
    // from it. Every case therefore needs exactly one entry there.
    for (const auto& c : cases) harness::check_case(run(c.args[0]), c);
    // Checks what the plugin sent in all the cases above, including those that end UNKNOWN. The
    // trailing slash case is the one that could produce a double slash.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.target.find("//"), std::string::npos) << request.target;
        EXPECT_EQ(request.header("X-Auth-Token"), "s3cret");
    }
}

TEST_F(NmsRelease, FetchFailuresEndUnknown) {
    // The route exists and only the token differs, so the 401 comes from the token check.
    auto wrong_token = harness::run_plugin("nms-release", {"--url", server.url("/current"), "--token", "other"});
    EXPECT_EQ(wrong_token.out,
              "HTTP error \"401 Unauthorized\" while fetching " + server.url("/current/api/v0/system") + "\n");
    const std::string closed = "http://127.0.0.1:" + std::to_string(harness::closed_port());
    auto no_server = harness::run_plugin("nms-release", {"--url", closed, "--token", "t"});
    // Only the start of the message and the URL are compared, which leaves the wording of the
    // connection error between them open.
    EXPECT_TRUE(no_server.out.starts_with("URL error ")) << no_server.out;
    EXPECT_NE(no_server.out.find(closed + "/api/v0/system"), std::string::npos) << no_server.out;
    // Both failures must report on standard output with code 3 and leave standard error empty.
    for (const auto& r : {wrong_token, no_server}) {
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, "");
    }
}

// A server that echoes the request back cannot make the run print its token.
TEST_F(NmsRelease, EchoedTokenIsNeverPrinted) {
    // This route has no auth entry, so it accepts a token other than the one the fixture's
    // instances expect. The echoed request is not an answer with status ok, so the plugin prints
    // it as an error, which is the path where the token could show up.
    server.add({{"request", {{"path", "/echo/api/v0/system"}}}, {"answer", {{"echo", true}}}});
    const std::string token = "c0ffee-token-42";
    auto r = harness::run_plugin("nms-release", {"--url", server.url("/echo"), "--token", token});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.starts_with("Error fetching data: \"{'method': 'GET'")) << r.out;
    // The masked header proves that the echo reached the output. Without this check, the next one
    // would also pass if the header had not been printed at all.
    EXPECT_NE(r.out.find("'X-Auth-Token': '********'"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
}

}  // namespace
