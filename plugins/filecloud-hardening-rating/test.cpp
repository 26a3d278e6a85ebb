#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/clock.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

using json = nlohmann::ordered_json;
constexpr const char* PLUGIN = "filecloud-hardening-rating";
constexpr const char* SERVER = "cloud.example.com";
constexpr const char* UUID = "3f2c9d4e-1b7a-4c55-9e0f-7d1a2b3c4d5e";

// The UTC day `days` before today (the runs' zone is UTC).
std::string days_ago(int days) {
    const std::time_t t = std::time(nullptr) - days * 86400L;
    std::tm tm{};
    gmtime_r(&t, &tm);
    // "%Y-%m-%d" needs 11 bytes with the terminator for a four-digit year, so 16 are enough.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// A scan result with every hardening in place.
json scan(int rating, const std::string& day) {
    // Nested braces whose pairs start with a string become JSON objects. The empty vulnerability
    // list therefore has to be spelled json::array(), as empty braces would not give an array. The
    // keys must match the paths that the plugin's main_ reads.
    return {{"id", UUID},
            {"domain", SERVER},
            {"rating", rating},
            {"scannedAt", {{"date", day + " 08:15:42.000000"}, {"timezone_type", 3}, {"timezone", "UTC"}}},
            {"product", "Nextcloud"},
            {"version", "28.0.4"},
            {"latestVersionInBranch", true},
            {"hardenings",
             {{"appPasswordsScannedForHaveIBeenPwned", true}, {"bruteforceProtection", true}, {"CSPv3", true},
              {"passwordConfirmation", true}, {"appPasswordsCanBeRestricted", true}, {"__HostPrefix", true},
              {"sameSiteCookies", true}}},
            {"vulnerabilities", json::array()},
            {"setup",
             {{"headers",
               {{"X-Frame-Options", true}, {"X-XSS-Protection", true}, {"X-Download-Options", true},
                {"X-Content-Type-Options", true}, {"X-Permitted-Cross-Domain-Policies", true}}},
              {"https", {{"enforced", true}, {"used", true}}}}}};
}

// One entry of the server's route table: the request to match and the answer to give. The answers
// used here are "json" for a JSON body, "body" for a literal one and "status" for an HTTP error.
json route(const char* method, const std::string& path, json answer) {
    return {{"request", {{"method", method}, {"path", path}}}, {"answer", std::move(answer)}};
}

// The scan service over TLS, answering the queue with UUID and the result
// for it; the requeue answers with an empty body.
struct ScanService {
    harness::HttpServer server;
    // The result is routed for UUID only, so a queue answer with another uuid leads the plugin to
    // a 404. Tests of a failing queue pass their own `queue` and leave the rest as it is.
    explicit ScanService(json result, json queue = {{"json", {{"uuid", UUID}}}})
        : server({.extra = {route("POST", "/api/queue", std::move(queue)),
                            route("GET", std::string("/api/result/") + UUID, {{"json", std::move(result)}}),
                            route("POST", "/api/requeue", {{"body", ""}})},
                  .tls = true}) {}

    // The bind makes the test authority's certificate known to the run. Without it the TLS
    // handshake fails, which the last case of ServiceFailures relies on by passing the environment
    // alone.
    [[nodiscard]] harness::RunOptions options() const {
        return {.env = {{"QMP_HARDENING_SCAN_URL", server.url("")}}, .binds = {harness::TestCa::shared().trusted()}};
    }
    [[nodiscard]] std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == path;
        return n;
    }
};

