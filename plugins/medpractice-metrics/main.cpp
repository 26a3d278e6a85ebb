// medpractice-metrics: maintenance mode, read-model state, sessions and
// build of an Axenita medical-practice server (the Achilles application).
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;

using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Reads the status endpoints of an Axenita/Achilles server: maintenance mode, read-model state, "
    "sessions and build information. The first endpoint that reports a failure gives WARN.";

constexpr long long DEFAULT_TIMEOUT = 3;
constexpr const char* DEFAULT_URL = "http://localhost:10000/achilles/ar";

using Options = lib::api::Connection;

Options parse_args(int argc, char** argv) {
    // The defaults are set before the options are registered, so the parser only overwrites what
    // the user gives.
    Options o{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o,
                     {{api::Field::AlwaysOk},
                      {api::Field::Insecure},
                      {api::Field::NoProxy},
                      {api::Field::Test},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {}, "Axenita/Achilles API URL. Default: %(default)s"}});
    parser.parse(argc, argv);
    return o;
}

// The endpoints in the order they are asked, with the word a --test file
// name carries for each.
enum Endpoint { ReadModel, Sessions, Build, Maintenance };
// The path is appended to the base URL; the word is looked for in the first field of --test.
struct Source {
    const char* path;
    const char* canned_word;
};
// The order must match Endpoint, because the same number indexes this table and the array of
// answers. A new endpoint also needs the size 4 raised here and in gather.
constexpr std::array<Source, 4> SOURCES{{
    {"/api/admin/readmodel/state", "readmodel"},
    {"/api/admin/user-info/number-of-current-sessions", "userinfo"},
    {"/api/build-info", "buildinfo"},
    {"/api/login/maintenance-state-active", "maintenance"},
}};

// Returns one answer per endpoint, indexed by Endpoint. With --test no request is sent, and
// endpoints that the file name does not mention keep a default, null value.
std::array<json, 4> gather(const Options& args) {
    std::array<json, 4> answers;
    if (args.TEST) {
        const json answer = lib::base::coe(lib::url::decode_json(lib::canned::output(*args.TEST).out));
        bool named = false;
        // The search does not stop at the first hit: a name holding both "readmodel" and
        // "userinfo" gives the same answer to both endpoints. The whole field is searched,
        // directories included.
        for (std::size_t i = 0; i < SOURCES.size(); ++i)
            if ((*args.TEST)[0].find(SOURCES[i].canned_word) != std::string::npos) {
                answers[i] = answer;
                named = true;
            }
        // Without this check a misnamed file would fill no answer, and the run would go on with
        // nothing from the file.
        if (!named)
            lib::base::cu(fmt::format("The canned output \"{}\" stands for no endpoint: its name holds none of "
                                      "readmodel, userinfo, buildinfo and maintenance.",
                                      lib::txt::printable((*args.TEST)[0])));
        return answers;
    }
    // All four are fetched before main_ judges the first one.
    for (std::size_t i = 0; i < SOURCES.size(); ++i)
        answers[i] = api::get(args, {.url = args.URL + SOURCES[i].path, .check_scheme = true}).json;
    return answers;
}

bool empty(const json& answer) { return api::empty(api::Empty::Container, answer); }

// For values that go into the message. Comparisons and build_number work on the plain json2str
// text instead.
std::string text(const json& value) { return lib::txt::printable(lib::txt::json2str(value)); }

// The build number of a version text for perfdata: the characters from
// position 8 up to one before the position of the first "-", dots removed;
// empty without a "-".
std::string build_number(const std::string& version) {
    // At most dash - 1 characters are taken. For "release-12.3.4-x" the dash is at 7, so end is
    // 14, the cut gives "12.3.4" and the result is "1234". The guards keep end at 9 or more; with
    // a dash at 0, end - 8 would wrap below zero.
    const auto dash = version.find('-');
    if (dash == std::string::npos || dash < 2 || version.size() <= 8) return {};
    const std::size_t end = std::min(version.size(), 7 + dash);
    std::string number = version.substr(8, end - 8);
    std::erase(number, '.');
    return number;
}

