// The DIACOS server is the scripted HTTP server: login, search and logoff on
// one path, told apart by their query. fixtures/ holds --test answers, each
// case a set of three files named <case>-login, -searchDiagnoses, -logoff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "diagcoding-probe";
constexpr const char* PATH = "/axis2/idlogikrest";
// 43 characters long, above the 40 that the login name "monitor" requires, so the default login
// passes the length check.
const std::string SID = "0123456789abcdef0123456789abcdef-monitor-01";

// The three services share method and path, so serviceName in the query is what selects the
// answer.
json route(const char* service, json answer) {
    return {{"request", {{"method", "GET"}, {"path", PATH}, {"query", {{"serviceName", service}}}}},
            {"answer", std::move(answer)}};
}

// The time is what the answer claims, not a delay: the server replies at once unless a test adds
// "delay".
json timed(json items, int ms) { return {{"json", {{"resultItems", std::move(items)}, {"totalTimeMillis", ms}}}}; }

json login_answer(const std::string& sid = SID) { return timed(json::array({{{"value", sid}}}), 41); }

// A scripted server with one answer per service. A test replaces the answer it cares about, also
// with a bare status, and leaves the rest at working defaults. Each case builds its own object, so
// the recorded requests belong to a single plugin run.
struct Diacos {
    explicit Diacos(json login = login_answer(), json search = timed(json::array(), 120),
                    json logoff = timed(json::array(), 9)) {
        server.add(json::array({route("user.Login", std::move(login)),
                                route("classification.SearchDiagnoses", std::move(search)),
                                route("user.Logoff", std::move(logoff))}));
    }
    // The standard options go in front of the extra ones, because a repeated option takes its last
    // value: SessionIdLengthBound passes a second --login-name that way.
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {}) const {
        more.insert(more.begin(),
                    {"--url", server.url(""), "--login-name", "monitor", "--login-licence", "LIC-4711-SECRET"});
        return more;
    }
    [[nodiscard]] std::vector<std::string> services() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            const auto at = r.query.find("serviceName=");
            // 12 is the length of "serviceName=". In "serviceName=user.Login&COMPUTER=..." the "&"
            // stands 22 characters after the start, so 22 - 12 = 10 characters are taken,
            // "user.Login". With no "&" behind the name the length is huge and substr() stops at
            // the end of the query.
            out.push_back(r.query.substr(at + 12, r.query.find('&', at) - at - 12));
        }
        return out;
    }
    harness::HttpServer server;
};

// Compared as a list, so the order of the calls is checked along with their number.
const std::vector<std::string> ALL_THREE = {"user.Login", "classification.SearchDiagnoses", "user.Logoff"};

// The requests as sent: option values go in unchanged, already encoded.
TEST(DiagcodingProbe, RequestsCarryTheValuesAsGiven) {
    Diacos diacos;
    const auto r = harness::run_plugin(PLUGIN, diacos.args());
    EXPECT_EQ(r.code, 0) << r.out;
    const auto requests = diacos.server.requests();
    // This must be an ASSERT: the lines below index three requests and may not run with fewer.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, std::string(PATH) +
                                      "?__format__=json&serviceName=user.Login&COMPUTER=Brower_APP&IP=127.0.0.1"
                                      "&NAME=monitor&LICENCE=LIC-4711-SECRET");
    // The percent escapes must come out exactly as in the defaults; encoding them again would turn
    // "%25" into "%2525".
    EXPECT_EQ(requests[1].target, std::string(PATH) +
                                      "?__format__=json&serviceName=classification.SearchDiagnoses&COUNTRY=CH"
                                      "&YEAR=2020&FORMAT=%25T0%25C%3F%25I%25R&SORT_MODE=%25T"
                                      "&CONCEPT_FILTER=%25R239%3BC%3BD99.99&SESSION_ID=" + SID + "&SEARCHTEXT=Haut");
    EXPECT_EQ(requests[2].target,
              std::string(PATH) + "?__format__=json&serviceName=user.Logoff&SESSION_ID=" + SID);
}

