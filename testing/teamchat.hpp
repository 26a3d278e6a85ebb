// Shared by the tests of the Rocket.Chat plugins: a stand-in server for the
// REST API's login, statistics and logout, under several base paths:
//   /api/v1    logs in (token t1, user u1) and serves the statistics file
//   /refused   refuses the login (401)
//   /stale     logs in with a session that the statistics refuse (401)
//   /garbled   logs in and answers the statistics with an HTML page
// Logouts are answered under every base path; the request log shows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"

namespace harness {

class TeamChat {
public:
    static constexpr const char* USERNAME = "monitor";
    static constexpr const char* PASSWORD = "pa ss&word";

    explicit TeamChat(const std::string& statistics) : server_({.extra = routes(statistics)}) {}

    // --url (the base path on this server), --username and --password,
    // followed by `more`.
    [[nodiscard]] std::vector<std::string> args(std::string_view base = "/api/v1",
                                                std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--url", server_.url(base), "--username", USERNAME, "--password", PASSWORD};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    [[nodiscard]] HttpServer& server() { return server_; }
    [[nodiscard]] const HttpServer& server() const { return server_; }
    // The requests to this path, in order.
    [[nodiscard]] std::vector<HttpRequest> requests(std::string_view path) const {
        std::vector<HttpRequest> out;
        for (auto& r : server_.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

private:
    static nlohmann::ordered_json session(const char* token, const char* user) {
        return {{"json", {{"status", "success"}, {"data", {{"userId", user}, {"authToken", token}, {"me", {{"username", USERNAME}}}}}}}};
    }
    static nlohmann::ordered_json route(const char* method, const std::string& path, nlohmann::ordered_json answer,
                                        nlohmann::ordered_json auth = nullptr) {
        nlohmann::ordered_json r = {{"request", {{"method", method}, {"path", path}}}, {"answer", std::move(answer)}};
        if (!auth.is_null()) r["auth"] = std::move(auth);
        return r;
    }
    static nlohmann::ordered_json routes(const std::string& statistics) {
        const nlohmann::ordered_json t1 = {{"header", {{"X-Auth-Token", "t1"}, {"X-User-Id", "u1"}}}};
        nlohmann::ordered_json all = {
            route("POST", "/api/v1/login", session("t1", "u1")),
            route("POST", "/garbled/login", session("t1", "u1")),
            route("POST", "/stale/login", session("t2", "u2")),
            route("POST", "/refused/login",
                  {{"status", 401}, {"json", {{"status", "error"}, {"error", "Unauthorized"}, {"message", "Unauthorized"}}}}),
            route("GET", "/api/v1/statistics", {{"body_file", statistics}}, t1),
            route("GET", "/garbled/statistics", {{"body", "<html><body>Rocket.Chat</body></html>"}}, t1),
            route("GET", "/stale/statistics", {{"body_file", statistics}}, t1),
        };
        for (const char* base : {"/api/v1", "/garbled", "/stale", "/refused"})
            all.push_back(route("POST", std::string(base) + "/logout",
                                {{"json", {{"status", "success"}, {"data", {{"message", "You've been logged out!"}}}}}}));
        return all;
    }

    HttpServer server_;
};

}  // namespace harness
