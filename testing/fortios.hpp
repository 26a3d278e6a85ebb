// The FortiOS stand-in of the fwgate-* plugin tests: the scripted server over
// TLS (the test CA's certificate) answering REST API v2 requests at their
// exact targets, token included, and a check that the token shows nowhere in
// what a run prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/net/url.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace harness::fortios {

// A token with characters that must be percent-encoded ("/" stays), as the
// plugins are given it and as it goes out.
inline constexpr const char* TOKEN = "t0k/en+ x";
inline constexpr const char* SENT_TOKEN = "t0k/en%2B%20x";

// The route of GET /api/v2/<path>?<query>&access_token=<token as sent>, the
// whole target matched exactly. `answer` is the scripted server's answer
// (or, with several, its sequence).
inline nlohmann::ordered_json route(std::string_view path, std::string_view query,
                                    const nlohmann::ordered_json& answer, std::string_view token = SENT_TOKEN) {
    std::string target = "/api/v2/" + std::string(path) + "?" + std::string(query);
    if (!query.empty()) target += "&";
    target += "access_token=" + std::string(token);
    return {{"request", {{"method", "GET"}, {"path", target}}},
            {answer.is_array() ? "answers" : "answer", answer}};
}

// An answer whose `results` holds the payload.
inline nlohmann::ordered_json results(const nlohmann::ordered_json& payload) {
    return {{"json", {{"results", payload}}}};
}

// A FortiOS appliance on loopback; `host` is its --hostname value.
struct Appliance {
    explicit Appliance(const nlohmann::ordered_json& routes, std::vector<std::string> folders = {})
        : server({.routes = std::move(folders), .extra = routes, .tls = true}) {}
    HttpServer server;
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The command line for this appliance: its address, the token, --insecure,
    // then `more`.
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {},
                                                std::string_view token = TOKEN) const {
        std::vector<std::string> all{"-H", host, "--password", std::string(token), "--insecure"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

// Checks a run like check_case and that the token (the value of --password
// in the case's arguments), as given or as sent, shows nowhere in its output.
inline void check_run(const RunResult& r, const Case& c) {
    check_case(r, c);
    for (auto arg = c.args.begin(); arg != c.args.end(); ++arg) {
        if (*arg != "--password" || arg + 1 == c.args.end()) continue;
        for (const std::string& secret : {*(arg + 1), lib::url::quote(*(arg + 1))}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << c.name << ": " << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << c.name << ": " << r.err;
        }
    }
}
inline void check(std::string_view program, const Case& c, const RunOptions& options = {}) {
    check_run(run_plugin(program, c.args, options), c);
}

}  // namespace harness::fortios
