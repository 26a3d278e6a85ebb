// analytics-report: the metrics of Matomo sites from the reporting API
// (API.get), reported and optionally judged against Nagios ranges.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/records.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;

using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Asks the reporting API of a Matomo server (API.get) for the metrics of one or more sites, a period "
    "and a date, and reports them; --metric judges selected metrics against Nagios ranges.";

constexpr const char* DEFAULT_DATE = "today";
constexpr const char* DEFAULT_IDSITE = "1";
// The token Matomo accepts for access without a login.
constexpr const char* DEFAULT_PASSWORD = "anonymous";
constexpr const char* DEFAULT_PERIOD = "day";
constexpr long long DEFAULT_TIMEOUT = 3;

// Adds the report's own settings to the connection fields taken over from the base, such as URL,
// PASSWORD and TIMEOUT. METRIC holds one inner list per --metric: the name, then the WARN and CRIT
// ranges if given.
struct Options : api::Connection {
    std::string DATE = DEFAULT_DATE;
    std::string IDSITE = DEFAULT_IDSITE;
    std::vector<std::vector<std::string>> METRIC;
    std::string PERIOD = DEFAULT_PERIOD;
};

// A --metric value: the name, then its WARN and CRIT ranges, each read as a
// range where it is given.
std::vector<std::string> metric(std::string_view text) {
    auto items = lib::args::csv(text);
    // The parsed range is thrown away, because the call is made for its error alone:
    // "nb_visits,abc" is refused as a usage error before any request goes out. The ranges stay
    // text and are read again when a value is judged. Items after the third are not looked at.
    for (std::size_t i = 1; i < items.size() && i < 3; ++i) (void)lib::args::range(items[i]);
    return items;
}

