// forum-release: whether an update of the NodeBB forum is available, and
// who restarted it last.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/nodebb.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/core/version.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks whether an update of a NodeBB forum is available, and shows when and by whom it was "
    "last restarted. Reads the dashboard of the administration API with a bearer token.";
constexpr const char* PATH = "/api/admin/dashboard";

constexpr lib::nodebb::Features FEATURES{};

// A value of the answer as the message shows it.
std::string text(const nlohmann::ordered_json& answer, std::string_view path) {
    return lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(answer, path)));
}

// ", Last restart: <time> by <user> <<email>> (<age> ago)", or nothing when
// the forum has no restart on record.
std::string last_restart(const nlohmann::ordered_json& restart) {
    const auto* timestamp = lib::jsonpath::find(restart, "timestamp");
    if (!timestamp || timestamp->is_null()) return {};
    const double ms = lib::jsonpath::number(restart, "timestamp");
    if (ms == 0) return {};
    return fmt::format(", Last restart: {} by {} <{}> ({} ago)", lib::time::epoch2iso(ms / 1000),
                       text(restart, "user.username"), text(restart, "user.email"),
                       lib::time::age_ms(ms));
}

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);

    const std::string version = lib::txt::json2str(lib::jsonpath::get(answer, "version"));
    const std::string installed = lib::txt::printable(version);
    const auto& available = lib::jsonpath::get(answer, "upgradeAvailable");
    const auto& restart = lib::jsonpath::get(answer, "lastrestart");
    const std::string perfdata =
        lib::base::get_perfdata("forum-release", lib::version::version2float(version), "", {}, {}, 0);

    std::string msg;
    int state = lib::base::STATE_OK;
    if (available == false) {
        msg = fmt::format("NodeBB v{} is up to date", installed);
    } else if (available.is_null()) {
        // The forum could not look up the latest version itself.
        msg = fmt::format("NodeBB v{} installed, the latest version is unknown", installed);
        state = lib::base::STATE_UNKNOWN;
    } else {
        msg = fmt::format("NodeBB v{} installed, NodeBB v{} available", installed, text(answer, "latestVersion"));
        state = lib::base::STATE_WARN;
    }
    msg += last_restart(restart);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
