#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-deployments";

harness::RunResult deployments(const char* fixture, std::vector<std::string> more = {}) {
    return harness::run_wildfly(PLUGIN,
                                {{"operation", "read-attribute"},
                                 {"address", harness::wildfly_address({{"deployment", "*"}})},
                                 {"name", "status"}},
                                fixture, std::move(more));
}

TEST(JeeDeployments, StatusOfEachDeployment) {
    const harness::WildflyCase cases[] = {
        {"mixed", "mixed.json", {},
         "4 Deployments checked, there are errors.\n\n"
         "* shop.war is OK\n"
         "* batch.ear is STOPPED [WARNING]\n"
         "* legacy.war is FAILED [CRITICAL]\n"
         "* api.jar is RUNNING|'deployment-state-shop.war'=0;;;0;2 'deployment-state-batch.ear'=1;;;0;2 "
         "'deployment-state-legacy.war'=2;;;0;2 'deployment-state-api.jar'=0;;;0;2\n",
         2},
        {"stopped one", "mixed.json", {"--deployment", "batch.ear", "--always-ok"},
         "1 Deployment checked, there are errors.\n\n* batch.ear is STOPPED [WARNING] (always ok)"
         "|'deployment-state-batch.ear'=1;;;0;2\n",
         0},
        {"two running", "mixed.json", {"--deployment", "api.jar", "--deployment", "shop.war"},
         "2 Deployments checked, everything is ok.\n\n* shop.war is OK\n* api.jar is RUNNING"
         "|'deployment-state-shop.war'=0;;;0;2 'deployment-state-api.jar'=0;;;0;2\n",
         0},
        {"none", "none.json", {}, "0 Deployments checked, everything is ok.\n", 0},
    };
    for (const auto& c : cases) harness::check_case(deployments(c.fixture, c.args), {c.name, {}, c.out, c.code});
}

}  // namespace
