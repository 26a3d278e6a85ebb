// The reporting API is the scripted HTTP server: one route per answer, which
// only matches a POST whose query carries the expected parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "analytics-report";

// Covers the kinds of values the plugin tells apart: plain numbers, a percent text, a name with
// "time" in it, a number large enough to be shortened, and a capitalised name for the sort order.
const json VISITS = {{"nb_uniq_visitors", 60}, {"nb_visits", 80},          {"nb_actions", 250},
                     {"bounce_rate", "45%"},   {"avg_time_on_site", 125}, {"Max_actions", 12},
                     {"sum_visit_length", 10000}};

// Ties an answer to a POST on /matomo/index.php whose query holds the given parameters. By default
// these are the fixed ones each request carries. A request that differs gets no such answer, so a
// passing case also vouches for the request.
json route(json answer, json query = {{"method", "API.get"}, {"module", "API"}, {"format", "json"}}) {
    return {{"request", {{"method", "POST"}, {"path", "/matomo/index.php"}, {"query", std::move(query)}}},
            {"answer", std::move(answer)}};
}

// A server with a single route, and the arguments that lead the plugin to it. Without an answer of
// its own it serves VISITS.
struct Matomo {
    explicit Matomo(json answer = {{"json", VISITS}}) : server{{.extra = route(std::move(answer))}} {}
    // The base URL is given without a closing slash here, so the plugin has to add it. The
    // encoding test below covers the form with one.
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {}) const {
        more.insert(more.begin(), {"--url", server.url("/matomo")});
        return more;
    }
    harness::HttpServer server;
};

TEST(AnalyticsReport, AllMetricsSortedWithoutCase) {
    Matomo matomo;
    harness::check_case(
        PLUGIN,
        {"all", matomo.args(),
         "avg_time_on_site: 125.0, bounce_rate: 45%, Max_actions: 12.0, nb_actions: 250.0, nb_uniq_visitors: "
         "60.0, nb_visits: 80.0, sum_visit_length: 10.0K|'avg_time_on_site'=125s;;;0; 'bounce_rate'=45%;;;0; "
         "'Max_actions'=12;;;0; 'nb_actions'=250;;;0; 'nb_uniq_visitors'=60;;;0; 'nb_visits'=80;;;0; "
         "'sum_visit_length'=10000;;;0;\n",
         0});
}

TEST(AnalyticsReport, JudgedMetrics) {
    // Copies VISITS and changes nb_visits alone, so that a case can place this value inside or
    // outside its ranges.
    const auto visits = [](int n) {
        json answer = VISITS;
        answer["nb_visits"] = n;
        return json{{"json", answer}};
    };
    struct Case {
        json answer;
        harness::Case run;
    };
    // The second case has blanks around its ranges, which are accepted. In "~:40" the "~" leaves
    // the lower end open, so 45% is too high and gives a warning. An unknown name is passed over
    // as long as another one is found, but on its own it ends in code 3.
    const Case cases[] = {
        {visits(80), {"outside the WARN range", {"--metric", "nb_visits,100:,50:"},
                      "nb_visits: 80.0 ([WARNING])|'nb_visits'=80;;;0;\n", 1}},
        {visits(40), {"outside the CRIT range", {"--metric", "nb_visits, 100: , 50:"},
                      "nb_visits: 40.0 ([CRITICAL])|'nb_visits'=40;;;0;\n", 2}},
        {visits(120), {"inside both", {"--metric", "nb_visits,100:,50:"}, "nb_visits: 120.0|'nb_visits'=120;;;0;\n", 0}},
        {visits(80),
         {"several, percent text, time unit, worst state",
          {"--metric", "bounce_rate,~:40", "--metric", "avg_time_on_site", "--metric", "nb_visits,100:"},
          "bounce_rate: 45% ([WARNING]), avg_time_on_site: 125.0, nb_visits: 80.0 ([WARNING])|'bounce_rate'=45%;;;0;100 "
          "'avg_time_on_site'=125s;;;0; 'nb_visits'=80;;;0;\n",
          1}},
        {visits(80), {"unknown name skipped", {"--metric", "nb_visits", "--metric", "nb_downloads,1:"},
                      "nb_visits: 80.0|'nb_visits'=80;;;0;\n", 0}},
        {visits(80), {"no named metric at all", {"--metric", "nb_downloads,1:,2:"},
                      "Metric \"nb_downloads\" not found in the answer.\n", 3}},
        {visits(40), {"always ok", {"--metric", "nb_visits,100:,50:", "--always-ok"},
                      "nb_visits: 40.0 ([CRITICAL]) (always ok)|'nb_visits'=40;;;0;\n", 0}},
        {visits(40), {"invalid range", {"--metric", "nb_visits,abc"}, "", 3}},
    };
    for (const auto& c : cases) {
        Matomo matomo(c.answer);
        // An empty expected output marks the case that has to fail as a usage error. It is checked
        // for the error text of the option instead of a report.
        if (c.run.out.empty()) {
            // Refused where the option is read, before any request.
            harness::check_usage_error(harness::run_plugin(PLUGIN, matomo.args(c.run.args)), PLUGIN,
                                       "argument --metric: invalid range value: 'abc'");
            continue;
        }
        harness::check_case(PLUGIN, {c.run.name, matomo.args(c.run.args), c.run.out, c.run.code});
    }
}

