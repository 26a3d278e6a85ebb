// jee-deployments: the status of every deployment of a WildFly server.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/wildfly.hpp"
#include "lib/frames/api.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the status of the deployments of a WildFly/JBoss server: OK or RUNNING is fine, STOPPED "
    "warns, anything else is critical. Reads the management API with digest authentication.";

constexpr lib::wildfly::Features FEATURES{.filter = "--deployment",
                                          .filter_help = "The name of a deployment to check."};

// The deployment's name: the `deployment` member of its address elements.
std::string deployment_name(const nlohmann::ordered_json& address) {
    nlohmann::ordered_json merged = nlohmann::ordered_json::object();
    if (address.is_array())
        for (const auto& element : address)
            if (element.is_object()) merged.update(element);
    return lib::txt::json2str(lib::jsonpath::get(merged, "deployment"));
}

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto result = lib::wildfly::get_data(
        args, {.operation = "read-attribute", .address = {{"deployment", "*"}}, .name = "status"});
    int state = lib::base::STATE_OK;
    long long count = 0;
    std::string details;
    std::string perfdata;
    for (const auto& entry : lib::wildfly::result_list(result)) {
        const std::string name = deployment_name(lib::jsonpath::get(entry, "address"));
        if (!args.DEPLOYMENT.empty() &&
            std::find(args.DEPLOYMENT.begin(), args.DEPLOYMENT.end(), name) == args.DEPLOYMENT.end())
            continue;
        ++count;
        const std::string status = lib::txt::json2str(lib::jsonpath::get(entry, "result"));
        int deployment_state = lib::base::STATE_CRIT;
        if (status == "OK" || status == "RUNNING")
            deployment_state = lib::base::STATE_OK;
        else if (status == "STOPPED")
            deployment_state = lib::base::STATE_WARN;
        state = lib::base::get_worst(state, deployment_state);
        perfdata += lib::base::get_perfdata(fmt::format("deployment-state-{}", name), deployment_state, "", {}, {}, 0, 2);
        details += fmt::format("* {} is {}{}\n", lib::txt::printable(name), lib::txt::printable(status),
                               lib::base::state2str(deployment_state, true, " "));
    }
    // Deployments asked for by name, none of them on the server: nothing
    // was checked that could be running.
    if (count == 0 && !args.DEPLOYMENT.empty()) lib::base::cu(lib::api::not_found("Deployment", args.DEPLOYMENT));
    const std::string summary =
        fmt::format("{} {} checked, {}", count, lib::txt::pluralize("Deployment", count),
                    state == lib::base::STATE_OK ? "everything is ok." : "there are errors.");
    lib::base::oao(summary + "\n\n" + details, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
