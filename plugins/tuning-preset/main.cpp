// tuning-preset: the active tuned profile against the expected one.
#include <string>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/shell.hpp"

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the active tuned profile against the expected one.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* DEFAULT_TUNING_PRESET = "virtual-guest";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string TUNING_PRESET = DEFAULT_TUNING_PRESET;
};

// The parser gets pointers into `o`, so the defaults stand for whatever the command line leaves
// out, and parse() has to run before `o` is returned.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--profile"}, &o.TUNING_PRESET,
                  fmt::format("The expected tuned profile. Default: {}", DEFAULT_TUNING_PRESET));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto run = lib::shell::shell_exec({"tuned-adm", "active"});
    // cu() ends the run as UNKNOWN, so run.value is read only after a successful call.
    if (!run.ok) lib::base::cu("tuned is not applicable to your system.");
    // Lowering comes before the replacement because the prefix is written in lower case: "Current
    // active profile: Throughput-Performance" ends as "throughput-performance". An answer without
    // that prefix, such as "No current active profile.", stays whole and counts as a mismatch
    // below.
    const std::string profile = lib::txt::printable(lib::txt::replace_all(
        lib::txt::lower(lib::txt::strip(run.value.out)), "current active profile: ", ""));
    if (profile == lib::txt::lower(args.TUNING_PRESET))
        lib::base::oao(fmt::format("tuned profile is \"{}\" (as expected).", profile));
    // Reached only on a mismatch, since oao() ends the run. The expected name is shown as typed,
    // though it was compared in lower case.
    lib::base::oao(fmt::format("tuned profile is \"{}\", but supposed to be \"{}\".", profile,
                               lib::txt::printable(args.TUNING_PRESET)),
                   STATE_WARN, {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
