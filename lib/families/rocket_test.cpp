#include "lib/families/rocket.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/env.hpp"
#include "testing/http.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace rocket = lib::rocket;

json login(const std::string& path, json answer) {
    return {{"request", {{"method", "POST"}, {"path", path}}}, {"answer", std::move(answer)}};
}
json statistics(const std::string& path, json answer) {
    return {{"request", {{"method", "GET"}, {"path", path}}},
            {"auth", {{"header", {{"X-Auth-Token", "t1"}, {"X-User-Id", "u1"}}}}},
            {"answer", std::move(answer)}};
}

const json SESSION = {{"json", {{"status", "success"}, {"data", {{"authToken", "t1"}, {"userId", "u1"}}}}}};

class Rocket : public ::testing::Test {
protected:
    harness::EnvGuard env;
    harness::HttpServer server{
        {.extra = {login("/api/v1/login", SESSION),
                   login("/refused/login", {{"status", 401}, {"json", {{"status", "error"}, {"message", "Unauthorized"}}}}),
                   login("/empty/login", {{"json", json::object()}}),
                   login("/no-token/login", {{"json", {{"status", "success"}, {"data", {{"userId", "u1"}}}}}}),
                   login("/html/login", {{"body", "<html>Rocket.Chat</html>"}}),
                   statistics("/api/v1/statistics", {{"json", {{"version", "6.5.3"}}}}),
                   statistics("/empty/statistics", {{"json", json::object()}})}}};

    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
    }
    rocket::Options at(const std::string& path) const {
        rocket::Options o;
        o.PASSWORD = "pw";
        o.URL = server.url(path);
        o.USERNAME = "monitor";
        return o;
    }
};

TEST_F(Rocket, LoginSendsTheFormAndKeepsTheSession) {
    for (const char* base : {"/api/v1", "/api/v1/login"}) {
        auto session = rocket::get_token(at(base));
        ASSERT_TRUE(session.ok) << base << ": " << session.error;
        EXPECT_EQ(session.value.auth_token, "t1");
        EXPECT_EQ(session.value.user_id, "u1");
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.target, "/api/v1/login") << base;
        EXPECT_EQ(seen.body, "user=monitor&password=pw");
    }
}

TEST_F(Rocket, FailedLogins) {
    const std::pair<const char*, std::string> cases[] = {
        {"/refused", "HTTP error \"401 Unauthorized\" while fetching " + server.url("/refused/login")},
        {"/empty", "There was no result from " + server.url("/empty/login") + "."},
        {"/no-token", "Something went wrong, maybe user is unauthorized."},
        {"/html", "ValueError: No JSON object could be decoded"},
    };
    for (const auto& [base, error] : cases) {
        auto session = rocket::get_token(at(base));
        EXPECT_FALSE(session.ok) << base;
        EXPECT_EQ(session.error, error);
    }
}

TEST_F(Rocket, StatisticsWithTheSessionHeaders) {
    const rocket::Session session{"t1", "u1"};
    for (const char* base : {"/api/v1", "/api/v1/statistics"}) {
        auto answer = rocket::get_stats(at(base), session);
        ASSERT_TRUE(answer.ok) << base << ": " << answer.error;
        EXPECT_EQ(answer.value, json({{"version", "6.5.3"}}));
    }
    auto refused = rocket::get_stats(at("/api/v1"), {"t2", "u1"});
    EXPECT_EQ(refused.error, "HTTP error \"401 Unauthorized\" while fetching " + server.url("/api/v1/statistics"));
    auto empty = rocket::get_stats(at("/empty"), session);
    EXPECT_EQ(empty.error, "There was no result from " + server.url("/empty/statistics") + ".");
}

}  // namespace
