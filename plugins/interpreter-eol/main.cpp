// interpreter-eol: judges the installed Python release against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed Python release reaches its end of life (shifted by --offset-eol), "
    "and tells of newer major, minor and patch releases. The version comes from "
    "`python3 --version`.";

constexpr const char* DEFAULT_PATH = "/usr/bin/python3";

constexpr ExtraOption OPTIONS[] = {
    {"", "--path", Field::PATH, "The Python interpreter to run.", DEFAULT_PATH}};
constexpr Command COMMANDS[] = {{{"{}", "--version"}, Stream::out, R"(Python (\d+\.\d+\.\d+))"}};

constexpr Deliverable DELIVERABLE{
    .name = "interpreter-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "python",
    .product = "Python",
    .options = OPTIONS,
    .commands = COMMANDS,
    .not_found = "Python `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
