// dashboards-eol against stub grafana-server programs (Debian ships no
// Grafana), judged by the built-in table.
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "dashboards-eol";

struct Stub {
    const char* name;
    const char* output;
    std::string want;
    int code;
};

// The metric keeps the first dot of the version and drops the later ones: 10.4.2 becomes 10.42 and
// 8.5.27 becomes 8.527. The plugin's pattern needs a blank after the version, so a line that ends
// right behind it counts as not found.
TEST(DashboardsEol, VersionFromGrafanaServer) {
    const Stub cases[] = {
        {"supported", "Version 10.4.2 (commit: 701c851be7, branch: HEAD)",
         "Grafana v10.4.2 (EOL unknown, major 11.0.0 available, patch 10.4.3 available)|'dashboards-eol'=10.42;;;0;\n", 0},
        {"cycle named by its major", "Version 8.5.27 (commit: 8b1f5aa4b8, branch: HEAD)",
         "Grafana v8.5.27 (EOL 2022-06-14 -30d [WARNING], major 11.0.0 available)|'dashboards-eol'=8.527;;;0;\n", 1},
        {"no blank after the version", "Version 10.4.2", "Grafana not found.\n", 3},
        {"other output", "grafana-server: unknown flag", "Grafana not found.\n", 3},
    };
    for (const auto& c : cases) {
        // A new setup for each case keeps one stub from answering for the next.
        harness::EolSetup eol;
        // The stub prints only when its first argument is -v, so a call without it finds no
        // version.
        eol.stub("grafana-server", std::string("[ \"$1\" = -v ] && echo '") + c.output + "'\n");
        harness::check_case(PLUGIN, {c.name, {}, c.want, c.code}, eol.options(true));
    }
    harness::EolSetup missing;
    // No stub is made here.
    harness::check_case(PLUGIN, {"not installed", {}, "Grafana not found.\n", 3}, missing.options(true));
}

}  // namespace
