// dashboards-eol: judges the installed Grafana release against its end-of-life
// date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "dashboards-eol",
    .version = VERSION,
    .slug = "grafana",
    .product = "Grafana",
    .what = "the installed Grafana release",
    .source = "`grafana-server -v`",
    .commands = {eol::Command{{"grafana-server", "-v"}, eol::Stream::Out, "Version (.*?) "}},
    .not_found = "Grafana not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
