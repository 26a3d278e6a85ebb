// dummy: returns exactly the message, state and performance data it is given.
#include <optional>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"

#include <fmt/format.h>

namespace {

// Printed by --version, and the test expects the full line, so both change together.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "This plugin just returns the given message, state and perfdata.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* DEFAULT_MESSAGE = "Everything is ok.";
constexpr const char* DEFAULT_STATE = "ok";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string MESSAGE = DEFAULT_MESSAGE;
    // Stays unset without --perfdata; main_ then passes an empty string, which prints no bar.
    std::optional<std::string> PERFDATA;
    std::string STATE = DEFAULT_STATE;
};

// The parser gets pointers into o and fills them during parse, so the defaults set in Options
// remain for options not given.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK,
                "Always returns OK, whatever --state says.");
    parser.option({"--message"}, &o.MESSAGE,
                  fmt::format("Set the message. Default: {}", DEFAULT_MESSAGE));
    parser.option({"--perfdata"}, &o.PERFDATA, "Set the perfdata, printed unchecked and unchanged.");
    // main_ relies on this list: it dereferences the result of str2state without a check, so a
    // word added here must be one str2state knows.
    parser.option({"--state"}, &o.STATE, fmt::format("Set the state. Default: {}", DEFAULT_STATE))
        .choices({"ok", "warn", "crit", "unk"});
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const int state = *lib::base::str2state(args.STATE);
    // The state goes in as asked even with --always-ok; oao is told of the flag and marks the
    // message.
    lib::base::oao(args.MESSAGE, state, args.PERFDATA.value_or(""), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
