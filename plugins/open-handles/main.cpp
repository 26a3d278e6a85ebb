// open-handles: the share of the system-wide file handles the kernel has
// allocated, and the processes that hold the most open descriptors.
#include <optional>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/frames/top_processes.hpp"
#include "plugins/open-handles/file_handles.hpp"
#include "lib/os/process.hpp"
#include "lib/os/procfs.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Checks the share of allocated file handles in the system-wide maximum, in percent, and "
    "lists the processes that hold the most open file descriptors.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CRIT = 95;
constexpr long long DEFAULT_TOP = 5;
constexpr long long DEFAULT_WARN = 90;

// Per name the open descriptors of its processes; processes with none, or
// whose descriptors may not be counted, are left out.
std::string top(lib::procfs::Source& source, long long n) {
    namespace tp = lib::top_processes;
    // Failure of the walk is left to coe, so the lambda only has to turn one process into its
    // figures or into nullopt, which drops it from the sums.
    return lib::base::coe(tp::walk_top(
        source, n, lib::process::Fds, tp::FILE_DESCRIPTORS,
        [](const lib::process::Process& p) -> std::optional<tp::Figures> {
            // A missing count is treated like 0, which also guarantees that the dereference below
            // finds a value.
            if (p.open_fds.value_or(0) <= 0) return std::nullopt;
            return tp::Figures{static_cast<double>(*p.open_fds), 0};
        }));
}

void main_(int argc, char** argv) {
    const auto args = lib::top_processes::parse_args(
        argc, argv, DESCRIPTION, VERSION,
        {.ALWAYS_OK = DEFAULT_ALWAYS_OK, .CRIT = DEFAULT_CRIT, .TOP = DEFAULT_TOP, .WARN = DEFAULT_WARN},
        "allocated file handles", "hold the most open file descriptors");

    // One source serves both the file-nr figures and the process walk, so the two come from the
    // same tree.
    auto source = lib::procfs::Source::system();
    const auto handles = lib::base::coe(lib::file_handles::read(source));
    // Rounded before it is judged, so the state fits the number shown: 89.96 becomes 90.0 and
    // reaches a warning threshold of 90. The unused handles aren't subtracted; 900 allocated, 12
    // unused and a maximum of 1000 give 90.0%.
    const double percent = lib::base::round1(
        lib::base::percent(static_cast<double>(handles.allocated), static_cast<double>(handles.maximum)));

    std::string msg = fmt::format("{:.1f}% file descriptors used ({}/{})\n", percent,
                                  lib::human::number2human(static_cast<double>(handles.allocated)),
                                  lib::human::number2human(static_cast<double>(handles.maximum)));
    // The list is information only. The state below rests on the percentage, however many
    // descriptors a single process holds.
    msg += top(source, args.TOP);
    lib::base::oao(msg, lib::base::get_state(percent, args.WARN, args.CRIT),
                   lib::base::get_perfdata("fd", percent, "%", args.WARN, args.CRIT, 0, 100),
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
