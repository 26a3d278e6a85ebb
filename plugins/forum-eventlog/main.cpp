// forum-eventlog: the administration event log of a NodeBB forum, the latest
// event first. Informational: always OK.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/nodebb.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Lists the administration event log of a NodeBB forum (restarts, changed settings, "
    "installed plugins, ...), the latest event first. Reads the event page of the "
    "administration API with a bearer token. Always returns OK.";
constexpr const char* PATH = "/api/admin/advanced/events";

// Takes out the always-ok option, which would have no effect on a plugin that ends OK whatever the
// log holds.
constexpr lib::nodebb::Features FEATURES{.always_ok = false};

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);
    const auto& events = lib::jsonpath::list(answer, "events");
    // Has to end the plugin: with no events, rows[0] below would read past an empty vector.
    if (events.empty()) lib::base::oao(lib::base::state_summary(lib::base::STATE_OK));
    // Taken once, so the ages in the table and in the headline are measured from the same moment.
    const long long now = lib::time::now();

    // Each event with the fields of its user merged in (the user's win).
    lib::base::TableRows rows;
    for (const auto& event : events) {
        auto row = event;
        row.update(lib::jsonpath::get(event, "user"));
        // Set after the merge and read from the event itself, so a timestamp among the user's
        // fields cannot take its place.
        row["timestamp"] = lib::time::moment_ms(lib::jsonpath::number(event, "timestamp"), now);
        rows.push_back(std::move(row));
    }

    // Nothing is sorted here: the first event of the answer is taken as the latest.
    const auto& latest = rows[0];
    auto field = [&latest](const char* key) { return lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(latest, key))); };
    // The name and the age come from events[0], not from the merged row, because the row's
    // timestamp is already formatted text by now. The other fields are the merged ones, so the ip
    // is the user's where the user has one.
    const std::string msg = fmt::format(
        "Latest event: #{} uid={} {} {} {} ({} ago)\n\n", field("eid"), field("uid"),
        lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(events[0], "user.username"))), field("type"), field("ip"),
        lib::time::age_ms(lib::jsonpath::number(events[0], "timestamp"), now));
    lib::base::oao(msg + lib::base::get_table(rows, {"eid", "uid", "displayname", "type", "timestamp", "ip"},
                                              {"eid", "uid", "displayname", "type", "timestamp", "ip"}));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
