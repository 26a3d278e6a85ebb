// path-bytes: the size of the files a pattern selects, locally or on an SMB
// share.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/path_items.hpp"

#include <fmt/format.h>

namespace {

namespace items = lib::path_items;
using lib::txt::pluralize;

constexpr const char* VERSION = "2024033003";
constexpr const char* DESCRIPTION =
    "Checks the size of files, locally or on an SMB share. Thresholds are Nagios ranges whose bounds "
    "may carry size units (base 1024); numbers without a unit are bytes.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// As Nagios ranges, "1G" stands for 0 to 1073741824 bytes and "25M" for 0 to 26214400, so a file
// is reported once it is larger than that.
constexpr const char* DEFAULT_CRIT = "1G";
constexpr const char* DEFAULT_WARN = "25M";

// The thresholds stay as the user typed them, because the message repeats them; main_ converts
// copies to bytes.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string CRIT = DEFAULT_CRIT;
    items::Source SOURCE;
    std::string WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for the size of a file, as a Nagios range with "
                              "size units. Default: {}",
                              DEFAULT_CRIT));
    items::add_options(parser, o.SOURCE);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the size of a file, as a Nagios range with "
                              "size units. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// The range in bytes. Every bound must read as a size: human2bytes takes an
// unreadable one for 0, which would judge every file against nothing.
std::string byte_range(const std::string& range) {
    // Accepts "25M", "10M:31457280", "@0:1K" and "~:5G", but not "10X", as X is no unit letter.
    // Each part of the pattern is optional, so an empty range passes as well. It checks the form
    // only: "1G:1M" gets through and is refused later for its order. Being static, the regex is
    // compiled once for both thresholds.
    static const auto bound = lib::base::coe(lib::txt::compile_regex(
        R"((?i)\A@?(~|[-+]?(\d+(\.\d*)?|\.\d+)\s*([kmgtpezy]i?b?|b)?)?(:([-+]?(\d+(\.\d*)?|\.\d+)\s*([kmgtpezy]i?b?|b)?)?)?\z)"));
    if (!bound.found_in(range)) lib::base::cu(fmt::format("Invalid range: {}", lib::txt::printable(range)));
    return lib::human::humanrange2bytes(range);
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // Both ranges are converted before the search, so a bad threshold ends the run before any file
    // or share is looked at.
    const std::string warn = byte_range(args.WARN), crit = byte_range(args.CRIT);
    auto found = items::find(args.SOURCE, items::Local::Classic,
                             "The `--filename` and `-u` / `--url` parameters are mutually exclusive. "
                             "Please use only one.");
    // Directories go before the test for an empty result, so a pattern that matches nothing but
    // directories also ends in "No files found."
    std::erase_if(found, [](const items::Item& i) { return i.is_dir; });
    if (found.empty()) lib::base::oao("No files found.", lib::base::STATE_UNKNOWN, {}, args.ALWAYS_OK);

    int state = lib::base::STATE_OK;
    long long outside = 0;
    lib::base::TableRows rows;
    for (const auto& file : found) {
        // The critical range outranks the warning range. With the defaults, a file of 30 MiB is
        // above 25M but below 1G and becomes a warning; one of 2 GiB breaks both and is critical.
        const int file_state = lib::base::get_state(file.size_bytes, warn, crit, "range");
        if (file_state != lib::base::STATE_OK) ++outside;
        // The worst single file decides the exit code, while outside counts warnings and critical
        // files together.
        state = lib::base::get_worst(state, file_state);
        rows.push_back({{"filename", file.name},
                        {"size_hr", lib::human::bytes2human(static_cast<double>(file.size_bytes))},
                        {"state_hr", lib::base::state2str(file_state, false)}});
    }

    const auto n = static_cast<long long>(found.size());
    const std::string thresholds = fmt::format("({}/{})", args.WARN, args.CRIT);
    std::string msg = fmt::format("{} {} checked. ", n, pluralize("file", n));
    if (state == lib::base::STATE_OK)
        msg += fmt::format("{} within the given size thresholds {}.", n == 1 ? "It is" : "All are", thresholds);
    else
        msg += fmt::format("{} {} outside the given size thresholds {}.", outside, outside == 1 ? "is" : "are",
                           thresholds);
    // One file is described on the same line and several get a table. rows was filled in the order
    // of found, so rows[0] and found[0] are the same file. The blank added before the state
    // follows the one in the format, and the tests expect both.
    if (n == 1)
        msg += fmt::format(" Checked {}: {} {}", lib::txt::printable(found[0].name),
                           rows[0]["size_hr"].get<std::string>(),
                           state == lib::base::STATE_OK ? "" : " " + rows[0]["state_hr"].get<std::string>());
    else
        msg += "\n\n" + lib::base::get_table(rows, {"filename", "size_hr", "state_hr"}, {"File", "Size", "State"});
    lib::base::oao(msg, state, {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