TEST(FilecloudHardeningRating, GradesAndFindings) {
    const std::string today = days_ago(0);
    const std::string clean = " rating for cloud.example.com, checked at " + today + ", on Nextcloud v28.0.4.\n";
    const struct {
        int rating;
        std::string out;
        int code;
    } grades[] = {{0, "\"F\"" + clean, 2}, {1, "\"E\"" + clean, 2}, {2, "\"D\"" + clean, 1},
                  {3, "\"C\"" + clean, 1}, {4, "\"A\"" + clean, 0}, {5, "\"A+\"" + clean, 0}};
    // The answers are fixed when a ScanService is constructed, so each rating gets a server of its
    // own.
    for (const auto& g : grades) {
        ScanService service(scan(g.rating, today));
        harness::check_case(PLUGIN, {"grade", {"--url", SERVER}, g.out, g.code}, service.options());
    }

    json weak = scan(4, today);
    weak["latestVersionInBranch"] = false;
    // `value` refers to the element inside `weak`, so the assignment changes the document itself
    // and covers each key that scan() put there.
    for (auto& [name, value] : weak["hardenings"].items()) value = false;
    for (auto& [name, value] : weak["setup"]["headers"].items()) value = false;
    weak["setup"]["https"] = {{"enforced", false}, {"used", false}};
    // Two objects in an array. The second has no "url", which shows that only the title is needed
    // for the message.
    weak["vulnerabilities"] = {{{"title", "Password reset link leak"}, {"url", "x"}},
                               {{"title", "Share token brute force"}}};
    ScanService service(weak);
    // Rating 4 is kept while all findings are present: the exit code must stay 0, since findings
    // do not affect the state.
    harness::check_case(
        PLUGIN,
        {"every finding", {"--url", SERVER},
         "\"A\" rating for cloud.example.com, checked at " + today +
             ", on Nextcloud v28.0.4 (NOT on latest patch level). "
             "Password check against HaveIBeenPwned database missing. Bruteforce protection setting missing. "
             "CSPv3 HTTP feature missing. Password confirmation setting missing. App passwords cannot be restricted. "
             "__HostPrefix missing. Same-Site-Cookie Enforcing missing. "
             "Known vulnerablities: Password reset link leak; Share token brute force. "
             "Header X-Frame-Options missing. Header X-XSS-Protection missing. Header X-Download-Options missing. "
             "Header X-Content-Type-Options missing. Header X-Permitted-Cross-Domain-Policies missing. "
             "HTTPS not enforced. HTTPS not used.\n",
         0},
        service.options());

    const auto seen = service.server.requests();
    // One queue call and one result call. The scan is from today, hence far below the default
    // trigger of 14 days, and no requeue may follow.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "url=cloud.example.com");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("X-CSRF"), "true");
    EXPECT_EQ(seen[1].target, std::string("/api/result/") + UUID);
}

