// ram-utilisation: the share of physical memory in use, with the memory
// figures as free(1) shows them and the processes that use the most of it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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
    "Checks the physical memory in use, in percent (total minus available, over total), and "
    "lists the processes that use the most of it.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// Percent of physical memory. Both thresholds are compared with the share computed from available
// memory, not with the "used" figure of the message.
constexpr long long DEFAULT_CRIT = 95;
// How many process names to list; 0 leaves only the header of the listing.
constexpr long long DEFAULT_TOP = 5;
constexpr long long DEFAULT_WARN = 90;

// Per name the share of physical memory and the resident bytes of its
// processes, sorted by the share.
std::string top(lib::procfs::Source& source, long long n, std::uint64_t total) {
    namespace tp = lib::top_processes;
    // With a total of 0 no share can be worked out, so zero entries are requested then.
    return lib::base::coe(tp::walk_top(
        source, total > 0 ? n : 0, lib::process::Stat, tp::MEMORY,
        [total](const lib::process::Process& p) -> std::optional<tp::Figures> {
            const auto rss = static_cast<double>(p.rss_bytes);
            // The share comes first and decides the order, the bytes are shown beside it:
            // 204800000 resident bytes of 1024000000 give 20.0%.
            return tp::Figures{lib::base::percent(rss, static_cast<double>(total)), rss};
        }));
}

void main_(int argc, char** argv) {
    using lib::base::get_perfdata;
    using lib::human::bytes2human;
    const auto args = lib::top_processes::parse_args(
        argc, argv, DESCRIPTION, VERSION,
        {.ALWAYS_OK = DEFAULT_ALWAYS_OK, .CRIT = DEFAULT_CRIT, .TOP = DEFAULT_TOP, .WARN = DEFAULT_WARN},
        "memory usage", "use the most memory");

    auto source = lib::procfs::Source::system();
    const auto mem = lib::base::coe(lib::memory::read_physical(source));
    // Reaching a threshold is enough: 90.0% is WARNING at the default of 90, and CRITICAL with -c
    // 90.
    const int state = lib::base::get_state(mem.percent, args.WARN, args.CRIT);

    // The percentage need not match the "used" figure. With a total of 1000000 kB, 100000 kB
    // available and 700000 kB used it is 90.0%, not 70.0%, because cache that cannot be reclaimed
    // counts as in use.
    std::string msg = fmt::format(
        "{:.1f}%{} - total: {}, used: {}, available: {}, free: {}\n"
        "shared: {}, buffers: {}, cached: {}\n",
        mem.percent, lib::base::state2str(state, true, " "), bytes2human(mem.total),
        bytes2human(mem.used), bytes2human(mem.available), bytes2human(mem.free),
        bytes2human(mem.shared), bytes2human(mem.buffers), bytes2human(mem.cached));
    msg += top(source, args.TOP, mem.total);

    std::string perfdata =
        get_perfdata("usage_percent", mem.percent, "%", args.WARN, args.CRIT, 0, 100);
    // Raw bytes here, while the message shows the same values scaled to readable units.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"total", mem.total}, {"used", mem.used},     {"available", mem.available},
        {"free", mem.free},   {"shared", mem.shared}, {"buffers", mem.buffers},
        {"cached", mem.cached}};
    // The sizes carry no thresholds, only the range from 0 to the total, as in
    // 'free'=51200000B;;;0;1024000000.
    for (const auto& [label, bytes] : sizes)
        perfdata += get_perfdata(label, bytes, "B", {}, {}, 0, mem.total);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
