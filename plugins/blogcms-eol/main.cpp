// blogcms-eol: judges the WordPress release of an installation against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the WordPress release of an installation reaches its end of life (shifted by "
    "--offset-eol), and tells of newer major, minor and patch releases. The version comes from "
    "wp-includes/version.php.";

constexpr const char* DEFAULT_PATH = "/var/www/html/wordpress";

constexpr ExtraOption OPTIONS[] = {
    {"", "--path", Field::PATH, "The directory of the WordPress installation.", DEFAULT_PATH}};
constexpr VersionFile FILE_{
    .path = "{}/wp-includes/version.php",
    .pattern = R"(wp_version\s*=\s*\'(.*)\')",
    .no_match = "Unable to get WordPress version information.",
};

constexpr Deliverable DELIVERABLE{
    .name = "blogcms-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "wordpress",
    .product = "WordPress",
    .options = OPTIONS,
    .file = &FILE_,
    .not_found = "WordPress not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
