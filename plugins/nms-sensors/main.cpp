// nms-sensors: the alerting sensors of every device that LibreNMS monitors,
// read from its MySQL/MariaDB database, with the state LibreNMS derived for
// its state sensors.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"
#include "lib/families/librenms.hpp"

namespace {

constexpr const char* VERSION = "2024012901";
constexpr const char* DESCRIPTION =
    "Checks the sensors with alerting enabled of every device in LibreNMS, reading its MySQL/MariaDB "
    "database directly, and reports the state LibreNMS derived for state sensors. Devices can be "
    "filtered by device group, host name and type.";

namespace db = lib::db_mysql;
namespace nms = lib::librenms;
using json = nlohmann::ordered_json;

// The device-group filter is added as a condition (lib::librenms::filtered),
// never as a join, so a device in several groups lists each sensor once.
constexpr const char* STATEMENT =
    "SELECT d.hostname, d.sysName, d.sysDescr, d.type, l.location, s.sensor_descr, s.sensor_current, "
    "s.sensor_limit, s.sensor_limit_low, s.lastupdate, s.sensor_class, st.state_descr, "
    "st.state_generic_value "
    "FROM devices AS d "
    "LEFT JOIN locations AS l ON d.location_id = l.id "
    "LEFT JOIN sensors AS s ON d.device_id = s.device_id "
    "LEFT JOIN sensors_to_state_indexes AS stsi ON s.sensor_id = stsi.sensor_id "
    "LEFT JOIN state_translations AS st ON stsi.state_index_id = st.state_index_id "
    "AND st.state_value = s.sensor_current "
    "WHERE disable_notify = 0 AND s.sensor_alert = 1";
// Kept apart from STATEMENT because main_ appends it after nms::filtered has added its conditions;
// SQL wants the WHERE conditions complete before ORDER BY. Sensors of one host and one class have
// no fixed order among themselves.
constexpr const char* ORDER = " ORDER BY d.hostname, s.sensor_class";

nms::DbOptions parse_args(int argc, char** argv) {
    nms::DbOptions o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    db::add_options(parser, o);
    nms::add_device_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

// A limit that is set: neither null nor 0.
bool is_set(const json& limit) { return !limit.is_null() && !(limit.is_number() && limit.get<double>() == 0); }

// The state LibreNMS derived for a state sensor; OK for other sensors, which
// have none. A state sensor whose current value LibreNMS has no translation
// for has no state to judge: UNKNOWN.
int state_of(const json& generic_value, bool state_sensor) {
    if (generic_value.is_null()) return state_sensor ? lib::base::STATE_UNKNOWN : lib::base::STATE_OK;
    // Relies on the four states being consecutive integers from STATE_OK up to STATE_UNKNOWN. A 2
    // is returned as CRITICAL, while 4, -1 or a value that is no integer drops through to UNKNOWN,
    // so an odd database value can't leave the range of valid exit states.
    if (generic_value.is_number_integer()) {
        const auto value = generic_value.get<long long>();
        if (value >= lib::base::STATE_OK && value <= lib::base::STATE_UNKNOWN) return static_cast<int>(value);
    }
    return lib::base::STATE_UNKNOWN;
}

// Fetches all rows first and closes the connection, then makes a single pass that rewrites each
// row into its display form while it counts the alerts and keeps the worst state.
void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    auto conn = db::open(args);
    // The filter values travel in statement.params, apart from the SQL text, so both have to be
    // handed to the select together. A host name with a quote, such as o'brien-srv.example,
    // therefore works as a filter.
    const auto statement = nms::filtered(STATEMENT, args);
    auto rows = lib::base::coe(db::select(conn, statement.sql + ORDER, statement.params, "the sensors"));
    db::close(conn);

    const auto now = lib::time::now_datetime();
    int state = lib::base::STATE_OK;
    long long alerts = 0;
    // Taken by reference since the loop overwrites cells and adds the "state" column that
    // get_table reads from the same rows afterwards.
    for (auto& row : rows) {
        if (row["sysName"].is_null() || row["sysName"] == "") row["sysName"] = row["sysDescr"];
        const bool state_sensor = row["sensor_class"] == "state";
        // The LEFT JOIN leaves state_descr null when no translation matches the current value; a
        // raw 7 then shows as "7 (no state translation)". This has to come before the range is
        // added, which wraps whatever text the cell holds by then.
        if (state_sensor)
            row["sensor_current"] =
                row["state_descr"].is_null()
                    ? json(fmt::format("{} (no state translation)", lib::txt::json2str(row["sensor_current"])))
                    : row["state_descr"];
        // Both limits must be set: with 10.0 and 100.0 a reading of 23.5 becomes "23.5
        // (10.0..100.0)", with a low limit of 0 it stays "23.5". The limits are for display and
        // play no part in the state.
        if (is_set(row["sensor_limit_low"]) && is_set(row["sensor_limit"]))
            row["sensor_current"] =
                fmt::format("{} ({}..{})", lib::txt::json2str(row["sensor_current"]),
                            lib::txt::json2str(row["sensor_limit_low"]), lib::txt::json2str(row["sensor_limit"]));
        // Turns the time of the last update into an age. A null stays as it is and the table
        // prints None for it.
        if (row["lastupdate"].is_string())
            row["lastupdate"] = lib::human::seconds2human(
                now - lib::time::timestr2datetime(row["lastupdate"].get<std::string>()));
        // Judged from state_generic_value, which the steps above leave untouched, so the rewritten
        // sensor_current can't affect the result.
        const int own = state_of(row["state_generic_value"], state_sensor);
        // WARNING and UNKNOWN count as alerts too, not just CRITICAL.
        if (own != lib::base::STATE_OK) ++alerts;
        row["state"] = lib::base::state2str(own, false);
        state = lib::base::get_worst(state, own);
    }

    const auto count = static_cast<long long>(rows.size());
    std::string msg = nms::summary(count, "sensor", alerts, state);
    // With no rows the message is the summary line alone, and the state is still OK because the
    // loop never ran.
    if (!rows.empty())
        msg += lib::base::get_table(rows,
                                    {"hostname", "sysName", "type", "location", "sensor_descr", "sensor_class",
                                     "lastupdate", "sensor_current", "state"},
                                    {"Hostname", "SysName", "Type", "Location", "Sensor", "Class", "Changed",
                                     "Val (Range)", "State"});
    const std::string perfdata = lib::base::get_perfdata("sensor_count", count, {}, {}, {}, 0) +
                                 lib::base::get_perfdata("alert_count", alerts, {}, {}, {}, 0);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
