// pbx-dbpool: the connection counters of the PBX's database pool, from the
// section "starface_database" of its monitoring module's answer. Always OK.
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/families/pbx.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024041001";
constexpr const char* DESCRIPTION =
    "Shows the opened, closed, active and idle connections of the PBX's database pool, "
    "through the PBX's monitoring module. Always returns OK.";
constexpr const char* SECTION = "starface_database";

// A counter: its key, its word in the message and its unit.
struct Counter {
    std::string_view key;
    std::string_view word;
    // The opened and closed totals carry "c", the performance-data unit of a continuous counter.
    // The active and idle numbers go up and down and have no unit.
    std::string_view unit;
};
// The order here does not matter for the output, which follows the order of the answer's lines.
constexpr Counter COUNTERS[] = {
    {"opened_connections", "opened", "c"},
    {"closed_connections", "closed", "c"},
    {"active_connections", "active", ""},
    {"idle_connections", "idle", ""},
};

void main_(int argc, char** argv) {
    const auto args = lib::pbx::parse_args(argc, argv, DESCRIPTION, VERSION);
    std::string msg = "Connections: ", perfdata;
    for (const std::string& line : lib::pbx::read_section(args, SECTION)) {
        const std::size_t blank = line.find(' ');
        // Demands exactly one blank in each line, also in lines whose key is no counter. "version
        // 8" passes and is then ignored, while "active_connections 6 7" throws.
        if (blank == std::string::npos || line.find(' ', blank + 1) != std::string::npos)
            throw std::invalid_argument(fmt::format("Expected \"key value\" in the line \"{}\"", line));
        const std::string_view key = std::string_view(line).substr(0, blank);
        std::string value = line.substr(blank + 1);
        for (const Counter& counter : COUNTERS) {
            if (key != counter.key) continue;
            // "idle_connections " with nothing after its blank passes the check above and counts
            // as 0. An empty value of another counter is handed on as it is.
            if (key == "idle_connections" && value.empty()) value = "0";
            // The message gets the shortened number and the performance data the full one: 123456
            // shows as 123.5K.
            msg += fmt::format("{} {}, ", lib::human::number2human(value), counter.word);
            perfdata += lib::base::get_perfdata(key, value, counter.unit, {}, {}, 0);
        }
    }
    // Tests perfdata because msg is never empty: it starts with "Connections: ".
    if (perfdata.empty()) lib::pbx::lacks(SECTION, "connection counter");
    lib::base::oao(lib::pbx::without_separator(msg), lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
