// mta-eol: judges the installed Postfix release against its end-of-life date
// and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed Postfix release reaches its end of life (shifted by --offset-eol), "
    "and tells of newer major, minor and patch releases. The version comes from "
    "`postconf -d mail_version`.";

constexpr Command COMMANDS[] = {{{"postconf", "-d", "mail_version"}, Stream::out, R"(= ([\d\.]+))"}};

constexpr Deliverable DELIVERABLE{
    .name = "mta-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "postfix",
    .product = "Postfix",
    .commands = COMMANDS,
    .not_found = "Postfix not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
