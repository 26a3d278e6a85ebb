// remote-exec: runs one command on a remote host through the local ssh client
// (with sshpass for a password login) and judges its standard output,
// standard error, return code and a failed connection, each with a severity
// of the user's choice, and warning and critical patterns in the output.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/shlex.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/shell.hpp"

namespace {

using lib::base::coe;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Runs a command on a remote host over SSH and judges its standard output, standard error, return "
    "code and a failed connection, each with a severity of your choice, and warning and critical "
    "patterns in the output.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr bool DEFAULT_DISABLE_PSEUDO_TERMINAL = false;
constexpr bool DEFAULT_IPV4 = false;
constexpr bool DEFAULT_IPV6 = false;
// Kept as text, since it is handed to ssh unchanged as the argument of -p.
constexpr const char* DEFAULT_PORT = "22";
constexpr bool DEFAULT_QUIET = false;
constexpr const char* DEFAULT_SEVERITY_RETC = "warn";
constexpr const char* DEFAULT_SEVERITY_STDERR = "warn";
constexpr const char* DEFAULT_SEVERITY_STDOUT = "ok";
constexpr const char* DEFAULT_SEVERITY_CONNTIMEOUT = "unknown";
constexpr bool DEFAULT_SHELL = false;
// Negative keeps the stream whole; 0 is not neutral here but drops all of it.
constexpr long long DEFAULT_SKIP_STDERR = -1;
constexpr long long DEFAULT_SKIP_STDOUT = -1;
constexpr const char* DEFAULT_USERNAME = "root";

// The words offered by the four severity options. Each must be one that str2state knows, because
// severity() uses its result without a check.
std::vector<std::string> severities() {
    return {"ok", "warn", "crit", "unknown"};
}

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string COMMAND;
    // Unset leaves -F out, so ssh reads its usual configuration files.
    std::optional<std::string> CONFIGFILE;
    std::vector<std::string> CRIT_PATTERN;
    std::vector<std::string> CRIT_REGEX;
    bool DISABLE_PSEUDO_TERMINAL = DEFAULT_DISABLE_PSEUDO_TERMINAL;
    std::string HOSTNAME;
    std::vector<std::string> IDENTITY;
    bool IPV4 = DEFAULT_IPV4;
    bool IPV6 = DEFAULT_IPV6;
    // Whether it is set decides three things: the sshpass prefix, the SSHPASS variable and the
    // reading of sshpass return codes.
    std::optional<std::string> PASSWORD;
    std::string PORT = DEFAULT_PORT;
    bool QUIET = DEFAULT_QUIET;
    std::string SEVERITY_RETC = DEFAULT_SEVERITY_RETC;
    std::string SEVERITY_STDERR = DEFAULT_SEVERITY_STDERR;
    std::string SEVERITY_STDOUT = DEFAULT_SEVERITY_STDOUT;
    std::string SEVERITY_CONNTIMEOUT = DEFAULT_SEVERITY_CONNTIMEOUT;
    bool SHELL = DEFAULT_SHELL;
    long long SKIP_STDERR = DEFAULT_SKIP_STDERR;
    long long SKIP_STDOUT = DEFAULT_SKIP_STDOUT;
    std::vector<std::string> SSH_OPTION;
    // When set, the result comes from canned data and no ssh is started.
    std::optional<std::vector<std::string>> TEST;
    std::string USERNAME = DEFAULT_USERNAME;
    std::vector<std::string> WARN_PATTERN;
    std::vector<std::string> WARN_REGEX;
};

