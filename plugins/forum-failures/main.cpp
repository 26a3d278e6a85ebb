// forum-failures: today's count of "too busy" (503) and "not found" (404)
// answers of a NodeBB forum.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/nodebb.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Counts today's \"too busy\" (503) and \"not found\" (404) answers of a NodeBB forum and "
    "alerts on any 503. Reads the error page of the administration API with a bearer token.";
constexpr const char* PATH = "/api/admin/advanced/errors";

// Only the severity is offered. There are no limits to set, as a single 503 is enough to alert.
constexpr lib::nodebb::Features FEATURES{.severity = "a day with \"too busy\" answers"};

// Today's count of a daily series: its last element, as text.
std::string today(const nlohmann::ordered_json& answer, const std::string& path) {
    const auto& days = lib::jsonpath::list(answer, path);
    // The index is part of the path: seven days give "analytics.toobusy.6". An empty list uses
    // index 0, which avoids wrapping below zero and names an element that does not exist, so
    // number() on the next line fails with that path in its message.
    const std::string last = path + "." + std::to_string(days.empty() ? 0 : days.size() - 1);
    (void)lib::jsonpath::number(answer, last);
    // back() needs a list that is not empty, which the lookup above has made sure of.
    return lib::txt::json2str(days.back());
}

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);
    const std::string not_found = today(answer, "analytics.not-found");
    const std::string too_busy = today(answer, "analytics.toobusy");

    // Any count other than 0 alerts. The number of 404 answers has no part in the state.
    const int state = lib::base::to_float(too_busy) != 0 ? args.severity()
                                                         : lib::base::STATE_OK;
    const std::string perfdata = lib::base::get_perfdata("err404", not_found, "c", {}, {}, 0) +
                                 lib::base::get_perfdata("err503", too_busy, "c", {}, {}, 0);
    // The marker stands right behind the 503 count, the one figure it judges. With --always-ok it
    // stays visible while the exit code becomes 0.
    lib::base::oao(fmt::format("HTTP Status today: {}x 503 too busy{}, {}x 404 not found", too_busy,
                               lib::base::state2str(state, true, " "), not_found),
                   state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
