// module-upgrades-pending: how many packages of pip are outdated, optionally
// inside a virtual environment.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/shlex.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks for outdated Python packages installed with pip, optionally inside a virtual "
    "environment.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_WARN = 10;
constexpr long long DEFAULT_CRIT = 100;
// Shown as the executed command when --test supplies the answer. It is a fixed text: pip options
// given along with --test do not appear in it.
constexpr const char* CANNED_COMMAND = "pip3 list --outdated --format=json";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    // An empty optional stands for "none" and switches the threshold off. Without the option the
    // default of 100 stays, so "not given" and "none" are different cases. WARN works the same
    // way.
    std::optional<long long> CRIT = DEFAULT_CRIT;
    std::vector<std::string> EXCLUDE;
    std::vector<std::string> EXTRA_INDEX_URL;
    std::vector<std::string> FIND_LINKS;
    std::optional<std::string> INDEX_URL;
    bool LOCAL = false;
    bool NO_INDEX = false;
    bool NOT_REQUIRED = false;
    bool PRE = false;
    // Output, error text and return code in place of a real run: ",ERROR: No matching
    // distribution,1" is a pip that printed nothing, complained and exited with 1.
    std::optional<std::vector<std::string>> TEST;
    bool USER = false;
    std::optional<std::string> VIRTUALENV;
    std::optional<long long> WARN = DEFAULT_WARN;
};

// The parser is handed the address of each field and parse() fills them in, so `o` has to outlive
// the parser's work, and an option that is not given leaves the field's default as it is.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the number of outdated packages, or "
                              "\"none\". Default: {}",
                              DEFAULT_CRIT),
                  lib::args::INT_OR_NONE);
    parser.append({"--exclude"}, &o.EXCLUDE,
                  "Exclude this package from the output (pip list --exclude). Can be given "
                  "multiple times.");
    parser.append({"--extra-index-url"}, &o.EXTRA_INDEX_URL,
                  "Extra URL of a package index (pip list --extra-index-url). Can be given "
                  "multiple times.");
    parser.append({"--find-links"}, &o.FIND_LINKS,
                  "Look for archives at this URL or path (pip list --find-links). Can be given "
                  "multiple times.");
    parser.option({"--index-url"}, &o.INDEX_URL,
                  "Base URL of the package index (pip list --index-url).");
    parser.flag({"--local"}, &o.LOCAL,
                "In a virtual environment with global access, leave out the globally installed "
                "packages (pip list --local).");
    parser.flag({"--no-index"}, &o.NO_INDEX,
                "Ignore the package index, look at --find-links only (pip list --no-index).");
    parser.flag({"--not-required"}, &o.NOT_REQUIRED,
                "List only packages that no other package requires (pip list --not-required).");
    parser.flag({"--pre"}, &o.PRE,
                "Include pre-release and development versions (pip list --pre).");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.flag({"--user"}, &o.USER, "Only the packages in the user's site (pip list --user).");
    parser.option({"--virtualenv"}, &o.VIRTUALENV,
                  "Path to the activation script of a virtual environment, sourced before pip3 "
                  "runs, for example /opt/app/venv/bin/activate.");
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the number of outdated packages, or "
                              "\"none\". Default: {}",
                              DEFAULT_WARN),
                  lib::args::INT_OR_NONE);
    parser.parse(argc, argv);
    return o;
}

// One vector element per argument. Each value is joined to its option with "=", so it cannot be
// taken for an option of its own: "/srv/wheels dir" becomes the single element
// "--find-links=/srv/wheels dir". The order is the one written here, whatever the order on the
// command line, and the tests compare it.
std::vector<std::string> pip_command(const Options& args) {
    std::vector<std::string> cmd{"pip3", "list", "--outdated", "--format=json"};
    for (const auto& v : args.EXCLUDE) cmd.push_back("--exclude=" + v);
    for (const auto& v : args.EXTRA_INDEX_URL) cmd.push_back("--extra-index-url=" + v);
    for (const auto& v : args.FIND_LINKS) cmd.push_back("--find-links=" + v);
    if (args.INDEX_URL) cmd.push_back("--index-url=" + *args.INDEX_URL);
    if (args.LOCAL) cmd.emplace_back("--local");
    if (args.NO_INDEX) cmd.emplace_back("--no-index");
    if (args.NOT_REQUIRED) cmd.emplace_back("--not-required");
    if (args.PRE) cmd.emplace_back("--pre");
    if (args.USER) cmd.emplace_back("--user");
    return cmd;
}