Options parse_args(int argc, char** argv) {
    using lib::argparse::Repeat;
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--command"}, &o.COMMAND, "The command to run on the remote host.").required();
    parser.option({"--configfile"}, &o.CONFIGFILE, "ssh: an alternative per-user configuration file (-F).");
    parser.append({"--critical-pattern"}, &o.CRIT_PATTERN,
                  "Output containing this text (in any letter case) is CRIT. Can be specified "
                  "several times.");
    parser.append({"--critical-regex"}, &o.CRIT_REGEX,
                  "Output in which this regular expression matches is CRIT; it is searched in lower case. Can "
                  "be specified several times.");
    parser.flag({"--disable-pseudo-terminal"}, &o.DISABLE_PSEUDO_TERMINAL,
                "ssh: disable pseudo-terminal allocation (-T).");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME, "The remote host.").required();
    parser.append({"--identity"}, &o.IDENTITY,
                  "ssh: a file from which the identity (private key) is read (-i). Can be specified "
                  "several times.");
    parser.flag({"--ipv4"}, &o.IPV4, "ssh: use IPv4 addresses only (-4).");
    parser.flag({"--ipv6"}, &o.IPV6, "ssh: use IPv6 addresses only (-6).");
    parser.option({"-p", "--password"}, &o.PASSWORD,
                  "Log in with this password through sshpass (it travels in the environment).");
    parser.option({"--port"}, &o.PORT, fmt::format("ssh: the port on the remote host (-p). Default: {}", DEFAULT_PORT));
    parser.flag({"--quiet"}, &o.QUIET, "ssh: quiet mode (-q).");
    // The choices limit the value to known words, which severity() relies on later; the same holds
    // for the next three severity options.
    parser.option({"--severity-retc"}, &o.SEVERITY_RETC,
                  fmt::format("State when the return code is not 0. Default: {}", DEFAULT_SEVERITY_RETC))
        .choices(severities());
    parser.option({"--severity-stderr"}, &o.SEVERITY_STDERR,
                  fmt::format("State when there is text on standard error. Default: {}", DEFAULT_SEVERITY_STDERR))
        .choices(severities());
    parser.option({"--severity-stdout"}, &o.SEVERITY_STDOUT,
                  fmt::format("State when there is text on standard output. Default: {}", DEFAULT_SEVERITY_STDOUT))
        .choices(severities());
    parser.option({"--severity-timeout"}, &o.SEVERITY_CONNTIMEOUT,
                  fmt::format("State when ssh cannot connect. Default: {}", DEFAULT_SEVERITY_CONNTIMEOUT))
        .choices(severities());
    parser.flag({"--shell"}, &o.SHELL,
                "Kept for existing service definitions; without effect: the command always reaches the "
                "remote shell exactly as given, and nothing of it runs locally.");
    parser.option({"--skip-stderr"}, &o.SKIP_STDERR,
                  "Ignore all (0) or the first n lines of standard error. Default: -1 (keep all)");
    parser.option({"--skip-stdout"}, &o.SKIP_STDOUT,
                  "Ignore all (0) or the first n lines of standard output. Default: -1 (keep all)");
    parser.append({"--ssh-option"}, &o.SSH_OPTION,
                  "ssh: an option in the format of the configuration file (-o). Can be specified several "
                  "times.");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"-u", "--username"}, &o.USERNAME,
                  fmt::format("The remote user. Default: {}", DEFAULT_USERNAME));
    parser.append({"--warning-pattern"}, &o.WARN_PATTERN,
                  "Output containing this text (in any letter case) is WARN. Can be specified several "
                  "times.");
    parser.append({"--warning-regex"}, &o.WARN_REGEX,
                  "Output in which this regular expression matches is WARN; it is searched in lower case. Can be "
                  "specified several times.");
    parser.parse(argc, argv);
    return o;
}

