// rotor-speeds: the speeds of the host's fans, judged against thresholds in
// revolutions per minute.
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
constexpr const char* DESCRIPTION = "Checks the speed of the fans in RPM.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CRIT = 20000;
constexpr long long DEFAULT_WARN = 10000;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the fan speed in RPM (at or above). Default: {}",
                              DEFAULT_CRIT));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the fan speed in RPM (at or above). Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const auto o = parse_args(argc, argv);
    auto source = lib::procfs::Source::system();
    const auto chips = lib::sensors::fans(source);
    // Both calls end the run: the next line dereferences chips, and the trimming after the loops
    // needs at least one chip in the list. A host without fans is OK, not UNKNOWN.
    if (!chips) lib::base::cu("Platform not supported.");
    if (chips->empty()) lib::base::oao("No fans detected.", lib::base::STATE_OK, {}, o.ALWAYS_OK);

    int state = lib::base::STATE_OK;
    std::string msg, perfdata;
    for (const auto& chip : *chips) {
        msg += fmt::format("{}: ", lib::txt::printable(chip.name));
        std::string entries;
        for (const auto& fan : chip.entries) {
            // The comparison is at or above, so with the defaults 9999 RPM is OK and 10000 RPM a
            // warning. A stopped fan at 0 RPM stays OK.
            const int s = lib::base::get_state(fan.rpm, o.WARN, o.CRIT, "ge");
            state = lib::base::get_worst(state, s);
            if (!entries.empty()) entries += ", ";
            // A fan without a label is shown under its chip's name, as in "nct6775 = 0 RPM".
            entries += fmt::format("{} = {} RPM{}", lib::txt::printable(fan.label.empty() ? chip.name : fan.label),
                                   fan.rpm, lib::base::state2str(s, true, " (", ")"));
            // The performance data gets the raw label, even an empty one, so that an unlabelled
            // fan of nct6775 becomes 'nct6775_' and not the fallback name used in the text.
            perfdata += lib::base::get_perfdata(lib::sensors::perfdata_label(chip.name, fan.label), fan.rpm, "",
                                                o.WARN, o.CRIT, 0);
        }
        msg += entries + "; ";
    }
    // Each chip has added a closing "; " and the last one goes. msg holds at least one chip's text
    // here, so the subtraction cannot wrap below zero.
    msg.resize(msg.size() - 2);
    lib::base::oao(msg, state, perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
