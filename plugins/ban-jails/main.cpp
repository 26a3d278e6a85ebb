// ban-jails: how many addresses the fail2ban server has banned in each jail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/shell.hpp"

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the number of addresses the fail2ban server has banned, per jail.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_WARN = 2500;
constexpr long long DEFAULT_CRIT = 10000;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CRIT = DEFAULT_CRIT;
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

// The parser receives the addresses of the fields of `o` and fills them during parse(), so `o` has
// to stay in place until then; a field whose option is absent keeps its default.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for banned addresses per jail. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"--test"}, &o.TEST,
                  "For unit tests. Needs \"path-to-stdout-file-prefix,path-to-stderr-file,expected-retc\": "
                  "the answers are read from <prefix>-ping, <prefix>-status and "
                  "<prefix>-status-<jail>.",
                  lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for banned addresses per jail. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// One fail2ban-client call, or its canned answer: the prefix with the
// words joined by "-" ("<prefix>-status-<jail>").
lib::shell::CommandResult client(const Options& args, const std::vector<std::string>& words) {
    if (args.TEST) {
        // The indexes below need exactly three entries.
        if (args.TEST->size() != 3)
            return lib::canned::output(*args.TEST);  // refuses the value with its own text
        std::string name = (*args.TEST)[0];
        // With the prefix "two" and the words "status" and "sshd" the name becomes
        // "two-status-sshd". The stderr file and the return code are the same for all calls of a
        // run, so a non-zero code already ends it at the ping.
        for (const auto& word : words) name += "-" + word;
        return lib::canned::output({name, (*args.TEST)[1], (*args.TEST)[2]});
    }
    std::vector<std::string> argv{"fail2ban-client"};
    argv.insert(argv.end(), words.begin(), words.end());
    // coe() ends the run when the command cannot be started. A non-zero exit code still comes back
    // in retc, and the caller has to check it.
    return lib::base::coe(lib::shell::shell_exec(argv));
}

// The text after "<key>:" and a tab up to the end of that line; none when
// the output has no such line.
std::optional<std::string_view> field(std::string_view out, std::string_view key) {
    // Colon and tab belong to the marker, so tree signs before the key do not matter: "   |-
    // Currently banned:\tmany\n" yields "many".
    const std::string marker = std::string(key) + ":\t";
    const auto at = out.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    // The result points into `out`, so the caller must keep that string alive while it uses the
    // value.
    auto value = out.substr(at + marker.size());
    // On a last line without a line break find() gives npos, and substr() then takes the rest.
    return value.substr(0, value.find('\n'));
}

// Asks in three stages: ping, the list of jails, then the status of each jail in it. cu() prints
// its text and ends the run as UNKNOWN (3); the code after such a check relies on it not
// returning, for instance when it dereferences `list`.
void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    if (client(args, {"ping"}).retc != 0)
        lib::base::cu("Problem while testing if the ban-jails server is alive.");

    const auto status = client(args, {"status"});
    if (status.retc != 0) lib::base::cu("Problem while testing the status of the ban-jails server.");
    const auto list = field(status.out, "Jail list");
    if (!list || list->empty()) lib::base::cu("No jails found.");

    std::string msg;
    std::string perfdata;
    int state = STATE_OK;
    for (const auto jail_view : lib::txt::split(*list, ", ")) {
        const std::string jail(jail_view);
        const auto jail_status = client(args, {"status", jail});
        if (jail_status.retc != 0)
            lib::base::cu(fmt::format("Problem while testing the status of the jail \"{}\" on the "
                                      "ban-jails server.",
                                      lib::txt::printable(jail)));
        // A jail whose status has no "Currently banned" line counts as 0; a line with text that is
        // no integer ends the run instead.
        long long banned = 0;
        if (const auto text = field(jail_status.out, "Currently banned")) {
            const auto number = lib::base::to_integer<long long>(lib::txt::strip(*text));
            if (!number)
                lib::base::cu(fmt::format("The jail \"{}\" reports no number of banned addresses: \"{}\"",
                                          lib::txt::printable(jail), lib::txt::printable(*text)));
            banned = *number;
        }
        // With "ge" the limits themselves count: 2500 is already WARNING and 10000 CRITICAL at the
        // defaults.
        const int jail_state = lib::base::get_state(banned, args.WARN, args.CRIT, "ge");
        // One bad jail decides the state of the whole run, wherever it stands in the list.
        state = lib::base::get_worst(state, jail_state);
        msg += fmt::format("{}: {}{}, ", lib::txt::printable(jail), banned,
                           lib::base::state2str(jail_state, true, " "));
        perfdata += lib::base::get_perfdata(jail, banned, "", args.WARN, args.CRIT, 0);
    }
    // Cuts the ", " after the last jail. At least one jail must have been added, or the unsigned
    // size would wrap around; the check for an empty list comes first for that reason.
    msg.resize(msg.size() - 2);
    // With --always-ok the states of the jails stay in the text, and the exit code alone becomes
    // 0.
    lib::base::oao("IPs banned - " + msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
