// codehost-outages: the code host's public status page: every unresolved
// incident and every component that is not operational gives WARN; the
// components are listed in a table.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

namespace {

namespace api = lib::api;
namespace base = lib::base;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024041501";
constexpr const char* DESCRIPTION =
    "Checks the code host's status page: every unresolved incident and every component that is not "
    "operational gives WARN.";

constexpr long long DEFAULT_TIMEOUT = 8;
// The status page (a setting) and its own domain, whose component is skipped.
constexpr const char* STATUS_URL = "https://www.githubstatus.com";
constexpr const char* STATUS_URL_ENV = "QMP_CODEHOST_STATUS_URL";
// Matched as a substring of the component's name, so a longer name that contains the domain is
// skipped as well.
constexpr const char* OWN_DOMAIN = "githubstatus.com";

lib::api::Connection parse_args(int argc, char** argv) {
    // The default is in place before the options are registered, so a run without a timeout option
    // keeps 8.
    lib::api::Connection o{.TIMEOUT = DEFAULT_TIMEOUT};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::add_options(parser, o,
                          {{api::Field::AlwaysOk},
                           {api::Field::Insecure},
                           {api::Field::NoProxy},
                           {api::Field::Test},
                           {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP}});
    parser.parse(argc, argv);
    // The address has no command line option. The environment variable replaces the built-in
    // address, which is how the tests lead the check to a local server.
    o.URL = lib::url::setting(STATUS_URL_ENV, STATUS_URL);
    return o;
}

// For fields that each record is expected to have; those that may be absent go through find or
// text_or.
std::string text(const ordered_json& record, std::string_view path) {
    return lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(record, path)));
}

// "2024-02-01T10:00:00.000Z" as "2024-02-01 10:00:00".
std::string moment(const ordered_json& record) {
    // The first 19 characters are date and time to the second, so ".000Z" falls away. A shorter
    // text is kept whole, since substr from position 0 does not throw.
    return lib::txt::replace_all(text(record, "updated_at"), "T", " ").substr(0, 19);
}

// The fallback applies when find yields no value at that path. An empty text that is present stays
// empty.
std::string text_or(const ordered_json& answer, std::string_view path, std::string_view fallback) {
    const auto* value = lib::jsonpath::find(answer, path);
    return value ? lib::txt::printable(lib::txt::json2str(*value)) : std::string(fallback);
}

// Incidents and components are gathered separately, each able to raise the state to WARN and
// neither able to lower it. The counts are known only after both loops, so the message is put
// together at the end.
void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const ordered_json answer = lib::api::page::json(args, "/api/v2/summary.json");

    int state = base::STATE_OK;
    std::string msg;
    long long incident_count = 0, component_count = 0;
    const auto* incidents = lib::jsonpath::find(answer, "incidents");
    // All three conditions are needed: a missing, null, non-array or empty value leaves this
    // false, and the loop is skipped.
    const bool has_incidents = incidents && incidents->is_array() && !incidents->empty();
    if (has_incidents)
        for (const auto& incident : *incidents) {
            const auto* updates = lib::jsonpath::find(incident, "incident_updates");
            // Only the first update is quoted. Without updates the body is empty and the blanks
            // around it remain, so the message ends in "Slow pushes.  " with two of them.
            const std::string body =
                updates && updates->is_array() && !updates->empty() ? text(updates->front(), "body") : "";
            msg += fmt::format("{}, {} impact, {}: {}. {} ", moment(incident), text(incident, "impact"),
                               text(incident, "status"), text(incident, "name"), body);
            state = base::STATE_WARN;
            ++incident_count;
        }

    base::TableRows rows;
    const auto* components = lib::jsonpath::find(answer, "components");
    const bool has_components = components && components->is_array() && !components->empty();
    if (has_components)
        for (const auto& component : *components) {
            const std::string name = lib::txt::json2str(lib::jsonpath::get(component, "name"));
            // Leaves before the status is looked at, so the page's own component adds no row, no
            // count and no warning.
            if (name.find(OWN_DOMAIN) != std::string::npos) continue;
            const std::string updated = moment(component);
            // Compares the JSON value itself, so any status other than this exact string counts as
            // affected, "degraded_performance" as much as "major_outage".
            if (lib::jsonpath::get(component, "status") != "operational") {
                state = base::STATE_WARN;
                ++component_count;
            }
            // Operational components get a row too. The keys have to match the column list given
            // to get_table below.
            rows.push_back({{"name", name}, {"status", lib::jsonpath::get(component, "status")}, {"updated", updated}});
        }

    // With nothing listed, the page's own indicator is all there is to judge.
    if (!has_incidents && !has_components) {
        // An indicator of "major" with the description "Partial System Outage" becomes "Partial
        // System Outage (major)". Both counts stay 0 although the state is WARN.
        const std::string indicator = text(answer, "status.indicator");
        if (indicator != "none") {
            state = base::STATE_WARN;
            msg = fmt::format("{} ({})", text_or(answer, "status.description", "none"), indicator);
        }
    }

    // Up to here msg holds only the incident texts or the indicator text; it now moves behind the
    // counts.
    msg = state == base::STATE_OK
              ? std::string("Everything is ok.")
              : fmt::format("{} {}, {} {} affected. {}", incident_count, incident_count == 1 ? "incindent" : "incindents",
                            component_count, lib::txt::pluralize("component", component_count), msg);
    // With no rows the message ends without a table or the blank line before it. The time zone in
    // the heading is the page's own, with "TZ n/a" if it names none.
    if (!rows.empty())
        msg += "\n\n" + base::get_table(rows, {"name", "status", "updated"},
                                        {"Component", "Status",
                                         fmt::format("Updated ({})", text_or(answer, "page.time_zone", "TZ n/a"))});

    // Counts what is affected, not what is listed: three components of which two are down give
    // 'components'=2. The 0 is the minimum; no thresholds are passed.
    const std::string perfdata = base::get_perfdata("components", component_count, {}, {}, {}, 0) +
                                 base::get_perfdata("incidents", incident_count, {}, {}, {}, 0);
    base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
