// forum-datastore: disk use and health of the MongoDB database behind a
// NodeBB forum.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/nodebb.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the MongoDB database behind a NodeBB forum: how full the file system holding it is, "
    "in percent, and whether the database reports itself healthy. Reads the database page of the "
    "administration API with a bearer token.";
constexpr const char* PATH = "/api/admin/advanced/database";

// The limits are defaults for the disk usage in percent. The severity applies to the connection
// state alone.
constexpr lib::nodebb::Features FEATURES{
    .severity = "a database that does not report itself ok", .thresholds = "the disk usage", .warn = 90, .crit = 95};

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);
    // A reference into answer, which the two lambdas below use as well, so answer has to outlive
    // them. An answer without "mongo", as from a forum on Redis, ends here with exit code 3.
    const auto& mongo = lib::jsonpath::get(answer, "mongo");
    auto number = [&mongo](const char* key) { return lib::jsonpath::number(mongo, key); };
    // Keeps a value as the answer has it. Performance data uses this form, so a byte count such as
    // 107374182400 is not reshaped by a trip through double.
    auto text = [&mongo](const char* key) { return lib::txt::json2str(lib::jsonpath::get(mongo, key)); };

    const double used = number("fsUsedSize");
    const double total = number("fsTotalSize");
    // Guards the division below. The call ends the plugin with exit code 3, and the code after it
    // relies on that.
    if (total <= 0)
        lib::base::cu(fmt::format("MongoDB reports a file system size of {} bytes.", text("fsTotalSize")));
    // Rounded before it is judged, so the figure shown and its state agree: 94.96 counts as 95.0
    // and reaches the default critical limit.
    const double percent = lib::base::round1(used / total * 100);
    const int disk_state = lib::base::get_state(percent, args.WARN, args.CRIT);
    const int connection_state = lib::jsonpath::truthy(lib::jsonpath::get(mongo, "ok"))
                                     ? lib::base::STATE_OK
                                     : args.severity();
    // These doubles serve the plural forms and the shortened object count. The performance data
    // takes the texts instead.
    const double collections = number("collections");
    const double indexes = number("indexes");
    const double objects = number("objects");

    std::string perfdata = lib::base::get_perfdata("db_collections", text("collections"), "", {}, {}, 0);
    perfdata += lib::base::get_perfdata("db_fs_total", text("fsTotalSize"), "B", {}, {}, 0);
    perfdata += lib::base::get_perfdata("db_fs_used", text("fsUsedSize"), "B", {}, {}, 0);
    perfdata += lib::base::get_perfdata("db_fs_used_percent", percent, "%", args.WARN, args.CRIT, 0, 100);
    perfdata += lib::base::get_perfdata("db_indexes", text("indexes"), "", {}, {}, 0);
    perfdata += lib::base::get_perfdata("db_objects", text("objects"), "", {}, {}, 0);

    // Each state marker follows what it judges: the first the connection, the second the disk. For
    // an OK state the marker is empty, blank included.
    const std::string msg = fmt::format(
        "MongoDB \"{}\"{}: {}% Disk Usage ({}/{}){}, {} {}, {} {}, {} {}", lib::txt::printable(text("db")),
        lib::base::state2str(connection_state, true, " "), lib::base::num2str(percent),
        lib::human::bytes2human(used), lib::human::bytes2human(total), lib::base::state2str(disk_state, true, " "),
        lib::txt::printable(text("collections")), lib::txt::pluralize("collection", collections),
        lib::txt::printable(text("indexes")),
        lib::txt::pluralize("index", indexes, "es"), lib::human::number2human(objects),
        lib::txt::pluralize("object", objects));
    // The worse of both states wins, so a healthy disk cannot hide a database that is not ok.
    lib::base::oao(msg, lib::base::get_worst(disk_state, connection_state), perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
