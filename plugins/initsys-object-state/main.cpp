// initsys-object-state: compares the load, active, sub and unit-file state of
// one systemd unit, as `systemctl show` reports them, with the states the
// caller expects.
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/severity.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/shell.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the state of a systemd unit: its load state, active state, sub state and unit-file "
    "state as `systemctl show` reports them. Any state that differs from the expected one gives "
    "the state set by --severity.";

// Used for the initial value in Options as well as for the help text, so the two cannot drift
// apart.
constexpr const char* DEFAULT_LOADSTATE = "loaded";
constexpr const char* DEFAULT_SEVERITY = "warn";

// Given as an expected state, switches that comparison off.
constexpr std::string_view OFF = "None";

// The properties systemctl is asked for, in the order it prints them.
constexpr std::string_view PROPERTIES[] = {"LoadState", "ActiveState", "SubState", "UnitFileState"};
// The command without the unit name, as error messages show it.
constexpr const char* COMMAND = "systemctl show -p LoadState,ActiveState,SubState,UnitFileState ";

// What the command line asks for. An empty optional or an empty list means that this state is not
// compared, so without further options only the load state is. main_ turns the word "None" into
// the same empty form after parsing.
struct Options {
    std::string UNIT;
    std::optional<std::string> LOADSTATE = DEFAULT_LOADSTATE;
    std::vector<std::string> ACTIVESTATE;
    std::vector<std::string> SUBSTATE;
    std::optional<std::string> UNITFILESTATE;
    std::string SEVERITY = DEFAULT_SEVERITY;
};

// The parser is given the addresses of the fields of o and fills them in parse(), so every option
// has to be registered before that call. A refused command line ends the run with exit code 3 and
// a message on stderr, before systemctl is started.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"--unit"}, &o.UNIT,
                  "The unit name, for example \"sshd\", \"sshd.service\" or a mount unit.")
        .required();
    parser.option({"--loadstate"}, &o.LOADSTATE,
                  fmt::format("The expected load state; \"None\" skips the comparison. Default: {}",
                              DEFAULT_LOADSTATE))
        .choices({"activating", "active", "deactivating", "failed", "inactive", "loaded",
                  "maintenance", "masked", "None", "not-found", "reloading"});
    // Each use of the option adds one value to the list, and a unit passes if its state equals any
    // of them. The choices are compared with regard to case: "None" has to be written with a
    // capital N.
    parser.append({"--activestate"}, &o.ACTIVESTATE,
                  "An accepted active state. Can be given multiple times. \"None\" skips the "
                  "comparison. Default: any")
        .choices({"activating", "active", "deactivating", "failed", "inactive", "maintenance",
                  "None", "reloading"});
    parser.append({"--substate"}, &o.SUBSTATE,
                  "An accepted sub state. Can be given multiple times. \"None\" skips the "
                  "comparison. Default: any")
        .choices({"abandoned", "activating", "activating-done", "active", "auto-restart",
                  "cleaning", "condition", "deactivating", "deactivating-sigkill",
                  "deactivating-sigterm", "dead", "elapsed", "exited", "failed", "final-sigkill",
                  "final-sigterm", "final-watchdog", "listening", "mounted", "mounting",
                  "mounting-done", "None", "plugged", "reload", "remounting", "remounting-sigkill",
                  "remounting-sigterm", "running", "start", "start-chown", "start-post",
                  "start-pre", "stop", "stop-post", "stop-pre", "stop-pre-sigkill",
                  "stop-pre-sigterm", "stop-sigkill", "stop-sigterm", "stop-watchdog",
                  "tentative", "unmounting", "unmounting-sigkill", "unmounting-sigterm",
                  "waiting"});
    // systemctl prints an empty value for a unit without a unit file. The word "empty" makes that
    // state expressible here, while an empty argument is refused; main_ maps the printed value to
    // the same word before comparing.
    parser.option({"--unitfilestate"}, &o.UNITFILESTATE,
                  "The expected unit-file state; \"empty\" stands for a unit without one, \"None\" "
                  "skips the comparison. Default: not compared")
        .choices({"bad", "disabled", "empty", "enabled", "enabled-runtime", "generated",
                  "indirect", "linked", "linked-runtime", "masked", "masked-runtime", "None",
                  "static", "transient"});
    lib::severity::add_option(parser, o.SEVERITY,
                              fmt::format("The state when any expectation fails. Default: {}", DEFAULT_SEVERITY));
    parser.parse(argc, argv);
    return o;
}

// The values as systemctl printed them. unit_file may be an empty text, which is a valid answer
// and different from a missing line.
struct UnitStates {
    std::string load, active, sub, unit_file;
};

// The four states from the lines "LoadState=..." and so on; a property that
// is missing ends the run UNKNOWN with the output quoted.
UnitStates parse_show(std::string_view out) {
    // An optional for each property keeps "UnitFileState=" with nothing behind it, which is stored
    // as an empty text, apart from a line that was not printed at all.
    std::optional<std::string> values[std::size(PROPERTIES)];
    for (const std::string_view line : lib::txt::split(out, "\n")) {
        for (size_t i = 0; i < std::size(PROPERTIES); ++i) {
            const std::string_view key = PROPERTIES[i];
            // The size test keeps line[key.size()] inside the line, and the "=" test rejects a
            // longer property name that merely begins with the key. For "UnitFileState=enabled"
            // the key has 13 characters, index 13 holds the "=", and the value starts at 14. The
            // order of the lines does not matter, and a repeated property keeps its last value.
            if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
                values[i] = std::string(line.substr(key.size() + 1));
        }
    }
    // The first missing property in the order of PROPERTIES is the one named in the message.
    for (size_t i = 0; i < std::size(PROPERTIES); ++i)
        if (!values[i])
            lib::base::cu(fmt::format("Bash command `{}` printed no \"{}=\" line.\nStdout: {}",
                                      COMMAND, PROPERTIES[i], out));
    // Dereferencing relies on cu ending the run for a missing value. The indexes tie the order of
    // PROPERTIES to the order of the members of UnitStates, so the two have to be changed
    // together.
    return {*values[0], *values[1], *values[2], *values[3]};
}

