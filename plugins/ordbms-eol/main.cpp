// ordbms-eol: judges the release of the local PostgreSQL server against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the PostgreSQL release reaches its end of life (shifted by --offset-eol), and "
    "tells of newer major and minor releases. The version (major.minor) comes from "
    "`psql --command='SELECT version();'`.";

constexpr const char* DEFAULT_USERNAME = "postgres";

constexpr ExtraOption OPTIONS[] = {
    {"", "--username", Field::USERNAME, "The PostgreSQL user name given to psql.", DEFAULT_USERNAME}};
constexpr Command COMMANDS[] = {
    {{"psql", "--username={}", "--command=SELECT version();"}, Stream::out, R"(L (\d+\.\d+))"}};

constexpr Deliverable DELIVERABLE{
    .name = "ordbms-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "postgresql",
    .product = "PostgreSQL",
    .options = OPTIONS,
    .commands = COMMANDS,
    .not_found = "PostgreSQL not found or unable to fetch version information.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
