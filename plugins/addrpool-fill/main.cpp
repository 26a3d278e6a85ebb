// addrpool-fill: how full the IPv4 scopes of a Windows DHCP server are, from
// the PowerShell cmdlet Get-DhcpServerv4ScopeStatistics, run by the local
// PowerShell on Windows or over WinRM on a Windows host from anywhere.
#include <langinfo.h>
#include <locale.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "plugins/addrpool-fill/winrm.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/tool_answer.hpp"
#include "plugins/addrpool-fill/powershell.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the usage of the IPv4 scopes of a Windows DHCP server in percent, read with the "
    "PowerShell cmdlet Get-DhcpServerv4ScopeStatistics, locally or over WinRM.";

constexpr const char* DEFAULT_HOSTNAME = "localhost";
constexpr const char* CMDLET = "Get-DhcpServerv4ScopeStatistics";
// Both defaults are compared with "ge" in main_, so a scope at exactly 80% already warns and one
// at exactly 90% is critical.
constexpr long long DEFAULT_WARN = 80;  // %
constexpr long long DEFAULT_CRIT = 90;  // %

// Extends the WinRM options so that one object carries the whole command line: main_ judges with
// WARN and CRIT, and gather hands the same object to lib::winrm, whose WINRM_HOSTNAME decides
// where the command runs.
struct Options : lib::winrm::Options {
    bool ALWAYS_OK = false;
    long long CRIT = DEFAULT_CRIT;
    std::string HOSTNAME = DEFAULT_HOSTNAME;
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

// The parser is given pointers to the fields of `o`, so `o` has to exist before the options are
// registered and to stay in place until parse has run. A field whose option is not given keeps the
// initial value from the struct.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT, "Set the CRIT threshold in percent. Default: >= %(default)s");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME,
                  "DNS name or IPv4/IPv6 address of the computer that runs the DHCP server service. "
                  "Default: %(default)s");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN, "Set the WARN threshold in percent. Default: >= %(default)s");
    lib::winrm::add_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

// A number in the format of the locale the environment selects (LC_ALL,
// LC_NUMERIC, LANG): its thousands separators dropped, its decimal point
// read as one. A locale that is not installed counts as "C".
double locale_number(const std::string& text) {
    // The empty name selects the locale from the environment; newlocale gives null if that one is
    // not installed, which leads to the "C" fallback below.
    locale_t loc = newlocale(LC_NUMERIC_MASK, "", nullptr);
    if (loc == nullptr) loc = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    // Both strings are copied before freelocale, because the pointers nl_langinfo_l returns belong
    // to the locale object.
    const std::string point = loc ? nl_langinfo_l(RADIXCHAR, loc) : ".";
    const std::string separator = loc ? nl_langinfo_l(THOUSEP, loc) : "";
    if (loc) freelocale(loc);
    // Separators must go before the decimal point is rewritten. With "." as separator and "," as
    // point, "1.234,5" becomes "1234,5" and then "1234.5"; the other way round it would end as
    // "12345".
    std::string plain = separator.empty() ? text : lib::txt::replace_all(text, separator, "");
    if (point != ".") plain = lib::txt::replace_all(plain, point, ".");
    try {
        return lib::base::to_float(plain);
    } catch (const std::invalid_argument&) {
        // The message quotes the text as it was received, not the rewritten form that failed to
        // convert.
        throw std::invalid_argument(
            fmt::format("could not convert string to float: '{}'", lib::txt::printable(text)));
    }
}

// Picks one source for the cmdlet's answer: the canned one from --test, the WinRM host, or the
// local PowerShell. All of them fill the same record, so main_ need not know which one was used.
lib::powershell::PsRunResult gather(const Options& o) {
    using lib::base::cu;
    if (o.TEST) {
        auto canned = lib::canned::output(*o.TEST);
        return {canned.retc, std::move(canned.out), std::move(canned.err), {}};
    }
    // The hostname comes from the command line and becomes part of PowerShell code, so it has to
    // pass through quote to remain a single argument.
    const std::string command = fmt::format("{} -ComputerName {}", CMDLET, lib::powershell::quote(o.HOSTNAME));
    lib::Result<lib::powershell::PsRunResult> run;
    if (o.WINRM_HOSTNAME) {
        // Settings that cannot work are the admin's to fix: say which.
        (void)lib::base::coe(lib::winrm::endpoint(o));
        run = lib::winrm::run_ps(o, command);
    } else if (lib::base::LINUX) {
        cu("Running this check plugin directly on Linux is not supported. Use the --winrm parameters.");
    } else {
        run = lib::powershell::run_ps(command);
    }
    // A failed start or connection ends here; a command that ran but exited non-zero is still a
    // result, and main_ judges it.
    if (!run.ok) cu("Got nothing back.");
    return std::move(run.value);
}

void main_(int argc, char** argv) {
    using namespace lib::base;
    const Options o = parse_args(argc, argv);
    const auto result = gather(o);
    // A failing cmdlet gives a warning with its own error text; if stderr is blank, a sentence
    // built from both streams and the exit status takes its place.
    if (result.retc != 0) {
        const std::string err = lib::txt::printable(lib::txt::strip(result.stderr_text));
        oao(err.empty() ? lib::tool_answer::sentence(lib::tool_answer::failed(
                              CMDLET, {result.stdout_text, result.stderr_text, result.retc}))
                        : err,
            STATE_WARN);
    }

    int state = STATE_OK;
    std::string lines, perfdata;
    // Turns true at the dashed rule beneath the column titles. Everything up to and including that
    // rule is skipped, so titles are never parsed as a scope.
    bool table = false;
    for (const auto& line : lib::txt::split_lines(result.stdout_text)) {
        if (lib::txt::strip(line).empty()) continue;
        if (!table) {
            table = line.starts_with("----");
            continue;
        }
        const auto columns = lib::txt::split_words(line);
        if (columns.size() < 4)
            throw std::runtime_error(fmt::format("scope line without a fourth column: {}", lib::txt::printable(line)));
        const std::string scope(columns[0]);
        const double used = locale_number(std::string(columns[3]));
        const int s = get_state(used, o.WARN, o.CRIT, "ge");
        // The overall state only gets worse: one critical scope decides the result, whatever the
        // scopes after it report.
        state = get_worst(state, s);
        lines += fmt::format("* {}: {}% used{}\n", lib::txt::printable(scope), num2str(used), state2str(s, true, " "));
        perfdata += get_perfdata("scope_" + scope, used, "%", o.WARN, o.CRIT, 0, 100);
    }
    // Output without the table is no answer of the cmdlet, and no output at
    // all leaves nothing to judge; neither does a table without a scope.
    if (!table) lib::tool_answer::end_unrecognised(CMDLET, result.stdout_text);
    if (lines.empty()) cu(fmt::format("The command \"{}\" listed no scope.", CMDLET));
    const char* summary = state == STATE_CRIT   ? "There are one or more criticals."
                          : state == STATE_WARN ? "There are one or more warnings."
                                                : "Everything is ok.";
    oao(fmt::format("{}\n\n{}", summary, lines), state, perfdata, o.ALWAYS_OK);
}

}  // namespace

// Exceptions that main_ does not catch, such as a malformed number or a short scope line,
// propagate into run.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
