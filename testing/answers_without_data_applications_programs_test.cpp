// The plugins that read an application's web API (the forum, the team chat,
// the file cloud, the analytics and business servers, the Java application
// server, the document server and the code forge's probes), each given an
// answer that lacks what it judges: a missing section or key, an empty list
// where it needs an entry, an item named on the command line that the
// answer does not hold. Every run ends on one line that names what was
// missing, and none of them is OK: a check that got nothing to judge has not
// found its service well. The answers come from the scripted server.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Case {
    const char* plugin;
    const char* answer;  // what the answer lacks, in words
    json routes;         // path ("*": every path) and what it answers
    std::vector<std::string> args;  // "<url>" in an argument stands for the server's address
    std::string line;    // the status line (without performance data); "<url>" as above
    int code;
    const char* url_setting = nullptr;  // the setting that takes the server's address instead
};

// The server's routes: each path with its answer, whatever the method.
json serve(std::vector<std::pair<std::string, json>> answers) {
    json routes = json::array();
    for (auto& [path, answer] : answers)
        routes.push_back({{"request", {{"path", path}}}, {"answer", std::move(answer)}});
    return routes;
}

json answer(json value) { return {{"json", std::move(value)}}; }

// A team chat server that logs every user in and answers the statistics
// with `statistics`.
json team_chat(json statistics) {
    return serve({{"/api/v1/login",
                   answer({{"status", "success"}, {"data", {{"authToken", "t1"}, {"userId", "u1"}}}})},
                  {"/api/v1/statistics", answer(std::move(statistics))},
                  {"/api/v1/logout", answer({{"status", "success"}})}});
}

// A business intelligence server whose activity list and statistics are
// those given.
json bi_server(json activity, json stats) {
    return serve({{"/api/session", answer({{"id", "session-1"}})},
                  {"/api/setting/site-name", {{"body", "Reports"}}},
                  {"/api/activity", answer(std::move(activity))},
                  {"/api/util/stats", answer(std::move(stats))}});
}

// A Java application server whose operation succeeded with `result`.
json jee(json result) { return serve({{"*", answer({{"outcome", "success"}, {"result", std::move(result)}})}}); }

std::string missing(const char* path) {
    return "lib::jsonpath::Missing: missing \"" + std::string(path) + "\" in the answer";
}

std::string with_url(std::string text, const std::string& url) {
    for (std::size_t at; (at = text.find("<url>")) != std::string::npos;) text.replace(at, 5, url);
    return text;
}

