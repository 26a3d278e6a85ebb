// forum-members: the users of a NodeBB forum, the latest active one first;
// banned users alert.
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
    "Lists the users of a NodeBB forum with their last time online, and alerts when a user is "
    "banned. Reads the user list of the administration API with a bearer token.";
constexpr const char* PATH = "/api/admin/manage/users";

constexpr lib::nodebb::Features FEATURES{.severity = "a banned user"};

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);
    // Fetched once and used for both the overall state and the marker in the table, so the two
    // agree.
    const int severity = args.severity();
    const auto& users = lib::jsonpath::list(answer, "users");
    // The total is the forum's own figure, not the number of entries in the list.
    const auto& count = lib::jsonpath::get(answer, "userCount");
    const long long now = lib::time::now();

    int state = lib::base::STATE_OK;
    lib::base::TableRows rows;
    for (const auto& user : users) {
        // Works on a copy, so users keeps its raw values for the headline below.
        auto row = user;
        // Replaces the number with readable text. The headline later reads this cell as a string,
        // which would throw if the raw number were left in place.
        row["lastonline"] = lib::time::moment_ms(lib::jsonpath::number(user, "lastonline"), now);
        if (lib::jsonpath::truthy(lib::jsonpath::get(user, "banned"))) {
            // One banned user is enough, and further ones do not raise the state beyond the chosen
            // severity.
            state = lib::base::get_worst(state, severity);
            // The cell becomes text with the marker behind it. Users who are not banned keep the
            // value from the answer.
            row["banned"] = std::string(lib::txt::bool2str(true)) + lib::base::state2str(severity, true, " ");
        }
        rows.push_back(std::move(row));
    }

    std::string msg = fmt::format("{} {}", lib::txt::printable(lib::txt::json2str(count)),
                                  lib::txt::pluralize("user", lib::jsonpath::number(answer, "userCount")));
    // Without users there is no entry 0 to look up, so the message stops after the count. Rows are
    // added in the order of the list, hence rows[0] and "0.username" belong to the same user. The
    // list is not sorted here, so its first entry is taken as the latest active one.
    if (!rows.empty())
        msg += fmt::format(", latest active user: {} <{}>, online {}",
                           lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(users, "0.username"))),
                           lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(users, "0.email"))), rows[0]["lastonline"].get<std::string>());
    msg += "\n\n" + lib::base::get_table(rows, {"uid", "userslug", "lastonline", "banned", "administrator", "ip"},
                                         {"uid", "userslug", "lastonline", "banned", "admin", "ip"});
    // The count goes out as the answer has it and without limits; only bans decide the state.
    lib::base::oao(msg, state, lib::base::get_perfdata("users", lib::txt::json2str(count), "", {}, {}, 0),
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
