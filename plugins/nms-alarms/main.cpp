// nms-alarms: every device that LibreNMS monitors with its unacknowledged
// active alerts, read from its MySQL/MariaDB database.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/severity.hpp"
#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"
#include "lib/families/librenms.hpp"

namespace {

constexpr const char* VERSION = "2024012901";
constexpr const char* DESCRIPTION =
    "Checks every device in LibreNMS for unacknowledged active alerts, reading its MySQL/MariaDB "
    "database directly. A device with an active alert is CRIT, or WARN with --severity warn. Devices "
    "can be filtered by device group, host name and type.";

constexpr const char* DEFAULT_SEVERITY = lib::librenms::DEFAULT_SEVERITY;

namespace db = lib::db_mysql;
namespace nms = lib::librenms;
using json = nlohmann::ordered_json;

// One row per device and active alert; a device without one gives one row
// with a null state. The device-group filter is added as a condition
// (lib::librenms::filtered), never as a join, so a device in several groups
// lists each alert once.
constexpr const char* STATEMENT =
    "SELECT d.hardware, d.hostname, d.os, d.sysName, d.sysDescr, d.type, d.uptime, l.location, a.state, "
    "ar.name AS ar_name "
    "FROM devices AS d "
    "LEFT JOIN locations AS l ON d.location_id = l.id "
    "LEFT JOIN alerts AS a ON d.device_id = a.device_id AND a.state = 1 "
    "LEFT JOIN alert_rules AS ar ON ar.id = a.rule_id "
    "WHERE disable_notify = 0";

// One object holds the connection settings, the device filters and the severity, because db::open
// and nms::filtered are both given the whole of args.
struct Options : nms::DbOptions {
    std::string SEVERITY = DEFAULT_SEVERITY;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    db::add_options(parser, o);
    nms::add_device_options(parser, o);
    // SEVERITY already holds its default at this point, and every option has to be registered
    // before parse runs.
    lib::severity::add_option(parser, o.SEVERITY, "State of a device with an active alert: warn or crit. Default: %(default)s");
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    auto conn = db::open(args);
    // STATEMENT ends inside its WHERE clause, so the device filters can follow it as further
    // conditions.
    const auto statement = nms::filtered(STATEMENT, args);
    // The query text and its parameters go to select separately. A refused query ends the run
    // here, before a row is looked at.
    auto rows = lib::base::coe(db::select(conn, statement.sql, statement.params, "the devices"));
    db::close(conn);

    // An empty result skips the loop, so the state stays OK, alerts stays 0 and the message gets
    // no table.
    int state = lib::base::STATE_OK;
    long long alerts = 0;
    for (auto& row : rows) {
        // A null or zero uptime is left as it is and shows as None or 0 in the table. Other values
        // are replaced in the row by a short text such as 1D 1h.
        if (const json& uptime = row["uptime"]; !uptime.is_null() && uptime != 0)
            row["uptime"] = lib::human::seconds2human(lib::txt::json2str(uptime));
        if (row["sysName"].is_null() || row["sysName"] == "") row["sysName"] = row["sysDescr"];
        // This has to read the row's state before the text below replaces it. The join admits only
        // alerts in state 1, so the value is 1 or null, and null counts as OK.
        const int own = nms::get_state(row["state"], args.SEVERITY);
        if (own != lib::base::STATE_OK) ++alerts;
        row["state"] = lib::base::state2str(own, false);
        state = lib::base::get_worst(state, own);
    }

    const auto count = static_cast<long long>(rows.size());
    std::string msg = nms::summary(count, "device", alerts, state);
    // Keys and headings pair up by position, so a new column needs an entry at the same place in
    // both lists.
    if (!rows.empty())
        msg += lib::base::get_table(
            rows, {"hostname", "sysName", "hardware", "type", "os", "location", "uptime", "ar_name", "state"},
            {"Hostname", "SysName", "Hardware", "Type", "OS", "Location", "Uptime", "Alert", "State"});
    // The empty thresholds and the minimum of 0 give entries such as 'alert_count'=2;;;0;.
    const std::string perfdata = lib::base::get_perfdata("device_count", count, {}, {}, {}, 0) +
                                 lib::base::get_perfdata("alert_count", alerts, {}, {}, {}, 0);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
