// path-staleness: the age of the files and directories a pattern selects,
// locally or on an SMB share, and how many are too old.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/path_items.hpp"

#include <fmt/format.h>

namespace {

namespace items = lib::path_items;
using lib::txt::pluralize;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the age of files and directories (the time since their last modification), locally or "
    "on an SMB share, and alerts on the number of those that are too old.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// Thresholds are kept as text because they are Nagios ranges, where a bare number N stands for 0
// to N. The same text goes into the help, to match_range and, through shown(), into the message.
constexpr const char* DEFAULT_CRIT = "31536000";  // 365 days
// As a range, "0" admits only the value 0, so by default a single item outside the time range
// already alerts.
constexpr const char* DEFAULT_CRIT_COUNT = "0";
constexpr const char* DEFAULT_WARN = "2592000";  // 30 days
constexpr const char* DEFAULT_WARN_COUNT = "0";

// More item lines than this are shortened to the first and the last five.
constexpr size_t MAX_LINES = 10;

// parse_args hands the parser pointers to these fields, so the initial values are what an option
// falls back to when it is not given.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string CRIT = DEFAULT_CRIT;
    std::string CRIT_COUNT = DEFAULT_CRIT_COUNT;
    bool ONLY_DIRS = false;
    bool ONLY_FILES = false;
    // "None" is an accepted choice like the others; aggregate() answers it with an empty string.
    std::string PERFDATA_MODE = "None";
    items::Source SOURCE;
    std::string WARN = DEFAULT_WARN;
    std::string WARN_COUNT = DEFAULT_WARN_COUNT;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for the age of an item, as a Nagios range in "
                              "seconds. Default: {} (365 days)",
                              DEFAULT_CRIT),
                  lib::args::RANGE);
    parser.option({"--critical-count"}, &o.CRIT_COUNT,
                  fmt::format("Set the allowed number of items older than the critical age, as a Nagios "
                              "range. Default: {}",
                              DEFAULT_CRIT_COUNT),
                  lib::args::RANGE);
    parser.flag({"--only-dirs"}, &o.ONLY_DIRS, "Consider directories only.");
    parser.flag({"--only-files"}, &o.ONLY_FILES, "Consider files only.");
    parser.option({"--perfdata-mode"}, &o.PERFDATA_MODE,
                  "Emit the mean or the median of all ages as performance data. Default: none")
        .choices({"mean", "median", "None"});
    items::add_options(parser, o.SOURCE);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the age of an item, as a Nagios range in "
                              "seconds. Default: {} (30 days)",
                              DEFAULT_WARN),
                  lib::args::RANGE);
    parser.option({"--warning-count"}, &o.WARN_COUNT,
                  fmt::format("Set the allowed number of items older than the warning age, as a Nagios "
                              "range. Default: {}",
                              DEFAULT_WARN_COUNT),
                  lib::args::RANGE);
    parser.parse(argc, argv);
    return o;
}

// Whether the value lies outside the range; a malformed range ends the run.
bool outside(long long value, const std::string& range) {
    // match_range tells whether the value is inside, hence the negation. An age of 90000 is
    // outside "~:30", which ends at 30, but not outside "@0:59", because "@" turns the range
    // around and alerts on 0 to 59.
    return !lib::base::coe(lib::base::match_range(value, range));
}

// A threshold as the message shows it: a duration when it is a whole number.
std::string shown(const std::string& range) {
    // "2592000" becomes "1M", while "~:30" is no whole number and comes back as typed. Only the
    // two age ranges pass through here; count ranges are no durations and go into the message
    // unchanged.
    if (auto seconds = lib::base::to_integer<long long>(range))
        return lib::human::seconds2human(static_cast<double>(*seconds));
    return range;
}

// Rounds to three decimals: the mean of 1, 2 and 2 is 1.6667 and becomes 1.667.
double round3(double value) { return std::nearbyint(value * 1000) / 1000; }

