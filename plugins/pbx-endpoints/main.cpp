// pbx-endpoints: the PBX's SIP peers online and offline, monitored and not,
// from the section "starface_peers" of its monitoring module's answer.
// Always OK.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/families/pbx.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024041001";
constexpr const char* DESCRIPTION =
    "Shows the PBX's SIP peers, online and offline, monitored and unmonitored, through the "
    "PBX's monitoring module. Always returns OK.";
constexpr const char* SECTION = "starface_peers";

void main_(int argc, char** argv) {
    const auto args = lib::pbx::parse_args(argc, argv, DESCRIPTION, VERSION);
    // Held in a variable because the iterator found below, and the text read through it, point
    // into this vector.
    const auto lines = lib::pbx::read_section(args, SECTION);
    // Takes the first line that has the phrase in lower case with a blank on both sides. Later
    // lines like it are ignored.
    auto peers = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" sip peers ") != std::string::npos;
    });
    if (peers == lines.end()) lib::pbx::lacks(SECTION, "line with the SIP peers");
    const auto w = lib::pbx::split_blanks(*peers);
    // The highest index used below is 11, so this check must come first and must end the run. "12
    // sip peers in total" has five words and stops here with a message that quotes it.
    if (w.size() < 12)
        lib::base::cu(fmt::format("The line with the SIP peers has fewer than 12 words: \"{}\"", *peers));

    // Words 1, 5, 7, 10 and 12, counted from 1.
    struct Count {
        const char* label;
        std::string_view value;
    };
    // The indexes count from 0, so w[4] is the fifth word. The words in between are not looked at,
    // so a change in the line's wording that moves a number would shift these counts.
    const Count counts[] = {{"sip_peers", w[0]},   {"mon_online", w[4]},    {"mon_offline", w[6]},
                            {"unmon_online", w[9]}, {"unmon_offline", w[11]}};
    std::string perfdata;
    for (const Count& c : counts) perfdata += lib::base::get_perfdata(c.label, c.value, {}, {}, {}, 0);
    lib::base::oao(fmt::format("{} SIP Peers: {} online / {} offline (monitored), {} online / {} offline "
                               "(unmonitored)",
                               w[0], w[4], w[6], w[9], w[11]),
                   lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
