// deptool-eol: judges the installed composer release against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed composer release reaches its end of life (shifted by --offset-eol), "
    "and tells of newer major, minor and patch releases. The version comes from "
    "`composer --version`.";

constexpr const char* DEFAULT_PATH = "/usr/bin/composer";

constexpr ExtraOption OPTIONS[] = {{"", "--path", Field::PATH, "The composer program to run.", DEFAULT_PATH}};
constexpr Command COMMANDS[] = {{{"{}", "--version"}, Stream::out, R"(n (\d+\.\d+\.?\d*))"}};

constexpr Deliverable DELIVERABLE{
    .name = "deptool-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "composer",
    .product = "composer",
    .options = OPTIONS,
    .commands = COMMANDS,
    .not_found = "composer `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