// A result older than --trigger days is reported, and a re-scan asked for
// with the queue's body. Its age counts from the start of its local day and
// is rounded up: the runs happen just after and just before local midnight
// (in a zone whose date is not UTC's).
TEST(FilecloudHardeningRating, RescanOfOldResults) {
    constexpr int AFTER_MIDNIGHT = 5;
    // With 13 days in between this gives 13 days and 86340 s, or 13.999 days, which rounds up to
    // 14 and does not exceed the trigger. With 14 days in between it becomes 15 and does.
    constexpr int BEFORE_MIDNIGHT = 86400 - 60;  // the run's own time stays before it
    const struct {
        const char* name;
        int at;    // seconds past local midnight
        int days;  // the scan day, days before today
        std::vector<std::string> more;
        bool requeued;
    } cases[] = {
        {"scanned 14 days ago, just after midnight: 15 days old", AFTER_MIDNIGHT, 14, {}, true},
        {"scanned 14 days ago, just before midnight: 15 days old", BEFORE_MIDNIGHT, 14, {}, true},
        {"scanned 13 days ago, just before midnight: 14 days old", BEFORE_MIDNIGHT, 13, {}, false},
        {"scanned 13 days ago, just after midnight: 14 days old", AFTER_MIDNIGHT, 13, {}, false},
        {"scanned yesterday, just after midnight: 2 days old", AFTER_MIDNIGHT, 1, {"--trigger", "1"}, true},
        {"scanned today, just before midnight: 1 day old", BEFORE_MIDNIGHT, 0, {"--trigger", "1"}, false},
        {"scanned today, trigger 0", AFTER_MIDNIGHT, 0, {"--trigger", "0"}, true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ScanService> service;
        std::string day;
        // The clock is taken inside the lambda, right before the run, so that little of the 60
        // second margin is used up. The lambda also sets `day` and `service`, which the checks
        // below need; the service is held by pointer because it can only be built once the day is
        // known.
        const auto run = [&] {
            const auto clock = harness::wall_clock_at(std::time(nullptr), c.at);
            day = clock.date(-c.days);
            service = std::make_unique<ScanService>(scan(5, day));
            std::vector<std::string> args = {"--url", SERVER};
            args.insert(args.end(), c.more.begin(), c.more.end());
            auto options = service->options();
            // The plugin reads the scan day as local time, so it must run in the zone for which
            // the clock worked out `day`.
            options.tz = clock.tz;
            return harness::run_plugin(PLUGIN, args, options);
        }();
        // The run has already taken place, so the case carries no arguments, only the name and
        // what is expected. Rating 5 keeps the exit code at 0 whether or not a re-scan was
        // requested.
        harness::check_case(run, {c.name, {},
                                  "\"A+\" rating for cloud.example.com, checked at " + day + ", on Nextcloud v28.0.4." +
                                      (c.requeued ? " Result was outdated, re-scan requested." : "") + "\n",
                                  0});
        // Checked for both outcomes, since a requeue that was sent but not mentioned in the
        // message would otherwise go unnoticed.
        ASSERT_EQ(service->count("/api/requeue"), c.requeued ? 1u : 0u) << c.name;
        if (c.requeued) {
            // The requeue is the last of the three calls, after queue and result, so back() is the
            // one to look at.
            const auto requeue = service->server.requests().back();
            EXPECT_EQ(requeue.body, "url=cloud.example.com");
            EXPECT_EQ(requeue.header("X-CSRF"), "true");
        }
    }
}

// Each of these ends with exit code 3 and a single line naming the cause, whether the error came
// back from a call or was thrown in main_.
TEST(FilecloudHardeningRating, ServiceFailures) {
    const std::string today = days_ago(0);
    {
        ScanService service(scan(5, today), {{"status", 503}});
        harness::check_case(PLUGIN,
                            {"queue refused", {"--url", SERVER},
                             "HTTP error \"503 Service Unavailable\" while fetching " + service.server.url("") +
                                 "/api/queue\n",
                             3},
                            service.options());
    }
    {
        // The body is valid JSON here. The message is nevertheless the one for undecodable JSON,
        // because get_scan_uuid() uses a single text for every unusable answer.
        ScanService service(scan(5, today), {{"json", {{"error", "rate limited"}}}});
        harness::check_case(PLUGIN, {"no uuid", {"--url", SERVER}, "No JSON object could be decoded\n", 3},
                            service.options());
    }
    {
        // A uuid is one path segment, whatever it holds.
        ScanService service(scan(5, today), {{"json", {{"uuid", "../admin?x=1"}}}});
        // The 404 is intended, as no route matches. What counts is the address in the message:
        // slash, question mark and equals sign arrive as %2F, %3F and %3D, so the request stays
        // below /api/result/ and gains no query.
        harness::check_case(PLUGIN,
                            {"uuid quoted", {"--url", SERVER},
                             "HTTP error \"404 Not Found\" while fetching " + service.server.url("") +
                                 "/api/result/..%2Fadmin%3Fx%3D1\n",
                             3},
                            service.options());
    }
    {
        ScanService service(scan(7, today));
        harness::check_case(PLUGIN, {"rating out of range", {"--url", SERVER},
                                     "std::out_of_range: rating 7 is not one of 0 to 5\n", 3},
                            service.options());
    }
    {
        ScanService service(scan(5, today));
        harness::check_case(PLUGIN,
                            {"certificate not trusted", {"--url", SERVER},
                             "URL error \"SSL certificate problem: unable to get local issuer certificate\" for " +
                                 service.server.url("") + "/api/queue\n",
                             3},
                            {.env = {{"QMP_HARDENING_SCAN_URL", service.server.url("")}}});
    }
}

}  // namespace