// The total time is the probe's own clock; a slow search crosses the
// thresholds. The durations in perfdata are the server's.
TEST(DiagcodingProbe, TotalTimeAgainstThresholds) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* marker;  // as a regular expression
        const char* thresholds;
        int code;
    };
    // The slow rows hold the search back for 200 ms, so limits of 100 and 150 are surely crossed.
    // The WARN row sets its critical limit to 60000 so that a busy machine can't push it into
    // CRIT.
    const Case cases[] = {
        {"fast", {}, "", "3000;6000", 0},
        {"slow: WARN", {"--warning", "150", "--critical", "60000"}, R"( \[WARNING\])", "150;60000", 1},
        {"slow: CRIT", {"--warning", "100", "--critical", "150"}, R"( \[CRITICAL\])", "100;150", 2},
        {"always ok", {"--warning", "100", "--critical", "150", "--always-ok"}, R"( \[CRITICAL\])", "100;150", 0},
    };
    for (const auto& c : cases) {
        // The always-ok row has code 0 but is slow as well; it is recognised by having more than
        // the four threshold arguments. The same count adds "(always ok)" to the pattern, so
        // another argument in a row would change both.
        const bool slow = c.code != 0 || c.args.size() > 4;
        json search = timed(json::array(), 120);
        // The delay is in seconds. The answer still claims 120 ms, and this difference shows that
        // search_duration comes from the server's answer and not from the probe's clock.
        if (slow) search["delay"] = 0.2;
        Diacos diacos(login_answer(), search);
        const auto r = harness::run_plugin(PLUGIN, diacos.args(c.args));
        // Only the measured total is left open, in the text and in 'runtime'; thresholds and
        // server times must match to the character. The anchors at both ends rule out extra
        // output.
        const std::string pattern =
            std::string(R"(^(\d+\.\d\d)ms for login, search and logout)") + c.marker +
            (c.args.size() > 4 ? R"( \(always ok\))" : "") + R"(\|'runtime'=[\d.]+ms;)" + c.thresholds +
            R"(;0;7000 'login_duration'=41ms;;;0;7000 'search_duration'=120ms;;;0;7000 'logout_duration'=9ms;;;0;7000\n$)";
        EXPECT_TRUE(lib::txt::compile_regex(pattern).value.found_in(r.out)) << c.name << ": " << r.out;
        EXPECT_EQ(r.code, c.code) << c.name;
        if (slow) {
            // stod() reads the number at the start of the output and stops at "ms". Only a lower
            // bound is checked, because the run may take longer than the delay but not less.
            EXPECT_GE(std::stod(r.out), 200.0) << c.name;
        }
        EXPECT_EQ(diacos.services(), ALL_THREE) << c.name;
    }
}

// Every failure after the login still logs off; secrets are masked.
TEST(DiagcodingProbe, Failures) {
    {
        // The logoff is still sent after the failed search, yet the message is about the search.
        // The mask takes the place of "=" and the value, and the arguments after it stay readable.
        Diacos diacos(login_answer(), {{"status", 500}});
        const auto r = harness::run_plugin(PLUGIN, diacos.args());
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "HTTP error \"500 Internal Server Error\" while fetching " + diacos.server.url(PATH) +
                             "?__format__=json&serviceName=classification.SearchDiagnoses&COUNTRY=CH&YEAR=2020"
                             "&FORMAT=%25T0%25C%3F%25I%25R&SORT_MODE=%25T&CONCEPT_FILTER=%25R239%3BC%3BD99.99"
                             "&SESSION_ID********&SEARCHTEXT=Haut\n");
        EXPECT_EQ(diacos.services(), ALL_THREE);
    }
    {
        // A refused login opens no session, so no logoff may follow.
        Diacos diacos(json{{"status", 403}});
        const auto r = harness::run_plugin(PLUGIN, diacos.args());
        EXPECT_EQ(r.out, "HTTP error \"403 Forbidden\" while fetching " + diacos.server.url(PATH) +
                             "?__format__=json&serviceName=user.Login&COMPUTER=Brower_APP&IP=127.0.0.1&NAME=monitor"
                             "&LICENCE********\n");
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(diacos.services(), std::vector<std::string>{"user.Login"});
    }
    {
        // "short-id" has 8 characters where 40 are needed. The search is skipped, but the logoff
        // is sent with this id.
        Diacos diacos(login_answer("short-id"));
        // The session id went out with the logoff: a secret of the run, so
        // the message shows it masked.
        harness::check_case(PLUGIN, {"short session id", diacos.args(), "Session-ID ******** too short\n", 3});
        EXPECT_EQ(diacos.services(), (std::vector<std::string>{"user.Login", "user.Logoff"}));
    }
    {
        // The answer is valid JSON with a time but no resultItems, so the run stops before it has
        // an id to log off.
        Diacos diacos(json{{"json", {{"totalTimeMillis", 3}}}});
        harness::check_case(PLUGIN,
                            {"no session in the answer", diacos.args(),
                             "lib::jsonpath::Missing: missing \"resultItems\" in the answer\n", 3});
        EXPECT_EQ(diacos.services(), std::vector<std::string>{"user.Login"});
    }
}

