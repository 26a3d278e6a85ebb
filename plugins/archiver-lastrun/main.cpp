// archiver-lastrun: the last Borg backup run as the backup script logged it
// (start, end and the return codes of create and prune), and Borg archives
// left mounted.
#include <optional>
#include <string>
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the last Borg backup run from the log the backup script writes to " 
    "/var/log/borg/borg.log (lines \"start: <time>\", \"end: <time>\", \"create_retc: <code>\" and "
    "\"prune_retc: <code>\"): how long ago it started and the return codes of create and prune "
    "(WARN from 2 on). WARN while a Borg archive is mounted.";

// The path is fixed and has no option, so a log elsewhere has to be made visible here, as the
// tests do by binding a directory over /var/log.
constexpr const char* LOGFILE = "/var/log/borg/borg.log";
constexpr const char* MOUNTS = "/proc/mounts";
constexpr long long DEFAULT_WARN = 24;

// Both thresholds are in hours. CRIT has no default, and while it is empty the age of the run
// cannot become critical.
struct Options {
    std::optional<long long> CRIT;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the critical threshold for the time since the last run started (in hours). Default: none");
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the time since the last run started (in hours). "
                              "Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// The values of the lines of interest; a later line of a kind wins.
struct Run {
    // An empty optional means that no line of this kind was seen. A line without ": " still sets
    // it, but to an empty text.
    std::optional<std::string> start, end, create_retc, prune_retc;
};

// The text between the first ": " of the line and the next one (or the
// line's end), outer blanks stripped.
std::string value_of(std::string_view line) {
    // The separator is a colon followed by a blank, so the time in "start: 2024-03-14 02:00:00"
    // stays whole, its own colons having no blank after them.
    const size_t from = line.find(": ");
    if (from == std::string_view::npos) return {};
    line.remove_prefix(from + 2);
    return std::string(lib::txt::strip(line.substr(0, line.find(": "))));
}

Run parse_log(std::string_view log) {
    Run run;
    for (const auto line : lib::txt::split_lines(log)) {
        // Lines are recognised by how they begin, and other output in the log is skipped. None of
        // the four words begins another, so the order of the tests does not matter.
        if (line.starts_with("start")) run.start = value_of(line);
        else if (line.starts_with("end")) run.end = value_of(line);
        else if (line.starts_with("create_retc")) run.create_retc = value_of(line);
        else if (line.starts_with("prune_retc")) run.prune_retc = value_of(line);
    }
    return run;
}

// Turns a logged code into a number. Anything else, such as "ok", throws, which ends the run in
// code 3 instead of passing for a success.
long long return_code(const std::string& text, std::string_view kind) {
    const auto code = lib::base::to_integer<long long>(text);
    if (!code)
        throw std::invalid_argument(fmt::format("{} \"{}\" is no whole number", kind, lib::txt::printable(text)));
    return *code;
}

void main_(int argc, char** argv) {
    using namespace lib::base;
    const Options o = parse_args(argc, argv);
    const auto log = lib::disk::read_file(LOGFILE);
    // An absent, unreadable or empty log gives the same message. This comes before the look at the
    // mounts, so without a log a mounted archive is not reported.
    if (!log.ok || log.value.empty()) cu(fmt::format("Logfile {} not found or empty.", LOGFILE));

    std::string mounts;
    const std::string mount_table = coe(lib::disk::read_file(MOUNTS));
    for (const auto line : lib::txt::split_lines(mount_table))
        if (line.find("borgfs") != std::string_view::npos) mounts += fmt::format("* {}\n", lib::txt::printable(line));
    // Ends the run with a warning, so the logged run is not judged while an archive is mounted.
    if (!mounts.empty()) oao("There are active borg mounts.\n\n" + mounts, STATE_WARN);

    const Run run = parse_log(log.value);
    // All four values are dereferenced below, so a log that lacks one of them is not judged at
    // all.
    if (!run.start || !run.end || !run.create_retc || !run.prune_retc)
        cu("Could not find all expected values in the logfile.");

    const long long create_retc = return_code(*run.create_retc, "create_retc");
    const long long prune_retc = return_code(*run.prune_retc, "prune_retc");
    // "ge" with 2 as the warning threshold and no critical one: 0 and 1 are OK, 2 and above warn.
    // Return codes alone never make the check critical.
    const int create_state = get_state(create_retc, 2, {}, "ge");
    const int prune_state = get_state(prune_retc, 2, {}, "ge");

    // Seconds from the logged start until now, which is why the thresholds in hours are multiplied
    // by 3600. A start 26 hours ago gives 93600, above the default of 24 * 3600 = 86400.
    const double age = lib::time::timestrdiff(lib::time::now_iso(), *run.start);
    // An empty Value tells get_state that there is no critical threshold.
    const Value crit = o.CRIT ? Value(*o.CRIT * 3600) : Value();
    const int age_state = get_state(age, o.WARN * 3600, crit);
    const double duration = lib::time::timestrdiff(*run.end, *run.start);

    // The worst of the three wins: a create code of 2 warns, but with --critical 25 a start 26
    // hours ago makes the result critical.
    const int state = get_worst(get_worst(create_state, prune_state), age_state);
    std::string message;
    // One sentence leads the message, and age goes first. If the run is both old and failed, the
    // failure shows only in the State fields below.
    if (state != STATE_OK) message = age_state != STATE_OK ? "Last backup is too long ago. " : "One or more errors. ";
    message += fmt::format("Last Backup started {}, ended {}, took {}.\n", lib::txt::printable(*run.start),
                           lib::txt::printable(*run.end), lib::human::seconds2human(duration));
    message += fmt::format("* Create retc: {}, State: {}\n* Prune retc: {}, State: {}", create_retc,
                           state2str(create_state), prune_retc, state2str(prune_state));
    oao(message, state,
        get_perfdata("create_retc", create_retc, {}, 1, 2, 0) + get_perfdata("prune_retc", prune_retc, {}, 1, 2, 0) +
            get_perfdata("duration", duration, "s", {}, {}, 0));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
