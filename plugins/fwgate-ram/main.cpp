// fwgate-ram: the memory usage of a FortiGate (or another FortiOS appliance),
// judged against the appliance's own memory thresholds where it has them.
#include <string>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/fortios.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the memory usage of a FortiGate (or another appliance running FortiOS) over its REST API. "
    "The thresholds are the appliance's own (memory-use-threshold-green and -red) where it has them, "
    "else the given ones.";

// These apply only where the appliance sends no threshold of its own for that level. The
// comparison further down is strict, so with them a usage of 82 is still OK and 83.5 warns.
constexpr long long DEFAULT_WARN = 82;
constexpr long long DEFAULT_CRIT = 88;

struct Options : lib::fortios::Options {
    long long WARN = DEFAULT_WARN;
    long long CRIT = DEFAULT_CRIT;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::fortios::add_options(parser, o);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for memory usage in percent, used when the appliance "
                              "has no memory-use-threshold-red. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for memory usage in percent, used when the appliance "
                              "has no memory-use-threshold-green. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    namespace fortios = lib::fortios;
    const Options args = parse_args(argc, argv);

    const auto usage = fortios::get(args, "monitor/system/resource/usage", "resource=mem&interval=1-min");
    // The 0 in the path picks the first entry of the "mem" list. A missing path or a value that is
    // no number throws here, which ends the run as UNKNOWN before the settings are requested.
    const auto value = fortios::value(lib::jsonpath::get_number(usage, "results.mem.0.current"));

    const auto settings = fortios::get(args, "cmdb/system/global");
    // An absent threshold comes back as a null pointer instead of an exception, because an
    // appliance without these settings is a normal case.
    const auto* green = lib::jsonpath::find_number(settings, "results.memory-use-threshold-green");
    const auto* red = lib::jsonpath::find_number(settings, "results.memory-use-threshold-red");
    // Each level falls back by itself, so the pair can be mixed: an appliance that has only red at
    // 84 is judged by 82 from the options and by its own 84. Where the appliance has a value, it
    // wins even over an explicit -w or -c.
    const lib::base::Value warn = green ? fortios::value(green) : lib::base::Value(args.WARN);
    const lib::base::Value crit = red ? fortios::value(red) : lib::base::Value(args.CRIT);

    const int state = lib::base::get_state(value, warn, crit, "gt");
    // The performance data carries the thresholds that were really applied, not the ones from the
    // command line.
    lib::base::oao(fmt::format("{}%", value.text()), state,
                   lib::base::get_perfdata("usage_percent", value, "%", warn, crit, 0, 100), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
