// dashboards-eol: judges the installed Grafana release against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed Grafana release reaches its end of life (shifted by --offset-eol), "
    "and tells of newer major, minor and patch releases. The version comes from "
    "`grafana-server -v`.";

constexpr Command COMMANDS[] = {{{"grafana-server", "-v"}, Stream::out, "Version (.*?) "}};

constexpr Deliverable DELIVERABLE{
    .name = "dashboards-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "grafana",
    .product = "Grafana",
    .commands = COMMANDS,
    .not_found = "Grafana not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
