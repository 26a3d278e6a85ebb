// win-cron-result: the status of one Windows scheduled task, as
// `schtasks /query /fo csv /nh` lists it. It runs on the Windows host itself.
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/csv.hpp"
#include "lib/io/shell.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the status of a Windows scheduled task: OK while it is in one of the expected "
    "states, WARN (or CRIT) otherwise.";

constexpr const char* DEFAULT_SEVERITY = "warn";

struct Options {
    std::string SEVERITY = DEFAULT_SEVERITY;
    // Values given with --status are added to these two, so `--status Disabled` leads to Ready,
    // Running, Disabled, the order in which shown_list prints them.
    std::vector<std::string> STATUS = {"Ready", "Running"};
    std::string TASK;
};

// The parser gets references and pointers to the fields of `o`, so `o` is declared first and holds
// the user's values only after parse().
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::severity::add_option(parser, o.SEVERITY,
                              "Severity for a task in an unexpected status. Default: %(default)s");
    parser
        .append({"--status"}, &o.STATUS,
                "Further expected task status; can be given several times. \"Ready\" and \"Running\" "
                "are always expected.",
                lib::argparse::Repeat::Extend)
        .choices({"Disabled", "Queued", "Ready", "Running", "Unknown"});
    parser.option({"--task"}, &o.TASK, "Task name as schtasks lists it, folder path included (\"\\MyTask\").")
        .required();
    parser.parse(argc, argv);
    return o;
}

// `message` has already been through printable where it carries text from schtasks or the command
// line, so main_ passes it on unchanged.
struct Verdict {
    int state;
    std::string message;
};

// ['Ready', 'Running']
std::string shown_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}'{}'", i ? ", " : "", items[i]);
    return out + "]";
}

// The verdict on the first row (task name, next run time, status) that
// names the task; UNKNOWN when none does. A row with other than three
// fields throws.
Verdict judge(const std::vector<std::vector<std::string>>& rows, const Options& o) {
    using namespace lib::base;
    for (const auto& row : rows) {
        // The check comes before the name comparison because row[2] is read below. A malformed row
        // ahead of the wanted task therefore ends the search, while rows after a match are not
        // looked at.
        if (row.size() != 3)
            throw std::runtime_error(fmt::format("schtasks listed a row with {} fields instead of 3: {}", row.size(),
                                                 lib::txt::printable(fmt::format("{}", fmt::join(row, ",")))));
        // The names must be equal character for character, so `MyTask` does not find a row listed
        // as `\MyTask`.
        if (row[0] != o.TASK) continue;
        const std::string& status = row[2];
        const std::string task = lib::txt::printable(row[0]);
        for (const auto& expected : o.STATUS)
            if (status == expected) return {STATE_OK, fmt::format("{} is {}", task, lib::txt::printable(status))};
        // With the default options a task that is Disabled gets the warn state and a text ending
        // in "is Disabled, but supposed to be ['Ready', 'Running']".
        return {lib::severity::state(o.SEVERITY),
                fmt::format("{} is {}, but supposed to be {}", task, lib::txt::printable(status),
                            shown_list(o.STATUS))};
    }
    // An empty listing also ends here, since the loop then has no row to visit.
    return {STATE_UNKNOWN, fmt::format("Scheduled Task {} not found", lib::txt::printable(o.TASK))};
}

void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    // The task name is not passed to schtasks: the whole listing is fetched and judge picks the
    // row.
    const auto run = lib::base::coe(lib::shell::shell_exec({"schtasks", "/query", "/fo", "csv", "/nh"}));
    // Text on stderr counts as a failure even when the exit code is 0.
    if (!run.err.empty() || run.retc != 0) {
        const std::string err(lib::txt::strip(run.err));
        lib::base::cu(err.empty() ? fmt::format("schtasks ended with exit code {} and no error text.", run.retc)
                                  : lib::txt::printable(err));
    }

    const std::string text(lib::txt::strip(run.out));
    lib::csv::Reader reader(text, ',', '"');
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> fields;
    while (reader.next(fields)) {
        // An error seen here throws before judge runs, so the rows gathered so far give no
        // verdict.
        if (!reader.error().empty()) throw std::runtime_error(reader.error());
        // Blank lines between the listings of task folders hold no task.
        if (!fields.empty()) rows.push_back(fields);
    }
    const auto verdict = judge(rows, o);
    if (verdict.state == lib::base::STATE_UNKNOWN) lib::base::cu(verdict.message);
    lib::base::oao(verdict.message, verdict.state);
}

}  // namespace

// main_ catches nothing itself, so exceptions from judge and the CSV loop pass to run.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
