/*
 * Feeds the plugin variations of one stored answer and compares its full output and exit code.
 * Most cases change a few fields of the fixture, write the result to a temporary file and pass it
 * with --test. The licence cases also choose the time zone of the run, since the outcome depends
 * on the local date. A last group fetches over HTTP to cover the URL and failing answers. The
 * expected texts share the helpers for the perfdata, so a change of its format has to be made
 * there.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/clock.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
constexpr const char* PLUGIN = "docserver-metrics";

// Parsed anew on each call, so a case can change its answer without touching the next one.
json info() { return json::parse(harness::read_file(harness::fixture(PLUGIN, "info.json"))); }

// The defaults fit the fixture's 20 connections: 90 percent is 18.0, 95 percent 19.0, and 20 is
// the upper end. The thresholds are argument {0} and repeat for all six values; {1} is the view
// maximum. The text ends with a space because the user count follows it.
std::string perfdata(const std::string& view_max = "17", const std::string& thresholds = "18.0;19.0;0;20") {
    return fmt::format(
        "'conn_hour_view_min'=1;{0} 'conn_hour_view_avr'=6.25;{0} 'conn_hour_view_max'={1};{0} "
        "'conn_hour_edit_min'=0;{0} 'conn_hour_edit_avr'=1.5;{0} 'conn_hour_edit_max'=3;{0} ",
        thresholds, view_max);
}
const std::string USERS = "'unique_users'=5;;;0;";

// change is a plain function pointer, so the lambdas in the table can't capture anything.
struct Variant {
    const char* name;
    void (*change)(json&);
    std::string out;
    int code;
};

TEST(DocserverMetrics, ConnectionsAndLicence) {
    // Maxima of 18 and 19 meet the limits exactly and show that both are inclusive. With 3
    // connections the limits are 2.7 and 2.85, so 17 views and 3 edits are both critical, and the
    // perfdata must show these limits without rounding noise.
    const Variant variants[] = {
        {"licensed, below the thresholds", [](json&) {},
         "Max 20 connections, licensed, last hour: 1/6.25/17 views and 0/1.5/3 edits (min/avr/max), "
         "5 unique users, v7.5.1|" + perfdata() + USERS + "\n",
         0},
        {"view maximum reaches 0.9 x connections",
         [](json& i) { i["connectionsStat"]["hour"]["view"]["max"] = 18; },
         "Max 20 connections, licensed, last hour: 1/6.25/18 views [WARNING] and 0/1.5/3 edits (min/avr/max), "
         "5 unique users, v7.5.1|" + perfdata("18") + USERS + "\n",
         1},
        {"view maximum reaches 0.95 x connections",
         [](json& i) { i["connectionsStat"]["hour"]["view"]["max"] = 19; },
         "Max 20 connections, licensed, last hour: 1/6.25/19 views [CRITICAL] and 0/1.5/3 edits (min/avr/max), "
         "5 unique users, v7.5.1|" + perfdata("19") + USERS + "\n",
         2},
        {"edits judged too",
         [](json& i) { i["connectionsStat"]["hour"]["edit"]["max"] = 3; i["licenseInfo"]["connections"] = 3; },
         "Max 3 connections, licensed, last hour: 1/6.25/17 views [CRITICAL] and 0/1.5/3 edits [CRITICAL] "
         "(min/avr/max), 5 unique users, v7.5.1|" +
             perfdata("17", "2.7;2.85;0;3") + USERS + "\n",
         2},
        {"one connection, no licence, no user count",
         [](json& i) {
             // One connection checks the singular in the text and limits below one, 0.9 and 0.95;
             // the maxima must be 0 here to stay OK.
             i["licenseInfo"]["connections"] = 1;
             i["licenseInfo"]["hasLicense"] = false;
             // An empty end date must add no note and no warning.
             i["licenseInfo"]["endDate"] = "";
             i["connectionsStat"]["hour"]["view"] = {{"min", 0}, {"avr", 0}, {"max", 0}};
             i["connectionsStat"]["hour"]["edit"] = {{"min", 0}, {"avr", 0}, {"max", 0}};
             // Without usersInfo both the text and the perfdata lose the user count. The expected
             // perfdata is spelled out because perfdata() would leave a space at its end.
             i.erase("usersInfo");
         },
         "Max 1 connection, no license, last hour: 0/0/0 views and 0/0/0 edits (min/avr/max), v7.5.1|"
         "'conn_hour_view_min'=0;0.9;0.95;0;1 'conn_hour_view_avr'=0;0.9;0.95;0;1 'conn_hour_view_max'=0;0.9;0.95;0;1 "
         "'conn_hour_edit_min'=0;0.9;0.95;0;1 'conn_hour_edit_avr'=0;0.9;0.95;0;1 'conn_hour_edit_max'=0;0.9;0.95;0;1\n",
         0},
        {"one unique user", [](json& i) { i["usersInfo"]["uniqueUserCount"] = 1; },
         "Max 20 connections, licensed, last hour: 1/6.25/17 views and 0/1.5/3 edits (min/avr/max), "
         "1 unique user, v7.5.1|" + perfdata() + "'unique_users'=1;;;0;\n",
         0},
        {"missing statistics", [](json& i) { i["connectionsStat"]["hour"].erase("edit"); },
         "lib::jsonpath::Missing: missing \"connectionsStat.hour.edit.min\" in the answer\n", 3},
    };
    // The directory has to outlive the loop, as each run reads its file from there.
    harness::TempDir dir;
    int n = 0;
    for (const auto& v : variants) {
        json answer = info();
        v.change(answer);
        // The counter gives each variant a file of its own. In the --test value the file comes
        // first, the second field stays empty and the third is 0.
        const std::string file = dir.write(fmt::format("answer-{}.json", n++), answer.dump());
        harness::check_case(PLUGIN, {v.name, {"--test", file + ",,0"}, v.out, v.code});
    }
}

// The licence's end is compared by its day with today's local date; within
// ten days it warns with the time left. The runs happen just after and just
// before local midnight (in a zone whose date is not UTC's).
TEST(DocserverMetrics, LicenceEnd) {
    constexpr int AFTER_MIDNIGHT = 5;
    constexpr int BEFORE_MIDNIGHT = 86400 - 60;  // the run's own time stays before it
    const std::string rest = ", last hour: 1/6.25/17 views and 0/1.5/3 edits (min/avr/max), 5 unique users, v7.5.1|" +
                             perfdata() + USERS + "\n";
    // The times of day check that only dates count. One minute before midnight, an end tomorrow
    // still reads 1D and not a minute, and an end in 10 days reads 1W 3D, 7 + 3 days. 10 and 11
    // days sit on the two sides of the warning limit, 0 and 1 on those of the expiry.
    const struct {
        const char* name;
        int at;    // seconds past local midnight
        int days;  // the end day, days after today
        std::string note;
        int code;
    } cases[] = {
        {"ends in 5 days", AFTER_MIDNIGHT, 5, " (expires in 5D) [WARNING]", 1},
        {"ends in 10 days", BEFORE_MIDNIGHT, 10, " (expires in 1W 3D) [WARNING]", 1},
        {"ends in 11 days", AFTER_MIDNIGHT, 11, "", 0},
        {"ends tomorrow, just before midnight", BEFORE_MIDNIGHT, 1, " (expires in 1D) [WARNING]", 1},
        {"ends today, just after midnight", AFTER_MIDNIGHT, 0, " (expired) [WARNING]", 1},
        {"ends today, just before midnight", BEFORE_MIDNIGHT, 0, " (expired) [WARNING]", 1},
        {"ended 3 days ago", AFTER_MIDNIGHT, -3, " (expired) [WARNING]", 1},
    };
    harness::TempDir dir;
    for (const auto& c : cases) {
        // The zone is worked out from the current time right before each run; computed once for
        // the whole table, it would drift away from the wanted time of day as the cases go by.
        const auto run = [&] {
            const auto clock = harness::wall_clock_at(std::time(nullptr), c.at);
            json answer = info();
            // The time of day and the "Z" are the same in all cases, and the plugin must ignore
            // them; only the day decides.
            answer["licenseInfo"]["endDate"] = clock.date(c.days) + "T23:59:59.000Z";
            const std::string file = dir.write("answer.json", answer.dump());
            // The zone is handed to the plugin's process, where it decides what "today" is.
            return harness::run_plugin(PLUGIN, {"--test", file + ",,0"}, {.tz = clock.tz});
        }();
        // The run is already done, so the case carries an empty argument list and serves for the
        // comparison alone.
        harness::check_case(run, {c.name, {}, "Max 20 connections, licensed" + c.note + rest, c.code});
    }
}

TEST(DocserverMetrics, AsksTheServer) {
    // /missing has no route on purpose, which yields the 404. /broken answers normally, but with a
    // page that is not JSON.
    harness::HttpServer server{{.extra = {{{"request", {{"method", "GET"}, {"path", "/office/info/info.json"}}},
                                           {"answer", {{"body_file", harness::fixture(PLUGIN, "info.json")}}}},
                                          {{"request", {{"path", "/broken/info/info.json"}}},
                                           {"answer", {{"body", "<html>maintenance</html>"}}}}}}};
    const std::string base = server.url("");
    // The base URL with "/office" shows that the plugin appends its path to the one given. The
    // last case puts the answer's text itself into --test and must end in the same message as the
    // broken page from the server.
    const harness::Case cases[] = {
        {"answer", {"--url", base + "/office"},
         "Max 20 connections, licensed, last hour: 1/6.25/17 views and 0/1.5/3 edits (min/avr/max), "
         "5 unique users, v7.5.1|" + perfdata() + USERS + "\n",
         0},
        {"no JSON", {"--url", base + "/broken"}, "ValueError: No JSON object could be decoded\n", 3},
        {"not found", {"--url", base + "/missing"},
         "HTTP error \"404 Not Found\" while fetching " + base + "/missing/info/info.json\n", 3},
        {"canned no JSON", {"--test", "<html>,,0"}, "ValueError: No JSON object could be decoded\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

}  // namespace
