// fwgate-hwsensors: the hardware sensors of a FortiGate (or another FortiOS
// appliance) against the thresholds the appliance gives for each sensor.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/fortios.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the hardware sensors (temperatures, fans, voltages, power) of a FortiGate (or another appliance "
    "running FortiOS) over its REST API against the appliance's own thresholds for each sensor.";

using json = nlohmann::ordered_json;

// An unlisted type is returned unchanged and serves as its own unit. The result appears only in
// the alert lines; the perfdata is written without a unit.
std::string shorten_uom(std::string_view type) {
    if (type == "temperature") return "C";
    if (type == "power") return "W";
    if (type == "voltage") return "V";
    if (type == "fan") return "RPM";
    return std::string(type);
}

// Lets an alert line print a threshold pair of which one half is missing: a null pointer becomes
// the NONE text instead of being dereferenced.
std::string shown(const json* value) { return value ? lib::txt::json2str(*value) : std::string(lib::txt::NONE); }

void main_(int argc, char** argv) {
    namespace fortios = lib::fortios;
    using lib::jsonpath::find_number;
    const auto args = fortios::parse_args(DESCRIPTION, VERSION, argc, argv);

    const auto answer = fortios::get(args, "monitor/system/sensor-info/select");
    const auto& sensors = fortios::results_list(answer);

    int state = lib::base::STATE_OK;
    long long judged = 0;
    std::string lines, perfdata;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        const std::string at = fmt::format("results.{}.", i);
        // A sensor the appliance lacks, or one without a reading, is left
        // out; a reading of 0 (a stopped fan, a dead rail) is judged.
        const json* reading = find_number(answer, at + "value");
        // Tests the pointer and not the number, so a reading of 0 goes on. The skip comes before
        // name, type and id are read, so a sensor without a reading may lack those too.
        if (!reading) continue;
        // The header reports this count and not the length of the list, since skipped sensors were
        // never compared with anything.
        ++judged;
        const auto value = fortios::value(reading);
        const std::string name = lib::txt::json2str(lib::jsonpath::get(answer, at + "name"));
        const std::string unit = shorten_uom(lib::txt::json2str(lib::jsonpath::get(answer, at + "type")));
        auto threshold = [&](const char* key) { return find_number(answer, at + "thresholds." + key); };

        // Compares the reading with one pair of thresholds, adds a line if it warns or is
        // critical, and folds the result into the overall state, which can only get worse. A fan
        // at 0 with "le" against 600/300 is critical; 12.96 V with "ge" against 12.6/13.2 passes
        // only the first limit and warns.
        auto judge = [&](const json* warn, const json* crit, const char* op, const char* words) {
            const int s = lib::base::get_state(value, fortios::value(warn), fortios::value(crit), op);
            if (s == lib::base::STATE_WARN || s == lib::base::STATE_CRIT)
                lines += fmt::format("\n* {} ({} {}) is {} a certain threshold ({}/{})", lib::txt::printable(name),
                                     value.text(), lib::txt::printable(unit),
                                     words, shown(warn), shown(crit));
            state = lib::base::get_worst(state, s);
        };
        // Each side is judged only if its non-critical threshold exists; the critical one may be
        // absent and is then passed on as null. A sensor with neither side still counts as checked
        // and leaves the state alone.
        if (const json* lower = threshold("lower_non_critical"))
            judge(lower, threshold("lower_critical"), "le", "less or equal to");
        if (const json* upper = threshold("upper_non_critical"))
            judge(upper, threshold("upper_critical"), "ge", "greater or equal to");

        // The perfdata carries the upper warning and critical thresholds only, so a stopped fan
        // that is critical by its lower ones still yields '2'=0;;;0;. The lower non-recoverable
        // threshold becomes the minimum, or 0 if there is none, and the upper one the maximum. The
        // label is the sensor's id, not its name.
        const json* floor = threshold("lower_non_recoverable");
        perfdata += lib::base::get_perfdata(lib::txt::json2str(lib::jsonpath::get(answer, at + "id")), value, "",
                                            fortios::value(threshold("upper_non_critical")),
                                            fortios::value(threshold("upper_critical")),
                                            floor ? fortios::value(floor) : lib::base::Value(0),
                                            fortios::value(threshold("upper_non_recoverable")));
    }

    const std::string sensors_word = lib::txt::pluralize("sensor", judged);
    // The sentence follows the worst state over all sensors, and the alert lines collected above
    // are appended to it. With nothing judged it reads "Checked 0 sensors, all are ok."
    std::string header;
    if (state == lib::base::STATE_CRIT)
        header = fmt::format("Checked {} {}. There are critical errors.", judged, sensors_word);
    else if (state == lib::base::STATE_WARN)
        header = fmt::format("Checked {} {}. There are warnings.", judged, sensors_word);
    else
        header = fmt::format("Checked {} {}, all are ok.", judged, sensors_word);
    lib::base::oao(header + lines, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
