// pbx-backups: age and result of the PBX's newest backup, from the section
// "starface_backups" of its monitoring module's answer.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/time.hpp"
#include "lib/families/pbx.hpp"

#include <fmt/format.h>

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2024041001";
constexpr const char* DESCRIPTION =
    "Checks the PBX's newest backup through its monitoring module: warns when it failed or when "
    "it started too long ago.";
constexpr const char* SECTION = "starface_backups";

constexpr bool DEFAULT_ALWAYS_OK = false;
// Without a critical threshold the age can reach WARN at most, however old the backup is.
constexpr std::optional<long long> DEFAULT_CRIT = std::nullopt;
// In hours. hours() turns it into seconds before it meets the age.
constexpr long long DEFAULT_WARN = 24;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<long long> CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
    lib::pbx::Options pbx;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "CRIT when the newest backup started at least this many hours ago. Default: none",
                  lib::args::INT_OR_NONE);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("WARN when the newest backup started at least this many hours ago. "
                              "Default: {}",
                              DEFAULT_WARN));
    lib::pbx::add_options(parser, o.pbx);
    parser.parse(argc, argv);
    return o;
}

// One line: target, start (epoch milliseconds) and result, split at single
// blanks.
struct Backup {
    std::string target;
    // Kept as a double because the answer's number may be written like 1e300. parse_backup()
    // limits it before main_() casts it to an integer.
    double start_ms = 0;
    std::string result;
};

// The last second a date can show (9999-12-31 23:59:59 UTC).
constexpr double LAST_SECOND = 253402300799;

// Throws on a line with fewer than three words and ignores words after the third. newest() parses
// each line, so one malformed line ends the check even when other lines hold a good backup.
Backup parse_backup(std::string_view line) {
    const auto words = lib::pbx::split_blanks(line);
    if (words.size() < 3)
        throw std::invalid_argument(
            fmt::format("Expected target, start and result in the backup line \"{}\"", line));
    const double start_ms = lib::pbx::number(words[1], "The backup's start").to_double();
    // Keeps the later cast to long long and the date conversion in range. 1e300 ms is still far
    // above the limit after the division by 1000, so it is refused here.
    if (start_ms / 1000 > LAST_SECOND)
        throw std::invalid_argument(fmt::format("The backup's start is no time: \"{}\"", words[1]));
    return {std::string(words[0]), start_ms, std::string(words[2])};
}

// The backup with the latest start after 0; the first of equal ones.
std::optional<Backup> newest(const std::vector<std::string>& lines) {
    std::optional<Backup> found;
    for (const std::string& line : lines) {
        Backup backup = parse_backup(line);
        // The filter comes after the parsing, so a line with start 0 must still be well formed.
        // The strict comparison leaves the earlier line in place when two starts are equal.
        if (backup.start_ms > 0 && (!found || backup.start_ms > found->start_ms)) found = std::move(backup);
    }
    return found;
}

// Gives a threshold in seconds: 24 becomes 86400. An unset one stays unset.
std::optional<double> hours(std::optional<long long> value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value) * 3600;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto backup = newest(lib::pbx::read_section(args.pbx, SECTION));
    // This has to end the run, because the lines below dereference backup.
    if (!backup) lib::pbx::lacks(SECTION, "backup with a start time");

    // Whole seconds, rounded down: 1710000000123 ms gives 1710000000. The age and the shown date
    // both use this value, so they agree.
    const long long start = static_cast<long long>(std::floor(backup->start_ms / 1000));
    const long long age = lib::time::now() - start;
    // "ge" makes the threshold itself count: 2.5 hours are 9000 s and warn with -w 2, which is
    // 7200 s. A start in the future gives a negative age, which stays below the default of 86400
    // s.
    const int age_state = lib::base::get_state(age, hours(args.WARN), hours(args.CRIT), "ge");
    const int result_state = backup->result == "successful" ? STATE_OK : STATE_WARN;
    const std::string outcome =
        result_state == STATE_OK ? "was successful" : fmt::format("failed ({})", backup->result);

    // The age's marker stands inside the parentheses and the result's after the outcome, so each
    // shows its own state. The worse of the two becomes the state of the check.
    lib::base::oao(fmt::format("Last Backup to {} at {} ({} ago{}) {}{}.", backup->target,
                               lib::time::epoch2iso(static_cast<double>(start)),
                               lib::human::seconds2human(static_cast<double>(age)),
                               lib::base::state2str(age_state, true, " "), outcome,
                               lib::base::state2str(result_state, true, " ")),
                   lib::base::get_worst(age_state, result_state), {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
