// statuspage-summary: the summary of a status page hosted on Statuspal: its
// current incident level as the state, the first incident with its latest
// update, and tables of the services, maintenances and upcoming maintenances.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"
#include "lib/frames/api.hpp"

namespace {

namespace base = lib::base;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024041501";
constexpr const char* DESCRIPTION =
    "Checks a status page hosted on Statuspal: its current incident level (minor: WARN, major: CRIT), "
    "the latest incident, the state of every service and the maintenance windows.";

constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "https://statuspal.io/api/v2/status_pages/statuspal/summary";

lib::api::Connection parse_args(int argc, char** argv) {
    lib::api::Connection o{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::page::add_options(parser, o, "Statuspal summary endpoint URL");
    parser.parse(argc, argv);
    return o;
}

int pagestate2state(const ordered_json& level) {
    if (level.is_null() || level == "scheduled") return base::STATE_OK;
    if (level == "minor") return base::STATE_WARN;
    if (level == "major") return base::STATE_CRIT;
    return base::STATE_UNKNOWN;
}

std::string text(const ordered_json& answer, std::string_view path) {
    return lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(answer, path)));
}

// The services in document order, depth first, each named by its ancestors'
// names and its own joined by ".", paired with the next level that follows.
void service_rows(const ordered_json& services, const std::string& parent, base::TableRows& rows, ordered_json& row) {
    if (!services.is_array()) return;
    for (const auto& service : services) {
        if (!service.is_object()) continue;
        std::string name = parent;
        for (const auto& [key, value] : service.items()) {
            if (key == "name") {
                name = parent.empty() ? lib::txt::json2str(value) : parent + "." + lib::txt::json2str(value);
                row["service"] = name;
            } else if (key == "current_incident_type") {
                row["state"] = base::state2str(pagestate2state(value), false);
            } else if (key == "children") {
                service_rows(value, name, rows, row);
            }
            if (row.contains("service") && row.contains("state")) {
                rows.push_back(row);
                row = ordered_json::object();
            }
        }
    }
}

// "2024-02-01T10:00:00" as "2024-02-01 10:00:00"; another form throws.
std::string moment(const ordered_json& value) {
    return lib::time::format(lib::time::timestr2datetime(lib::txt::json2str(value), "%Y-%m-%dT%H:%M:%S"));
}

std::string maintenance_table(const ordered_json& list, const char* title, const char* no_end) {
    base::TableRows rows;
    if (list.is_array())
        for (const auto& m : list) {
            const auto* end = lib::jsonpath::find(m, "ends_at");
            rows.push_back({{"title", text(m, "title")},
                            {"type", text(m, "type")},
                            {"start", moment(lib::jsonpath::get(m, "starts_at"))},
                            {"end", end && !end->is_null() ? moment(*end) : no_end}});
        }
    if (rows.empty()) return {};
    return "\n" + base::get_table(rows, {"title", "type", "start", "end"}, {title, "Type", "Start", "End"});
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const ordered_json answer = lib::api::page::json(args);
    const auto* level = lib::jsonpath::find(answer, "status_page");
    if (level && level->is_object()) level = lib::jsonpath::find(*level, "current_incident_type");
    if (!level || !answer["status_page"].is_object())
        base::oao(fmt::format("Unexpected response from {}", lib::url::shown(args.URL)),
                  base::STATE_UNKNOWN);

    const int state = pagestate2state(*level);
    std::string msg;
    switch (state) {
        case base::STATE_OK: msg = "All systems operational @ "; break;
        case base::STATE_WARN: msg = "Minor incidents @ "; break;
        case base::STATE_CRIT: msg = "Major incidents @ "; break;
        default:
            msg = fmt::format("Got state \"{}\" from {} for ", lib::txt::printable(lib::txt::json2str(*level)),
                              lib::url::shown(args.URL));
    }
    msg += fmt::format("{} ({}, TZ {})", text(answer, "status_page.name"), text(answer, "status_page.url"),
                       text(answer, "status_page.time_zone"));

    const auto* incidents = lib::jsonpath::find(answer, "incidents");
    if (incidents && incidents->is_array() && !incidents->empty()) {
        const auto& incident = incidents->front();
        msg += ": " + std::string(lib::txt::strip(text(incident, "title")));
        const auto* updates = lib::jsonpath::find(incident, "updates");
        if (updates && updates->is_array() && !updates->empty())
            msg += fmt::format(" / {} ({})", text(updates->front(), "description"),
                               lib::txt::replace_all(text(updates->front(), "updated_at"), "T", " "));
        const auto* url = lib::jsonpath::find(incident, "url");
        if (url && !url->is_null() && !(url->is_string() && url->get<std::string>().empty()))
            msg += fmt::format(" (see {})", lib::txt::printable(lib::txt::json2str(*url)));
    }

    base::TableRows services;
    ordered_json row = ordered_json::object();
    if (const auto* tree = lib::jsonpath::find(answer, "services")) service_rows(*tree, "", services, row);
    if (!services.empty()) msg += "\n\n" + base::get_table(services, {"service", "state"}, {"Service", "State"});

    const auto* maintenances = lib::jsonpath::find(answer, "maintenances");
    if (maintenances) {
        msg += maintenance_table(*maintenances, "Maintenance", "in progress");
        if (maintenances->is_array() && !maintenances->empty()) {
            const auto& first = maintenances->front();
            const std::string start = moment(lib::jsonpath::get(first, "starts_at"));
            if (start <= lib::time::now_iso())
                msg = fmt::format("Ongoing maintenance since {}: {}\n{}", start, text(first, "title"), msg);
        }
    }
    if (const auto* upcoming = lib::jsonpath::find(answer, "upcoming_maintenances"))
        msg += maintenance_table(*upcoming, "Upcoming Maintenance", "open end");

    base::oao(msg, state, {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
