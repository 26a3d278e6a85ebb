// Metabase is the scripted HTTP server: a login that grants the sessions
// "<prefix>1", "<prefix>2" in turn, and the three reads, which take only the session
// the test names as valid.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "bi-activity";
constexpr const char* SESSION = "/api/session";

// The defaults produce the numbers in REPORT and PERF. Fields such as "active" and the totals of
// databases and questions differ from their neighbours, so reading the wrong path would show up in
// the output.
json stats(int users = 3, int analyzed = 1, int alerts = 1) {
    return {{"version", "v0.49.3"},
            {"stats",
             {{"user", {{"users", {{"total", users}, {"active", 2}}}}},
              {"database", {{"databases", {{"total", 2}, {"analyzed", analyzed}}}}},
              {"question", {{"questions", {{"total", 14}, {"gui", 12}}}}},
              {"alert", {{"alerts", alerts}}},
              {"pulse", {{"pulses", 0}}},
              {"collection", {{"collections", 4}}},
              {"system", {{"processors", 8}, {"max_memory", 3968}}}}}};
}

// An activity 1 h 2 min 5 s old, in the run's zone (UTC).
json activity(json details = {{"name", "Revenue"}}) {
    // 3725 = 3600 + 2 * 60 + 5. The report shows "1h 2m" until the minute changes, which leaves a
    // run about 55 seconds before the expected text no longer fits.
    const std::time_t at = std::time(nullptr) - 3725;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The second entry is older and has no user. If the plugin read it, the required
    // "user.common_name" would be missing and the run would fail.
    return json::array({{{"topic", "card-create"},
                         {"details", std::move(details)},
                         {"user", {{"common_name", "Jane Doe"}}},
                         {"timestamp", text}},
                        {{"topic", "user-joined"}, {"details", json::object()}, {"timestamp", "2020-01-01T00:00:00"}}});
}

// Scripts one server per object. The session granted first is "<prefix>1", so with the default
// `valid` the first login works, while "s2" makes the server refuse the first session and accept
// the second.
struct Metabase {
    // `valid`: the session the reads accept.
    explicit Metabase(const std::string& valid = "s1", json stats_answer = {{"json", stats()}},
                      json activity_answer = {{"json", activity()}}, const std::string& prefix = "s") {
        // Shared by the three reads; a request with another session is answered with 401.
        const json auth = {{"header", {{"X-Metabase-Session", valid}}}};
        server.add(json::array(
            {{{"request", {{"method", "POST"}, {"path", SESSION}, {"json", {{"username", "metabase-admin"}}}}},
              {"answers", json::array({{{"json", {{"id", prefix + "1"}}}}, {{"json", {{"id", prefix + "2"}}}}})}},
             {{"request", {{"path", "/api/activity"}}}, {"auth", auth}, {"answer", std::move(activity_answer)}},
             {{"request", {{"path", "/api/setting/site-name"}}}, {"auth", auth}, {"answer", {{"json", "Acme BI"}}}},
             {{"request", {{"path", "/api/util/stats"}}}, {"auth", auth}, {"answer", std::move(stats_answer)}}}));
    }
    // The quote inside the password shows whether the login body is escaped properly.
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {}) const {
        more.insert(more.begin(), {"--url", server.url(""), "--password", "pw\"1"});
        return more;
    }
    [[nodiscard]] std::size_t logins() const {
        // Counts the login requests the server received, which tells a reused session from a new
        // one.
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == SESSION;
        return n;
    }
    harness::HttpServer server;
};

const std::string PERF =
    "|'alerts'=1;;;0; 'collections'=4;;;0; 'cpu'=8;;;0; 'dbs_analyzed'=1;;;0; 'pulses'=0;;;0; "
    "'questions_gui'=12;;;0; 'ram'=3968MB;;;0; 'users'=3;;;0;\n";
// Uses PERF while it is being initialized, so it has to stay below it: objects of one source file
// are initialized in the order of their definitions.
const std::string REPORT =
    "\"Acme BI\" on Metabase v0.49.3; 3 users, 1 DB analyzed, 12 questions (GUI), 1 alert, 0 pulses, "
    "4 collections; 8 CPUs, 3968 MiB RAM\nLast activity: \"card-create/Revenue\" by Jane Doe (1h 2m ago)" + PERF;

TEST(BiActivity, ReportAndSessionKeptForLaterRuns) {
    Metabase metabase;
    // Both runs share this folder and with it the session cache.
    harness::TempDir dir;
    harness::check_case(PLUGIN, {"first run logs in", metabase.args(), REPORT, 0}, {.tmpdir = dir.path()});
    harness::check_case(PLUGIN, {"second run reuses the session", metabase.args(), REPORT, 0}, {.tmpdir = dir.path()});
    // The report is the same in both runs; the number of logins is what proves that the second one
    // took its session from the cache.
    EXPECT_EQ(metabase.logins(), 1u);
    const auto login = metabase.server.requests()[0];
    // Compares the exact bytes, including the blanks after colon and comma and the escaped quote.
    EXPECT_EQ(login.body, R"({"username": "metabase-admin", "password": "pw\"1"})");
    EXPECT_EQ(login.header("content-type"), "application/json");
}