TEST(AnswersWithoutData, ApplicationsNeverOkAndNamed) {
    const std::vector<std::string> forum = {"--url", "<url>", "--token", "s3cret"};
    const std::vector<std::string> chat = {"--url", "<url>/api/v1", "--username", "monitor", "--password", "p"};
    const std::vector<std::string> bi = {"--url", "<url>", "--password", "p"};
    const std::vector<std::string> wildfly = {"--url", "<url>", "--username", "monitor", "--password", "p"};
    const auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const json stats = {{"version", "0.49.1"},
                        {"stats",
                         {{"user", {{"users", {{"total", 4}}}}},
                          {"database", {{"databases", {{"analyzed", 2}}}}},
                          {"question", {{"questions", {{"gui", 7}}}}},
                          {"alert", {{"alerts", 0}}},
                          {"pulse", {{"pulses", 1}}},
                          {"collection", {{"collections", 3}}},
                          {"system", {{"processors", 4}, {"max_memory", 2048}}}}}};
    const json node = {{"id", "forum.example:4567"},
                       {"process", {{"title", "/usr/bin/node"}, {"version", "v20.11.1"}}}};
    const Case cases[] = {
        {"forum-datastore", "no database section", serve({{"*", answer(json::object())}}), forum, missing("mongo"), 3},
        {"forum-eventlog", "no event list", serve({{"*", answer({{"count", 0}})}}), forum, missing("events"), 3},
        {"forum-failures", "empty daily series",
         serve({{"*", answer({{"analytics", {{"not-found", json::array()}, {"toobusy", json::array()}}}})}}), forum,
         missing("analytics.not-found.0"), 3},
        {"forum-members", "no user count", serve({{"*", answer({{"users", json::array()}})}}), forum,
         missing("userCount"), 3},
        {"forum-memcache", "no caches", serve({{"*", answer(json::object())}}), forum, missing("postCache.hits"), 3},
        {"forum-release", "no version", serve({{"*", answer({{"upgradeAvailable", false}})}}), forum,
         missing("version"), 3},
        {"forum-runtime", "empty process list", serve({{"*", answer({{"info", json::array()}})}}), forum,
         "The answer lists no NodeBB process: no entry of \"info\" has a process title ending in \"/node\".", 3},
        {"forum-runtime", "a process without its figures", serve({{"*", answer({{"info", json::array({node})}})}}),
         forum,
         "The answer lists 1 NodeBB process but no heap to judge: the memory figures are missing or the heap total "
         "is 0.",
         3},
        {"forum-teams", "no group list", serve({{"*", answer(json::object())}}), forum,
         missing("groupsExemptFromPostQueue"), 3},
        {"teamchat-metrics", "statistics without counters", team_chat({{"success", true}}), chat,
         "No counter in the statistics answer (such as \"totalUsers\" or \"totalMessages\").", 3},
        {"teamchat-release", "statistics without a version",
         team_chat({{"statistics", json::object()}, {"success", true}}), chat, missing("version"), 3},
        {"filecloud-metrics", "no data section", serve({{"*", answer({{"ocs", {{"meta", {{"status", "ok"}}}}}})}}),
         {"--url", "<url>/info", "--password", "p"}, missing("ocs.data"), 3},
        {"filecloud-hardening-rating", "a scan result without its rating",
         serve({{"/api/queue", answer({{"uuid", "u1"}})}, {"/api/result/u1", answer({{"domain", "cloud.example"}})}}),
         {"-u", "cloud.example"}, missing("rating"), 3, "QMP_HARDENING_SCAN_URL"},
        {"analytics-report", "not the metric asked for", serve({{"*", answer({{"nb_visits", 80}})}}),
         {"--url", "<url>", "--metric", "nb_downloads,1:,2:"}, "Metric \"nb_downloads\" not found in the answer.", 3},
        {"analytics-report", "no metrics", serve({{"*", answer(json::object())}}), {"--url", "<url>"},
         "The answer holds no metrics.", 3},
        {"analytics-release", "a release without its tag", serve({{"*", answer({{"name", "5.1.2"}})}}),
         {"--path", harness::fixture("analytics-release", "current")}, missing("tag_name"), 3, "QMP_GITHUB_API_URL"},
        {"bi-activity", "no statistics", bi_server(json::array({{{"topic", "card-create"}}}), json::object()), bi,
         missing("stats.user.users.total"), 3},
        {"bi-activity", "an empty activity list", bi_server(json::array(), stats), bi,
         "std::runtime_error: the activity list of the answer is empty", 3},
        {"medpractice-metrics", "every endpoint empty", serve({{"*", answer(json::object())}}), {"--url", "<url>"},
         "No endpoint of <url> answered with data.", 3},
        {"diagcoding-probe", "a login without its session",
         serve({{"*", answer({{"resultItems", json::array()}, {"totalTimeMillis", 4}})}}),
         {"--login-licence", "L1", "--login-name", "monitor", "--url", "<url>"},
         "std::runtime_error: the login answer holds no session id", 3},
        {"jee-collector", "no collectors", jee({{"name", json::object()}}), wildfly,
         "The answer names no garbage collector (\"result.name\" holds none).", 3},
        {"jee-deployments", "not the deployment asked for",
         jee(json::array({{{"address", json::array({{{"deployment", "shop.war"}}})}, {"result", "OK"}}})),
         with(wildfly, {"--deployment", "api.jar"}), "Deployment \"api.jar\" not found in the answer.", 3},
        {"jee-heap", "no heap", jee(json::object()), wildfly, missing("heap-ram-utilisation"), 3},
        {"jee-node-state", "no result", serve({{"*", answer({{"outcome", "success"}})}}), wildfly, missing("result"),
         3},
        {"jee-plain-pools", "not the datasource asked for",
         jee(json::array(
             {{{"address", json::array({{{"data-source", "AppDS"}}})}, {"result", {{"AvailableCount", 30}}}}})),
         with(wildfly, {"--datasource", "OtherDS"}), "Datasource \"OtherDS\" not found in the answer.", 3},
        {"jee-runtime", "no uptime", jee(json::object()), wildfly, missing("uptime"), 3},
        {"jee-twophase-pools", "no datasources, two asked for", jee(json::array()),
         with(wildfly, {"--datasource", "OrdersXA", "--datasource", "BillingXA"}),
         "Datasources \"OrdersXA\", \"BillingXA\" not found in the answer.", 3},
        {"jee-workers", "no daemon threads", jee({{"thread-count", 10}}), wildfly, missing("daemon-thread-count"),
         3},
        {"docserver-metrics", "no connection statistics",
         serve({{"*", answer({{"licenseInfo", {{"connections", 20}, {"hasLicense", true}, {"endDate", ""}}}})}}),
         {"--url", "<url>"}, missing("connectionsStat.hour.view.min"), 3},
        {"devforge-alive", "neither status nor error", serve({{"*", answer(json::object())}}), {"--url", "<url>"},
         "Unknown error.", 3},
        {"devforge-ready", "a service without its record",
         serve({{"*", answer({{"status", "ok"}, {"cache_check", json::array()}})}}), {"--url", "<url>"},
         missing("cache_check.0"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + ": " + c.answer);
        harness::HttpServer server({.extra = c.routes});
        const std::string url = server.url("");
        std::vector<std::string> args;
        for (const auto& arg : c.args) args.push_back(with_url(arg, url));
        harness::RunOptions options;
        if (c.url_setting) options.env = {{c.url_setting, url}};
        const auto r = harness::run_plugin(c.plugin, args, options);
        const std::string line = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(line.substr(0, line.find('|')), with_url(c.line, url)) << r.out;
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(server.requests().empty());
    }
}

}  // namespace