// For display only: nothing is quoted, so the words "a" and "b c" give "a b c" and the bounds
// between them are lost. A line meant for a shell has to come from shlex::join instead.
std::string join_plain(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
    return line;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto pip = pip_command(args);

    std::string executed;
    lib::shell::CommandResult result;
    // --test comes before --virtualenv: nothing is run then, though the message further down still
    // names the environment if one was given.
    if (args.TEST) {
        executed = CANNED_COMMAND;
        result = lib::canned::output(*args.TEST);
    } else if (args.VIRTUALENV) {
        // Every value quoted: a path or URL stays one word and nothing in it
        // is run.
        executed = fmt::format(". {} && {}", lib::shlex::quote(*args.VIRTUALENV), lib::shlex::join(pip));
        // Activation changes the environment of the shell that sources the script, so pip3 has to
        // run in that same shell. The "&&" keeps pip3 from starting when the activation fails.
        // `program` is the name that the texts about a run stopped by its bounds give to the
        // command.
        result = lib::tool_answer::unwrap_shell(
            lib::base::coe(lib::shell::shell_exec(executed, {.shell = true, .program = "pip3"})));
    } else {
        // The joined text only goes into the message. The run gets the vector itself, so an
        // argument with a blank in it arrives whole.
        executed = join_plain(pip);
        result = lib::base::coe(lib::shell::shell_exec(pip));
    }
    // Stripped first, so that an error output of mere blanks or newlines counts as empty in the
    // choices below. A pip that succeeds may still have written warnings here.
    const std::string err(lib::txt::strip(result.err));
    // pip's own words are preferred, and only a silent failure gets a sentence made from the
    // result. cu() ends the run as UNKNOWN, so everything below deals with a return code of 0.
    if (result.retc != 0)
        lib::base::cu(err.empty() ? lib::tool_answer::sentence(lib::tool_answer::failed("pip3", result)) : err);

    const auto answer = lib::jsonpath::parse(result.out);
    // An object is refused as well: {"a": 1} has a size of 1 and would count as one outdated
    // package. An empty list is a valid answer and gives 0. The next line relies on cu() not
    // returning.
    if (!answer || !answer->is_array()) lib::base::cu("Failed to parse JSON.");
    const auto count = static_cast<long long>(answer->size());
    // With "ge" a count equal to the threshold already alerts: 10 outdated packages are a WARNING
    // by default, 9 are not.
    const int state = lib::base::get_state(count, args.WARN, args.CRIT, "ge");

    std::string msg = args.VIRTUALENV ? fmt::format("venv {}. ", lib::txt::printable(*args.VIRTUALENV))
                                      : "Not running in a venv. ";
    // pip's error text changes the wording but not the state, and the text itself is not shown. An
    // alert without any complaint matches none of the branches, so the message goes straight on to
    // the count.
    if (err.empty() && state == STATE_OK) {
        msg += "Everyhing is ok. ";
    } else if (!err.empty() && state == STATE_OK) {
        msg += "pip is complaining about something or about itself, but ";
        // OK does not mean zero: 2 outdated packages stay below the default of 10 and read "most
        // of the packages are up to date".
        if (count > 0) msg += "most of the ";
        msg += "packages are up to date. ";
    } else if (!err.empty()) {
        msg += "pip is complaining about something or about itself, plus ";
    }
    if (count > 0)
        msg += fmt::format("{} outdated {}{}. ", count, lib::txt::pluralize("package", count),
                           lib::base::state2str(state, true, " "));
    msg += fmt::format("Executed command: `{}`", lib::txt::printable(executed));
    if (count > 0) {
        lib::base::TableRows rows;
        for (const auto& record : *answer) {
            nlohmann::ordered_json row;
            // A record that is no object, or lacks a key, gets a null cell instead of ending the
            // run. It still has its row, so the table has as many rows as the count says.
            for (const char* key : {"name", "version", "latest_version", "latest_filetype"})
                row[key] = record.is_object() && record.contains(key) ? record[key] : nullptr;
            rows.push_back(std::move(row));
        }
        msg += "\n\n" + lib::base::get_table(rows, {"name", "version", "latest_version", "latest_filetype"},
                                             {"Package", "Version", "Latest", "Type"});
    }
    lib::base::oao(msg, state,
                   lib::base::get_perfdata("pip_outdated_packages", count, "", args.WARN, args.CRIT, 0),
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
