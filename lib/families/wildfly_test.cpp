/*
 * Checks the request body, the management URL and the judging of the answer. The body and the URL
 * are built without a server and compared with literal text. For the answer, the helper get_data()
 * starts an HTTP server with one canned route, calls wildfly::get_data() inside harness::capture()
 * and hands back the exit code and the output, so that a call which ends the run can be tested
 * like one that returns.
 */
#include "lib/families/wildfly.hpp"

#include <gtest/gtest.h>

#include "lib/core/jsonpath.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

namespace wildfly = lib::wildfly;
using json = nlohmann::ordered_json;

TEST(Wildfly, BodyHasItsMembersInOrderAndOnlyWhenSet) {
    struct Case {
        const char* name;
        wildfly::Request request;
        const char* body;
    };
    const Case cases[] = {
        {"operation alone", {.operation = "read-attribute"}, R"({"operation":"read-attribute"})"},
        {"attribute", {.operation = "read-attribute", .name = "server-state"},
         R"({"operation":"read-attribute","name":"server-state"})"},
        {"everything",
         {.operation = "read-resource",
          .include_runtime = true,
          .recursive = true,
          .address = {{"deployment", "*"}, {"subdeployment", "web.war"}},
          .name = "status",
          .json = true},
         R"({"operation":"read-resource","include-runtime":"true","recursive":"true",)"
         R"("address":[{"deployment":"*"},{"subdeployment":"web.war"}],"name":"status","json":1})"},
    };
    // Comparing the dumped text also fixes the member order and the value types: the flags go out
    // as the string "true", json as the number 1.
    for (const auto& c : cases) EXPECT_EQ(wildfly::body(c.request).dump(), c.body) << c.name;
}

TEST(Wildfly, RequestUrl) {
    wildfly::Options o;
    o.URL = "https://jee.example:9993";
    EXPECT_EQ(wildfly::request_url(o), "https://jee.example:9993/management");
    EXPECT_EQ(wildfly::request_url(o, "/x"), "https://jee.example:9993/management/x");
    o.MODE = "domain";
    o.NODE = "master";
    o.INSTANCE = "server-one";
    EXPECT_EQ(wildfly::request_url(o), "https://jee.example:9993/management/host/master/server/server-one");
    // Names cannot change the path.
    o.NODE = "../a?b";
    o.INSTANCE = "s#1";
    // The dots stay, but with the slash encoded as %2F the name "../a?b" is one path segment and
    // no step upwards.
    EXPECT_EQ(wildfly::request_url(o), "https://jee.example:9993/management/host/..%2Fa%3Fb/server/s%231");
}

// Serves `answer` to the digest login monitoring:s3cret and calls get_data.
harness::RunResult get_data(const json& answer, json& result, bool always_ok = false) {
    harness::HttpServer server;
    server.add({{"request", {{"path", "/management"}}},
                {"auth", {{"digest", "monitoring:s3cret"}}},
                {"answer", {{"json", answer}}}});
    wildfly::Options o;
    o.URL = server.url("");
    o.USERNAME = "monitoring";
    o.PASSWORD = "s3cret";
    o.ALWAYS_OK = always_ok;
    // `result` is assigned only when the call returns; if it ends the run, the caller's value
    // stays null.
    return harness::capture([&] { result = wildfly::get_data(o, {.operation = "read-resource"}); });
}

TEST(Wildfly, GetDataGivesTheResultOfASuccess) {
    json result;
    const auto run = get_data({{"outcome", "success"}, {"result", {{"a", 1}}}}, result);
    // A code of -1 means that the call returned without ending the run.
    EXPECT_EQ(run.code, -1) << run.out;
    EXPECT_EQ(result, json({{"a", 1}}));
    // The exception passes through capture(), so it can be expected here.
    EXPECT_THROW((void)get_data({{"outcome", "success"}}, result), lib::jsonpath::Missing);
}

TEST(Wildfly, GetDataEndsTheRunOnAnythingButSuccess) {
    struct Case {
        json answer;
        bool always_ok;
        int code;
        std::string out;
    };
    // An answer without `outcome`, or one that is no object at all, counts as a failure like
    // "failed" does.
    const Case cases[] = {
        {{{"outcome", "failed"}, {"failure-description", "no"}}, false, 3,
         "Error fetching data: \"{\"outcome\":\"failed\",\"failure-description\":\"no\"}\"\n"},
        {{{"outcome", "failed"}}, true, 0, "Error fetching data: \"{\"outcome\":\"failed\"}\" (always ok)\n"},
        {{{"result", 1}}, false, 3, "Error fetching data: \"{\"result\":1}\"\n"},
        {json::array({1, 2}), false, 3, "Error fetching data: \"[1,2]\"\n"},
    };
    for (const auto& c : cases) {
        json result;
        const auto run = get_data(c.answer, result, c.always_ok);
        EXPECT_EQ(run.code, c.code) << c.answer.dump();
        EXPECT_EQ(run.out, c.out);
    }
}

}  // namespace
