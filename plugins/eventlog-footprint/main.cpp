// eventlog-footprint: warns when the systemd journal files take up too much
// disk space.
#include <optional>
#include <string>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the disk space used by the systemd journal files, archived and active.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_WARN = 6;  // GiB

// One GiB is 1073741824 bytes. The long long type matters for the threshold: 6 GiB is 6442450944,
// beyond a 32-bit integer.
constexpr long long GIB = 1024LL * 1024 * 1024;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    // Unset unless --test is given; output_or_run gets it along with the command to run otherwise.
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the journal's disk usage, in GiB. "
                              "Default: >= {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto result =
        lib::base::coe(lib::canned::output_or_run(args.TEST, {"journalctl", "--disk-usage"}));
    // Text on standard error ends the run first and becomes the message, so the tool's own words
    // win over the general check of its exit status below.
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));
    lib::tool_answer::end_if_failed("journalctl", result);

    // "Archived and active journals take up 3.9G in the file system."
    const auto at = result.out.find(" take up ");
    if (at == std::string::npos)
        lib::base::cu(fmt::format("Unable to read the journal's disk usage from \"{}\".",
                                  lib::txt::printable(lib::txt::strip(result.out))));
    // Splitting starts at the phrase found, so the words are "take", "up", "3.9G" and so on, and
    // the size has index 2. With fewer than three words it stays empty and is refused below.
    const auto words = lib::txt::split_words(std::string_view(result.out).substr(at));
    const std::string size = words.size() > 2 ? std::string(words[2]) : "";
    const long long bytes = lib::human::human2bytes(size);
    // Zero bytes alone is ambiguous: "0B" is a real size, while "much." is no number. Only a word
    // that does not start with a digit is refused.
    if (bytes == 0 && (size.empty() || (size[0] < '0' || size[0] > '9')))
        lib::base::cu(fmt::format("Unable to read the journal's disk usage from \"{}\".",
                                  lib::txt::printable(lib::txt::strip(result.out))));

    const long long warn = args.WARN * GIB;
    // "ge" makes the threshold itself a warning: exactly 6 GiB already warns. The empty third
    // argument means there is no critical threshold.
    const int state = lib::base::get_state(bytes, warn, {}, "ge");
    std::string msg = fmt::format("{} used{} (sum of all archived and active journal files)",
                                  lib::human::bytes2human(static_cast<double>(bytes)),
                                  lib::base::state2str(state, true, " "));
    if (state != lib::base::STATE_OK)
        msg += ". Remove the oldest archived journal files by using `journalctl --vacuum-size=`, "
               "`--vacuum-time=` and/or `--vacuum-files=`.";
    // Performance data carries plain bytes for value and threshold, whereas the message shows the
    // rounded size.
    lib::base::oao(msg, state, lib::base::get_perfdata("eventlog-footprint", bytes, "B", warn, {}, 0),
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
