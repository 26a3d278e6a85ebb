// mac-enforcement: the SELinux mode, from getenforce, against the expected one.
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
constexpr const char* DESCRIPTION = "Checks the SELinux mode against the expected one.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* DEFAULT_MAC_ENFORCEMENT = "enforcing";

// Holds the defaults, which remain in force for each option absent from the command line.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string MAC_ENFORCEMENT = DEFAULT_MAC_ENFORCEMENT;
};

// The parser writes straight into the fields of o. The choices for --mode are matched by exact
// case, so "Enforcing" is refused.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser
        .option({"--mode"}, &o.MAC_ENFORCEMENT,
                fmt::format("The expected SELinux mode. Default: {}", DEFAULT_MAC_ENFORCEMENT))
        .choices({"enforcing", "permissive", "disabled"});
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto run = lib::shell::shell_exec({"getenforce"});
    // Ends the run as UNKNOWN, so run.value is read only after a successful call.
    if (!run.ok) lib::base::cu("SELinux is not applicable to your system.");
    const std::string mode = lib::txt::printable(lib::txt::strip(run.value.out));
    // Depends on the actual mode, not the expected one: "Permissive" gets the advice even with
    // --mode permissive.
    const std::string advice =
        lib::txt::lower(mode) == "enforcing" ? "" : "\nMake SELinux Enforcing Again.";
    // Case is ignored because getenforce prints "Enforcing" while the option holds "enforcing".
    if (lib::txt::iequals(mode, args.MAC_ENFORCEMENT))
        lib::base::oao(fmt::format("SELinux mode is \"{}\" (as expected).{}", mode, advice));
    // Reached only on a mismatch, since the call above ends the run. With --always-ok the WARN
    // becomes exit code 0.
    lib::base::oao(fmt::format("SELinux mode is \"{}\", but supposed to be \"{}\".{}", mode,
                               args.MAC_ENFORCEMENT, advice),
                   STATE_WARN, {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
