// LibreNMS, the network-monitoring system: its REST API (requests with the
// API token, answers whose "status" says whether they worked), the fields of
// its answers, the state of its alerts, and what the plugins that read its
// MySQL/MariaDB database directly share: the device filters (group, host
// name, type) as conditions with bound parameters, and the summary line.
//
// The database side builds statements only; connecting and reading stay with
// lib::db_mysql in the plugins, so a program that only asks the API does not
// link the database client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/frames/api.hpp"
#include "lib/frames/db_mysql.hpp"

namespace lib::argparse {
class Parser;
}

namespace lib::librenms {

inline constexpr const char* VERSION = "2024012901";

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// The REST API

// GETs `path` below the connection's URL with its TOKEN in the header
// X-Auth-Token and returns the decoded answer. One trailing "/" of the URL is
// removed in `connection` itself; a path without a leading "/" gets one. A failed request ends the
// run UNKNOWN with its error text; an answer whose "status" is not "ok" (in
// any case) with "Error fetching data: " and the whole answer in double
// quotes (OK with the always-ok suffix when ALWAYS_OK is set).
[[nodiscard]] json get_data(api::Connection& connection, std::string_view path = "");

// A property of an answer's record as text: "" when it is missing or null.
[[nodiscard]] std::string get_prop(const json& record, std::string_view name);
// The property unchanged; null when it is missing.
[[nodiscard]] json get_prop_value(const json& record, std::string_view name);

// The plugin state of a LibreNMS alert state: null, missing (a null value)
// and 0 are OK, 1 (alerting) is CRIT with severity "crit" and WARN
// otherwise, 2 (acknowledged) is OK, anything else UNKNOWN.
[[nodiscard]] int get_state(const json& alert_state, std::string_view severity = "crit");

// ---------------------------------------------------------------------------
// The database plugins

inline constexpr const char* DEFAULT_SEVERITY = "crit";
// The device types LibreNMS knows, the choices of --device-type.
inline std::vector<std::string> device_types() {
    return {"appliance", "collaboration", "environment", "firewall", "loadbalancer", "network",
            "power",     "printer",       "server",      "storage",  "wireless",     "workstation"};
}

struct DbOptions : lib::db_mysql::Options {
    std::optional<std::string> DEVICE_GROUP;
    std::vector<std::string> DEVICE_HOSTNAME;
    std::vector<std::string> DEVICE_TYPE;
    bool LENGTHY = true;
};

// Adds --device-group, --device-hostname, --device-type and --lengthy (the
// connection options come from lib::db_mysql::add_options).
void add_device_options(lib::argparse::Parser& parser, DbOptions& options);

// A statement for lib::db_mysql::select: its text with %s placeholders and
// the values that fill them.
struct Statement {
    std::string sql;
    lib::db_mysql::Params params;
};

// The base statement (which ends in a WHERE clause over `devices AS d`) with
// a condition for each device filter given: the group as a name pattern
// (LIKE wildcards allowed) that any of the device's groups matches, checked
// with EXISTS so a device in several groups still yields its rows once; the
// host names and the types as IN lists. Every value is a parameter.
[[nodiscard]] Statement filtered(std::string_view base, const DbOptions& options);

// "Checked <count> <noun>s." and, when the state is not OK, " There is 1
// alert." or " There are <alerts> alerts.", then a blank line.
[[nodiscard]] std::string summary(long long count, std::string_view noun, long long alerts, int state);

}  // namespace lib::librenms
