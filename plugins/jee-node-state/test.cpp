#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-node-state";

// A server whose attributes are answered by the fixtures "<attribute>-<value>.json".
struct Attributes {
    const char* server_state;
    const char* product_version;
};

harness::RunResult node_state(const Attributes& a, harness::Wildfly& server) {
    const std::pair<const char*, std::string> attributes[] = {
        {"server-state", a.server_state},        {"launch-type", "STANDALONE"},
        {"running-mode", "NORMAL"},              {"product-version", a.product_version},
        {"release-version", "21.0.2"},
    };
    for (const auto& [name, value] : attributes)
        server.answer({{"operation", "read-attribute"}, {"name", name}},
                      harness::fixture(PLUGIN, std::string(name) + "-" + value + ".json"));
    return harness::run_plugin(PLUGIN, server.args());
}

TEST(JeeNodeState, StateModeAndVersion) {
    struct Case {
        const char* name;
        Attributes attributes;
        std::string out;
        int code;
        std::size_t requests;
    };
    const Case cases[] = {
        {"running", {"running", "26.1.3.Final"},
         "Server status \"running\", Launch Type STANDALONE, Running Mode NORMAL, v26.1.3.Final"
         "|'server-state'=0;1;2;0;3\n",
         0, 4},
        {"reload required", {"reload-required", "26.1.3.Final"},
         "Server status \"reload-required\" [WARNING], Launch Type STANDALONE, Running Mode NORMAL, v26.1.3.Final"
         "|'server-state'=1;1;2;0;3\n",
         1, 4},
        // No product version: the release version is asked for in a fifth request.
        {"starting, no product version", {"starting", "null"},
         "Server status \"starting\" [CRITICAL], Launch Type STANDALONE, Running Mode NORMAL, v21.0.2"
         "|'server-state'=2;1;2;0;3\n",
         2, 5},
    };
    for (const auto& c : cases) {
        harness::Wildfly server;
        harness::check_case(node_state(c.attributes, server), {c.name, {}, c.out, c.code});
        EXPECT_EQ(server.operations().size(), c.requests) << c.name;
    }
}

}  // namespace
