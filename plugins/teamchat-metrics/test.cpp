#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/teamchat.hpp"

namespace {

constexpr const char* PLUGIN = "teamchat-metrics";

// The expected output for statistics.json, text before the bar and performance data after it. The
// same counter appears in both forms: 156485 messages read "156.5K" in the text, and 4831838208
// bytes are 4.5 times 1024^3, so "4.5GiB".
const std::string STATISTICS =
    "23/128 users online, 156.5K msgs, 1.5K uploads, 4.5GiB upload total size, v6.5.3\n"
    "* Users: 128 total, 23 online, 2 busy, 6 away, 97 offline\n"
    "* Types and Distribution: 31 connected, 117 activated users, 1 activated guest, 8 deactivated users, "
    "2 Rocket.Chat app users\n"
    "* Total Uploads: 1534, 4.5GiB size\n"
    "* Total Rooms: 342 rooms, 41 channels, 19 private groups, 268 direct msg rooms, 14 discussions, "
    "0 omnichannel rooms\n"
    "* Total Messages: 156.5K, 1 thread, 48210 in channels, 12.9K in priv groups, 95.4K in direct msg, "
    "0.0 in omnichannel|"
    "'rc_totalUsers'=128;;;0; 'rc_onlineUsers'=23;;;0; 'rc_busyUsers'=2;;;0; 'rc_awayUsers'=6;;;0; "
    "'rc_offlineUsers'=97;;;0; 'rc_totalConnectedUsers'=31;;;0; 'rc_activeUsers'=117;;;0; "
    "'rc_activeGuests'=1;;;0; 'rc_nonActiveUsers'=8;;;0; 'rc_appUsers'=2;;;0; 'rc_uploadsTotal'=1534;;;0; "
    "'rc_uploadsTotalSize'=4831838208B;;;0; 'rc_totalRooms'=342;;;0; 'rc_totalChannels'=41;;;0; "
    "'rc_totalPrivateGroups'=19;;;0; 'rc_totalDirect'=268;;;0; 'rc_totalDiscussions'=14;;;0; "
    "'rc_totalLivechat'=0;;;0; 'rc_totalMessages'=156485;;;0; 'rc_totalThreads'=1;;;0; "
    "'rc_totalChannelMessages'=48210;;;0; 'rc_totalPrivateGroupMessages'=12873;;;0; "
    "'rc_totalDirectMessages'=95402;;;0; 'rc_totalLivechatMessages'=0;;;0;\n";

// Counters the server does not report (busyUsers, uploadsTotalSize) or
// reports as null (totalLivechat) show as n/a and count 0; counts of 1 take
// the singular, also in number2human form (1.0 msg).
const std::string SPARSE =
    "1/1 users online, 1.0 msg, 1.0 upload, n/a upload total size, v6.5.3\n"
    "* Users: 1 total, 1 online, n/a busy, 0 away, 0 offline\n"
    "* Types and Distribution: 1 connected, 1 activated user, 0 activated guests, 0 deactivated users, "
    "1 Rocket.Chat app user\n"
    "* Total Uploads: 1, n/a size\n"
    "* Total Rooms: 1 room, 1 channel, 0 private groups, 0 direct msg rooms, 1 discussion, n/a omnichannel rooms\n"
    "* Total Messages: 1.0, 0 threads, 1 in channels, 0.0 in priv groups, 0.0 in direct msg, 0.0 in omnichannel|"
    "'rc_totalUsers'=1;;;0; 'rc_onlineUsers'=1;;;0; 'rc_busyUsers'=0;;;0; 'rc_awayUsers'=0;;;0; "
    "'rc_offlineUsers'=0;;;0; 'rc_totalConnectedUsers'=1;;;0; 'rc_activeUsers'=1;;;0; 'rc_activeGuests'=0;;;0; "
    "'rc_nonActiveUsers'=0;;;0; 'rc_appUsers'=1;;;0; 'rc_uploadsTotal'=1;;;0; 'rc_uploadsTotalSize'=0B;;;0; "
    "'rc_totalRooms'=1;;;0; 'rc_totalChannels'=1;;;0; 'rc_totalPrivateGroups'=0;;;0; 'rc_totalDirect'=0;;;0; "
    "'rc_totalDiscussions'=1;;;0; 'rc_totalLivechat'=0;;;0; 'rc_totalMessages'=1;;;0; 'rc_totalThreads'=0;;;0; "
    "'rc_totalChannelMessages'=1;;;0; 'rc_totalPrivateGroupMessages'=0;;;0; 'rc_totalDirectMessages'=0;;;0; "
    "'rc_totalLivechatMessages'=0;;;0;\n";

// Counters sent as text: "many" is no number (n/a, 0), " 1 " is one.
const std::string AS_TEXT =
    "3/12 users online, 1.5K msgs, 1.5K uploads, 2.0KiB upload total size, v6.5.3\n"
    "* Users: 12 total, 3 online, n/a busy, 1 away, 8 offline\n"
    "* Types and Distribution: 4 connected, 11 activated users, 1 activated guest, 0 deactivated users, "
    "2 Rocket.Chat app users\n"
    "* Total Uploads: 1500, 2.0KiB size\n"
    "* Total Rooms: 5 rooms, 2 channels, 1 private group, 2 direct msg rooms, 0 discussions, 0 omnichannel rooms\n"
    "* Total Messages: 1.5K, 1 thread, 900 in channels, 100.0 in priv groups, 500.5 in direct msg, 0.0 in "
    "omnichannel|"
    "'rc_totalUsers'=12;;;0; 'rc_onlineUsers'=3;;;0; 'rc_busyUsers'=0;;;0; 'rc_awayUsers'=1;;;0; "
    "'rc_offlineUsers'=8;;;0; 'rc_totalConnectedUsers'=4;;;0; 'rc_activeUsers'=11;;;0; 'rc_activeGuests'=1;;;0; "
    "'rc_nonActiveUsers'=0;;;0; 'rc_appUsers'=2;;;0; 'rc_uploadsTotal'=1500;;;0; 'rc_uploadsTotalSize'=2048B;;;0; "
    "'rc_totalRooms'=5;;;0; 'rc_totalChannels'=2;;;0; 'rc_totalPrivateGroups'=1;;;0; 'rc_totalDirect'=2;;;0; "
    "'rc_totalDiscussions'=0;;;0; 'rc_totalLivechat'=0;;;0; 'rc_totalMessages'=1500;;;0; 'rc_totalThreads'=1;;;0; "
    "'rc_totalChannelMessages'=900;;;0; 'rc_totalPrivateGroupMessages'=100;;;0; 'rc_totalDirectMessages'=500.5;;;0; "
    "'rc_totalLivechatMessages'=0;;;0;\n";

// The session of a run ends with a logout that carries its two headers.
void logged_out(const harness::TeamChat& server, const std::string& base, const char* token, const char* user) {
    const auto logouts = server.requests(base + "/logout");
    // ASSERT leaves this helper before logouts[0] is read from an empty list; the calling test
    // goes on after it. The base in the output tells which session failed.
    ASSERT_EQ(logouts.size(), 1u) << base;
    EXPECT_EQ(logouts[0].method, "POST");
    EXPECT_EQ(logouts[0].header("X-Auth-Token"), token);
    EXPECT_EQ(logouts[0].header("X-User-Id"), user);
}

TEST(TeamchatMetrics, StatisticsOfOneSession) {
    // The first server sees a single run, so the requests recorded below belong to that run alone.
    harness::TeamChat server(harness::fixture(PLUGIN, "statistics.json"));
    harness::check_case(PLUGIN, {"statistics", server.args(), STATISTICS, 0});

    const auto seen = server.server().requests();
    // Login, statistics and logout, and nothing else. ASSERT is needed because the lines below
    // index into the list.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/v1/login");
    // The body is form-encoded: a space goes out as "+" and an ampersand as "%26", which would
    // otherwise end the password field early.
    EXPECT_EQ(seen[0].body, "user=monitor&password=pa+ss%26word");
    EXPECT_EQ(seen[1].target, "/api/v1/statistics");
    logged_out(server, "/api/v1", "t1", "u1");

    // A second server with its own fixture, since the fixture is fixed when the server is built.
    harness::TeamChat sparse(harness::fixture(PLUGIN, "sparse.json"));
    harness::check_case(PLUGIN, {"counters missing", sparse.args(), SPARSE, 0});
}

// Counters sent as numeric text count as the numbers they read as; a text
// that is no number shows as n/a.
TEST(TeamchatMetrics, CountersSentAsText) {
    // Covers both ways find reads text: whole numbers, and the fraction 500.5, which must keep its
    // decimals in the performance data.
    harness::TeamChat server(harness::fixture(PLUGIN, "as-text.json"));
    harness::check_case(PLUGIN, {"counters as text", server.args(), AS_TEXT, 0});
}

// The URL of every message goes out masked: the user information's password
// and the token of the query (this answer to the login is empty).
TEST(TeamchatMetrics, UrlInTheMessageIsMasked) {
    // Answers the login with an empty JSON object, so the request itself succeeds and the plugin
    // has to complain about the content, naming the URL.
    harness::HttpServer server({.extra = {{{"request", {{"method", "POST"}, {"path", "/empty"}}},
                                           {"answer", {{"json", nlohmann::ordered_json::object()}}}}}});
    std::string base = server.url("/empty?token=query-secret-1");
    // The offset of 3 skips "://", so the user information lands right before the host.
    base.insert(base.find("://") + 3, "user:url-password-1@");
    // What the message must show instead: the user name stays readable, the password becomes eight
    // asterisks, and so does the token from its equals sign on.
    std::string shown = server.url("/empty?token********.");
    shown.insert(shown.find("://") + 3, "user:********@");
    // Both plugins take their connection options and statistics from lib::rocket, so both have to
    // mask the URL.
    for (const char* program : {"teamchat-metrics", "teamchat-release"})
        harness::check_case(program, {"empty login answer",
                                      {"--url", base, "--username", "monitor", "--password", "pw"},
                                      "There was no result from " + shown + "\n", 3});
}

TEST(TeamchatMetrics, FailuresEndUnknownAndStillLogOut) {
    harness::TeamChat server(harness::fixture(PLUGIN, "statistics.json"));
    // The address of the server without a path, needed because the expected error messages contain
    // the full URL.
    const std::string at = server.server().url("");
    // Under /stale the login works but the statistics answer 401. The error must name the
    // statistics URL, and the state is 3.
    harness::check_case(PLUGIN, {"statistics refused", server.args("/stale"),
                                 "HTTP error \"401 Unauthorized\" while fetching " + at + "/stale/statistics\n", 3});
    // This session has its own token and user, t2 and u2, so a logout with the values of another
    // session would show here.
    logged_out(server, "/stale", "t2", "u2");
    // Under /garbled the request succeeds and only the decoding fails, which must not skip the
    // logout either.
    harness::check_case(PLUGIN, {"statistics no JSON", server.args("/garbled"),
                                 "ValueError: No JSON object could be decoded\n", 3});
    logged_out(server, "/garbled", "t1", "u1");

    // Without a session there is nothing to end.
    harness::check_case(PLUGIN, {"login refused", server.args("/refused"),
                                 "HTTP error \"401 Unauthorized\" while fetching " + at + "/refused/login\n", 3});
    // A refused login yields no token, so the run has to stop before the statistics and must not
    // send a logout.
    EXPECT_TRUE(server.requests("/refused/statistics").empty());
    EXPECT_TRUE(server.requests("/refused/logout").empty());
}

}  // namespace
