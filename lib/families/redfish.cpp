/*
 * Fetches Redfish resources, flattens them into records and judges those records. Api sends the
 * requests and follows links that checked_path accepts; a get_* flattener then copies chosen
 * fields into a flat record through pick and add. The judging functions read the record's keys,
 * not the resource, so the key names written by the flatteners and read by get_state,
 * get_sensor_state and get_perfdata must stay in step. Report and judge gather the worst state
 * over the members, and summary words the result. The lookups go through field, which turns
 * missing and null values into the empty text.
 */
#include "lib/families/redfish.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::redfish {

namespace {

// A value of a resource as a record holds it: a missing key and null (which
// Redfish sends for a value it does not know) both as the empty text.
const json& field(const json& object, std::string_view key) {
    // Static, because the function returns a reference and this fallback must outlive the call.
    // The other results point into the object passed in, so that must not be a temporary whose
    // result is kept.
    static const json empty_text = "";
    // Makes chained lookups work: when the outer key is missing, the inner call gets the empty
    // text, which is no object, and gives the empty text again.
    if (!object.is_object()) return empty_text;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? empty_text : *it;
}

using Keys = std::initializer_list<const char*>;
using Nested = std::initializer_list<std::pair<const char*, const char*>>;

// Adds the like-named fields of the resource to the record.
void add(json& record, const json& resource, Keys keys) {
    // The record keeps insertion order, so the order of the keys here is the order of its fields;
    // a key already present is overwritten in place.
    for (const char* key : keys) record[key] = field(resource, key);
}

// Adds fields of the resource's nested objects as "<outer>_<inner>".
void add(json& record, const json& resource, Nested nested) {
    // The pair Status and Health reads {"Status": {"Health": "OK"}} and stores "OK" under
    // Status_Health.
    for (const auto& [outer, inner] : nested)
        record[fmt::format("{}_{}", outer, inner)] = field(field(resource, outer), inner);
}

json pick(const json& resource, Keys keys, Nested nested = {}) {
    json record = json::object();
    add(record, resource, keys);
    add(record, resource, nested);
    return record;
}

// At namespace scope the arrays behind these lists last for the whole program, so the lists can be
// passed on by value.
constexpr Nested STATUS = {{"Status", "State"}, {"Status", "Health"}, {"Status", "HealthRollup"}};
constexpr Nested STATUS_SHORT = {{"Status", "State"}, {"Status", "Health"}};

// The reading keeps the name the caller gives, such as ReadingCelsius, so get_sensor_state and
// get_perfdata need that name as their key; their default is "Reading".
json thermal_reading(const json& resource, const char* reading) {
    return pick(resource,
                {"LowerThresholdCritical", "LowerThresholdFatal", "LowerThresholdNonCritical", "Name",
                 "PhysicalContext", reading, "UpperThresholdCritical", "UpperThresholdFatal",
                 "UpperThresholdNonCritical"},
                STATUS_SHORT);
}

bool is_number(const json& value) { return value.is_number(); }

// The value must be a number, otherwise get throws. Integers stay integers, so 42 is not passed on
// as a floating-point value.
lib::base::Value number(const json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
    return value.get<double>();
}

// A threshold or range value that counts: a number other than 0.
bool set(const json& value) { return is_number(value) && value.get<double>() != 0; }

// An empty Value stands for "not given", so a threshold of 0 is left out of the performance data
// rather than written as a limit.
lib::base::Value if_set(const json& value) {
    if (!set(value)) return {};
    return number(value);
}

bool equals(const json& value, std::string_view word) {
    return value.is_string() && txt::iequals(value.get_ref<const std::string&>(), word);
}

}  // namespace

json get_chassis(const json& chassis) {
    return pick(chassis,
                {"AssetTag", "ChassisType", "Id", "IndicatorLED", "Manufacturer", "Model", "PartNumber",
                 "PowerState", "SerialNumber", "SKU"},
                {{"Sensors", "@odata.id"}, {"Status", "State"}, {"Status", "Health"}, {"Status", "HealthRollup"}});
}

json get_chassis_sensors(const json& sensor) {
    json record = pick(sensor, {"Id", "Name", "PhysicalContext", "Reading", "ReadingRangeMax", "ReadingRangeMin",
                                "ReadingUnits"});
    // Thresholds nest one level deeper than Nested can express: {"Thresholds": {"UpperCritical":
    // {"Reading": 90}}} becomes Thresholds_UpperCritical with 90. A missing level on the way gives
    // the empty text.
    const json& thresholds = field(sensor, "Thresholds");
    for (const char* name : {"UpperCritical", "LowerCritical", "UpperCaution", "LowerCaution"})
        record[fmt::format("Thresholds_{}", name)] = field(field(thresholds, name), "Reading");
    add(record, sensor, STATUS);
    return record;
}

