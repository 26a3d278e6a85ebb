// The Axenita server is the scripted HTTP server; each test replaces the
// answers it needs from the healthy set. fixtures/ holds --test answers,
// named for their endpoint as the plugin expects.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "medpractice-metrics";
constexpr const char* MAINTENANCE = "/api/login/maintenance-state-active";
constexpr const char* READMODEL = "/api/admin/readmodel/state";
constexpr const char* SESSIONS = "/api/admin/user-info/number-of-current-sessions";
constexpr const char* BUILD = "/api/build-info";

json success(json data) { return {{"json", {{"state", "SUCCESS"}, {"data", std::move(data)}}}}; }

std::map<std::string, json> healthy() {
    return {{MAINTENANCE, success(false)},
            {READMODEL, success({{"readModelState", "done"},
                                 {"message", "All read models ready"},
                                 {"currentInitRmStep", 12},
                                 {"totalInitRmSteps", 12},
                                 {"totalDurationInitRm", 5321}})},
            {SESSIONS, {{"json", {{"state", "success"}, {"data", {{"loggedInUsers", 7}, {"currentActiveSessions", 9}}}}}}},
            {BUILD, success({{"version", "release-3.14.2-1234"}, {"timestamp", "2024-03-01T08:15:00Z"}})}};
}

struct Axenita {
    explicit Axenita(std::map<std::string, json> changed = {}) {
        auto answers = healthy();
        for (auto& [path, answer] : changed) answers[path] = std::move(answer);
        for (const auto& [path, answer] : answers)
            server.add({{"request", {{"method", "GET"}, {"path", "/achilles/ar" + path}}}, {"answer", answer}});
    }
    [[nodiscard]] std::string base() const { return server.url("/achilles/ar"); }
    harness::HttpServer server;
};

const std::string READ_PERF = "'currentInitRmStep'=12;;;0; 'totalInitRmSteps'=12;;;0; 'totalDurationInitRm'=5321;;;0;";
const std::string PARTS =
    "ReadModel: All read models ready, 7 users logged in, 9 active sessions, release-3.14.2-1234 "
    "(timestamp 2024-03-01T08:15:00Z)";
const std::string REST_PERF =
    READ_PERF + " 'loggedInUsers'=7;;;0; 'currentActiveSessions'=9;;;0; 'axenita-version'=3142;;;0;\n";

TEST(MedpracticeMetrics, Endpoints) {
    struct Case {
        std::map<std::string, json> changed;
        const char* name;
        std::string out;  // "<base>" stands for the base URL
        int code;
    };
    const Case cases[] = {
        {{}, "all fine", PARTS + "|'maintenance'=0;;;0;1 " + REST_PERF, 0},
        {{{MAINTENANCE, success(true)}},
         "maintenance",
         "Axenita/Achilles is in maintenance mode [WARNING], " + PARTS + "|'maintenance'=1;;;0;1 " + REST_PERF, 1},
        {{{MAINTENANCE, success("since 10:00")}},
         "maintenance as text",
         "Axenita/Achilles is in maintenance mode [WARNING], " + PARTS + "|'maintenance'=1;;;0;1 " + REST_PERF, 1},
        {{{READMODEL, success({{"readModelState", "INIT_RUNNING"}})}},
         "read model initialising",
         "<base>/api/admin/readmodel/state, data.readModelState: INIT_RUNNING[WARNING]|'maintenance'=0;;;0;1\n", 1},
        {{{MAINTENANCE, {{"json", {{"state", "ERROR"}, {"data", false}}}}}},
         "maintenance call failed",
         "<base>/api/login/maintenance-state-active, state: ERROR[WARNING]\n", 1},
        {{{SESSIONS, {{"json", {{"state", "FAILURE"}}}}}},
         "sessions call failed",
         "<base>/api/admin/user-info/number-of-current-sessions, state: FAILURE[WARNING]|'maintenance'=0;;;0;1 " +
             READ_PERF + "\n",
         1},
        {{{BUILD, success({{"version", "3.14.2"}, {"timestamp", 1709280900}})}},
         "version without build",
         "ReadModel: All read models ready, 7 users logged in, 9 active sessions, 3.14.2 (timestamp 1709280900)"
         "|'maintenance'=0;;;0;1 " + READ_PERF + " 'loggedInUsers'=7;;;0; 'currentActiveSessions'=9;;;0; "
         "'axenita-version'=U;;;0;\n",
         0},
        {{{BUILD, {{"status", 500}}}},
         "HTTP error",
         "HTTP error \"500 Internal Server Error\" while fetching <base>/api/build-info\n", 3},
        {{{READMODEL, success({{"readModelState", "DONE"}})}},
         "member missing",
         "lib::jsonpath::Missing: missing \"data.message\" in the answer\n", 3},
        {{{SESSIONS, {{"json", {{"data", {}}}}}}}, "state missing",
         "lib::jsonpath::Missing: missing \"state\" in the answer\n", 3},
    };
    for (const auto& c : cases) {
        Axenita axenita(c.changed);
        std::string out = c.out;
        if (const auto at = out.find("<base>"); at != std::string::npos) out.replace(at, 6, axenita.base());
        harness::check_case(PLUGIN, {c.name, {"--url", axenita.base()}, out, c.code});
        if (c.code != 3) {
            EXPECT_EQ(axenita.server.requests().size(), 4u) << c.name;
        }
    }
}

TEST(MedpracticeMetrics, CannedAnswerOfOneEndpoint) {
    const harness::Case cases[] = {
        {"maintenance", harness::canned(PLUGIN, "maintenance-active.json"),
         "Axenita/Achilles is in maintenance mode [WARNING]|'maintenance'=1;;;0;1\n", 1},
        {"read model", harness::canned(PLUGIN, "readmodel-initialising.json", {"--always-ok"}),
         "http://localhost:10000/achilles/ar/api/admin/readmodel/state, data.readModelState: "
         "INIT_RUNNING[WARNING] (always ok)\n",
         0},
        {"no maintenance", harness::canned(PLUGIN, "maintenance-inactive.json"),
         "Axenita/Achilles is not in maintenance mode|'maintenance'=0;;;0;1\n", 0},
        {"build", harness::canned(PLUGIN, "buildinfo.json"),
         "release-3.14.2-1234 (timestamp 2024-03-01T08:15:00Z)|'axenita-version'=3142;;;0;\n", 0},
        {"sessions", harness::canned(PLUGIN, "userinfo.json"),
         "1 users logged in, 0 active sessions|'loggedInUsers'=1;;;0; 'currentActiveSessions'=0;;;0;\n", 0},
        {"no JSON", harness::canned(PLUGIN, "userinfo-truncated.json"),
         "ValueError: No JSON object could be decoded\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

}  // namespace