// The accepted states as a bracketed list of quoted texts: ['active', 'activating'].
std::string quoted_list(const std::vector<std::string>& states) {
    return lib::txt::json2str(nlohmann::ordered_json(states));
}

// Compares whole texts with regard to case. An empty list contains nothing, so callers for which
// an empty list means "any state" have to test for that first.
bool contains(const std::vector<std::string>& states, std::string_view state) {
    for (const auto& s : states)
        if (s == state) return true;
    return false;
}

void main_(int argc, char** argv) {
    // Not const, because the expectations that are switched off with "None" are cleared below.
    Options args = parse_args(argc, argv);

    // The unit name stands behind "--", so a name that begins with "-" is
    // never read as an option.
    const auto result = lib::base::coe(
        lib::shell::shell_exec({"systemctl", "show", "-p",
                                "LoadState,ActiveState,SubState,UnitFileState", "--", args.UNIT}));
    // Any text on stderr counts as a failure, even with return code 0: for a name it has to
    // escape, systemctl prints a warning and still reports states, but for a different name than
    // the one given. The result is UNKNOWN whatever --severity says.
    if (!result.err.empty() || result.retc != 0)
        lib::base::oao(fmt::format("Bash command `{}` failed.\nStdout: {}\nStderr: {}", COMMAND,
                                   result.out, result.err),
                       lib::base::STATE_UNKNOWN);
    UnitStates unit = parse_show(result.out);

    // The text for the OK case, made from the states as printed. It is dropped when a problem is
    // found.
    std::string msg = fmt::format("{} is {}, {}, {}", args.UNIT, unit.load, unit.active, unit.sub);
    if (args.LOADSTATE == OFF) args.LOADSTATE.reset();
    // A single "None" anywhere in the list clears all of it, so "failed" together with "None"
    // accepts any active state.
    if (contains(args.ACTIVESTATE, OFF)) args.ACTIVESTATE.clear();
    if (contains(args.SUBSTATE, OFF)) args.SUBSTATE.clear();
    if (args.UNITFILESTATE == OFF) args.UNITFILESTATE.reset();
    // Has to come after the reset above, or "None" would still add this text. It also comes before
    // an empty unit-file state is renamed, so the OK message shows "" where a problem message
    // shows "empty".
    if (args.UNITFILESTATE) msg += fmt::format(", UnitFileState is \"{}\".", unit.unit_file);

    // Every piece added to this text ends in two characters that serve as separator, which are cut
    // off once at the end.
    std::string problems;
    // A unit that does not exist is reported as such, unless its absence is
    // exactly what the caller expects; then the other states are compared.
    if (args.LOADSTATE && unit.load == "not-found" && *args.LOADSTATE != "not-found") {
        // The two trailing blanks stand in for the "; " of the other messages, so that the same
        // cut leaves "Unit nosuch not found." intact.
        problems = fmt::format("Unit {} not found.  ", args.UNIT);
    } else {
        if (args.LOADSTATE && unit.load != *args.LOADSTATE)
            problems += fmt::format("LoadState is \"{}\", but supposed to be \"{}\"; ", unit.load,
                                    *args.LOADSTATE);
        // The list is empty when the state was not asked for or was switched off; without this
        // test contains() would report every unit as a mismatch.
        if (!args.ACTIVESTATE.empty() && !contains(args.ACTIVESTATE, unit.active))
            problems += fmt::format("ActiveState is \"{}\", but supposed to be \"{}\"; ",
                                    unit.active, quoted_list(args.ACTIVESTATE));
        if (!args.SUBSTATE.empty() && !contains(args.SUBSTATE, unit.sub))
            problems += fmt::format("SubState is \"{}\", but supposed to be \"{}\"; ", unit.sub,
                                    quoted_list(args.SUBSTATE));
        // Has to precede the comparison, so that an expected "empty" can match and the message
        // names the state with a word.
        if (unit.unit_file.empty()) unit.unit_file = "empty";
        if (args.UNITFILESTATE && unit.unit_file != *args.UNITFILESTATE)
            problems += fmt::format("UnitFileState is \"{}\", but supposed to be \"{}\"; ",
                                    unit.unit_file, *args.UNITFILESTATE);
    }

    if (problems.empty()) lib::base::oao(msg, lib::base::STATE_OK);
    // Takes the last separator off: "LoadState is ...; " loses its "; ". This needs at least two
    // characters, which holds because the OK branch above ends the run when there are no problems.
    problems.resize(problems.size() - 2);
    // The only place where --severity has an effect: it grades states that differ, not a systemctl
    // that failed.
    lib::base::oao(args.UNIT + " - " + problems,
                   lib::severity::state(args.SEVERITY));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
