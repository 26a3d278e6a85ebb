// websensor-channels: reads the JSON values file of a web sensor (its
// channels of temperature, humidity, dew point, ...) and maps each channel's
// alarm to a state by ordered rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;

// Fetches the sensor's JSON, judges each channel by its alarm value and prints a summary, a table
// and perfdata. main_ turns the --severity texts into rules, then walks the channels, where
// alarm_of validates the alarm and judge picks the state. The worst channel state becomes the
// state of the check. Measured values are shown and written to the perfdata but do not influence
// the state.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Reads the JSON values file of a Comet System web sensor and maps each channel's alarm to a state: "
    "by the first --severity rule that applies, else WARN for a channel in alarm.";

constexpr long long DEFAULT_TIMEOUT = 5;

// Extends the connection options, so the same object can be handed to api::get for the request.
struct Options : api::Connection {
    std::vector<std::string> SEVERITY;
};

Options parse_args(int argc, char** argv) {
    // The parser stores the --severity values through a pointer into this object, so it has to
    // exist before the options are added and until parse() is done.
    Options o{{.TIMEOUT = DEFAULT_TIMEOUT}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o,
                     {{api::Field::AlwaysOk}, {api::Field::Insecure}, {api::Field::NoProxy}});
    parser.append({"--severity"}, &o.SEVERITY,
                  "A rule giving the state of a channel: \"<state>\" (any channel in alarm), \"<name "
                  "part>:<state>\" (a channel in alarm whose name contains the part) or \"<name "
                  "part>:<high|low>:<state>\" (such a channel in high or low alarm); the state is ok, warn, "
                  "crit or unknown. Can be given multiple times; the first rule that applies wins. Default: "
                  "none (a channel in alarm is WARN)");
    api::add_options(parser, o,
                     {{api::Field::Test},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {"-u", "--url"},
                       "URL of the sensor's JSON values file, for example \"http://192.0.2.10/values.json\".", true}});
    parser.parse(argc, argv);
    return o;
}

struct Rule {
    std::string name_part;  // lower case; empty: any name
    int alarm = 0;          // 1 high, 2 low; 0: any alarm
    // Has no default, so whoever builds a rule has to supply it.
    int state;
};

// Keeps the order of the command line, on which judge relies. The number of colons selects the
// form, so a name part cannot itself contain one. For example, "Temp:high:crit" becomes name part
// "temp", alarm 1 and state CRIT.
std::vector<Rule> parse_rules(const std::vector<std::string>& texts) {
    std::vector<Rule> rules;
    for (const auto& text : texts) {
        const auto parts = lib::txt::split(text, ":");
        // A word that is not a known state gives 3 (UNKNOWN) and no error message.
        const auto state = [&](std::string_view word) { return lib::base::str2state(word).value_or(3); };
        if (parts.size() == 1) {
            rules.push_back({{}, 0, state(parts[0])});
        } else if (parts.size() == 2) {
            rules.push_back({lib::txt::lower(parts[0]), 0, state(parts[1])});
        } else if (parts.size() == 3) {
            const auto kind = lib::txt::lower(parts[1]);
            // Just the beginning is compared, in lower case, so "HIGH" and "higher" both mean a
            // high alarm.
            if (!kind.starts_with("high") && !kind.starts_with("low"))
                lib::base::cu(fmt::format("--severity \"{}\": the second part has to be \"high\" or \"low\".",
                                          lib::txt::printable(text)));
            rules.push_back({lib::txt::lower(parts[0]), kind.starts_with("high") ? 1 : 2, state(parts[2])});
        } else {
            lib::base::cu(fmt::format(
                "--severity \"{}\": expected \"<state>\", \"<name part>:<state>\" or \"<name "
                "part>:<high or low>:<state>\".",
                lib::txt::printable(text)));
        }
    }
    return rules;
}

