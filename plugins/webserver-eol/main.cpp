// webserver-eol: judges the installed Apache httpd release against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed Apache httpd release reaches its end of life (shifted by "
    "--offset-eol), and tells of newer major, minor and patch releases. The version comes from "
    "`httpd -v`, or from `apache2 -v` where there is no httpd.";

// apache2 is asked only where httpd cannot be started.
constexpr Command COMMANDS[] = {
    {{"httpd", "-v"}, Stream::out, R"(/(\d+\.\d+\.\d+))"},
    {{"apache2", "-v"}, Stream::out, R"(/(\d+\.\d+\.\d+))"},
};

// "apache" is the product's slug at the end-of-life API and in the built-in table.
constexpr Deliverable DELIVERABLE{
    .name = "webserver-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "apache",
    .product = "Apache httpd",
    .commands = COMMANDS,
    .fallback = Fallback::not_started,
    .not_found = "Apache httpd not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
