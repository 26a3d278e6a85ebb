// docserver-metrics: the connections of an ONLYOFFICE Document Server in the
// last hour against its licensed connections, and the licence's end date.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"

namespace {

namespace api = lib::api;

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks ONLYOFFICE Document Server connection usage of the last hour against its licensed connections, "
    "and the licence expiry.";

constexpr long long DEFAULT_TIMEOUT = 3;
constexpr const char* DEFAULT_URL = "http://localhost";
// A licence that ends within this many seconds warns.
constexpr double EXPIRY_WARNING = 864000;

lib::api::Connection parse_args(int argc, char** argv) {
    lib::api::Connection o{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::add_options(parser, o,
                          {{api::Field::Insecure},
                           {api::Field::NoProxy},
                           {api::Field::Test},
                           {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                           {api::Field::Url, {}, "ONLYOFFICE Document Server base URL. Default: %(default)s"}});
    parser.parse(argc, argv);
    return o;
}

// A number of the answer as it was sent, integer or not.
lib::base::Value value(const nlohmann::ordered_json& info, std::string_view path) {
    return lib::base::answer_value(lib::jsonpath::get_number(info, path));
}

// The note on the licence's end ("" while it is further ahead than the
// warning period), comparing its day with today's local date.
std::string licence_end(std::string_view end_date, int& state) {
    // Only the first ten characters count: "2024-05-01T23:59:59.000Z" becomes 2024-05-01, without
    // its time and zone.
    const auto day = lib::time::timestr2datetime(end_date.substr(0, 10), "%Y-%m-%d");
    auto today = lib::time::now_datetime();
    // With today set to midnight the difference is a whole number of days, so the note reads the
    // same from morning to night.
    today.hour = today.minute = today.second = today.microsecond = 0;
    const double ahead = day - today;
    // The end day itself gives 0 and already counts as expired.
    if (ahead <= 0) {
        // state belongs to the caller and is only raised here, so a worse state found earlier
        // would stay.
        state = lib::base::get_worst(state, lib::base::STATE_WARN);
        return " (expired) [WARNING]";
    }
    // The limit is inclusive: 10 days are 10 * 86400 = 864000 seconds and still warn, 11 days
    // don't.
    if (ahead <= EXPIRY_WARNING) {
        state = lib::base::get_worst(state, lib::base::STATE_WARN);
        return fmt::format(" (expires in {}) [WARNING]", lib::human::seconds2human(ahead));
    }
    return {};
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const auto info = lib::api::get(args, {.url = args.URL + "/info/info.json"}).json;

    const auto connections = value(info, "licenseInfo.connections");
    // 90 and 95 percent, in hundredths first: 3 connections warn at 2.7,
    // not at 2.7000000000000002.
    const double warn = connections.to_double() * 90 / 100;
    // For 20 licensed connections the limits are 18 and 19.
    const double crit = connections.to_double() * 95 / 100;
    int state = lib::base::STATE_OK;

    std::string msg = fmt::format("Max {} {}, {}", connections.text(),
                                  lib::txt::pluralize("connection", connections.to_double()),
                                  lib::jsonpath::truthy(lib::jsonpath::get(info, "licenseInfo.hasLicense"))
                                      ? "licensed"
                                      : "no license");
    const auto& end_date = lib::jsonpath::get(info, "licenseInfo.endDate");
    // A null or empty end date means that there is no date to judge, and it must not reach the
    // date parser. The key itself has to exist, as get() above fails without it.
    if (!end_date.is_null() && !(end_date.is_string() && end_date.get<std::string>().empty()))
        msg += licence_end(lib::txt::json2str(end_date), state);
    // Each part of the message from here on brings its own trailing ", "; the last one is cut off
    // at the end.
    msg += ", ";

    std::string perfdata;
    // The order matters: "view" opens the passage with "last hour: " and "edit" closes it, giving
    // "last hour: 1/6.25/17 views and 0/1.5/3 edits (min/avr/max), ".
    for (const std::string kind : {"view", "edit"}) {
        const std::string at = "connectionsStat.hour." + kind + ".";
        const auto min = value(info, at + "min");
        const auto avr = value(info, at + "avr");
        const auto max = value(info, at + "max");
        // Only the hour's maximum is judged, and views and edits are each held against the full
        // limits, not their sum. Minimum and average are reported with the same limits, but don't
        // affect the state.
        const int kind_state = lib::base::get_state(max, warn, crit, "ge");
        state = lib::base::get_worst(state, kind_state);
        msg += fmt::format("{}{}/{}/{} {}s{}", kind == "view" ? "last hour: " : "and ", min.text(), avr.text(),
                           max.text(), kind, lib::base::state2str(kind_state, true, " "));
        msg += kind == "view" ? " " : " (min/avr/max), ";
        for (const auto& [name, v] : {std::pair{"min", min}, std::pair{"avr", avr}, std::pair{"max", max}})
            perfdata += lib::base::get_perfdata(fmt::format("conn_hour_{}_{}", kind, name), v, {}, warn, crit, 0,
                                                connections);
    }

    // The user count is optional: a missing or null usersInfo drops it from text and perfdata. If
    // the object is there, uniqueUserCount is required.
    if (const auto* users = lib::jsonpath::find(info, "usersInfo"); users && !users->is_null()) {
        const auto unique = value(*users, "uniqueUserCount");
        msg += fmt::format("{} unique {}, ", unique.text(), lib::txt::pluralize("user", unique.to_double()));
        perfdata += lib::base::get_perfdata("unique_users", unique, {}, {}, {}, 0);
    }
    msg += fmt::format("v{}, ", lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(info, "serverInfo.buildVersion"))));
    // Removes the last ", ". The version part is added on every path, so the message surely ends
    // with one, whether or not there was a user count.
    msg.resize(msg.size() - 2);
    lib::base::oao(msg, state, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
