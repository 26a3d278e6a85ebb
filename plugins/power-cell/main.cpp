// power-cell: the charge left in the host's battery, and whether it runs on
// mains power or for how long it can go on without.
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/os/procfs.hpp"
#include "lib/os/sensors.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the charge left in the battery, in percent.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CRIT = 5;
constexpr long long DEFAULT_WARN = 20;

// The thresholds are whole percentages of the charge left, and the lower one is the critical one,
// as less is worse here.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
};

// The parser writes through the pointers it is given, so the fields have their values only after
// parse(); an option that is not given keeps its default.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold as a percentage of the charge left (at or below). "
                              "Default: {}",
                              DEFAULT_CRIT));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold as a percentage of the charge left (at or below). "
                              "Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const auto o = parse_args(argc, argv);
    auto source = lib::procfs::Source::system();
    const auto found = lib::sensors::battery(source);
    // The result has two levels: the outer one is empty if the host has no power supplies to read
    // at all, the inner one if there are some but no battery among them. The first is unknown, the
    // second OK. Both calls end the run, which the access below relies on.
    if (!found) lib::base::cu("Platform not supported.");
    if (!*found) lib::base::oao("No battery installed.", lib::base::STATE_OK, {}, o.ALWAYS_OK);
    const auto& b = **found;
    // A charge that cannot be read ends as unknown; taken as 0 it would be a false critical.
    if (!b.percent)
        lib::base::cu(fmt::format("The battery {} tells no charge: neither energy_now and energy_full, charge_now "
                                  "and charge_full nor capacity can be read.",
                                  lib::txt::printable(b.name)));
    const double percent = *b.percent;

    // Two decimals are for the text only, while state and performance data take the full value. A
    // charge of 5.004 % is thus shown as 5.0% but is not yet critical at a threshold of 5.
    std::string msg = lib::base::num2str(lib::base::round2(percent)) + "%";
    // Mains power comes first: a time left is mentioned only when the battery is not plugged in.
    if (b.plugged)
        msg += percent < 100 ? " (plugged in and charging)" : " (plugged in and fully charged)";
    else if (b.seconds_left)
        msg += fmt::format(", {} left (not plugged in and discharging)",
                           lib::human::seconds2human(static_cast<double>(*b.seconds_left)));
    else
        msg += ", unknown time left (not plugged in and discharging)";

    // Plugged in, or with no rate of discharge, the time left is not determined.
    const lib::base::Value seconds_left =
        b.seconds_left ? lib::base::Value(*b.seconds_left) : lib::base::Value("U");
    const std::string perfdata =
        lib::base::get_perfdata("battery_percent", percent, "%", o.WARN, o.CRIT, 0, 100) +
        lib::base::get_perfdata("battery_secsleft", seconds_left, "s", {}, {}, 0);
    // With "le" a charge at the threshold counts already: 20 % warns and 5 % is critical by
    // default. Being plugged in makes no difference, so a battery charging at 3 % is critical too.
    lib::base::oao(msg, lib::base::get_state(percent, o.WARN, o.CRIT, "le"), perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
