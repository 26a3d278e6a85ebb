/*
 * Tests the decoders and field helpers in process, and sessions and retries by running a worker
 * program against a TLS server that plays the array. The route builders describe what that server
 * answers, Array starts it and runs the worker with matching arguments, and the tests then compare
 * the worker's output and exit code with the requests the server recorded. Runs that share a
 * TempDir share the session cache, so the number of logins shows whether a session was reused. The
 * cache is read and filled from outside through a second worker, under keys computed by
 * session_key, so the options built here must agree with the worker's arguments.
 */
#include "lib/families/huawei.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/tls.hpp"

namespace {

namespace huawei = lib::huawei;
using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Decoders

TEST(HuaweiDecoders, CodesAsNumbersOrTextsAndUnlistedOnes) {
    // Texts are compared character by character, doubled spaces included, so a change to a decoder
    // table needs the same change here. Code 27 stands here both as a number and as a text, since
    // to_code takes either; 6 and "-1" are whole numbers no health entry lists, so they give
    // "Unknown" and do not throw.
    const struct {
        huawei::Decoder decode;
        json code;
        const char* text;
    } cases[] = {
        {huawei::get_running_status, 27, "Online (27)"},
        {huawei::get_running_status, "27", "Online (27)"},
        {huawei::get_running_status, "115", "Verifying (115)"},
        {huawei::get_health_status, "1", "Normal (1)"},
        {huawei::get_health_status, 6, "Unknown"},
        {huawei::get_health_status, "-1", "Unknown"},
        {huawei::get_runlevel, "0", "low (0)"},
        {huawei::get_product_mode, 825, "Dorado 3000 V6  (825)"},
        {huawei::get_enclosure_model, "122", "2 U 2-controller 25-slot 2.5-inch NVMe controller enclosure"},
        {huawei::get_logic_type, "0", "Expansion Enclosure (Disk Enclosure)"},
        {huawei::get_switch_status, "2", "Off"},
        {huawei::get_controller_model, "4128", "V6R1C00 2U2C mid-range _SAS control board"},
        {huawei::get_role, "1", "Primary"},
        {huawei::get_host_access_state, "5", "Unknown"},
        {huawei::get_host_access_state, "3", "R/W"},
        {huawei::get_cp_type, "3", "None"},
        {huawei::get_os, "13", "Oracle_VM_Server_for_SPARC"},
        {huawei::get_interface_model, "516", "4 ports FE 1 Gbit/s ETH I/O module"},
        {huawei::get_interface_model, "2363", "2 ports SO 100 Gbit/s RDMA I/O module"},
        {huawei::get_interface_model, "2330", "2 ports FE 10  Gbit/s ROCE I/O module"},
        {huawei::get_interface_model, "2331", "4 ports FE 10  bit/s ETH I/O module"},
        {huawei::get_interface_model, "2332", "4 ports FE 10 G it/s ETH I/O module"},
        {huawei::get_interface_model, "2333", "4 ports FE 8 Gbi /s Fibre Channel I/O module"},
        {huawei::get_interface_model, "4134", "System Management Module"},
        {huawei::get_interface_model, "2364", "Unknown"},
        {huawei::get_interface_runmode, "5", "RoCE"},
        {huawei::get_led_status, "0", "Off"},
    };
    // The cases have no names, so the dumped code tells which one failed; the dump also shows
    // whether it was a number or a quoted text.
    for (const auto& c : cases) EXPECT_EQ(c.decode(c.code), c.text) << c.code.dump();
}

TEST(HuaweiDecoders, CodesThatAreNoWholeNumbersThrow) {
    // The whole text has to be a number: "1 " and "2.5" begin with a digit, and a parser that
    // stopped at the first odd character would accept them as 1 and 2. Null, the empty text, a
    // fraction and a list must throw too, not decode to "Unknown".
    for (const json& code : {json(nullptr), json("2.5"), json(""), json("1 "), json(1.5), json::array()})
        EXPECT_THROW((void)huawei::get_health_status(code), std::invalid_argument) << code.dump();
}

TEST(HuaweiComponents, UuidAndWholeNumbers) {
    // The type is a JSON number and the ID a text, and both must come out bare: quotes around 0A
    // would change each performance-data label built on it.
    EXPECT_EQ(huawei::get_uuid({{"TYPE", 207}, {"ID", "0A"}}), "207:0A");
    EXPECT_THROW((void)huawei::get_uuid({{"TYPE", 207}}), std::runtime_error);
    // A day has 86400 seconds, so 2 days give 172800. The HUGE count still fits a long long, but
    // times 86400 it is about 1.7e19, above the limit of about 9.2e18, so the multiplication has
    // to be checked and not only the parsing.
    const json disk = {{"RUNTIME", "2"}, {"HUGE", "200000000000000"}, {"TEXT", "n/a"}};
    EXPECT_EQ(huawei::days_in_seconds(disk, "RUNTIME"), 172800);
    EXPECT_THROW((void)huawei::days_in_seconds(disk, "HUGE"), std::out_of_range);
    // Caught by hand because the message matters here: it must name the field and quote its value,
    // which EXPECT_THROW cannot check.
    try {
        (void)huawei::integer(disk, "TEXT");
        // Reached only when integer() returned normally; without it the test would pass although
        // nothing was thrown.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TEXT \"n/a\" is no whole number");
    }
}

// ---------------------------------------------------------------------------
// Sessions and tries, against an array stand-in over TLS. The runs are the
// frame's with a fan row and no pause between tries (testing/huawei_worker).

constexpr const char* SESSIONS = "/deviceManager/rest/dev1/sessions";
constexpr const char* FANS = "/deviceManager/rest/dev1/fan";
// Carries attributes after the name and value on purpose: the session keeps the header whole, and
// the tests expect it back unshortened.
constexpr const char* COOKIE = "session=c1; Path=/; Secure; HttpOnly";
// TYPE and ID make the label 207:0A in OK_TEXT. Both status codes are texts, so a run over this
// list also takes the path from text to number.
constexpr const char* FAN_LIST = R"([{"TYPE": 207, "ID": "0A", "HEALTHSTATUS": "1", "RUNNINGSTATUS": "1"}])";

// Any code but 0 gets the same description and suggestion, so a refused session (-401) and a busy
// array end with the same words; tests tell them apart by the number of requests.
json answer(long long code, json data = json::array()) {
    return {{"data", std::move(data)},
            {"error", {{"code", code}, {"description", code ? "The system is busy." : "0"},
                       {"suggestion", code ? "Try again later." : ""}}}};
}
json fans() { return answer(0, json::parse(FAN_LIST)); }

// The route does not look at the credentials; tests read them from the recorded body. The token
// can be chosen so that a renewed session is distinguishable from an older one.
json login_route(const char* token = "t1") {
    return {{"request", {{"method", "POST"}, {"path", SESSIONS}}},
            {"answer", {{"json", {{"data", {{"iBaseToken", token}}}, {"error", {{"code", 0}}}}},
                        {"headers", {{"Set-Cookie", COOKIE}}}}}};
}
// The fan list for the token; an empty refusal means the server's 401.
json fan_route(json answers, const char* token = "t1", json refused = nullptr) {
    // The answers are given only to a request that carries this token. The tests count on a list
    // of one answer serving repeated requests, as when a single busy answer meets nine tries.
    json route = {{"request", {{"method", "GET"}, {"path", FANS}}},
                  {"auth", {{"header", {{"iBaseToken", token}}}}},
                  {"answers", std::move(answers)}};
    if (!refused.is_null()) route["refused"] = {{"json", std::move(refused)}};
    return route;
}

// The worker's complete output for FAN_LIST, so any change to the table, the summary or the
// performance data shows up here. {n} stands for the request count with its noun.
const std::string OK_TEXT =
    "Everything is ok.\n\n"
    "UUID   ! Running \n"
    "-------+---------\n"
    "207:0A ! [OK]    \n\n"
    "Fetched API {n}|'207:0A_HEALTHSTATUS'=1;;2;0;2 '207:0A_RUNNINGSTATUS'=1;;;0;\n";

// Works on a copy, as OK_TEXT is shared by the tests. The caller passes the noun too ("1 time", "9
// times"), which pins singular and plural; 3 is the length of "{n}".
std::string ok_text(const std::string& fetched) {
    std::string text = OK_TEXT;
    text.replace(text.find("{n}"), 3, fetched);
    return text;
}

// One server with its own URL, which is part of the session key, so two Arrays never share a
// session even in the same TempDir.
class Array {
public:
    explicit Array(json routes) : server_({.extra = std::move(routes), .tls = true}) {}

