// pbx-jvm-heap: heap and non-heap memory of the PBX's Java VM against its
// maximum, from the section "starface_java" of its monitoring module's
// answer.
#include <string>
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/families/pbx.hpp"

#include <fmt/format.h>

namespace {

using lib::base::get_perfdata;
using lib::base::Value;
using lib::human::bytes2human;

constexpr const char* VERSION = "2024041001";
constexpr const char* DESCRIPTION =
    "Checks the heap and non-heap memory used by the PBX's Java VM, in percent of the maximum "
    "it may use, through the PBX's monitoring module.";
constexpr const char* SECTION = "starface_java";

// A memory pool: its line's key, its name in the message and its label in
// the performance data.
struct Pool {
    // The blank at the end belongs to the key: it keeps a longer key with the same beginning from
    // matching, and the text after it starts right at the used bytes.
    std::string_view key;
    std::string_view name;
    // The stem of the labels: "heap" gives heap-used-percent, heap-used and heap-max.
    std::string_view label;
};
constexpr Pool POOLS[] = {
    {"java_heap_memory ", "Heap", "heap"},
    {"java_non_heap_memory ", "Non-Heap", "non-heap"},
};

void main_(int argc, char** argv) {
    const auto args = lib::pbx::parse_usage_args(argc, argv, DESCRIPTION, VERSION, "the memory usage");
    std::string msg, perfdata;
    int state = lib::base::STATE_OK;
    for (const std::string& line : lib::pbx::read_section(args.pbx, SECTION)) {
        for (const Pool& pool : POOLS) {
            if (!line.starts_with(pool.key)) continue;
            const std::string_view rest = std::string_view(line).substr(pool.key.size());
            const std::size_t slash = rest.find('/');
            // Exactly one slash is allowed, so both "1024" and "1/2/3" throw.
            if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
                throw std::invalid_argument(fmt::format("Expected \"used/max\" bytes in \"{}\"", line));
            const Value used = lib::pbx::number(rest.substr(0, slash), fmt::format("{} used", pool.name));
            const Value max = lib::pbx::number(rest.substr(slash + 1), fmt::format("{} max", pool.name));
            // The doubles serve the arithmetic and the readable sizes. The performance data gets
            // the parsed values themselves.
            const double used_bytes = used.to_double(), max_bytes = max.to_double();
            // A maximum of -1 stands for no limit. There is nothing to take a percentage of, so
            // the pool gives only its used bytes and leaves the state as it is. This must come
            // before the division, which would yield a negative percentage.
            if (max_bytes == -1) {
                msg += fmt::format("{} used: {} (unlimited memory usage allowed), ", pool.name,
                                   bytes2human(used_bytes));
                perfdata += get_perfdata(fmt::format("{}-used", pool.label), used, "B", {}, {}, 0);
                break;
            }
            // Must end the run before the division by max_bytes. It ends the whole check, even
            // when the other pool has a usable maximum.
            if (max_bytes == 0)
                lib::base::cu(fmt::format("The PBX reports a maximum of 0 bytes for the Java VM's {} memory, "
                                          "so its usage cannot be computed.",
                                          pool.name));
            // Rounded before it is judged, so the state fits the number shown: 429496729 of
            // 536870912 bytes are 79.99999989 %, which becomes 80.0 and reaches a warning
            // threshold of 80.
            const double percent = lib::base::round1(lib::base::percent(used_bytes, max_bytes));
            const int pool_state = lib::base::get_state(percent, args.WARN, args.CRIT, "ge");
            // Only ever raises the state, so a healthy pool cannot hide a full one, whichever line
            // comes first.
            state = lib::base::get_worst(state, pool_state);
            msg += fmt::format("{} used: {}% ({} of {}){}, ", pool.name, lib::base::num2str(percent),
                               bytes2human(used_bytes), bytes2human(max_bytes),
                               lib::base::state2str(pool_state, true, " "));
            // The thresholds go with the percentage only, whose range is 0 to 100. The two byte
            // values below carry the pool's maximum as their upper end instead.
            perfdata += get_perfdata(fmt::format("{}-used-percent", pool.label), percent, "%", args.WARN,
                                     args.CRIT, 0, 100);
            perfdata += get_perfdata(fmt::format("{}-used", pool.label), used, "B", {}, {}, 0, max);
            perfdata += get_perfdata(fmt::format("{}-max", pool.label), max, "B", {}, {}, 0, max);
            break;
        }
    }
    // Each recognised line adds to msg or ends the run, so an empty msg means that no line had one
    // of the two keys.
    if (msg.empty()) lib::pbx::lacks(SECTION, "\"java_heap_memory\" or \"java_non_heap_memory\" line");
    lib::base::oao(lib::pbx::without_separator(msg), state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