// Judges the answers in another order than they were fetched: maintenance, read model, sessions,
// build. The first reported failure ends the run, so later answers are then not looked at.
// Maintenance mode itself only raises the state and lets the rest be reported.
void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto answers = gather(args);
    const std::string base = lib::url::shown(args.URL);
    const std::string warn_marker = lib::base::state2str(lib::base::STATE_WARN);
    // An empty answer is passed over; with nothing but empty answers there is
    // nothing to report.
    if (std::all_of(answers.begin(), answers.end(), empty))
        lib::base::cu(fmt::format("No endpoint of {} answered with data.", base));

    int state = lib::base::STATE_OK;
    std::string msg, perfdata;
    // A call the server reports as failed ends the run with its line alone.
    const auto check_call = [&](Endpoint endpoint) {
        // Compared without regard to case. The perfdata is captured by reference, so a failure
        // still carries the items gathered from earlier endpoints, though not their message text.
        const std::string call_state = lib::txt::json2str(lib::jsonpath::get(answers[endpoint], "state"));
        if (lib::txt::upper(call_state) != "SUCCESS")
            lib::base::oao(fmt::format("{}{}, state: {}{}", base, SOURCES[endpoint].path,
                                       lib::txt::printable(call_state), warn_marker),
                           lib::base::STATE_WARN, perfdata, args.ALWAYS_OK);
    };

    if (const json& answer = answers[Maintenance]; !empty(answer)) {
        check_call(Maintenance);
        const json& data = lib::jsonpath::get(answer, "data");
        // Only a literal false means "not in maintenance". True, null, a number or the text
        // "false" all count as active, so an unexpected answer warns rather than passes.
        const bool active = !(data.is_boolean() && !data.get<bool>());
        if (active) {
            state = lib::base::STATE_WARN;
            msg += fmt::format("Axenita/Achilles is in maintenance mode {}, ", warn_marker);
        }
        perfdata += lib::base::get_perfdata("maintenance", active ? 1 : 0, {}, {}, {}, 0, 1);
    }
    if (const json& answer = answers[ReadModel]; !empty(answer)) {
        check_call(ReadModel);
        const std::string ready = lib::txt::json2str(lib::jsonpath::get(answer, "data.readModelState"));
        // Any other state ends the run at once. A maintenance message collected before is dropped,
        // but its performance data is kept.
        if (lib::txt::upper(ready) != "DONE")
            lib::base::oao(fmt::format("{}{}, data.readModelState: {}{}", base,
                                       SOURCES[ReadModel].path, lib::txt::printable(ready), warn_marker),
                           lib::base::STATE_WARN, perfdata, args.ALWAYS_OK);
        msg += fmt::format("ReadModel: {}, ", text(lib::jsonpath::get(answer, "data.message")));
        // The key serves both as the label and as the last part of the path below "data".
        for (const char* key : {"currentInitRmStep", "totalInitRmSteps", "totalDurationInitRm"})
            perfdata += lib::base::get_perfdata(
                key, lib::base::answer_value(lib::jsonpath::get(answer, std::string("data.") + key)), {}, {}, {}, 0);
    }
    if (const json& answer = answers[Sessions]; !empty(answer)) {
        check_call(Sessions);
        const json& users = lib::jsonpath::get(answer, "data.loggedInUsers");
        const json& active = lib::jsonpath::get(answer, "data.currentActiveSessions");
        // Each value is used twice: as printable text here and through answer_value for the
        // performance data.
        msg += fmt::format("{} users logged in, {} active sessions, ", text(users), text(active));
        perfdata += lib::base::get_perfdata("loggedInUsers", lib::base::answer_value(users), {}, {}, {}, 0);
        perfdata += lib::base::get_perfdata("currentActiveSessions", lib::base::answer_value(active), {}, {}, {}, 0);
    }
    if (const json& answer = answers[Build]; !empty(answer)) {
        check_call(Build);
        const std::string version = lib::txt::json2str(lib::jsonpath::get(answer, "data.version"));
        msg += fmt::format("{} (timestamp {}), ", lib::txt::printable(version),
                           text(lib::jsonpath::get(answer, "data.timestamp")));
        const std::string number = build_number(version);
        // "U" is the plugin convention for a value that could not be determined, used when the
        // version text yields no number.
        perfdata += lib::base::get_perfdata("axenita-version", number.empty() ? "U" : number, {}, {}, {}, 0);
    }
    // Every part of the message ends in ", ", so the last separator has to go.
    if (msg.ends_with(", ")) msg.resize(msg.size() - 2);
    // Only the maintenance endpoint answered, and it reports no maintenance.
    if (msg.empty()) msg = "Axenita/Achilles is not in maintenance mode";
    // At this point the state is WARN only if maintenance mode is active, since the other failures
    // have already ended the run.
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
