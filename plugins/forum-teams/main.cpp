// forum-teams: the groups of a NodeBB forum whose posts skip the post queue.
// Informational: always OK.
#include <cstddef>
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

// The version and the description go to lib::nodebb::parse_args, which makes the whole command
// line of this plugin.
constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Lists the groups of a NodeBB forum whose members' posts skip the post queue, the newest "
    "first. Reads the post settings of the administration API with a bearer token. Always "
    "returns OK.";
constexpr const char* PATH = "/api/admin/settings/post";

// No always-ok switch is asked for, since main_ passes a fixed STATE_OK to oao and the switch
// would have nothing to change.
constexpr lib::nodebb::Features FEATURES{.always_ok = false};

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);
    const auto& groups = lib::jsonpath::list(answer, "groupsExemptFromPostQueue");
    // One clock reading serves all rows and the summary, so the ages shown in a single run agree
    // with each other.
    const long long now = lib::time::now();

    lib::base::TableRows rows;
    for (const auto& group : groups) {
        // Each row is a copy because createtime is overwritten with display text, while the
        // summary below still needs the raw milliseconds from groups.
        auto row = group;
        row["createtime"] = lib::time::moment_ms(lib::jsonpath::number(group, "createtime"), now);
        rows.push_back(std::move(row));
    }

    const std::size_t count = rows.size();
    std::string msg = fmt::format("{} {}", count, lib::txt::pluralize("group", count));
    if (!rows.empty()) {
        // Taken from groups and not from rows, whose createtime is already text. Nothing sorts
        // here: the first entry is the newest only as long as the API answers newest first.
        const auto& newest = groups[0];
        msg += fmt::format(", newest group: \"{}\" ({}) with {} members (created {} ago)",
                           lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(newest, "name"))),
                           lib::jsonpath::truthy(lib::jsonpath::get(newest, "private")) ? "private" : "public",
                           lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(newest, "memberCount"))),
                           lib::time::age_ms(lib::jsonpath::number(newest, "createtime"), now));
    }
    msg += "\n\n" + lib::base::get_table(rows, {"createtime", "slug", "memberCount"},
                                         {"createtime", "slug", "memberCount"});
    // The perfdata value is the number of groups, with 0 as its minimum: two groups give
    // 'posts'=2;;;0;.
    lib::base::oao(msg, lib::base::STATE_OK, lib::base::get_perfdata("posts", count, "", {}, {}, 0));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
