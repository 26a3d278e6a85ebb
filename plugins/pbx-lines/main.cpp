// pbx-lines: the PBX's active channels against the maximum number of calls,
// from the section "starface_channels" of its monitoring module's answer.
#include <optional>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/families/pbx.hpp"

#include <fmt/format.h>

namespace {

using lib::base::get_perfdata;
using lib::base::Value;

// The version and the description go to the argument parser; neither has a part in the check
// itself.
constexpr const char* VERSION = "2024041001";
constexpr const char* DESCRIPTION =
    "Checks the PBX's active channels (DAHDI, SIP and others) against the maximum number of "
    "calls, in percent, through the PBX's monitoring module.";
constexpr const char* SECTION = "starface_channels";

void main_(int argc, char** argv) {
    const auto args = lib::pbx::parse_usage_args(argc, argv, DESCRIPTION, VERSION, "the call usage");
    std::optional<Value> max_calls;
    long long dahdi = 0, sip = 0, other = 0;
    // A line is the maximum if it ends in "max calls" and otherwise a channel, told by its
    // beginning. Whatever is neither DAHDI nor SIP counts as other, so each further line of the
    // section raises the usage. Should the maximum come twice, the last one holds.
    for (const std::string& line : lib::pbx::read_section(args.pbx, SECTION)) {
        if (line.ends_with("max calls"))
            max_calls = lib::pbx::number(lib::pbx::remove_all(line, " max calls"), "The maximum number of calls");
        else if (line.starts_with("DAHDI/"))
            ++dahdi;
        else if (line.starts_with("SIP/"))
            ++sip;
        else
            ++other;
    }

    std::string msg, perfdata;
    int state = lib::base::STATE_OK;
    const long long channels = dahdi + sip + other;
    // Without a maximum, or with one of 0, there is nothing to divide by: the state stays OK
    // whatever the thresholds.
    if (max_calls && max_calls->to_double() != 0) {
        // Rounded before it is judged, so that state and text agree: 2 of 30 is 6.67, becomes 6.7
        // and meets a threshold of 6.70.
        const double usage = lib::base::round1(lib::base::percent(static_cast<double>(channels), max_calls->to_double()));
        state = lib::base::get_state(usage, args.WARN, args.CRIT, "ge");
        msg += fmt::format("{}% call usage ({}/{}){}. ", lib::base::num2str(usage), channels, max_calls->text(),
                           lib::base::state2str(state, true, " "));
        perfdata += get_perfdata("used_percent", usage, "%", args.WARN, args.CRIT, 0, 100);
        perfdata += get_perfdata("max_calls", *max_calls, {}, {}, {}, 0);
    }
    if (channels > 0) {
        msg += "Current channels: ";
        if (dahdi) msg += fmt::format("{}x DAHDI, ", dahdi);
        if (sip) msg += fmt::format("{}x SIP, ", sip);
        if (other) msg += fmt::format("{}x other, ", other);
    } else {
        // The two blanks stand where the channel list has its ", ", as without_separator() below
        // takes the end off either text.
        msg += "No channels active.  ";
    }
    // An empty Value leaves the last field of the channel items empty, while a maximum of 0 is
    // still written as 0.
    const Value max = max_calls ? *max_calls : Value();
    perfdata += get_perfdata("channel_dahdi", dahdi, {}, {}, {}, 0, max);
    perfdata += get_perfdata("channel_sip", sip, {}, {}, {}, 0, max);
    perfdata += get_perfdata("channel_other", other, {}, {}, {}, 0, max);
    lib::base::oao(lib::pbx::without_separator(msg), state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
