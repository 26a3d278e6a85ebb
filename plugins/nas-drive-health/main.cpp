// nas-drive-health: the disks of a QTS NAS, their temperatures against the
// appliance's own limits (one pair for solid-state disks, one for the
// others) and their health flags.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/qts.hpp"

namespace {

// Logs in to the NAS and uses that one session to fetch two answers, the disk list and the system
// information. Each disk's temperature from the first is judged against the limits from the
// second, and its health text can raise the result. The loop gathers a line of text, a performance
// value and the worst state so far, which the closing oao prints and turns into the exit code.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the disks of a QNAP NAS running QTS: their temperatures against the NAS's own limits and "
    "their health status.";

using json = nlohmann::ordered_json;

// The fallback stands in for a value that is missing or not a string. A string that is present but
// empty comes back empty.
std::string field(const json& disk, std::string_view name, std::string_view fallback = "") {
    const json* value = lib::jsonpath::find(disk, name);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Changes its own copy, so the message keeps the blanks while the label gets "Disk_1" for "Disk
// 1".
std::string blanks_to_underscores(std::string text) {
    for (char& c : text)
        if (c == ' ') c = '_';
    return text;
}

void main_(int argc, char** argv) {
    namespace qts = lib::qts;
    using namespace lib::base;
    const auto args = qts::parse_args(DESCRIPTION, VERSION, argc, argv);

    const auto sid = qts::login(args);
    const json data = qts::disk_data(args, sid);
    const json info = qts::sysinfo(args, sid);

    // One disk comes as an object, several as a list, none as nothing.
    json disks = json::array();
    // If the path is not found, the list stays empty and the run ends at the count check below.
    if (const json* entry = lib::jsonpath::find(data, "Disk_Info.entry")) {
        if (entry->is_array())
            disks = *entry;
        else if (entry->is_object())
            disks.push_back(*entry);
    }

    int state = STATE_OK;
    int count = 0;
    std::string lines, perfdata;
    for (const json& disk : disks) {
        if (!disk.is_object() || field(disk, "Serial").empty()) continue;  // an empty slot
        ++count;
        const bool ssd = field(disk, "hd_is_ssd") == "1";
        const long long warn = qts::integer(info, ssd ? "func.ownContent.root.SSDTempWarnT"
                                                      : "func.ownContent.root.HDTempWarnT");
        const long long crit = qts::integer(info, ssd ? "func.ownContent.root.SSDTempErrT"
                                                      : "func.ownContent.root.HDTempErrT");
        // A disk without a temperature is judged and shown at 0 °C, so qts::integer never gets the
        // empty text.
        const std::string temp_text = field(disk, "Temperature.oC");
        const long long temp = temp_text.empty() ? 0 : qts::integer(disk, "Temperature.oC");
        // "ge" makes the limit itself count: with 45/55, a disk at 45 °C is a warning and one at
        // 55 °C critical.
        int disk_state = get_state(temp, warn, crit, "ge");
        // Anything but exactly "OK", a missing text too, is at least a warning. get_worst keeps a
        // critical temperature from being lowered by it.
        if (field(disk, "Health") != "OK") disk_state = get_worst(disk_state, STATE_WARN);
        state = get_worst(state, disk_state);

        const std::string alias = field(disk, "Disk_Alias", "Unknown Alias");
        const std::string model = field(disk, "Model");
        const std::string serial = field(disk, "Serial");
        // The serial number in the label keeps apart disks that share an alias and a model.
        perfdata += get_perfdata(blanks_to_underscores(alias) + "_" + blanks_to_underscores(model) + "_" +
                                     blanks_to_underscores(serial) + "_temperature",
                                 temp, "", warn, crit, 0);
        lines += fmt::format("* {} ({}, SerNo {}, Temp {}°C (Thresholds: {}/{}°C){}\n", alias, model, serial, temp,
                             warn, crit, state2str(disk_state, true, "", " "));
    }
    // Must come before the summary: with no disk the state is still STATE_OK and would read as
    // "All are healthy."
    if (count == 0) cu("Did not find any disk.");

    const std::string_view summary = state == STATE_OK ? "All are healthy." : state_summary(state);
    oao(fmt::format("Checked {} {}. {}\n{}", count, count == 1 ? "disk" : "disks", summary, lines), state, perfdata,
        args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
