#include "lib/families/jitsi.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/env.hpp"
#include "testing/http.hpp"

namespace test_lib_families_jitsi {

namespace {

using json = nlohmann::ordered_json;
namespace jitsi = lib::jitsi;

class Jitsi : public ::testing::Test {
protected:
    harness::EnvGuard env;
    harness::HttpServer server{
        {.extra = {{{"request", {{"path", "/colibri/stats"}}}, {"answer", {{"json", {{"participants", 3}}}}}},
                   {{"request", {{"path", "/locked/colibri/stats"}}},
                    {"auth", {{"basic", "jvb:s3cret"}}},
                    {"answer", {{"json", {{"participants", 4}}}}}},
                   {{"request", {{"path", "/about/health"}}}, {"answer", {{"status", 500}, {"body", "down"}}}},
                   {{"request", {{"path", "/text"}}}, {"answer", {{"body", "no json here"}}}}}}};

    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
    }
    jitsi::Options at(const std::string& path) const { return {.URL = server.url(path)}; }
};

TEST_F(Jitsi, JsonAnswerWithoutAuthentication) {
    auto r = jitsi::get_data(at("/colibri/stats"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.status_code, 200);
    EXPECT_EQ(r.value.response_json, json({{"participants", 3}}));
    EXPECT_FALSE(server.requests().back().header("Authorization"));
}

TEST_F(Jitsi, BasicAuthenticationOnlyWithAUser) {
    auto o = at("/locked/colibri/stats");
    auto refused = jitsi::get_data(o);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "HTTP error \"401 Unauthorized\" while fetching " + o.URL);

    o.USERNAME = "jvb";
    o.PASSWORD = "s3cret";
    auto r = jitsi::get_data(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.response_json.at("participants"), 4);

    // A user without a password sends an empty one ("jvb:").
    o.PASSWORD.reset();
    EXPECT_FALSE(jitsi::get_data(o).ok);
    EXPECT_EQ(server.requests().back().header("Authorization"), "Basic anZiOg==");
}

TEST_F(Jitsi, RawAnswersAndErrorStatuses) {
    auto text = jitsi::get_data(at("/text"), jitsi::Kind::Raw);
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.value.response, "no json here");
    EXPECT_TRUE(text.value.response_json.is_null());
    auto not_json = jitsi::get_data(at("/text"));
    EXPECT_FALSE(not_json.ok);
    EXPECT_EQ(not_json.error, "ValueError: No JSON object could be decoded");

    auto o = at("/about/health");
    auto failed = jitsi::get_data(o, jitsi::Kind::Raw);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "HTTP error \"500 Internal Server Error\" while fetching " + o.URL);
    auto read = jitsi::get_data(o, jitsi::Kind::Raw, jitsi::every_status());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value.status_code, 500);
    EXPECT_EQ(read.value.response, "down");
}

}  // namespace

}  // namespace test_lib_families_jitsi
