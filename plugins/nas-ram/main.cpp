// nas-ram: the memory usage of a QTS NAS.
#include <string>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/qts.hpp"

namespace {

// Works out the share of memory in use from the total and free amounts in the NAS's system
// information. The percentage alone decides the state; the three amounts in bytes are added to the
// message and the performance data for reading and graphing.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the memory usage of a QNAP NAS running QTS.";

constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_WARN = 80;
// The NAS's figures are taken as MiB: a total of 8192 becomes 8589934592 bytes, or 8.0GiB.
constexpr double MIB = 1024.0 * 1024.0;

lib::qts::UsageOptions parse_args(int argc, char** argv) {
    lib::qts::UsageOptions o;
    // Set before parsing, so that options given on the command line replace them.
    o.CRIT = DEFAULT_CRIT;
    o.WARN = DEFAULT_WARN;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::qts::add_options(parser, o);
    lib::qts::add_usage_thresholds(parser, o, "memory usage");
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    namespace qts = lib::qts;
    using lib::human::bytes2human;
    const auto args = parse_args(argc, argv);

    const auto info = qts::sysinfo(args);
    const double total = qts::number(info, "func.ownContent.root.total_memory") * MIB;
    const double free = qts::number(info, "func.ownContent.root.free_memory") * MIB;
    const double used = total - free;
    // Has to precede the division below. Dividing by MIB again shows the figure as the NAS sent
    // it.
    if (total <= 0) lib::base::cu(fmt::format("The NAS reports a total memory of {} MiB.", total / MIB));
    // Rounded before it is judged, so state and printed value agree: 2900 of 3000 gives 96.67.
    const double usage = lib::base::round2(used / total * 100);

    // "gt" leaves a usage of exactly 80 at OK.
    const int state = lib::base::get_state(usage, args.WARN, args.CRIT, "gt");
    // The byte values carry no thresholds, only the range from 0 to the total.
    const std::string perfdata = lib::base::get_perfdata("ram-utilisation", usage, "%", args.WARN, args.CRIT, 0, 100) +
                                 lib::base::get_perfdata("total", total, "B", {}, {}, 0, total) +
                                 lib::base::get_perfdata("used", used, "B", {}, {}, 0, total) +
                                 lib::base::get_perfdata("free", free, "B", {}, {}, 0, total);
    lib::base::oao(fmt::format("{}% - total: {}, used: {}, free: {}", lib::base::num2str(usage), bytes2human(total),
                               bytes2human(used), bytes2human(free)),
                   state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
