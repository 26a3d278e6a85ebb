// wikiengine-eol: judges the MediaWiki release of an installation against
// its end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024030801";
constexpr const char* DESCRIPTION =
    "Warns when the MediaWiki release of an installation reaches its end of life (shifted by "
    "--offset-eol), and tells of newer major, minor and patch releases. The version comes from "
    "includes/Defines.php.";

constexpr const char* DEFAULT_PATH = "/var/www/html/wiki/includes/Defines.php";

constexpr ExtraOption OPTIONS[] = {
    {"", "--path", Field::PATH, "The MediaWiki file that defines MW_VERSION.", DEFAULT_PATH}};
// define( 'MW_VERSION', '1.41.1' );
constexpr VersionFile FILE_{
    .path = "{}",
    .pattern = R"(,\W?'(.*)')",
    .unreadable_is_not_found = true,
};

constexpr Deliverable DELIVERABLE{
    .name = "wikiengine-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "mediawiki",
    .product = "MediaWiki",
    .options = OPTIONS,
    .file = &FILE_,
    .not_found = "MediaWiki `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