// The command as a list of arguments: each value is one argument, and the
// remote command reaches the remote shell exactly as given. "--" ends ssh's
// options, so no user or host name is read as one.
std::vector<std::string> ssh_command(const Options& args) {
    std::vector<std::string> cmd;
    // sshpass has to come first, as it starts the rest of the list as its own command. -e makes it
    // take the password from SSHPASS, which keeps it out of the argument list.
    if (args.PASSWORD) cmd = {"sshpass", "-e"};
    cmd.emplace_back("ssh");
    if (args.IPV4) cmd.emplace_back("-4");
    if (args.IPV6) cmd.emplace_back("-6");
    if (args.CONFIGFILE) cmd.insert(cmd.end(), {"-F", *args.CONFIGFILE});
    // Each value gets an -i of its own, and ssh options below get an -o of their own, in the order
    // given by the user.
    for (const auto& identity : args.IDENTITY) cmd.insert(cmd.end(), {"-i", identity});
    for (const auto& option : args.SSH_OPTION) cmd.insert(cmd.end(), {"-o", option});
    cmd.insert(cmd.end(), {"-p", args.PORT});
    if (args.QUIET) cmd.emplace_back("-q");
    if (args.DISABLE_PSEUDO_TERMINAL) cmd.emplace_back("-T");
    cmd.emplace_back("--");
    cmd.push_back(args.USERNAME + "@" + args.HOSTNAME);
    // Added as a single element, so blanks and quotes in it are left for the remote shell to
    // interpret. Nothing may be added after it, because ssh would append that to the remote
    // command.
    cmd.push_back(args.COMMAND);
    return cmd;
}

// 0 empties the stream, n > 0 drops its first n lines, -1 keeps it whole.
std::string skip_lines(const std::string& text, long long skip) {
    // Any negative number keeps the text, not just -1.
    if (skip < 0) return text;
    if (skip == 0) return {};
    const auto lines = lib::txt::split_lines(text);
    std::string kept;
    // Skipping 2 lines of "a\nb\nc\nd" starts at index 2 and gives "c\nd". If skip is not below
    // the number of lines, the loop does not run and the result is empty.
    for (std::size_t i = static_cast<std::size_t>(skip); i < lines.size(); ++i) {
        // The break goes before every kept line but the first. The test on the index matters when
        // the first kept line is empty: kept is still empty then, yet the break has to be written.
        if (!kept.empty() || i > static_cast<std::size_t>(skip)) kept += '\n';
        kept += lines[i];
    }
    return kept;
}

// Needs a word from severities(); the parser's choices ensure that, as the optional is
// dereferenced without a test.
int severity(const std::string& word) { return *lib::base::str2state(word); }

