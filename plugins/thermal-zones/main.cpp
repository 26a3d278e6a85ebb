// thermal-zones: the temperatures of the host's hardware monitoring chips,
// each judged against its sensor's own high and critical limits.
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/os/procfs.hpp"
#include "lib/os/sensors.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the temperatures of the hardware sensors against the high (WARN) and critical (CRIT) "
    "limits each sensor reports itself.";

constexpr bool DEFAULT_ALWAYS_OK = false;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const auto o = parse_args(argc, argv);
    auto source = lib::procfs::Source::system();
    const auto chips = lib::sensors::temperatures(source);
    // No result at all means the readings are not available on this host, for example without
    // /sys/class; that is state 3, unlike the empty list below.
    if (!chips) lib::base::cu("Platform not supported.");
    // Also reached when the chips have only other sensors, such as fans. The loop below relies on
    // at least one chip.
    if (chips->empty()) lib::base::oao("Can't read any temperature.", lib::base::STATE_OK, {}, o.ALWAYS_OK);

    int state = lib::base::STATE_OK;
    std::string msg, perfdata;
    for (const auto& chip : *chips) {
        msg += fmt::format("* {}: ", lib::txt::printable(chip.name));
        std::string entries;
        for (const auto& t : chip.entries) {
            // A limit the sensor does not report is not tested.
            const int s = lib::base::get_state(t.current, t.high, t.critical, "ge");
            state = lib::base::get_worst(state, s);
            if (!entries.empty()) entries += ", ";
            // A sensor without a label is shown under its chip's name, as in "acpitz = 27.8°C".
            entries += fmt::format("{} = {}°C{}", lib::txt::printable(t.label.empty() ? chip.name : t.label),
                                   lib::base::num2str(t.current), lib::base::state2str(s, true, " "));
            // The sensor's own limits go along with the value; one it does not report leaves its
            // field empty.
            perfdata += lib::base::get_perfdata(lib::sensors::perfdata_label(chip.name, t.label), t.current, "",
                                                t.high, t.critical, 0);
        }
        msg += entries + "\n";
    }
    // Removes the newline after the last chip. The text cannot be empty here, since an empty list
    // has ended the run above.
    msg.pop_back();
    // The worst state of all sensors decides; with --always-ok the text still shows it, but the
    // exit state is 0.
    lib::base::oao(msg, state, perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
