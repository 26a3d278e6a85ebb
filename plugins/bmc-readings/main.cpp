// bmc-readings: checks every threshold sensor of a baseboard management
// controller that has a reading (ipmitool "sensor list") and reports all
// readings as performance data.
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/ipmi.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks every threshold sensor of the local or a remote BMC that has a reading, through ipmitool, and "
    "reports all readings as performance data. The password of a remote BMC reaches ipmitool in its "
    "environment.";

using lib::base::STATE_CRIT;
using lib::base::STATE_OK;
using lib::base::STATE_WARN;

std::string_view shorten_uom(std::string_view unit) {
    if (unit == "degrees C") return "C";
    if (unit == "degrees F") return "F";
    if (unit == "Volts") return "V";
    if (unit == "Watts") return "W";
    return unit;
}

// A threshold as ipmitool prints it; "na" is none.
lib::base::Value threshold(std::string_view text) {
    if (text == "na") return {};
    return std::string(text);
}

// The lower non-recoverable threshold as the minimum: none for "na" (or any
// text that is no number), 0 for a threshold above 0, else as printed.
lib::base::Value minimum(std::string_view text) {
    if (text == "na") return {};
    double v = 0;
    try {
        v = lib::base::to_float(text);
    } catch (const std::exception&) {
        return {};
    }
    if (v > 0) return 0;
    return std::string(text);
}

void main_(int argc, char** argv) {
    const auto args = lib::ipmi::parse_args(argc, argv, DESCRIPTION, VERSION);
    const auto result = lib::base::coe(lib::ipmi::run(args, {"sensor", "list"}));
    if (!result.err.empty() || result.retc != 0) lib::ipmi::fail(result);

    int state = STATE_OK;
    std::size_t checked = 0;
    bool listed = false;  // a sensor line, counted or not
    std::string lines, perfdata;
    for (const auto line : lib::txt::split_lines(result.out)) {
        std::vector<std::string_view> col;
        for (const auto c : lib::txt::split(line, "|")) col.push_back(lib::txt::strip(c));
        // Lines that are no sensor (empty ones, say) do not split into ten columns.
        if (col.size() != 10) continue;
        listed = true;
        const auto name = col[0], reading = col[1], unit = col[2], status = col[3];
        if (unit == "discrete" || status == "na" || status == "ns") continue;
        perfdata += lib::base::get_perfdata(lib::txt::replace_all(name, " ", "_"), std::string(reading), {},
                                            threshold(col[7]), threshold(col[8]), minimum(col[4]),
                                            unit == "percent" ? lib::base::Value(100) : threshold(col[9]));
        ++checked;
        const auto sensor = [&](std::string_view what) {
            return fmt::format("\n* {} ({} {}) is {}", lib::txt::printable(name), lib::txt::printable(reading),
                               lib::txt::printable(shorten_uom(unit)), what);
        };
        if (status == "nr") {
            lines += sensor("NON-RECOVERABLE. Hardware might be DAMAGED.");
            state = lib::base::get_worst(state, STATE_CRIT);
        } else if (status == "cr") {
            lines += sensor("above/below a critical threshold.");
            state = lib::base::get_worst(state, STATE_CRIT);
        } else if (status == "nc") {
            lines += sensor("above/below a non-critical threshold.");
            state = lib::base::get_worst(state, STATE_WARN);
        }
    }
    // Neither silence nor text without a single sensor line is a listing of
    // none: a controller lists its sensors, discrete ones at least.
    if (!listed) lib::tool_answer::end_unrecognised("ipmitool", result.out);
    const std::string noun = checked == 1 ? "sensor" : "sensors";
    std::string msg = state == STATE_OK ? fmt::format("Everything is ok, checked {} {}.", checked, noun)
                                        : fmt::format("Checked {} {}. {}", checked, noun, lib::base::state_summary(state));
    lib::base::oao(msg + lines, state, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