    [[nodiscard]] std::string url() const { return server_.url(""); }
    // Needed only to compute session keys. URL, device id and user must equal what run() passes,
    // or cached() would look under a key the worker never wrote; the password is left out because
    // the key does not depend on it.
    [[nodiscard]] huawei::Options options(const std::string& user = "monitor") const {
        huawei::Options o;
        o.URL = url();
        o.DEVICE_ID = "dev1";
        o.USERNAME = user;
        return o;
    }
    // One run in `tmpdir` (the session cache's home), trusting the test CA.
    [[nodiscard]] harness::RunResult run(const harness::TempDir& tmpdir, std::vector<std::string> more = {}) const {
        // Extra arguments come after these, and the tests rely on a repeated option replacing the
        // earlier one: "--username auditor" runs as auditor, not as monitor.
        std::vector<std::string> args = {"--url", url(), "--device-id", "dev1", "--username", "monitor",
                                         "--password", "s3cret", "--timeout", "30"};
        args.insert(args.end(), more.begin(), more.end());
        harness::RunOptions run_options{.tmpdir = tmpdir.path(), .binds = {harness::TestCa::shared().trusted()}};
        return harness::run(harness::beside_runner("huawei_worker"), args, run_options);
    }
    // Keeps the server's order, which the renewal test needs to tell the refused request from the
    // repeated one.
    [[nodiscard]] std::vector<harness::HttpRequest> requests(const char* path) const {
        std::vector<harness::HttpRequest> found;
        for (auto& r : server_.requests())
            if (r.path == path) found.push_back(std::move(r));
        return found;
    }

private:
    harness::HttpServer server_;
};

// Reads through a separate program, so what is found has really reached the cache in tmpdir and is
// not just held in some process.
std::optional<std::string> cached(const harness::TempDir& tmpdir, const std::string& key) {
    auto r = harness::run(harness::beside_runner("sqlite_worker"), {"cache-get", key}, {.tmpdir = tmpdir.path()});
    if (r.out == "none\n") return std::nullopt;
    // Cuts off the newline the worker prints after the value.
    return r.out.substr(0, r.out.size() - 1);
}

TEST(HuaweiSession, OneLoginThenTheCachedSession) {
    Array array({login_route(), fan_route({{{"json", fans()}}})});
    harness::TempDir tmp;
    // The count covers requests to the endpoint and not the login: the first run makes two
    // requests in total, the second only one, and both report "1 time".
    harness::check_case(array.run(tmp), {"first run", {}, ok_text("1 time"), 0});
    harness::check_case(array.run(tmp), {"second run", {}, ok_text("1 time"), 0});

    const auto logins = array.requests(SESSIONS);
    // An ASSERT, since the lines below index the list and must not run when it is empty.
    ASSERT_EQ(logins.size(), 1u);
    // An ordered_json object compares its members in order, so this also fixes the order of
    // username, password and scope. The scope is the number 0 here, not the text "0".
    EXPECT_EQ(json::parse(logins[0].body), json({{"username", "monitor"}, {"password", "s3cret"}, {"scope", 0}}));
    EXPECT_EQ(logins[0].header("content-type"), "application/json");
    const auto gets = array.requests(FANS);
    ASSERT_EQ(gets.size(), 2u);
    for (const auto& get : gets) {
        EXPECT_EQ(get.header("ibasetoken"), "t1");
        // The cookie goes back with its attributes, exactly as the login sent it; the second
        // request got it from the cache.
        EXPECT_EQ(get.header("cookie"), COOKIE);
    }
    // Session credentials stand in a file of the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() + "/quorvane-monitoring-plugins-cache.db").c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(cached(tmp, huawei::session_key(array.options(), "ibasetoken")), "t1");
    EXPECT_EQ(cached(tmp, huawei::session_key(array.options(), "cookie")), COOKIE);
}

// What goes into the login's JSON body and the session's key must be UTF-8:
// anything else is a usage error naming the option, and no login is sent.
TEST(HuaweiSession, OptionsForTheLoginMustBeUtf8) {
    Array array({login_route(), fan_route({{{"json", fans()}}})});
    harness::TempDir tmp;
    // The byte 0xff occurs in no UTF-8 text. In these literals the letter after an escape must not
    // be a hex digit, or it would become part of the escape; "i" and "n" are none.
    for (const char* option : {"--username", "--password", "--device-id", "--url", "--scope"}) {
        harness::check_usage_error(
            array.run(tmp, {option, "mon\xffitor"}), "huawei_worker",
            fmt::format("argument {}: the value is not UTF-8 text", std::string_view(option) == "--url" ? "-u/--url" : option));
    }
    // Counted over the five runs together, so a single login sent before the check of any option
    // would show.
    EXPECT_EQ(array.requests(SESSIONS).size(), 0u);
    // UTF-8 beyond ASCII is taken as it is.
    harness::check_case(array.run(tmp, {"--username", "m\xc3\xb6nitor"}), {"umlaut", {}, ok_text("1 time"), 0});
    EXPECT_EQ(json::parse(array.requests(SESSIONS).at(0).body)["username"], "m\xc3\xb6nitor");
}

TEST(HuaweiSession, ScopeGivenIsSentAsText) {
    Array array({login_route(), fan_route({{{"json", fans()}}})});
    harness::TempDir tmp;
    harness::check_case(array.run(tmp, {"--scope", "2"}), {"scope", {}, ok_text("1 time"), 0});
    // A given scope stays a text, even one made of digits; the number is sent only for the
    // default.
    EXPECT_EQ(json::parse(array.requests(SESSIONS).at(0).body)["scope"], "2");
}

TEST(HuaweiSession, ExpiredSessionLogsInAgain) {
    Array array({login_route(), fan_route({{{"json", fans()}}})});
    harness::TempDir tmp;
    // With a lifetime of 0 minutes the first run's session is of no use to the second. Each run
    // still succeeds with one request, because it uses the session its own login returned without
    // needing the cache.
    for (int i = 0; i < 2; ++i)
        harness::check_case(array.run(tmp, {"--cache-expire", "0"}), {"run", {}, ok_text("1 time"), 0});
    EXPECT_EQ(array.requests(SESSIONS).size(), 2u);
}

TEST(HuaweiSession, SessionsBelongToUrlDeviceAndUser) {
    Array array({login_route(), fan_route({{{"json", fans()}}})});
    Array other({login_route(), fan_route({{{"json", fans()}}})});
    // Four runs share this cache: monitor logs in, auditor logs in, monitor finds its session
    // again, and the other array needs its own login. That makes 2 and 1; a third login at the
    // first array would mean that auditor's session had replaced monitor's.
    harness::TempDir tmp;
    (void)array.run(tmp);
    (void)array.run(tmp, {"--username", "auditor"});
    (void)array.run(tmp);
    (void)other.run(tmp);
    EXPECT_EQ(array.requests(SESSIONS).size(), 2u);
    EXPECT_EQ(other.requests(SESSIONS).size(), 1u);
    EXPECT_NE(huawei::session_key(array.options(), "cookie"), huawei::session_key(array.options("auditor"), "cookie"));
    EXPECT_NE(huawei::session_key(array.options(), "cookie"), huawei::session_key(other.options(), "cookie"));
}

TEST(HuaweiSession, RefusedLoginEndsUnknownAndIsNotCached) {
    const json refused = {{"data", json::object()},
                          {"error", {{"code", 1077949061}, {"description", "The user name or password is incorrect."},
                                     {"suggestion", "Check the user name and password."}}}};
    // Code 0 alone does not make a session; without a token the login counts as refused, with a
    // text of its own because the answer has no description.
    const json tokenless = {{"data", json::object()}, {"error", {{"code", 0}}}};
    const struct {
        const char* name;
        json login_answer;
        std::string out;
    } cases[] = {
        {"error code", {{"json", refused}},
         "Login to {url} failed: The user name or password is incorrect. Check the user name and password.\n"},
        {"no token", {{"json", tokenless}}, "Login to {url} failed: the answer carries no session token\n"},
        {"HTTP status", {{"status", 401}}, "HTTP error \"401 Unauthorized\" while fetching {url}" +
                                               std::string(SESSIONS) + "\n"},
    };
    for (const auto& c : cases) {
        Array array({{{"request", {{"path", SESSIONS}}}, {"answer", c.login_answer}}, fan_route({{{"json", fans()}}})});
        harness::TempDir tmp;
        std::string out = c.out;
        // The URL is known only once the server runs, so the expected text gets it here.
        out.replace(out.find("{url}"), 5, array.url());
        // Two runs, so that a wrongly cached failure would show: exactly two logins mean each run
        // asked once and neither repeated the login nor skipped it. The HTTP 401 case also shows
        // that a 401 to the login itself is not taken for an ended session.
        for (int i = 0; i < 2; ++i) harness::check_case(array.run(tmp), {c.name, {}, out, 3});
        EXPECT_EQ(array.requests(SESSIONS).size(), 2u) << c.name;
        EXPECT_TRUE(array.requests(FANS).empty()) << c.name;
        EXPECT_EQ(cached(tmp, huawei::session_key(array.options(), "ibasetoken")), std::nullopt) << c.name;
    }
}

TEST(HuaweiTries, ErrorAnswersAreTriedNineTimes) {
    // A code that is neither 0 nor SESSION_ENDED, so the request is repeated with the same
    // session; hence one login however many tries.
    const json busy = {{"json", answer(1077949002)}};
    const struct {
        const char* name;
        json answers;
        std::string out;
        int code;
        std::size_t requests;
    } cases[] = {
        {"at once", {{{"json", fans()}}}, ok_text("1 time"), 0, 1},
        {"on the ninth try", {busy, busy, busy, busy, busy, busy, busy, busy, {{"json", fans()}}}, ok_text("9 times"),
         0, 9},
        {"never", {busy}, "The system is busy. Try again later.\n", 3, 9},
    };
    // The limit counts requests, not repeats: eight busy answers still leave room for the list on
    // the ninth, and a ninth busy answer is final and its description ends the run.
    for (const auto& c : cases) {
        Array array({login_route(), fan_route(c.answers)});
        harness::TempDir tmp;
        harness::check_case(array.run(tmp), {c.name, {}, c.out, c.code});
        EXPECT_EQ(array.requests(FANS).size(), c.requests) << c.name;
        EXPECT_EQ(array.requests(SESSIONS).size(), 1u) << c.name;
    }
}

// A pause between tries that reaches the run's deadline ends the run there,
// naming the pause.
TEST(HuaweiTries, APauseThatReachesTheDeadlineEndsTheRun) {
    Array array({login_route(), fan_route({{{"json", answer(1077949002)}}})});
    harness::TempDir tmp;
    // Nine tries with two seconds between two: the run's six seconds end
    // during the third pause.
    harness::RunOptions options{.env = {{"QMP_RUN_TIMEOUT", "1"}, {"QMP_TEST_PAUSE_MS", "2000"}},
                                .tmpdir = tmp.path(),
                                .binds = {harness::TestCa::shared().trusted()}};
    // Started directly because Array::run offers no way to set the environment, which here brings
    // back the pause of 2000 ms between tries.
    const auto r = harness::run(harness::beside_runner("huawei_worker"),
                                {"--url", array.url(), "--device-id", "dev1", "--username", "monitor", "--password",
                                 "s3cret", "--timeout", "2"},
                                options);
    harness::check_case(r, {"busy", {},
                            fmt::format("The run was stopped after 6 seconds (3 times --timeout) while waiting for the "
                                        "pause before asking {}{} again.\n",
                                        array.url(), FANS),
                            3});
}

// An empty answer is none to try again or to judge.
TEST(HuaweiTries, EmptyAnswerIsNoValuableResponse) {
    // These answers have no error code, and an answer without one throws, so emptiness has to be
    // recognised before the code is read.
    for (const json& empty : {json::object(), json::array(), json(nullptr)}) {
        Array array({login_route(), fan_route({{{"json", empty}}})});
        harness::TempDir tmp;
        harness::check_case(array.run(tmp), {"empty", {}, "Got no valuable response from " + array.url() + ".\n", 3});
        EXPECT_EQ(array.requests(FANS).size(), 1u) << empty.dump();
    }
}

TEST(HuaweiTries, FailedRequestsEndUnknownWithoutTries) {
    // Only an error code inside a decoded answer leads to another try; a failed HTTP status ends
    // the run at the first request.
    Array array({login_route(), fan_route({{{"status", 500}}})});
    harness::TempDir tmp;
    harness::check_case(array.run(tmp), {"HTTP 500", {},
                                         "HTTP error \"500 Internal Server Error\" while fetching " + array.url() +
                                             FANS + "\n",
                                         3});
    EXPECT_EQ(array.requests(FANS).size(), 1u);

    // Nothing listens on this port, so the run already fails at its login. Only the start of the
    // text is compared, as the rest depends on the connection error.
    const std::string closed = "https://127.0.0.1:" + std::to_string(harness::closed_port());
    auto r = harness::run(harness::beside_runner("huawei_worker"), {"--url", closed, "--device-id", "dev1", "--username", "monitor",
                                              "--password", "s3cret"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.starts_with("URL error \"")) << r.out;
}

// The array ended the session (restart, logout, session limit): it answers
// with its session code or with HTTP 401.
const json ENDED = answer(huawei::SESSION_ENDED);

TEST(HuaweiTries, EndedSessionIsDroppedAndRenewedOnce) {
    // Both ways of refusing must lead to the same renewal: the code arrives in a normal JSON
    // answer, the null stands for a bare HTTP 401.
    for (const json& refusal : {ENDED, json(nullptr)}) {
        const char* name = refusal.is_null() ? "HTTP 401" : "session code";
        Array array({login_route("t2"), fan_route({{{"json", fans()}}}, "t2", refusal)});
        harness::TempDir tmp;
        // Both parts are planted, since a session consists of token and cookie, with an expiry far
        // ahead so that the worker takes them for valid. The server accepts only t2 and so refuses
        // them.
        for (const auto& [part, value] : {std::pair{"ibasetoken", "stale"}, {"cookie", "session=old"}})
            (void)harness::run(harness::beside_runner("sqlite_worker"),
                               {"cache-set", huawei::session_key(array.options(), part), value, "99999999999"},
                               {.tmpdir = tmp.path()});
        // The count includes the refused request: one with "stale", one with "t2".
        harness::check_case(array.run(tmp), {name, {}, ok_text("2 times"), 0});
        const auto gets = array.requests(FANS);
        ASSERT_EQ(gets.size(), 2u) << name;
        EXPECT_EQ(gets[0].header("ibasetoken"), "stale") << name;
        EXPECT_EQ(gets[1].header("ibasetoken"), "t2") << name;
        EXPECT_EQ(array.requests(SESSIONS).size(), 1u) << name;
        // The new token has taken the old one's place in the cache; otherwise the next run would
        // start with a refusal again.
        EXPECT_EQ(cached(tmp, huawei::session_key(array.options(), "ibasetoken")), "t2") << name;
    }
}

TEST(HuaweiTries, SessionRefusedAfterRenewalEndsWithoutFurtherTries) {
    const struct {
        const char* name;
        json refusal;
        std::string out;
    } cases[] = {
        {"session code", ENDED, "The system is busy. Try again later.\n"},
        {"HTTP 401", nullptr, "HTTP error \"401 Unauthorized\" while fetching {url}" + std::string(FANS) + "\n"},
    };
    for (const auto& c : cases) {
        // No login hands out the token "never", so the renewed session is refused as well: login,
        // request, login, request, end. That gives 2 of each, where an ordinary error code would
        // go on to nine requests.
        Array array({login_route(), fan_route({{{"json", fans()}}}, "never", c.refusal)});
        harness::TempDir tmp;
        std::string out = c.out;
        // Only the HTTP case names the URL, and replace() at npos would throw.
        if (auto at = out.find("{url}"); at != std::string::npos) out.replace(at, 5, array.url());
        harness::check_case(array.run(tmp), {c.name, {}, out, 3});
        EXPECT_EQ(array.requests(FANS).size(), 2u) << c.name;
        EXPECT_EQ(array.requests(SESSIONS).size(), 2u) << c.name;
    }
}

TEST(HuaweiSession, CacheFilePlantedAsLinkIsNotUsed) {
    Array array({login_route(), fan_route({{{"json", fans()}}})});
    harness::TempDir tmp;
    harness::TempDir elsewhere;
    const std::string target = elsewhere.write("target.db", "");
    ASSERT_EQ(::symlink(target.c_str(), (tmp.path() + "/quorvane-monitoring-plugins-cache.db").c_str()), 0);
    // Both runs succeed but each logs in: a cache that cannot be used costs a login and does not
    // fail the run.
    for (int i = 0; i < 2; ++i) harness::check_case(array.run(tmp), {"linked cache", {}, ok_text("1 time"), 0});
    EXPECT_EQ(array.requests(SESSIONS).size(), 2u);
    // The link's target is still empty, so no token or cookie was written through the link.
    EXPECT_EQ(harness::read_file(target), "");
}

}  // namespace
