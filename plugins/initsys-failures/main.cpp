// initsys-failures: lists the systemd units in the "failed" state, less the
// ones the caller ignores, and warns when any remain.
#include <fnmatch.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/shell.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Lists the systemd units that are in the \"failed\" state and warns when there are any. "
    "Units can be ignored by shell-style patterns.";

constexpr bool DEFAULT_ALWAYS_OK = false;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::vector<std::string> IGNORE;
    std::optional<std::vector<std::string>> TEST;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.append({"--ignore"}, &o.IGNORE,
                  "A shell-style pattern (\"*\", \"?\", \"[...]\", \"[!...]\") of unit names to "
                  "ignore, matched case-sensitively against the whole name, for example "
                  "\"dhcpd.service\". Can be given multiple times. Default: none");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.parse(argc, argv);
    return o;
}

// A failed unit as one table row (unit, load, active, sub, description) from
// the words of one line. systemctl marks failed units with a first column "*"
// (or "●" when it writes UTF-8), which is skipped.
nlohmann::ordered_json parse_unit_line(const std::vector<std::string>& words) {
    const size_t first = words[0] == "*" || words[0] == "\u25cf" ? 1 : 0;
    if (words.size() - first < 4)
        lib::base::cu(
            fmt::format("Unable to read the systemctl line \"{}\": a unit line needs at "
                        "least four columns (unit, load, active, sub).",
                        fmt::join(words, " ")));
    return {{"unit", words[first]},
            {"load", words[first + 1]},
            {"active", words[first + 2]},
            {"sub", words[first + 3]},
            {"description",
             fmt::format("{}", fmt::join(words.begin() + first + 4, words.end(), " "))}};
}

// Whether the whole unit name matches one of the shell-style patterns.
// Backslashes are plain characters: systemd writes escapes such as "\x2d"
// into unit names, and a pattern copied from such a name has to match it.
bool ignored(const std::string& unit, const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns)
        if (::fnmatch(pattern.c_str(), unit.c_str(), FNM_NOESCAPE) == 0) return true;
    return false;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    const auto result = args.TEST
                            ? lib::canned::output(*args.TEST)
                            : lib::base::coe(lib::shell::shell_exec(
                                  {"systemctl", "--state=failed", "--no-pager", "--no-legend"}));
    if (result.retc != 0) lib::base::cu("systemctl was unable to return any data.");

    lib::base::TableRows rows;
    for (const auto& words : lib::txt::mltext2array(result.out)) {
        if (words.empty()) continue;  // no output: no failed unit
        auto row = parse_unit_line(words);
        if (!ignored(row["unit"].get_ref<const std::string&>(), args.IGNORE))
            rows.push_back(std::move(row));
    }

    const size_t count = rows.size();
    const std::string perfdata = lib::base::get_perfdata("initsys-failures", count, {}, 1, {}, 0);
    if (count == 0)
        lib::base::oao("Everything is ok.", lib::base::STATE_OK, perfdata, args.ALWAYS_OK);

    const std::vector<std::string> columns = {"unit", "load", "active", "sub", "description"};
    std::string msg =
        fmt::format("There {} {} failed {}.\n\n\n", lib::txt::pluralize("", count, "is,are"), count,
                    lib::txt::pluralize("unit", count));
    msg += lib::base::get_table(rows, columns, columns);
    lib::base::oao(msg, lib::base::STATE_WARN, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
