// confbridge-metrics: the participants of a Jitsi Videobridge against
// thresholds, and every COLIBRI statistic as performance data.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/jitsi.hpp"
#include "lib/core/version.hpp"

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the number of participants on a Jitsi Videobridge and reports its COLIBRI REST statistics "
    "as performance data.";

// Both limits are inclusive: with the defaults 24 participants are fine, 25 warn and 100 are
// critical.
constexpr long long DEFAULT_WARN = 25;
constexpr long long DEFAULT_CRIT = 100;

// The statistics before "participants", and those after it up to "version".
constexpr const char* GAUGES_BEFORE[] = {
    "bit_rate_download",        "bit_rate_upload",
    "conferences",              "dtls_failed_endpoints",
    "endpoints_sending_audio",  "endpoints_sending_video",
    "endpoints_with_high_outgoing_loss", "inactive_conferences",
    "inactive_endpoints",       "incoming_loss",
    "largest_conference",       "local_active_endpoints",
    "muc_clients_configured",   "muc_clients_connected",
    "mucs_configured",          "mucs_joined",
    "outgoing_loss",            "overall_loss",
    "p2p_conferences",
};
// Each name comes with its unit; only rtt_aggregate has one, the others pass an empty string.
constexpr std::pair<const char*, const char*> GAUGES_AFTER[] = {
    {"receive_only_endpoints", ""}, {"rtt_aggregate", "ms"}, {"stress_level", ""},
    {"threads", ""},                {"videochannels", ""},
};
// Counters since the bridge started (unit "c").
constexpr const char* COUNTERS[] = {
    "total_colibri_web_socket_messages_received", "total_colibri_web_socket_messages_sent",
    "total_conference_seconds",                   "total_conferences_created",
    "total_data_channel_messages_received",       "total_data_channel_messages_sent",
    "total_dominant_speaker_changes",             "total_failed_conferences",
    "total_ice_failed",                           "total_ice_succeeded",
    "total_ice_succeeded_relayed",                "total_ice_succeeded_tcp",
    "total_loss_controlled_participant_seconds",  "total_loss_degraded_participant_seconds",
    "total_loss_limited_participant_seconds",     "total_partially_failed_conferences",
};

// Adds the two thresholds to the connection options shared with the other Jitsi check. The initial
// values hold when an option is not given.
struct Options : lib::jitsi::Options {
    long long WARN = DEFAULT_WARN;
    long long CRIT = DEFAULT_CRIT;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::jitsi::add_options(parser, o);
    // The parser keeps pointers into o, so parse has to run while this object is alive and before
    // it is returned.
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the number of participants. Default: >= {}", DEFAULT_WARN));
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the number of participants. Default: >= {}", DEFAULT_CRIT));
    parser.parse(argc, argv);
    return o;
}

// A statistic as the number the bridge sent, integer or not; a missing
// statistic or one that is no number ends the run naming it.
lib::base::Value stat(const nlohmann::ordered_json& stats, std::string_view key) {
    return lib::base::answer_value(lib::jsonpath::get_number(stats, key));
}

// For arithmetic and for choosing singular or plural. Where a statistic is printed, stat is used
// instead, as it keeps the number in the form the bridge sent.
double number(const nlohmann::ordered_json& stats, std::string_view key) {
    return lib::jsonpath::get_number(stats, key).get<double>();
}

// Reads all statistics before anything is printed, so a missing one ends the run without partial
// output. The state depends on the participants alone; the rest is reported but not judged.
void main_(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    const auto stats = lib::jitsi::statistics(args);

    std::string perfdata;
    // The performance data keeps a fixed order: these gauges, participants, the remaining gauges,
    // version, then the counters. Moving a name between the arrays changes the output.
    for (const char* key : GAUGES_BEFORE) perfdata += lib::base::get_perfdata(key, stat(stats, key), {}, {}, {}, 0);
    const auto participants = stat(stats, "participants");
    // The only entry that carries thresholds; for the others those fields stay empty.
    perfdata += lib::base::get_perfdata("participants", participants, {}, args.WARN, args.CRIT, 0);
    for (const auto& [key, unit] : GAUGES_AFTER)
        perfdata += lib::base::get_perfdata(key, stat(stats, key), unit, {}, {}, 0);
    // Performance data holds numbers only, so the version text is turned into one, which lets a
    // graph show when the bridge was updated.
    const std::string version = lib::txt::json2str(lib::jsonpath::get(stats, "version"));
    perfdata += lib::base::get_perfdata("version", lib::version::version2float(version), {}, {}, {}, 0);
    // The unit "c" marks a value that keeps growing, so a graphing tool should draw its rate and
    // not its total.
    for (const char* key : COUNTERS) perfdata += lib::base::get_perfdata(key, stat(stats, key), "c", {}, {}, 0);

    const int state = lib::base::get_state(participants, args.WARN, args.CRIT);
    const double count = participants.to_double();
    // The numbers are printed through text() as sent, while the double values serve only to pick
    // between "participant" and "participants".
    std::string msg = fmt::format("{} {}{} in {} {}", participants.text(), lib::txt::pluralize("participant", count),
                                  lib::base::state2str(state, true, " "), stat(stats, "conferences").text(),
                                  lib::txt::pluralize("conference", number(stats, "conferences")));
    // An empty bridge gets the short message. The keys read in this block are also in the gauge
    // arrays, so a missing one has ended the run already, whether or not anyone is connected.
    if (count > 0) {
        const auto largest = stat(stats, "largest_conference");
        // The bit rates are multiplied by 1000 for bps2human, so 2500 is shown as 2500000 bits per
        // second. The performance data above keeps the unscaled number.
        msg += fmt::format(
            " ({} {} in the largest conference), {} Video Channels, Stress Level {}, {} JVM threads, "
            "{} download, {} upload",
            largest.text(), lib::txt::pluralize("participant", largest.to_double()),
            stat(stats, "videochannels").text(), stat(stats, "stress_level").text(), stat(stats, "threads").text(),
            lib::human::bps2human(number(stats, "bit_rate_download") * 1000),
            lib::human::bps2human(number(stats, "bit_rate_upload") * 1000));
    }
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
