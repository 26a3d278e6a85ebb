// crypto-appliance-health: logs in to a network HSM over SSH (sshpass, the
// password in its environment), runs the appliance command "hsm state" and
// judges the mode, the command result and the usage level.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

// Takes one answer text, from the HSM or from --test, and reduces it to a state, a single line and
// optional performance data. Transport errors end the run as UNKNOWN before anything is judged.
// After that the state starts from two phrases the answer has to contain, and the usage level can
// only make it worse. --always-ok is passed to the closing output alone, so it does not cover the
// early endings.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Logs in to a SafeNet ProtectServer network HSM over SSH, runs \"hsm state\" and judges the mode, the "
    "command result and the usage level. Needs sshpass; the password reaches it in its environment, and the "
    "HSM's host key has to be known to ssh.";

constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_WARN = 80;
// Limits only the setting up of the connection, not how long the command may run afterwards.
constexpr long long DEFAULT_TIMEOUT = 3;

struct Options {
    bool ALWAYS_OK = false;
    long long CRIT = DEFAULT_CRIT;
    std::string HOSTNAME;
    std::string PASSWORD;
    // Used for mode and command result only; the usage level has its own two thresholds.
    std::string SEVERITY = "crit";
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string USERNAME = "pseoperator";
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for the usage level, in percent. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"-H", "--hostname"}, &o.HOSTNAME, "The HSM's address.").required();
    parser.option({"-p", "--password"}, &o.PASSWORD, "Password of the HSM account.").required();
    lib::severity::add_option(parser, o.SEVERITY,
                              "State when the HSM is not in normal mode or the command failed. Default: crit");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"--timeout"}, &o.TIMEOUT,
                  fmt::format("SSH connect timeout in seconds. Default: {} (seconds)", DEFAULT_TIMEOUT));
    parser.option({"-u", "--username"}, &o.USERNAME, "HSM account. Default: pseoperator")
        .choices({"admin", "pseoperator"});
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the usage level, in percent. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// A tool's error text, its lines (ssh ends them with "\r\n") each made safe.
std::string tool_text(std::string_view text) {
    std::vector<std::string> lines;
    // Splitting comes before printable, which spells out line breaks and would otherwise join
    // everything into one line.
    for (auto line : lib::txt::split_lines(lib::txt::strip(text))) {
        // strip removes whitespace only at the outer ends, so inner lines still carry their "\r",
        // which printable would make visible.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(lib::txt::printable(line));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    lib::shell::CommandResult result;
    if (args.TEST) {
        result = lib::canned::output(*args.TEST);
    } else {
        // Started from an argument list, without a local shell. "--" ends ssh's options, so the
        // target and the command cannot be read as options; -T asks for no terminal.
        result = lib::base::coe(lib::shell::shell_exec(
            {"sshpass", "-e", "ssh", "-o", fmt::format("ConnectTimeout={}", args.TIMEOUT), "-T", "--",
             fmt::format("{}@{}", args.USERNAME, args.HOSTNAME), "hsm state"},
            {.env = {{"SSHPASS", args.PASSWORD}}}));
    }
    // Checked first, because the exit status names a failure of sshpass itself more precisely than
    // any error text.
    if (const auto error = lib::shell::sshpass_error(result.retc)) lib::base::cu(fmt::format("sshpass: {}", *error));
    // Any text on standard error ends the run, even with exit status 0. A nonzero status without
    // such text goes on to be judged below.
    if (!result.err.empty()) lib::base::cu(tool_text(result.err));

    const std::string out(lib::txt::strip(result.out));
    // Both phrases are required, so an empty or unknown answer gets the --severity state.
    int state = out.find("HSM in NORMAL MODE") != std::string::npos &&
                        out.find("Command Result : 0") != std::string::npos
                    ? lib::base::STATE_OK
                    : lib::severity::state(args.SEVERITY);

    std::string perfdata;
    // Without "Level=" there is no performance data and the state stays as it is.
    if (const auto at = out.find("Level="); at != std::string::npos) {
        // 6 is the length of "Level=": from "Level=42%" this leaves "42%", and the next line cuts
        // it to "42". If there is no percent sign, the whole rest is taken.
        const auto rest = std::string_view(out).substr(at + 6);
        const auto text = lib::txt::strip(rest.substr(0, rest.find('%')));
        const auto usage = lib::base::to_float(text);  // no number: the catch-all reports it
        // A whole number stays an integer, so that it is shown as 42 and not as 42.0.
        const lib::base::Value value = lib::base::to_integer<long long>(text)
                                           ? lib::base::Value(*lib::base::to_integer<long long>(text))
                                           : lib::base::Value(usage);
        // "ge" includes the limit: at the defaults 80 warns and 90 is critical. A level of 10 does
        // not improve a state that is already bad.
        state = lib::base::get_worst(state, lib::base::get_state(value, args.WARN, args.CRIT, "ge"));
        perfdata = lib::base::get_perfdata("usage_percent", value, "%", args.WARN, args.CRIT, 0, 100);
    }

    const std::string first_line(lib::txt::split_lines(out).empty() ? std::string_view{}
                                                                    : lib::txt::split_lines(out)[0]);
    // Splitting and joining again reduces runs of blanks in the appliance's first line to single
    // ones.
    const auto words = lib::txt::split_words(first_line);
    // An appliance that answered nothing leaves the line to name the command.
    const std::string shown =
        !out.empty() ? lib::txt::printable(fmt::format("{}", fmt::join(words, " ")))
        : result.retc != 0 ? lib::tool_answer::sentence(lib::tool_answer::failed("sshpass", result))
                           : lib::tool_answer::sentence(lib::tool_answer::unrecognised("sshpass", out));
    // For OK the state text is empty, so the line then ends with the appliance's own words.
    lib::base::oao(fmt::format("{}{}", shown, lib::base::state2str(state, true, " ")), state, perfdata,
                   args.ALWAYS_OK);
}

}  // namespace

// run also turns an exception that leaves main_, such as a usage level that is no number, into a
// plugin result.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
