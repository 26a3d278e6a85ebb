// pagefile-fill: the share of swap space in use, the bytes swapped in and
// out since boot, and the processes that have the most memory swapped out.
#include <optional>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/frames/top_processes.hpp"
#include "lib/os/memory.hpp"
#include "lib/os/process.hpp"
#include "lib/os/procfs.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Checks the swap space in use, in percent, and lists the processes that use the most of it.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_TOP = 5;
constexpr long long DEFAULT_WARN = 70;

// What to do when the swap figures cannot be read; on Windows they come
// from the performance counters.
constexpr const char* NO_FIGURES =
    "Performance counters may be corrupt or disabled. Rebuild corrupt performance counters; "
    "for disabled ones, make sure that the registry key "
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib holds no value \"Disable\", "
    "or one set to 0.";

// Per name the swapped-out bytes of its processes, from their status files
// (a kernel thread, which swaps nothing, counts 0).
std::string top(lib::procfs::Source& source, long long n) {
    namespace tp = lib::top_processes;
    return lib::base::coe(tp::walk_top(
        source, n, lib::process::StatusOnly, tp::SWAP,
        [](const lib::process::Process& p) -> std::optional<tp::Figures> {
            return tp::Figures{static_cast<double>(p.swap_bytes.value_or(0)), 0};
        }));
}

void main_(int argc, char** argv) {
    using lib::base::get_perfdata;
    using lib::human::bytes2human;
    const auto args = lib::top_processes::parse_args(
        argc, argv, DESCRIPTION, VERSION,
        {.ALWAYS_OK = DEFAULT_ALWAYS_OK, .CRIT = DEFAULT_CRIT, .TOP = DEFAULT_TOP, .WARN = DEFAULT_WARN},
        "swap usage", "use the most swap space");

    auto source = lib::procfs::Source::system();
    auto read = lib::memory::read_swap(source);
    if (!read.ok) lib::base::cu(fmt::format("{}\n\n{}", NO_FIGURES, read.error));
    const auto& swap = read.value;

    std::string msg = fmt::format("{:.1f}% - total: {}, used: {}, free: {}\n", swap.percent,
                                  bytes2human(swap.total), bytes2human(swap.used),
                                  bytes2human(swap.free));
    msg += fmt::format("swapped in: {}, swapped out: {} (both cumulative)",
                       bytes2human(swap.swapped_in_bytes), bytes2human(swap.swapped_out_bytes));
    if (swap.percent > 0) msg += "\n" + top(source, args.TOP);

    std::string perfdata =
        get_perfdata("usage_percent", swap.percent, "%", args.WARN, args.CRIT, 0, 100);
    perfdata += get_perfdata("total", swap.total, "B", {}, {}, 0, swap.total);
    perfdata += get_perfdata("used", swap.used, "B", {}, {}, 0, swap.total);
    perfdata += get_perfdata("free", swap.free, "B", {}, {}, 0, swap.total);
    perfdata += get_perfdata("sin", swap.swapped_in_bytes, "B", {}, {}, 0);
    perfdata += get_perfdata("sout", swap.swapped_out_bytes, "B", {}, {}, 0);
    lib::base::oao(msg, lib::base::get_state(swap.percent, args.WARN, args.CRIT), perfdata,
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
