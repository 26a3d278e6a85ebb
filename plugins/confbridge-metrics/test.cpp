/*
 * Runs the plugin against recorded bridge statistics and compares message, performance data and
 * exit code with fixed texts. The expected output is put together from shared pieces: a
 * participant count with its state, the details, and a performance data block that brings its own
 * leading pipe and final newline. One test feeds the statistics in through canned answers to cover
 * thresholds and failures. The other serves the same busy fixture from a local HTTP server to
 * check the requested path and the authentication.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "confbridge-metrics";

// Of these values, just 'participants' carries thresholds, the defaults 25 and 100. The values
// with the unit "c" are the running totals.
const std::string BUSY_PERFDATA =
    "|'bit_rate_download'=1500;;;0; 'bit_rate_upload'=2300;;;0; 'conferences'=5;;;0; "
    "'dtls_failed_endpoints'=0;;;0; 'endpoints_sending_audio'=7;;;0; 'endpoints_sending_video'=4;;;0; "
    "'endpoints_with_high_outgoing_loss'=1;;;0; 'inactive_conferences'=2;;;0; 'inactive_endpoints'=3;;;0; "
    "'incoming_loss'=0.012;;;0; 'largest_conference'=1;;;0; 'local_active_endpoints'=30;;;0; "
    "'muc_clients_configured'=1;;;0; 'muc_clients_connected'=1;;;0; 'mucs_configured'=2;;;0; "
    "'mucs_joined'=2;;;0; 'outgoing_loss'=0;;;0; 'overall_loss'=0.5;;;0; 'p2p_conferences'=1;;;0; "
    "'participants'=30;25;100;0; 'receive_only_endpoints'=6;;;0; 'rtt_aggregate'=42.75ms;;;0; "
    "'stress_level'=0.125;;;0; 'threads'=88;;;0; 'videochannels'=12;;;0; 'version'=2.3925671;;;0; "
    "'total_colibri_web_socket_messages_received'=1200c;;;0; 'total_colibri_web_socket_messages_sent'=1300c;;;0; "
    "'total_conference_seconds'=86400c;;;0; 'total_conferences_created'=44c;;;0; "
    "'total_data_channel_messages_received'=10c;;;0; 'total_data_channel_messages_sent'=11c;;;0; "
    "'total_dominant_speaker_changes'=97c;;;0; 'total_failed_conferences'=1c;;;0; 'total_ice_failed'=2c;;;0; "
    "'total_ice_succeeded'=120c;;;0; 'total_ice_succeeded_relayed'=3c;;;0; 'total_ice_succeeded_tcp'=4c;;;0; "
    "'total_loss_controlled_participant_seconds'=5c;;;0; 'total_loss_degraded_participant_seconds'=6c;;;0; "
    "'total_loss_limited_participant_seconds'=7c;;;0; 'total_partially_failed_conferences'=0c;;;0;\n";

// Stands between the state and the performance data. The bit rates there are in kilobits and are
// scaled by 1000 here: 1500 becomes 1.5Mbps and 2300 becomes 2.3Mbps.
const std::string BUSY_DETAILS =
    " in 5 conferences (1 participant in the largest conference), 12 Video Channels, Stress Level 0.125, "
    "88 JVM threads, 1.5Mbps download, 2.3Mbps upload";

// The busy bridge's performance data with other participant thresholds.
std::string busy_perfdata(const std::string& thresholds) {
    // Works on a copy, because the other cases still need the default text.
    std::string perfdata = BUSY_PERFDATA;
    // This must match BUSY_PERFDATA character for character. If it does not, find() returns npos
    // and replace() throws std::out_of_range.
    const std::string at = "'participants'=30;25;100;0;";
    // "10;30" turns the entry into 'participants'=30;10;30;0; and leaves its neighbours alone.
    perfdata.replace(perfdata.find(at), at.size(), "'participants'=30;" + thresholds + ";0;");
    return perfdata;
}

// One conference without participants: the counters are zero, but the default thresholds 25 and
// 100 are still printed.
const std::string IDLE_PERFDATA =
    "|'bit_rate_download'=0;;;0; 'bit_rate_upload'=0;;;0; 'conferences'=1;;;0; 'dtls_failed_endpoints'=0;;;0; "
    "'endpoints_sending_audio'=0;;;0; 'endpoints_sending_video'=0;;;0; 'endpoints_with_high_outgoing_loss'=0;;;0; "
    "'inactive_conferences'=0;;;0; 'inactive_endpoints'=0;;;0; 'incoming_loss'=0;;;0; 'largest_conference'=0;;;0; "
    "'local_active_endpoints'=0;;;0; 'muc_clients_configured'=0;;;0; 'muc_clients_connected'=0;;;0; "
    "'mucs_configured'=0;;;0; 'mucs_joined'=0;;;0; 'outgoing_loss'=0;;;0; 'overall_loss'=0;;;0; "
    "'p2p_conferences'=0;;;0; 'participants'=0;25;100;0; 'receive_only_endpoints'=0;;;0; "
    "'rtt_aggregate'=0ms;;;0; 'stress_level'=0;;;0; 'threads'=40;;;0; 'videochannels'=0;;;0; "
    "'version'=2.3925671;;;0; 'total_colibri_web_socket_messages_received'=0c;;;0; "
    "'total_colibri_web_socket_messages_sent'=0c;;;0; 'total_conference_seconds'=0c;;;0; "
    "'total_conferences_created'=0c;;;0; 'total_data_channel_messages_received'=0c;;;0; "
    "'total_data_channel_messages_sent'=0c;;;0; 'total_dominant_speaker_changes'=0c;;;0; "
    "'total_failed_conferences'=0c;;;0; 'total_ice_failed'=0c;;;0; 'total_ice_succeeded'=0c;;;0; "
    "'total_ice_succeeded_relayed'=0c;;;0; 'total_ice_succeeded_tcp'=0c;;;0; "
    "'total_loss_controlled_participant_seconds'=0c;;;0; 'total_loss_degraded_participant_seconds'=0c;;;0; "
    "'total_loss_limited_participant_seconds'=0c;;;0; 'total_partially_failed_conferences'=0c;;;0;\n";

// With 30 participants the default warning at 25 is reached and the critical at 100 is not, hence
// exit code 1. A threshold alerts at its own value: -c 30 is critical, while -w 31 stays OK.
// --always-ok changes the exit code but keeps the [WARNING] in the text. Unusable answers end with
// code 3 and no performance data.
TEST(ConfbridgeMetrics, CannedStatistics) {
    const harness::Case cases[] = {
        {"default thresholds", harness::canned(PLUGIN, "busy.json"),
         "30 participants [WARNING]" + BUSY_DETAILS + BUSY_PERFDATA, 1},
        {"critical at the count itself", harness::canned(PLUGIN, "busy.json", {"-w", "10", "-c", "30"}),
         "30 participants [CRITICAL]" + BUSY_DETAILS + busy_perfdata("10;30"), 2},
        {"below the thresholds", harness::canned(PLUGIN, "busy.json", {"-w", "31", "-c", "40"}),
         "30 participants" + BUSY_DETAILS + busy_perfdata("31;40"), 0},
        {"always ok", harness::canned(PLUGIN, "busy.json", {"--always-ok"}),
         "30 participants [WARNING]" + BUSY_DETAILS + " (always ok)" + BUSY_PERFDATA, 0},
        {"nobody there: no details", harness::canned(PLUGIN, "idle.json"),
         "0 participants in 1 conference" + IDLE_PERFDATA, 0},
        {"a statistic missing", harness::canned(PLUGIN, "no-threads.json"),
         "lib::jsonpath::Missing: missing \"threads\" in the answer\n", 3},
        {"no JSON", {"--test", "<html>busy</html>,,0"}, "ValueError: No JSON object could be decoded\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(ConfbridgeMetrics, AsksTheColibriStatistics) {
    // The password contains a colon itself. Basic authentication splits user and password at the
    // first colon, so "monitor:pa:ss" still means the password "pa:ss".
    harness::HttpServer bridge{{.extra = {{{"request", {{"method", "GET"}, {"path", "/colibri/stats"}}},
                                           {"auth", {{"basic", "monitor:pa:ss"}}},
                                           {"answer", {{"body_file", harness::fixture(PLUGIN, "busy.json")}}}}}}};
    // The base URL has no path; the plugin has to append /colibri/stats itself.
    const std::string base = bridge.url("");
    harness::check_case(PLUGIN, {"with authentication",
                                 {"--url", base, "--username", "monitor", "--password", "pa:ss"},
                                 "30 participants [WARNING]" + BUSY_DETAILS + BUSY_PERFDATA, 1});
    // back() is the latest request, so this has to be checked before the next run adds its own.
    EXPECT_EQ(bridge.requests().back().target, "/colibri/stats");
    harness::check_case(PLUGIN, {"without it", {"--url", base},
                                 "HTTP error \"401 Unauthorized\" while fetching " + base + "/colibri/stats\n", 3});
    // Without --username and --password the plugin must send no Authorization header at all, not
    // an empty one.
    EXPECT_FALSE(bridge.requests().back().header("Authorization"));
}

}  // namespace
