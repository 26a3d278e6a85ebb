// The Redfish API of server management controllers (DMTF). Flatteners pick
// the fields of a resource into a flat record; the health rule, the sensor
// threshold rule with its performance data, the event-log reader and the
// vendor key of the service root judge them. The frame of the plugins that
// read the API is here too: their common options, the requests (Basic
// authentication, links followed only as paths on the API's own host), the
// walk over a collection's members and the summary line.
//
// A flat record is a JSON object of the resource's values under their keys;
// a key the resource lacks, or holds as null, holds the empty text, so that
// an unknown value shows as nothing wherever a record is shown (member
// lines, table cells), never as a word that could be a value of its own
// ("None" is one in several Redfish enumerations). A nested value gets the key
// "<outer>_<inner>" (Status_Health, Storage_@odata.id), a threshold the key
// "Thresholds_<name>" with the threshold's Reading.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/core/globals.hpp"
#include "lib/frames/api.hpp"

namespace lib::redfish {

inline constexpr const char* VERSION = "2023112901";

using json = nlohmann::ordered_json;

// Flatteners: each takes one decoded resource and returns its flat record.
[[nodiscard]] json get_chassis(const json& chassis);
[[nodiscard]] json get_chassis_sensors(const json& sensor);
[[nodiscard]] json get_chassis_thermal_redundancy(const json& redundancy);
[[nodiscard]] json get_chassis_thermal_fans(const json& fan);
[[nodiscard]] json get_chassis_thermal_temperatures(const json& temperature);
[[nodiscard]] json get_chassis_power_voltages(const json& voltage);
// LastPowerOutputWatts is PowerOutputWatts where the resource holds it as null.
[[nodiscard]] json get_chassis_power_powersupplies(const json& power_supply);
[[nodiscard]] json get_systems(const json& system);
[[nodiscard]] json get_systems_storage(const json& storage);
// CapacityBytes in the human form ("1.8TiB"); empty when it is no number.
[[nodiscard]] json get_systems_storage_drives(const json& drive);

// Whether a record takes part in a check: its Status_State is "Enabled" or
// "Quiesced". Members in any other state are neither counted nor listed.
[[nodiscard]] bool counts(const json& record);

// The health rule: OK unless the record counts; then, in any letter case, a
// Status_HealthRollup of "critical" or "warning" decides, else a
// Status_Health of "critical" or "warning", else OK.
[[nodiscard]] int get_state(const json& record);

// The threshold rule. A reading under `key` that is no number is no reading
// and OK; a number, 0 included, is judged against the thresholds that are
// numbers other than 0, in this order: upper critical (reading at or above
// it: CRIT), lower critical (at or below: CRIT), upper caution (WARN), lower
// caution (WARN).
[[nodiscard]] int get_sensor_state(const json& record, std::string_view key = "Reading");

// One performance-data item for a reading that is a number, else the empty
// text: label "<PhysicalContext>_<Name>" with blanks as "_", unit "%" only
// for ReadingUnits "%", warn and crit the upper caution and critical
// thresholds, min and max the reading range; thresholds and range only where
// they are numbers other than 0.
[[nodiscard]] std::string get_perfdata(const json& record, std::string_view key = "Reading");

// Reads a decoded log-entries collection: every entry whose Severity is not
// "ok" (any case) gives the line "* <Created>: <Message>" (both as text()
// shows them) with the marker of its state ("critical": CRIT, "warning":
// WARN, anything else OK) and a line break. Returns all lines and the worst
// state (OK for none).
[[nodiscard]] std::pair<std::string, int> get_manager_logservices_sel_entries(const json& entries);

// The vendor key of a decoded service root, lower-cased: its Vendor when that
// is a non-empty text, else the first key of a non-empty Oem object, else
// "generic".
[[nodiscard]] std::string get_vendor(const json& root);

// The event log below a manager's link for a vendor key; vendors without a
// path of their own get the generic one.
[[nodiscard]] std::string_view log_path(std::string_view vendor);

// The text form of a record's value for the status text (as json2str writes
// it, printable); empty for a missing, empty or null value.
[[nodiscard]] std::string text(const json& record, std::string_view key);

// ---------------------------------------------------------------------------
// The plugins' frame

inline constexpr long long DEFAULT_TIMEOUT = 8;
inline constexpr const char* DEFAULT_URL = "https://localhost:5000";
inline constexpr const char* NOTHING_TO_CHECK = "Nothing to check, no Redfish members found.";

struct Options : api::Connection {
    Options() {
        TIMEOUT = DEFAULT_TIMEOUT;
        URL = DEFAULT_URL;
    }
};

// The options every Redfish plugin has. A --url that is neither http:// nor
// https:// ends the run UNKNOWN; a trailing "/" is cut from it.
[[nodiscard]] Options parse_args(int argc, char** argv, const char* description, const char* version);

// The link of a collection member: its @odata.id (a missing one throws
// lib::jsonpath::Missing). Links are followed by appending them to the URL,
// so only a path (a text that begins with "/") is followed: anything else
// would let an answer send the credentials to another host, and ends the run
// UNKNOWN.
[[nodiscard]] std::string link(const json& member);
// A link value checked the same way.
[[nodiscard]] std::string checked_path(const json& value);

// The Members list of a collection. A collection without one is no
// collection (an error document, say): that throws lib::jsonpath::Missing,
// and a Members that is no list lib::jsonpath::WrongType, so the run ends
// UNKNOWN naming it rather than report an empty collection.
[[nodiscard]] const json& members(const json& collection);

// The API behind Options: every request a GET with Accept application/json,
// Basic authentication when user and password are both given, the options'
// TLS, proxy and time-out. A failed request ends the run UNKNOWN with the
// HTTP client's error text.
class Api {
public:
    explicit Api(Options options);
    // The resource at "<URL><path>".
    [[nodiscard]] json get(std::string_view path) const;
    // The resource a member links to.
    [[nodiscard]] json follow(const json& member) const { return get(link(member)); }
    // The members of the collection at path; a collection without any ends
    // the run UNKNOWN (NOTHING_TO_CHECK).
    [[nodiscard]] json top_members(std::string_view path) const;

private:
    Options options_;
    api::Auth auth_;
};

// "Member: <Manufacturer> <Model>, <middle><name>: <value>, ..." of a
// member's record: the (key, name) parts without a value are left out, as
// are Manufacturer and Model when they have none.
[[nodiscard]] std::string member_line(const json& record, std::string_view middle,
                                      std::initializer_list<std::pair<const char*, const char*>> parts);

// Judges a record that counts (see counts()) by the health rule into
// `state` and gives it the State cell of its table; false for a record that
// does not count.
bool judge(json& record, int& state);

// What a plugin gathers while it walks the members: the worst state, the
// members checked and the message below the summary.
struct Report {
    int state = base::STATE_OK;
    long long checked = 0;
    std::string msg;
    // Counts a member whose record counts and judges it by the health rule:
    // its line with the marker of that state goes into the message. False,
    // and nothing counted, for a member that does not count.
    bool member(const json& record, const std::string& line);
    // The summary of `what` followed by the message.
    [[nodiscard]] std::string text(std::string_view what) const;
};

// The summary that opens the message, followed by a blank line:
// "Checked <what> on <n> member(s). There are critical errors." (CRIT),
// "... There are warnings." (WARN), else
// "Everything is ok, checked <what> on <n> member(s).".
[[nodiscard]] std::string summary(std::string_view what, long long n, int state);

}  // namespace lib::redfish