Options parse_args(int argc, char** argv) {
    Options o{{.PASSWORD = DEFAULT_PASSWORD, .TIMEOUT = DEFAULT_TIMEOUT}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    // The options are registered in alphabetical order, which is why the shared ones are added in
    // several small calls between the plugin's own.
    api::add_options(parser, o, {{api::Field::AlwaysOk}});
    parser.option({"--date"}, &o.DATE,
                  fmt::format("The date of the report, as the API takes it (for example \"last10\"). Default: {}",
                              DEFAULT_DATE));
    parser.option({"--idsite"}, &o.IDSITE,
                  fmt::format("The site: an id, a comma-separated list of ids, or \"all\". Default: {}",
                              DEFAULT_IDSITE));
    api::add_options(parser, o, {{api::Field::Insecure}});
    parser.append({"--metric"}, &o.METRIC,
                  "A metric to judge: its name, optionally followed by a WARN range and a CRIT range, "
                  "comma-separated (\"nb_visits,100:,50:\"). Can be given multiple times. Default: all metrics, "
                  "not judged",
                  lib::argparse::Repeat::Extend, lib::argparse::Type<std::vector<std::string>>{"csv", metric});
    api::add_options(parser, o,
                     {{api::Field::NoProxy},
                      {api::Field::Password, {},
                       "The API's access token (token_auth), sent in the request body. Default: the token for "
                       "access without a login"}});
    parser.option({"--period"}, &o.PERIOD,
                  fmt::format("The period of the report, as the API takes it (for example \"range\"). Default: {}",
                              DEFAULT_PERIOD));
    // The closing true makes --url mandatory. There is no default server, so a run without it
    // stops with a usage error and sends the token nowhere.
    api::add_options(parser, o,
                     {{api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {"-u", "--url"}, "Matomo base URL, for example \"https://matomo.example.com\".",
                       true}});
    parser.parse(argc, argv);
    return o;
}

// The request: the parameters in the query, the token in the form body, so
// that it never lands in an access log.
std::string request_url(const Options& args) {
    // Encodes a value so that it stays inside its own parameter: the site list "1,3" becomes
    // "1%2C3".
    const auto q = [](const std::string& value) { return lib::url::quote(value, ""); };
    // The slash is added only where the base URL lacks one, so ".../matomo" and ".../matomo/" both
    // lead to ".../matomo/index.php".
    return fmt::format("{}{}index.php?method=API.get&idSite={}&period={}&date={}&module=API&format=json"
                       "&filter_limit=1",
                       args.URL, args.URL.ends_with('/') ? "" : "/", q(args.IDSITE), q(args.PERIOD), q(args.DATE));
}

// A metric's value for judging and perfdata: numbers as they are, a text
// without its "%" (the unit goes into the perfdata's own field).
lib::base::Value number_of(const json& value) {
    // Numbers keep their value. A text such as "45%" becomes "45", which can be compared with a
    // range like "~:40".
    if (value.is_number()) return lib::base::answer_value(value);
    std::string text = lib::txt::json2str(value);
    std::erase(text, '%');
    return text;
}

// Formats a value for the message, where 10000 reads "10.0K" and 80 reads "80.0". A text keeps its
// "%" here, unlike in number_of, and goes through printable because it comes from the server.
std::string shown(const json& value) {
    if (value.is_number()) return lib::human::number2human(value.get<double>());
    return lib::txt::printable(lib::human::number2human(lib::txt::json2str(value)));
}

bool contains(const std::string& name, std::string_view part) { return name.find(part) != std::string::npos; }

// A range that was not given (null) is never violated. Otherwise match_range tells whether the
// value is inside, and the result is negated: 80 is outside "100:", 120 is not.
bool outside(const lib::base::Value& value, const std::string* range) {
    if (!range) return false;
    return !lib::base::coe(lib::base::match_range(value, *range));
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // Has to come before the request, since an error while fetching prints the URL. A token_auth
    // that the user wrote into --url is then masked in that text.
    lib::url::add_masked_key("token_auth");
    // Passing data turns the request into a POST with a form body.
    const json answer = api::get(args, {.url = request_url(args),
                                        .check_scheme = true,
                                        .data = json{{"token_auth", args.PASSWORD.value_or("")}}})
                            .json;
    // Everything below looks up keys, so a list or a bare value ends the run here.
    if (!answer.is_object()) lib::base::cu("The answer is no record of metrics.");
    // The API can report an error inside an ordinary JSON answer, as "result": "error". Without
    // this check, "result" and "message" would be listed as metrics.
    if (const auto it = answer.find("result"); it != answer.end() && *it == "error") {
        const auto message = answer.find("message");
        // A message that is absent or holds only blanks becomes an empty text, which is replaced
        // by the general sentence below.
        const std::string text =
            message != answer.end() ? std::string(lib::txt::strip(lib::txt::json2str(*message))) : std::string();
        lib::base::cu(text.empty() ? "The API answered with an error and gave no message."
                                   : lib::txt::printable(text));
    }

    int state = lib::base::STATE_OK;
    std::string msg, perfdata;
    if (!args.METRIC.empty()) {
        std::vector<std::string> missing;
        for (const auto& items : args.METRIC) {
            const auto found = answer.find(items[0]);
            if (found == answer.end()) {
                missing.push_back(items[0]);
                continue;
            }
            const std::string& name = items[0];
            const auto value = number_of(*found);
            // Null stands for a range that was not given. Both pointers refer to strings inside
            // args.METRIC, which outlives the loop.
            const std::string* warn = items.size() > 1 ? &items[1] : nullptr;
            const std::string* crit = items.size() > 2 ? &items[2] : nullptr;
            // CRIT is tested first because a value can be outside both ranges. With "100:" and
            // "50:", 40 is critical, 80 is a warning and 120 is OK.
            const int metric_state = outside(value, crit)   ? lib::base::STATE_CRIT
                                     : outside(value, warn) ? lib::base::STATE_WARN
                                                            : lib::base::STATE_OK;
            // The overall state only gets worse from metric to metric, so a later OK does not
            // cover an earlier warning.
            state = lib::base::get_worst(state, metric_state);
            msg += fmt::format("{}: {}{}, ", lib::txt::printable(name), shown(*found),
                               lib::base::state2str(metric_state, true, " (", ")"));
            // The unit is chosen by parts of the name, and the first match wins:
            // "avg_time_on_site" gets seconds, "bounce_rate" gets "%" with a range of 0 to 100,
            // and other names get no unit.
            if (contains(name, "time"))
                perfdata += lib::base::get_perfdata(name, value, "s", {}, {}, 0);
            else if (contains(name, "percent") || contains(name, "rate"))
                perfdata += lib::base::get_perfdata(name, value, "%", {}, {}, 0, 100);
            else
                perfdata += lib::base::get_perfdata(name, value, {}, {}, {}, 0);
        }
        // A name the answer lacks is passed over, but a run that judged none
        // of those asked for has read nothing.
        if (missing.size() == args.METRIC.size()) lib::base::cu(api::not_found("Metric", missing));
    } else {
        // An empty object would otherwise end as OK with an empty message.
        if (answer.empty()) lib::base::cu("The answer holds no metrics.");
        // Yields name and value pairs ordered by name regardless of case, so "Max_actions" comes
        // between "bounce_rate" and "nb_actions".
        for (const auto& pair : lib::base::sort(answer, false, true)) {
            const std::string name = pair[0].get<std::string>();
            msg += fmt::format("{}: {}, ", lib::txt::printable(name), shown(pair[1]));
            // Unlike the judged branch, this one sets only the seconds unit and no upper bound. A
            // text such as "45%" goes in with its own sign, which gives 'bounce_rate'=45%;;;0;.
            perfdata += lib::base::get_perfdata(name, lib::base::answer_value(pair[1]), contains(name, "time") ? "s" : "",
                                                {}, {}, 0);
        }
    }
    // Each metric appended its own separator, so the last one is cut off.
    if (msg.ends_with(", ")) msg.resize(msg.size() - 2);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
