// hoster-incidents: open events (incidents, maintenance) of the hosting
// provider, read from its API, filtered by service category and title
// patterns: an open event gives WARN; terminated ones are listed too.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/infomaniak.hpp"

namespace {

namespace base = lib::base;
namespace infomaniak = lib::infomaniak;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024041501";
constexpr const char* DESCRIPTION =
    "Checks the hosting provider's public events (incidents and maintenance): every open event gives WARN. "
    "Events can be limited to service categories and ignored by their title.";

// The object handed to add_options, filled by the parser and later passed to get_events is this
// same one, so the shared settings of the base struct and the two filters below travel together.
struct Options : infomaniak::Options {
    std::vector<std::string> IGNORE_REGEX;
    std::vector<std::string> SERVICE;
};

// The parser is given pointers into o, and the values land there only when parse() runs. So o has
// to outlive the parser calls, and each option has to be registered before parse().
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    infomaniak::add_options(parser, o);
    parser.append({"--ignore-regex"}, &o.IGNORE_REGEX,
                  "Ignore events whose English title matches this regular expression (searched anywhere). "
                  "Can be specified multiple times.");
    parser.append({"--service"}, &o.SERVICE,
                  "Report only events of this service category (for example swiss_backup). "
                  "Can be specified multiple times. Default: all");
    parser.parse(argc, argv);
    return o;
}

// Takes the title of the first translation marked "en", and falls back to description.title when
// there is none or when translations is missing or not a list. The is_object() test must come
// first, because value() throws on anything that is not an object. Both the ignore patterns and
// the report use this result, so a pattern is matched against the fallback title too.
std::string title_of(const ordered_json& event) {
    const auto* translations = lib::jsonpath::find(event, "description.translations");
    if (translations && translations->is_array())
        for (const auto& t : *translations)
            if (t.is_object() && t.value("language", "") == "en") return lib::txt::json2str(lib::jsonpath::get(t, "title"));
    return lib::txt::json2str(lib::jsonpath::get(event, "description.title"));
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    std::vector<lib::txt::Regex> ignore;
    // Patterns are compiled before the API is asked, so a bad one such as "(" ends the run as
    // UNKNOWN without a request.
    for (const auto& expression : args.IGNORE_REGEX) {
        auto compiled = lib::txt::compile_regex(expression);
        if (!compiled.ok) base::oao("Unable to compile regex.", base::STATE_UNKNOWN);
        ignore.push_back(std::move(compiled.value));
    }

    const ordered_json answer = base::coe(infomaniak::get_events(args));

    // Read once, so that the age of each ended event is measured from the same moment.
    const long long now = lib::time::now();
    int state = base::STATE_OK;
    // A flag, not a count: three open events still report 'event'=1.
    int event_flag = 0;
    std::string open;
    base::TableRows rows;
    for (const auto& event : lib::jsonpath::list(answer, "data")) {
        std::vector<std::string> services;
        // An event whose services are missing or not a list is kept with an empty list, which
        // shows as "()" in the first line.
        const auto* listed = lib::jsonpath::find(event, "services");
        if (listed && listed->is_array())
            for (const auto& s : *listed) services.push_back(lib::txt::json2str(lib::jsonpath::get(s, "name")));
        const std::string title = title_of(event);
        // One exact match between the event's services and the wanted ones is enough. With
        // --service given, an event without services can never match and is dropped.
        if (!args.SERVICE.empty()) {
            bool wanted = false;
            for (const auto& s : services)
                for (const auto& w : args.SERVICE) wanted = wanted || s == w;
            if (!wanted) continue;
        }
        bool ignored = false;
        for (const auto& regex : ignore) ignored = ignored || regex.found_in(title);
        // Both filters run before the state and the table are touched, so a dropped event neither
        // warns nor appears as a row.
        if (ignored) continue;

        std::string joined;
        for (const auto& s : services) joined += (joined.empty() ? "" : ", ") + s;
        const std::string type = lib::txt::json2str(lib::jsonpath::get(event, "type"));
        // Every status other than "terminated" counts as open, so a "planned" maintenance warns
        // just like an "ongoing" incident.
        if (lib::jsonpath::get(event, "status") != "terminated") {
            open += fmt::format("{}: {} ({}), ", lib::txt::printable(type), lib::txt::printable(title),
                                lib::txt::printable(joined));
            state = base::STATE_WARN;
            event_flag = 1;
        }
        const double started = lib::jsonpath::get(event, "started_at").get<double>();
        const auto& ended = lib::jsonpath::get(event, "ended_at");
        std::string end = "in progress", duration;
        // The end column depends on ended_at alone, not on the status. Null leaves "in progress"
        // and an empty duration; a start of 1706781600 and an end of 1706788800 are 7200 seconds
        // apart and give "2h".
        if (!ended.is_null()) {
            const double e = ended.get<double>();
            end = fmt::format("{} ({} ago)", lib::time::epoch2iso(e),
                              lib::human::seconds2human(static_cast<double>(now) - e));
            duration = lib::human::seconds2human(e - started);
        }
        rows.push_back({{"type", type},
                        {"title", title},
                        {"services", joined},
                        {"start", lib::time::epoch2iso(started)},
                        {"end", end},
                        {"duration", duration}});
    }

    // The state leaves OK only where text is appended to open, so in the other branch open ends in
    // ", " and cutting two characters cannot underflow.
    std::string msg = state == base::STATE_OK
                          ? std::string(base::state_summary(state)) + "\n\n"
                          : fmt::format("{} - see {}\n\n", open.substr(0, open.size() - 2), infomaniak::STATUS_PAGE_URL);
    if (!rows.empty())
        msg += base::get_table(rows, {"type", "title", "services", "start", "end", "duration"},
                               {"Type", "Title", "Services", "Start", "End", "Duration"});
    base::oao(msg, state, base::get_perfdata("event", event_flag, {}, {}, {}, 0), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