// Two servers on one host: B never sees the session A granted.
TEST(BiActivity, SessionsKeptPerServer) {
    // Different prefixes make the sessions distinguishable: a1 is valid at A alone, b1 at B alone.
    Metabase a("a1", {{"json", stats()}}, {{"json", activity()}}, "a");
    Metabase b("b1", {{"json", stats()}}, {{"json", activity()}}, "b");
    harness::TempDir dir;
    harness::check_case(PLUGIN, {"server A", a.args(), REPORT, 0}, {.tmpdir = dir.path()});
    harness::check_case(PLUGIN, {"server B", b.args(), REPORT, 0}, {.tmpdir = dir.path()});
    // Goes back to A after B stored its session in the same cache. Had B replaced A's entry, a
    // second login at A would follow and the count below would be 2.
    harness::check_case(PLUGIN, {"server A again", a.args(), REPORT, 0}, {.tmpdir = dir.path()});
    EXPECT_EQ(a.logins(), 1u);
    EXPECT_EQ(b.logins(), 1u);
    for (const auto& r : b.server.requests()) EXPECT_NE(r.header("X-Metabase-Session"), "a1") << r.target;
}

// Metabase ended the cached session: the run logs in once more and goes on.
TEST(BiActivity, EndedSessionLogsInOnce) {
    // Valid is s2, but the first login grants s1, so the cache is left with a session the server
    // refuses.
    Metabase metabase("s2");
    harness::TempDir dir;
    harness::TempDir seed;
    // The first run is refused with its fresh session s1 and ends UNKNOWN.
    const auto first = harness::run_plugin(PLUGIN, metabase.args(), {.tmpdir = dir.path()});
    EXPECT_EQ(first.code, 3);
    // The address is that of the first read, as fetch_all() stops there.
    EXPECT_EQ(first.out, "HTTP error \"401 Unauthorized\" while fetching " + metabase.server.url("/api/activity") + "\n");
    // A fresh session that is refused must not lead to a second login within the same run.
    EXPECT_EQ(metabase.logins(), 1u);
    // The next one finds s1 cached, is refused, logs in for s2 and succeeds.
    harness::check_case(PLUGIN, {"renewed", metabase.args(), REPORT, 0}, {.tmpdir = dir.path()});
    // The count covers both runs: one login from the first and one from this one.
    EXPECT_EQ(metabase.logins(), 2u);
    harness::check_case(PLUGIN, {"renewed session kept", metabase.args(), REPORT, 0}, {.tmpdir = dir.path()});
    // Still 2, so the renewed session has replaced the refused one in the cache.
    EXPECT_EQ(metabase.logins(), 2u);
}

TEST(BiActivity, FewerAndMissing) {
    struct Case {
        json stats;
        json activity;
        std::string out;
        int code;
    };
    // The first case turns the singular and plural forms round and has no details name, so the
    // slash is gone too. The others end in exceptions, which run() prints with type and text: a
    // missing count, an empty list, a date in another form, and a valid time with text behind it.
    const Case cases[] = {
        {stats(1, 2, 0), activity(json::object()),
         "\"Acme BI\" on Metabase v0.49.3; 1 user, 2 DBs analyzed, 12 questions (GUI), 0 alerts, 0 pulses, "
         "4 collections; 8 CPUs, 3968 MiB RAM\nLast activity: \"card-create\" by Jane Doe (1h 2m ago)|'alerts'=0;;;0; "
         "'collections'=4;;;0; 'cpu'=8;;;0; 'dbs_analyzed'=2;;;0; 'pulses'=0;;;0; 'questions_gui'=12;;;0; "
         "'ram'=3968MB;;;0; 'users'=1;;;0;\n",
         0},
        {{{"version", "v1"}, {"stats", json::object()}}, activity(),
         "lib::jsonpath::Missing: missing \"stats.user.users.total\" in the answer\n", 3},
        {stats(), json::array(), "std::runtime_error: the activity list of the answer is empty\n", 3},
        {stats(), json::array({{{"topic", "x"}, {"user", {{"common_name", "J"}}}, {"timestamp", "01.05.2024 10:00"}}}),
         "std::invalid_argument: the activity timestamp \"01.05.2024 10:00\" is no date and time\n", 3},
        {stats(), json::array({{{"topic", "x"}, {"user", {{"common_name", "J"}}}, {"timestamp", "2024-05-01T10:00:00 UTC"}}}),
         "std::invalid_argument: the activity timestamp \"2024-05-01T10:00:00 UTC\" is no date and time\n", 3},
    };
    for (const auto& c : cases) {
        Metabase metabase("s1", {{"json", c.stats}}, {{"json", c.activity}});
        const auto r = harness::run_plugin(PLUGIN, metabase.args());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, c.code);
    }
}

