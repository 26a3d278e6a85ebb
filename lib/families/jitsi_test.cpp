/*
 * Runs the bridge's requests against a local HTTP server and checks authentication, decoding and
 * the handling of error statuses. The fixture registers the exchanges, at() points the options at
 * one of them, and ask() returns the Result directly, so that failures can be examined without
 * ending the run.
 */
#include "lib/families/jitsi.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/env.hpp"
#include "testing/http.hpp"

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

    // Proxy variables of the surrounding environment are cleared, as they could send the requests
    // somewhere other than the local server.
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
    }
    jitsi::Options at(const std::string& path) const {
        jitsi::Options o;
        o.URL = server.url(path);
        return o;
    }
    // The path is empty because at() has already put the whole address into URL.
    static lib::Result<lib::api::Answer> ask(const jitsi::Options& o,
                                             lib::api::Decode decode = lib::api::Decode::Json) {
        return lib::api::ask(o, jitsi::request(o, "", decode));
    }
};

TEST_F(Jitsi, JsonAnswerWithoutAuthentication) {
    auto o = at("");
    EXPECT_EQ(jitsi::statistics(o), json({{"participants", 3}}));
    // With no user name set, the header must be missing altogether, not merely empty.
    EXPECT_FALSE(server.requests().back().header("Authorization"));
}

TEST_F(Jitsi, BasicAuthenticationOnlyWithAUser) {
    auto o = at("/locked/colibri/stats");
    // The first attempt has no user, so no credentials are sent and the server answers 401.
    auto refused = ask(o);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "HTTP error \"401 Unauthorized\" while fetching " + o.URL);

    o.USERNAME = "jvb";
    o.PASSWORD = "s3cret";
    auto r = ask(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.json.at("participants"), 4);

    // A user without a password sends an empty one ("jvb:").
    o.PASSWORD.reset();
    // The request fails, since the server expects "jvb:s3cret", but it was still recorded, and its
    // header can be read on the next line.
    EXPECT_FALSE(ask(o).ok);
    EXPECT_EQ(server.requests().back().header("Authorization"), "Basic anZiOg==");
}

TEST_F(Jitsi, RawAnswersAndErrorStatuses) {
    auto text = ask(at("/text"), lib::api::Decode::Text);
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.value.body, "no json here");
    // With Text decoding, the json member holds the same body as a JSON string, so nothing is
    // parsed.
    EXPECT_EQ(text.value.json, "no json here");
    // The same body fails under the default Json decoding.
    auto not_json = ask(at("/text"));
    EXPECT_FALSE(not_json.ok);
    EXPECT_EQ(not_json.error, "ValueError: No JSON object could be decoded");

    auto o = at("/about/health");
    auto failed = ask(o, lib::api::Decode::Text);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "HTTP error \"500 Internal Server Error\" while fetching " + o.URL);
    // The exchange is the one that just failed with 500: ask() reports an error, while healthy()
    // accepts the status and returns false.
    EXPECT_FALSE(jitsi::healthy(at("")));
    server.add({{"request", {{"path", "/up/about/health"}}}, {"answer", {{"body", "fine"}}}});
    // The body "fine" is not "200", which shows that the status decides for a real answer.
    EXPECT_TRUE(jitsi::healthy(at("/up")));
    auto canned = at("");
    canned.TEST = std::vector<std::string>{"200", "", "0"};
    // With canned output it is the text that decides, so no server exchange is involved.
    EXPECT_TRUE(jitsi::healthy(canned));
    canned.TEST = std::vector<std::string>{"500", "", "0"};
    EXPECT_FALSE(jitsi::healthy(canned));
}

}  // namespace