// The state of a channel: the first rule that applies, else WARN in alarm.
int judge(const std::vector<Rule>& rules, const std::string& name, int alarm) {
    // The name parts of the rules are already lower case, so lowering the name makes the search
    // ignore case.
    const std::string lowered = lib::txt::lower(name);
    for (const auto& rule : rules) {
        if (!rule.name_part.empty() && lowered.find(rule.name_part) == std::string::npos) continue;
        // A channel without an alarm matches no rule, since a rule's alarm of 0 asks for a nonzero
        // one. With the rules "temp:low:ok" and "crit", the channel "Temperature" in high alarm
        // passes over the first, as 1 is not 2, and gets CRIT from the second.
        if (rule.alarm != 0 ? alarm == rule.alarm : alarm != 0) return rule.state;
    }
    return alarm != 0 ? lib::base::STATE_WARN : lib::base::STATE_OK;
}

// Accepts the alarm as an integer or as a string holding one, so 1 and "1" are equal. Other types,
// such as null or 1.0, end up without a number and are rejected like a value out of range.
int alarm_of(const nlohmann::ordered_json& channel, const std::string& key) {
    const auto& value = lib::jsonpath::get(channel, "alarm");
    const auto number = value.is_number_integer() ? std::optional<long long>(value.get<long long>())
                        : value.is_string() ? lib::base::to_integer<long long>(value.get_ref<const std::string&>())
                                            : std::nullopt;
    // The dereference after this check relies on cu() not returning.
    if (!number || *number < 0 || *number > 2)
        lib::base::cu(fmt::format("{}: alarm {} is none of 0, 1 and 2.", key, lib::txt::printable(value.dump())));
    return static_cast<int>(*number);
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // Parsed before the request, so a malformed rule is reported without contacting the sensor.
    const auto rules = parse_rules(args.SEVERITY);
    const auto values = api::get(args, {.url = args.URL, .check_scheme = true}).json;
    // At least the first channel has to be there; without it the answer is not taken for a values
    // file.
    if (!values.is_object() || !values.contains("ch1"))
        lib::base::cu("Malformed Comet System Web Sensors status file.");

    int state = lib::base::STATE_OK;
    std::string perfdata;
    lib::base::TableRows rows;
    for (const auto& [key, channel] : values.items()) {
        // Passes over device fields such as devname. Whatever key starts with "ch" counts as a
        // channel and needs a valid alarm, or the whole check ends there.
        if (!key.starts_with("ch")) continue;
        const std::string name = lib::txt::json2str(lib::jsonpath::get(channel, "name"));
        std::string unit = lib::txt::json2str(lib::jsonpath::get(channel, "unit"));
        const std::string aval = lib::txt::json2str(lib::jsonpath::get(channel, "aval"));
        const int alarm = alarm_of(channel, key);

        // A percentage gets the fixed range 0 to 100 in the perfdata; other values are written
        // without unit or range.
        if (unit.find('%') != std::string::npos)
            perfdata += lib::base::get_perfdata(name, aval, "%", {}, {}, 0, 100);
        else
            perfdata += lib::base::get_perfdata(name, aval);
        // Reduces a temperature unit to its last letter, so "°C" becomes "C" and the degree sign
        // does not reach the table.
        if (unit.ends_with('C') || unit.ends_with('F')) unit = unit.substr(unit.size() - 1);

        const int channel_state = judge(rules, name, alarm);
        state = lib::base::get_worst(state, channel_state);
        rows.push_back({{"key", key},
                        {"name", name},
                        {"alarm", alarm == 1 ? "high" : alarm == 2 ? "low" : ""},
                        {"value", aval + unit + lib::base::state2str(channel_state, true, " ")}});
    }

    // The state is already the worst of the channels, so one comparison per state is enough.
    const std::string_view summary = state == lib::base::STATE_CRIT   ? "There are critical errors"
                                     : state == lib::base::STATE_WARN ? "There are warnings"
                                     : state == lib::base::STATE_UNKNOWN ? "Unknown states"
                                                                         : "Everything is ok";
    std::string msg = fmt::format("{} on {} SN {}.\n\n", summary,
                                  lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(values, "devname"))),
                                  lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(values, "devsn"))));
    msg += lib::base::get_table(rows, {"key", "name", "alarm", "value"}, {"Ch#", "Name", "Alarm", "Value"});
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