// Metabase sends instants, with milliseconds and a zone; a time without a
// zone is this host's wall clock. The run's zone is two hours east of UTC,
// so each form is read in its own way.
TEST(BiActivity, TimestampForms) {
    const std::time_t at = std::time(nullptr) - 3725;
    // Writes the same instant as a clock `offset` seconds ahead of UTC shows it. The pattern has
    // to name the matching zone: 3600 goes with "+01:00", -5 * 3600 with "-0500".
    const auto written = [at](long offset, const char* pattern) {
        const std::time_t shifted = at + offset;
        std::tm tm{};
        gmtime_r(&shifted, &tm);
        char text[48];
        std::strftime(text, sizeof text, pattern, &tm);
        return std::string(text);
    };
    // Six spellings of one instant. The last two have no zone and so carry the wall clock of the
    // run, two hours ahead. The fractions shorten the age by less than a second, and 3725 s has 5
    // s to spare above the full minute, so the text stays "1h 2m".
    const std::string forms[] = {
        written(0, "%Y-%m-%dT%H:%M:%S.345Z"),
        written(0, "%Y-%m-%dT%H:%M:%SZ"),
        written(3600, "%Y-%m-%dT%H:%M:%S.000+01:00"),
        written(-5 * 3600, "%Y-%m-%dT%H:%M:%S-0500"),
        written(2 * 3600, "%Y-%m-%dT%H:%M:%S"),
        written(2 * 3600, "%Y-%m-%dT%H:%M:%S.5"),
    };
    for (const auto& timestamp : forms) {
        json answer = activity();
        // Replaces the timestamp of the first entry, the one the plugin reports.
        answer[0]["timestamp"] = timestamp;
        Metabase metabase("s1", {{"json", stats()}}, {{"json", answer}});
        // In POSIX zone texts the sign is reversed: "CET-2" lies two hours east of UTC. If the
        // plugin took a zoned time for wall clock, or the other way round, the age would be off by
        // hours.
        const auto r = harness::run_plugin(PLUGIN, metabase.args(), {.tz = "CET-2"});
        EXPECT_EQ(r.out, REPORT) << timestamp;
        EXPECT_EQ(r.code, 0) << timestamp;
    }
}

// The login goes as JSON and names the session's key: its texts must be
// UTF-8, or the run ends with a usage error naming the option.
TEST(BiActivity, LoginTextsMustBeUtf8) {
    harness::HttpServer server;
    for (const char* option : {"--username", "--password", "--url"}) {
        std::vector<std::string> args = {"--url", server.url(""), "--password", "x", "--username", "admin"};
        // The byte 0xff does not occur in UTF-8. The hex escape ends before the "m", which is no
        // hex digit. The bad value follows a complete set of good options, so it is the one thing
        // left to refuse.
        args.insert(args.end(), {option, "ad\xffmin"});
        harness::check_usage_error(
            harness::run_plugin(PLUGIN, args), PLUGIN,
            fmt::format("argument {}: the value is not UTF-8 text",
                        std::string_view(option) == "--password" ? "-p/--password" : option));
    }
    // The refusal has to come before the network is used, so no login may have arrived.
    EXPECT_TRUE(server.requests().empty());
}

TEST(BiActivity, LoginFailures) {
    harness::HttpServer server;
    const std::string login = server.url(SESSION);
    // The username selects the answer, so one server can serve the three cases: a blank body, JSON
    // without an id, and status 401.
    server.add(json::array({{{"request", {{"path", SESSION}, {"json", {{"username", "empty"}}}}}, {"answer", {{"body", ""}}}},
                            {{"request", {{"path", SESSION}, {"json", {{"username", "noid"}}}}},
                             {"answer", {{"json", {{"errors", {{"password", "did not match"}}}}}}}},
                            {{"request", {{"path", SESSION}, {"json", {{"username", "refused"}}}}},
                             {"answer", {{"status", 401}}}}}));
    // The 401 shows that a refused login is final: the text is the HTTP error of the login
    // address, not the hint about a wrong password, which stands for an answer without an id.
    const harness::Case cases[] = {
        {"empty answer", {"--username", "empty"}, "There was no result from " + login + ".\n", 3},
        {"no id", {"--username", "noid"}, "Something went wrong, maybe wrong username/password.\n", 3},
        {"refused", {"--username", "refused"}, "HTTP error \"401 Unauthorized\" while fetching " + login + "\n", 3},
    };
    // Takes a copy of the case, since the address of the server is added to its options.
    for (auto c : cases) {
        c.args.insert(c.args.end(), {"--url", server.url(""), "--password", "x"});
        harness::check_case(PLUGIN, c);
    }
}

}  // namespace