// A session id must be 33 characters longer than the login name.
TEST(DiagcodingProbe, SessionIdLengthBound) {
    // "monitor8" has 8 characters, so the bound is 33 + 8 = 41: 40 is refused and 41 accepted. If
    // the first --login-name still counted, its 7 characters would let 40 pass.
    for (const std::size_t length : {40u, 41u}) {
        Diacos diacos(login_answer(std::string(length, 'a')));
        auto args = diacos.args({"--login-name", "monitor8"});
        const auto r = harness::run_plugin(PLUGIN, args);
        if (length == 40) {
            EXPECT_EQ(r.out, "Session-ID ******** too short\n");
            EXPECT_EQ(r.code, 3);
        } else {
            EXPECT_EQ(r.code, 0) << r.out;
            EXPECT_EQ(diacos.services(), ALL_THREE);
        }
    }
}

TEST(DiagcodingProbe, CannedAnswers) {
    // The parser requires name and licence even when no request is sent, so canned runs need them
    // too, with any value.
    const std::vector<std::string> login = {"--login-name", "monitor", "--login-licence", "x"};
    const auto with = [&](const char* name, std::vector<std::string> more = {}) {
        auto args = harness::canned(PLUGIN, name, login);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The "ok" files add up to 41 + 2950 + 9 = 3000, which meets the default warning exactly. A
    // warning of 3001 is then the nearest one that stays OK, and a critical limit of 3000 shows
    // that this bound is inclusive too. With --timeout 10 the upper end in the perfdata moves to
    // 10000.
    const harness::Case cases[] = {
        {"sum of the server's times", with("ok"),
         "3000.00ms for login, search and logout [WARNING]|'runtime'=3000ms;3000;6000;0;7000 "
         "'login_duration'=41ms;;;0;7000 'search_duration'=2950ms;;;0;7000 'logout_duration'=9ms;;;0;7000\n",
         1},
        {"below the thresholds", with("ok", {"--warning", "3001", "--timeout", "10"}),
         "3000.00ms for login, search and logout|'runtime'=3000ms;3001;6000;0;10000 "
         "'login_duration'=41ms;;;0;10000 'search_duration'=2950ms;;;0;10000 'logout_duration'=9ms;;;0;10000\n",
         0},
        {"at the CRIT threshold", with("ok", {"--warning", "1000", "--critical", "3000"}),
         "3000.00ms for login, search and logout [CRITICAL]|'runtime'=3000ms;1000;3000;0;7000 "
         "'login_duration'=41ms;;;0;7000 'search_duration'=2950ms;;;0;7000 'logout_duration'=9ms;;;0;7000\n",
         2},
        {"no time in the login answer", with("no-time"),
         "lib::jsonpath::Missing: missing \"totalTimeMillis\" in the answer\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

}  // namespace
