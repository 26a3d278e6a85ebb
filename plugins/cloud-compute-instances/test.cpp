/*
 * Runs the plugin against a fake OpenStack cloud and compares its output and exit code with the
 * expected ones. The helpers build on each other: server makes one record, page wraps records into
 * an answer, and nova turns one or two pages into the cloud's routes. Records and expected tables
 * take their times from before_start, which counts back from one shared start, so both sides agree
 * to the second. The tests cover paging, the always-ok option, an empty project, failures at each
 * step and a listing that does not end.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testing/openstack.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

constexpr const char* PLUGIN = "cloud-compute-instances";
using nlohmann::ordered_json;
using Cloud = harness::OpenStackCloud;

// These are in seconds, the unit that before_start and server expect.
constexpr long long MINUTE = 60, HOUR = 3600, DAY = 86400;

// A time `ago` seconds before the test began, as Nova writes it and as the
// plugin shows it. Every age below has two leading units above seconds, so
// it reads the same however long a run takes within a minute.
struct Moment {
    std::string nova;
    std::string shown;
};
Moment before_start(long long ago) {
    // The start is fixed at the first call and shared by all tests in the process. Reading the
    // clock anew could make the time in a record and the one in the expected table differ by a
    // second.
    static const long long start = std::time(nullptr);
    const std::time_t t = start - ago;
    std::tm tm{};
    // The time is broken down in UTC to fit the "Z" that the format below appends. Local time
    // would be off by the zone's offset on both sides, and the ages would no longer fit.
    gmtime_r(&t, &tm);
    char nova[32], shown[32];
    std::strftime(nova, sizeof nova, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &tm);
    return {nova, shown};
}

// ago is the age of the last update, and the creation lies 30 days before that. The addresses must
// be an object, as the plugin refuses a server without them, while the flavor is just an extra
// field that it does not read.
ordered_json server(const char* name, const char* id, const char* status, long long ago) {
    return {{"id", id}, {"name", name}, {"status", status}, {"created", before_start(ago + 30 * DAY).nova},
            {"updated", before_start(ago).nova},
            {"addresses", {{"private", {{{"addr", "10.0.0.5"}, {"version", 4}}}}}}, {"flavor", {{"id", "m1"}}}};
}

ordered_json page(ordered_json servers, bool next = false) {
    ordered_json answer = {{"servers", std::move(servers)}};
    // The link names another host than the fake cloud. The plugin has to take it only as a sign
    // that more follows and ask the cloud's own endpoint with a marker, which the two-page test
    // confirms through the recorded requests.
    if (next) answer["servers_links"] = ordered_json::array({{{"rel", "next"}, {"href", "https://nova.elsewhere.test/next"}}});
    return {{"json", answer}};
}

// Nova's server listing: one page, or two when `second` is given (asked
// with the last server of the first page as marker).
ordered_json nova(ordered_json first, ordered_json second = nullptr) {
    ordered_json routes = ordered_json::array();
    // This has to be settled before second is moved from, because it is needed again for the link
    // of the first page.
    const bool two = !second.is_null();
    if (two) {
        // The marker is read before first is moved into its page. It is read only when there are
        // two pages, so an empty first page is fine as long as it is the only one.
        const std::string marker = first.back()["id"];
        routes.push_back(Cloud::route({{"path", "/compute/v2.1/servers/detail?marker=" + marker}},
                                      page(std::move(second))));
    }
    // With two pages this answer carries the link to the next one, and with one page it has none,
    // which ends the listing.
    routes.push_back(Cloud::route({{"path", "/compute/v2.1/servers/detail"}},
                                  page(std::move(first), two)));
    return routes;
}

// The performance data: total, then every status of Nova's table.
std::string perfdata(long long total, const std::vector<std::pair<std::string, int>>& counts) {
    std::string out = fmt::format("'total'={};;;0; ", total);
    // The order must be that of the plugin's STATUSES table, since the outputs are compared as
    // whole texts.
    for (const char* status : {"ACTIVE", "BUILD", "DELETED", "ERROR", "HARD_REBOOT", "MIGRATING", "PASSWORD",
                               "PAUSED", "REBOOT", "REBUILD", "RESCUE", "RESIZE", "REVERT_RESIZE", "SHELVED",
                               "SHELVED_OFFLOADED", "SHUTOFF", "SOFT_DELETED", "SUSPENDED", "UNKNOWN",
                               "VERIFY_RESIZE"}) {
        // A status not named in counts is expected as 0, so a test lists just the ones it uses. A
        // name that is not in the list above would be ignored without a message.
        int n = 0;
        for (const auto& [name, count] : counts)
            if (name == status) n = count;
        out += fmt::format("'{}'={};;;0;{} ", status, n, total);
    }
    // Every entry ends in a space, and the last one is dropped because the plugin's output has
    // none before the line break.
    out.pop_back();
    return out;
}

// Each test gets a fresh object, so the rc files written into dir are not shared between tests.
class CloudComputeInstances : public ::testing::Test {
protected:
    harness::TempDir dir;
    // The options make the test CA known to the plugin. A run that has to log in needs them, as
    // the last check of the failure test shows.
    harness::RunOptions trusted{.binds = {harness::TestCa::shared().trusted()}};
};

// Two pages of servers: the table lists them by status text, descending;
// ERROR and a status Nova may add later are critical, VERIFY_RESIZE warns;
// the newest update is the last status change.
TEST_F(CloudComputeInstances, ServersOverTwoPagesJudgedByStatus) {
    // The servers come in neither time nor status order, so the test would notice a plugin that
    // kept the order of arrival or took the last server as the latest change. The newest is db-1,
    // updated 90 minutes before the start.
    Cloud cloud(nova({server("web-1", "a1", "ACTIVE", 2 * DAY + 3 * HOUR),
                      server("db-1", "b2", "SHUTOFF", HOUR + 30 * MINUTE),
                      server("batch-7", "c3", "ERROR", 3 * DAY + 4 * HOUR)},
                     {server("new-1", "d4", "HIBERNATED", 2 * HOUR + 15 * MINUTE),
                      server("resize-1", "e5", "VERIFY_RESIZE", 10 * DAY + 5 * HOUR)}));
    const auto at = [](long long ago) { return before_start(ago).shown; };
    // The numbered placeholders follow the order of creation, while the rows follow the sorted
    // status, and {1} is used twice because db-1 is also the last change. An age of 10 days and 5
    // hours reads "1W 3D": only the two largest units are shown, so the hours drop out.
    const std::string out = fmt::format(
        "5 servers checked. 1 active, 0 migrating, 1 demand verify resize, 1 in error. "
        "Last status change {1} UTC (1h 30m ago).\n\n"
        "Name     ! ID ! Updated (UTC)                    ! Status                  \n"
        "---------+----+----------------------------------+-------------------------\n"
        "resize-1 ! e5 ! {4} (1W 3D ago)  ! VERIFY_RESIZE [WARNING] \n"
        "db-1     ! b2 ! {1} (1h 30m ago) ! SHUTOFF                 \n"
        "new-1    ! d4 ! {3} (2h 15m ago) ! HIBERNATED [CRITICAL]   \n"
        "batch-7  ! c3 ! {2} (3D 4h ago)  ! ERROR [CRITICAL]        \n"
        "web-1    ! a1 ! {0} (2D 3h ago)  ! ACTIVE|{5}\n",
        at(2 * DAY + 3 * HOUR), at(HOUR + 30 * MINUTE), at(3 * DAY + 4 * HOUR), at(2 * HOUR + 15 * MINUTE),
        at(10 * DAY + 5 * HOUR),
        perfdata(5, {{"ACTIVE", 1}, {"ERROR", 1}, {"SHUTOFF", 1}, {"UNKNOWN", 1}, {"VERIFY_RESIZE", 1}}));
    // The exit code is 2 since the worst state wins: ERROR and HIBERNATED are critical, and
    // VERIFY_RESIZE alone would give 1. HIBERNATED is expected under UNKNOWN in the performance
    // data.
    harness::check_case(PLUGIN, {"two pages", {"--rc-file", cloud.rc_file(dir)}, out, 2}, trusted);

    // The path prefix leaves out the login request, so just the two page requests are counted.
    const auto pages = cloud.requests("/compute/");
    // ASSERT stops the test here if the count is wrong, because pages[1] below would not exist.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].target, "/compute/v2.1/servers/detail?marker=c3");
    for (const auto& p : pages) EXPECT_EQ(p.header("X-Auth-Token"), Cloud::TOKEN);
}

TEST_F(CloudComputeInstances, ShelvedServersAndNoServerAreOk) {
    // The ages are 20 days and an hour, shown as "2W 6D", and 2 hours and a minute. Both servers
    // are OK in any case, so the option changes only the text, by the note "(always ok)" before
    // the performance data.
    Cloud shelved(nova({server("old-1", "a1", "SHELVED_OFFLOADED", 20 * DAY + HOUR),
                        server("old-2", "b2", "SHELVED_OFFLOADED", 2 * HOUR + MINUTE)}));
    const std::string out = fmt::format(
        "2 servers checked. 0 active, 0 migrating, 0 demand verify resize, 0 in error. "
        "Last status change {1} UTC (2h 1m ago).\n\n"
        "Name  ! ID ! Updated (UTC)                   ! Status            \n"
        "------+----+---------------------------------+-------------------\n"
        "old-1 ! a1 ! {0} (2W 6D ago) ! SHELVED_OFFLOADED \n"
        "old-2 ! b2 ! {1} (2h 1m ago) ! SHELVED_OFFLOADED (always ok)|{2}\n",
        before_start(20 * DAY + HOUR).shown, before_start(2 * HOUR + MINUTE).shown,
        perfdata(2, {{"SHELVED_OFFLOADED", 2}}));
    harness::check_case(PLUGIN, {"shelved", {"--rc-file", shelved.rc_file(dir), "--always-ok"}, out, 0}, trusted);

    // A project without servers has no last status change to show.
    Cloud empty(nova(ordered_json::array()));
    // Zero servers still print every counter, with a total and maximum of 0, and the state stays
    // OK.
    harness::check_case(PLUGIN, {"no server", {"--rc-file", empty.rc_file(dir)},
                                 "0 servers checked. 0 active, 0 migrating, 0 demand verify resize, 0 in error. "
                                 "No status change, as there is no server.|" + perfdata(0, {}) + "\n", 0},
                        trusted);
}

TEST_F(CloudComputeInstances, FailuresEndUnknownWithTheReason) {
    // The record is complete except for the update time, so the plugin's refusal can only come
    // from that key.
    ordered_json broken = server("web-1", "a1", "ACTIVE", HOUR + MINUTE);
    broken.erase("updated");
    ordered_json routes = nova({broken});
    // All three cases below use this cloud. The first two stop before the listing, so the broken
    // server matters only to the third.
    Cloud cloud(routes);
    const std::string connect = "An error occurred while connecting to Nova\n\n";
    struct Case {
        const char* name;
        const char* rc;
        std::string out;
    };
    for (const Case& t : {
             Case{"login refused", "OS_PASSWORD=wrong\n",
                  connect + "HTTP error \"401 Unauthorized\" while fetching " + cloud.url("/v3/auth/tokens")},
             Case{"no project", "OS_PROJECT_NAME=\n", connect + dir.path() + "/no project.cnf lacks OS_PROJECT_ID or "
                                                                  "OS_PROJECT_NAME."},
             Case{"server without update time", "", "Error occured while fetching server attributes."}}) {
        // The case name becomes the name of the rc file, which keeps the files apart. It also
        // explains "no project.cnf" in the expected message, as the plugin names the file that
        // lacks the setting.
        harness::check_case(PLUGIN, {t.name, {"--rc-file", cloud.rc_file(dir, t.rc, std::string(t.name) + ".cnf")},
                                     t.out + "\n", 3},
                            trusted);
    }

    // The login works here and only the listing answers 500, so the message must have the heading
    // of the listing and not that of the connection.
    Cloud failing(ordered_json::array({Cloud::route({{"path", "/compute/v2.1/servers/detail"}}, {{"status", 500}})}));
    harness::check_case(PLUGIN, {"listing fails", {"--rc-file", failing.rc_file(dir)},
                                 "An error occurred while getting the server list from Nova\n\n"
                                 "HTTP error \"500 Internal Server Error\" while fetching " +
                                     failing.url("/compute/v2.1/servers/detail") + "\n", 3},
                        trusted);
    // No CA is passed along, as the missing rc file ends the run before any connection.
    harness::check_case(PLUGIN, {"no rc file", {"--rc-file", dir.path() + "/none"},
                                 "I/O error \"No such file or directory\" while opening or reading " + dir.path() +
                                     "/none\n", 3});

    // The certificate is verified: without the test CA the login fails.
    const auto untrusted = harness::run_plugin(PLUGIN, {"--rc-file", failing.rc_file(dir)});
    EXPECT_EQ(untrusted.code, 3);
    // Just the beginning is compared, because the rest is the TLS library's wording. The output
    // itself is printed if the check fails.
    EXPECT_TRUE(untrusted.out.starts_with(connect + "URL error ")) << untrusted.out;
}

// A Nova whose every page brings new servers and a link to the next one,
// each after a pause: the run ends at its deadline instead of paging on for
// ever, naming what it waited for.
TEST_F(CloudComputeInstances, EndlessPagesEndAtTheDeadline) {
    ordered_json answers = ordered_json::array();
    // Thirty answers with a pause of 0.2 seconds take 6 seconds in all, far more than the deadline
    // of 1 second, so the cloud cannot run out of pages first.
    for (int i = 0; i < 30; ++i) {
        // Every page needs a new id, because the last id serves as the marker of the next request.
        const std::string id = "id-" + std::to_string(i);
        auto answer = page({server("vm", id.c_str(), "ACTIVE", HOUR)}, true);
        answer["delay"] = 0.2;
        answers.push_back(std::move(answer));
    }
    // The route is written out by hand, as it holds a list of answers instead of a single one. It
    // names the expected token itself.
    Cloud cloud(ordered_json::array({{{"request", {{"path", "/compute/v2.1/servers/detail"}}},
                                      {"auth", {{"header", {{"X-Auth-Token", Cloud::TOKEN}}}}},
                                      {"answers", answers}}}));
    auto options = trusted;
    options.env = {{"QMP_RUN_TIMEOUT", "1"}};
    const auto run = harness::run_plugin(PLUGIN, {"--rc-file", cloud.rc_file(dir)}, options);
    EXPECT_EQ(run.code, 3) << run.out;
    // What the run was waiting for depends on where the deadline falls, so the text is compared
    // only up to that point.
    EXPECT_TRUE(run.out.starts_with("The run was stopped after 1 second while waiting for the ")) << run.out;
    // At 0.2 seconds a page about 5 requests fit into the deadline. The limit of 15 leaves room
    // for a slow machine and still shows that the paging stopped early.
    EXPECT_LT(cloud.requests("/compute/").size(), 15u);
}

}  // namespace