// The order matters: the return code is translated first, then lines are skipped, then each stream
// gets a state of its own for its label. The overall state collects the worst of them, except
// after a failed connection, which sets it directly.
void main_(int argc, char** argv) {
    using namespace lib::base;
    const Options args = parse_args(argc, argv);

    std::vector<lib::txt::Regex> warn_regex, crit_regex;
    // Compiled before ssh starts, so an invalid expression is reported without the remote command
    // having run.
    for (const auto& expr : args.WARN_REGEX) warn_regex.push_back(coe(lib::txt::compile_regex(expr, "--warning-regex")));
    for (const auto& expr : args.CRIT_REGEX) crit_regex.push_back(coe(lib::txt::compile_regex(expr, "--critical-regex")));

    const std::vector<std::string> cmd = ssh_command(args);
    // A steady clock, so a change of the system time during the call cannot distort the runtime.
    const auto start = std::chrono::steady_clock::now();
    lib::shell::CommandResult result;
    if (args.TEST) {
        result = lib::canned::output(*args.TEST);
    } else {
        lib::shell::ExecOptions options;
        // Passed in the environment of the started command, where sshpass -e looks for it.
        if (args.PASSWORD) options.env.emplace_back("SSHPASS", *args.PASSWORD);
        result = coe(lib::shell::shell_exec(cmd, options));
    }
    if (args.PASSWORD) {
        // If the code is one that sshpass_error knows, its text replaces whatever was on standard
        // error. This happens before the lines are skipped, so --skip-stderr applies to this text
        // as well, and it is judged with --severity-stderr.
        if (auto text = lib::shell::sshpass_error(result.retc)) result.err = fmt::format("sshpass: {}", *text);
    }
    // Covers the whole call, including connecting and logging in, not just the remote command.
    const double runtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string perfdata = get_perfdata("remote_runtime", runtime, "s");

    // Stripping comes after skipping, so output of blanks and line breaks alone counts as no
    // output and raises no state.
    const std::string out(lib::txt::strip(skip_lines(result.out, args.SKIP_STDOUT)));
    // Not const, because a failed connection puts its own text here further down.
    std::string err(lib::txt::strip(skip_lines(result.err, args.SKIP_STDERR)));

    int state = STATE_OK;
    int stdout_state = STATE_OK;
    if (!out.empty()) {
        // Any remaining text is enough for this state, whatever it says; with the default "ok"
        // only the patterns below can raise it.
        stdout_state = severity(args.SEVERITY_STDOUT);
        state = get_worst(state, stdout_state);
    }
    // Patterns and expressions see this lowered copy, while the message shows the output in its
    // original case. An expression that asks for a capital letter therefore finds nothing.
    const std::string lowered = lib::txt::lower(out);
    // True at the first hit. Plain patterns are lowered as well, so "Error" finds "ERROR: disk";
    // the expressions are used as written. Standard error is not searched.
    auto found = [&](const std::vector<std::string>& patterns, const std::vector<lib::txt::Regex>& regexes) {
        for (const auto& pattern : patterns)
            if (lowered.find(lib::txt::lower(pattern)) != std::string::npos) return true;
        for (const auto& regex : regexes)
            if (regex.found_in(lowered)) return true;
        return false;
    };
    if (found(args.WARN_PATTERN, warn_regex)) stdout_state = STATE_WARN;
    // Comes after the warning patterns, so CRIT wins when both kinds match. With
    // --critical-pattern error, the output "Disk ERROR" moves from OK to CRIT.
    if (found(args.CRIT_PATTERN, crit_regex)) stdout_state = STATE_CRIT;
    // Merged a second time because a pattern may have changed the state of the output since the
    // first merge.
    state = get_worst(state, stdout_state);

    int stderr_state = STATE_OK;
    // Judged before the connection test below, so the text that test writes into err does not
    // count as output on standard error.
    if (!err.empty()) {
        stderr_state = severity(args.SEVERITY_STDERR);
        state = get_worst(state, stderr_state);
    }

    int retc_state = STATE_OK;
    if (result.retc != 0) {
        // ssh returns 255 for its own errors, but a remote command can return 255 too. Only when
        // nothing is left in either stream is it taken as a failed connection; with any text the
        // code is judged like other return codes.
        if (result.retc == 255 && out.empty() && err.empty()) {
            // The command is quoted for a shell, so it can be pasted to repeat the attempt. The
            // value of --password is not part of it, since it travels in the environment.
            err = fmt::format("ssh: Could not connect. The full command used was: `{}`", lib::shlex::join(cmd));
            // Assigned rather than merged, so --severity-timeout alone decides the result of a
            // failed connection.
            state = severity(args.SEVERITY_CONNTIMEOUT);
        } else {
            retc_state = severity(args.SEVERITY_RETC);
            state = get_worst(state, retc_state);
        }
    }

    std::string msg;
    // Left out for a return code of 0. After a failed connection retc_state is still OK, so the
    // code appears without a label.
    if (result.retc != 0) msg += fmt::format("retc: {}{}; ", result.retc, state2str(retc_state, true, " "));
    // Each part carries the label of its own state, which shows what caused the result: "retc: 2
    // [WARNING]; stderr: no such file [WARNING]; stdout: None".
    if (!err.empty()) msg += fmt::format("stderr: {}{}; ", err, state2str(stderr_state, true, " "));
    // The output itself has no prefix; only its absence is spelled out.
    msg += out.empty() ? std::string("stdout: None") : out;
    msg += state2str(stdout_state, true, " ");
    // The message keeps its labels under --always-ok; that option affects the reported state.
    oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
