/*
 * Reads the LibreNMS API and prepares the SQL filters and result texts for checks on its devices
 * and alerts. get_data() fetches an answer and verifies its "status", using the same tolerant
 * member lookup that is offered to callers. For database checks, add_device_options() fills the
 * options that filtered() turns into conditions. get_state() maps an alert's state to a check
 * state, and summary() words the outcome.
 */
#include "lib/families/librenms.hpp"

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::librenms {

json get_data(api::Connection& options, std::string_view path) {
    if (options.URL.ends_with('/')) options.URL.pop_back();
    std::string url = options.URL;
    if (!path.starts_with('/')) url += '/';
    url += path;
    json answer =
        api::get(options, {.url = url, .header = {{"X-Auth-Token", options.TOKEN.value_or("")}}}).json;
    const json status = get_prop_value(answer, "status");
    // "OK" and "ok" both pass. An answer that is not an object yields null as its status and is
    // reported as UNKNOWN along with its whole text.
    if (!status.is_string() || lib::txt::lower(status.get<std::string>()) != "ok")
        lib::base::oao(fmt::format("Error fetching data: \"{}\"",
                                   lib::txt::printable(lib::txt::json2str(answer), std::string::npos)),
                       lib::base::STATE_UNKNOWN, {}, options.ALWAYS_OK);
    return answer;
}

// A missing member, a null member and a record that is no object all give null, so callers need a
// single test.
json get_prop_value(const json& record, std::string_view name) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(name);
    return it == record.end() ? json(nullptr) : *it;
}

std::string get_prop(const json& record, std::string_view name) {
    const json value = get_prop_value(record, name);
    return value.is_null() ? std::string() : lib::txt::json2str(value);
}

// A null state means OK, and a state that is not an integer, such as the string "1", is UNKNOWN.
// State 1 follows the severity: "crit" gives CRIT, any other text WARN.
int get_state(const json& alert_state, std::string_view severity) {
    if (alert_state.is_null()) return lib::base::STATE_OK;
    if (!alert_state.is_number_integer()) return lib::base::STATE_UNKNOWN;
    switch (alert_state.get<long long>()) {
        case 0:
        case 2:
            return lib::base::STATE_OK;
        case 1:
            return severity == "crit" ? lib::base::STATE_CRIT : lib::base::STATE_WARN;
        default:
            return lib::base::STATE_UNKNOWN;
    }
}

void add_device_options(lib::argparse::Parser& parser, DbOptions& options) {
    parser.option({"--device-group"}, &options.DEVICE_GROUP,
                  "Only devices in a device group whose name matches this pattern (SQL LIKE: \"%\" and "
                  "\"_\" are wildcards). Default: all devices");
    parser.append({"--device-hostname"}, &options.DEVICE_HOSTNAME,
                  "Only the device with this host name. Can be given multiple times.");
    parser.append({"--device-type"}, &options.DEVICE_TYPE,
                  "Only devices of this type. Can be given multiple times.")
        .choices(device_types());
    parser.flag({"--lengthy"}, &options.LENGTHY, "Extended reporting (always on).");
}

namespace {

// Gives one marker per value: a count of 3 becomes "%s, %s, %s". Zero would leave "IN ()", so the
// caller skips empty lists.
std::string placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "%s" : ", %s";
    return text;
}

}  // namespace

// The base statement must already have a WHERE clause, since each condition starts with AND, and
// must name the devices table d. Values go into params and not into the text, in the order of
// their markers: a group, two host names and one type give four parameters in that sequence.
Statement filtered(std::string_view base, const DbOptions& options) {
    Statement statement{std::string(base), {}};
    if (options.DEVICE_GROUP) {
        // EXISTS keeps a device to one row even if several of its groups match the pattern; a join
        // would repeat it.
        statement.sql +=
            " AND EXISTS (SELECT 1 FROM device_group_device AS dgd"
            " JOIN device_groups AS dg ON dgd.device_group_id = dg.id"
            " WHERE dgd.device_id = d.device_id AND dg.name LIKE %s) ";
        statement.params.emplace_back(*options.DEVICE_GROUP);
    }
    for (const auto& [column, values] :
         {std::pair{"d.hostname", &options.DEVICE_HOSTNAME}, std::pair{"d.type", &options.DEVICE_TYPE}}) {
        if (values->empty()) continue;
        statement.sql += fmt::format(" AND {} IN ({}) ", column, placeholders(values->size()));
        for (const auto& value : *values) statement.params.emplace_back(value);
    }
    return statement;
}

// The alert count appears only when the state is not OK: 3 devices with 1 alert in WARN give
// "Checked 3 devices. There is 1 alert." The blank line at the end separates it from what the
// caller appends.
std::string summary(long long count, std::string_view noun, long long alerts, int state) {
    std::string text = fmt::format("Checked {} {}.", count, lib::txt::pluralize(noun, count));
    if (state != lib::base::STATE_OK)
        text += fmt::format(" There {} {} {}.", alerts == 1 ? "is" : "are", alerts,
                            lib::txt::pluralize("alert", alerts));
    return text + "\n\n";
}

}  // namespace lib::librenms
