// What the tests of the signage plugins share: routes of the scripted HTTPS
// server standing in for a Grassfish server (the API key checked), the API's
// UTC time texts, and the run in a zone far from UTC that trusts the test CA.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace harness::grassfish {

inline constexpr const char* KEY = "k3y-S3cret";
inline constexpr const char* API = "/gv2/webservices/API/v1.12/";
// The monitoring host's zone: a time read as local would be off by hours.
inline constexpr const char* ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

// The API's form of a moment: "2024-07-01T10:00:00Z".
inline std::string utc(long long epoch) {
    const std::time_t t = epoch;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The same as the plugins show it.
inline std::string shown(long long epoch) {
    std::string text = utc(epoch);
    text[10] = ' ';
    text.pop_back();
    return text;
}

// GET <API><function> with the key answers `answer`, or plays `answers`.
inline nlohmann::ordered_json route(const std::string& function, const nlohmann::ordered_json& answer) {
    return {{"request", {{"method", "GET"}, {"path", std::string(API) + function}}},
            {"auth", {{"header", {{"X-ApiKey", KEY}}}}},
            {"answer", {{"json", answer}}}};
}
inline nlohmann::ordered_json sequence(const std::string& function, const nlohmann::ordered_json& answers) {
    nlohmann::ordered_json answer_list = nlohmann::ordered_json::array();
    for (const auto& answer : answers) answer_list.push_back({{"json", answer}});
    return {{"request", {{"method", "GET"}, {"path", std::string(API) + function}}},
            {"auth", {{"header", {{"X-ApiKey", KEY}}}}},
            {"answers", answer_list}};
}

// The arguments that reach the server, then `more`.
inline std::vector<std::string> args(const HttpServer& server, std::vector<std::string> more = {}) {
    std::vector<std::string> all = {"-H", "localhost", "--port", std::to_string(server.port()), "--token", KEY};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

inline RunOptions options(std::string tmpdir = {}) {
    RunOptions o;
    o.binds = {TestCa::shared().trusted()};
    o.tz = ZONE;
    o.tmpdir = std::move(tmpdir);
    return o;
}

// The requests whose path ends in "/Screens".
inline std::vector<std::string> screen_requests(const HttpServer& server) {
    std::vector<std::string> targets;
    for (const auto& request : server.requests())
        if (request.path.ends_with("/Screens")) targets.push_back(request.target);
    return targets;
}

// A run that started and ended in the second `at`.
struct BoundaryRun {
    RunResult result;
    long long at;
};

// Runs `plugin` with -w 1 against a server whose routes `routes(now)` makes
// for the second the run starts in, until a run ends in that second too
// (harness::within_one_second); none on a machine so loaded that no attempt
// did, where a boundary of one second cannot be shown.
inline std::optional<BoundaryRun> run_at_the_boundary(
    const std::string& plugin, const std::function<nlohmann::ordered_json(long long now)>& routes) {
    std::unique_ptr<HttpServer> server;
    long long at = 0;
    bool in_time = false;
    RunResult result = within_one_second([&](long long now) {
        at = now;
        server = std::make_unique<HttpServer>(HttpServerOptions{.extra = routes(now), .tls = true});
        auto run = run_plugin(plugin, args(*server, {"-w", "1"}), options());
        in_time = ::time(nullptr) <= now;
        return run;
    });
    if (!in_time) return std::nullopt;
    return BoundaryRun{std::move(result), at};
}

}  // namespace harness::grassfish
