// searchsrv-eol: judges the installed Apache Solr release against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed Apache Solr release reaches its end of life (shifted by "
    "--offset-eol), and tells of newer major, minor and patch releases. The version comes from "
    "`solr version`.";

constexpr const char* DEFAULT_PATH = "/opt/solr/bin/solr";

constexpr ExtraOption OPTIONS[] = {{"", "--path", Field::PATH, "The Solr control script to run.", DEFAULT_PATH}};
constexpr Command COMMANDS[] = {{{"{}", "version"}, Stream::out, R"((\d+\.\d+\.\d+))"}};

constexpr Deliverable DELIVERABLE{
    .name = "searchsrv-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "solr",
    .product = "Apache Solr",
    .options = OPTIONS,
    .commands = COMMANDS,
    .not_found = "Apache Solr `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
