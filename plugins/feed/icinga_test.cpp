#include "plugins/feed/icinga.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/http.hpp"

namespace {

namespace icinga = lib::icinga;
using nlohmann::ordered_json;

const ordered_json SERVICES = {
    {"request", {{"method", "POST"}, {"path", "/v1/objects/services"}}},
    {"auth", {{"basic", "monitor:pa:ss"}, {"header", {{"X-HTTP-Method-Override", "GET"}}}}},
    {"answer", {{"json", {{"results", {{{"attrs", {{"acknowledgement", 1}}}, {"name", "web1!feed"}}}}}}}}};

// The name goes to the API as a filter variable, so quotes and wildcards in
// it stay part of the name; a base URL with a trailing "/" asks the same.
TEST(Icinga, GetServiceAsksForExactlyThatName) {
    harness::HttpServer server{{.extra = SERVICES}};
    for (const std::string base : {server.url(""), server.url("/")}) {
        auto r = icinga::get_service(base, "monitor", "pa:ss", "web1!fe\"ed*", "state,acknowledgement");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value["results"][0]["attrs"]["acknowledgement"], 1);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/v1/objects/services");
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(ordered_json::parse(request.body),
                  ordered_json::parse(R"({"filter": "service.__name == n", "filter_vars": {"n": "web1!fe\"ed*"},
                                          "attrs": ["name", "state", "acknowledgement"]})"));
    }
}

TEST(Icinga, ApiPostFailures) {
    harness::HttpServer server{{.extra = SERVICES}};
    auto r = icinga::get_service(server.url(""), "monitor", "wrong", "web1!feed");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "HTTP error \"401 Unauthorized\" while fetching " + server.url("/v1/objects/services"));
    // Without an override the request is a plain POST, which the route
    // (asking for the override header) refuses too.
    r = icinga::api_post(server.url("/v1/objects/services"), "monitor", "pa:ss", {{"x", 1}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(server.requests().back().header("x-http-method-override"), std::nullopt);
}

}  // namespace