// Takes the ages by value, so sorting for the median leaves the caller's vector in its order. The
// early return for an empty list is also what keeps the mean from dividing by zero and the median
// from reading ages[mid - 1] with mid at 0.
std::string aggregate(const std::string& mode, std::vector<long long> ages) {
    if (ages.empty() || (mode != "mean" && mode != "median")) return {};
    double value = 0;
    if (mode == "mean") {
        for (long long a : ages) value += static_cast<double>(a);
        value /= static_cast<double>(ages.size());
    } else {
        std::sort(ages.begin(), ages.end());
        const size_t mid = ages.size() / 2;
        // An even count has no middle element, so the two around the middle are averaged: 10, 20,
        // 30, 40 gives mid 2 and (20 + 30) / 2 = 25.
        value = ages.size() % 2 ? static_cast<double>(ages[mid])
                                : (static_cast<double>(ages[mid - 1]) + static_cast<double>(ages[mid])) / 2;
    }
    return lib::base::get_perfdata(mode + "-ages", round3(value), "s");
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // The value 0 is arbitrary and the answer is dropped; only the parsing counts. Without this
    // pass a pattern that matches nothing would never evaluate the age ranges, and "10:5" would
    // end in an OK.
    for (const auto* range : {&args.WARN, &args.CRIT, &args.WARN_COUNT, &args.CRIT_COUNT})
        (void)outside(0, *range);  // a range that cannot hold ends the run before any item is read
    auto found = items::find(args.SOURCE, items::Local::Recursive,
                             "The --filename and -u / --url parameter are mutually exclusive. "
                             "Please only use one.");
    // Filtering comes before the loop and before n is taken, so items of the other kind are
    // neither judged nor counted as checked.
    items::keep_kind(found, args.ONLY_DIRS, args.ONLY_FILES);

    // One reading of the clock serves the whole loop, so the ages can be compared with each other.
    const long long now = lib::time::now();
    std::vector<long long> ages;
    std::vector<std::string> lines;
    long long warn_items = 0, crit_items = 0;
    for (const auto& item : found) {
        // A modification time in the future counts by its distance: 31 days ahead is judged like
        // 31 days ago.
        const long long age = std::llabs(now - item.mtime);
        ages.push_back(age);
        int state = lib::base::STATE_OK;
        // The two ranges are tested independently. With the defaults an item of 400 days raises
        // both counters, yet its line shows CRITICAL alone because the later test overwrites the
        // state.
        if (outside(age, args.WARN)) {
            state = lib::base::STATE_WARN;
            ++warn_items;
        }
        if (outside(age, args.CRIT)) {
            state = lib::base::STATE_CRIT;
            ++crit_items;
        }
        if (state != lib::base::STATE_OK)
            lines.push_back(fmt::format("* {}: {}{}\n", lib::txt::printable(item.name),
                                        lib::human::seconds2human(static_cast<double>(age)),
                                        lib::base::state2str(state, true, " ")));
    }

    // The overall state follows from the counters, not from the states of single items. With 4
    // warning and 1 critical item, "--warning-count 2 --critical-count 1" gives WARNING, as one
    // critical item is still allowed.
    int state = lib::base::STATE_OK;
    if (outside(crit_items, args.CRIT_COUNT))
        state = lib::base::STATE_CRIT;
    else if (outside(warn_items, args.WARN_COUNT))
        state = lib::base::STATE_WARN;

    std::string list;
    // With 11 lines, indexes 0 to 4 are kept, the marker is added at 5, 5 itself is skipped and 6
    // to 10 follow. The size test stands first in the condition, so size() - 5 is not evaluated
    // for short lists, where it could wrap around.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines.size() > MAX_LINES && i == 5) list += "* ...\n";
        if (lines.size() > MAX_LINES && i >= 5 && i < lines.size() - 5) continue;
        list += lines[i];
    }

    const auto n = static_cast<long long>(found.size());
    const std::string W = shown(args.WARN), C = shown(args.CRIT);
    std::string msg;
    // An OK state can still have lines, when the count ranges tolerate the items; these are then
    // listed. Conversely an alert can have none: "--warning-count 1:" is violated by zero items.
    if (state == lib::base::STATE_OK && lines.empty())
        msg = fmt::format("Everything is ok. {} {} checked, all within the specified count and time range.", n,
                          pluralize("item", n));
    else if (state == lib::base::STATE_OK)
        msg = fmt::format(
            "Everything is ok. {} {} checked. All within the specified count range, but {} outside \"{}\" "
            "time range, and {} outside \"{}\" time range.\n{}",
            n, pluralize("item", n), warn_items, W, crit_items, C, list);
    else
        msg = fmt::format(
            "{} {} outside count range \"{}\" and outside \"{}\" time range. {} {} outside count range \"{}\" "
            "and outside \"{}\" time range. {} {} checked. \n\n{}",
            warn_items, pluralize("item", warn_items), args.WARN_COUNT, W, crit_items,
            pluralize("item", crit_items), args.CRIT_COUNT, C, n, pluralize("item", n), list);
    lib::base::oao(msg, state, aggregate(args.PERFDATA_MODE, ages), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