json get_chassis_thermal_redundancy(const json& redundancy) {
    return pick(redundancy, {"Mode", "Name"}, STATUS_SHORT);
}

json get_chassis_thermal_fans(const json& fan) {
    // A fan's unit is not part of the key's name, as it is with ReadingCelsius, so ReadingUnits is
    // picked along with the reading.
    return pick(fan,
                {"FanName", "HotPluggable", "LowerThresholdCritical", "LowerThresholdFatal",
                 "LowerThresholdNonCritical", "Name", "PhysicalContext", "Reading", "ReadingUnits", "SensorNumber",
                 "UpperThresholdCritical", "UpperThresholdFatal", "UpperThresholdNonCritical"},
                STATUS_SHORT);
}

json get_chassis_thermal_temperatures(const json& temperature) {
    return thermal_reading(temperature, "ReadingCelsius");
}

json get_chassis_power_voltages(const json& voltage) { return thermal_reading(voltage, "ReadingVolts"); }

json get_chassis_power_powersupplies(const json& power_supply) {
    json record = pick(power_supply,
                       {"FirmwareVersion", "LastPowerOutputWatts", "LineInputVoltage", "LineInputVoltageType",
                        "Manufacturer", "Model", "PartNumber", "PowerCapacityWatts", "PowerSupplyType",
                        "SerialNumber", "SparePartNumber"},
                       STATUS_SHORT);
    // Looks at the resource because the record no longer tells null from missing. With null here
    // and PowerOutputWatts 250 the record gets 250; a key that is missing altogether stays empty.
    if (const auto it = power_supply.find("LastPowerOutputWatts"); it != power_supply.end() && it->is_null())
        record["LastPowerOutputWatts"] = field(power_supply, "PowerOutputWatts");
    return record;
}

json get_systems(const json& system) {
    json record = pick(system, {"BiosVersion", "HostName", "Id", "IndicatorLED", "Manufacturer", "Model", "PowerState"},
                       {{"ProcessorSummary", "Count"},
                        {"ProcessorSummary", "LogicalProcessorCount"},
                        {"ProcessorSummary", "Model"}});
    // Added in separate steps to place these fields after the processor summary. Naming Keys and
    // Nested states which overload of add is meant.
    add(record, system, Keys{"SerialNumber", "SKU"});
    add(record, system, Nested{{"Storage", "@odata.id"}});
    add(record, system, STATUS);
    return record;
}

json get_systems_storage(const json& storage) {
    return pick(storage, {"Description", "Drives@odata.count", "Id", "Name"}, STATUS);
}

json get_systems_storage_drives(const json& drive) {
    json record = pick(drive,
                       {"BlockSizeBytes", "CapableSpeedGbs", "CapacityBytes", "Description", "EncryptionAbility",
                        "EncryptionStatus", "FailurePredicted", "HotspareType", "Id", "Manufacturer", "MediaType",
                        "Model", "Name", "NegotiatedSpeedGbs", "PartNumber", "PredictedMediaLifeLeftPercent",
                        "Protocol", "Revision", "RotationSpeedRPM", "SerialNumber", "WriteCacheEnabled"},
                       STATUS);
    const json& capacity = record["CapacityBytes"];
    // pick has already stored this key, so the assignment inserts nothing and the reference to the
    // old value stays valid while the new text is made from it. An insertion could move the
    // entries of an ordered_json.
    record["CapacityBytes"] = is_number(capacity) ? human::bytes2human(capacity.get<double>()) : "";
    return record;
}

bool counts(const json& record) {
    const json& state = field(record, "Status_State");
    // Compared exactly, unlike the health words: "enabled" would not count. A record without a
    // state holds the empty text and does not count either.
    return state == "Enabled" || state == "Quiesced";
}

int get_state(const json& record) {
    if (!counts(record)) return base::STATE_OK;
    // Records flattened with STATUS_SHORT have no rollup; they read as the empty text here and
    // fall through to Status_Health. A rollup of "OK" falls through as well, so with a health of
    // "Critical" the result is CRIT.
    const json& rollup = field(record, "Status_HealthRollup");
    const json& health = field(record, "Status_Health");
    if (equals(rollup, "critical")) return base::STATE_CRIT;
    if (equals(rollup, "warning")) return base::STATE_WARN;
    if (equals(health, "critical")) return base::STATE_CRIT;
    if (equals(health, "warning")) return base::STATE_WARN;
    return base::STATE_OK;
}

