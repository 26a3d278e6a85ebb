// jee-node-state: the state of a WildFly server, with its launch type,
// running mode and version.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/wildfly.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the state of a WildFly/JBoss server: running is fine, reload-required or restart-required "
    "warns, anything else is critical. Shows the launch type, running mode and version. Reads the "
    "management API with digest authentication.";

constexpr lib::wildfly::Features FEATURES{};

nlohmann::ordered_json read_attribute(const lib::wildfly::Options& args, const char* name) {
    return lib::wildfly::get_data(args, {.operation = "read-attribute", .name = name});
}

std::string text_of(const nlohmann::ordered_json& value) { return lib::txt::printable(lib::txt::json2str(value)); }

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto server_state = read_attribute(args, "server-state");
    int state = lib::base::STATE_CRIT;
    if (server_state == "running")
        state = lib::base::STATE_OK;
    else if (server_state == "reload-required" || server_state == "restart-required")
        state = lib::base::STATE_WARN;
    std::string msg =
        fmt::format("Server status \"{}\"{}, ", text_of(server_state), lib::base::state2str(state, true, " "));
    const std::string perfdata = lib::base::get_perfdata("server-state", state, "", 1, 2, 0, 3);
    msg += fmt::format("Launch Type {}, ", text_of(read_attribute(args, "launch-type")));
    msg += fmt::format("Running Mode {}, ", text_of(read_attribute(args, "running-mode")));
    auto version = read_attribute(args, "product-version");
    if (version.is_null()) version = read_attribute(args, "release-version");
    msg += fmt::format("v{}", text_of(version));
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