// Each value is percent-encoded into the query; the token travels only in
// the form body.
TEST(AnalyticsReport, RequestCarriesEncodedValuesAndTokenInBody) {
    // The route lists the values in plain form while the plugin sends them encoded, so it matches
    // only if decoding gives back "1,3" and "2024-01-01,today".
    harness::HttpServer matomo{{.extra = route({{"json", VISITS}},
                                               {{"idSite", "1,3"}, {"period", "range"}, {"date", "2024-01-01,today"}})}};
    // The token contains "&", "=" and a blank, each of which would break a form body if sent as it
    // is.
    const auto r = harness::run_plugin(
        PLUGIN, {"--url", matomo.url("/matomo/"), "--idsite", "1,3", "--period", "range", "--date",
                 "2024-01-01,today", "--password", "s3cr&t=x y", "--metric", "nb_visits"});
    EXPECT_EQ(r.out, "nb_visits: 80.0|'nb_visits'=80;;;0;\n");
    // Has to stop the test on failure, because the next line reads the first request.
    ASSERT_EQ(matomo.requests().size(), 1u);
    const auto request = matomo.requests()[0];
    // Compares the raw target, which shows the encoding itself, a single slash before index.php
    // despite the one that closes the base URL, and that no token is in the query.
    EXPECT_EQ(request.target,
              "/matomo/index.php?method=API.get&idSite=1%2C3&period=range&date=2024-01-01%2Ctoday&module=API"
              "&format=json&filter_limit=1");
    // "s3cr&t=x y" arrives as one field: "&" as %26, "=" as %3D and the blank as "+".
    EXPECT_EQ(request.body, "token_auth=s3cr%26t%3Dx+y");
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
}

// A server that turns the token it got into a metric name cannot make the
// run print the token.
TEST(AnalyticsReport, EchoedTokenIsNeverPrinted) {
    const std::string token = "9f86d081884c7d65";
    // The answer uses the token as a key, so without masking it would show up twice, in the
    // message and as a perfdata label.
    Matomo matomo(json{{"json", json{{"nb_visits", 80}, {token, 1}}}});
    harness::check_case(PLUGIN, {"token as a metric name", matomo.args({"--password", token}),
                                 "********: 1.0, nb_visits: 80.0|'********'=1;;;0; 'nb_visits'=80;;;0;\n", 0});
}

TEST(AnalyticsReport, Failures) {
    struct Case {
        json answer;
        const char* name;
        std::string out;
    };
    // Supplies a URL for the expected texts written below. The server of each case has its own
    // URL, which is put in place inside the loop.
    Matomo probe;
    const std::string url = probe.server.url("/matomo/index.php");
    const std::string query = "?method=API.get&idSite=1&period=day&date=today&module=API&format=json&filter_limit=1";
    // Each case has to end in code 3. They cover an error told by the API, an HTTP status, a body
    // that is not JSON, a JSON list, and API errors whose message is absent or blank.
    const Case cases[] = {
        {{{"json", {{"result", "error"}, {"message", "You can't access this resource as it requires view access."}}}},
         "API error", "You can't access this resource as it requires view access.\n"},
        {{{"status", 500}}, "HTTP error", "HTTP error \"500 Internal Server Error\" while fetching " + url + query + "\n"},
        {{{"body", "<html>"}}, "no JSON", "ValueError: No JSON object could be decoded\n"},
        {{{"json", json::array({1})}}, "no record", "The answer is no record of metrics.\n"},
        {{{"json", {{"result", "error"}}}}, "API error without a message",
         "The API answered with an error and gave no message.\n"},
        {{{"json", {{"result", "error"}, {"message", " "}}}}, "API error with a blank message",
         "The API answered with an error and gave no message.\n"},
    };
    for (const auto& c : cases) {
        Matomo matomo(c.answer);
        auto out = c.out;
        // Swaps the probe's URL for that of the server this case talks to. Only the text of the
        // HTTP error contains one, the others pass unchanged.
        if (auto at = out.find(url); at != std::string::npos) out.replace(at, url.size(), matomo.server.url("/matomo/index.php"));
        // The full output is compared, so these cases also show that the token given here is not
        // in the error text.
        harness::check_case(PLUGIN, {c.name, matomo.args({"--password", "topsecret1"}), out, 3});
    }

    // No built-in server: without --url the token would go to a stranger.
    const auto r = harness::run_plugin(PLUGIN, {"--password", "topsecret1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("--url"), std::string::npos) << r.err;

    // A token written into the URL is masked in the error text.
    const auto masked = harness::run_plugin(PLUGIN, {"--url", probe.server.url("/other/?token_auth=topsecret1&x=1")});
    EXPECT_EQ(masked.code, 3);
    EXPECT_EQ(masked.out.find("topsecret1"), std::string::npos) << masked.out;
    // The mask ends at the "&", so the parameter after the token stays readable.
    EXPECT_NE(masked.out.find("token_auth********&x=1"), std::string::npos) << masked.out;
}

}  // namespace