int get_sensor_state(const json& record, std::string_view key) {
    const json& reading = field(record, key);
    if (!is_number(reading)) return base::STATE_OK;
    const double value = reading.get<double>();
    const auto threshold = [&record](const char* name) -> const json& { return field(record, name); };
    // Critical limits come before caution limits because a reading past both must give CRIT: with
    // caution 80 and critical 90, 95 is CRIT and 85 is WARN. Leaving out limits of 0 keeps a
    // reading of 0 from tripping a lower limit of 0.
    if (const json& t = threshold("Thresholds_UpperCritical"); set(t) && value >= t.get<double>())
        return base::STATE_CRIT;
    if (const json& t = threshold("Thresholds_LowerCritical"); set(t) && value <= t.get<double>())
        return base::STATE_CRIT;
    if (const json& t = threshold("Thresholds_UpperCaution"); set(t) && value >= t.get<double>())
        return base::STATE_WARN;
    if (const json& t = threshold("Thresholds_LowerCaution"); set(t) && value <= t.get<double>())
        return base::STATE_WARN;
    return base::STATE_OK;
}

std::string get_perfdata(const json& record, std::string_view key) {
    const json& reading = field(record, key);
    if (!is_number(reading)) return {};
    // PhysicalContext "Intake" and Name "Inlet Temp" give the label Intake_Inlet_Temp. A missing
    // part leaves its side of the underscore empty, so records lacking both share the label "_".
    std::string label = fmt::format("{}_{}", text(record, "PhysicalContext"), text(record, "Name"));
    for (char& c : label)
        if (c == ' ') c = '_';
    const bool percent = field(record, "ReadingUnits") == "%";
    return base::get_perfdata(label, number(reading), percent ? "%" : "",
                              if_set(field(record, "Thresholds_UpperCaution")),
                              if_set(field(record, "Thresholds_UpperCritical")),
                              if_set(field(record, "ReadingRangeMin")), if_set(field(record, "ReadingRangeMax")));
}

std::pair<std::string, int> get_manager_logservices_sel_entries(const json& entries) {
    std::string lines;
    int state = base::STATE_OK;
    // members throws when the collection has no list, so an error document is not taken for an
    // empty log.
    for (const json& entry : members(entries)) {
        const json& severity = field(entry, "Severity");
        if (equals(severity, "ok")) continue;
        // An entry with an unknown or missing severity is still listed, but as OK, so it does not
        // raise the state.
        const int entry_state = equals(severity, "critical") ? base::STATE_CRIT
                                : equals(severity, "warning") ? base::STATE_WARN
                                                              : base::STATE_OK;
        state = base::get_worst(state, entry_state);
        lines += fmt::format("* {}: {}{}\n", text(entry, "Created"), text(entry, "Message"),
                             base::state2str(entry_state, true, " "));
    }
    return {lines, state};
}

std::string get_vendor(const json& root) {
    const json& vendor = field(root, "Vendor");
    if (vendor.is_string() && !vendor.get_ref<const std::string&>().empty())
        return txt::lower(vendor.get_ref<const std::string&>());
    const json& oem = field(root, "Oem");
    // ordered_json keeps the document's order, so begin is the first key as sent; a sorting JSON
    // type would give the alphabetically first one. An Oem of {"Hpe": {}} gives "hpe", which
    // log_path maps to the IML log.
    if (oem.is_object() && !oem.empty()) return txt::lower(oem.begin().key());
    return "generic";
}

std::string_view log_path(std::string_view vendor) {
    static constexpr std::pair<std::string_view, std::string_view> PATHS[] = {
        {"ami", "/LogServices/BIOS/Entries"},
        {"cisco", "/LogServices/SEL/Entries"},
        {"dell", "/LogServices/Sel/Entries"},
        {"hpe", "/LogServices/IML/Entries"},
        {"hp", "/LogServices/IML/Entries"},
        {"lenovo", "/LogServices/ActiveLog/Entries"},
        {"ts_fujitsu", "/LogServices/SystemEventLog/Entries"},
    };
    // The comparison is exact and the keys are lower-case, so the vendor must come lower-cased, as
    // get_vendor returns it.
    for (const auto& [key, path] : PATHS)
        if (key == vendor) return path;
    return "/LogServices/Log/Entries";
}

std::string text(const json& record, std::string_view key) {
    return txt::printable(txt::json2str(field(record, key)));
}

// ---------------------------------------------------------------------------

