// path-matches: the number of files and directories a pattern selects,
// locally or on an SMB share, optionally only those changed within a time
// window.
#include <optional>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/path_items.hpp"

#include <fmt/format.h>

namespace {

namespace items = lib::path_items;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Counts the files and directories that match a pattern, locally or on an SMB share, optionally "
    "only those whose age lies in a time range.";

constexpr bool DEFAULT_ALWAYS_OK = false;

// A threshold or time range that was not given stays empty, which inside() treats as no limit and
// the message shows as None.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<std::string> CRIT;
    bool ONLY_DIRS = false;
    bool ONLY_FILES = false;
    items::Source SOURCE;
    std::optional<std::string> TIMERANGE;
    std::optional<std::string> WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    // OPT_RANGE lets the parser refuse a bound that is no number, such as "ten", as a usage error.
    // A range like "9:1" has proper numbers and passes here; main_ refuses it.
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the critical threshold for the number of matching items, as a Nagios range. "
                  "Default: none",
                  lib::args::OPT_RANGE);
    parser.flag({"--only-dirs"}, &o.ONLY_DIRS, "Count directories only.");
    parser.flag({"--only-files"}, &o.ONLY_FILES, "Count files only.");
    items::add_options(parser, o.SOURCE);
    parser.option({"--timerange"}, &o.TIMERANGE,
                  "Count only items whose age (now minus the modification time) lies in this Nagios range "
                  "of seconds. Default: none",
                  lib::args::OPT_RANGE);
    parser.option({"-w", "--warning"}, &o.WARN,
                  "Set the warning threshold for the number of matching items, as a Nagios range. "
                  "Default: none",
                  lib::args::OPT_RANGE);
    parser.parse(argc, argv);
    return o;
}

// True if there is no range or the value raises no alert under it. For "5" the values 0 to 5 are
// inside and 6 is not; for "@5" it is the other way round. An invalid range ends the run through
// coe.
bool inside(long long value, const std::optional<std::string>& range) {
    return !range || lib::base::coe(lib::base::match_range(value, *range));
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // The value 0 and the result do not matter here; the call is made for its check of the range,
    // such as a start above the end.
    for (const auto* range : {&args.WARN, &args.CRIT, &args.TIMERANGE})
        (void)inside(0, *range);  // a range that cannot hold ends the run before any item is read
    auto found = items::find(args.SOURCE, items::Local::Recursive,
                             "The --filename and -u / --url parameter are mutually exclusive. "
                             "Please only use one.");
    // Items of the unwanted kind go before the count, so the thresholds apply only to the kind
    // asked for.
    items::keep_kind(found, args.ONLY_DIRS, args.ONLY_FILES);

    // The clock is read once, after the search, so the ages of all items are measured against the
    // same moment.
    const long long now = lib::time::now();
    long long count = 0;
    // An item dated in the future has a negative age: one hour ahead gives -3600, which "0:3600"
    // leaves out and "~:-1" selects.
    for (const auto& item : found)
        if (inside(now - item.mtime, args.TIMERANGE)) ++count;

    int state = lib::base::STATE_OK;
    // The critical range is tested first, so it wins if both are broken. With 5 items, "-w 4" and
    // "-c @5" both alert and the state is critical.
    if (!inside(count, args.CRIT))
        state = lib::base::STATE_CRIT;
    else if (!inside(count, args.WARN))
        state = lib::base::STATE_WARN;
    // Only the message says None for a missing threshold; the performance data leaves the field
    // empty, as in "5;;;0;".
    const auto shown = [](const std::optional<std::string>& range) {
        return range ? *range : std::string(lib::txt::NONE);
    };
    lib::base::oao(fmt::format("Found {} matching {} (thresholds {}/{})", count, lib::txt::pluralize("file", count),
                               shown(args.WARN), shown(args.CRIT)),
                   state,
                   lib::base::get_perfdata("path_matches", count, "", args.WARN, args.CRIT, 0),
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