Options parse_args(int argc, char** argv, const char* description, const char* version) {
    using api::Field;
    Options o;
    argparse::Parser parser(description, version);
    api::add_options(
        parser, o,
        {{Field::AlwaysOk},
         {Field::Insecure},
         {Field::NoProxy},
         {Field::Password, {}, "Redfish API password."},
         {Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
         {Field::Url, {}, "Redfish API URL: scheme, host and port, for example \"https://bmc:443\". Default: %(default)s"},
         {Field::Username, {}, "Redfish API username."}});
    parser.parse(argc, argv);
    auto scheme = url::check_scheme(o.URL);
    if (!scheme.ok) base::cu(scheme.error);
    while (o.URL.ends_with('/')) o.URL.pop_back();
    return o;
}

std::string checked_path(const json& value) {
    // The text is appended directly to the URL, so the leading "/" is what ends the host and port.
    // "/redfish/v1/Chassis/1" passes, while a full URL, a relative path or a value that is no text
    // ends the run.
    if (value.is_string() && value.get_ref<const std::string&>().starts_with('/'))
        return value.get<std::string>();
    // No return follows, so this relies on cu not coming back.
    base::cu(fmt::format("Link {} is not a path on the Redfish API's host, not followed.",
                         value.is_string() ? fmt::format("\"{}\"", txt::printable(value.get_ref<const std::string&>()))
                                           : txt::printable(txt::json2str(value))));
}

std::string link(const json& member) {
    // The test must come first: operator[] on a const object is undefined for a key that is not
    // there.
    if (!member.is_object() || !member.contains("@odata.id"))
        throw jsonpath::Missing("missing \"@odata.id\" in the answer");
    return checked_path(member["@odata.id"]);
}

// Gives a reference into the collection, which must therefore outlive its use; calling this on a
// temporary and keeping the result would leave it dangling.
const json& members(const json& collection) {
    const json* list = collection.is_object() ? jsonpath::find(collection, "Members") : nullptr;
    if (!list || list->is_null()) throw jsonpath::Missing("missing \"Members\" in the answer");
    if (!list->is_array())
        throw jsonpath::WrongType(fmt::format("\"Members\" is no list in the answer: {}",
                                              txt::printable(txt::json2str(*list), 80)));
    return *list;
}

// auth_ reads options_, not the parameter, which has been moved from by then. This depends on
// options_ being declared before auth_ in the class, since members are initialised in that order.
// An empty user name or password counts as not given, and requests then go out without
// authentication.
Api::Api(Options options)
    : options_(std::move(options)),
      auth_(!options_.USERNAME.value_or("").empty() && !options_.PASSWORD.value_or("").empty() ? api::Auth::Basic
                                                                                                : api::Auth::None) {}

json Api::get(std::string_view path) const {
    return api::get(options_,
                    {.url = options_.URL + std::string(path), .auth = auth_, .header = {{"Accept", "application/json"}}})
        .json;
}

json Api::top_members(std::string_view path) const {
    const json collection = get(path);
    // Uses field rather than members, so a missing, null or malformed list ends the run with the
    // same message as an empty one instead of throwing. The list is returned as a copy because the
    // collection is local.
    const json& list = field(collection, "Members");
    if (!list.is_array() || list.empty()) base::cu(NOTHING_TO_CHECK);
    return list;
}

std::string member_line(const json& record, std::string_view middle,
                        std::initializer_list<std::pair<const char*, const char*>> parts) {
    std::string line = "Member:";
    for (const char* key : {"Manufacturer", "Model"})
        if (const auto v = text(record, key); !v.empty()) line += " " + v;
    line += ", ";
    line += middle;
    for (const auto& [key, name] : parts)
        if (const auto v = text(record, key); !v.empty()) line += std::string(name) + ": " + v + ", ";
    // Cuts the last separator, so middle must be empty or end in ", ", or its own last two
    // characters are lost when no part follows. With Model "X1", an empty middle and SKU 7,
    // "Member: X1, SKU: 7, " becomes "Member: X1, SKU: 7".
    line.resize(line.size() - 2);
    return line;
}

// state accumulates over calls, so the caller starts it at OK and passes the same variable for
// each record. A record that does not count leaves both arguments untouched.
bool judge(json& record, int& state) {
    if (!counts(record)) return false;
    const int own = get_state(record);
    state = base::get_worst(state, own);
    record["State"] = base::state2str(own, false);
    return true;
}

bool Report::member(const json& record, const std::string& line) {
    if (!counts(record)) return false;
    // Raised after the counts test, so the number in the summary covers the judged members and not
    // those skipped.
    ++checked;
    const int own = get_state(record);
    state = base::get_worst(state, own);
    msg += line + base::state2str(own, true, " ");
    return true;
}

// The summary is made from the totals at the time of the call, so this belongs after the walk over
// the members.
std::string Report::text(std::string_view what) const { return summary(what, checked, state) + msg; }

std::string summary(std::string_view what, long long n, int state) {
    // The noun follows the number: three members with state WARN and "sensors" give "Checked
    // sensors on 3 members. There are warnings."
    const std::string members = txt::pluralize("member", n);
    if (state == base::STATE_CRIT) return fmt::format("Checked {} on {} {}. There are critical errors.\n\n", what, n, members);
    if (state == base::STATE_WARN) return fmt::format("Checked {} on {} {}. There are warnings.\n\n", what, n, members);
    return fmt::format("Everything is ok, checked {} on {} {}.\n\n", what, n, members);
}

}  // namespace lib::redfish
